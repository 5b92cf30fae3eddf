/*
 * Reaches libcrypto through pointers looked up at run time and offers HMAC, random bytes,
 * comparison and wiping on top of them. library() loads everything on first use and shares the
 * result; when that fails, the functions needing it answer failure or "different", while cleanse()
 * works regardless.
 */
#include "security/Crypto.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "log/Debug.h"

#ifndef QW_LIBCRYPTO_SONAME
#error "QW_LIBCRYPTO_SONAME names the libcrypto the build was configured with"
#endif

namespace qwcrypto {
namespace {

// The functions taken from libcrypto, typed by its own headers.
struct Library {
    // decltype only names the type, so the signatures follow the OpenSSL headers without the
    // program having to link against libcrypto.
    decltype(&::HMAC) hmac = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::RAND_bytes) rand_bytes = nullptr;
    decltype(&::CRYPTO_memcmp) memcmp = nullptr;
    bool loaded = false;
};

template <class F>
bool take(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = ::dlopen(QW_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            dprintfx(D_ALWAYS, "Cannot load %s: %s\n", QW_LIBCRYPTO_SONAME, why ? why : "unknown error");
            // lib stays unloaded for good: call_once counts this as done, so there is one log line
            // and no second attempt.
            return;
        }
        // Filled on the side and copied to lib only when complete, so a half-filled table is never
        // used.
        Library l;
        if (!take(handle, "HMAC", l.hmac) || !take(handle, "EVP_sha256", l.sha256) ||
            !take(handle, "RAND_bytes", l.rand_bytes) || !take(handle, "CRYPTO_memcmp", l.memcmp)) {
            dprintfx(D_ALWAYS, "Cannot load %s: a function it must have is missing\n", QW_LIBCRYPTO_SONAME);
            ::dlclose(handle);
            return;
        }
        // Loaded for the rest of the process: the handle is never closed.
        l.loaded = true;
        lib = l;
    });
    return lib;
}

}  // namespace

bool available() { return library().loaded; }

bool hmac_sha256(const void* key, int key_len, const unsigned char* data, std::size_t len, unsigned char* out,
                 unsigned int* out_len) {
    const Library& l = library();
    if (!l.loaded) return false;
    return l.hmac(l.sha256(), key, key_len, data, len, out, out_len) != nullptr;
}

bool random_bytes(unsigned char* buf, int n) {
    const Library& l = library();
    // RAND_bytes can also return -1, which would count as true, hence the test for exactly 1.
    return l.loaded && l.rand_bytes(buf, n) == 1;
}

int compare(const void* a, const void* b, std::size_t n) {
    const Library& l = library();
    // Without libcrypto no tag was made to compare: nothing matches.
    return l.loaded ? l.memcmp(a, b, n) : 1;
}

// explicit_bzero() is not optimised away even when the buffer is never read again, as a plain
// memset() could be.
void cleanse(void* p, std::size_t n) { ::explicit_bzero(p, n); }

}  // namespace qwcrypto
