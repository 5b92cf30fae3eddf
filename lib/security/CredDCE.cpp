/*
 * Asks a DCE client library, loaded at run time, about principals and their groups. mine() and
 * of_user() fetch a name and expiry and pass them through from_answer(), which yields either a
 * known credential or an unknown one with a reason. Later questions use that stored name, but
 * expiry is measured against the clock each time, so a credential can lapse without any call
 * changing it. The function table is filled once per process and shared by all objects.
 */
#include "security/CredDCE.h"

#include <dlfcn.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "log/Debug.h"

namespace {

// The calls of the service's client library (its dcesec.h).
struct DceLib {
    int (*whoami)(char*, int, long*) = nullptr;
    int (*user_credentials)(const char*, char*, int, long*) = nullptr;
    int (*is_member)(const char*, const char*) = nullptr;
    int (*group_exists)(const char*) = nullptr;
    const char* (*strerror)(int) = nullptr;
    std::string failure;  // why the library is not there
};

constexpr int kNameMax = 128;

const DceLib& dce_lib() {
    static DceLib lib;
    static std::once_flag once;
    // Runs once even when several threads arrive together, and its outcome is final: after a
    // failed load, later calls get the same failure text and no new attempt is made. The
    // environment variable is therefore read only at first use.
    std::call_once(once, [] {
        const char* dir = std::getenv("QW_DCESEC_LIBDIR");
        const std::string path = std::string(dir && *dir ? dir : "/opt/dcesec/lib") + "/libdcesec.so";
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            lib.failure = "the DCE client library " + path + " cannot be loaded";
            return;
        }
        // dlsym() yields untyped addresses, so nothing checks these signatures; they must agree
        // with the library's own declarations.
        lib.whoami = reinterpret_cast<int (*)(char*, int, long*)>(::dlsym(h, "dcesec_whoami"));
        lib.user_credentials =
            reinterpret_cast<int (*)(const char*, char*, int, long*)>(::dlsym(h, "dcesec_user_credentials"));
        lib.is_member = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(h, "dcesec_is_member"));
        lib.group_exists = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "dcesec_group_exists"));
        lib.strerror = reinterpret_cast<const char* (*)(int)>(::dlsym(h, "dcesec_strerror"));
        if (!lib.whoami || !lib.user_credentials || !lib.is_member || !lib.group_exists || !lib.strerror) {
            // Dropping every pointer when one is missing makes the table all or nothing. Callers
            // can therefore test just the pointer they need and still rely on strerror.
            lib = DceLib();
            lib.failure = "the DCE client library " + path + " lacks a call";
        }
    });
    return lib;
}

// Needs a loaded library, since strerror is called without a test; it is reached only after
// another call of the same table has answered.
string service_error(const DceLib& lib, int rc) {
    return string((std::string("the DCE security service: ") + lib.strerror(rc)).c_str());
}

CredDCE from_answer(int rc, const char* name, long expiry, const DceLib& lib);

}  // namespace

// Filled through the friend-free setters below: the class keeps its
// members private, so the answer is put together here.
struct CredDCEBuilder {
    // The type sits outside the unnamed namespace because the friend declaration in CredDCE names
    // a global CredDCEBuilder; inside, it would be a different type without access to the private
    // members.
    static CredDCE make(int known, const string& name, std::int64_t expiry, const string& reason) {
        CredDCE c;
        c.known_ = known;
        c.name_ = name;
        c.expiry_ = expiry;
        c.reason_ = reason;
        return c;
    }
};

namespace {

// name and expiry are looked at only when rc is 0. A credential expiring this very second already
// counts as expired, which agrees with remaining_life() giving 0 for it.
CredDCE from_answer(int rc, const char* name, long expiry, const DceLib& lib) {
    if (rc != 0) return CredDCEBuilder::make(0, string(), 0, service_error(lib, rc));
    if (expiry <= static_cast<long>(std::time(nullptr)))
        return CredDCEBuilder::make(0, string(), 0, string("the DCE credentials have expired"));
    return CredDCEBuilder::make(1, string(name), expiry, string());
}

}  // namespace

CredDCE CredDCE::mine() {
    const DceLib& lib = dce_lib();
    if (!lib.whoami) return CredDCEBuilder::make(0, string(), 0, string(lib.failure.c_str()));
    char name[kNameMax] = {};
    long expiry = 0;
    const int rc = lib.whoami(name, sizeof name, &expiry);
    return from_answer(rc, name, expiry, lib);
}

CredDCE CredDCE::of_user(const string& unix_user) {
    const DceLib& lib = dce_lib();
    if (!lib.user_credentials) return CredDCEBuilder::make(0, string(), 0, string(lib.failure.c_str()));
    if (unix_user.empty()) return CredDCEBuilder::make(0, string(), 0, string("the requester is not known"));
    char name[kNameMax] = {};
    long expiry = 0;
    const int rc = lib.user_credentials(unix_user.chars(), name, sizeof name, &expiry);
    return from_answer(rc, name, expiry, lib);
}

int CredDCE::remaining_life() const {
    if (!known_) return 0;
    const std::int64_t left = expiry_ - static_cast<std::int64_t>(std::time(nullptr));
    if (left <= 0) return 0;
    // Capped at the largest int, so a far-off expiry cannot turn negative in the conversion:
    // 3000000000 seconds left is answered as 2147483647.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

int CredDCE::userInGroup(const string& group, string* why) const {
    auto fail = [why](const string& w) {
        if (why) *why = w;
        return -1;
    };
    // reason_ is empty when the credential was good at creation and has expired since, so the text
    // is supplied here.
    if (!known()) return fail(reason_.empty() ? string("the DCE credentials have expired") : reason_);
    if (group.empty()) return fail(string("no DCE group is configured"));
    const DceLib& lib = dce_lib();
    if (!lib.is_member) return fail(string(lib.failure.c_str()));
    const int rc = lib.is_member(name_.chars(), group.chars());
    // Only 0 and 1 are taken as answers; any other value is treated as an error code, logged and
    // turned into -1, so it cannot pass for membership.
    if (rc == 0 || rc == 1) return rc;
    const string w = service_error(lib, rc);
    dprintfx(D_SECURITY, "CredDCE: cannot tell whether %s is in the DCE group %s: %s\n", name_.chars(), group.chars(),
             w.chars());
    return fail(w);
}

void CredDCE::release() {
    known_ = 0;
    name_ = string();
    expiry_ = 0;
    // Without a reason here, userInGroup() would report a released credential as expired.
    reason_ = string("the DCE name has been released");
}

int CredDCE::group_exists(const string& group, string& why) {
    if (group.empty()) {
        why = string("no DCE group is configured");
        return -1;
    }
    const DceLib& lib = dce_lib();
    if (!lib.group_exists) {
        why = string(lib.failure.c_str());
        return -1;
    }
    const int rc = lib.group_exists(group.chars());
    if (rc == 0 || rc == 1) return rc;
    why = service_error(lib, rc);
    return -1;
}
