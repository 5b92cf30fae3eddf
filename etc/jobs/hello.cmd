# hello.cmd: a job of one step.  It prints a greeting, the machine it ran
# on and its step's id into hello.out, in the directory qwsubmit was run in.
#
#     qwsubmit hello.cmd
#
# @ job_name = hello
# @ class = small
# @ executable = /bin/sh
# @ arguments = -c 'echo "hello from $(hostname), step $QW_STEP_ID"'
# @ output = hello.out
# @ error = hello.err
# @ queue
