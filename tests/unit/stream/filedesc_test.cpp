/*
 * Runs FileDesc against real pipes and socket pairs to check time-outs, end of input, broken
 * channels, long writes, interrupted waits and use after close. Most tests repeat one body for
 * both channel kinds: make() fills the pair, and the unique_ptrs release both ends at the end of
 * each round. Tests that look at errno clear it first, so a stale value can't pass. Time limits
 * are given in seconds and measured with a steady clock.
 */
#include "stream/FileDesc.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ends = std::unique_ptr<FileDesc>[2];

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

enum class Kind { Pipe, SocketPair };

// ends[0] reads, ends[1] writes.
void make(Kind kind, Ends& ends) {
    FileDesc* raw[2];
    // ASSERT_EQ needs a function that returns void, so the ends come back through the reference
    // parameter.
    ASSERT_EQ(kind == Kind::Pipe ? FileDesc::pipe(raw) : FileDesc::socketpair(raw), 0);
    ends[0].reset(raw[0]);
    ends[1].reset(raw[1]);
}

const char* name_of(Kind k) { return k == Kind::Pipe ? "pipe" : "socket pair"; }

// Being installed is all it has to do: the default action of SIGUSR1 ends the process, and an
// ignored signal wouldn't interrupt a wait.
extern "C" void ignore_signal(int) {}

}  // namespace

TEST(FileDesc, ReadWaitsUpToTheTimeoutThenFails) {
    for (Kind kind : {Kind::Pipe, Kind::SocketPair}) {
        SCOPED_TRACE(name_of(kind));
        Ends ends;
        make(kind, ends);
        char buf[8];
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(ends[0]->read(buf, sizeof buf, 1), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        const double took = seconds_since(start);
        // The lower bound leaves 50 ms for rounding; the upper one leaves room for a busy machine.
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 3.0);
    }
}

TEST(FileDesc, PeerCloseReadsAsEndOfInputAtOnce) {
    for (Kind kind : {Kind::Pipe, Kind::SocketPair}) {
        SCOPED_TRACE(name_of(kind));
        Ends ends;
        make(kind, ends);
        ASSERT_EQ(ends[1]->write("ab", 2, 1), 2);
        ends[1].reset();
        char buf[8];
        const auto start = Clock::now();
        EXPECT_EQ(ends[0]->read(buf, sizeof buf, 5), 2);
        EXPECT_EQ(ends[0]->read(buf, sizeof buf, 5), 0);
        // A time-out of -1 sets no limit, so this returns because end of input is noticed, not
        // because time runs out.
        EXPECT_EQ(ends[0]->read(buf, sizeof buf, -1), 0) << "no time-out still does not hang";
        EXPECT_LT(seconds_since(start), 1.0);
    }
}

TEST(FileDesc, WriteToAVanishedReaderFailsWithoutKillingTheProcess) {
    for (Kind kind : {Kind::Pipe, Kind::SocketPair}) {
        SCOPED_TRACE(name_of(kind));
        Ends ends;
        make(kind, ends);
        ends[0].reset();
        errno = 0;
        EXPECT_EQ(ends[1]->write("data", 4, 1), -1);
        EXPECT_EQ(errno, EPIPE);
        // A SIGPIPE that was merely blocked during the write would still be pending here and would
        // strike once unblocked.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left behind";
    }
}

TEST(FileDesc, WriteIntoAFullChannelTimesOut) {
    for (Kind kind : {Kind::Pipe, Kind::SocketPair}) {
        SCOPED_TRACE(name_of(kind));
        Ends ends;
        make(kind, ends);
        const std::vector<char> big(4 << 20, 'x');  // more than any kernel buffer
        const auto start = Clock::now();
        errno = 0;
        // Part of the data does fit into the empty channel, yet the result is -1 and not the
        // number of bytes taken.
        EXPECT_EQ(ends[1]->write(big.data(), static_cast<unsigned>(big.size()), 1), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        const double took = seconds_since(start);
        EXPECT_GE(took, 0.95);
        EXPECT_LT(took, 3.0);
    }
}

TEST(FileDesc, LongWritesAreCarriedOnUntilComplete) {
    for (Kind kind : {Kind::Pipe, Kind::SocketPair}) {
        SCOPED_TRACE(name_of(kind));
        Ends ends;
        make(kind, ends);
        std::vector<char> sent(3 << 20);
        // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so lost or swapped
        // blocks show. Byte 0 is 0, byte 256 is 1.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
        std::vector<char> got;
        // The reader needs its own thread: 3 MB don't fit in the channel, so the write can't
        // finish until someone drains it.
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                const int n = ends[0]->read(buf, sizeof buf, 5);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
            }
        });
        EXPECT_EQ(ends[1]->write(sent.data(), static_cast<unsigned>(sent.size()), 5),
                  static_cast<int>(sent.size()));
        // Gives the reader its end of input; otherwise its last read would wait out the 5 seconds
        // before join() returns.
        ends[1].reset();
        reader.join();
        EXPECT_TRUE(got == sent);
    }
}

TEST(FileDesc, InterruptedWaitsResume) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignore_signal;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    Ends ends;
    make(Kind::Pipe, ends);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> stop{false};
    // Interrupts the waiting read every 50 ms; data arrives after 300 ms.
    std::thread pest([&] {
        const auto start = Clock::now();
        bool wrote = false;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(waiter, SIGUSR1);
            // Written once, so the second read below finds no data and has to time out.
            if (!wrote && seconds_since(start) > 0.3) {
                ends[1]->write("z", 1, 1);
                wrote = true;
            }
        }
    });
    char c = 0;
    EXPECT_EQ(ends[0]->read(&c, 1, 3), 1);
    EXPECT_EQ(c, 'z');
    // And a wait that keeps being interrupted still lasts its full time-out.
    const auto start = Clock::now();
    errno = 0;
    // Signals keep coming every 50 ms. A wait that restarted its full second after each one would
    // not end while they last.
    EXPECT_EQ(ends[0]->read(&c, 1, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.95);
    stop = true;
    pest.join();
    // Restored after the join, because a late SIGUSR1 under the old action could end the process.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(FileDesc, SocketCallsReachThePeer) {
    Ends ends;
    make(Kind::SocketPair, ends);
    EXPECT_EQ(ends[1]->send("hi", 2, 0), 2);
    EXPECT_EQ(ends[1]->sendto("!", 1, 0, nullptr, 0), 1);
    char buf[8] = {};
    sockaddr_storage from;
    socklen_t len = sizeof from;
    int got = 0;
    // Accepts the three bytes in one piece or several; the zeroed buffer supplies the terminator
    // for the comparison.
    while (got < 3) {
        const int n = ends[0]->recvfrom(buf + got, sizeof buf - got, 0,
                                        reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_STREQ(buf, "hi!");
}

TEST(FileDesc, ClosedDescriptorRefusesEverything) {
    Ends ends;
    make(Kind::SocketPair, ends);
    EXPECT_GE(ends[0]->fd(), 0);
    EXPECT_EQ(ends[0]->close(), 0);
    EXPECT_EQ(ends[0]->fd(), -1);
    EXPECT_EQ(ends[0]->close(), 0) << "a second close does nothing";
    char buf[4];
    struct Call {
        const char* name;
        int result;
    };
    errno = 0;
    // Braced initialisers run in order, so all five calls are made here, before the loop looks at
    // their results.
    const Call calls[] = {
        {"read", ends[0]->read(buf, 4, 1)},
        {"write", ends[0]->write(buf, 4, 1)},
        {"recvfrom", ends[0]->recvfrom(buf, 4, 0, nullptr, nullptr)},
        {"send", ends[0]->send(buf, 4, 0)},
        {"sendto", ends[0]->sendto(buf, 4, 0, nullptr, 0)},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    EXPECT_EQ(errno, EBADF);
}
