// What the service and its clients share: the socket's place, the shape of
// names and the line protocol.  One request line per connection, one answer
// line back, each at most kLineMax bytes with its newline:
//
//   LOGIN <principal> <password> <lifetime>   OK <ticket> <expiry>
//   LOGOUT <ticket>                           OK
//   WHOAMI <ticket>                           OK <principal> <expiry>
//   USERCRED <unix user>                      OK <principal> <expiry>
//   MEMBER <principal> <group>                OK 1 | OK 0
//   GROUP <group>                             OK 1 | OK 0
//
// and "ERR <code>" (a DCESEC_E* number) for a refusal.  A ticket is only
// good from the Unix user who logged in (the kernel's word on the socket).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace dcesec {

constexpr size_t kLineMax = 1024;
constexpr long kLifetimeMax = 7L * 24 * 3600;

inline std::string service_dir() {
    const char* d = std::getenv("DCESEC_DIR");
    return d && *d ? d : "/var/opt/dcesec";
}
inline std::string socket_path() { return service_dir() + "/dcesecd.sock"; }

// A principal, group, user name, password or ticket: 1 .. 127 printable
// characters without blanks.
inline bool good_word(const std::string& w) {
    if (w.empty() || w.size() > 127) return false;
    for (unsigned char c : w)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A decimal number, all of the word; false otherwise.
inline bool number(const std::string& w, long& v) {
    if (w.empty() || w.size() > 18) return false;
    size_t i = w[0] == '-' ? 1 : 0;
    if (i == w.size()) return false;
    long r = 0;
    for (; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9') return false;
        r = r * 10 + (w[i] - '0');
    }
    v = w[0] == '-' ? -r : r;
    return true;
}

}  // namespace dcesec
