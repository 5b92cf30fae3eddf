// swactl: the switch window stand-in's control for tests and
// administrators.  It lists an adapter's windows and faults and puts a
// fault into an adapter or takes it out, through the same locked file the
// node daemon's calls read.
//
//   swactl [-d DIR] list DEVICE...
//   swactl [-d DIR] fault DEVICE load|clean|disable [COUNT]
//   swactl [-d DIR] clear DEVICE load|clean|disable
//
// DIR is the windows directory (else QW_SWITCH_WINDOWS_DIR, else
// /var/qwrt/switch).  Exit 0 on success, 1 on a failure, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "swadapter.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "Usage: swactl [-d DIR] list DEVICE...\n"
                 "       swactl [-d DIR] fault DEVICE load|clean|disable [COUNT]\n"
                 "       swactl [-d DIR] clear DEVICE load|clean|disable\n");
    return 2;
}

bool operation(const char* op) {
    return std::strcmp(op, "load") == 0 || std::strcmp(op, "clean") == 0 || std::strcmp(op, "disable") == 0;
}

swa_adapter* open_or_say(const char* device) {
    swa_adapter* a = swa_open(device);
    if (!a) std::fprintf(stderr, "swactl: adapter %s has no window description.\n", device);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> args(argv + 1, argv + argc);
    if (args.size() >= 2 && std::strcmp(args[0], "-d") == 0) {
        ::setenv("QW_SWITCH_WINDOWS_DIR", args[1], 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2) return usage();
    const std::string verb = args[0];
    if (verb == "list") {
        int rc = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            swa_adapter* a = open_or_say(args[i]);
            if (!a) {
                rc = 1;
                continue;
            }
            std::vector<char> text(1 << 20);
            const int n = swa_describe(a, text.data(), text.size());
            swa_close(a);
            if (n < 0) {
                std::fprintf(stderr, "swactl: the windows of %s cannot be read (%d).\n", args[i], n);
                rc = 1;
                continue;
            }
            std::printf("adapter %s\n%s", args[i], text.data());
        }
        return rc;
    }
    if (verb != "fault" && verb != "clear") return usage();
    if (args.size() < 3 || !operation(args[2]) || (verb == "clear" && args.size() != 3) || args.size() > 4)
        return usage();
    long count = verb == "clear" ? 0 : -1;
    if (verb == "fault" && args.size() == 4) {
        char* end = nullptr;
        count = std::strtol(args[3], &end, 10);
        if (!end || *end || count < 1 || count > 1000000) {
            std::fprintf(stderr, "swactl: COUNT must be a number from 1 to 1000000.\n");
            return 2;
        }
    }
    swa_adapter* a = open_or_say(args[1]);
    if (!a) return 1;
    const int rc = swa_set_fault(a, args[2], count);
    swa_close(a);
    if (rc != 0) {
        std::fprintf(stderr, "swactl: the fault cannot be written for %s (%d).\n", args[1], rc);
        return 1;
    }
    return 0;
}
