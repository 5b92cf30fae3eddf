// What the framework reads off the wire before a handler runs: whole request
// records (RecordFileDesc) and tagged datagrams.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <limits>
#include <vector>

#include "daemon/NetConnection.h"
#include "security/ClusterKey.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> header(uint32_t len, bool last) {
    const uint32_t h = len | (last ? 0x80000000u : 0u);
    return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h)};
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<uint8_t> kFour = {1, 2, 3, 4};

// A socket pair: `peer` writes what the RecordFileDesc over the other end reads.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[0];
        rfd = new RecordFileDesc(fds[1], 64);
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
        delete rfd;
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void hang_up() {
        ::close(peer);
        peer = -1;
    }
    int peer;
    RecordFileDesc* rfd;
};

TEST(RecordFileDesc, FetchesOneWholeRecordOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool hang_up;
        int expected;
        std::size_t buffered;
    };
    const std::vector<Case> cases = {
        {"one fragment", header(4, true) + kFour, false, RecordFileDesc::FETCH_OK, 8},
        {"two fragments", header(4, false) + kFour + header(4, true) + kFour, false, RecordFileDesc::FETCH_OK, 16},
        {"closed before a byte", {}, true, RecordFileDesc::FETCH_END, 0},
        {"nothing comes", {}, false, RecordFileDesc::FETCH_IDLE, 0},
        {"closed inside the header", {0x80, 0}, true, RecordFileDesc::FETCH_BROKEN, 0},
        {"closed inside the payload", header(8, true) + kFour, true, RecordFileDesc::FETCH_BROKEN, 0},
        {"stops inside the payload", header(8, true) + kFour, false, RecordFileDesc::FETCH_SLOW, 0},
        {"announces more than the limit", header(61, true), false, RecordFileDesc::FETCH_TOO_LONG, 0},
        {"fragments add up past the limit", header(28, false) + std::vector<uint8_t>(28) + header(29, true),
         false, RecordFileDesc::FETCH_TOO_LONG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.send(c.bytes);
        if (c.hang_up) p.hang_up();
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(p.rfd->fetch_record(1, 1), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
        if (c.expected == RecordFileDesc::FETCH_OK) {
            EXPECT_EQ(p.rfd->buffered(), c.buffered);
        }
    }
}

TEST(RecordFileDesc, ATricklingPeerIsHeldToTheRecordTimeOut) {
    Pair p;
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        p.send(header(16, true));
        for (int i = 0; i < 16 && !done.load(); ++i) {
            std::this_thread::sleep_for(300ms);
            uint8_t b = 0;
            if (::write(p.peer, &b, 1) != 1) break;
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    // Each byte comes well within a second, but the record as a whole does not.
    EXPECT_EQ(p.rfd->fetch_record(5, 2), RecordFileDesc::FETCH_SLOW);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 3500ms);
    done = true;
    trickle.join();
}

TEST(RecordFileDesc, AStreamNeverReadsPastTheRecordItWasGiven) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RecordFileDesc* rfd = new RecordFileDesc(fds[1], 1024);
    QwStream in(rfd);
    in.set_timeout(2);
    {
        // Two requests sent back to back.
        QwStream out(new FileDesc(fds[0]));
        out.encode();
        int a = 7, b = 8;
        string text("second");
        ASSERT_TRUE(out.route(a) && out.endofrecord(0) && out.route(b) && out.route(text) && out.endofrecord(1));
        ASSERT_EQ(rfd->fetch_record(2, 2), RecordFileDesc::FETCH_OK);
        in.decode();
        int got = 0;
        ASSERT_TRUE(in.route(got));
        EXPECT_EQ(got, 7);
        // The first record is used up; the second has not been handed out.
        EXPECT_EQ(rfd->buffered(), 0u);
        EXPECT_FALSE(in.route(got));
        ASSERT_TRUE(in.skiprecord());
        ASSERT_EQ(rfd->fetch_record(2, 2), RecordFileDesc::FETCH_OK);
        string second;
        ASSERT_TRUE(in.route(got) && in.route(second));
        EXPECT_EQ(got, 8);
        EXPECT_EQ(std::string(second.chars()), "second");
    }
}

// The screen sees a request's command code before the rest of its record
// is read: a refused code costs the four bytes of its header and the code,
// whatever the record announces; an allowed one is held to its own limit,
// which may lie above the descriptor's.  Records inside a request are not
// screened.
TEST(RecordFileDesc, TheScreenJudgesARecordByItsCodeBeforeReadingIt) {
    auto code = [](uint8_t c) { return std::vector<uint8_t>{0, 0, 0, c}; };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int expected;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"a refused code, the rest never sent", header(150, true) + code(7), RecordFileDesc::FETCH_REFUSED, 7},
        {"an allowed code within its own limit", header(150, true) + code(9) + std::vector<uint8_t>(146),
         RecordFileDesc::FETCH_OK, 9},
        {"an allowed code past its own limit", header(150, false) + code(8) + std::vector<uint8_t>(146),
         RecordFileDesc::FETCH_TOO_LONG, 8},
        {"a code cut over two fragments", header(2, false) + std::vector<uint8_t>{0, 0} + header(2, true) +
                                              std::vector<uint8_t>{0, 7},
         RecordFileDesc::FETCH_REFUSED, 7},
        {"a first fragment past every limit", header(300, true) + code(9), RecordFileDesc::FETCH_TOO_LONG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.rfd->set_screen([](int32_t k) -> std::size_t { return k == 7 ? 0 : k == 9 ? 200 : 64; }, 200);
        p.send(c.bytes);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(p.rfd->fetch_record(1, 5, true), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
        if (c.code) {
            EXPECT_EQ(p.rfd->screened_code(), c.code);
        }
        if (c.expected == RecordFileDesc::FETCH_OK) {
            EXPECT_EQ(p.rfd->buffered(), c.bytes.size());
        } else {
            EXPECT_EQ(RecordFileDesc::buffered_total(), 0u);
        }
    }
    // A record fetched inside a request is not screened.
    Pair p;
    p.rfd->set_screen([](int32_t) -> std::size_t { return 0; }, 64);
    p.send(header(4, true) + code(7));
    EXPECT_EQ(p.rfd->fetch_record(1, 1), RecordFileDesc::FETCH_OK);
}

// A long record lies in pages of its own, whole and in order, and gives
// them back when it is dropped.
TEST(RecordBuffer, ALongRecordsPagesGoBackWhenItIsDropped) {
    RecordBuffer b;
    std::vector<uint8_t> chunk(10000);
    std::size_t total = 0;
    for (int i = 0; i < 100; ++i) {
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>(i + k);
        b.append(chunk.data(), chunk.size());
        total += chunk.size();
        EXPECT_EQ(b.mapped() > 0, total > RecordBuffer::SMALL_MAX) << total;
    }
    ASSERT_EQ(b.size(), total);
    bool same = true;
    for (std::size_t at = 0; at < total && same; ++at)
        same = b.data()[at] == static_cast<uint8_t>(at / 10000 + at % 10000);
    EXPECT_TRUE(same);
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.mapped(), 0u);
    const uint8_t small[3] = {1, 2, 3};
    b.append(small, 3);
    EXPECT_EQ(b.mapped(), 0u);
    EXPECT_EQ(b.data()[2], 3);
}

class Dgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw-dgram-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string a = dir_ + "/a", b = dir_ + "/b";
        ASSERT_EQ(ClusterKey::generate(a.c_str()), 1);
        ASSERT_EQ(ClusterKey::generate(b.c_str()), 1);
        ASSERT_EQ(key_.load(a.c_str()), 1);
        ASSERT_EQ(other_.load(b.c_str()), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    ClusterKey key_, other_;
};

TEST_F(Dgram, ATagBindsTimeHostAndRequest) {
    const std::vector<uint8_t> request = {0, 0, 0, 9, 0xde, 0xad};
    const std::int64_t now = 1700000000;
    std::vector<uint8_t> d;
    ASSERT_EQ(make_dgram(key_, now, "node7", request.data(), request.size(), d), 1);
    EXPECT_EQ(d.size(), 32u + 8u + 1u + 5u + request.size());

    string host, reason;
    const uint8_t* got = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(check_dgram(key_, now, d.data(), d.size(), host, &got, &n, reason), 1) << reason.chars();
    EXPECT_EQ(std::string(host.chars()), "node7");
    EXPECT_EQ(std::vector<uint8_t>(got, got + n), request);
    // The skew allowed either way, and one second past it.
    EXPECT_EQ(check_dgram(key_, now + DGRAM_MAX_SKEW_S, d.data(), d.size(), host, &got, &n, reason), 1);
    EXPECT_EQ(check_dgram(key_, now - DGRAM_MAX_SKEW_S, d.data(), d.size(), host, &got, &n, reason), 1);
    EXPECT_EQ(check_dgram(key_, now + DGRAM_MAX_SKEW_S + 1, d.data(), d.size(), host, &got, &n, reason), 0);
    EXPECT_EQ(check_dgram(other_, now, d.data(), d.size(), host, &got, &n, reason), 0);

    // Every byte is covered: changing any one of them refuses the datagram.
    for (std::size_t i = 0; i < d.size(); ++i) {
        std::vector<uint8_t> bad = d;
        bad[i] ^= 0x20;
        EXPECT_EQ(check_dgram(key_, now, bad.data(), bad.size(), host, &got, &n, reason), 0) << "byte " << i;
    }
    // Cut short anywhere, or without a host, it is refused too.
    for (std::size_t len = 0; len < 32 + 8 + 1 + 5; ++len)
        EXPECT_EQ(check_dgram(key_, now, d.data(), len, host, &got, &n, reason), 0) << "length " << len;

    // Nothing is made without a key, or for a malformed host name.
    ClusterKey none;
    EXPECT_EQ(make_dgram(none, now, "node7", request.data(), request.size(), d), 0);
    EXPECT_EQ(make_dgram(key_, now, "bad host", request.data(), request.size(), d), 0);
    std::vector<uint8_t> huge(DGRAM_MAX_BYTES);
    EXPECT_EQ(make_dgram(key_, now, "node7", huge.data(), huge.size(), d), 0);
}

// A tagged datagram whose time lies at either end of the signed range is
// far outside the window, whatever the receiver's clock says: the distance
// is never taken by a subtraction that overflows.
TEST_F(Dgram, TimesAtTheEndsOfTheRangeAreNeverFresh) {
    const std::vector<uint8_t> request = {0, 0, 0, 9};
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t sent, now;
    } cases[] = {{lo, 1700000000}, {lo + 1, 1}, {hi, -1700000000}, {hi, lo}, {lo, hi}, {1700000000, lo}};
    for (const auto& c : cases) {
        std::vector<uint8_t> d;
        ASSERT_EQ(make_dgram(key_, c.sent, "node7", request.data(), request.size(), d), 1);
        string host, reason;
        const uint8_t* got = nullptr;
        std::size_t n = 0;
        EXPECT_EQ(check_dgram(key_, c.now, d.data(), d.size(), host, &got, &n, reason), 0)
            << "sent " << c.sent << " now " << c.now;
    }
    // Close to the low end both clocks agree, and the datagram is fresh.
    std::vector<uint8_t> d;
    ASSERT_EQ(make_dgram(key_, lo + 5, "node7", request.data(), request.size(), d), 1);
    string host, reason;
    const uint8_t* got = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(check_dgram(key_, lo, d.data(), d.size(), host, &got, &n, reason), 1) << reason.chars();
}

TEST(EncodeRequest, ARequestIsTheCodeAndItsRecordInOneRecord) {
    std::vector<uint8_t> out;
    ASSERT_EQ(encode_request(
                  161, [](QwStream& s, void*) { string t("ab"); return s.route(t); }, nullptr, out),
              1);
    const std::vector<uint8_t> expected = {0x80, 0, 0, 12, 0, 0, 0, 161, 0, 0, 0, 2, 'a', 'b', 0, 0};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(encode_request(
                  1, [](QwStream&, void*) { return 0; }, nullptr, out),
              0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
