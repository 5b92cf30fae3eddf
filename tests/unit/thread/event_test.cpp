/*
 * Checks an event that one thread posts with a code and others wait for, with and without a time
 * limit. A post is made under the event's own semaphore, and its mark and code then stay until
 * clear(), so waits before and after the post get the same answer. Deleting an unposted event also
 * ends the waits on it. Results of helper threads start at values no wait here should give, such
 * as -100, so that a wait still going on can be told from one that has answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "thread/Event.h"

namespace {

// Posts the event the way requesters do: under its lock, only if not posted.
void post(Event& e, int code) {
    // The lock makes the check and the post one step. Without it two posters could both find the
    // event unposted and both call do_post().
    e.semaphore().p();
    if (!e.posted()) e.do_post(code);
    e.semaphore().v();
}

}  // namespace

TEST(Event, WaitBlocksUntilPostedAndAnswersTheCode) {
    Event e;
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = e.wait(); });
    // Gives the waiter time to reach wait(). On a slow machine the next check still holds, since
    // got is written only after wait() returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), -100);
    post(e, 1);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(Event, PostedMarkStaysUntilCleared) {
    Event e;
    EXPECT_EQ(e.posted(), 0);
    post(e, 4);
    EXPECT_EQ(e.posted(), 1);
    EXPECT_EQ(e.wait(), 4);  // a late waiter still sees the post
    EXPECT_EQ(e.wait(), 4);
    post(e, 9);               // already posted: the first code stands
    EXPECT_EQ(e.wait(), 4);
    e.semaphore().p();
    e.clear();
    e.semaphore().v();
    EXPECT_EQ(e.posted(), 0);
    post(e, 9);
    EXPECT_EQ(e.wait(), 9);
}

TEST(Event, PostReadyPostsZeroOnlyWhenNotPosted) {
    Event fresh;
    fresh.post_ready();
    EXPECT_EQ(fresh.posted(), 1);
    EXPECT_EQ(fresh.wait(), 0);

    Event requested;
    post(requested, 1);
    requested.post_ready();
    EXPECT_EQ(requested.wait(), 1);
}

TEST(Event, WaitReturnsOnlyAfterThePosterLetsGoOfTheLock) {
    Event e;
    std::atomic<bool> poster_holds{false};
    // Starts at the failing value. The poster sets poster_holds to false just before v(), so a
    // waiter that returned during the 30 ms sleep would read true.
    std::atomic<bool> seen_held{true};
    std::thread waiter([&] {
        e.wait();
        seen_held = poster_holds.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.semaphore().p();
    poster_holds = true;
    // Called directly, not through post(), because this thread already has the lock and must keep
    // it after posting.
    e.do_post(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    poster_holds = false;
    e.semaphore().v();
    waiter.join();
    EXPECT_FALSE(seen_held);
}

TEST(Event, DestroyedUnpostedReleasesEveryWaiterWithMinusOne) {
    auto* e = new Event;
    constexpr int kWaiters = 4;
    std::atomic<int> entered{0};
    std::vector<int> got(kWaiters, 100);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            // Counted before the call, so it shows only that the thread has started. waiters() is
            // what shows it inside wait().
            ++entered;
            got[i] = e->wait();
        });
    ASSERT_TRUE(eventually([&] { return entered.load() == kWaiters; }));
    // A waiter that came to wait() only after the event was gone would use
    // freed memory: every one is inside before the event goes.
    ASSERT_TRUE(eventually([&] { return e->waiters() == kWaiters; }));
    delete e;  // returns only once the waiters have left the event
    for (auto& t : waiters) t.join();
    for (int code : got) EXPECT_EQ(code, -1);
}

TEST(Event, DestroyedAfterPostKeepsThePostedCode) {
    auto* e = new Event;
    post(*e, 7);
    std::atomic<int> got{100};
    std::thread waiter([&] { got = e->wait(); });
    waiter.join();
    delete e;
    EXPECT_EQ(got.load(), 7);
}

class EventTimedWait : public ManualClockTest {};

TEST_F(EventTimedWait, TimesOutOnTheTimersClock) {
    Event e;
    std::atomic<int> result{-100};
    int code = 55;
    std::thread waiter([&] { result = e.timed_wait(500, &code); });
    // Only the clock ends the wait; real time does not.
    ASSERT_TRUE(timers_armed());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -100);
    // 499 of the 500 ms leaves the wait one short. The next advance of 1 ms reaches the limit
    // exactly, and that must end it.
    clock_.advance_ms(499);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(result.load(), -100);
    clock_.advance_ms(1);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(code, 55) << "a time-out leaves the code alone";
    EXPECT_EQ(e.posted(), 0) << "a time-out does not post the event";
}

TEST_F(EventTimedWait, PostBeforeTheTimeRunsOut) {
    Event e;
    std::atomic<int> result{-100};
    int code = 0;
    std::thread waiter([&] { result = e.timed_wait(1000, &code); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The clock is not advanced in this test, so only the post can end the wait: the answer is 1
    // and the code comes through the pointer.
    post(e, 3);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(code, 3);
}

TEST_F(EventTimedWait, ZeroTimeAnswersAtOnce) {
    Event e;
    int code = -5;
    // With no time to wait the call just reports the event as it stands: 0 while unposted, then 1
    // with code 2 after the post.
    EXPECT_EQ(e.timed_wait(0, &code), 0);
    post(e, 2);
    EXPECT_EQ(e.timed_wait(0, &code), 1);
    EXPECT_EQ(code, 2);
}
