/*
 * Checks a user's name, uid and gid against the passwd database and then gives the process that
 * identity. of_user fills a record from the database; setUserEuid compares an existing record with
 * it and settles a gid of -1. The later steps rely on those values, and setGroups has to run
 * before setProcessCredentials, which gives up the root identity that initgroups needs.
 */
#include "proxy/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

Context* make_credential() { return new Credential(); }

[[maybe_unused]] const int credential_registered = Context::register_factory(QW_CREDENTIAL, &make_credential);

// The passwd entry of name, copied into buf; null when there is none.
passwd* lookup(const char* name, passwd& pw, std::vector<char>& buf) {
    buf.assign(16384, '\0');
    passwd* found = nullptr;
    // A failed lookup and an unknown name both give null. The strings in pw point into buf, so buf
    // has to live as long as they are used.
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0) return nullptr;
    return found;
}

}  // namespace

Credential::Credential() : uid(-1), gid(-1) {}

Credential* Credential::of_user(const char* name) {
    Credential* c = new Credential();
    c->userName = name ? name : "";
    passwd pw;
    std::vector<char> buf;
    if (name && lookup(name, pw, buf)) {
        c->uid = static_cast<int32_t>(pw.pw_uid);
        c->gid = static_cast<int32_t>(pw.pw_gid);
    }
    return c;
}

const FieldTable<Credential>& Credential::fields() {
    static const FieldTable<Credential> table{
        field(QW_CredentialUserName, &Credential::userName),
        field(QW_CredentialUid, &Credential::uid),
        field(QW_CredentialGid, &Credential::gid),
    };
    return table;
}

int Credential::setUserEuid() {
    passwd pw;
    std::vector<char> buf;
    if (userName.empty() || !lookup(userName.chars(), pw, buf)) return ENOENT;
    // The sign test comes first because -1 cast to uid_t would turn into a large positive number.
    if (uid < 0 || static_cast<uid_t>(uid) != pw.pw_uid) return EINVAL;
    if (gid < 0) gid = static_cast<int32_t>(pw.pw_gid);
    return 0;
}

int Credential::setCredentials() { return uid >= 0 && gid >= 0 ? 0 : EINVAL; }

void Credential::mailMsg(const string&, string& text) { text = ""; }

int Credential::setGroups() {
    if (::geteuid() != 0) return ::getuid() == static_cast<uid_t>(uid) ? 0 : EPERM;
    return ::initgroups(userName.chars(), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
}

int Credential::setProcessCredentials(int) {
    if (::getuid() == static_cast<uid_t>(uid) && ::geteuid() == static_cast<uid_t>(uid) &&
        ::getgid() == static_cast<gid_t>(gid))
        return 0;
    // The gid goes first: once setreuid has dropped root, the process may no longer change its gid
    // freely.
    if (::setregid(static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0) return errno;
    if (::setreuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) return errno;
    return 0;
}

void Credential::errorMsg(int code, const string& program, string& text) {
    text = program;
    text += ": ";
    text += std::strerror(code);
}
