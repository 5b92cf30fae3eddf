#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "ThreadTestSupport.h"
#include "thread/Event.h"
#include "thread/ProcessMgr.h"
#include "thread/Thread.h"

namespace {

bool sigchld_caught() {
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

void reset_sigchld() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
}

// Ends with the status its initialize() prepared, so the status shows that
// both ran in the child.
class Child : public Process {
public:
    explicit Child(SynchronizationEvent* end = nullptr) : Process(end) {}
    void initialize() override { status_ = 7; }
    int execIt() override { return status_; }

private:
    int status_ = 1;
};

// Ends a little later, so the test can act while it still runs.
class SlowChild : public Child {
public:
    int execIt() override {
        usleep(100000);
        return Child::execIt();
    }
};

// Ends with 0 only when it starts as a fresh program would: nothing blocked
// and the hang-up signal at its default action.
class MaskChild : public Process {
public:
    using Process::Process;
    int execIt() override {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (int signo = 1; signo < NSIG; ++signo)
            if (sigismember(&mask, signo) == 1) return 10;
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        return now.sa_handler == SIG_DFL ? 0 : 11;
    }
};

}  // namespace

TEST(ProcessMgr, InitRegistersTheChildHandlerOnlyOnce) {
    reset_sigchld();
    ProcessMgr first;
    EXPECT_EQ(first.initialized(), 0);
    first.init();
    EXPECT_EQ(first.initialized(), 1);
    EXPECT_TRUE(sigchld_caught());
    reset_sigchld();
    first.init();
    first.lock();
    EXPECT_FALSE(sigchld_caught()) << "registered a second time";

    ProcessMgr second;
    second.lock();  // lock() initialises a fresh manager
    EXPECT_EQ(second.initialized(), 1);
    EXPECT_TRUE(sigchld_caught());
    EXPECT_EQ(second.initial_code(), 0);
}

TEST(ProcessMgr, SpawnedChildIsReapedAndItsEndPosted) {
    Event ended;
    Child child(&ended);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.status(), -1);
    const int pid = ProcessMgr::instance().spawn(&child);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(child.pid(), pid);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(ended.wait(), 0);
    EXPECT_EQ(child.status(), status);
}

TEST(ProcessMgr, ForkAnswersZeroInTheChild) {
    Process child;
    const int pid = ProcessMgr::instance().fork(&child);
    if (pid == 0) _exit(3);
    ASSERT_GT(pid, 0);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessMgr, AProcessGoneBeforeItsChildIsNotTouched) {
    pid_t pid;
    {
        SlowChild child;
        pid = ProcessMgr::instance().spawn(&child);
        ASSERT_GT(pid, 0);
    }
    // The child ends after its Process has gone; the handler must not use it.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Another child's end runs the handler over the table again.
    Child later;
    ProcessMgr::instance().spawn(&later);
    EXPECT_EQ(WEXITSTATUS(later.wait()), 7);
}

// A child started from a thread that keeps signals off starts with its
// signals open and the parent's handlers gone.
TEST(ProcessMgr, ChildStartsWithNoSignalBlockedAndDefaultActions) {
    ASSERT_EQ(Thread::register_signal_handler(SIGHUP, [] {}), 0);
    int status = -1;
    std::thread spawner([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        MaskChild child;
        if (ProcessMgr::instance().spawn(&child) > 0) status = child.wait();
    });
    spawner.join();
    Thread::register_signal_handler(SIGHUP, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
