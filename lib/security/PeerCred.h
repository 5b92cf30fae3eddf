// Who is at the other end of a connection.
//
// On a Unix-domain socket the kernel vouches for the peer process: its user,
// group and process ids as they were when it connected (`peer_cred`).
//
// Over TCP nobody vouches, so a daemon that has identified a local user that
// way hands out a `UserCredential`: the user's name and uid, the daemon's
// host and an expiry time, with a tag made with the cluster key.  Another
// daemon of the cluster checks it with `verify_credential` before believing
// the name.  The credential travels as an opaque byte block (see
// `encode_credential` for its layout).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "security/ClusterKey.h"
#include "util/QwString.h"

struct PeerCred {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    string user;  // the name of uid in the user database
};

// Fills cred with the identity of the peer of the connected Unix-domain
// socket fd.  Answers 1, or 0 with reason set: fd is not a Unix-domain
// socket, the kernel knows no peer, or uid has no user name (uid, gid and
// pid are filled in that last case).
int peer_cred(int fd, PeerCred& cred, string& reason);

// Longest user or host name a credential carries.
constexpr int CREDENTIAL_MAX_NAME = 255;
// Latest expiry time a credential can carry (seconds since the epoch).
constexpr std::int32_t CREDENTIAL_MAX_EXPIRY = 0x7fffffff;
// Largest encoded credential.
constexpr int CREDENTIAL_MAX_BYTES = 1 + 1 + CREDENTIAL_MAX_NAME + 4 + 1 + CREDENTIAL_MAX_NAME + 4 + ClusterKey::TAG_BYTES;

struct UserCredential {
    string user;              // 1..255 printable characters, no blanks
    std::uint32_t uid = 0;
    string host;              // the issuing daemon's host, a valid host name
    std::int32_t expiry = 0;  // valid while the time is before this
    unsigned char tag[ClusterKey::TAG_BYTES] = {};
};

// Makes a credential for user (uid) issued on host, valid for lifetime
// seconds from now; the expiry is capped at CREDENTIAL_MAX_EXPIRY.  Answers
// 1, or 0 with reason set (no key, bad name, lifetime not positive).
int make_credential(const ClusterKey& key, const char* user, std::uint32_t uid, const char* host,
                    std::int32_t lifetime, UserCredential& cred, string& reason);

// Answers 1 when cred carries a valid tag under key, has not expired at now
// (seconds since the epoch) and names a host that host_known accepts; else 0
// with reason set.
int verify_credential(const ClusterKey& key, const UserCredential& cred, std::int64_t now,
                      std::function<bool(const char*)> host_known, string& reason);

// Writes cred into buf (capacity bytes); answers the number of bytes, or 0
// when a name is empty, too long or malformed, or buf is too small.
// Layout, integers big-endian:
//   version 1 (1) | user length (1) | user | uid (4) | host length (1) |
//   host | expiry (4, signed) | tag (32)
int encode_credential(const UserCredential& cred, unsigned char* buf, int capacity);

// The credential of user (uid), issued on host for lifetime seconds and
// signed with key, as the text a request carries it in (two lower-case
// hexadecimal digits a byte of encode_credential's block); empty, with
// why, when none can be made.
std::string credential_text(const ClusterKey& key, const std::string& user, std::uint32_t uid,
                            const std::string& host, std::int32_t lifetime, std::string& why);
// Reads a credential from its text form (credential_text): 1, or 0 with
// reason set when the text is not an even run of hexadecimal digits of at
// most CREDENTIAL_MAX_BYTES bytes or its block does not decode.  The tag
// is not checked here.
int credential_from_text(const string& text, UserCredential& cred, string& reason);

// Reads a credential written by encode_credential from exactly len bytes.
// Answers 1, or 0 with reason set when the block is short, long, of another
// version or holds a malformed name.  The tag is not checked here.
int decode_credential(const unsigned char* buf, int len, UserCredential& cred, string& reason);
