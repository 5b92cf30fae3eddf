// dcesec_login: a user's credentials from the stand-in security service.
//
//   dcesec_login [-l SECONDS] PRINCIPAL   log in (the password on standard input)
//   dcesec_login -s                       show the principal and the time left
//   dcesec_login -x                       log out
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "dcesec.h"

static int usage() {
    std::fprintf(stderr, "usage: dcesec_login [-l SECONDS] PRINCIPAL | -s | -x\n");
    return 2;
}

int main(int argc, char** argv) {
    long lifetime = 36000;
    bool show = false, out = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "l:sx")) != -1) {
        switch (opt) {
        case 'l': {
            char* end = nullptr;
            lifetime = std::strtol(optarg, &end, 10);
            if (!end || *end || lifetime <= 0) return usage();
            break;
        }
        case 's': show = true; break;
        case 'x': out = true; break;
        default: return usage();
        }
    }
    if (show || out) {
        if (optind != argc || (show && out)) return usage();
        if (out) {
            const int rc = dcesec_logout();
            if (rc != DCESEC_OK) std::fprintf(stderr, "dcesec_login: %s\n", dcesec_strerror(rc));
            return rc == DCESEC_OK ? 0 : 1;
        }
        char name[DCESEC_NAME_MAX + 1];
        long expiry = 0;
        const int rc = dcesec_whoami(name, sizeof name, &expiry);
        if (rc != DCESEC_OK) {
            std::fprintf(stderr, "dcesec_login: %s\n", dcesec_strerror(rc));
            return 1;
        }
        std::printf("%s %ld\n", name, expiry - static_cast<long>(std::time(nullptr)));
        return 0;
    }
    if (optind + 1 != argc) return usage();
    std::string password;
    if (!std::getline(std::cin, password) || password.empty()) {
        std::fprintf(stderr, "dcesec_login: no password on standard input\n");
        return 1;
    }
    long expiry = 0;
    const int rc = dcesec_login(argv[optind], password.c_str(), lifetime, &expiry);
    if (rc != DCESEC_OK) {
        std::fprintf(stderr, "dcesec_login: %s: %s\n", argv[optind], dcesec_strerror(rc));
        return 1;
    }
    std::printf("%s: credentials for %ld seconds\n", argv[optind], expiry - static_cast<long>(std::time(nullptr)));
    return 0;
}
