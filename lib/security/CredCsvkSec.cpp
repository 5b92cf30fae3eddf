/*
 * Answers whether a Unix user belongs to a group by looking both up in the system's user and group
 * databases on each call, with nothing cached. Both lookups use the reentrant calls with a buffer
 * that grows on demand, and find_group() serves the membership test as well as the plain existence
 * test.
 */
#include "security/CredCsvkSec.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// getgrnam_r with a buffer that grows as the entry needs; null when the
// group is not there.
struct group* find_group(const char* name, struct group& gr, std::vector<char>& buf) {
    // The strings and member list of gr point into buf, so buf must outlive any use of gr.
    buf.resize(4096);
    for (;;) {
        struct group* res = nullptr;
        const int rc = ::getgrnam_r(name, &gr, buf.data(), buf.size(), &res);
        // Doubling from 4096 stops at 4 MiB, ten steps up. An entry that still does not fit, or
        // any other error, gives null like an absent group.
        if (rc == ERANGE && buf.size() < (1u << 22)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 ? res : nullptr;
    }
}

}  // namespace

int CredCsvkSec::userInGroup(const string& group, string* why) const {
    auto fail = [why](const std::string& w) {
        if (why) *why = string(w.c_str());
        return -1;
    };
    if (user_.empty()) return fail("the requester is not known");
    if (group.empty()) return fail("no group is configured");
    std::vector<char> pbuf(4096);
    struct passwd pw {};
    struct passwd* pres = nullptr;
    while (::getpwnam_r(user_.chars(), &pw, pbuf.data(), pbuf.size(), &pres) == ERANGE && pbuf.size() < (1u << 22))
        pbuf.resize(pbuf.size() * 2);
    if (!pres) return fail(std::string("the user ") + user_.chars() + " is not known");
    struct group gr {};
    std::vector<char> gbuf;
    if (!find_group(group.chars(), gr, gbuf)) return fail(std::string("the UNIX group ") + group.chars() + " does not exist");
    // The primary group is compared by number because the member list commonly leaves out users
    // who have the group as their primary one.
    if (gr.gr_gid == pw.pw_gid) return 1;
    for (char** m = gr.gr_mem; m && *m; ++m)
        if (std::strcmp(*m, user_.chars()) == 0) return 1;
    return 0;
}

int CredCsvkSec::group_exists(const string& group) {
    if (group.empty()) return 0;
    struct group gr {};
    std::vector<char> buf;
    return find_group(group.chars(), gr, buf) ? 1 : 0;
}
