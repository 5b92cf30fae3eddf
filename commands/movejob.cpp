// qwmovejob: moves a job that has not started to another cluster of the
// multicluster (-C cluster -j job).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/AdminCmd.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobControl.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"
#include "submit/Submit.h"

namespace {

void usage_line() {
    print_usage_line({{1, 121, " -C"}, {1, 123, " cluster_name"}, {1, 86, " -j"}, {1, 122, " job_id"}});
}

void usage(int code) { admin_usage(&usage_line, code); }

void extended_usage() {
    admin_help(&usage_line, true,
               {{{1, 121, " -C"},
                 {1, 123, " cluster_name"},
                 {54, 1, "\n\n     Specifies a single cluster name that the job will be moved to."}},
                {{1, 86, " -j"}, {1, 122, " job_id"}, {54, 2, "\n\n     Specifies a job id to be moved.\n."}}});
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwmovejob", 0x80000000ULL);
    admin_command_start(frame, argc, argv, {&usage, &extended_usage}, true);
    std::string cluster, job;
    OptionTable table({{'v'}, {'?'}, {'H'}, {'C', OptionArg::value}, {'j', OptionArg::value}}, &usage,
                      OptionStyle::getopt);
    table.getopt_complaints(false);
    table.walk(argc, argv, [&](OptionHit& hit) {
        if (hit.letter == 'C')
            cluster = hit.value();
        else if (hit.letter == 'j')
            job = hit.value();
        else
            table.usage_exit();
    });
    if (cluster.empty() || job.empty()) usage(1);
    QW_MOVE_JOB_REQUEST request{&cluster[0], &job[0]};
    QW_MOVE_JOB_REQUEST* requests[2] = {&request, nullptr};
    QwError* error = nullptr;
    const int rc = with_severe_printer(frame, [&] { return qw_move_job(QW_API_VERSION, &error, requests); });
    qw_error(&error, 1);
    return rc != 0 ? 1 : 0;
}
