#include <cstdio>
#include <string>

#include "Starter.h"

int main(int argc, char** argv) {
    StarterOptions options;
    std::string reason;
    if (!parse_starter_options(argc, argv, options, reason)) {
        std::fprintf(stderr, "Qwrt_starter: %s\n", reason.c_str());
        std::fprintf(stderr,
                     "usage: Qwrt_starter [-r] -p 171 [-s step_id] -c comm_dir [-C options]\n");
        return 2;
    }
    return run_starter(options);
}
