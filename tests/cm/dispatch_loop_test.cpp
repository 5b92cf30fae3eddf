// The negotiator thread's dispatch loop, driven by a clock that moves only
// when told to: the maximum delay between cycle starts, the minimum delay
// after a post, the fast-path shortcut and the post-only mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../unit/thread/ThreadTestSupport.h"
#include "core/CentralManager.h"
#include "core/NegotiatorThread.h"
#include "sched/Scheduler.h"
#include "log/LogCapture.h"

namespace {

// Records the clock's second at the start of every cycle.
class RecordingScheduler : public Scheduler {
public:
    explicit RecordingScheduler(cmState* state) : Scheduler(Scheduler::HOLD_AND_DEFER, state) {}
    void do_dispatching() override {
        std::lock_guard<std::mutex> hold(m_);
        starts_.push_back(negotiator_now());
    }
    size_t cycles() {
        std::lock_guard<std::mutex> hold(m_);
        return starts_.size();
    }
    int64_t start(size_t i) {
        std::lock_guard<std::mutex> hold(m_);
        return starts_.at(i);
    }

private:
    std::mutex m_;
    std::vector<int64_t> starts_;
};

class DispatchLoopTest : public ManualClockTest {
protected:
    void start(int min_delay, int max_delay) {
        process_.Min_CM_cycle_delay = min_delay;
        process_.Max_CM_cycle_delay = max_delay;
        sched_ = new RecordingScheduler(&process_);
        process_.scheduler = sched_;  // the process object deletes it
        loop_ = std::thread([this] { process_.startNegotiations(); });
    }
    void TearDown() override {
        process_.stopNegotiations();
        if (loop_.joinable()) loop_.join();
        ManualClockTest::TearDown();
    }
    // Waits until the loop has armed its timer `times` times in all: the
    // loop logs that it enables the timer before it arms it, and a clock
    // moved in between would be counted from the later time.
    bool armed(int times) {
        return eventually([&] { return count_of("Enabling dispatching timer") >= times; }) && timers_armed();
    }
    int count_of(const std::string& needle) {
        const std::string text = log_.text();
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    void post() {
        process_.cycle_requested = 1;
        process_.tapNegotiatorThread();
    }
    // Real time for the loop to act on something it should not act on.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    LogCapture log_{D_ALWAYS | D_NEGOTIATE};
    cm process_;
    RecordingScheduler* sched_ = nullptr;
    std::thread loop_;
};

TEST_F(DispatchLoopTest, NothingRequestedCyclesStartMaxDelayApart) {
    start(3, 10);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 1; }));
    const int64_t t0 = sched_->start(0);
    ASSERT_TRUE(armed(1));
    EXPECT_TRUE(log_.contains("Enabling dispatching timer for 10 seconds.\n"));

    clock_.advance_ms(9999);
    settle();
    EXPECT_EQ(sched_->cycles(), 1u);

    clock_.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 2; }));
    EXPECT_EQ(sched_->start(1), t0 + 10);
    EXPECT_TRUE(log_.contains("Dispatching event wait timed out.\n"));
    EXPECT_FALSE(log_.contains("was interrupted"));
}

TEST_F(DispatchLoopTest, PostDuringTheWaitStartsNoCycleBeforeTheMinimum) {
    start(3, 10);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 1; }));
    const int64_t t0 = sched_->start(0);
    ASSERT_TRUE(armed(1));

    clock_.advance_ms(1000);
    post();
    ASSERT_TRUE(armed(2));
    EXPECT_TRUE(log_.contains("Dispatching event wait was interrupted.\n"));
    // The rest of the minimum delay, counted from the end of the cycle.
    EXPECT_TRUE(log_.contains("Enabling dispatching timer for 2 seconds.\n"));

    // Further posts during the minimum wait only apply pending work again.
    post();
    ASSERT_TRUE(armed(3));
    clock_.advance_ms(1999);
    settle();
    EXPECT_EQ(sched_->cycles(), 1u);

    clock_.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 2; }));
    EXPECT_EQ(sched_->start(1), t0 + 3);
}

TEST_F(DispatchLoopTest, FastPathArrivalSkipsTheMinimum) {
    start(5, 10);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 1; }));
    ASSERT_TRUE(armed(1));
    process_.fastpath_arrived = true;
    post();
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 2; }));
    EXPECT_EQ(sched_->start(1), sched_->start(0));
    EXPECT_FALSE(process_.fastpath_arrived.load());

    // The cycle after it waits again (the flag was cleared).
    ASSERT_TRUE(armed(2));
    settle();
    EXPECT_EQ(sched_->cycles(), 2u);
}

TEST_F(DispatchLoopTest, MinimumNotBelowMaximumSkipsTheLongWait) {
    start(4, 4);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 1; }));
    ASSERT_TRUE(armed(1));
    EXPECT_TRUE(log_.contains("Enabling dispatching timer for 4 seconds.\n"));
    clock_.advance_ms(4000);
    ASSERT_TRUE(eventually([&] { return sched_->cycles() == 2; }));
    EXPECT_EQ(sched_->start(1), sched_->start(0) + 4);
}

TEST_F(DispatchLoopTest, ZeroMaximumRunsOneCycleForEachPostAndTapsApplyInPlace) {
    start(0, 0);
    settle();
    EXPECT_EQ(sched_->cycles(), 0u);

    // A tap never posts: it applies the pending work on the tapping thread.
    cmStep* step = new cmStep;
    step->setId(string("tap.1.0"));
    step->get_ref(nullptr);
    step->get_ref(nullptr);  // the pending update's reference
    process_.pendingStatusUpdate(step, 9999);
    EXPECT_EQ(process_.cycle_requested.load(), 1);
    process_.tapNegotiatorThread();
    EXPECT_EQ(process_.pendingStatusUpdates(), 0);
    EXPECT_EQ(step->display_ref(), 1);
    EXPECT_TRUE(log_.contains("ERROR: This function does not process command 9999 for step tap.1.0\n"));
    EXPECT_EQ(process_.dispatch_event.posted(), 0);
    settle();
    EXPECT_EQ(sched_->cycles(), 0u);
    step->rel_ref(nullptr);

    for (size_t n = 1; n <= 2; ++n) {
        process_.dispatch_event.semaphore().p();
        if (!process_.dispatch_event.posted()) process_.dispatch_event.do_post(1);
        process_.dispatch_event.semaphore().v();
        ASSERT_TRUE(eventually([&] { return sched_->cycles() == n; }));
        settle();
        EXPECT_EQ(sched_->cycles(), n);
    }
    EXPECT_FALSE(log_.contains("Enabling dispatching timer"));
}

}  // namespace
