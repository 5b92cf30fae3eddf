#include "util/FileText.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A pipe of what was written, closed for writing: read_all sees its end.
struct Pipe {
    int fd[2] = {-1, -1};
    explicit Pipe(const std::string& what) {
        EXPECT_EQ(::pipe(fd), 0);
        EXPECT_TRUE(qwfile::write_all(fd[1], what));
        ::close(fd[1]);
    }
    ~Pipe() { ::close(fd[0]); }
};

TEST(FileText, ReadsToTheEndOrJustPastTheBound) {
    const std::string what(20000, 'x');
    struct Case {
        std::size_t most;
        std::size_t least_read, most_read;
    } cases[] = {
        {std::string::npos - 1, what.size(), what.size()},  // unbounded: all of it
        {what.size(), what.size(), what.size()},            // bound at the size: all, and the end seen
        {100, 101, 8192 + 100},                             // stops once past the bound
        {0, 1, 8192},
    };
    for (const Case& c : cases) {
        Pipe p(what);
        std::string text;
        ASSERT_TRUE(qwfile::read_all(p.fd[0], c.most, text)) << c.most;
        EXPECT_GE(text.size(), c.least_read) << c.most;
        EXPECT_LE(text.size(), c.most_read) << c.most;
        EXPECT_EQ(text, what.substr(0, text.size()));
    }
}

TEST(FileText, FailuresAreToldWithErrno) {
    std::string text;
    errno = 0;
    EXPECT_FALSE(qwfile::read_all(-1, 10, text));
    EXPECT_EQ(errno, EBADF);
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    ::close(fd[0]);
    errno = 0;
    // Writing to a pipe without a reader fails with EPIPE; the signal it
    // raises is blocked for the write and taken back after it.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    EXPECT_FALSE(qwfile::write_all(fd[1], "lost"));
    EXPECT_EQ(errno, EPIPE);
    timespec none{0, 0};
    sigtimedwait(&pipe_set, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fd[1]);
}

}  // namespace
