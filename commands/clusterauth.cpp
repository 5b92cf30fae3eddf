// qwclusterauth: creates this machine's cluster key, the key with which the
// daemons of the cluster prove to each other that they belong to it.  An
// existing key is never overwritten.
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
    print_usage_line({{0, 0, " "}, {1, 124, "-k"}});
}

void usage(int code) { admin_usage(&usage_line, code); }

void extended_usage() {
    admin_help(&usage_line, false,
               {{{1, 124, " -k"},
                 {54, 5,
                  "  Creates a public and private key, a security certificate,\n     and a directory for "
                  "authorized keys."}}});
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwclusterauth", 0x80000000ULL);
    admin_command_start(frame, argc, argv, {&usage, &extended_usage}, true);
    int k_count = 0;
    OptionTable table({{'v'}, {'?'}, {'H'}, {'k'}}, &usage, OptionStyle::getopt);
    table.getopt_complaints(false);
    table.walk(argc, argv, [&](OptionHit& hit) {
        if (hit.letter != 'k') table.usage_exit();
        ++k_count;
    });
    if (k_count != 1) usage(1);
    frame.use(frame.severe_printer);
    std::string report, error;
    const int rc = qw_cluster_auth(QW_API_VERSION, &report, &error);
    frame.use(frame.out_printer);
    if (rc != 0) {
        frame.use(frame.severe_printer);
        dprintfx(0x83, 0, 0, "%1$s: %2$s\n", MyName, error.c_str());
        frame.use(frame.out_printer);
        return 1;
    }
    dprintfx(0x83, 0, 0, "%1$s: %2$s\n", MyName, report.c_str());
    return 0;
}
