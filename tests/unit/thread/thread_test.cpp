/*
 * Tests Thread's static interface: starting threads, each thread's own object, the control lock
 * and signal handling. The started functions record what they see in a struct on the test's stack
 * and post its event last, so a test waits for that event before it reads the struct. The
 * running-thread count is shared by the whole process, so tests that check it first wait until no
 * library thread runs. Signal actions are process-wide as well, so the handler test puts the
 * default back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "ThreadTestSupport.h"
#include "log/LogCapture.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace {

const char* const kStart1 = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char* const kStart2 =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// number starts at -1, a value no successful start returns, so a function that did not run cannot
// pass for one that did.
struct Seen {
    Event done;
    std::atomic<int> number{-1};
    std::string name;
    void* second = nullptr;
};

void note_self(void* arg) {
    Seen* seen = static_cast<Seen*>(arg);
    seen->number = Thread::current()->number();
    seen->name = Thread::current()->name().chars();
    // Posting comes last: name is a plain string that the test reads without a lock once wait
    // returns, and the Seen may be gone soon after.
    seen->done.post_ready();
}

void note_two(void* arg, void* second) {
    Seen* seen = static_cast<Seen*>(arg);
    // Stored before note_self, which posts the event; stored later, the test could read second too
    // early.
    seen->second = second;
    note_self(arg);
}

void no_threads_left() {
    // A thread posts its event while it still runs, so the count reaches 0 some time after wait
    // returns and has to be polled.
    ASSERT_TRUE(eventually([] { return Thread::running_threads() == 0; }));
}

}  // namespace

TEST(Thread, StartRunsTheFunctionOnANumberedThreadOfItsOwn) {
    no_threads_left();
    Seen one, two;
    int marker = 0;
    const int n1 = Thread::start(Thread::default_attrs, note_self, &one, 1, "worker");
    const int n2 = Thread::start(Thread::default_attrs, note_two, &two, &marker, 1, nullptr);
    ASSERT_GE(n1, 0);
    ASSERT_GE(n2, 0);
    EXPECT_NE(n1, n2);
    one.done.wait();
    two.done.wait();
    EXPECT_EQ(one.number, n1);
    EXPECT_EQ(one.name, "worker");
    EXPECT_EQ(two.number, n2);
    EXPECT_EQ(two.name, "");
    EXPECT_EQ(two.second, &marker);
    no_threads_left();
}

TEST(Thread, StartLogsTheNewThreadOnlyUnderThreadDebugging) {
    no_threads_left();
    {
        LogCapture log(D_ALWAYS | D_THREAD);
        Seen a, b;
        Thread::start(Thread::default_attrs, note_self, &a, 1, "a");
        a.done.wait();
        // Without this wait the first thread could still be counted when the second starts, and
        // the second line would read 2 instead of 1.
        no_threads_left();
        int marker = 0;
        Thread::start(Thread::default_attrs, note_two, &b, &marker, 1, "b");
        b.done.wait();
        no_threads_left();
        EXPECT_EQ(log.text(), std::string(kStart1) +
                                  ": Allocated new thread, running thread count = 1\n" +
                                  kStart2 + ": Allocated new thread, running thread count = 1\n");
    }
    {
        LogCapture log(D_ALWAYS);
        Seen c;
        Thread::start(Thread::default_attrs, note_self, &c, 1, "c");
        c.done.wait();
        EXPECT_EQ(log.text(), "");
    }
    no_threads_left();
}

TEST(Thread, AFailedStartAnswersTheNegatedErrorAndLogsIt) {
    no_threads_left();
    LogCapture log(D_ALWAYS);
    ThreadAttrs tiny;
    tiny.stack_size = 1;  // below any system's minimum
    // Its event is not waited for: the start fails, so note_self does not run and nothing would
    // post it.
    Seen never;
    const int rc = Thread::start(tiny, note_self, &never, 1, "never");
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(Thread::running_threads(), 0);
    EXPECT_EQ(log.text(), std::string(kStart1) +
                              ": Unable to allocate thread, running thread count = 0.  Reason is " +
                              std::strerror(EINVAL) + "\n");
}

TEST(Thread, EveryThreadHasItsOwnObjectAndTransaction) {
    ASSERT_NE(Thread::origin_thread, nullptr);
    EXPECT_EQ(Thread::current(), Thread::origin_thread) << "the test runs on the loading thread";
    int mine = 0, theirs = 0;
    Thread::current()->set_transaction(&mine);
    Thread* other = nullptr;
    // Starts non-null so that the null expected below can only come from the new thread's own
    // transaction().
    void* other_before = &theirs;
    std::thread t([&] {
        other = Thread::current();
        EXPECT_EQ(Thread::current(), other);
        other_before = other->transaction();
        other->set_transaction(&theirs);
        EXPECT_EQ(other->transaction(), &theirs);
    });
    t.join();
    EXPECT_NE(other, Thread::origin_thread);
    EXPECT_EQ(other_before, nullptr);
    EXPECT_EQ(Thread::current()->transaction(), &mine);
    // mine is a local, so the origin thread's object must not keep its address after the test.
    Thread::current()->set_transaction(nullptr);
}

TEST(ThreadControl, GainAndLoseAreHarmlessWhenRepeated) {
    EXPECT_EQ(Thread::loseControl(), 0) << "not held";
    EXPECT_EQ(Thread::gainControl(), 1);
    EXPECT_TRUE(Thread::current()->holds_control());
    EXPECT_EQ(Thread::gainControl(), 1) << "held already: no self-deadlock";
    // One release undoes both gains: the hold is not counted, so the next loseControl answers 0.
    EXPECT_EQ(Thread::loseControl(), 1);
    EXPECT_FALSE(Thread::current()->holds_control());
    EXPECT_EQ(Thread::loseControl(), 0);
}

TEST(ThreadControl, OneThreadAtATime) {
    ASSERT_EQ(Thread::gainControl(), 1);
    std::atomic<bool> got{false};
    std::thread other([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    // Gives the other thread time to reach gainControl. A slow start cannot fail the test, since
    // got is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    Thread::loseControl();
    other.join();
    EXPECT_TRUE(got);
}

TEST(ThreadControl, AThreadThatEndsHoldingTheLockGivesItUp) {
    std::thread holder([] { Thread::gainControl(); });
    holder.join();
    std::atomic<bool> got{false};
    std::thread taker([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    taker.detach();  // if the lock were lost, this thread would never end
    EXPECT_TRUE(eventually([&] { return got.load(); }));
}

namespace {
std::atomic<int> usr1_count{0};
std::atomic<bool> usr1_on_other_thread{false};
std::thread::id test_thread;
void on_usr1() {
    // Set before the count goes up, so a test that sees the new count also sees this flag.
    usr1_on_other_thread = std::this_thread::get_id() != test_thread;
    ++usr1_count;
}
}  // namespace

TEST(ThreadSignals, RegisteredHandlerRunsOnALibraryThread) {
    // A plain variable, so it is written before the handler that reads it is registered.
    test_thread = std::this_thread::get_id();
    const int before = usr1_count.load();
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, on_usr1), 0);
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(eventually([&] { return usr1_count.load() == before + 1; }));
    EXPECT_TRUE(usr1_on_other_thread);

    // A null handler puts the default action back.
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, nullptr), 0);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(ThreadSignals, UncatchableSignalsAreRefused) {
    // 0 and -1 are no signals, the system lets no process catch SIGKILL or SIGSTOP, and NSIG lies
    // just past the highest signal number.
    for (int signo : {0, -1, SIGKILL, SIGSTOP, NSIG, 1000})
        EXPECT_EQ(Thread::register_signal_handler(signo, on_usr1), -1) << signo;
}

namespace {
struct MaskSeen {
    Event done;
    sigset_t mask;
};

void note_mask(void* arg) {
    MaskSeen* seen = static_cast<MaskSeen*>(arg);
    // With a null set the call changes nothing and SIG_BLOCK is ignored; it just reads the calling
    // thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &seen->mask);
    seen->done.post_ready();
}
}  // namespace

// Process-directed signals must reach a thread that outlives them: the
// library's threads start with them blocked, the starter's mask is kept.
TEST(ThreadSignals, LibraryThreadsStartWithTheProcessSignalsBlocked) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    MaskSeen seen;
    ASSERT_GE(Thread::start(Thread::default_attrs, note_mask, &seen, 0, "mask"), 0);
    seen.done.wait();
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD})
        EXPECT_EQ(sigismember(&seen.mask, signo), 1) << signo;
    // SIGPIPE is not among the signals blocked above: a new thread inherits its starter's mask, so
    // its state must equal the one read into before.
    EXPECT_EQ(sigismember(&seen.mask, SIGPIPE), sigismember(&before, SIGPIPE));

    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo));
    no_threads_left();
}
