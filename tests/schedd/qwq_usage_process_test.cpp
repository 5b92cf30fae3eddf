// What qwq shows of a running step's usage: the whole road on one machine
// (central manager, scheduling daemon, node daemon, starter) with the
// node's accounting updates every second.  qwq -x asks the scheduling
// daemon, whose answer carries the figures the node last reported: the
// long listing ends each step with its detail section (running host,
// machine speed, the starter's and the step's usage), the standard listing
// has the job's CPU.  The central manager's answer has no such figures:
// qwq -l without -x shows no detail section.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::this_host;

// The value after a label of the long listing, up to the end of its line;
// empty when the label is not there.
std::string value_of(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    if (at == std::string::npos) return "";
    const std::size_t from = at + label.size();
    return out.substr(from, out.find('\n', from) - from);
}

}  // namespace

TEST(QwqUsage, ARunningStepShowsItsUsageOnlyFromTheSchedulingDaemon) {
    Road::Options o;
    o.config_extra = "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n";
    Road road(o);
    const std::string out_dir = road.tree().path("work");
    const std::string config = road.tree().path("Qwrt_config");
    auto qwq = [&](const std::vector<std::string>& args) {
        return qwtest::run_command(QW_QWQ_PATH, args, config, out_dir);
    };
    const std::string stop = road.tree().path("work/stop");
    const std::string spin = road.tree().write("work/spin.sh", "#!/bin/sh\nwhile [ ! -e " + stop + " ]; do :; done\n");
    ASSERT_EQ(::chmod(spin.c_str(), 0755), 0);
    // A held job never runs: it has no machine and so no detail section.
    std::string held_file = road.plain_job("/bin/true");
    held_file.insert(held_file.find("# @ queue"), "# @ hold = user\n");
    const std::string held = road.submit("held.cmd", held_file);
    ASSERT_FALSE(held.empty());
    const std::string job = road.submit("spin.cmd", road.plain_job(spin));
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");

    // The loop burns the processor: once the node has reported a second of
    // it, the scheduling daemon's answer shows it.
    CommandResult longx;
    std::string user;
    const bool reported = qwtest::poll_until(
        [&] {
            longx = qwq({"-x", "-l"});
            user = value_of(longx.out, "     Step User Time: ");
            return longx.code != 0 || (!user.empty() && user.compare(0, 9, "00:00:00.") != 0);
        },
        90000, 200);
    ASSERT_EQ(longx.code, 0) << longx.out << longx.err;
    ASSERT_TRUE(reported) << "no CPU reported:\n" << longx.out;
    const std::string& out = longx.out;
    const std::string detail = "--------------- Detail for " + job + ".0 ---------------\n";
    ASSERT_NE(out.find(detail), std::string::npos) << out;
    EXPECT_EQ(value_of(out, "       Running Host: "), this_host()) << out;
    // The machine stanza names no speed: the default.
    EXPECT_EQ(value_of(out, "      Machine Speed: "), "1.000000") << out;
    // Seconds and microseconds, the total at least the user time; every
    // counter line in order after the times.
    EXPECT_EQ(user.size(), std::string("00:00:01.000000").size()) << user;
    const std::string total = value_of(out, "    Step Total Time: ");
    EXPECT_GE(total, user) << out;
    const std::vector<std::string> order = {"  Starter User Time: ", "Starter System Time: ",
                                            " Starter Total Time: ", "     Starter maxrss: ",
                                            "     Starter nivcsw: ", "     Step User Time: ",
                                            "   Step System Time: ", "    Step Total Time: ",
                                            "        Step maxrss: ", "        Step nivcsw: "};
    std::size_t at = out.find(detail);
    for (const std::string& label : order) {
        const std::size_t next = out.find(label, at);
        ASSERT_NE(next, std::string::npos) << label << " after the detail line\n" << out;
        at = next;
    }
    EXPECT_EQ(value_of(out, "         Step nswap: "), "0") << out;
    const std::size_t held_block = out.find("===== Job Step " + held + ".0 =====");
    ASSERT_NE(held_block, std::string::npos) << out;
    const std::size_t held_end = out.find("===== Job Step ", held_block + 1);
    EXPECT_EQ(out.substr(held_block, held_end - held_block).find("Detail for"), std::string::npos) << out;
    EXPECT_EQ(out.find("Detail for"), out.rfind("Detail for")) << "one detail section, the running step's\n" << out;

    // The standard listing of -x: the job's CPU in its last column, a
    // second and more for the running step, none for the held one.
    const CommandResult std_x = qwq({"-x"});
    ASSERT_EQ(std_x.code, 0) << std_x.out << std_x.err;
    int rows = 0;
    std::istringstream lines(std_x.out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.find(" R ") != std::string::npos) {
            ++rows;
            ASSERT_GE(line.size(), 8u) << std_x.out;
            const std::string cpu = line.substr(line.size() - 8);
            EXPECT_TRUE(cpu[2] == ':' && cpu[5] == ':' && cpu != "00:00:00") << std_x.out;
        } else if (line.find(" H ") != std::string::npos) {
            ++rows;
            EXPECT_EQ(line.substr(line.size() - 13), "none recorded") << std_x.out;
        }
    }
    EXPECT_EQ(rows, 2) << std_x.out;

    // The central manager's answer: the long listing without the section.
    const CommandResult cm_long = qwq({"-l"});
    ASSERT_EQ(cm_long.code, 0) << cm_long.out << cm_long.err;
    EXPECT_NE(cm_long.out.find("===== Job Step " + job + ".0 ====="), std::string::npos) << cm_long.out;
    EXPECT_EQ(cm_long.out.find("Detail for"), std::string::npos) << cm_long.out;
    EXPECT_EQ(cm_long.out.find("Step User Time"), std::string::npos) << cm_long.out;

    road.tree().write("work/stop", "");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
}

// qwq -w: the node daemon's workload statistics of each running step, asked
// of the node directly.  With the workload manager on and the machine
// enforcing consumable resources, the spinning step shows its CPU and
// memory (the figures grow as it runs); with -h and a step id the one
// step on that host (five signs in its banner, six without -h), and a
// step that does not run there is named so.  A machine that does not
// enforce the resources says so under its name.
TEST(QwqUsage, WorkloadStatisticsComeFromTheNodeOfEachRunningStep) {
    struct Case {
        const char* config;
        bool enforced;
    };
    const Case cases[] = {
        {"RGX_ENABLEMENT = true\nENFORCE_RESOURCE_USAGE = true\n", true},
        {"RGX_ENABLEMENT = true\nENFORCE_RESOURCE_USAGE = false\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Road::Options o;
        o.config_extra = c.config;
        Road road(o);
        const std::string out_dir = road.tree().path("work");
        const std::string config = road.tree().path("Qwrt_config");
        auto qwq = [&](const std::vector<std::string>& args) {
            return qwtest::run_command(QW_QWQ_PATH, args, config, out_dir);
        };
        const std::string stop = road.tree().path("work/stop");
        const std::string spin =
            road.tree().write("work/spin.sh", "#!/bin/sh\nwhile [ ! -e " + stop + " ]; do :; done\n");
        ASSERT_EQ(::chmod(spin.c_str(), 0755), 0);
        std::string held_file = road.plain_job("/bin/true");
        held_file.insert(held_file.find("# @ queue"), "# @ hold = user\n");
        const std::string held = road.submit("held.cmd", held_file);
        ASSERT_FALSE(held.empty());
        const std::string job = road.submit("spin.cmd", road.plain_job(spin));
        ASSERT_FALSE(job.empty());
        road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
        const std::string host = this_host();

        if (!c.enforced) {
            const CommandResult w = qwq({"-w"});
            EXPECT_EQ(w.code, 0) << w.out << w.err;
            EXPECT_EQ(w.out, "====== Job Step " + job + ".0 =====\n" + host +
                                 ":\n\tConsumable Resources are not being enforced.\n")
                << w.err;
            road.tree().write("work/stop", "");
            road.wait_schedd("Job " + job + " has left the queue (Completed).");
            continue;
        }

        // The loop burns the processor: the total grows past zero.
        CommandResult w;
        const std::string banner = "====== Job Step " + job + ".0 =====\n" + host + ":\n\tResource: CPU\n\t\tsnapshot: ";
        long long total = 0;
        const bool grew = qwtest::poll_until(
            [&] {
                w = qwq({"-w"});
                const std::size_t at = w.out.find("\t\ttotal: ");
                total = at == std::string::npos ? 0 : std::atoll(w.out.c_str() + at + 9);
                return w.code != 0 || total > 0;
            },
            90000, 200);
        ASSERT_EQ(w.code, 0) << w.out << w.err;
        ASSERT_TRUE(grew) << w.out;
        ASSERT_EQ(w.out.compare(0, banner.size(), banner), 0) << w.out;
        // CPU snapshot and total, then the memory's snapshot and high
        // water, in this order, nothing after.
        std::istringstream lines(w.out.substr(banner.size()));
        std::string snapshot, total_line, mem_head, mem_snap, mem_high, rest;
        std::getline(lines, snapshot);
        std::getline(lines, total_line);
        std::getline(lines, mem_head);
        std::getline(lines, mem_snap);
        std::getline(lines, mem_high);
        EXPECT_FALSE(std::getline(lines, rest)) << w.out;
        EXPECT_EQ(total_line.compare(0, 9, "\t\ttotal: "), 0) << w.out;
        EXPECT_EQ(mem_head, "\tResource: Real Memory") << w.out;
        ASSERT_EQ(mem_snap.compare(0, 12, "\t\tsnapshot: "), 0) << w.out;
        ASSERT_EQ(mem_high.compare(0, 14, "\t\thigh water: "), 0) << w.out;
        const long long rss = std::atoll(mem_snap.c_str() + 12);
        EXPECT_GT(rss, 0) << w.out;
        EXPECT_GE(std::atoll(mem_high.c_str() + 14), rss) << w.out;

        // One host and one step: five signs; the held step runs nowhere.
        const CommandResult one = qwq({"-w", job + ".0", "-h", host});
        EXPECT_EQ(one.code, 0) << one.out << one.err;
        const std::string one_banner = "===== Job Step " + job + ".0 =====\n" + host + ":\n";
        EXPECT_EQ(one.out.compare(0, one_banner.size(), one_banner), 0) << one.out;
        EXPECT_NE(one.out.find("\t\thigh water: "), std::string::npos) << one.out;
        const CommandResult idle = qwq({"-w", held + ".0", "-h", host});
        EXPECT_EQ(idle.code, 0) << idle.out << idle.err;
        EXPECT_EQ(idle.out, host + ":\n\tStep " + held + ".0 is not currently running.\n");
        // Only the held step selected: no running step to show.
        const CommandResult none = qwq({"-w", held});
        EXPECT_EQ(none.code, 0) << none.out << none.err;
        EXPECT_NE(none.out.find("There is currently no job status to report."), std::string::npos) << none.out;

        road.tree().write("work/stop", "");
        road.wait_schedd("Job " + job + " has left the queue (Completed).");
    }
}
