// A list encoded ahead of its stream on several threads: the stream gets
// the bytes of the items routed one by one, in order, whatever the number of
// threads and the length of a run; every item is encoded for the writing
// thread's transaction; a failed item fails the list.
#include "RouteAhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"

namespace {

// Item i writes i % 7 integers and a text, reading the stream's ownership
// setting as a list does; every fifth item from 3 on is left out.
int encode_item(std::size_t i, QwStream& s) {
    if (i % 5 == 3) return 0;
    for (std::size_t k = 0; k < i % 7; ++k) {
        int v = static_cast<int>(i * 100 + k);
        if (!s.route(v)) return -1;
    }
    int owned = s.ownership_setting();
    string text(("item " + std::to_string(i)).c_str());
    return s.route(owned) && s.route(text) ? 1 : -1;
}

// A stream whose bytes land in memory.
struct MemoryStream {
    XdrMemory memory;
    QwStream s;
    MemoryStream() {
        xdr_init(s.xdrs(), &memory, XDR_ENCODE);
        s.set_ownership_setting(7);
    }
};

std::vector<uint8_t> one_by_one(std::size_t count, int& routed) {
    MemoryStream m;
    routed = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (encode_item(i, m.s) > 0) ++routed;
    return m.memory.bytes();
}

}  // namespace

TEST(RouteAhead, WritesTheItemsOneByOneBytesInOrder) {
    struct Case {
        std::size_t count;
        unsigned threads;
        std::size_t run;
    } cases[] = {{0, 4, 64}, {1, 4, 64}, {500, 1, 1}, {500, 4, 3}, {5000, 4, 64}, {300, 2, 1000}, {777, 8, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", threads " + std::to_string(c.threads) + ", run " +
                     std::to_string(c.run));
        int expected_routed = 0;
        const std::vector<uint8_t> expected = one_by_one(c.count, expected_routed);
        std::vector<std::atomic<int>> calls(c.count);
        MemoryStream m;
        int sent = -1;
        const int ok = route_ahead(
            m.s, c.count,
            [&](std::size_t i, QwStream& onto) {
                calls[i].fetch_add(1);
                return encode_item(i, onto);
            },
            sent, RouteAheadShape{c.threads, c.run});
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(sent, expected_routed);
        EXPECT_EQ(m.memory.bytes(), expected);
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << "item " << i;
    }
}

TEST(RouteAhead, AnItemThatCannotBeEncodedFailsTheListAfterWholeItemsOnly) {
    for (std::size_t bad : {std::size_t{0}, std::size_t{137}, std::size_t{1999}}) {
        SCOPED_TRACE("failing item " + std::to_string(bad));
        MemoryStream m;
        int sent = -1;
        const int ok = route_ahead(
            m.s, 2000,
            [bad](std::size_t i, QwStream& onto) { return i == bad ? -1 : encode_item(i, onto); }, sent,
            RouteAheadShape{4, 16});
        EXPECT_EQ(ok, 0);
        // What reached the stream is whole runs before the failing one (a
        // run still under way when the failure is seen is cut short and
        // ends the list too).
        bool whole_runs = false;
        for (std::size_t runs = 0; runs <= bad / 16 && !whole_runs; ++runs) {
            int routed = 0;
            whole_runs = m.memory.bytes() == one_by_one(runs * 16, routed) && sent == routed;
        }
        EXPECT_TRUE(whole_runs) << m.memory.bytes().size() << " bytes, " << sent << " items";
    }
}

namespace {

class QuietRequest : public OutboundTransAction {
public:
    QuietRequest() : OutboundTransAction(25, SOCKET_STREAM) {}
    void do_command() override {}
};

}  // namespace

TEST(RouteAhead, EveryItemIsEncodedForTheWritersTransaction) {
    QuietRequest request;
    Thread* me = Thread::current();
    void* before = me->transaction();
    me->set_transaction(&request);
    std::atomic<int> elsewhere{0}, encoded{0};
    MemoryStream m;
    int sent = 0;
    const int ok = route_ahead(
        m.s, 1000,
        [&](std::size_t i, QwStream& onto) {
            if (Thread::current()->transaction() != &request) elsewhere.fetch_add(1);
            encoded.fetch_add(1);
            return encode_item(i, onto);
        },
        sent, RouteAheadShape{4, 10});
    me->set_transaction(before);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(encoded.load(), 1000);
    EXPECT_EQ(elsewhere.load(), 0);
}
