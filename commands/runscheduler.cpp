// qwrunscheduler: asks the central manager for a scheduling cycle now (the
// central manager honours it while its negotiator interval is 0).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/AdminApi.h"
#include "cmd/AdminCmd.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "log/Debug.h"

namespace {

void usage_line() {
    print_usage_line({{1, 42, " ["}, {1, 64, "-q"}, {1, 43, " ]"}});
}

void usage(int code) { admin_usage(&usage_line, code); }

void extended_usage() { admin_help(&usage_line, true, {}); }

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwrunscheduler", 0);
    admin_command_start(frame, argc, argv, {&usage, &extended_usage}, true);
    bool quiet = false;
    OptionTable table({{'q'}, {'v'}, {'?'}, {'H'}, {'x', OptionArg::value}, {'c', OptionArg::value},
                       {'m', OptionArg::value}, {'W', OptionArg::value}, {'C', OptionArg::value},
                       {'a', OptionArg::value}, {'p', OptionArg::value}},
                      &usage, OptionStyle::getopt);
    table.getopt_complaints(false);
    table.walk(argc, argv, [&](OptionHit& hit) {
        if (hit.letter != 'q') table.usage_exit();
        quiet = true;
    });
    std::string error;
    if (qw_run_scheduler(QW_API_VERSION, &error) != 0) {
        dprintfx(0x83, 0, 0, "%1$s: %2$s\n", MyName, error.c_str());
        dprintfx(0x83, 1, 72, "%1$s: request has not been sent to Queuewright.\n", MyName);
        return 1;
    }
    if (!quiet) dprintfx(0x83, 1, 71, "%1$s: request has been sent to Queuewright.\n", MyName);
    return 0;
}
