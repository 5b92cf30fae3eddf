// qwmovespool: the jobs of a spool directory (the spool of a scheduling
// daemon that has failed) are taken over by the scheduling daemon of
// another machine ([-d directory] -h hostname); each job that is not moved
// is reported.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/AdminCmd.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobControl.h"
#include "cmd/OptionTable.h"
#include "cmd/SpoolMoveApi.h"
#include "log/Debug.h"
#include "submit/Submit.h"
#include "util/SimpleVector.h"

namespace {

CommandFrame* frame_ = nullptr;

void usage_line() {
    print_usage_line({{1, 42, " ["}, {1, 80, " -d"}, {1, 150, " directory"}, {1, 43, " ]"},
                      {1, 84, " -h"}, {1, 149, " hostname"}});
}

void usage(int code) { admin_usage(&usage_line, code); }

void extended_usage() {
    admin_help(&usage_line, false,
               {{{1, 80, " -d"}, {1, 150, " directory"}, {1, 151, "\n\n     Specifies a directory name."}},
                {{1, 84, " -h"}, {1, 149, " hostname"}, {1, 152, "\n\n     Specifies a single hostname."}}});
}

// What became of one job of the spool.
void qw_print_job_status(char* job, int flag, void** err) {
    QwError** error = reinterpret_cast<QwError**>(err);
    if (flag == 0) {
        frame_->use(frame_->out_printer);
        qw_error(error, 1);
    } else {
        if (frame_->severe_printer) frame_->use(frame_->severe_printer);
        qw_error(error, 2);
        frame_->use(frame_->out_printer);
        dprintfx(0x83, 58, 4, "The records for job %1$s were not transferred.\n", job);
    }
    if (frame_->severe_printer) frame_->use(frame_->severe_printer);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwmovespool", 0x80000000ULL);
    frame_ = &frame;
    admin_command_start(frame, argc, argv, {&usage, &extended_usage}, false);
    std::string host, dir;
    bool have_host = false, have_dir = false;
    OptionTable table({{'?'}, {'H'}, {'q'}, {'v'}, {'h', OptionArg::value}, {'d', OptionArg::value}}, &usage);
    table.walk(argc, argv, [&](OptionHit& hit) {
        switch (hit.letter) {
            case 'h':
                if (!hit.value()) usage(1);
                host = hit.value();
                have_host = true;
                break;
            case 'd':
                if (!hit.value()) usage(1);
                dir = hit.value();
                have_dir = true;
                break;
            case 'q': break;
            case '?': usage(0); break;
            case 'H': extended_usage(); break;
            default: usage(1);
        }
    });
    if (!have_host || host.empty()) usage(1);
    if (!have_dir) {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            char text[128];
            const char* why = strerror_r(errno, text, sizeof text);
            dprintfx(0x83, 2, 56, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", MyName, why);
            return 1;
        }
        dir = cwd;
    }
    dprintfx(0x83, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", dir.c_str(), host.c_str());
    char* hosts[2] = {&host[0], nullptr};
    QW_MOVE_SPOOL_PARMS parms{hosts, &dir[0], 0};
    QW_MOVE_SPOOL_PARMS* list[2] = {&parms, nullptr};
    QwError* error = nullptr;
    const int rc = with_severe_printer(frame, [&] { return qw_move_spool(QW_API_VERSION, list, &qw_print_job_status, &error); });
    if (rc != 0)
        qw_error(&error, 1);
    else
        dprintfx(0x83, 58, 3, "The transfer is complete.\n");
    std::fflush(stdout);
    return rc != 0 ? 1 : 0;
}
