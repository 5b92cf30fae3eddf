// dcesec_adm: the registry of the stand-in security service, edited by its
// owner.
//
//   dcesec_adm [-d DIR] init                     an empty registry
//   dcesec_adm [-d DIR] principal NAME           add or re-key (password on standard input)
//   dcesec_adm [-d DIR] group NAME [MEMBER ...]  a group with exactly these members
//   dcesec_adm [-d DIR] remove NAME              drop a principal or group
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "dcesec_registry.h"
#include "dcesec_wire.h"

using namespace dcesec;

static int usage() {
    std::fprintf(stderr, "usage: dcesec_adm [-d DIR] init | principal NAME | group NAME [MEMBER...] | remove NAME\n");
    return 2;
}

int main(int argc, char** argv) {
    std::string dir = service_dir();
    int opt;
    while ((opt = ::getopt(argc, argv, "d:")) != -1) {
        if (opt != 'd') return usage();
        dir = optarg;
    }
    if (optind >= argc) return usage();
    const std::string op = argv[optind];
    Registry reg;
    std::string why;
    if (op == "init") {
        if (optind + 1 != argc) return usage();
        ::umask(022);
        ::mkdir(dir.c_str(), 0755);
    } else if (!read_registry(dir, reg, why)) {
        std::fprintf(stderr, "dcesec_adm: %s\n", why.c_str());
        return 1;
    }
    for (int i = optind + 1; i < argc; ++i)
        if (!good_word(argv[i])) {
            std::fprintf(stderr, "dcesec_adm: \"%s\" is not a valid name\n", argv[i]);
            return 1;
        }
    if (op == "principal") {
        if (optind + 2 != argc) return usage();
        std::string password;
        if (!std::getline(std::cin, password) || !good_word(password)) {
            std::fprintf(stderr, "dcesec_adm: no valid password on standard input\n");
            return 1;
        }
        const std::string salt = random_hex(16);
        if (salt.empty()) return 1;
        reg.principals[argv[optind + 1]] = Registry::Principal{salt, password_hash(salt, password)};
    } else if (op == "group") {
        if (optind + 2 > argc) return usage();
        auto& g = reg.groups[argv[optind + 1]];
        g.clear();
        for (int i = optind + 2; i < argc; ++i) g.insert(argv[i]);
    } else if (op == "remove") {
        if (optind + 2 != argc) return usage();
        reg.principals.erase(argv[optind + 1]);
        reg.groups.erase(argv[optind + 1]);
    } else if (op != "init") {
        return usage();
    }
    if (!write_registry(dir, reg, why)) {
        std::fprintf(stderr, "dcesec_adm: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
