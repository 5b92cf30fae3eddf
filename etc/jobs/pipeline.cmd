# pipeline.cmd: a job of three dependent steps.  "make" writes a list of
# numbers, "sum" adds them up once "make" has ended with exit code 0, and
# "report" runs after "sum" whatever its exit code.  Each step writes its
# own output file in the directory qwsubmit was run in.
#
#     qwsubmit pipeline.cmd
#
# @ job_name = pipeline
# @ class = small
# @ executable = /bin/sh
# @ step_name = make
# @ arguments = -c 'seq 1 10 > pipeline.numbers && echo "made $(wc -l < pipeline.numbers) numbers"'
# @ output = pipeline.make.out
# @ error = pipeline.make.err
# @ queue
# @ step_name = sum
# @ dependency = (make == 0)
# @ arguments = -c 'awk "{ s += \$1 } END { print \"sum\", s }" pipeline.numbers'
# @ output = pipeline.sum.out
# @ error = pipeline.sum.err
# @ queue
# @ step_name = report
# @ dependency = (sum >= 0)
# @ arguments = -c 'echo "report: $(cat pipeline.sum.out)"'
# @ output = pipeline.report.out
# @ error = pipeline.report.err
# @ queue
