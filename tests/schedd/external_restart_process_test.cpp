// Under SCHEDULER_TYPE API, through the real central manager, scheduling
// daemon and node daemon: the test's external scheduler starts a step; a
// step the user preempted cannot be restarted by a start request (-5); once
// it is handed back to the system (qwpreempt -r), the external scheduler's
// start restarts it on its own machine: the central manager orders the
// resume, the step runs again and ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

#ifndef QW_EXT_SCHEDULER_PATH
#error "QW_EXT_SCHEDULER_PATH must name the external scheduler test program"
#endif

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

CommandResult run(Road& road, const char* program, const std::vector<std::string>& args) {
    return run_command(program, args, road.tree().path("Qwrt_config"), road.tree().path("work"));
}

// Waits until qwq -l gives the step that status (its first words).
void wait_status(Road& road, const std::string& step, const std::string& status) {
    CommandResult r;
    const bool seen = qwtest::poll_until(
        [&] {
            r = run(road, QW_QWQ_PATH, {"-l", step});
            return r.out.find("             Status: " + status) != std::string::npos;
        },
        60000, 200);
    EXPECT_TRUE(seen) << status << "\n" << r.out << r.err;
}

}  // namespace

TEST(ExternalRestartProcess, AStartRestartsASystemPreemptedStepOnItsOwnMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road::Options o;
    o.scheduler = "API";
    o.config_extra = "QWRT_ADMIN = root\n";
    Road road(o);
    const std::string script = road.tree().write(
        "work/sleeper.sh", "#!/bin/sh\nsleep 8\necho survived > " + road.tree().path("run.out") + "\n");
    ::chmod(script.c_str(), 0755);
    const int32_t number = road.submit_text("# @ executable = " + script + "\n# @ initialdir = " +
                                            road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    const std::string step = job + ".0";
    road.wait_cm("Job " + job + " is to be put in jobpath");

    // The external scheduler starts it, once the machine is known.
    const std::string machine = qwtest::this_host();
    CommandResult r;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            r = run(road, QW_EXT_SCHEDULER_PATH, {"start", step, machine});
            return r.code == 0;
        },
        60000, 500))
        << r.out << r.err;
    road.wait_cm("QW: Step " + step + ": Running from Schedd");

    // Preempted by the user: a start request does not restart it.
    r = run(road, QW_PREEMPT_PATH, {"-m", "su", step});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    wait_status(road, step, "Preempted");
    r = run(road, QW_EXT_SCHEDULER_PATH, {"start", step, machine});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("start " + step + " " + machine + ": -5\n"), std::string::npos) << r.out;
    road.wait_cm(" could not find step " + step + " on system preempted steps queue.");

    // Handed to the system: under the external scheduler nothing restarts
    // it until the scheduler's start, which restarts it where it was.
    r = run(road, QW_PREEMPT_PATH, {"-r", step});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    road.wait_cm("Step " + step + " enqueued system preempted");
    wait_status(road, step, "Preempted");
    r = run(road, QW_EXT_SCHEDULER_PATH, {"start", step, "no-such-machine"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    road.wait_cm("Machine " + machine + " reassigned to step " + step);
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
    EXPECT_EQ(road.tree().read("run.out"), "survived\n");
}
