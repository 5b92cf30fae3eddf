/*
 * Finds out which local user is behind a Unix-domain socket, and turns such an identity into a
 * signed credential that can be sent as bytes or hexadecimal text. encode_body defines the one
 * byte layout: tag_material puts a context in front of it for signing and checking, and
 * encode_credential puts the tag behind it for transport. A received credential must pass through
 * decoding and then verify_credential, because decoding only checks its form. Apart from the
 * short-lived table of user names in user_of_uid, which a mutex guards, no state is kept between
 * calls.
 */
#include "security/PeerCred.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "security/PeerAuth.h"

namespace {

constexpr unsigned char CREDENTIAL_VERSION = 1;
// Differs from the handshake's context, so a tag made for a credential does not fit handshake
// material under the same key, or the other way round.
const char CREDENTIAL_CONTEXT[] = "qw-cred-v1";
constexpr int CONTEXT_BYTES = sizeof CREDENTIAL_CONTEXT - 1;
// Everything before the tag at its largest: 1 + 1 + 255 + 4 + 1 + 255 + 4 = 521 bytes.
constexpr int BODY_MAX = CREDENTIAL_MAX_BYTES - ClusterKey::TAG_BYTES;
// Ceiling for the user-database lookup buffer.
constexpr long PW_BUFFER_MAX = 1L << 20;

bool user_name_ok(const string& name) {
    if (name.length() < 1 || name.length() > CREDENTIAL_MAX_NAME) return false;
    for (int i = 0; i < name.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// Uses the handshake's rule, so both ways of naming a host accept the same names.
bool host_name_ok(const string& name) { return peer_auth_host_name_ok(name.chars()); }

void put_u32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::uint32_t get_u32(const unsigned char* p) {
    // Each byte is widened before the shift; left as an int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Everything but the tag; answers its length, 0 when a name is unfit.
int encode_body(const UserCredential& cred, unsigned char out[BODY_MAX]) {
    // This check comes first because the lengths below are stored in one byte each and nothing
    // later tests the room in out. User "ann" on host "n1" gives 1 + 1 + 3 + 4 + 1 + 2 + 4 = 16
    // bytes.
    if (!user_name_ok(cred.user) || !host_name_ok(cred.host)) return 0;
    int n = 0;
    out[n++] = CREDENTIAL_VERSION;
    out[n++] = static_cast<unsigned char>(cred.user.length());
    std::memcpy(out + n, cred.user.chars(), cred.user.length());
    n += cred.user.length();
    put_u32(out + n, cred.uid);
    n += 4;
    out[n++] = static_cast<unsigned char>(cred.host.length());
    std::memcpy(out + n, cred.host.chars(), cred.host.length());
    n += cred.host.length();
    put_u32(out + n, static_cast<std::uint32_t>(cred.expiry));
    n += 4;
    return n;
}

// "qw-cred-v1" | body: what the tag covers.  Answers its length, 0 when unfit.
int tag_material(const UserCredential& cred, unsigned char out[CONTEXT_BYTES + BODY_MAX]) {
    // The signed bytes are rebuilt from the fields, both when a tag is made and when it is
    // checked, so a change to encode_body's layout makes older tags invalid.
    std::memcpy(out, CREDENTIAL_CONTEXT, CONTEXT_BYTES);
    int n = encode_body(cred, out + CONTEXT_BYTES);
    return n ? CONTEXT_BYTES + n : 0;
}

// The user database's name of uid; 0 with reason when it has none.
int looked_up_user(uid_t uid, string& name, string& reason) {
    char errbuf[128];
    long buf_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure to suggest; the floor covers that as well.
    if (buf_size < 1024) buf_size = 1024;
    for (;;) {
        std::unique_ptr<char[]> buf(new char[buf_size]);
        struct passwd pw;
        struct passwd* found = nullptr;
        int err = ::getpwuid_r(uid, &pw, buf.get(), static_cast<std::size_t>(buf_size), &found);
        // ERANGE means that the entry did not fit. From 1024 the size doubles at most ten times to
        // reach the ceiling, after which ERANGE is reported like other errors.
        if (err == ERANGE && buf_size < PW_BUFFER_MAX) {
            buf_size *= 2;
            continue;
        }
        if (err == EINTR) continue;
        if (err != 0) {
            reason = string::format("cannot look up uid %u: %s", static_cast<unsigned>(uid),
                                    strerror_r(err, errbuf, sizeof errbuf));
            return 0;
        }
        if (!found || !found->pw_name || !*found->pw_name) {
            reason = string::format("uid %u has no entry in the user database", static_cast<unsigned>(uid));
            return 0;
        }
        // pw_name points into buf, which is freed on return, so the name has to be taken over
        // here.
        name = found->pw_name;
        return 1;
    }
}

// The name of a peer's uid, kept a few seconds: a starter or a command
// makes several connections within moments, and each lookup reads the
// user database.  The kernel's credentials are read for every connection;
// a uid that is not found is looked up each time.
int user_of_uid(uid_t uid, string& name, string& reason) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kKept = std::chrono::seconds(5);
    constexpr std::size_t kMostUsers = 4096;
    // The mutex and the table are never destroyed, so a thread still running while the program
    // exits can use them.
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::unordered_map<uid_t, std::pair<std::string, Clock::time_point>>;
    const Clock::time_point now = Clock::now();
    {
        // The lock is dropped before the user database is read, so a slow lookup does not hold up
        // other threads. Two threads may then look up the same uid at once, and the later one
        // overwrites the entry.
        std::lock_guard<std::mutex> lk(mutex);
        auto it = kept.find(uid);
        if (it != kept.end() && now - it->second.second < kKept) {
            name = it->second.first.c_str();
            return 1;
        }
    }
    if (!looked_up_user(uid, name, reason)) return 0;
    std::lock_guard<std::mutex> lk(mutex);
    // Stale entries are not removed one by one, so this bounds the table. Clearing it costs no
    // more than fresh lookups.
    if (kept.size() >= kMostUsers) kept.clear();
    kept[uid] = {std::string(name.chars()), now};
    return 1;
}

}  // namespace

int peer_cred(int fd, PeerCred& cred, string& reason) {
    char errbuf[128];
    cred = PeerCred();
    reason = "";

    // Only a Unix-domain socket has a kernel-vouched peer; other sockets
    // answer a placeholder identity that must not be believed.
    int domain = -1;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
        reason = string::format("cannot examine the connection: %s", strerror_r(errno, errbuf, sizeof errbuf));
        return 0;
    }
    if (domain != AF_UNIX) {
        reason = "the connection is not a Unix-domain socket";
        return 0;
    }
    struct ucred uc;
    size = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &size) != 0 || size != sizeof uc) {
        reason = string::format("cannot get the peer's credentials: %s", strerror_r(errno, errbuf, sizeof errbuf));
        return 0;
    }
    // On Linux an unconnected Unix socket can answer SO_PEERCRED with pid 0, so a successful call
    // does not prove that there is a peer. Testing before the ids are copied leaves cred at its
    // defaults.
    if (uc.pid <= 0) {
        reason = "the kernel knows no peer for the connection";
        return 0;
    }
    cred.uid = uc.uid;
    cred.gid = uc.gid;
    cred.pid = uc.pid;

    string name;
    if (!user_of_uid(uc.uid, name, reason)) return 0;
    cred.user = name;
    return 1;
}

int make_credential(const ClusterKey& key, const char* user, std::uint32_t uid, const char* host,
                    std::int32_t lifetime, UserCredential& cred, string& reason) {
    cred = UserCredential();
    reason = "";
    if (!key.loaded()) {
        reason = "no cluster key is loaded";
        return 0;
    }
    // A null name becomes an empty one, which the checks below refuse. From here on, each failure
    // resets cred so that no half-filled credential is left behind.
    cred.user = user ? user : "";
    cred.uid = uid;
    cred.host = host ? host : "";
    if (!user_name_ok(cred.user)) {
        reason = "the user name is empty, too long or malformed";
        cred = UserCredential();
        return 0;
    }
    if (!host_name_ok(cred.host)) {
        reason = "the host name is empty, too long or malformed";
        cred = UserCredential();
        return 0;
    }
    if (lifetime <= 0) {
        reason = string::format("the lifetime %d is not positive", lifetime);
        cred = UserCredential();
        return 0;
    }
    std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    // Without this check the cap below could give an expiry that is not after now, a credential
    // already expired when made.
    if (now >= CREDENTIAL_MAX_EXPIRY) {
        reason = "the clock is past the last expiry time a credential can carry";
        cred = UserCredential();
        return 0;
    }
    // The sum is taken in 64 bits so it cannot overflow. With now 2147483000 and a lifetime of
    // 3600 it is 2147486600, which is capped to 2147483647.
    std::int64_t expiry = now + lifetime;
    cred.expiry = static_cast<std::int32_t>(expiry > CREDENTIAL_MAX_EXPIRY ? CREDENTIAL_MAX_EXPIRY : expiry);

    unsigned char material[CONTEXT_BYTES + BODY_MAX];
    int n = tag_material(cred, material);
    if (!n || !key.hmac(material, n, cred.tag)) {
        reason = "cannot compute the credential's tag";
        cred = UserCredential();
        return 0;
    }
    return 1;
}

int verify_credential(const ClusterKey& key, const UserCredential& cred, std::int64_t now,
                      std::function<bool(const char*)> host_known, string& reason) {
    reason = "";
    if (!key.loaded()) {
        reason = "no cluster key is loaded";
        return 0;
    }
    unsigned char material[CONTEXT_BYTES + BODY_MAX];
    int n = tag_material(cred, material);
    if (!n) {
        reason = "the credential holds a malformed user or host name";
        return 0;
    }
    // The tag is checked before expiry and host, so those fields are judged only once the key has
    // vouched for them.
    if (!key.verify(material, n, cred.tag)) {
        reason = "the credential's tag is not valid (forged, altered or made with another key)";
        return 0;
    }
    // The expiry second itself is already too late: with expiry 1000, a now of 999 passes and 1000
    // fails.
    if (now >= cred.expiry) {
        reason = string::format("the credential of %s expired", cred.user.chars());
        return 0;
    }
    if (!host_known || !host_known(cred.host.chars())) {
        reason = string::format("the credential's host %s is not a machine of this cluster", cred.host.chars());
        return 0;
    }
    return 1;
}

int encode_credential(const UserCredential& cred, unsigned char* buf, int capacity) {
    unsigned char body[BODY_MAX];
    int n = encode_body(cred, body);
    // The body is built aside first, so buf is untouched on failure. The tag is copied as it
    // stands, not computed, so cred should come from make_credential.
    if (!n || !buf || capacity < n + ClusterKey::TAG_BYTES) return 0;
    std::memcpy(buf, body, n);
    std::memcpy(buf + n, cred.tag, ClusterKey::TAG_BYTES);
    return n + ClusterKey::TAG_BYTES;
}

int decode_credential(const unsigned char* buf, int len, UserCredential& cred, string& reason) {
    cred = UserCredential();
    reason = "";
    if (!buf || len < 0) {
        reason = "no credential given";
        return 0;
    }
    int at = 0;
    // Each read first checks that the bytes are there.
    auto have = [&](int count) { return len - at >= count; };
    if (!have(2)) {
        reason = "the credential is truncated";
        return 0;
    }
    if (buf[at++] != CREDENTIAL_VERSION) {
        reason = "the credential is of an unknown version";
        return 0;
    }
    int user_len = buf[at++];
    // Covers the name, the uid and the host's length byte, so all three can be read without
    // another check.
    if (!have(user_len + 4 + 1)) {
        reason = "the credential is truncated";
        return 0;
    }
    string user(reinterpret_cast<const char*>(buf + at), user_len);
    at += user_len;
    std::uint32_t uid = get_u32(buf + at);
    at += 4;
    int host_len = buf[at++];
    if (!have(host_len + 4 + ClusterKey::TAG_BYTES)) {
        reason = "the credential is truncated";
        return 0;
    }
    string host(reinterpret_cast<const char*>(buf + at), host_len);
    at += host_len;
    std::int32_t expiry = static_cast<std::int32_t>(get_u32(buf + at));
    at += 4;
    // What remains must be exactly the tag, so a block has one valid length and nothing can ride
    // along behind it.
    if (len - at != ClusterKey::TAG_BYTES) {
        reason = "the credential has bytes past its end";
        return 0;
    }
    // A NUL inside a name would cut its text short: refuse it.
    if (!user_name_ok(user) || static_cast<int>(std::strlen(user.chars())) != user_len) {
        reason = "the credential holds a malformed user name";
        return 0;
    }
    if (!host_name_ok(host) || static_cast<int>(std::strlen(host.chars())) != host_len) {
        reason = "the credential holds a malformed host name";
        return 0;
    }
    // cred is filled only after the whole block has passed; until then it holds the defaults set
    // at the top.
    cred.user = user;
    cred.uid = uid;
    cred.host = host;
    cred.expiry = expiry;
    std::memcpy(cred.tag, buf + at, ClusterKey::TAG_BYTES);
    return 1;
}

std::string credential_text(const ClusterKey& key, const std::string& user, std::uint32_t uid,
                            const std::string& host, std::int32_t lifetime, std::string& why) {
    UserCredential cred;
    string reason;
    unsigned char bytes[CREDENTIAL_MAX_BYTES];
    int n = 0;
    // Encoding runs only when a credential was made. encode_credential gives no reason of its own,
    // so an empty reason at this point gets the general message.
    if (!make_credential(key, user.c_str(), uid, host.c_str(), lifetime, cred, reason) ||
        (n = encode_credential(cred, bytes, sizeof bytes)) <= 0) {
        why = reason.empty() ? "no credential can be made for " + user : std::string(reason.chars());
        return std::string();
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

int credential_from_text(const string& text, UserCredential& cred, string& reason) {
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    const int length = text.length();
    // The upper limit keeps the loop below within bytes, and an odd length would leave half a
    // byte. On a malformed text cred is left as it was, since only decode_credential resets it.
    if (length < 2 || length > 2 * CREDENTIAL_MAX_BYTES || length % 2) {
        reason = "the credential's text has no credential's length";
        return 0;
    }
    unsigned char bytes[CREDENTIAL_MAX_BYTES];
    const char* h = text.chars();
    const int n = length / 2;
    for (int i = 0; i < n; ++i) {
        const int hi = nibble(h[2 * i]), lo = nibble(h[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            reason = "the credential's text holds something other than hexadecimal digits";
            return 0;
        }
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return decode_credential(bytes, n, cred, reason);
}
