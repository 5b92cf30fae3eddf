// dcecp: the stand-in's control program, as much of it as the system runs:
//
//   dcecp -c group show GROUP
//
// prints the group's name and exits 0 when the security service knows the
// group; exits 1 with a reason when it does not or cannot be asked.
#include <cstdio>
#include <cstring>

#include "dcesec.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "-c") != 0 || std::strcmp(argv[2], "group") != 0 ||
        std::strcmp(argv[3], "show") != 0) {
        std::fprintf(stderr, "usage: dcecp -c group show GROUP\n");
        return 2;
    }
    const int rc = dcesec_group_exists(argv[4]);
    if (rc == 1) {
        std::printf("{name %s}\n", argv[4]);
        return 0;
    }
    std::fprintf(stderr, "dcecp: group %s: %s\n", argv[4], rc == 0 ? "no such group" : dcesec_strerror(rc));
    return 1;
}
