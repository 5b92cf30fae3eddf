// qwmovejob: moves a job that has not started to another cluster of the
// multicluster (-C cluster -j job).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobControl.h"
#include "log/Debug.h"
#include "submit/Submit.h"

namespace {

void usage_line() {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    dprintfx(0x83, 1, 44, " {");
    dprintfx(0x83, 1, 48, " -?");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 46, " -H");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 49, " -v");
    dprintfx(0x83, 1, 47, " |");
    dprintfx(0x83, 1, 121, " -C");
    dprintfx(0x83, 1, 123, " cluster_name");
    dprintfx(0x83, 1, 86, " -j");
    dprintfx(0x83, 1, 122, " job_id");
    dprintfx(0x83, 1, 45, " }");
    dprintfx(0x83, 0, 0, "\n");
}

void usage(int code) {
    usage_line();
    if (code >= 0) std::exit(code);
}

void extended_usage() {
    usage_line();
    print_standard_options_help(true);
    dprintfx(0x83, 1, 121, " -C");
    dprintfx(0x83, 1, 123, " cluster_name");
    dprintfx(0x83, 54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
    dprintfx(0x83, 0, 0, "\n\n");
    dprintfx(0x83, 1, 86, " -j");
    dprintfx(0x83, 1, 122, " job_id");
    dprintfx(0x83, 54, 2, "\n\n     Specifies a job id to be moved.\n.");
    dprintfx(0x83, 0, 0, "\n\n");
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwmovejob", 0x80000000ULL);
    frame.check_characters(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage(0);
    frame.first_pass(argc, argv, {&usage, &extended_usage});
    std::string cluster, job;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "v?HC:j:")) != -1) {
        if (c == 'C')
            cluster = optarg;
        else if (c == 'j')
            job = optarg;
        else
            usage(1);
    }
    if (optind < argc || cluster.empty() || job.empty()) usage(1);
    QW_MOVE_JOB_REQUEST request{&cluster[0], &job[0]};
    QW_MOVE_JOB_REQUEST* requests[2] = {&request, nullptr};
    QwError* error = nullptr;
    if (frame.severe_printer) frame.use(frame.severe_printer);
    const int rc = qw_move_job(QW_API_VERSION, &error, requests);
    frame.use(frame.out_printer);
    qw_error(&error, 1);
    return rc != 0 ? 1 : 0;
}
