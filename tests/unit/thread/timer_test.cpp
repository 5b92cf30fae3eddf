/*
 * Tests the one-shot Timer and the repeating IntervalTimer, nearly all against a manual clock that
 * the tests move with advance_ms. A Timer's post is expected by the time advance_ms returns, so
 * those tests read the count directly. An IntervalTimer's action runs on another thread, so those
 * tests wait with Runs::reach before they check. Local events and Runs objects are declared ahead
 * of the timers that use them, so that the timers are destroyed first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "log/LogCapture.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

namespace {

// Counts how often it is posted.
struct Posts : SynchronizationEvent {
    void post_ready() override { ++count; }
    std::atomic<int> count{0};
};

}  // namespace

class TimerTest : public ManualClockTest {};

TEST_F(TimerTest, PostsTheEventOnceWhenTheTimeHasPassed) {
    Posts posts;
    Timer timer;
    ASSERT_EQ(timer.enable(100, posts), 1);
    clock_.advance_ms(99);
    EXPECT_EQ(posts.count, 0);
    clock_.advance_ms(1);
    EXPECT_EQ(posts.count, 1);
    clock_.advance_ms(1000);
    EXPECT_EQ(posts.count, 1);
    // Run out, it can be armed again.
    EXPECT_EQ(timer.enable(10, posts), 1);
    clock_.advance_ms(10);
    EXPECT_EQ(posts.count, 2);
}

// enable answers 1 when it arms the timer, 0 for a time that is not positive and -1 while the
// timer is armed or suspended. cancel ends a suspension too, which frees the timer to be armed
// again.
TEST_F(TimerTest, EnableAnswers) {
    Posts posts;
    Timer timer;
    EXPECT_EQ(timer.enable(0, posts), 0);
    EXPECT_EQ(timer.enable(-5, posts), 0);
    EXPECT_EQ(timer.enable(50, posts), 1);
    EXPECT_EQ(timer.enable(50, posts), -1) << "already armed";
    timeval ran;
    timer.suspend(ran);
    EXPECT_EQ(timer.enable(50, posts), -1) << "suspended";
    EXPECT_EQ(timer.cancel(), 1);
    EXPECT_EQ(timer.cancel(), 0);
    EXPECT_EQ(timer.enable(50, posts), 1);
}

TEST_F(TimerTest, CancelledOrDestroyedTimersNeverPost) {
    Posts posts;
    Timer timer;
    timer.enable(100, posts);
    EXPECT_EQ(timer.cancel(), 1);
    {
        Timer gone;
        gone.enable(100, posts);
    }
    clock_.advance_ms(500);
    EXPECT_EQ(posts.count, 0);
}

TEST_F(TimerTest, TimersRunOutInDeadlineOrder) {
    std::mutex m;
    std::string order;
    struct Named : SynchronizationEvent {
        Named(std::mutex& m, std::string& o, char c) : m(m), order(o), name(c) {}
        void post_ready() override {
            std::lock_guard<std::mutex> lk(m);
            order += name;
        }
        std::mutex& m;
        std::string& order;
        char name;
    };
    Named a(m, order, 'a'), b(m, order, 'b'), c(m, order, 'c');
    Timer ta, tb, tc;
    // Armed in the order c, a, b with deadlines 300, 100 and 200, then passed by a single advance,
    // so the order abc can only come from the deadlines.
    tc.enable(300, c);
    ta.enable(100, a);
    tb.enable(200, b);
    clock_.advance_ms(1000);
    EXPECT_EQ(order, "abc");
}

TEST_F(TimerTest, SuspendKeepsTheTimeLeftAndResumeRunsIt) {
    Posts posts;
    Timer timer;
    timeval ran{};
    EXPECT_EQ(timer.suspend(ran), 0) << "not armed";
    EXPECT_EQ(timer.resume(ran), 0) << "not suspended";

    timer.enable(10000, posts);
    clock_.advance_ms(4000);
    ASSERT_EQ(timer.suspend(ran), 3);
    EXPECT_EQ(ran.tv_sec, 4);
    // Of 10 s, 4 have run, so 6 are left; the 60 s spent suspended do not count, and the timer
    // runs out 5999 + 1 ms after resume.
    clock_.advance_ms(60000);
    EXPECT_EQ(posts.count, 0) << "a suspended timer does not run out";
    EXPECT_EQ(timer.get_remaining_time(), 6);
    ASSERT_EQ(timer.resume(ran), 1);
    EXPECT_EQ(ran.tv_sec, 4);
    clock_.advance_ms(5999);
    EXPECT_EQ(posts.count, 0);
    clock_.advance_ms(1);
    EXPECT_EQ(posts.count, 1);
}

TEST_F(TimerTest, AdjustMovesTheDeadline) {
    Posts posts;
    Timer timer;
    EXPECT_EQ(timer.adjust(5), 0) << "not armed";
    timer.enable(2000, posts);
    // adjust takes seconds where enable takes milliseconds: 2000 ms plus 3 s leaves 5 s.
    EXPECT_EQ(timer.adjust(3), 1);
    EXPECT_EQ(timer.get_remaining_time(), 5);
    clock_.advance_ms(2000);
    EXPECT_EQ(posts.count, 0);
    clock_.advance_ms(3000);
    EXPECT_EQ(posts.count, 1);

    timeval ran;
    timer.enable(4000, posts);
    timer.suspend(ran);
    // 4 s less 10 would be -6, which is held at 0; a suspended timer can be adjusted as well as a
    // running one.
    EXPECT_EQ(timer.adjust(-10), 1);
    EXPECT_EQ(timer.get_remaining_time(), 0) << "the time left never goes below 0";
}

TEST_F(TimerTest, RemainingTimeRoundsUpToWholeSeconds) {
    Posts posts;
    Timer timer;
    EXPECT_EQ(timer.get_remaining_time(), 0);
    timer.enable(1500, posts);
    EXPECT_EQ(timer.get_remaining_time(), 2);
    clock_.advance_ms(600);
    EXPECT_EQ(timer.get_remaining_time(), 1);
    clock_.advance_ms(900);
    EXPECT_EQ(timer.get_remaining_time(), 0);
    EXPECT_EQ(posts.count, 1);
}

TEST_F(TimerTest, DelayWaitsForTheClock) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        Timer::selectDelay(500);
        done = true;
    });
    // The clock may move only once the sleeper has armed its delay. A delay armed after the
    // advance would count its 500 ms from the later time, and join would not return.
    ASSERT_TRUE(timers_armed());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    clock_.advance_ms(500);
    sleeper.join();
    EXPECT_TRUE(done);
}

TEST_F(TimerTest, ManagerHooksUseTheGlobalsAndTheClock) {
    TimerMgr mgr;
    Timer::select_timer = nullptr;
    mgr.ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    clock_.advance_ms(2500);
    mgr.refetchTod();
    EXPECT_EQ(Timer::tod.tv_sec, clock_.seconds());
    EXPECT_EQ(Timer::tod.tv_usec, 500000);
}

TEST(TimerSystemClock, RunsOutInRealTime) {
    Event done;
    Timer timer;
    ASSERT_EQ(timer.enable(20, done), 1);
    EXPECT_EQ(done.wait(), 0) << "a timer posts an event with 0";
}

// ---------------------------------------------------------------------------
// IntervalTimer

namespace {

// Counts its runs; the count lives outside the timer so that a run that is
// still going while the timer dies never reads a destroyed member.
struct Runs {
    // m guards the three fields below cv. cv serves both ways: the action announces a run and the
    // test announces an opened gate.
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    bool gate_open = true;
    bool inside = false;

    int get() {
        std::lock_guard<std::mutex> lk(m);
        return count;
    }
    bool reach(int n) {
        std::unique_lock<std::mutex> lk(m);
        // Accepts a count past n, so a late caller does not miss a run, and gives up after 5 s
        // with false instead of hanging.
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return count >= n; });
    }
};

class CountingTimer : public IntervalTimer {
public:
    explicit CountingTimer(Runs& runs) : runs_(runs) {}
    ~CountingTimer() override {
        // Interval 0 comes first, so no new run begins, then the wait for one under way. This has
        // to happen here: by the time the base destructor runs, the CountingTimer part is gone,
        // and an action still running would use its runs_.
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {
        std::unique_lock<std::mutex> lk(runs_.m);
        runs_.inside = true;
        ++runs_.count;
        runs_.cv.notify_all();
        // The wait lets go of m while the gate is closed, so the test can lock it, see inside set
        // and open the gate. With the gate open it returns at once.
        runs_.cv.wait(lk, [&] { return runs_.gate_open; });
        runs_.inside = false;
    }

private:
    Runs& runs_;
};

}  // namespace

class IntervalTimerTest : public ManualClockTest {};

TEST_F(IntervalTimerTest, RunsOncePerInterval) {
    Runs runs;
    CountingTimer timer(runs);
    EXPECT_EQ(timer.interval(), 0);
    EXPECT_EQ(timer.lock_needed(), 0);
    timer.update_interval(1000);
    EXPECT_EQ(timer.interval(), 1000);
    clock_.advance_ms(999);
    EXPECT_EQ(runs.get(), 0);
    clock_.advance_ms(1);
    ASSERT_TRUE(runs.reach(1));
    clock_.advance_ms(1000);
    ASSERT_TRUE(runs.reach(2));
    clock_.advance_ms(1000);
    ASSERT_TRUE(runs.reach(3));
    EXPECT_EQ(runs.get(), 3);
}

TEST_F(IntervalTimerTest, IntervalZeroStopsAndAPositiveOneRestarts) {
    Runs runs;
    CountingTimer timer(runs);
    timer.update_interval(100);
    clock_.advance_ms(100);
    ASSERT_TRUE(runs.reach(1));
    timer.update_interval(0);
    // With the thread ended the count can no longer change by itself, so the check below needs no
    // waiting.
    timer.wait_till_inactive();  // the timer thread has ended
    clock_.advance_ms(10000);
    EXPECT_EQ(runs.get(), 1);
    timer.wakeup();  // a stopped timer is not woken
    EXPECT_EQ(runs.get(), 1);

    timer.update_interval(300);
    clock_.advance_ms(299);
    EXPECT_EQ(runs.get(), 1);
    clock_.advance_ms(1);
    ASSERT_TRUE(runs.reach(2));
}

namespace {
// The timers (and what they count) kept to the end of the process,
// reachable: one for each time the test runs.
struct KeptTimer {
    Runs* runs;
    CountingTimer* timer;
};
// Held through a pointer that is not deleted: a static vector would be destroyed at exit, and the
// timers would no longer be reachable from it.
std::vector<KeptTimer>* kept_timers = new std::vector<KeptTimer>;
}  // namespace

// A timer stopped and never destroyed, as a daemon's timers are at its
// exit: its ended thread is not left for a join that never comes (the
// thread sanitizer reports such a thread at the end of the process).
TEST_F(IntervalTimerTest, AStoppedTimerKeptToTheEndHoldsNoEndedThread) {
    Runs* kept_runs = new Runs;
    CountingTimer* kept_timer = new CountingTimer(*kept_runs);
    kept_timers->push_back({kept_runs, kept_timer});
    kept_timer->update_interval(100);
    clock_.advance_ms(100);
    ASSERT_TRUE(kept_runs->reach(1));
    kept_timer->update_interval(0);
    kept_timer->wait_till_inactive();
    EXPECT_EQ(kept_runs->get(), 1);
}

TEST_F(IntervalTimerTest, NewIntervalCountsFromWhenItIsSet) {
    Runs runs;
    CountingTimer timer(runs);
    timer.update_interval(1000);
    clock_.advance_ms(500);
    // Set at 500 ms, the new interval is due at 2500, not at the old 1000; the clock goes to 2000
    // and then to 2500.
    timer.update_interval(2000);
    clock_.advance_ms(1500);  // past the old due time
    EXPECT_EQ(runs.get(), 0);
    clock_.advance_ms(500);
    ASSERT_TRUE(runs.reach(1));
}

TEST_F(IntervalTimerTest, WakeupRunsAtOnceAndRestartsTheInterval) {
    Runs runs;
    CountingTimer timer(runs);
    timer.update_interval(1000);
    clock_.advance_ms(600);
    // Woken at 600 ms, the timer runs and is next due at 1600: no run at 1000, the second one at
    // 600 + 400 + 600.
    timer.wakeup();
    ASSERT_TRUE(runs.reach(1));
    clock_.advance_ms(400);  // the old due time
    EXPECT_EQ(runs.get(), 1);
    clock_.advance_ms(600);
    ASSERT_TRUE(runs.reach(2));
}

TEST_F(IntervalTimerTest, StoppingWaitsForARunningAction) {
    Runs runs;
    runs.gate_open = false;
    auto* timer = new CountingTimer(runs);
    timer->update_interval(100);
    clock_.advance_ms(100);
    ASSERT_TRUE(runs.reach(1));
    std::atomic<bool> destroyed{false};
    // The delete blocks until the action ends, so it needs a thread of its own; the test thread
    // must stay free to open the gate.
    std::thread killer([&] {
        delete timer;
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(destroyed) << "the timer died while its action ran";
    {
        std::lock_guard<std::mutex> lk(runs.m);
        EXPECT_TRUE(runs.inside);
        runs.gate_open = true;
        runs.cv.notify_all();
    }
    killer.join();
    EXPECT_TRUE(destroyed);
    std::lock_guard<std::mutex> lk(runs.m);
    EXPECT_FALSE(runs.inside);
    EXPECT_EQ(runs.count, 1);
}

TEST_F(IntervalTimerTest, TracesTheSynchReleasesUnderLocking) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    {
        IntervalTimer idle;  // never started: no run object to delete
    }
    EXPECT_EQ(log.text(),
              "LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer "
              "synch.  state = Locked, 0 shared locks\n");
    log.clear();
    {
        IntervalTimer timer;
        // The post unlocks the synch, so the destructor's line now says Unlocked where the idle
        // timer's said Locked.
        timer.post_ready();
    }
    EXPECT_EQ(log.text(),
              "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer "
              "synch.  state = Locked, 0 shared locks\n"
              "LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer "
              "synch.  state = Unlocked, 0 shared locks\n");
}

TEST_F(IntervalTimerTest, SilentWithoutLocking) {
    LogCapture log(D_ALWAYS);
    Runs runs;
    {
        // The scope ends before the text is read, so starting, running, stopping and destroying
        // the timer are covered together.
        CountingTimer timer(runs);
        timer.update_interval(100);
        clock_.advance_ms(100);
        ASSERT_TRUE(runs.reach(1));
    }
    EXPECT_EQ(log.text(), "");
}
