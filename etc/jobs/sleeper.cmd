# sleeper.cmd: a job that runs for ten minutes unless it is cancelled;
# the demo cancels it with qwcancel once it runs.
#
#     qwsubmit sleeper.cmd
#     qwcancel <the job's id, as qwsubmit printed it>
#
# @ job_name = sleeper
# @ class = small
# @ executable = /bin/sh
# @ arguments = -c 'echo sleeper starts; sleep 600; echo sleeper was not cancelled'
# @ output = sleeper.out
# @ error = sleeper.err
# @ queue
