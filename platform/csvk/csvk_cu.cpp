// Stand-in of the cluster-utility library libcsvk_cu: the active cluster
// and the error texts of the last failed call of either library.
//
// The peer domain: CSVK_PEER_DOMAIN names the domain this host is online in;
// without it the host is an independent workstation ("IW").
#include <cstdlib>
#include <cstring>
#include <string>

#include "csvk.h"

namespace {

thread_local int last_code = 0;
thread_local std::string last_text;

struct Error {
    int code;
    std::string text;
};

}  // namespace

extern "C" {

// Used by libcsvk_mc to leave its failures where cu_get_error_1 finds them.
__attribute__((visibility("default"))) void csvk_set_error(int code, const char* text) {
    last_code = code;
    last_text = text ? text : "";
}

__attribute__((visibility("default"))) int cu_get_cluster_info_1(char* buffer) {
    if (!buffer) {
        csvk_set_error(1, "no buffer for the cluster information");
        return 1;
    }
    std::memset(buffer, 0, CU_CLUSTER_INFO_BYTES);
    const char* domain = std::getenv("CSVK_PEER_DOMAIN");
    if (!domain || !*domain) {
        std::strcpy(buffer, "0");
        std::strcpy(buffer + 64, "IW");
        return 0;
    }
    // The domain's identifier: a hash of its name, the same on every node.
    unsigned long long h = 1469598103934665603ULL;
    for (const char* p = domain; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    std::snprintf(buffer, 64, "%016llx", h);
    std::snprintf(buffer + 64, 64, "%s", domain);
    return 0;
}

__attribute__((visibility("default"))) int cu_get_error_1(void** error) {
    if (!error) return 1;
    *error = new Error{last_code, last_text};
    return 0;
}

__attribute__((visibility("default"))) int cu_rel_error_1(void* error) {
    delete static_cast<Error*>(error);
    return 0;
}

__attribute__((visibility("default"))) int cu_get_errmsg_1(void* error, char** message) {
    if (!error || !message) return 1;
    const Error* e = static_cast<const Error*>(error);
    *message = strdup(e->text.empty() ? "no error" : e->text.c_str());
    return 0;
}

__attribute__((visibility("default"))) int cu_rel_errmsg_1(char* message) {
    std::free(message);
    return 0;
}

}  // extern "C"
