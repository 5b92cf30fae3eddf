/*
 * Checks QwStream from three sides: a spy descriptor shows what each call passes down, hand-built
 * bytes are fed to decoding streams, and connected pairs talk to each other. After encode(),
 * route() gathers items into a record, which endofrecord() closes and, given 1, also sends. After
 * decode(), route() takes items out until the record ends, and skiprecord() moves on to the next
 * one. On the wire a record is a run of fragments, each led by a big-endian word whose top bit
 * marks the last fragment and whose other 31 bits give its length. These record calls answer 1 or
 * 0, while the descriptor calls answer a count or -1.
 */
#include "stream/NetStream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wire_helpers.h"

namespace {

// A descriptor that records how the stream calls it.
struct SpyDesc : FileDesc {
    // The base gets -1, so there is no real descriptor behind the spy.
    SpyDesc() : FileDesc(-1) {}
    std::string last;
    // 99 means that no such argument was passed; the overrides without a time-out hand 99 to
    // note() as well.
    int timeout = 99;
    int flags = 99;
    const void* buf = nullptr;
    unsigned len = 0;
    struct sockaddr* from = nullptr;
    socklen_t* fromlen = nullptr;
    const struct sockaddr* to = nullptr;
    socklen_t tolen = 0;

    // Each override returns its own number, 11 to 15, so the result alone shows which call the
    // stream made. The -7 fills the flags slot, as read and write take no flags.
    int read(void* b, unsigned l, int t) override { return note("read", b, l, t, -7, 11); }
    int write(const void* b, unsigned l, int t) override { return note("write", b, l, t, -7, 12); }
    int recvfrom(void* b, unsigned l, int f, struct sockaddr* a, socklen_t* al) override {
        from = a;
        fromlen = al;
        return note("recvfrom", b, l, 99, f, 13);
    }
    int send(const void* b, unsigned l, int f) override { return note("send", b, l, 99, f, 14); }
    int sendto(const void* b, unsigned l, int f, const struct sockaddr* a, socklen_t al) override {
        to = a;
        tolen = al;
        return note("sendto", b, l, 99, f, 15);
    }
    int note(const char* name, const void* b, unsigned l, int t, int f, int result) {
        last = name;
        buf = b;
        len = l;
        timeout = t;
        flags = f;
        return result;
    }
};

// Writes each word high byte first, whatever the host's byte order: 0x80000004 becomes 80 00 00
// 04.
Bytes units(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 24));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(QwStream, WithoutAFileDescEveryCallAnswersMinusOne) {
    QwStream s;
    char buf[4] = {'a', 'b', 'c', 'd'};
    sockaddr_storage peer;
    s.set_peer(reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, 4), -1);
    EXPECT_EQ(s.write(buf, 4), -1);
    EXPECT_EQ(s.recvfrom(buf, 4), -1);
    EXPECT_EQ(s.send(buf, 4), -1);
    EXPECT_EQ(s.sendto(buf, 4), -1);
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(s.peer_addr_len(), static_cast<socklen_t>(sizeof peer));
    // The record layer has nowhere to send to or read from either.
    s.encode();
    int v = 1;
    // Gathering needs no descriptor, so the failure shows up at endofrecord(1), the point where
    // bytes must leave.
    EXPECT_EQ(s.route(v), 1) << "gathered, not yet sent";
    EXPECT_EQ(s.endofrecord(1), 0);
    s.decode();
    EXPECT_EQ(s.route(v), 0);
    // No record was opened by the failed read, so there is nothing to skip and the call succeeds.
    EXPECT_EQ(s.skiprecord(), 1);
}

TEST(QwStream, DescriptorCallsForwardWithNoTimeOutAndNoFlags) {
    // The stream takes over the descriptor. This bare pointer is for looking at the spy while s
    // lives and must not be deleted.
    auto* spy = new SpyDesc;
    QwStream s(spy);
    sockaddr_storage peer;
    // 16 differs from sizeof peer, so the 16 seen further down must have come through set_peer().
    s.set_peer(reinterpret_cast<sockaddr*>(&peer), 16);
    char buf[8];

    EXPECT_EQ(s.read(buf, 8), 11);
    EXPECT_EQ(spy->last, "read");
    EXPECT_EQ(spy->timeout, -1);
    EXPECT_EQ(spy->buf, buf);
    EXPECT_EQ(spy->len, 8u);

    EXPECT_EQ(s.write(buf, 5), 12);
    EXPECT_EQ(spy->last, "write");
    EXPECT_EQ(spy->timeout, -1);
    EXPECT_EQ(spy->len, 5u);

    EXPECT_EQ(s.recvfrom(buf, 6), 13);
    EXPECT_EQ(spy->flags, 0);
    EXPECT_EQ(spy->from, reinterpret_cast<sockaddr*>(&peer));
    ASSERT_NE(spy->fromlen, nullptr);
    EXPECT_EQ(*spy->fromlen, 16u) << "the stream's own length slot";

    EXPECT_EQ(s.send(buf, 3), 14);
    EXPECT_EQ(spy->last, "send");
    EXPECT_EQ(spy->flags, 0);

    EXPECT_EQ(s.sendto(buf, 2), 15);
    EXPECT_EQ(spy->flags, 0);
    EXPECT_EQ(spy->to, reinterpret_cast<sockaddr*>(&peer));
    EXPECT_EQ(spy->tolen, 16u);
}

TEST(QwStream, GetFdIsTheDescriptorNumber) {
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    const int r = ends[0]->fd();
    QwStream a(ends[0]);
    QwStream b(ends[1]);
    EXPECT_EQ(a.get_fd(), r);
}

TEST(QwStream, ItemsTravelInOneMarkedRecord) {
    const Bytes raw = written_by([](QwStream& s) {
        int i = 7;
        unsigned u = 0xfffffffeu;
        int64_t big = 0x0000000100000002LL;
        string text("hello");
        EXPECT_EQ(s.route(i), 1);
        EXPECT_EQ(s.route(u), 1);
        EXPECT_EQ(s.route(big), 1);
        EXPECT_EQ(s.route(text), 1);
    });
    // 28 bytes of payload: 4 for i, 4 for u, 8 for big with its high word first, 4 for the text's
    // length and 8 for "hello" padded to a multiple of four.
    const Bytes expected = cat({units({0x80000000u | 28, 7, 0xfffffffeu, 1, 2, 5}),
                                {'h', 'e', 'l', 'l', 'o', 0, 0, 0}});
    EXPECT_EQ(raw, expected);

    auto in = reading(raw);
    int i = 0;
    unsigned u = 0;
    int64_t big = 0;
    string text;
    EXPECT_EQ(in->route(i), 1);
    EXPECT_EQ(in->route(u), 1);
    EXPECT_EQ(in->route(big), 1);
    EXPECT_EQ(in->route(text), 1);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 0xfffffffeu);
    EXPECT_EQ(big, 0x0000000100000002LL);
    EXPECT_STREQ(text.chars(), "hello");
    EXPECT_EQ(in->route(i), 0) << "the record has ended";
}

TEST(QwStream, StringsRoundTrip) {
    const char* texts[] = {"", "a", "abcd", "exactly twenty-three ch", "twenty-four characters!!",
                           "a much longer text that certainly lives on the heap"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        string sent(t);
        const Bytes raw = written_by([&](QwStream& s) { EXPECT_EQ(s.route(sent), 1); });
        EXPECT_EQ(raw.size() % 4, 0u);
        // 8 covers the fragment header and the length word. The characters are rounded up to a
        // multiple of four, so "a" gives 12 bytes, while 23 and 24 characters both give 32.
        EXPECT_EQ(raw.size(), 8 + (std::strlen(t) + 3) / 4 * 4);
        auto in = reading(raw);
        // Starts with old contents, so that decoding the empty text has to clear them.
        string got("previous");
        EXPECT_EQ(in->route(got), 1);
        EXPECT_EQ(got, sent);
    }
}

TEST(QwStream, HostileStringsFailAndLeaveTheStringAlone) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t limit;
    };
    // Each payload begins with the announced length. The second case is well formed and fails on
    // the limit of 4 alone. The last one lifts the limit, so the end of the record must stop it;
    // rounding 0xffffffff up to a multiple of four in 32 bits would wrap to 0 and make the length
    // look harmless.
    const Case cases[] = {
        {"zero byte inside", cat({units({3}), {'a', 0, 'b', 0}}), QW_XDR_DEFAULT_MAX_BYTES},
        {"longer than the limit", cat({units({5}), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}}), 4},
        {"longer than the record", cat({units({100}), {'a', 'b', 'c', 'd'}}), QW_XDR_DEFAULT_MAX_BYTES},
        {"announces 4 GB", cat({units({0xffffffffu}), {'a', 'b', 'c', 'd'}}), 0xffffffffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = reading(framed(c.payload));
        in->xdrs()->x_maxbytes = c.limit;
        string text("untouched");
        EXPECT_EQ(in->route(text), 0);
        EXPECT_STREQ(text.chars(), "untouched");
    }
}

TEST(QwStream, RecordsSpanFragmentsBothWays) {
    // A record larger than a fragment goes out as several; the reader
    // joins them again.
    std::vector<char> blob(NetRecordStream::FRAGMENT_SIZE * 2 + 100);
    // 253 shares no factor with a power of two, so data shifted by such a distance doesn't match.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i % 253);
    const Bytes raw = written_by([&](QwStream& s) {
        EXPECT_EQ(xdr_opaque(s.xdrs(), blob.data(), static_cast<unsigned>(blob.size())), 1);
    });
    const std::size_t F = NetRecordStream::FRAGMENT_SIZE;
    // Three fragments, so three headers of 4 bytes. The second header sits at 4 + F and the third
    // at 8 + 2F, the latter with the top bit set and the remaining 100 bytes as its length.
    ASSERT_EQ(raw.size(), blob.size() + 3 * 4);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 4), units({static_cast<uint32_t>(F)}));
    EXPECT_EQ(Bytes(raw.begin() + 4 + F, raw.begin() + 8 + F), units({static_cast<uint32_t>(F)}));
    EXPECT_EQ(Bytes(raw.begin() + 8 + 2 * F, raw.begin() + 12 + 2 * F), units({0x80000000u | 100}));

    auto in = reading(raw);
    std::vector<char> got(blob.size());
    EXPECT_EQ(xdr_opaque(in->xdrs(), got.data(), static_cast<unsigned>(got.size())), 1);
    EXPECT_TRUE(got == blob);

    // Hand-made: an int split over two fragments with an empty one between.
    auto split = reading(cat({units({2}), {0, 0}, units({0}), units({0x80000006u}), {0, 42},
                              units({5})}));
    // The first int is 0 0 from the first fragment and 0 42 from the third. The third announces 6
    // bytes: those two and the int 5. The empty fragment lacks the top bit and so must not pass
    // for the end of the record.
    int a = 0, b = 0;
    EXPECT_EQ(split->route(a), 1);
    EXPECT_EQ(split->route(b), 1);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, 5);
}

// A long record of mixed items read and written through the streams'
// windows: texts of every length straddle the fragment and read-buffer
// boundaries at every alignment.  The payload is byte for byte what a
// memory stream makes of the same items, cut into full fragments.
TEST(QwStream, LongMixedRecordsKeepEveryByteAndItemBothWays) {
    constexpr int ITEMS = 30000;
    // Writes v, or reads a number and checks that it is v.
    auto number = [](XDR* x, auto v, auto get, auto put) {
        if (x->x_op != XDR_DECODE) return put(x, &v);
        decltype(v) got = 0;
        return get(x, &got) && got == v ? 1 : 0;
    };
    // Each item depends on i alone, so the same loop writes to memory, writes to the file and
    // checks what is read back, with no stored list. Failures are counted and checked once by the
    // caller.
    auto route_items = [&number](XDR* x, int& failures) {
        for (int i = 0; i < ITEMS; ++i) {
            int ok = 0;
            switch (i % 3) {
            case 0:
                ok = number(x, int{i * 7919}, xdr_get_int, xdr_int);
                break;
            case 1:
                // The high word is 2 * i and the low word 5, so swapped halves would not compare
                // equal.
                ok = number(x, (int64_t{i} << 33) | 5, xdr_get_int64, qw_linux_xdr_int64_t);
                break;
            default: {
                // Lengths run from 0 to 36, below the limit of 100 passed further down. For i = 38
                // the text is a single 'm'.
                std::string text(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
                if (x->x_op == XDR_DECODE) {
                    std::vector<char> scratch;
                    const char* got = nullptr;
                    unsigned n = 0;
                    // The view is copied and compared at once, while scratch is still alive, since
                    // got may point into it.
                    ok = xdr_bytes_view(x, &got, &n, 100, scratch) && std::string(got, n) == text;
                } else {
                    char* chars = &text[0];
                    unsigned n = static_cast<unsigned>(text.size());
                    ok = xdr_bytes(x, &chars, &n, 100);
                }
            }
            }
            if (!ok) ++failures;
        }
    };
    // The memory stream adds no fragment headers, so its bytes are the bare payload that the
    // file's contents are checked against.
    XdrMemory mem;
    XDR mx;
    xdr_init(&mx, &mem, XDR_ENCODE);
    int failures = 0;
    route_items(&mx, failures);
    const Bytes payload = mem.bytes();
    ASSERT_GT(payload.size(), 4 * NetRecordStream::FRAGMENT_SIZE * 8) << "spans several read buffers";

    // A file, not a pipe: the record is larger than a pipe holds.
    char path[] = "/tmp/qw_netstream_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file loses its name at once but lives on while a descriptor is open, so nothing stays
    // behind even if an assertion returns early.
    unlink(path);
    {
        // The stream gets its own duplicate to close, so fd stays usable for the readers.
        QwStream out(new FileDesc(dup(fd)));
        out.encode();
        route_items(out.xdrs(), failures);
        ASSERT_EQ(out.endofrecord(0), 1);
        // A second record with a known value: reading 99 later proves that a skip landed exactly
        // on the next record.
        int tail = 99;
        ASSERT_EQ(out.route(tail), 1);
        ASSERT_EQ(out.endofrecord(1), 1);
    }
    ASSERT_EQ(failures, 0);
    // Each reader starts at the front of the file.
    auto from_file = [fd] {
        // Duplicates share one file position, so this rewind also sets the new stream's start. It
        // moves earlier readers too, so each must be finished before the next is made.
        EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
        auto in = std::make_unique<QwStream>(new FileDesc(dup(fd)));
        in->decode();
        return in;
    };
    // Reads below the record layer, headers included. The temporary stream lives to the end of the
    // statement, which keeps its descriptor open for drain().
    const Bytes raw = drain(*from_file()->file_desc());

    const std::size_t F = NetRecordStream::FRAGMENT_SIZE;
    Bytes expected;
    for (std::size_t at = 0; at < payload.size(); at += F) {
        const std::size_t n = std::min(F, payload.size() - at);
        // The top bit belongs to the fragment that reaches the end of the payload, even when that
        // fragment is full.
        const bool last = at + n == payload.size();
        expected = cat({expected, units({static_cast<uint32_t>(n) | (last ? 0x80000000u : 0u)}),
                        Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                              payload.begin() + static_cast<std::ptrdiff_t>(at + n))});
    }
    expected = cat({expected, framed(units({99}))});
    ASSERT_EQ(raw.size(), expected.size());
    EXPECT_TRUE(raw == expected);

    // Read back whole, then once more stopped halfway and skipped.
    auto in = from_file();
    route_items(in->xdrs(), failures);
    EXPECT_EQ(failures, 0);
    int v = 0;
    EXPECT_EQ(in->route(v), 0) << "reads stop at the end of the record";
    EXPECT_EQ(in->skiprecord(), 1);
    EXPECT_EQ(in->route(v), 1);
    EXPECT_EQ(v, 99);

    auto part = from_file();
    // Stops five bytes into the fourth fragment. The payload is longer than 32 fragments, so the
    // skip has to finish this one and pass over many more.
    Bytes some(F * 3 + 5);
    ASSERT_EQ(xdr_opaque(part->xdrs(), reinterpret_cast<char*>(some.data()), static_cast<unsigned>(some.size())), 1);
    EXPECT_TRUE(some == Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(some.size())));
    EXPECT_EQ(part->skiprecord(), 1);
    EXPECT_EQ(part->route(v), 1);
    EXPECT_EQ(v, 99);
    close(fd);
}

TEST(QwStream, SkiprecordMovesToTheNextRecord) {
    const Bytes raw = cat({units({4, 1}), units({0x80000008u, 2, 3}),  // first record, 2 fragments
                           framed(units({9})),                          // second
                           framed(units({10, 11}))});                   // third
    auto in = reading(raw);
    int v = 0;
    EXPECT_EQ(in->skiprecord(), 1) << "between records: nothing skipped";
    EXPECT_EQ(in->route(v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(in->skiprecord(), 1) << "skips 2 and 3 in the unread fragment";
    EXPECT_EQ(in->route(v), 1);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(in->route(v), 0) << "end of the second record";
    EXPECT_EQ(in->route(v), 0) << "and it stays ended";
    EXPECT_EQ(in->skiprecord(), 1);
    EXPECT_EQ(in->route(v), 1);
    EXPECT_EQ(v, 10);
    // Drops the 11 and succeeds although no record follows; the end of input shows up in the next
    // read.
    EXPECT_EQ(in->skiprecord(), 1);
    EXPECT_EQ(in->route(v), 0) << "end of input";
}

TEST(QwStream, TruncatedRecordsFailCleanly) {
    struct Case {
        const char* name;
        Bytes raw;
        int good_ints;  // ints that still read before the failure
        int skip;       // skiprecord afterwards: 1 when no record was opened
    };
    // A skip answers 1 while no whole header has arrived, and 0 once a record is open whose end
    // can't be reached. The third case announces 8 bytes but carries 6, enough for one int. In the
    // last case the int 3 is handed out although the rest of the 2 GB never comes.
    const Case cases[] = {
        {"nothing at all", {}, 0, 1},
        {"header cut short", {0x80, 0}, 0, 1},
        {"fragment shorter than announced", cat({units({0x80000008u, 1}), {0, 0}}), 1, 0},
        {"more fragments announced, none sent", units({4, 1}), 1, 0},
        {"announced 2 GB", cat({units({0x7fffffffu}), units({3})}), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = reading(c.raw);
        int v = 0;
        for (int i = 0; i < c.good_ints; ++i) EXPECT_EQ(in->route(v), 1);
        EXPECT_EQ(in->route(v), 0);
        EXPECT_EQ(in->skiprecord(), c.skip);
    }
}

TEST(QwStream, SilentPeerTimesOutInsteadOfHanging) {
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    std::unique_ptr<QwStream> a(ends[0]), b(ends[1]);
    // Half a record, then silence with the connection open.
    ASSERT_EQ(b->file_desc()->write("\x80\x00\x00\x08\x00\x00\x00\x01\x00", 9, 1), 9);
    // The 9 bytes are a header announcing a last fragment of 8, the int 1, and the first byte of a
    // second int.
    a->decode();
    a->set_timeout(1);
    int v = 0;
    EXPECT_EQ(a->route(v), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a->route(v), 0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
    // Nothing was taken by the failed read: the rest still completes it.
    ASSERT_EQ(b->file_desc()->write("\x00\x00\x02", 3, 1), 3);
    // The byte that came before the time-out was kept: 00 and the late 00 00 02 make 2.
    EXPECT_EQ(a->route(v), 1);
    EXPECT_EQ(v, 2);
}

TEST(QwStream, RecordsGatheredWithoutFlushGoTogether) {
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    std::unique_ptr<QwStream> a(ends[0]), b(ends[1]);
    a->encode();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(a->route(i), 1);
        ASSERT_EQ(a->endofrecord(0), 1);
    }
    // Nothing sent yet.
    char c;
    errno = 0;
    // A time-out of 0 looks without waiting, and ETIMEDOUT tells an idle channel from a closed
    // one, which would read as 0.
    EXPECT_EQ(b->file_desc()->read(&c, 1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    int four = 4;
    ASSERT_EQ(a->route(four), 1);
    // This one flush sends all four records, yet each keeps its own end, as the failing second
    // read in the loop shows.
    ASSERT_EQ(a->endofrecord(1), 1);

    b->decode();
    for (int want = 1; want <= 4; ++want) {
        int v = 0;
        EXPECT_EQ(b->route(v), 1);
        EXPECT_EQ(v, want);
        EXPECT_EQ(b->route(v), 0);
        EXPECT_EQ(b->skiprecord(), 1);
    }

    // The pair talks both ways: the reader turns round and answers.
    b->encode();
    // b has read to the end of its last record before it turns round.
    int answer = 77;
    ASSERT_EQ(b->route(answer), 1);
    ASSERT_EQ(b->endofrecord(1), 1);
    a->decode();
    int got = 0;
    EXPECT_EQ(a->route(got), 1);
    EXPECT_EQ(got, 77);
}

// A held stream sends nothing however much it gathers (several gathers'
// worth, records ended without a flush); the first flush sends it all, in
// order, and the stream gathers and sends as before once the hold is lifted.
TEST(QwStream, HeldSendsGatherEverythingUntilAFlush) {
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    std::unique_ptr<QwStream> a(ends[0]), b(ends[1]);
    a->encode();
    a->hold_sends(true);
    // One thread sends everything and reads afterwards, so the whole backlog must fit in the
    // socket's buffers. With larger counts the flush could wait for a reader that hasn't started.
    const int kRecords = 3;
    const int kWords = 12000;  // 48 KB a record, 144 KB in all
    for (int r = 0; r < kRecords; ++r) {
        for (int i = 0; i < kWords; ++i) {
            // Numbers run on across records, the second starting at 12000, so a lost, repeated or
            // misplaced word shows.
            int v = r * kWords + i;
            ASSERT_EQ(a->route(v), 1);
        }
        ASSERT_EQ(a->endofrecord(0), 1);
    }
    char c;
    errno = 0;
    EXPECT_EQ(b->file_desc()->read(&c, 1, 0), -1) << "bytes went out under the hold";
    EXPECT_EQ(errno, ETIMEDOUT);
    a->hold_sends(false);
    int last = -1;
    ASSERT_EQ(a->route(last), 1);
    ASSERT_EQ(a->endofrecord(1), 1);
    b->decode();
    for (int r = 0; r < kRecords; ++r) {
        for (int i = 0; i < kWords; ++i) {
            // -2 is not among the values sent, so a read that left v alone would be noticed.
            int v = -2;
            ASSERT_EQ(b->route(v), 1);
            ASSERT_EQ(v, r * kWords + i);
        }
        int past = 0;
        EXPECT_EQ(b->route(past), 0);
        EXPECT_EQ(b->skiprecord(), 1);
    }
    int v = 0;
    EXPECT_EQ(b->route(v), 1);
    EXPECT_EQ(v, -1);
}

TEST(QwStream, AFailedSendStopsAllFurtherWriting) {
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    // With the reading end gone, the first real send is bound to fail.
    delete ends[0];
    QwStream s(ends[1]);
    s.encode();
    int v = 1;
    EXPECT_EQ(s.route(v), 1);
    EXPECT_EQ(s.endofrecord(1), 0);
    // Before the failure, gathering succeeded without a send; now even that is refused.
    EXPECT_EQ(s.route(v), 0);
    EXPECT_EQ(s.endofrecord(1), 0);
}

TEST(QwStream, RouteFlagPacksOriginDestinationAndCode) {
    struct Case {
        int32_t origin, destination, code;
        uint32_t word;
    };
    // The word holds the low 4 bits of origin on top, then 4 of destination, then 24 of code. So
    // 3, 2 and 124 give 3 << 28 | 2 << 24 | 0x7C = 0x3200007C. Negative values are cut the same
    // way: -1 becomes F as origin and FFFFFF as code, without spilling into the destination.
    const Case cases[] = {
        {3, 2, 124, 0x3200007Cu},
        {0, 0, 0x1000001, 0x00000001u},  // only 24 bits of the code
        {0x13, 0x25, 0xABCDEF, 0x35ABCDEFu},  // only 4 bits of origin and destination
        {15, 15, 0xFFFFFF, 0xFFFFFFFFu},
        {-1, 0, -1, 0xF0FFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QwStream::pack_route_flag(c.origin, c.destination, c.code), c.word)
            << c.origin << "," << c.destination << "," << c.code;
    }
}
