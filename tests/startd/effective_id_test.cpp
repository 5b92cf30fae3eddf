// The node daemon signals a step's starter with root's effective user id
// when it was started as root, whatever id the calling thread runs under
// at the time, and gives the thread its own id back; a daemon started by
// another user signals its own starters as itself and never asks for root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "EffectiveId.h"
#include "StartdStep.h"

namespace {

constexpr uid_t kNobody = 65534;

long thread_euid() { return ::syscall(SYS_geteuid); }

// A child that waits to be signalled, running as uid.
pid_t waiting_child(long uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::syscall(SYS_setresuid, uid, uid, uid);
        for (;;) ::pause();
    }
    // The child runs as uid once the kernel shows it so.
    const std::string want = "Uid:\t" + std::to_string(uid) + "\t";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(want) != std::string::npos) break;
        ::usleep(1000);
    }
    return pid;
}

// Whether the child ends on sig within a generous bound; a child still
// there then is ended by the test (reaped in either case).
bool ended_on(pid_t pid, int sig) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == sig;
        ::usleep(1000);
    }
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
