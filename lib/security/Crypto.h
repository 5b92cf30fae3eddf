// The cryptography behind the cluster key: HMAC-SHA-256, random bytes and
// a comparison in constant time, from libcrypto.
//
// libcrypto is loaded at the first call that needs it, not with the
// program: most runs of a command never sign anything (a Unix socket to a
// daemon on the same host is vouched for by the kernel), and loading it
// costs more than the rest of a command's start.  When it cannot be
// loaded, the calls fail (and the first failure is logged once).
#pragma once

#include <cstddef>

namespace qwcrypto {

// True when libcrypto is (or could now be) loaded.
bool available();
// The HMAC-SHA-256 of data under key into out (32 bytes).  False when it
// could not be computed.
bool hmac_sha256(const void* key, int key_len, const unsigned char* data, std::size_t len, unsigned char* out,
                 unsigned int* out_len);
// Fills buf with n bytes of the cryptographic generator.  False when none
// could be had.
bool random_bytes(unsigned char* buf, int n);
// 0 when the n bytes of a and b are the same, in a time that does not
// depend on where they differ.
int compare(const void* a, const void* b, std::size_t n);
// Wipes n bytes so that the compiler cannot leave the store out.  Needs
// no libcrypto.
void cleanse(void* p, std::size_t n);

}  // namespace qwcrypto
