// Work handed on to the intake's helper thread: done in the order handed on,
// the first pieces on the caller itself, all of it done when finish answers,
// and on the helper under the caller's transaction.
#include "state/InOrderHelper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thread/Thread.h"
#include "trans/TransAction.h"

namespace {

class QuietRequest : public OutboundTransAction {
public:
    QuietRequest() : OutboundTransAction(25, SOCKET_STREAM) {}
    void do_command() override {}
};

struct Done {
    int index;
    std::thread::id on;
    void* transaction;
};

TEST(InOrderHelper, WorkIsDoneInOrderTheFirstOnTheCallerTheRestOnTheHelperUnderTheCallersTransaction) {
    struct Case {
        int pieces;
        std::size_t inline_first;
        bool helped;
    };
    // Around the batch that wakes a waiting helper: less than one (done
    // only at finish), one exactly, one and a piece more.
    const int batch = static_cast<int>(InOrderHelper::kWakeBatch);
    const Case cases[] = {{0, 4, false},     {3, 4, false},         {4, 4, false},
                          {5, 4, true},      {2000, 64, true},      {50, 0, true},
                          {batch, 0, true},  {batch + 1, 0, true},  {2 * batch + 1, 1, true}};
    QuietRequest transaction;
    void* const before = Thread::current()->transaction();
    Thread::current()->set_transaction(&transaction);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces);
        std::vector<Done> done;  // written by one thread at a time, in turn
        InOrderHelper helper(c.inline_first);
        for (int i = 0; i < c.pieces; ++i)
            helper.run([&done, i] {
                done.push_back({i, std::this_thread::get_id(), Thread::current()->transaction()});
            });
        helper.finish();
        ASSERT_EQ(done.size(), static_cast<std::size_t>(c.pieces)) << "finish answered before the work was done";
        EXPECT_EQ(helper.helped(), c.helped);
        for (int i = 0; i < c.pieces; ++i) {
            EXPECT_EQ(done[i].index, i);
            const bool on_caller = static_cast<std::size_t>(i) < c.inline_first;
            EXPECT_EQ(done[i].on == std::this_thread::get_id(), on_caller) << "piece " << i;
            EXPECT_EQ(done[i].transaction, &transaction) << "piece " << i;
        }
    }
    Thread::current()->set_transaction(before);
}

// A helper used again after finish starts a new thread and keeps the order.
TEST(InOrderHelper, AHelperFinishedTakesWorkAgain) {
    std::vector<int> done;
    InOrderHelper helper(1);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) helper.run([&done, round, i] { done.push_back(round * 100 + i); });
        helper.finish();
        ASSERT_EQ(done.size(), static_cast<std::size_t>((round + 1) * 100));
    }
    for (int i = 0; i < 300; ++i) EXPECT_EQ(done[i], i);
}

}  // namespace
