/*
 * Tests two ways of learning which user is asking. peer_cred takes the identity from the kernel
 * for the process at the other end of a Unix-domain socket, so those tests fork children and
 * connect from them. The credential tests instead sign a user, uid, host and expiry with a
 * ClusterKey, encode the result, decode it again and verify it. Verification depends on the key,
 * the current time passed in and a predicate that knows the cluster's hosts, and the tests vary
 * these one at a time.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/ClusterKey.h"
#include "security/PeerCred.h"
#include "util/QwString.h"
#include "SecurityTestUtil.h"

namespace {

// Accepts two names on purpose: a credential whose host is changed from node07 to cm still passes
// this check, so only the tag can expose the change.
bool known_host(const char* host) { return std::strcmp(host, "node07") == 0 || std::strcmp(host, "cm") == 0; }

// Gives an empty string if the uid has no entry. The name is copied because getpwuid returns
// storage that later calls may overwrite.
std::string my_user_name() {
    struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

}  // namespace

// One process holds both ends of the pair, so the peer reported has to be the test itself.
TEST(PeerCred, SocketPairGivesOurOwnIdentity) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PeerCred cred;
    string reason;
    EXPECT_EQ(peer_cred(fds[0], cred, reason), 1) << reason.chars();
    EXPECT_EQ(cred.uid, ::geteuid());
    EXPECT_EQ(cred.gid, ::getegid());
    EXPECT_EQ(cred.pid, ::getpid());
    EXPECT_EQ(std::string(cred.user.chars()), my_user_name());
    ::close(fds[0]);
    ::close(fds[1]);
}

// The identity is that of the process at the other end, not ours.
TEST(PeerCred, ListeningSocketSeesTheConnectingProcess) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("sock");
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Strictly less, because the NUL copied along with the path needs a place too.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the fork, so the child cannot try to connect too early.
    ASSERT_EQ(::listen(listener, 1), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit. A normal return would run the ScratchDir destructor and
    // remove the directory under the parent, and then continue with the remaining tests in a
    // second process.
    if (child == 0) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        char b;
        (void)::read(s, &b, 1);  // hold the connection until the parent has looked
        ::_exit(0);
    }
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    PeerCred cred;
    string reason;
    EXPECT_EQ(peer_cred(conn, cred, reason), 1) << reason.chars();
    EXPECT_EQ(cred.pid, child);
    EXPECT_EQ(cred.uid, ::geteuid());
    ::close(conn);
    ::close(listener);
    // The child is collected only after conn is closed: the close ends its read and lets it exit.
    // Waiting first would leave both processes waiting for each other.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A connection from a process of the given uid to a listener in dir: the
// accepted descriptor (-1 on failure) and the child, which holds the
// connection until the descriptor is closed.
namespace {

struct PeerOf {
    int conn = -1;
    pid_t child = -1;
};

PeerOf connect_as(int listener, const struct sockaddr_un& addr, uid_t uid) {
    PeerOf p;
    p.child = ::fork();
    if (p.child == 0) {
        // The uid is changed before the socket is made and connected, because the kernel records
        // the peer's identity at connect time. Only root can switch to another uid, so the caller
        // has to run as root for that.
        if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(1);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        char b;
        (void)::read(s, &b, 1);
        ::_exit(0);
    }
    // A child that could not connect leaves no connection to wait for.
    struct pollfd wait_for = {listener, POLLIN, 0};
    // A child that failed has exited without connecting, and a bare accept would then block for
    // good. The poll limits the wait to ten seconds and leaves conn at -1.
    if (p.child > 0 && ::poll(&wait_for, 1, 10000) == 1) p.conn = ::accept(listener, nullptr, nullptr);
    return p;
}

}  // namespace

// The name of a peer's uid may be reused for a while, but each connection
// is named by its own process's uid, and a uid the user database does not
// know is refused every time, also after known ones.
TEST(PeerCred, EachConnectionIsNamedByItsOwnUidAndAnUnknownUidIsAlwaysRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another uid";
    uid_t unknown = 3999999;
    while (::getpwuid(unknown)) ++unknown;
    // An abstract address: a process of any uid may connect to it.
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The process id keeps test programs running at the same time from claiming the same name.
    const std::string name = "qw_peer_cred_test." + std::to_string(::getpid());
    // Copied from the second byte on, because a leading NUL is what marks an abstract address on
    // Linux.
    std::memcpy(addr.sun_path + 1, name.c_str(), name.size());
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // For an abstract address every byte up to the given length belongs to the name, trailing
    // zeros included. The child in connect_as passes the same sizeof addr; a different length
    // would name another socket.
    ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Known and unknown uids alternate, so a remembered name that leaked from one connection to
    // the next would show up, and so would an unknown uid that was accepted the second time.
    for (uid_t uid : {::geteuid(), unknown, ::geteuid(), unknown}) {
        PeerOf p = connect_as(listener, addr, uid);
        ASSERT_GE(p.conn, 0);
        PeerCred cred;
        string reason;
        if (uid == unknown) {
            EXPECT_EQ(peer_cred(p.conn, cred, reason), 0);
            EXPECT_NE(std::string(reason.chars()).find("has no entry in the user database"), std::string::npos)
                << reason.chars();
        } else {
            EXPECT_EQ(peer_cred(p.conn, cred, reason), 1) << reason.chars();
            EXPECT_EQ(std::string(cred.user.chars()), my_user_name());
            EXPECT_EQ(cred.pid, p.child);
        }
        ::close(p.conn);
        // The connection is already closed at this point, which has ended the child's read, so the
        // wait returns.
        int status = 0;
        ASSERT_EQ(::waitpid(p.child, &status, 0), p.child);
    }
    ::close(listener);
}

TEST(PeerCred, RefusesDescriptorsWithoutAKernelVouchedPeer) {
    // A TCP connection over loopback.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    // The port was left at 0, so the kernel chose one at bind time; it is read back for the
    // connect below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<struct sockaddr*>(&in), &len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    // No accept is needed: the kernel completes the handshake for a listening socket as long as
    // its backlog has room.
    ASSERT_EQ(::connect(tcp, reinterpret_cast<struct sockaddr*>(&in), sizeof in), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);

    struct Case {
        const char* name;
        int fd;
        const char* why;
    } cases[] = {
        {"tcp", tcp, "not a Unix-domain socket"},
        {"pipe", pipe_fds[0], "cannot examine the connection"},
        {"closed descriptor", 1000, "cannot examine the connection"},
        {"unconnected unix socket", unconnected, "knows no peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerCred cred;
        string reason;
        EXPECT_EQ(peer_cred(c.fd, cred, reason), 0);
        EXPECT_NE(std::string(reason.chars()).find(c.why), std::string::npos) << reason.chars();
        // A refused descriptor must not leave a user name behind that a caller could take for a
        // real one.
        EXPECT_TRUE(cred.user.empty());
    }
    ::close(tcp);
    ::close(listener);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(unconnected);
}

// Each test starts with a credential for alice on node07, signed with key and valid for 600
// seconds. other is a second, different key and none is never loaded.
class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        fresh_key(dir, "cluster.key", key);
        fresh_key(dir, "other.key", other);
        string reason;
        ASSERT_EQ(make_credential(key, "alice", 1001, "node07", 600, cred, reason), 1) << reason.chars();
    }

    // Gives the travelling form trimmed to its real size, or an empty vector if the encoder
    // refused. Tests that need bytes check the size first.
    std::vector<unsigned char> encode(const UserCredential& c) {
        std::vector<unsigned char> buf(CREDENTIAL_MAX_BYTES);
        int n = encode_credential(c, buf.data(), static_cast<int>(buf.size()));
        buf.resize(n > 0 ? n : 0);
        return buf;
    }

    ScratchDir dir;
    ClusterKey key, other, none;
    UserCredential cred;
};

TEST_F(CredentialTest, FreshCredentialVerifiesAfterTravelling) {
    std::int64_t now = ::time(nullptr);
    EXPECT_EQ(cred.user, "alice");
    EXPECT_EQ(cred.uid, 1001u);
    EXPECT_EQ(cred.host, "node07");
    // The time is read after SetUp made the credential, so a second may have passed in between;
    // the window of one second on either side allows for that.
    EXPECT_GE(cred.expiry, now + 599);
    EXPECT_LE(cred.expiry, now + 601);

    std::vector<unsigned char> wire = encode(cred);
    // 54 bytes in all: one for the version, one length byte each for the 5 letters of "alice" and
    // the 6 of "node07", 4 each for uid and expiry, and the 32-byte tag.
    ASSERT_EQ(wire.size(), 1 + 1 + 5 + 4 + 1 + 6 + 4 + 32u);
    UserCredential back;
    string reason;
    ASSERT_EQ(decode_credential(wire.data(), static_cast<int>(wire.size()), back, reason), 1) << reason.chars();
    EXPECT_EQ(back.user, "alice");
    EXPECT_EQ(back.uid, 1001u);
    EXPECT_EQ(back.host, "node07");
    EXPECT_EQ(back.expiry, cred.expiry);
    EXPECT_EQ(std::memcmp(back.tag, cred.tag, sizeof cred.tag), 0);
    EXPECT_EQ(verify_credential(key, back, now, known_host, reason), 1) << reason.chars();
}

TEST_F(CredentialTest, ExpiryBoundaries) {
    string reason;
    // A credential holds while now is less than expiry, so the second of expiry itself is already
    // too late. The last case is 2 to the power of 40, whose lower 32 bits are all zero: cut down
    // to an int32, that clock would read 0 and the credential would look valid.
    struct Case {
        std::int64_t now;
        int ok;
    } cases[] = {
        {cred.expiry - 600, 1},
        {cred.expiry - 1, 1},
        {cred.expiry, 0},
        {cred.expiry + 1, 0},
        {std::int64_t(1) << 40, 0},  // a clock past what an int32 holds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_credential(key, cred, c.now, known_host, reason), c.ok) << c.now;
        if (!c.ok) {
            EXPECT_NE(std::string(reason.chars()).find("alice expired"), std::string::npos) << reason.chars();
        }
    }

    // A lifetime reaching past the last time an int32 holds is capped there.
    UserCredential longest;
    // The largest int32 as a lifetime, added to the current time, passes what an int32 can hold.
    // The expiry has to stop at the maximum and not wrap to a negative time.
    ASSERT_EQ(make_credential(key, "alice", 1001, "node07", 0x7fffffff, longest, reason), 1) << reason.chars();
    EXPECT_EQ(longest.expiry, CREDENTIAL_MAX_EXPIRY);
    EXPECT_EQ(verify_credential(key, longest, CREDENTIAL_MAX_EXPIRY - 1, known_host, reason), 1);
}

// Every single-bit change anywhere in the travelling form is caught, by the
// decoder or by the tag.
TEST_F(CredentialTest, AnyAlteredByteIsRefused) {
    std::vector<unsigned char> wire = encode(cred);
    ASSERT_FALSE(wire.empty());
    std::int64_t now = ::time(nullptr);
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // Flips the lowest and the highest bit of each byte in turn, which makes 108 altered
        // copies of the 54-byte form.
        for (unsigned char bit : {0x01, 0x80}) {
            std::vector<unsigned char> bad = wire;
            bad[i] ^= bit;
            UserCredential back;
            string reason;
            // The decoder may already refuse a copy, for instance when a length byte changed. Only
            // a copy that still decodes goes on to verification.
            int ok = decode_credential(bad.data(), static_cast<int>(bad.size()), back, reason) &&
                     verify_credential(key, back, now, known_host, reason);
            EXPECT_EQ(ok, 0) << "byte " << i << " bit " << int(bit);
        }
    }
}

TEST_F(CredentialTest, FieldChangesBreakTheTag) {
    std::int64_t now = ::time(nullptr);
    struct Case {
        const char* name;
        void (*change)(UserCredential&);
    } cases[] = {
        {"user", [](UserCredential& c) { c.user = "root"; }},
        {"uid", [](UserCredential& c) { c.uid = 0; }},
        {"host", [](UserCredential& c) { c.host = "cm"; }},
        {"expiry", [](UserCredential& c) { c.expiry += 3600; }},
    };
    for (const Case& c : cases) {
        // The copy keeps the tag made for the original fields. The changed values would pass the
        // other checks, since cm is a known host and the later expiry is still ahead, so the
        // message must be about the tag.
        UserCredential forged = cred;
        c.change(forged);
        string reason;
        EXPECT_EQ(verify_credential(key, forged, now, known_host, reason), 0) << c.name;
        EXPECT_NE(std::string(reason.chars()).find("tag is not valid"), std::string::npos) << reason.chars();
    }
    string reason;
    EXPECT_EQ(verify_credential(other, cred, now, known_host, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("tag is not valid"), std::string::npos);
    EXPECT_EQ(verify_credential(none, cred, now, known_host, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("no cluster key"), std::string::npos);
}

TEST_F(CredentialTest, UnknownIssuingHostIsRefused) {
    std::int64_t now = ::time(nullptr);
    string reason;
    // The tag and the expiry are good here; the predicate alone decides.
    EXPECT_EQ(verify_credential(key, cred, now, [](const char*) { return false; }, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("host node07 is not a machine"), std::string::npos) << reason.chars();
    // Without a predicate no host counts as known, so the answer is a refusal and not a skipped
    // check.
    EXPECT_EQ(verify_credential(key, cred, now, nullptr, reason), 0);
}

TEST_F(CredentialTest, MakeRefusesUnfitInput) {
    const std::string long_name(CREDENTIAL_MAX_NAME + 1, 'u');
    struct Case {
        const char* name;
        const ClusterKey* key;
        const char* user;
        const char* host;
        std::int32_t lifetime;
        const char* why;
    } cases[] = {
        {"no key", &none, "alice", "node07", 60, "no cluster key"},
        {"empty user", &key, "", "node07", 60, "user name"},
        {"null user", &key, nullptr, "node07", 60, "user name"},
        {"blank in user", &key, "al ice", "node07", 60, "user name"},
        {"user too long", &key, long_name.c_str(), "node07", 60, "user name"},
        {"empty host", &key, "alice", "", 60, "host name"},
        {"slash in host", &key, "alice", "node/07", 60, "host name"},
        {"zero lifetime", &key, "alice", "node07", 0, "not positive"},
        {"negative lifetime", &key, "alice", "node07", -5, "not positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserCredential out;
        string reason;
        EXPECT_EQ(make_credential(*c.key, c.user, 1001, c.host, c.lifetime, out, reason), 0);
        EXPECT_NE(std::string(reason.chars()).find(c.why), std::string::npos) << reason.chars();
        // A refused request must leave the output without a user, so that nothing half-made can be
        // used by mistake.
        EXPECT_TRUE(out.user.empty());
    }
}

TEST_F(CredentialTest, DecodeChecksEveryLength) {
    std::vector<unsigned char> wire = encode(cred);
    UserCredential back;
    string reason;
    // Tries each length from 0 up to one byte short of the whole, so a cut is made inside and
    // between all the fields.
    for (std::size_t n = 0; n < wire.size(); ++n)
        EXPECT_EQ(decode_credential(wire.data(), static_cast<int>(n), back, reason), 0) << "prefix " << n;

    std::vector<unsigned char> longer = wire;
    // One surplus byte is enough for a refusal: the length has to match exactly, not merely
    // suffice.
    longer.push_back(0);
    EXPECT_EQ(decode_credential(longer.data(), static_cast<int>(longer.size()), back, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("past its end"), std::string::npos) << reason.chars();

    std::vector<unsigned char> version = wire;
    version[0] = 2;
    EXPECT_EQ(decode_credential(version.data(), static_cast<int>(version.size()), back, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("unknown version"), std::string::npos);

    std::vector<unsigned char> nul = wire;
    // The name starts at offset 2, after the version and its length byte, so offset 4 is the 'i'.
    // Read as a C string, the name would end there and turn into "al".
    nul[2 + 2] = '\0';  // inside "alice"
    EXPECT_EQ(decode_credential(nul.data(), static_cast<int>(nul.size()), back, reason), 0);
    EXPECT_NE(std::string(reason.chars()).find("malformed user name"), std::string::npos);
    EXPECT_EQ(decode_credential(nullptr, 10, back, reason), 0);
}

TEST_F(CredentialTest, LongestNamesFitAndSmallBuffersAreRefused) {
    string reason;
    const std::string user(CREDENTIAL_MAX_NAME, 'u'), host(CREDENTIAL_MAX_NAME, 'h');
    UserCredential big;
    ASSERT_EQ(make_credential(key, user.c_str(), 7, host.c_str(), 60, big, reason), 1) << reason.chars();
    std::vector<unsigned char> buf(CREDENTIAL_MAX_BYTES);
    int n = encode_credential(big, buf.data(), static_cast<int>(buf.size()));
    // With both names at their limit the encoded form fills CREDENTIAL_MAX_BYTES exactly, so a
    // buffer of that size is enough for any credential.
    EXPECT_EQ(n, CREDENTIAL_MAX_BYTES);
    UserCredential back;
    ASSERT_EQ(decode_credential(buf.data(), n, back, reason), 1) << reason.chars();
    EXPECT_EQ(verify_credential(key, back, ::time(nullptr), [](const char*) { return true; }, reason), 1);

    // One byte too few makes the encoder return 0 instead of writing a shortened form.
    EXPECT_EQ(encode_credential(big, buf.data(), n - 1), 0);
    UserCredential unfit = cred;
    // The blank makes the name unfit. The encoder checks names itself and does not rely on the
    // credential having come from make_credential.
    unfit.host = "no host";
    EXPECT_EQ(encode_credential(unfit, buf.data(), static_cast<int>(buf.size())), 0);
}

// The text form a request carries: what credential_text writes reads back
// and verifies; a text of the wrong length or with other characters, or a
// key that cannot sign, gives no credential.
TEST_F(CredentialTest, TextFormTravelsAndRefusesWhatIsNotACredential) {
    std::string why;
    const std::string text = credential_text(key, "alice", 1001, "node07", 600, why);
    ASSERT_FALSE(text.empty()) << why;
    // Two digits for each byte; the names have the same lengths as in the fixture's credential, so
    // both forms are equally long.
    EXPECT_EQ(text.size(), 2 * encode(cred).size());
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    UserCredential back;
    string reason;
    ASSERT_EQ(credential_from_text(string(text.c_str()), back, reason), 1) << reason.chars();
    EXPECT_EQ(back.user, "alice");
    EXPECT_EQ(back.uid, 1001u);
    EXPECT_EQ(verify_credential(key, back, ::time(nullptr), known_host, reason), 1) << reason.chars();
    // Upper-case digits read the same.
    std::string upper = text;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(credential_from_text(string(upper.c_str()), back, reason), 1) << reason.chars();

    // In order: nothing, a single digit, an odd count after losing the first digit, five whole
    // bytes that end too soon, the right length with a last pair that is not hex, and a text one
    // byte longer than the largest credential.
    const std::string bad[] = {"", "a", text.substr(1), text.substr(0, 10), text.substr(0, text.size() - 2) + "zz",
                               std::string(2 * CREDENTIAL_MAX_BYTES + 2, 'a')};
    for (const std::string& t : bad) {
        EXPECT_EQ(credential_from_text(string(t.c_str()), back, reason), 0) << t;
        // The reason is shared by all rounds and was last passed to a successful call, so what
        // matters is that it holds some text after each refusal.
        EXPECT_GT(reason.length(), 0) << t;
    }
    EXPECT_TRUE(credential_text(none, "alice", 1001, "node07", 600, why).empty());
    EXPECT_FALSE(why.empty());
}
