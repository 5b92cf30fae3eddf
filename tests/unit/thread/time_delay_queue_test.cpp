#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "thread/Timer.h"

namespace {

// Stands in for a queued record; the queue only ever holds its address.
struct Rec {
    std::string id;
    int due = 0;          // seconds of the time of day
    int stamped = 0;      // set_timestamp calls
};

Context* ctx(Rec& r) { return reinterpret_cast<Context*>(&r); }
Rec* rec(Context* c) { return reinterpret_cast<Rec*>(c); }

// Earlier due time first, ties by id: the way the daemons order their queues.
int due_compare(void* a, void* b) {
    Rec* x = static_cast<Rec*>(a);
    Rec* y = static_cast<Rec*>(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return x->id.compare(y->id) < 0 ? -1 : (x->id == y->id ? 0 : 1);
}

// By id only: an order that has nothing to do with the due times.
int id_compare(void* a, void* b) {
    return static_cast<Rec*>(a)->id.compare(static_cast<Rec*>(b)->id);
}

// A queue whose set_timestamp stamps a record `delay` seconds from now (or
// leaves a preset stamp alone when delay is negative) and whose process
// notes the record and takes it off, unless told to leave it.
class TestQueue : public TimeDelayQueue {
public:
    TestQueue(Compare compare, int delay) : TimeDelayQueue(compare), delay_(delay) {}
    ~TestQueue() override {
        update_interval(0);
        wait_till_inactive();
    }

    void set_timestamp(Context* c) override {
        ++rec(c)->stamped;
        if (delay_ >= 0) {
            timeval now;
            Timer::thread_clock()->time_of_day(&now);
            rec(c)->due = static_cast<int>(now.tv_sec) + delay_;
        }
    }
    int get_timestamp(Context* c) override { return rec(c)->due; }
    int process(Context* c) override {
        std::lock_guard<std::mutex> lk(m_);
        order_ += rec(c)->id;
        ++calls_;
        processed_on_ = Timer::thread_clock();
        cv_.notify_all();
        if (!keep_) dequeue(c);
        return 0;
    }

    std::string order() {
        std::lock_guard<std::mutex> lk(m_);
        return order_;
    }
    int calls() {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }
    bool reach(int n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return calls_ >= n; });
    }
    void keep_processed() { keep_ = true; }
    // The clock of the thread that processed the last record.
    TimerClock* processed_on() {
        std::lock_guard<std::mutex> lk(m_);
        return processed_on_;
    }

    std::string scanned() {
        std::string out;
        scan(
            [](Context* c, void* a, void*) -> int {
                *static_cast<std::string*>(a) += rec(c)->id;
                return 0;
            },
            &out, nullptr);
        return out;
    }

private:
    const int delay_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string order_;
    int calls_ = 0;
    bool keep_ = false;
    TimerClock* processed_on_ = nullptr;
};

}  // namespace

class TimeDelayQueueTest : public ManualClockTest {
protected:
    int now() { return static_cast<int>(clock_.seconds()); }
};

TEST_F(TimeDelayQueueTest, ProcessesEachRecordOnceItIsDueInDueOrder) {
    TestQueue q(due_compare, -1);
    Rec a{"a", now() + 30}, b{"b", now() + 10}, c{"c", now() + 20};
    EXPECT_EQ(q.lock_needed(), 1);
    ASSERT_EQ(q.enqueue(ctx(a)), 1);
    ASSERT_EQ(q.enqueue(ctx(b)), 1);
    ASSERT_EQ(q.enqueue(ctx(c)), 1);
    EXPECT_EQ(q.scanned(), "bca");

    clock_.advance_ms(9999);
    EXPECT_EQ(q.calls(), 0);
    clock_.advance_ms(1);
    ASSERT_TRUE(q.reach(1));
    EXPECT_EQ(q.order(), "b");
    clock_.advance_ms(20000);
    ASSERT_TRUE(q.reach(3));
    EXPECT_EQ(q.order(), "bca");
    EXPECT_EQ(q.scanned(), "");
    clock_.advance_ms(60000);
    EXPECT_EQ(q.calls(), 3);
}

TEST_F(TimeDelayQueueTest, EnqueueStampsNewRecordsAndRefusesQueuedOnes) {
    TestQueue q(due_compare, 5);
    Rec a{"a"};
    ASSERT_EQ(q.enqueue(ctx(a)), 1);
    EXPECT_EQ(a.stamped, 1);
    EXPECT_EQ(a.due, now() + 5);
    clock_.advance_ms(2000);
    EXPECT_EQ(q.enqueue(ctx(a)), 0);
    EXPECT_EQ(a.stamped, 1) << "a queued record is not stamped again";
    EXPECT_EQ(a.due, now() + 3);
    EXPECT_EQ(q.enqueue(nullptr), 0);
    clock_.advance_ms(3000);
    ASSERT_TRUE(q.reach(1));
}

TEST_F(TimeDelayQueueTest, DequeuedRecordsAreNotProcessed) {
    TestQueue q(due_compare, -1);
    Rec a{"a", now() + 1}, b{"b", now() + 2};
    q.enqueue(ctx(a));
    q.enqueue(ctx(b));
    EXPECT_EQ(q.dequeue(ctx(a)), 1);
    EXPECT_EQ(q.dequeue(ctx(a)), 0) << "no longer queued";
    Rec stranger{"x", now()};
    EXPECT_EQ(q.dequeue(ctx(stranger)), 0);
    clock_.advance_ms(2000);
    ASSERT_TRUE(q.reach(1));
    EXPECT_EQ(q.order(), "b");
}

// Records falling due together are processed in the comparator's order,
// whatever order their addresses are in (a trace replayed twice must print
// the same).
TEST_F(TimeDelayQueueTest, RecordsDueTogetherAreProcessedInTheComparatorsOrder) {
    TestQueue q(due_compare, -1);
    Rec recs[3] = {{"c", now() + 5}, {"b", now() + 5}, {"a", now() + 5}};
    for (Rec& r : recs) q.enqueue(ctx(r));
    clock_.advance_ms(5000);
    ASSERT_TRUE(q.reach(3));
    EXPECT_EQ(q.order(), "abc");
}

TEST_F(TimeDelayQueueTest, AnEarlierRecordIsProcessedAtItsOwnTime) {
    TestQueue q(due_compare, -1);
    Rec late{"l", now() + 100}, soon{"s", now() + 2};
    q.enqueue(ctx(late));
    clock_.advance_ms(1000);
    q.enqueue(ctx(soon));
    clock_.advance_ms(1000);
    ASSERT_TRUE(q.reach(1));
    EXPECT_EQ(q.order(), "s");
}

TEST_F(TimeDelayQueueTest, ARecordAlreadyDueIsProcessedPromptly) {
    TestQueue q(due_compare, -1);
    Rec past{"p", now() - 50};
    q.enqueue(ctx(past));
    ASSERT_TRUE(q.reach(1)) << "without the clock moving";
}

TEST_F(TimeDelayQueueTest, DueTimesCountEvenWhenTheOrderIsAnother) {
    // Ordered by id, "a" (due late) heads the queue; "b" must not wait for it.
    TestQueue q(id_compare, -1);
    Rec a{"a", now() + 100}, b{"b", now() + 5};
    q.enqueue(ctx(a));
    q.enqueue(ctx(b));
    EXPECT_EQ(q.scanned(), "ab");
    clock_.advance_ms(5000);
    ASSERT_TRUE(q.reach(1));
    EXPECT_EQ(q.order(), "b");
    EXPECT_EQ(q.scanned(), "a");
}

TEST_F(TimeDelayQueueTest, WithoutComparatorTheOrderIsByTimeStamp) {
    TestQueue q(nullptr, -1);
    Rec a{"a", now() + 9}, b{"b", now() + 3}, c{"c", now() + 6};
    q.enqueue(ctx(a));
    q.enqueue(ctx(b));
    q.enqueue(ctx(c));
    EXPECT_EQ(q.scanned(), "bca");
    EXPECT_EQ(q.dequeue(ctx(c)), 1);
    EXPECT_EQ(q.scanned(), "ba");
}

TEST_F(TimeDelayQueueTest, ARecordProcessLeavesIsTriedAgainASecondLater) {
    TestQueue q(due_compare, -1);
    q.keep_processed();
    Rec a{"a", now() + 1};
    q.enqueue(ctx(a));
    clock_.advance_ms(1000);
    ASSERT_TRUE(q.reach(1));
    // Not over and over while the clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(q.calls(), 1);
    clock_.advance_ms(1000);
    ASSERT_TRUE(q.reach(2));
    q.dequeue(ctx(a));
}

TEST_F(TimeDelayQueueTest, ScanHandsBothArgumentsToEitherCallbackForm) {
    TestQueue q(due_compare, -1);
    Rec a{"a", now() + 10}, b{"b", now() + 20};
    q.enqueue(ctx(b));
    q.enqueue(ctx(a));
    struct Seen {
        std::vector<Rec*> recs;
        void* second = nullptr;
    } seen;
    int marker = 0;
    q.scan(
        [](Context* c, void* s, void* extra) {
            static_cast<Seen*>(s)->recs.push_back(rec(c));
            static_cast<Seen*>(s)->second = extra;
        },
        &seen, &marker);
    ASSERT_EQ(seen.recs.size(), 2u);
    EXPECT_EQ(seen.recs[0], &a);
    EXPECT_EQ(seen.recs[1], &b);
    EXPECT_EQ(seen.second, &marker);
}

TEST_F(TimeDelayQueueTest, DestroyedWithRecordsPendingProcessesNothing) {
    Rec a{"a", now() + 1};
    {
        TimeDelayQueue* q = new TestQueue(due_compare, -1);
        q->enqueue(ctx(a));
        delete q;
    }
    clock_.advance_ms(5000);
    EXPECT_EQ(a.stamped, 1);
}

// A clock bound to a thread is that thread's alone, for the binding's life:
// nested bindings unwind in order, a null one binds none inside an outer one,
// and another thread meanwhile reads the process's clock.
TEST_F(TimeDelayQueueTest, ABoundClockIsTheBindingThreadsAlone) {
    ManualClock mine(1800000000), inner(1900000000);
    EXPECT_EQ(Timer::thread_clock(), &clock_);
    {
        TimerClock::Use use(&mine);
        EXPECT_EQ(Timer::thread_clock(), &mine);
        EXPECT_EQ(Timer::clock(), &clock_) << "the process's clock stays";
        TimerClock* elsewhere = nullptr;
        std::thread([&] { elsewhere = Timer::thread_clock(); }).join();
        EXPECT_EQ(elsewhere, &clock_);
        {
            TimerClock::Use nested(&inner);
            EXPECT_EQ(Timer::thread_clock(), &inner);
            {
                TimerClock::Use none(nullptr);
                EXPECT_EQ(Timer::thread_clock(), &clock_);
            }
            EXPECT_EQ(Timer::thread_clock(), &inner);
        }
        EXPECT_EQ(Timer::thread_clock(), &mine);
    }
    EXPECT_EQ(Timer::thread_clock(), &clock_);
}

// A driver that runs the queue itself on a thread with a clock of its own
// finds the records due by that clock (the stamps were taken by it too),
// whatever the process's clock says: on a thread bound to none the same
// records are not due yet.
TEST_F(TimeDelayQueueTest, ADriverOnABoundClockFindsRecordsDueByThatClock) {
    ManualClock mine(1800000000);
    TestQueue q(due_compare, 5);
    Rec a{"a"}, b{"b"};
    {
        TimerClock::Use use(&mine);
        ASSERT_EQ(q.enqueue(ctx(a)), 1);
        mine.advance_ms(3000);
        ASSERT_EQ(q.enqueue(ctx(b)), 1);
        mine.advance_ms(2000);
    }
    EXPECT_EQ(a.due, 1800000005) << "stamped by the enqueuing thread's clock";
    EXPECT_EQ(b.due, 1800000008);
    q.IntervalAction();
    EXPECT_EQ(q.calls(), 0) << "not due by the process's clock";
    std::thread([&] {
        TimerClock::Use use(&mine);
        q.IntervalAction();
    }).join();
    EXPECT_EQ(q.order(), "a");
    EXPECT_EQ(q.processed_on(), &mine);
    EXPECT_EQ(q.scanned(), "b");
    q.dequeue(ctx(b));
}

// The queue's own thread binds no clock: a record due already by the clock
// of the thread that queued it wakes the queue at once, but its own thread
// finds it due only by the process's clock (a replay, which runs its queues
// itself, relies on it: no record is taken behind its back).
TEST_F(TimeDelayQueueTest, TheQueuesOwnThreadFindsRecordsDueByTheProcesssClock) {
    ManualClock mine(1800000000);
    TestQueue q(due_compare, -1);
    Rec a{"a", now() + 5};
    {
        TimerClock::Use use(&mine);
        ASSERT_EQ(q.enqueue(ctx(a)), 1);
    }
    ASSERT_TRUE(timers_armed());
    clock_.advance_ms(5000);
    ASSERT_TRUE(q.reach(1));
    EXPECT_EQ(q.order(), "a");
    EXPECT_EQ(q.processed_on(), &clock_);
}
