/*
 * Runs the mutual authentication of peer_auth_accept and peer_auth_connect over local socket
 * pairs, first with both real sides and then with one side played by the test. The acceptor sends
 * its nonce, the connector answers with its host name, a nonce of its own and a tag, and the
 * acceptor closes with a 0 byte for refusal or a 1 byte and a tag. Helpers rebuild these messages
 * byte by byte so that tests can bend a single detail or replay an old one. A real side runs on
 * its own thread and leaves its result in an Outcome, which is read only after the join.
 */
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "util/QwString.h"
#include "SecurityTestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int NONCE = PEER_AUTH_NONCE_BYTES;
constexpr int TAG = ClusterKey::TAG_BYTES;

// A connected pair of stream sockets: end a for the acceptor, end c for the
// connector.  Reads on either end give up after a few seconds so that a
// faulty exchange fails the test instead of hanging it.
struct SocketPair {
    // -1 means that no pair could be made; tests assert on a before they start a thread.
    int a = -1, c = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            c = fds[1];
            struct timeval tv = {3, 0};
            ::setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    // The pair owns both descriptors, so the threads using them have to be joined before it goes
    // out of scope.
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (c >= 0) ::close(c);
    }
    // A copy would close the same descriptors a second time.
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// What one side of an exchange reported. The initial rc of -1 differs from both 0 (refused) and 1
// (authenticated), so a result that was never written cannot pass for either.
struct Outcome {
    int rc = -1;
    std::string host;
    std::string reason;
    long ms = 0;
};

// Measured on the steady clock, so setting the system time during a test does not disturb the
// limits checked on it. Fractions of a millisecond are cut off.
long since_ms(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs the accepting side on a thread of its own; like a daemon, it shuts the
// connection down when authentication fails.
std::thread accept_on(int fd, const ClusterKey& key, std::function<bool(const char*)> known, int timeout_ms,
                      Outcome& out) {
    // The key and the Outcome are captured by reference and must outlive the thread, while the
    // predicate and the numbers are copied. Joining the thread is what makes reading the Outcome
    // afterwards free of a data race.
    return std::thread([fd, &key, known, timeout_ms, &out] {
        string host, reason;
        Clock::time_point start = Clock::now();
        out.rc = peer_auth_accept(fd, key, known, timeout_ms, host, reason);
        out.ms = since_ms(start);
        out.host = host.chars();
        out.reason = reason.chars();
        // Uses shutdown and not close, because the descriptor still belongs to the SocketPair. The
        // other end sees the end of the stream, but a refusal byte sent earlier can still be read
        // there.
        if (out.rc != 1) ::shutdown(fd, SHUT_RDWR);
    });
}

std::thread connect_on(int fd, const ClusterKey& key, std::string my_host, int timeout_ms, Outcome& out) {
    // The host name is copied into the closure, which keeps the c_str() pointer valid for the
    // whole call.
    return std::thread([fd, &key, my_host, timeout_ms, &out] {
        string reason;
        Clock::time_point start = Clock::now();
        out.rc = peer_auth_connect(fd, key, my_host.c_str(), timeout_ms, reason);
        out.ms = since_ms(start);
        out.reason = reason.chars();
        if (out.rc != 1) ::shutdown(fd, SHUT_RDWR);
    });
}

// MSG_WAITALL makes one recv wait for all n bytes. End of stream, an error or the receive time-out
// cuts it short and gives false.
bool read_n(int fd, void* buf, std::size_t n) {
    return ::recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The other side may have hung up already; that is no failure here, but the
// answer tells whether the bytes went out.
bool send_bytes(int fd, const void* buf, std::size_t n) {
    // Without MSG_NOSIGNAL, writing to a side that has hung up would raise SIGPIPE and end the
    // whole test program.
    return ::send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Builds the bytes both tags are computed over: context text without its NUL, nonce of the
// acceptor, nonce of the connector, host name, role byte. The order must match what the real sides
// sign, or even honest exchanges would fail. Since the role byte is the only part that differs
// between the two directions, it alone keeps one side's tag from serving as the other's.
Bytes material(const unsigned char* a, const unsigned char* c, const std::string& host, unsigned char role) {
    Bytes m(PEER_AUTH_CONTEXT, PEER_AUTH_CONTEXT + std::strlen(PEER_AUTH_CONTEXT));
    m.insert(m.end(), a, a + NONCE);
    m.insert(m.end(), c, c + NONCE);
    m.insert(m.end(), host.begin(), host.end());
    m.push_back(role);
    return m;
}

// The connector's message as it travels: length, host, nonce C, tag.
Bytes connector_message(const ClusterKey& key, const unsigned char* nonce_a, const std::string& host,
                        const unsigned char* nonce_c) {
    Bytes msg;
    // The length travels in a single byte, so the host may have at most 255 characters;
    // "node07.example" gives 14.
    msg.push_back(static_cast<unsigned char>(host.size()));
    msg.insert(msg.end(), host.begin(), host.end());
    msg.insert(msg.end(), nonce_c, nonce_c + NONCE);
    Bytes m = material(nonce_a, nonce_c, host, PEER_AUTH_ROLE_CONNECTOR);
    unsigned char tag[TAG];
    key.hmac(m.data(), m.size(), tag);
    msg.insert(msg.end(), tag, tag + TAG);
    return msg;
}

// A connector's message taken apart, with raw keeping every byte as received, length byte
// included, so that it can be replayed unchanged.
struct ConnectorMessage {
    std::string host;
    unsigned char nonce[NONCE];
    Bytes raw;
};

bool read_connector_message(int fd, ConnectorMessage& out) {
    unsigned char len = 0;
    if (!read_n(fd, &len, 1)) return false;
    // The length byte fixes the size of everything that follows: the host, the nonce and the tag.
    Bytes rest(len + NONCE + TAG);
    if (!read_n(fd, rest.data(), rest.size())) return false;
    out.host.assign(rest.begin(), rest.begin() + len);
    // rest starts after the length byte, so the nonce begins at offset len and not len + 1.
    std::memcpy(out.nonce, rest.data() + len, NONCE);
    out.raw.assign(1, len);
    out.raw.insert(out.raw.end(), rest.begin(), rest.end());
    return true;
}

// The acceptor's answer for the given exchange under key.
Bytes acceptor_answer(const ClusterKey& key, const unsigned char* nonce_a, const ConnectorMessage& msg) {
    // Uses the connector's nonce and host from the message just read, so the answer fits this one
    // exchange.
    Bytes m = material(nonce_a, msg.nonce, msg.host, PEER_AUTH_ROLE_ACCEPTOR);
    // Status byte 1 followed by the tag, which hmac writes in place behind it. A refusal would be
    // a lone 0 byte without a tag.
    Bytes answer(1 + TAG);
    answer[0] = 1;
    key.hmac(m.data(), m.size(), answer.data() + 1);
    return answer;
}

// Gives each test two unrelated random keys, key and other, while none is never loaded and stands
// for a machine without a key.
class PeerAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        fresh_key(dir, "cluster.key", key);
        fresh_key(dir, "other.key", other);
    }

    // Static, so it can be handed over as a plain function without tying the accepting thread to
    // the fixture object.
    static bool only_node07(const char* host) { return std::strcmp(host, "node07.example") == 0; }

    ScratchDir dir;
    ClusterKey key, other, none;
};

}  // namespace

TEST_F(PeerAuthTest, BothSidesSucceedAndTheStreamStaysInStep) {
    SocketPair sp;
    ASSERT_GE(sp.a, 0);
    std::vector<std::string> asked;
    Outcome acc, con;
    // The predicate runs on the acceptor's thread and appends to asked, which is safe to read once
    // both threads are joined.
    std::thread ta = accept_on(sp.a, key, [&](const char* h) { asked.push_back(h); return only_node07(h); }, 5000, acc);
    std::thread tc = connect_on(sp.c, key, "node07.example", 5000, con);
    ta.join();
    tc.join();

    EXPECT_EQ(acc.rc, 1) << acc.reason;
    EXPECT_EQ(con.rc, 1) << con.reason;
    EXPECT_EQ(acc.host, "node07.example");
    // Exactly one entry: the acceptor asked about the claimed name once, in the form the connector
    // sent.
    EXPECT_EQ(asked, std::vector<std::string>{"node07.example"});

    // Neither side read past its own messages: what follows arrives intact.
    send_bytes(sp.c, "req", 3);
    char buf[3];
    ASSERT_TRUE(read_n(sp.a, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "req");
}

TEST_F(PeerAuthTest, RefusalsReachBothSides) {
    // One character over the limit, so the connector has to reject its own name.
    const std::string long_host(PEER_AUTH_MAX_HOST + 1, 'n');
    struct Case {
        const char* name;
        const ClusterKey* acceptor_key;
        const ClusterKey* connector_key;
        std::string host;
        const char* accept_why;
        const char* connect_why;
    } cases[] = {
        {"keys differ", &key, &other, "node07.example", "failed authentication", "refused"},
        {"unknown host", &key, &key, "intruder", "intruder is not a machine of this cluster", "refused"},
        {"acceptor has no key", &none, &key, "node07.example", "no cluster key", "closed the connection"},
        // When the connector gives up first, the acceptor sees a write or a
        // read fail, whichever comes first: any reason will do.
        {"connector has no key", &key, &none, "node07.example", nullptr, "no cluster key"},
        {"own host malformed", &key, &key, "node 07", nullptr, "our own host name"},
        {"own host empty", &key, &key, "", nullptr, "our own host name"},
        {"own host too long", &key, &key, long_host, nullptr, "our own host name"},
    };
    // Both sides get 2000 ms, yet the acceptor must be done within 1500 ms. This shows that a
    // refusal, or the other side hanging up, ends the exchange instead of letting it run into its
    // deadline.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        Outcome acc, con;
        std::thread ta = accept_on(sp.a, *c.acceptor_key, only_node07, 2000, acc);
        std::thread tc = connect_on(sp.c, *c.connector_key, c.host, 2000, con);
        ta.join();
        tc.join();
        EXPECT_EQ(acc.rc, 0);
        EXPECT_EQ(con.rc, 0);
        // The claimed name is not handed out after a failure, not even when it names a known
        // machine, as in "keys differ".
        EXPECT_EQ(acc.host, "");
        if (c.accept_why) {
            EXPECT_NE(acc.reason.find(c.accept_why), std::string::npos) << acc.reason;
        }
        EXPECT_FALSE(acc.reason.empty());
        EXPECT_NE(con.reason.find(c.connect_why), std::string::npos) << con.reason;
        EXPECT_LT(acc.ms, 1500) << "a refusal should not wait for the time-out";
    }
}

// A connector that misbehaves, played by the test against the real acceptor.
TEST_F(PeerAuthTest, AcceptorFailsCleanlyOnABadConnector) {
    struct Case {
        const char* name;
        std::function<void(int fd, const unsigned char* nonce_a)> act;
        const char* why;
        bool refusal_sent;  // a single 0 byte comes back
    } cases[] = {
        {"stalls", [](int, const unsigned char*) {}, "timed out", false},
        {"trickles its answer",
         [&](int fd, const unsigned char* a) {
             // An all-zero nonce is acceptable from the connector: the acceptor only mixes it into
             // the tag and cannot tell how it was chosen.
             unsigned char c[NONCE] = {};
             Bytes msg = connector_message(key, a, "node07.example", c);
             // One byte every 40 ms: each read sees progress, the whole
             // answer would take three seconds.
             for (unsigned char b : msg) {
                 // With a limit of 200 ms only about five bytes get through. The acceptor then
                 // shuts the connection down, the next send fails and the loop ends early.
                 if (!send_bytes(fd, &b, 1)) break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
             }
         },
         "timed out", false},
        {"stops half-way",
         [](int fd, const unsigned char*) {
             // The first byte announces 14 characters but only five follow, and the write side is
             // then closed, so the acceptor meets the end of the stream in the middle of the name.
             send_bytes(fd, "\x0enode0", 6);
             ::shutdown(fd, SHUT_WR);
         },
         "closed the connection", false},
        {"empty host name", [](int fd, const unsigned char*) { send_bytes(fd, "\0", 1); }, "empty host name", true},
        {"garbage tag",
         [](int fd, const unsigned char*) {
             // The message has the correct length and a known host, and the filler 0x5a stands
             // where nonce and tag belong. Nothing but the tag can be the reason for the refusal.
             Bytes msg(1 + 14 + NONCE + TAG, 0x5a);
             msg[0] = 14;
             std::memcpy(msg.data() + 1, "node07.example", 14);
             send_bytes(fd, msg.data(), msg.size());
         },
         "failed authentication", true},
        {"malformed host with a valid tag",
         [&](int fd, const unsigned char* a) {
             unsigned char c[NONCE] = {1};
             // Signed with the right key, so the tag check passes and only the check of the name
             // itself can stop the newline.
             Bytes msg = connector_message(key, a, "node07\n", c);
             send_bytes(fd, msg.data(), msg.size());
         },
         "malformed host name", true},
        {"role byte of the acceptor",
         [&](int fd, const unsigned char* a) {
             unsigned char c[NONCE] = {2};
             Bytes m = material(a, c, "node07.example", PEER_AUTH_ROLE_ACCEPTOR);
             Bytes msg = connector_message(key, a, "node07.example", c);
             // Overwrites the last TAG bytes, the connector's own tag, with one computed for the
             // acceptor's role. Everything else in the message is genuine, so acceptance would
             // mean that the role is not checked.
             key.hmac(m.data(), m.size(), msg.data() + msg.size() - TAG);
             send_bytes(fd, msg.data(), msg.size());
         },
         "failed authentication", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        Outcome acc;
        std::thread ta = accept_on(sp.a, key, only_node07, 200, acc);
        unsigned char nonce_a[NONCE];
        // The acceptor speaks first. Its nonce has to be read before acting, because the tags
        // built by the cases cover it.
        ASSERT_TRUE(read_n(sp.c, nonce_a, NONCE));
        c.act(sp.c, nonce_a);
        ta.join();
        EXPECT_EQ(acc.rc, 0);
        EXPECT_EQ(acc.host, "");
        EXPECT_NE(acc.reason.find(c.why), std::string::npos) << acc.reason;
        EXPECT_LT(acc.ms, 1000) << "the time-out bounds the whole exchange";
        if (c.refusal_sent) {
            // Starts at 0xff so that the 0 expected below must have come over the connection.
            unsigned char status = 0xff;
            ASSERT_TRUE(read_n(sp.c, &status, 1));
            EXPECT_EQ(status, 0);
        }
    }
}

// An acceptor that misbehaves, played by the test against the real connector.
TEST_F(PeerAuthTest, ConnectorFailsCleanlyOnABadAcceptor) {
    // A fixed nonce is enough here, as the test is the acceptor and the connector under test has
    // no means to judge it.
    const unsigned char nonce_a[NONCE] = {9, 8, 7};
    struct Case {
        const char* name;
        std::function<void(int fd)> act;
        const char* why;
    } cases[] = {
        {"never greets", [](int) {}, "timed out"},
        {"hangs up after its nonce",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ::shutdown(fd, SHUT_WR);
         },
         "closed the connection"},
        {"greets with half a nonce",
         [&](int fd) {
             // Leaves the connection open after half the nonce, so the connector has to run into
             // its deadline and not into an end of stream.
             send_bytes(fd, nonce_a, NONCE / 2);
         },
         "timed out"},
        {"accepts with another key's tag",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ConnectorMessage msg;
             ASSERT_TRUE(read_connector_message(fd, msg));
             // Everything the tag covers is right and only the key differs.
             Bytes answer = acceptor_answer(other, nonce_a, msg);
             send_bytes(fd, answer.data(), answer.size());
         },
         "failed authentication"},
        {"echoes the connector's own tag",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ConnectorMessage msg;
             ASSERT_TRUE(read_connector_message(fd, msg));
             Bytes answer(1, 1);
             // Sends status 1 with the tag the connector has just made, taken from the end of its
             // message. It uses the right key and both nonces; only the role byte differs.
             answer.insert(answer.end(), msg.raw.end() - TAG, msg.raw.end());
             send_bytes(fd, answer.data(), answer.size());
         },
         "failed authentication"},
        {"accepts without a tag",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ConnectorMessage msg;
             ASSERT_TRUE(read_connector_message(fd, msg));
             // Status 1 promises a tag. Since none follows and the connection stays open, the
             // connector waits until its 200 ms are over.
             send_bytes(fd, "\x01", 1);
         },
         "timed out"},
        {"refuses",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ConnectorMessage msg;
             ASSERT_TRUE(read_connector_message(fd, msg));
             // The length is given explicitly, because the byte to send is the NUL itself.
             send_bytes(fd, "\0", 1);
         },
         "refused"},
        {"answers nonsense",
         [&](int fd) {
             send_bytes(fd, nonce_a, NONCE);
             ConnectorMessage msg;
             ASSERT_TRUE(read_connector_message(fd, msg));
             send_bytes(fd, "\x07", 1);
         },
         "malformed answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        Outcome con;
        std::thread tc = connect_on(sp.c, key, "node07.example", 200, con);
        c.act(sp.a);
        tc.join();
        EXPECT_EQ(con.rc, 0);
        EXPECT_NE(con.reason.find(c.why), std::string::npos) << con.reason;
        EXPECT_LT(con.ms, 1000);
    }
}

TEST_F(PeerAuthTest, RecordedConnectorMessageIsUselessLater) {
    // Record a genuine connector's message in one exchange...
    Bytes recorded;
    {
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        Outcome con;
        std::thread tc = connect_on(sp.c, key, "node07.example", 2000, con);
        const unsigned char nonce_a[NONCE] = {1, 2, 3};
        send_bytes(sp.a, nonce_a, NONCE);
        ConnectorMessage msg;
        ASSERT_TRUE(read_connector_message(sp.a, msg));
        recorded = msg.raw;
        // The refusal lets the connector finish at once instead of waiting for its time-out; only
        // its message is of interest here.
        send_bytes(sp.a, "\0", 1);
        tc.join();
    }
    // ...and play it back to a real acceptor, which has picked a fresh nonce.
    SocketPair sp;
    ASSERT_GE(sp.a, 0);
    Outcome acc;
    std::thread ta = accept_on(sp.a, key, only_node07, 2000, acc);
    unsigned char nonce_a[NONCE];
    ASSERT_TRUE(read_n(sp.c, nonce_a, NONCE));
    // The recorded tag covers the nonce {1, 2, 3, 0...} of the first exchange, while the acceptor
    // now expects one over the nonce it has just sent.
    send_bytes(sp.c, recorded.data(), recorded.size());
    ta.join();
    EXPECT_EQ(acc.rc, 0);
    EXPECT_NE(acc.reason.find("failed authentication"), std::string::npos) << acc.reason;
}

TEST_F(PeerAuthTest, RecordedAcceptorAnswerIsUselessLater) {
    const unsigned char nonce_a[NONCE] = {4, 5, 6};
    // A genuine exchange: the test plays a correct acceptor, so the connector
    // succeeds and the answer is recorded.
    Bytes recorded;
    {
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        Outcome con;
        std::thread tc = connect_on(sp.c, key, "node07.example", 2000, con);
        send_bytes(sp.a, nonce_a, NONCE);
        ConnectorMessage msg;
        ASSERT_TRUE(read_connector_message(sp.a, msg));
        recorded = acceptor_answer(key, nonce_a, msg);
        send_bytes(sp.a, recorded.data(), recorded.size());
        tc.join();
        // Shows that the answer was valid when it was recorded. Without this, the refusal below
        // could also come from a badly built answer.
        ASSERT_EQ(con.rc, 1) << con.reason;
    }
    // The same nonce again, and the old answer: the connector's fresh nonce
    // makes it worthless.
    SocketPair sp;
    ASSERT_GE(sp.a, 0);
    Outcome con;
    std::thread tc = connect_on(sp.c, key, "node07.example", 2000, con);
    send_bytes(sp.a, nonce_a, NONCE);
    ConnectorMessage msg;
    ASSERT_TRUE(read_connector_message(sp.a, msg));
    // Key, host and acceptor's nonce are the same as before; the connector's nonce is the only
    // part of the signed bytes that has changed.
    send_bytes(sp.a, recorded.data(), recorded.size());
    tc.join();
    EXPECT_EQ(con.rc, 0);
    EXPECT_NE(con.reason.find("failed authentication"), std::string::npos) << con.reason;
}

// Letters of both cases, digits, '-', '_' and '.' appear in the accepted names. The length limit
// is tested on both sides, and the refused names hold a blank, a newline, a '%' or bytes outside
// ASCII. A null pointer counts as a bad name and must not be read.
TEST(PeerAuthHostName, AcceptsOnlyPlainHostNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"node07", true},
        {"Node-07.cluster_a.example", true},
        {std::string(PEER_AUTH_MAX_HOST, 'h'), true},
        {std::string(PEER_AUTH_MAX_HOST + 1, 'h'), false},
        {"", false},
        {"node 07", false},
        {"node07\n", false},
        {"node%s", false},
        {"n\xc3\xa9ud", false},
    };
    for (const Case& c : cases) EXPECT_EQ(peer_auth_host_name_ok(c.name.c_str()), c.ok) << c.name;
    EXPECT_FALSE(peer_auth_host_name_ok(nullptr));
}
