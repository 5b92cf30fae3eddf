// What a daemon of the process tests leaves behind when it is killed: it
// outlives the daemon (a starter must, for a restarted node daemon to take
// its step back) and is ended with the daemon's session, together with
// what runs below it in a session of its own; a daemon that still runs
// keeps everything it started.
#include <gtest/gtest.h>

#include <string>

#include "../support/ProcessTestUtil.h"

namespace {

using qwtest::DaemonProcess;
using qwtest::ScratchTree;

// Whether the process runs (a zombie does not count).
bool runs(pid_t pid) {
    const std::string stat = qwtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid a shell wrote into the file, once it is there; 0 after 20 s.
pid_t pid_in(const std::string& file) {
    pid_t pid = 0;
    qwtest::poll_until([&] { return (pid = static_cast<pid_t>(std::atol(qwtest::read_file(file).c_str()))) > 0; },
                       20000);
    return pid;
}

// A shell as the daemon: one child in its session, and below that child a
// grandchild in a session of its own; their pids go to <name>.child and
// <name>.grandchild.
std::unique_ptr<DaemonProcess> start(const ScratchTree& tree, const std::string& name) {
    const std::string base = tree.path(name);
    const std::string script = "( setsid sleep 300 & echo $! > " + base + ".grandchild.tmp; mv " + base +
                               ".grandchild.tmp " + base + ".grandchild; wait ) & echo $! > " + base +
                               ".child.tmp; mv " + base + ".child.tmp " + base + ".child; exec sleep 300";
    return std::make_unique<DaemonProcess>("/bin/sh", std::vector<std::string>{"-c", script}, base + ".err");
}

TEST(Leftovers, WhatAKilledDaemonStartedOutlivesItUntilItsSessionIsEnded) {
    ScratchTree tree("qw_leftovers");
    auto gone = start(tree, "gone");
    auto kept = start(tree, "kept");
    const pid_t gone_pid = gone->pid();
    const pid_t child = pid_in(tree.path("gone.child")), grandchild = pid_in(tree.path("gone.grandchild"));
    const pid_t kept_child = pid_in(tree.path("kept.child")), kept_grandchild = pid_in(tree.path("kept.grandchild"));
    ASSERT_TRUE(child > 0 && grandchild > 0 && kept_child > 0 && kept_grandchild > 0);

    gone->signal(SIGKILL);
    EXPECT_EQ(gone->wait(20000), 128 + SIGKILL);
    gone.reset();
    EXPECT_TRUE(runs(child) && runs(grandchild)) << "the daemon's children outlive it";

    qwtest::end_leftovers({gone_pid});
    EXPECT_TRUE(qwtest::poll_until([&] { return !runs(child) && !runs(grandchild); }, 20000))
        << "the session and what runs below it end with it";
    EXPECT_TRUE(runs(kept->pid()) && runs(kept_child) && runs(kept_grandchild))
        << "a daemon that still runs keeps what it started";

    // Every session handed over, at the end of a test.
    const pid_t kept_pid = kept->pid();
    kept.reset();
    qwtest::Leftovers::get().end();
    EXPECT_FALSE(runs(kept_pid));
    EXPECT_TRUE(qwtest::poll_until([&] { return !runs(kept_child) && !runs(kept_grandchild); }, 20000));
}

}  // namespace
