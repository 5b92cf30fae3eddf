// Read/write locks park their waiters on a process-wide table of stripes
// chosen by the lock's address.  These tests show that locks sharing a
// stripe stay independent, that the locks' rules hold with waiters parked
// beside other locks' waiters, and that a record may go as soon as its
// waiter holds its lock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "thread/Semaphore.h"

namespace {

// Two built read/write locks that park their waiters on the same stripe.
struct StripeMates {
    std::vector<std::unique_ptr<Semaphore>> made;
    Semaphore* a = nullptr;
    Semaphore* b = nullptr;
    std::size_t stripe = 0;

    StripeMates() {
        // More locks than stripes would make a pair certain; a few dozen
        // usually do.
        for (int i = 0; i < 5000 && !a; ++i) {
            made.push_back(std::make_unique<Semaphore>(1, 0));
            const std::size_t s = lock_stripe(*made.back());
            for (std::size_t j = 0; j + 1 < made.size(); ++j)
                if (lock_stripe(*made[j]) == s) {
                    a = made[j].get();
                    b = made.back().get();
                    stripe = s;
                    break;
                }
        }
    }
    int parked() const { return lock_stripe_parked(stripe); }
};


// Every form of hold on `lock`, taken and given back, `rounds` times.
void every_hold(Semaphore& lock, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        lock.p();
        lock.v();
        lock.pr();
        lock.pr();
        lock.v();
        lock.v();
        lock.pr_promote();
        lock.promote();
        lock.demote();
        lock.v();
    }
}

}  // namespace

TEST(LockStripes, LocksSharingAStripeDoNotWaitOnEachOther) {
    StripeMates m;
    ASSERT_NE(m.a, nullptr) << "no two locks share a stripe";
    Semaphore& a = *m.a;
    Semaphore& b = *m.b;

    a.p();
    Taker writer([&] { a.p(); });
    ASSERT_TRUE(eventually([&] { return m.parked() == 1; }));

    // b is free: every hold on it goes through, though a's waiter is parked
    // on the same stripe and is woken by each of b's releases.
    std::atomic<bool> done{false};
    std::thread user([&] {
        every_hold(b, 500);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); })) << "a lock waited on its stripe-mate";
    user.join();
    EXPECT_FALSE(writer.holds) << "a's waiter got in while a is held";
    EXPECT_EQ(m.parked(), 1);

    // A waiter of b is served by b's release while a's waiter stays.
    b.pr();
    Taker b_writer([&] { b.p(); });
    ASSERT_TRUE(eventually([&] { return m.parked() == 2; }));
    b.v();
    ASSERT_TRUE(eventually([&] { return b_writer.holds.load(); }));
    EXPECT_EQ(m.parked(), 1);
    EXPECT_FALSE(writer.holds);
    EXPECT_STREQ(b.internal()->state(), "Exclusive");
    b.v();  // b's writer's hold, given back for it

    a.v();
    ASSERT_TRUE(eventually([&] { return writer.holds.load(); }));
    a.v();
    EXPECT_EQ(m.parked(), 0);
    EXPECT_STREQ(a.internal()->state(), "Unlocked");
    EXPECT_STREQ(b.internal()->state(), "Unlocked");
}

TEST(LockStripes, WaitingWriterKeepsNewReadersOutWhileTheStripeIsBusy) {
    StripeMates m;
    ASSERT_NE(m.a, nullptr) << "no two locks share a stripe";
    Semaphore& a = *m.a;
    Semaphore& b = *m.b;

    a.pr();
    Taker writer([&] { a.p(); });
    ASSERT_TRUE(eventually([&] { return a.internal()->waiting_writers() == 1 && m.parked() == 1; }));
    // A new reader parks: the waiting writer keeps it out.
    Taker reader([&] { a.pr(); });
    ASSERT_TRUE(eventually([&] { return m.parked() == 2; }));
    // Releases of the stripe-mate wake both; both wait on.
    every_hold(b, 50);
    EXPECT_EQ(m.parked(), 2);
    EXPECT_FALSE(writer.holds);
    EXPECT_FALSE(reader.holds);
    EXPECT_EQ(a.internal()->reader_count(), 1);

    a.v();
    ASSERT_TRUE(eventually([&] { return writer.holds.load(); }));
    EXPECT_FALSE(reader.holds) << "the reader went before the waiting writer";
    EXPECT_STREQ(a.internal()->state(), "Exclusive");
    EXPECT_EQ(a.internal()->waiting_writers(), 0);
    EXPECT_EQ(m.parked(), 1);

    a.v();  // the writer's hold
    ASSERT_TRUE(eventually([&] { return reader.holds.load(); }));
    EXPECT_EQ(a.internal()->value(), -1);
    a.v();
    EXPECT_EQ(a.internal()->value(), 1);
    EXPECT_EQ(m.parked(), 0);
}

// A thread that waited for a record's lock may destroy the record as soon as
// it holds the lock; the release that let it in must be over by then (the
// address and thread sanitizers see a release that still touches the lock).
TEST(LockStripes, ARecordMayGoAsSoonAsItsWaiterHoldsTheLock) {
    struct Record {
        long payload = 0;
        Semaphore lock{1, 0};
    };
    enum Wait { EXCLUSIVE, SHARED, PROMOTION };
    for (Wait wait : {EXCLUSIVE, SHARED, PROMOTION}) {
        SCOPED_TRACE(wait);
        for (int i = 0; i < 100; ++i) {
            auto* r = new Record;
            const std::size_t stripe = lock_stripe(r->lock);
            std::atomic<bool> held{false};
            if (wait == PROMOTION) r->lock.pr_promote();
            std::thread releaser([r, stripe, wait, &held] {
                if (wait == PROMOTION)
                    r->lock.pr();
                else
                    r->lock.p();
                held = true;
                // Mostly the waiter is parked by now; the wait is bounded and
                // the release is sound either way.
                eventually([&] { return lock_stripe_parked(stripe) > 0; }, 2000);
                r->lock.v();
            });
            ASSERT_TRUE(eventually([&] { return held.load(); }));
            switch (wait) {
            case EXCLUSIVE: r->lock.p(); break;
            case SHARED: r->lock.pr(); break;
            case PROMOTION: EXPECT_EQ(r->lock.promote(), 0); break;
            }
            r->payload = 1;
            delete r;
            releaser.join();
        }
    }
}

// Many locks (more than there are stripes, so many share one) and threads
// taking every kind of hold, some locks hot and most cold.  Each record
// keeps two counts that only its exclusive holders change together: a
// shared holder must always see them equal.
TEST(LockStripes, ManyLocksAndThreadsKeepTheirRecordsConsistent) {
    struct Record {
        Semaphore lock{1, 0};
        long count = 0;
        long shadow = 0;
    };
    constexpr int kRecords = 3000;
    constexpr int kThreads = 8;
    constexpr int kOps = 4000;
    std::vector<Record> records(kRecords);
    std::atomic<long> writes{0};
    std::atomic<long> torn{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
            auto next = [&x] {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                return x;
            };
            for (int i = 0; i < kOps; ++i) {
                const std::uint64_t n = next();
                Record& r = records[(n & 3) == 0 ? (n >> 8) % kRecords : (n >> 8) % 16];
                switch ((n >> 4) % 3) {
                case 0:
                    r.lock.p();
                    ++r.count;
                    ++r.shadow;
                    r.lock.v();
                    ++writes;
                    break;
                case 1:
                    r.lock.pr();
                    if (r.count != r.shadow) ++torn;
                    r.lock.v();
                    break;
                default:
                    r.lock.pr_promote();
                    if (r.count != r.shadow) ++torn;
                    if (r.lock.promote() != 0) {
                        ++refused;
                    } else {
                        ++r.count;
                        ++r.shadow;
                        ++writes;
                        if (r.lock.demote() != 0) ++refused;
                        if (r.count != r.shadow) ++torn;
                    }
                    r.lock.v();
                    break;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(refused.load(), 0) << "the one promotable reader was refused";
    long total = 0;
    int left_held = 0;
    for (Record& r : records) {
        total += r.count;
        if (r.lock.internal()->value() != 1 || r.lock.internal()->waiting_writers() != 0) ++left_held;
    }
    EXPECT_EQ(total, writes.load());
    EXPECT_EQ(left_held, 0);
}

// A lock made with an initial value other than 1 shows it while free.
TEST(LockStripes, AnInitialValueOtherThanOneIsKept) {
    for (int initial : {2, 7, 1 << 30}) {
        Semaphore lock(initial, 0, Semaphore::ON_FIRST_USE);
        EXPECT_EQ(lock.internal()->value(), initial);
        lock.pr();
        EXPECT_EQ(lock.internal()->value(), -1);
        lock.v();
        lock.p();
        EXPECT_EQ(lock.internal()->value(), 0);
        lock.v();
        EXPECT_EQ(lock.internal()->value(), initial);
    }
}

// A stripe is made by the first lock that needs it.  Threads let go at once
// on one new lock race to make its stripe: exactly one may, and every other
// must wait for it and then park on the same stripe, or a holder would be
// let in beside another (the count comes short) or a waiter never woken
// (the test hangs).  Each test runs in a process of its own, so the lock's
// stripe is not made yet unless the start-up took a lock on it.
TEST(LockStripes, ThreadsFirstUsingAStripeTogetherShareOneStripe) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 2000;
    // Kept to the end, so that each trial's lock is at a new address (most
    // likely on a stripe not made yet).
    std::vector<std::unique_ptr<Semaphore>> locks;
    for (int trial = 0; trial < 8; ++trial) {
        locks.push_back(std::make_unique<Semaphore>(1, 0));
        Semaphore& lock = *locks.back();
        long count = 0;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    lock.p();
                    ++count;
                    lock.v();
                }
            });
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(count, static_cast<long>(kThreads) * kRounds) << "trial " << trial;
        EXPECT_EQ(lock_stripe_parked(lock_stripe(lock)), 0) << "trial " << trial;
    }
}
