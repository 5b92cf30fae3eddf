/*
 * Runs both ends of a challenge and answer over a socket that is already connected. Each end sets
 * one Deadline at its start and hands it to send_all and recv_exact, which try the socket without
 * blocking and turn to wait_ready when it can neither give nor take more. The two ends must send
 * and read in matching order, and must get identical bytes from build_material, because a tag made
 * by one is checked against material rebuilt by the other. Failures go through fail, which logs
 * the reason and supplies the 0 to return.
 */
#include "security/PeerAuth.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>

#include "log/Debug.h"
#include "security/ClusterKey.h"
#include "security/Crypto.h"
#include "util/QwString.h"

const char PEER_AUTH_CONTEXT[] = "qw-auth-v1";

namespace {

constexpr int CONTEXT_BYTES = sizeof PEER_AUTH_CONTEXT - 1;
// The largest material is 10 + 2 * 32 + 255 + 1 = 330 bytes, the last one being the role.
// build_material checks no bounds itself and relies on this size.
constexpr int MATERIAL_MAX = CONTEXT_BYTES + 2 * PEER_AUTH_NONCE_BYTES + PEER_AUTH_MAX_HOST + 1;

// The monotonic clock does not jump when the system time is set, so a running deadline keeps its
// length.
std::int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The end of the whole exchange.
class Deadline {
public:
    explicit Deadline(int timeout_ms) : end_(monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0)) {}
    int remaining() const {
        // What is left cannot exceed the int the deadline began with, so the cast fits. Stopping
        // at 0 matters, since poll takes a negative timeout as waiting without end.
        std::int64_t left = end_ - monotonic_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    std::int64_t end_;
};

string errno_reason(const char* what, int err) {
    char buf[128];
    return string::format("%s: %s", what, strerror_r(err, buf, sizeof buf));
}

// Waits until fd is ready for events or the deadline passes.  Answers 1 when
// ready (or in error, which the following call reports), 0 on time-out, -1
// on a poll failure.
int wait_ready(int fd, short events, const Deadline& deadline) {
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        // The time left is worked out anew on each pass, so signals cannot lengthen the wait: with
        // 500 ms to go and a signal after 200, the next poll waits 300.
        int n = ::poll(&p, 1, deadline.remaining());
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Reads exactly len bytes.  Answers 1, or 0 with reason set.
int recv_exact(int fd, void* buf, std::size_t len, const Deadline& deadline, string& reason) {
    unsigned char* at = static_cast<unsigned char*>(buf);
    std::size_t have = 0;
    while (have < len) {
        ssize_t n = ::recv(fd, at + have, len - have, MSG_DONTWAIT);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        // Zero means end of stream here, because the loop only asks for a length above 0.
        if (n == 0) {
            reason = "the peer closed the connection during authentication";
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            reason = errno_reason("cannot read from the peer", errno);
            return 0;
        }
        int ready = wait_ready(fd, POLLIN, deadline);
        if (ready == 0) {
            reason = "timed out waiting for the peer during authentication";
            return 0;
        }
        if (ready < 0) {
            reason = errno_reason("cannot wait for the peer", errno);
            return 0;
        }
    }
    return 1;
}

// Writes all len bytes.  Answers 1, or 0 with reason set.
int send_all(int fd, const void* buf, std::size_t len, const Deadline& deadline, string& reason) {
    const unsigned char* at = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, which ends up in
        // reason instead of a signal that would kill the process.
        ssize_t n = ::send(fd, at + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            reason = errno_reason("cannot write to the peer", errno);
            return 0;
        }
        int ready = wait_ready(fd, POLLOUT, deadline);
        if (ready == 0) {
            reason = "timed out writing to the peer during authentication";
            return 0;
        }
        if (ready < 0) {
            reason = errno_reason("cannot wait for the peer", errno);
            return 0;
        }
    }
    return 1;
}

// "qw-auth-v1" | nonce A | nonce C | host | role, into out; answers its length.
int build_material(const unsigned char* nonce_a, const unsigned char* nonce_c, const char* host, int host_len,
                   unsigned char role, unsigned char out[MATERIAL_MAX]) {
    // Only the host varies in length, and fields of fixed width surround it, so different inputs
    // cannot give the same bytes and no length field is needed. For host "n1" the material is 10 +
    // 32 + 32 + 2 + 1 = 77 bytes. host_len must already be at most PEER_AUTH_MAX_HOST.
    int n = 0;
    std::memcpy(out + n, PEER_AUTH_CONTEXT, CONTEXT_BYTES);
    n += CONTEXT_BYTES;
    std::memcpy(out + n, nonce_a, PEER_AUTH_NONCE_BYTES);
    n += PEER_AUTH_NONCE_BYTES;
    std::memcpy(out + n, nonce_c, PEER_AUTH_NONCE_BYTES);
    n += PEER_AUTH_NONCE_BYTES;
    std::memcpy(out + n, host, host_len);
    n += host_len;
    out[n++] = role;
    return n;
}

bool host_char_ok(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// NUL is not an allowed character, so a name that passes can be used as a C string of exactly len
// characters.
bool host_bytes_ok(const char* name, int len) {
    if (len < 1 || len > PEER_AUTH_MAX_HOST) return false;
    for (int i = 0; i < len; ++i)
        if (!host_char_ok(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

int fail(const char* side, string& reason) {
    dprintfx(D_SECURITY, "PeerAuth: %s: %s\n", side, reason.chars());
    return 0;
}

}  // namespace

bool peer_auth_host_name_ok(const char* name) {
    if (!name) return false;
    std::size_t len = std::strlen(name);
    // The length is compared as a size_t first, since a huge one narrowed to int could come out
    // within range.
    return len <= static_cast<std::size_t>(PEER_AUTH_MAX_HOST) && host_bytes_ok(name, static_cast<int>(len));
}

int peer_auth_accept(int fd, const ClusterKey& key, std::function<bool(const char*)> host_known, int timeout_ms,
                     string& peer_host, string& reason) {
    static const char side[] = "accepting";
    Deadline deadline(timeout_ms);
    peer_host = "";
    reason = "";
    if (!key.loaded()) {
        reason = "no cluster key is loaded";
        return fail(side, reason);
    }
    if (!host_known) {
        reason = "no list of known hosts to check the peer against";
        return fail(side, reason);
    }

    unsigned char nonce_a[PEER_AUTH_NONCE_BYTES];
    if (!qwcrypto::random_bytes(nonce_a, sizeof nonce_a)) {
        reason = "no random bytes could be had for the nonce";
        return fail(side, reason);
    }
    if (!send_all(fd, nonce_a, sizeof nonce_a, deadline, reason)) return fail(side, reason);

    unsigned char host_len = 0;
    if (!recv_exact(fd, &host_len, 1, deadline, reason)) return fail(side, reason);
    // Host name, nonce C and tag, read in one go; host_len bounds it.
    unsigned char answer[PEER_AUTH_MAX_HOST + PEER_AUTH_NONCE_BYTES + ClusterKey::TAG_BYTES];
    static const unsigned char refused = 0;
    if (host_len == 0) {
        // The result of this send is ignored, as the exchange has failed either way. It must come
        // before reason is set, because send_all writes its own reason when it fails. The refusals
        // below keep the same order.
        send_all(fd, &refused, 1, deadline, reason);
        reason = "the peer sent an empty host name";
        return fail(side, reason);
    }
    // An unsigned char holds at most 255, the same as PEER_AUTH_MAX_HOST, so answer and host are
    // large enough. With host_len 2, nonce C starts at offset 2 and the tag at offset 34.
    if (!recv_exact(fd, answer, host_len + PEER_AUTH_NONCE_BYTES + ClusterKey::TAG_BYTES, deadline, reason))
        return fail(side, reason);
    char host[PEER_AUTH_MAX_HOST + 1];
    std::memcpy(host, answer, host_len);
    host[host_len] = '\0';
    const unsigned char* nonce_c = answer + host_len;
    const unsigned char* tag_c = nonce_c + PEER_AUTH_NONCE_BYTES;

    if (!host_bytes_ok(host, host_len)) {
        send_all(fd, &refused, 1, deadline, reason);
        reason = "the peer sent a malformed host name";
        return fail(side, reason);
    }

    unsigned char material[MATERIAL_MAX];
    int len = build_material(nonce_a, nonce_c, host, host_len, PEER_AUTH_ROLE_CONNECTOR, material);
    // The tag covers the host name, so a name altered on the way fails here, before host_known is
    // asked about it.
    if (!key.verify(material, len, tag_c)) {
        send_all(fd, &refused, 1, deadline, reason);
        reason = string::format("the peer claiming to be %s failed authentication (wrong cluster key?)", host);
        return fail(side, reason);
    }
    if (!host_known(host)) {
        send_all(fd, &refused, 1, deadline, reason);
        reason = string::format("host %s is not a machine of this cluster", host);
        return fail(side, reason);
    }

    unsigned char reply[1 + ClusterKey::TAG_BYTES];
    reply[0] = 1;
    len = build_material(nonce_a, nonce_c, host, host_len, PEER_AUTH_ROLE_ACCEPTOR, material);
    if (!key.hmac(material, len, reply + 1)) {
        send_all(fd, &refused, 1, deadline, reason);
        reason = "cannot compute the authentication tag";
        return fail(side, reason);
    }
    if (!send_all(fd, reply, sizeof reply, deadline, reason)) return fail(side, reason);

    // Success means that the reply was handed to the socket; whether the connector accepts our tag
    // is not reported back.
    peer_host = host;
    dprintfx(D_SECURITY, "PeerAuth: accepting: authenticated host %s\n", host);
    return 1;
}

int peer_auth_connect(int fd, const ClusterKey& key, const char* my_host, int timeout_ms, string& reason) {
    static const char side[] = "connecting";
    Deadline deadline(timeout_ms);
    reason = "";
    if (!key.loaded()) {
        reason = "no cluster key is loaded";
        return fail(side, reason);
    }
    if (!peer_auth_host_name_ok(my_host)) {
        reason = "our own host name is empty, too long or malformed";
        return fail(side, reason);
    }
    int host_len = static_cast<int>(std::strlen(my_host));

    unsigned char nonce_a[PEER_AUTH_NONCE_BYTES];
    if (!recv_exact(fd, nonce_a, sizeof nonce_a, deadline, reason)) return fail(side, reason);

    unsigned char message[1 + PEER_AUTH_MAX_HOST + PEER_AUTH_NONCE_BYTES + ClusterKey::TAG_BYTES];
    int n = 0;
    message[n++] = static_cast<unsigned char>(host_len);
    std::memcpy(message + n, my_host, host_len);
    n += host_len;
    // Points into message, where the random bytes are written in place. It is used again to check
    // the acceptor's tag, so message must stay unchanged until then.
    unsigned char* nonce_c = message + n;
    if (!qwcrypto::random_bytes(nonce_c, PEER_AUTH_NONCE_BYTES)) {
        reason = "no random bytes could be had for the nonce";
        return fail(side, reason);
    }
    n += PEER_AUTH_NONCE_BYTES;
    unsigned char material[MATERIAL_MAX];
    int len = build_material(nonce_a, nonce_c, my_host, host_len, PEER_AUTH_ROLE_CONNECTOR, material);
    if (!key.hmac(material, len, message + n)) {
        reason = "cannot compute the authentication tag";
        return fail(side, reason);
    }
    n += ClusterKey::TAG_BYTES;
    if (!send_all(fd, message, n, deadline, reason)) return fail(side, reason);

    // The status is read by itself because a refusal is one byte with no tag behind it; asking for
    // the tag as well would wait for bytes that never come.
    unsigned char status = 0;
    if (!recv_exact(fd, &status, 1, deadline, reason)) return fail(side, reason);
    if (status == 0) {
        reason = "the peer refused our authentication";
        return fail(side, reason);
    }
    if (status != 1) {
        reason = "the peer sent a malformed answer";
        return fail(side, reason);
    }
    unsigned char tag_a[ClusterKey::TAG_BYTES];
    if (!recv_exact(fd, tag_a, sizeof tag_a, deadline, reason)) return fail(side, reason);
    // A status of 1 is only the peer's word. The proof is its tag over the same nonces and host,
    // with the acceptor's role in the last byte.
    len = build_material(nonce_a, nonce_c, my_host, host_len, PEER_AUTH_ROLE_ACCEPTOR, material);
    if (!key.verify(material, len, tag_a)) {
        reason = "the peer failed authentication (wrong cluster key?)";
        return fail(side, reason);
    }
    dprintfx(D_SECURITY, "PeerAuth: connecting: host %s accepted, the peer holds the cluster key\n", my_host);
    return 1;
}
