// A parallel step's switch windows on a whole cluster on one host: the
// central manager books the windows, the scheduling daemon keeps its
// switch tables with the run and hands them to the node with the start
// order, and the node loads them at the start, gives them back on
// qwpreempt, has them again on qwpreempt -r and cleans them at the end,
// however the step ends.  The windows are read with swactl, as the switch
// shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

// One node whose switch adapter sw0 (device lo, three windows) is served by
// the stand-ins, under the backfill scheduler, with root its administrator.
Road::Options switch_cluster(const std::string& adapter_type) {
    Road::Options o;
    o.scheduler = "BACKFILL";
    o.machine_extra = "\tadapter_stanzas = sw0\n";
    o.admin_extra = "sw0: type = adapter\n\tadapter_name = lo\n\tnetwork_type = switch\n\tswx_type = standin\n"
                    "\tadapter_type = " + adapter_type + "\n";
    o.config_extra = "QWRT_ADMIN = root\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_ADAPTER\nSTARTD_DEBUG = D_STARTD D_SWITCH D_FULLDEBUG\n";
    o.before_daemons = [](const qwtest::ScratchTree& t) {
        ::mkdir(t.path("switch").c_str(), 0755);
        t.write("switch/lo.windows", "0 free\n1 free\n2 free\n");
        ::setenv("QW_CSVK_LIBDIR", QW_CSVK_LIBDIR, 1);
        ::setenv("QW_SWITCH_LIBDIR", QW_SWITCH_LIBDIR, 1);
        ::setenv("QW_SWITCH_WINDOWS_DIR", t.path("switch").c_str(), 1);
    };
    o.after_daemons = [](const qwtest::ScratchTree&) {
        for (const char* v : {"QW_CSVK_LIBDIR", "QW_SWITCH_LIBDIR", "QW_SWITCH_WINDOWS_DIR"}) ::unsetenv(v);
    };
    return o;
}

CommandResult run(Road& road, const char* program, const std::vector<std::string>& args) {
    return qwtest::run_command(program, args, road.tree().path("Qwrt_config"), road.tree().path("work"));
}

// What swactl lists of the adapter's windows.
std::string windows(Road& road) {
    return qwtest::run_command(QW_SWACTL_PATH, {"-d", road.tree().path("switch"), "list", "lo"},
                               road.tree().path("Qwrt_config"), road.tree().path("work"))
        .out;
}

// Waits for swactl to list want.
::testing::AssertionResult windows_read(Road& road, const std::string& want) {
    std::string seen;
    if (qwtest::poll_until(
            [&] {
                seen = windows(road);
                return seen == want;
            },
            60000, 50))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "swactl lists\n" << seen << "where\n" << want << "belongs";
}

// Waits for qwq -l to show the step in status (the central manager has
// taken what the node reported).
::testing::AssertionResult shows_status(Road& road, const std::string& step, const std::string& status) {
    CommandResult r;
    if (qwtest::poll_until(
            [&] {
                r = run(road, QW_QWQ_PATH, {"-l", step});
                return r.out.find("             Status: " + status) != std::string::npos;
            },
            60000, 100))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qwq -l shows\n" << r.out << r.err;
}

std::string listing(const std::string& step, const std::vector<std::string>& states) {
    std::string out = "adapter lo\n";
    for (std::size_t i = 0; i < states.size(); ++i)
        out += std::to_string(i) + " " + states[i] + (states[i] == "free" ? "" : " " + step) + "\n";
    return out;
}

// A parallel step of two tasks on the switch in user space; each task
// waits for the file go (it never ends by itself before the test says so).
std::string parallel_job(Road& road) {
    const std::string script = road.tree().write(
        "work/wait_go.sh", "#!/bin/sh\nwhile [ ! -e " + road.tree().path("work/go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    return "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n# @ executable = " + script +
           "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ network.MPI = switch, shared, us\n# @ class = small\n# @ wall_clock_limit = 10:00\n# @ queue\n";
}

}  // namespace

// For an adapter whose stop gives the windows back clean (loaded again on
// resume) and for one of type 32, whose stop leaves them disabled (enabled
// on resume); the step then ends by itself or is cancelled.
TEST(SwitchRoad, AParallelStepsWindowsFollowItFromStartThroughPreemptionToItsEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    struct Case {
        const char* type;
        std::vector<std::string> while_preempted;
        bool cancel;
    } const cases[] = {
        {"0", {"free", "free", "free"}, false},
        {"32", {"disabled", "disabled", "free"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("adapter type ") + c.type);
        Road road(switch_cluster(c.type));
        road.wait_cm("Adapter manager switch_manager on " + qwtest::this_host() + " manages 1 switch adapters.");
        const std::string job = road.submit("par.cmd", parallel_job(road));
        ASSERT_FALSE(job.empty());
        const std::string step = job + ".0";
        ASSERT_TRUE(shows_status(road, step, "Running"));
        EXPECT_TRUE(windows_read(road, listing(step, {"loaded", "loaded", "free"})));

        CommandResult r = run(road, QW_PREEMPT_PATH, {step});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(windows_read(road, listing(step, c.while_preempted)));
        ASSERT_TRUE(shows_status(road, step, "Preempted"));

        r = run(road, QW_PREEMPT_PATH, {"-r", step});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        road.wait_cm("Step " + step + " resumed by user root");
        EXPECT_TRUE(windows_read(road, listing(step, {"loaded", "loaded", "free"})));

        if (c.cancel) {
            r = run(road, QW_CANCEL_PATH, {step});
            ASSERT_EQ(r.code, 0) << r.out << r.err;
            road.wait_schedd("Job " + job + " has left the queue (Removed).");
        } else {
            road.tree().write("work/go", "");
            road.wait_schedd("Job " + job + " has left the queue (Completed).");
        }
        EXPECT_TRUE(windows_read(road, listing(step, {"free", "free", "free"})));
    }
}
