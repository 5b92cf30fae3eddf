// Following a step's processes: a process that forks twice into a session
// of its own, as a daemon does, is still found under the starter and ended
// with the step, with or without a cgroup of the step's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "StepTracker.h"
#include "../support/ProcessTestUtil.h"

namespace {

bool gone(pid_t pid) {
    return qwtest::poll_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10000, 10);
}

// Forks a program that starts a daemon (a second fork and setsid) that
// ignores SIGTERM and writes its pid to a pipe once in its own session,
// and exits; joins
// the step cgroup under base first when base is given.  Answers the
// program's pid and sets daemon.
pid_t start_program_with_daemon(const std::string& base, pid_t& daemon) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);
        StepTracker::join_in_child(base.c_str());
        const pid_t d = ::fork();
        if (d == 0) {
            ::setsid();
            ::signal(SIGTERM, SIG_IGN);
            const pid_t me = ::getpid();
            if (::write(fds[1], &me, sizeof me) != static_cast<ssize_t>(sizeof me)) ::_exit(2);
            ::close(fds[1]);
            for (;;) ::pause();
        }
        ::_exit(d > 0 ? 0 : 1);
    }
    ::close(fds[1]);
    daemon = -1;
    if (::read(fds[0], &daemon, sizeof daemon) != static_cast<ssize_t>(sizeof daemon)) daemon = -1;
    ::close(fds[0]);
    return program;
}

TEST(StepTracker, ADaemonOutsideTheGroupEndsWithTheStep) {
    ASSERT_TRUE(StepTracker::become_subreaper());
    const std::string writable = StepTracker::cgroup_base();
    const struct {
        const char* how;
        bool cgroup;
        std::string base;
    } cases[] = {{"through /proc", false, ""}, {"through the step's cgroup", true, writable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.cgroup && c.base.empty()) {
            // The cgroup case needs a writable cgroup v2 hierarchy.
            std::printf("no writable cgroup v2 hierarchy here: %s not tried\n", c.how);
            continue;
        }
        pid_t daemon = -1;
        const pid_t program = start_program_with_daemon(c.base, daemon);
        ASSERT_GT(program, 0);
        ASSERT_GT(daemon, 0);
        StepTracker tracker;
        tracker.follow(program, c.base);
        EXPECT_EQ(tracker.cgroup().empty(), c.base.empty());
        EXPECT_EQ(tracker.joined(), !c.base.empty());
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_NE(::getpgid(daemon), program) << "the daemon left the program's group";
        // The daemon came to this process, the subreaper.
        const std::vector<pid_t> mine = tracker.processes();
        EXPECT_NE(std::find(mine.begin(), mine.end(), daemon), mine.end());
        // SIGTERM outside the group reaches it (and it ignores it).
        EXPECT_GE(tracker.signal_all(SIGTERM, program), 1);
        EXPECT_EQ(tracker.end_all(10000), 1);
        EXPECT_TRUE(gone(daemon));
        EXPECT_TRUE(tracker.processes().empty());
        if (!c.base.empty()) {
            struct stat st;
            EXPECT_NE(::stat(StepTracker::cgroup_of(c.base, program).c_str(), &st), 0) << "the cgroup was removed";
        }
    }
}

// A cgroup of the program's group number that an earlier step left behind
// (its starter killed while the step was suspended) is made afresh: the
// program joins a cgroup of its own that is not frozen and runs; one that
// still holds a process is not joined, and its member is not the step's.
TEST(StepTracker, ACgroupLeftBehindIsNotTheNewSteps) {
    const std::string base = StepTracker::cgroup_base();
    if (base.empty()) {
        std::printf("no writable cgroup v2 hierarchy here: not tried\n");
        return;
    }
    for (const bool occupied : {false, true}) {
        SCOPED_TRACE(occupied ? "the old cgroup holds a process" : "the old cgroup is empty and frozen");
        int go[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(go[1]);
            ::close(done[0]);
            ::setpgid(0, 0);
            char c = 0;
            if (::read(go[0], &c, 1) != 1) ::_exit(2);
            StepTracker::join_in_child(base.c_str());
            // Frozen here, the program would never write.
            if (::write(done[1], "r", 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        ::close(go[0]);
        ::close(done[1]);
        ASSERT_GT(program, 0);
        // The earlier step's cgroup under the program's group number.  A
        // cgroup of that number that another run left behind (process
        // numbers come round again) goes first: this one is the test's own.
        const std::string old = StepTracker::cgroup_of(base, program);
        ::rmdir(old.c_str());
        ASSERT_EQ(::mkdir(old.c_str(), 0755), 0) << old << ": " << std::strerror(errno);
        pid_t stray = -1;
        if (occupied) {
            stray = ::fork();
            if (stray == 0) {
                for (;;) ::pause();
            }
            std::ofstream(old + "/cgroup.procs") << stray;
        } else {
            std::ofstream(old + "/cgroup.freeze") << 1;
        }
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        struct pollfd pfd {done[0], POLLIN, 0};
        const bool ran = ::poll(&pfd, 1, 10000) == 1;
        ::close(done[0]);
        EXPECT_TRUE(ran) << "the program stopped in the cgroup left behind";
        StepTracker tracker;
        tracker.follow(program, base);
        EXPECT_EQ(tracker.joined(), !occupied);
        // The old cgroup's member is not followed as the step's.
        EXPECT_EQ(tracker.cgroup().empty(), occupied);
        // Thawed first, so that the kill is not held up by a freeze.
        std::ofstream(old + "/cgroup.freeze") << 0;
        ::kill(program, SIGKILL);
        int status = 0;
        ::waitpid(program, &status, 0);
        if (stray > 0) {
            ::kill(stray, SIGKILL);
            ::waitpid(stray, &status, 0);
        }
        EXPECT_TRUE(qwtest::poll_until([&] { return ::rmdir(old.c_str()) == 0 || errno == ENOENT; }, 10000, 10));
    }
}

TEST(StepTracker, DescendantsFromAProcessDirectory) {
    qwtest::ScratchTree proc("qw_proc", {});
    const struct {
        int pid, ppid;
        const char* comm;
    } procs[] = {{10, 1, "starter"}, {11, 10, "sh"}, {12, 11, "a) b"}, {13, 12, "x"}, {14, 1, "other"}};
    for (const auto& p : procs) {
        ::mkdir(proc.path(std::to_string(p.pid)).c_str(), 0755);
        proc.write(std::to_string(p.pid) + "/stat", std::to_string(p.pid) + " (" + p.comm + ") S " +
                                                        std::to_string(p.ppid) + " 1 1 0\n");
    }
    // A directory without its stat file (a process that just ended).
    ::mkdir(proc.path("15").c_str(), 0755);
    EXPECT_EQ(descendants_of(10, proc.dir().c_str()), (std::vector<pid_t>{11, 12, 13}));
    EXPECT_TRUE(descendants_of(14, proc.dir().c_str()).empty());
}

}  // namespace
