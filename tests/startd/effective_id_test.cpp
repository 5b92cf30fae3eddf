// The node daemon signals a step's starter with root's effective user id
// when it was started as root, whatever id the calling thread runs under
// at the time, and gives the thread its own id back; a daemon started by
// another user signals its own starters as itself and never asks for root.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "host/EffectiveId.h"
#include "steps/StartdStep.h"

namespace {

constexpr uid_t kNobody = 65534;

long thread_euid() { return ::syscall(SYS_geteuid); }

// A child that waits to be signalled, running as uid; it says so on a
// pipe once it runs as uid, which the parent waits for (20 s at most).
pid_t waiting_child(long uid) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::syscall(SYS_setresuid, uid, uid, uid) == 0) {
            const char c = 1;
            (void)!::write(ready[1], &c, 1);
        }
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    const bool up = pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (pid > 0 && !up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Whether the child ends on sig within a generous bound (its pidfd becomes
// readable when it ends); a child still there then is ended by the test
// (reaped in either case).
bool ended_on(pid_t pid, int sig) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 20000);
        ::close(fd);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == sig;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

}  // namespace

TEST(StarterSignals, ARootDaemonSignalsItsStarterAsRootFromALoweredThread) {
    if (::getuid() != 0) GTEST_SKIP() << "needs a daemon started as root";
    // A process of a third user: only root's privilege may signal it.
    const pid_t starter = waiting_child(kNobody - 1);
    ASSERT_GT(starter, 0);
    StartdStep step;
    step.starter_pid.store(starter);
    int refused = 0;
    long inside = -1, after = -1;
    std::thread worker([&] {
        // The thread runs under another user's id, as it does while it
        // works on that user's files.
        ASSERT_EQ(::syscall(SYS_setresuid, -1L, static_cast<long>(kNobody), -1L), 0);
        refused = ::kill(starter, 0) == 0 ? 0 : errno;
        {
            EffectiveId root(0);
            inside = thread_euid();
        }
        step.kill_starter(SIGKILL);
        after = thread_euid();
        ::syscall(SYS_setresuid, -1L, 0L, -1L);
    });
    worker.join();
    EXPECT_EQ(refused, EPERM) << "the lowered thread may not signal the process itself";
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(after, static_cast<long>(kNobody)) << "the thread gets its own id back";
    EXPECT_EQ(thread_euid(), 0) << "other threads keep theirs";
    EXPECT_TRUE(ended_on(starter, SIGKILL));
}

TEST(StarterSignals, ADaemonOfAnotherUserSignalsItsOwnStarterAsItself) {
    if (::getuid() != 0) GTEST_SKIP() << "the thread takes another user's ids through root";
    const pid_t starter = waiting_child(kNobody);
    ASSERT_GT(starter, 0);
    StartdStep step;
    step.starter_pid.store(starter);
    bool switched = true;
    long inside = -1;
    std::thread worker([&] {
        // Real and effective id of the other user (root kept as the saved
        // id only, so that the test thread can come back).
        ASSERT_EQ(::syscall(SYS_setresuid, static_cast<long>(kNobody), static_cast<long>(kNobody), 0L), 0);
        {
            EffectiveId root(0);
            switched = root.switched();
            inside = thread_euid();
        }
        step.kill_starter(SIGKILL);
        ::syscall(SYS_setresuid, 0L, 0L, 0L);
    });
    worker.join();
    EXPECT_FALSE(switched);
    EXPECT_EQ(inside, static_cast<long>(kNobody));
    EXPECT_TRUE(ended_on(starter, SIGKILL));
}
