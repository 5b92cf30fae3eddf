/*
 * Tests one semaphore type in two uses: made with 1 it is a read/write lock, made with 0 it counts
 * posts. Helper threads take holds or block, while the main thread waits until they are seen
 * waiting and then checks state, readers and value through internal(). Shared and exclusive holds
 * are both given back with v(), and the main thread often releases a hold that a Taker's thread
 * took, so the number of v() calls must match the holds of all threads together. The last tests
 * cover a replaced release, a semaphore without its implementation and the helpers that log each
 * locking step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "log/LogCapture.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

namespace {

struct LockView {
    // A std::string, so that EXPECT_EQ compares the text. Two C strings would be compared by
    // address.
    std::string state;
    int readers;
    // For a lock made with 1: 1 when free, 0 when held exclusively, and minus the number of shared
    // holds otherwise, so two readers give -2. For a counting semaphore it is the number of posts
    // not yet taken.
    int value;
};

// The three readings are separate calls, not one snapshot. They fit together only while no other
// thread is changing the lock.
LockView view(Semaphore& s) {
    return {s.internal()->state(), s.internal()->reader_count(), s.internal()->value()};
}


// Long enough for a blocked thread to have got the counting semaphore had it
// not been blocked (it has no stripe to show its waiters on).
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(ReadWriteLock, StateValueAndHoldersFollowTheHolds) {
    Semaphore lock(1, 0);
    EXPECT_EQ(view(lock).state, "Unlocked");
    EXPECT_EQ(view(lock).value, 1);
    ASSERT_EQ(lock.pr(), 0);
    // Holds are counted, not threads: the same thread taking the lock twice makes two readers and
    // owes two releases.
    ASSERT_EQ(lock.pr(), 0);
    EXPECT_EQ(view(lock).state, "Shared");
    EXPECT_EQ(view(lock).readers, 2);
    EXPECT_EQ(view(lock).value, -2);
    EXPECT_EQ(lock.v(), 0);
    EXPECT_EQ(lock.v(), 0);
    ASSERT_EQ(lock.p(), 0);
    EXPECT_EQ(view(lock).state, "Exclusive");
    EXPECT_EQ(view(lock).readers, 0);
    EXPECT_EQ(view(lock).value, 0);
    EXPECT_EQ(lock.v(), 0);
    EXPECT_EQ(view(lock).state, "Unlocked");
    // Releasing a free lock is refused and changes nothing.
    EXPECT_EQ(lock.v(), -1);
    EXPECT_EQ(view(lock).value, 1);
}

// The exclusive hold is the caller's only while the caller has it: not
// while it reads, not on another thread, not once it is demoted or given up.
TEST(ReadWriteLock, HeldExclusivelyHereNamesOnlyTheWritingThread) {
    Semaphore lock(1, 0);
    SemInternal* in = lock.internal();
    EXPECT_FALSE(in->held_exclusively_here());
    ASSERT_EQ(lock.pr_promote(), 0);
    EXPECT_FALSE(in->held_exclusively_here()) << "a promotable shared hold";
    // Succeeds at once because the caller's own shared hold is the only one. Another reader would
    // make it wait.
    ASSERT_EQ(lock.promote(), 0);
    EXPECT_TRUE(in->held_exclusively_here());
    bool elsewhere = true;
    // The thread is joined within the same statement, so the plain bool is written before it is
    // read.
    std::thread([&] { elsewhere = in->held_exclusively_here(); }).join();
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(lock.demote(), 0);
    EXPECT_FALSE(in->held_exclusively_here()) << "demoted";
    EXPECT_EQ(lock.v(), 0);
    ASSERT_EQ(lock.p(), 0);
    EXPECT_TRUE(in->held_exclusively_here());
    EXPECT_EQ(lock.v(), 0);
    EXPECT_FALSE(in->held_exclusively_here());
    Semaphore counting(0, 0);
    // The post has to come first: the count starts at 0, and p() would block this thread with
    // nobody left to post.
    ASSERT_EQ(counting.v(), 0);
    ASSERT_EQ(counting.p(), 0);
    EXPECT_FALSE(counting.internal()->held_exclusively_here()) << "a counting semaphore has no holder";
}

TEST(ReadWriteLock, ExclusiveHoldKeepsOutWritersAndReaders) {
    Semaphore lock(1, 0);
    lock.p();
    Taker writer([&] { lock.p(); });
    Taker reader([&] { lock.pr(); });
    // Both helpers must be seen waiting before the release. Otherwise holds could be false merely
    // because a thread had not started yet.
    ASSERT_TRUE(threads_waiting_for(lock, 2));
    EXPECT_FALSE(writer.holds);
    EXPECT_FALSE(reader.holds);
    lock.v();
    ASSERT_TRUE(eventually([&] { return writer.holds || reader.holds; }));
    // Only one of them got in; the other follows once that one leaves.
    EXPECT_NE(writer.holds.load(), reader.holds.load());
    // Gives back the hold of whichever helper got in, as the test does not fix the order. The flag
    // stays true after that release, which is why both can be true below.
    lock.v();
    ASSERT_TRUE(eventually([&] { return writer.holds && reader.holds; }));
    lock.v();
}

TEST(ReadWriteLock, SharedHoldersRunTogether) {
    Semaphore lock(1, 0);
    constexpr int kReaders = 6;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            lock.pr();
            int now = ++inside;
            int seen = most.load();
            // Raises most to now unless another reader has already stored more. With now 3 and
            // seen 2, if another thread stores 4 first, the exchange fails, seen becomes 4 and the
            // loop ends with 4 kept.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            // Stay until every reader is in: they can only all be in together.
            eventually([&] { return most.load() == kReaders; });
            --inside;
            lock.v();
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(most.load(), kReaders);
    EXPECT_EQ(view(lock).state, "Unlocked");
}

TEST(ReadWriteLock, WaitingWriterGoesBeforeNewReaders) {
    Semaphore lock(1, 0);
    lock.pr();
    Taker writer([&] { lock.p(); });
    // The reader comes only once the writer waits.
    ASSERT_TRUE(eventually([&] { return lock.internal()->waiting_writers() == 1; }));
    EXPECT_FALSE(writer.holds);
    Taker reader([&] { lock.pr(); });
    ASSERT_TRUE(threads_waiting_for(lock, 2)) << "a new reader passed a waiting writer";
    EXPECT_FALSE(reader.holds) << "a new reader passed a waiting writer";
    // This was the only shared hold, so the lock is free with a writer and a reader both waiting,
    // and the writer must be the one let in.
    lock.v();
    ASSERT_TRUE(eventually([&] { return writer.holds.load(); }));
    EXPECT_FALSE(reader.holds);
    // Gives back the writer's hold, which lets the reader in. The last v() is for the reader.
    lock.v();
    ASSERT_TRUE(eventually([&] { return reader.holds.load(); }));
    lock.v();
}

TEST(ReadWriteLock, ManyThreadsUpdateUnderTheLock) {
    Semaphore lock(1, 0);
    long counter = 0;  // plain: the lock alone keeps the updates apart
    long reads_ok = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    lock.p();
                    ++counter;
                    lock.v();
                } else {
                    lock.pr();
                    long seen = counter;
                    // The shared hold must go before p() is called below: a writer waits for all
                    // readers to leave, so the thread would wait for itself.
                    lock.v();
                    // True on each pass, since counter starts at 0 and only grows. The four odd
                    // threads therefore add 2000 each to reads_ok, 8000 in all, as the four even
                    // ones do to counter.
                    if (seen >= 0) {
                        lock.p();
                        ++reads_ok;
                        lock.v();
                    }
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 4 * 2000);
    EXPECT_EQ(reads_ok, 4 * 2000);
}

TEST(ReadWriteLock, OnlyOnePromotableHoldAtATime) {
    Semaphore lock(1, 0);
    ASSERT_EQ(lock.pr_promote(), 0);
    std::atomic<bool> promoted{false};
    Taker second([&] {
        lock.pr_promote();
        // Stored as a result rather than assumed: promote() answers -1 when refused, and the flag
        // then stays false.
        promoted = lock.promote() == 0;
        lock.v();
    });
    // Plain readers still get in beside the promotable one.
    std::atomic<bool> reading{false}, leave{false};
    std::thread reader([&] {
        lock.pr();
        reading = true;
        eventually([&] { return leave.load(); });
        lock.v();
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    // The one waiter is the second promotable hold, since the plain reader is known to be inside
    // by now.
    ASSERT_TRUE(threads_waiting_for(lock, 1));
    EXPECT_FALSE(second.holds);
    EXPECT_EQ(view(lock).readers, 2);
    // The plain reader leaves first, to show that the second thread is held back by our promotable
    // hold and not by the number of readers.
    leave = true;
    reader.join();
    EXPECT_FALSE(second.holds);
    lock.v();  // ours: the promotable slot is free
    ASSERT_TRUE(eventually([&] { return second.holds.load(); }));
    second.thread.join();
    EXPECT_TRUE(promoted);
    EXPECT_EQ(view(lock).state, "Unlocked");
}

TEST(ReadWriteLock, DemoteLetsReadersInAndKeepsWritersOut) {
    Semaphore lock(1, 0);
    lock.pr_promote();
    ASSERT_EQ(lock.promote(), 0);
    EXPECT_EQ(view(lock).state, "Exclusive");
    // Turns the exclusive hold into a shared one without freeing the lock between, so one v() is
    // still owed for it.
    ASSERT_EQ(lock.demote(), 0);
    EXPECT_EQ(view(lock).state, "Shared");
    EXPECT_EQ(view(lock).readers, 1);
    Taker reader([&] { lock.pr(); });
    ASSERT_TRUE(eventually([&] { return reader.holds.load(); }));
    Taker writer([&] { lock.p(); });
    ASSERT_TRUE(threads_waiting_for(lock, 1));
    EXPECT_FALSE(writer.holds);
    // Two releases, one for our demoted hold and one for the reader's. The writer can enter only
    // after both.
    lock.v();
    lock.v();
    ASSERT_TRUE(eventually([&] { return writer.holds.load(); }));
    lock.v();
}

TEST(ReadWriteLock, PromoteWaitsUntilOtherReadersLeave) {
    Semaphore lock(1, 0);
    lock.pr();  // another reader
    std::atomic<bool> promoted{false};
    std::thread promoter([&] {
        lock.pr_promote();
        lock.promote();
        promoted = true;
        lock.v();
    });
    // The waiter must be inside promote(), because pr_promote() gets in beside a plain shared
    // hold.
    ASSERT_TRUE(threads_waiting_for(lock, 1));
    EXPECT_FALSE(promoted);
    lock.v();
    promoter.join();
    EXPECT_TRUE(promoted);
    EXPECT_EQ(view(lock).state, "Unlocked");
}

TEST(ReadWriteLock, RefusedPromotionsAndDemotions) {
    Semaphore lock(1, 0);
    EXPECT_EQ(lock.promote(), -1) << "promote without a hold";
    EXPECT_EQ(lock.demote(), -1) << "demote without the exclusive hold";
    lock.pr();
    // A shared hold is not enough for demote(). The refusal leaves that hold in place, so the v()
    // below is still owed.
    EXPECT_EQ(lock.demote(), -1);
    lock.v();

    // Another thread is already promoting: a second promotion would wait
    // forever, so it is refused and the caller keeps its shared hold.
    lock.pr();
    std::atomic<bool> promoted{false};
    std::thread first([&] {
        lock.pr_promote();
        lock.promote();
        promoted = true;
        lock.v();
    });
    ASSERT_TRUE(threads_waiting_for(lock, 1)) << "the first promotion waits for our shared hold";
    // Both threads have shared holds here. If this call waited too, each would be waiting for the
    // other's hold to go.
    EXPECT_EQ(lock.promote(), -1);
    // Our hold and the promoting thread's: the refusal took neither away. Giving ours up next is
    // what lets the first promotion finish.
    EXPECT_EQ(view(lock).readers, 2);
    lock.v();
    first.join();
    EXPECT_TRUE(promoted);
}

TEST(ReadWriteLock, ReleaseOnBehalfOfAThreadFreesItsPromotableHold) {
    Semaphore lock(1, 0);
    std::atomic<Thread*> holder{nullptr};
    std::atomic<bool> done{false};
    std::thread t([&] {
        lock.pr_promote();
        holder = Thread::current();
        // Keeps the helper running while its hold is released from the main thread, which names it
        // by the Thread it published.
        eventually([&] { return done.load(); });
    });
    ASSERT_TRUE(eventually([&] { return holder.load() != nullptr; }));
    // A plain shared hold of our own keeps the lock in use throughout. Readers go from 2 to 1 with
    // the release on the helper's behalf, and back to 2 when the second promotable hold is taken.
    lock.pr();
    ASSERT_EQ(lock.v(holder.load()), 0);  // the helper's promotable hold
    // The promotable slot is free again, so this does not block.
    Taker second([&] { lock.pr_promote(); });
    ASSERT_TRUE(eventually([&] { return second.holds.load(); }));
    EXPECT_EQ(view(lock).readers, 2);
    lock.v();
    lock.v();
    done = true;
    t.join();
}

TEST(CountingSemaphore, PostsAreCountedAndWaitsTakeThem) {
    Semaphore sem(0, 0);
    // A counting semaphore has its own state words: "Locked" with no post to take and "Unlocked"
    // with at least one.
    EXPECT_EQ(view(sem).state, "Locked");
    EXPECT_EQ(view(sem).value, 0);
    sem.v();
    sem.v();
    EXPECT_EQ(view(sem).value, 2);
    EXPECT_EQ(view(sem).state, "Unlocked");
    sem.p();
    sem.pr();  // the shared form is a plain wait here
    EXPECT_EQ(view(sem).value, 0);
    // pr() took a post as p() does and left no shared hold behind, so no reader is counted.
    EXPECT_EQ(view(sem).readers, 0);

    Taker waiter([&] { sem.p(); });
    settle();
    EXPECT_FALSE(waiter.holds);
    sem.post_ready();  // posting it as an event releases it
    ASSERT_TRUE(eventually([&] { return waiter.holds.load(); }));
    // The waiter has used up the post that woke it, so nothing is left for a later p().
    EXPECT_EQ(view(sem).value, 0);
}

// A waiter may destroy the semaphore as soon as its wait returns (it waited
// for work it handed to another thread); the post must be over by then.
// The thread sanitizer sees a post that still touches the semaphore.
TEST(CountingSemaphore, TheWaiterMayDestroyItOnceItsWaitReturns) {
    // Repeated because the overlap depends on timing: p() has to return while the poster is still
    // finishing v().
    for (int i = 0; i < 200; ++i) {
        auto* sem = new Semaphore(0, 0);
        std::thread poster([sem] { sem->v(); });
        sem->p();
        // Deleted before the join on purpose. Joining first would make sure v() was over and the
        // test would show nothing.
        delete sem;
        poster.join();
    }
}

namespace {

struct CountingRelease : Semaphore {
    CountingRelease() : Semaphore(1, 0) {}
    // Counts the releases that come through the virtual call and then does the real one, so the
    // lock still ends up free.
    int v() override {
        ++releases;
        return Semaphore::v();
    }
    int releases = 0;
};

struct WithoutImpl : Semaphore {
    // The base constructor has already built the lock; discarding it leaves an object whose
    // operations have nothing to work on.
    WithoutImpl() : Semaphore(1, 0) { discard_lock(); }
};

}  // namespace

TEST(Semaphore, PostReadyReleasesThroughTheOverridableRelease) {
    CountingRelease lock;
    lock.p();
    lock.post_ready();
    // Stays 0 if post_ready() releases the lock without going through the virtual v(), even though
    // the lock would then be free as well.
    EXPECT_EQ(lock.releases, 1);
    EXPECT_EQ(view(lock).state, "Unlocked");
}

TEST(Semaphore, WithoutImplementationOperationsFailAndDestructionIsHarmless) {
    auto* s = new WithoutImpl;
    // Each operation must answer -1 at once, neither blocking nor reaching for the implementation
    // that was discarded.
    EXPECT_EQ(s->p(), -1);
    EXPECT_EQ(s->pr(), -1);
    EXPECT_EQ(s->v(), -1);
    EXPECT_EQ(s->promote(), -1);
    delete s;  // must not touch the missing implementation
}

// ---------------------------------------------------------------------------
// Traced lock helpers

TEST(LockTrace, TracesEveryStepUnderLocking) {
    Semaphore lock(1, 0);
    LogCapture log(D_ALWAYS | D_LOCKING);
    read_lock(lock, "void f()", "serverpath");
    release_lock(lock, "void f()", "serverpath");
    write_lock(lock, "int g(int)", "Update Queues");
    release_lock(lock, "int g(int)", "Update Queues");
    // Taking a lock logs two lines, the state before the attempt and the state once held. A
    // release logs one line before it lets go, so it still shows the hold, such as "Shared, 1
    // shared locks". Two takes and two releases make six lines.
    EXPECT_EQ(log.text(),
              "LOCK: (void f()) Attempting to lock serverpath for read.  Current state is Unlocked, 0 shared locks\n"
              "void f() : Got serverpath read lock.  state = Shared, 1 shared locks\n"
              "LOCK: (void f()) Releasing lock on serverpath.  state = Shared, 1 shared locks\n"
              "LOCK: (int g(int)) Attempting to lock Update Queues for write.  Current state is Unlocked, 0 shared locks\n"
              "int g(int) : Got Update Queues write lock.  state = Exclusive, 0 shared locks\n"
              "LOCK: (int g(int)) Releasing lock on Update Queues.  state = Exclusive, 0 shared locks\n");
    EXPECT_EQ(view(lock).state, "Unlocked");
}

TEST(LockTrace, SilentWithoutLockingButStillLocks) {
    Semaphore lock(1, 0);
    // D_LOCKING is left out of the mask, and D_FULLDEBUG must not bring the lock lines in by
    // itself.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The helpers hand back the lock's own result, 0 for success, whether or not they log.
    EXPECT_EQ(write_lock(lock, "void f()", "L"), 0);
    EXPECT_EQ(view(lock).state, "Exclusive");
    EXPECT_EQ(release_lock(lock, "void f()", "L"), 0);
    EXPECT_EQ(read_lock(lock, "void f()", "L"), 0);
    EXPECT_EQ(view(lock).readers, 1);
    EXPECT_EQ(release_lock(lock, "void f()", "L"), 0);
    EXPECT_EQ(log.text(), "");
}
