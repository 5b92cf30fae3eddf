// Job control on a whole cluster on one host (the real central manager,
// scheduling daemon and node daemon), driven by the commands: qwmodify
// changes a waiting step and, for an administrator, lengthens a running
// step's wall-clock limit; qwpreempt suspends a running step and resumes
// it; qwckpt's options and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

constexpr int kNobody = 65534;

Road::Options admin_road(const std::string& scheduler = "HOLD_AND_DEFER") {
    Road::Options o;
    o.config_extra = "QWRT_ADMIN = root\n";
    o.scheduler = scheduler;
    return o;
}

// A directory every user may write the command's output files into.
std::string open_dir(Road& road) {
    // The configuration is for every user to read.
    ::chmod(road.tree().dir().c_str(), 0755);
    ::chmod(road.tree().path("Qwrt_config").c_str(), 0644);
    ::chmod(road.tree().path("Qwrt_admin").c_str(), 0644);
    ::chmod(road.tree().path("work").c_str(), 0755);
    const std::string dir = road.tree().path("work/any");
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 0777);
    return dir;
}

CommandResult run(Road& road, const char* program, const std::vector<std::string>& args, int uid = -1) {
    return run_command(program, args, road.tree().path("Qwrt_config"), uid >= 0 ? open_dir(road) : road.tree().path("work"),
                       uid);
}

// qwq -l of one step, once its listing holds needle (empty: on the first
// listing that names the step).
std::string long_listing(Road& road, const std::string& step, const std::string& needle) {
    CommandResult r;
    const bool seen = qwtest::poll_until(
        [&] {
            r = run(road, QW_QWQ_PATH, {"-l", step});
            return r.out.find("Job Step Id: " + step) != std::string::npos &&
                   (needle.empty() || r.out.find(needle) != std::string::npos);
        },
        60000, 200);
    EXPECT_TRUE(seen) << needle << "\n" << r.out << r.err;
    return r.out;
}

// A job of one step that waits on a user hold.
std::string held_job(Road& road) {
    return "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ class = small\n# @ hold = user\n# @ wall_clock_limit = 10:00\n"
           "# @ resources = ConsumableMemory(100 mb)\n# @ account_no = first\n# @ queue\n";
}

// A script that runs seconds and then writes "survived" to out.
std::string sleeper(Road& road, int seconds, const std::string& out) {
    const std::string script = road.tree().write("work/sleeper.sh", "#!/bin/sh\nsleep " + std::to_string(seconds) +
                                                                        "\necho survived > " + road.tree().path(out) +
                                                                        "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

std::string running_job(Road& road, const std::string& program, const std::string& limit) {
    return "# @ executable = " + program + "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ class = small\n# @ wall_clock_limit = " + limit + "\n# @ queue\n";
}

}  // namespace

// The owner raises a waiting step's memory and changes its account; qwq -l
// shows both, and they outlast a kill -9 of the scheduling daemon and the
// central manager once the daemon has journaled them.  Then the step's
// resources are replaced as a whole.
TEST(JobControlProcess, QwmodifyChangesAWaitingStepAndTheChangeIsKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(admin_road());
    const std::string job = road.submit("held.cmd", held_job(road));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    std::string l = long_listing(road, step, "");
    EXPECT_NE(l.find("          Resources: ConsumableMemory(100 mb)"), std::string::npos) << l;

    CommandResult r = run(road, QW_MODIFY_PATH, {"-m", "250", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwmodify: request has been sent to Queuewright.\n");
    r = run(road, QW_MODIFY_PATH, {"-q", "-k", "Account_No=second", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    l = long_listing(road, step, "Account: second");
    EXPECT_NE(l.find("          Resources: ConsumableMemory(250 mb)"), std::string::npos) << l;

    road.wait_schedd("ModifyJob: the change ACCOUNT_NO of step " + step + " is journaled.");
    road.restart_schedd();
    road.restart_cm();
    l = long_listing(road, step, "Account: second");
    EXPECT_NE(l.find("          Resources: ConsumableMemory(250 mb)"), std::string::npos) << l;

    // The step's resources replaced as a whole.
    r = run(road, QW_MODIFY_PATH, {"-k", "resources=ConsumableMemory(300 mb)", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    road.wait_schedd("ModifyJob: the change RESOURCES of step " + step + " is journaled.");
    l = long_listing(road, step, "Resources: ConsumableMemory(300 mb)");
    EXPECT_NE(l.find("          Resources: ConsumableMemory(300 mb)\n"), std::string::npos) << l;
}

// What a step's node needs once per machine: given in the command file,
// shown by qwq -l and replaced by qwmodify.  While the machine has too
// little of it free the step waits; with the smaller need it runs.
TEST(JobControlProcess, NodeResourcesAfterAModifyDecideThePlacement) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road::Options o = admin_road();
    o.machine_resources = "Scratch(10)";
    Road road(o);
    const std::string job = road.submit("scratch.cmd", "# @ executable = /bin/true\n# @ initialdir = " +
                                                          road.tree().path("work") +
                                                          "\n# @ class = small\n# @ wall_clock_limit = 10:00\n"
                                                          "# @ node_resources = Scratch(20)\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    const std::string l = long_listing(road, step, "");
    EXPECT_NE(l.find("\n     Node Resources: Scratch(20)\n"), std::string::npos) << l;
    EXPECT_NE(l.find("\n          Resources: \n"), std::string::npos) << l;
    road.wait_cm("for step " + step + " (STATE: Idle) mpl: 0.  allResolved=-1.");

    const CommandResult r = run(road, QW_MODIFY_PATH, {"-k", "node_resources=Scratch(5)", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    road.wait_schedd("ModifyJob: the change NODE_RESOURCES of step " + step + " is journaled.");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
}

// Two jobs of one command file: a change to one step leaves the other
// step's settings as they were submitted.
TEST(JobControlProcess, QwmodifyOfOneJobLeavesAJobOfTheSameFileAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(admin_road());
    const std::string first = road.submit("held1.cmd", held_job(road));
    const std::string second = road.submit("held2.cmd", held_job(road));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    long_listing(road, first + ".0", "Account: first");
    long_listing(road, second + ".0", "Account: first");

    CommandResult r = run(road, QW_MODIFY_PATH, {"-q", "-k", "Account_No=second", first + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = run(road, QW_MODIFY_PATH, {"-m", "250", first + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string l = long_listing(road, first + ".0", "ConsumableMemory(250 mb)");
    EXPECT_NE(l.find("Account: second"), std::string::npos) << l;
    l = long_listing(road, second + ".0", "");
    EXPECT_NE(l.find("Account: first"), std::string::npos) << l;
    EXPECT_NE(l.find("          Resources: ConsumableMemory(100 mb)"), std::string::npos) << l;
}

// Refusals: each says why and that the request was not sent, exits 1 and
// changes nothing.
TEST(JobControlProcess, QwmodifyRefusalsChangeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road::Options o = admin_road();
    // A class the job's group may not use.
    o.admin_extra = "staffonly: type = class\n\tinclude_groups = staff\n";
    Road road(o);
    const std::string job = road.submit("held.cmd", held_job(road));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    long_listing(road, step, "");
    const std::string not_sent = "qwmodify: request has not been sent to Queuewright.\n";
    struct Case {
        std::vector<std::string> args;
        int uid;
        std::string says;
    } const cases[] = {
        // A wall-clock extension is for running steps.
        {{"-W", "5", step}, -1, "Step " + step + " is not in a running-like state.\n"},
        {{"-C", "nosuch", step}, -1, "The class is not valid for user \"root\".\n"},
        {{"-C", "staffonly", step}, -1, "The class is not valid for group \"No_Group\".\n"},
        {{"-a", "other", job + "9.0"}, -1, "Step " + job + "9.0 does not exist.\n"},
        // Another user's step, and a kind for administrators only.
        {{"-a", "other", step}, kNobody, "cannot be changed by a user who does not own it"},
        {{"-s", "5", step}, kNobody, "the requester is not a Queuewright administrator"},
        {{"-c", "4x", step}, -1, "qwmodify: 2512-040 Invalid input specified: \"4x\" is not valid for \"ConsumableCpus\".\n"},
        {{"-k", "wclimit_add=abc", step}, -1, "\"abc\" is not valid for \"wclimit_add\""},
        {{"-k", "vx_requirements=x", step}, -1, "\"x\" is not valid for \"vx_requirements\""},
        {{"-k", "Resources=x", step}, -1, "qwmodify: Resources=x is not a valid keyword assignment.\n"},
        {{"-k", "resources=ConsumableCpus(two)", step}, -1,
         "qwmodify: The value associated with consumable resource \"ConsumableCpus\" is not valid.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const CommandResult r = run(road, QW_MODIFY_PATH, args, c.uid);
        EXPECT_EQ(r.code, 1) << args[0] << " " << args[1] << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << args[1] << "\n" << r.out;
        EXPECT_NE(r.out.find(not_sent), std::string::npos) << args[1] << "\n" << r.out;
    }
    // Command lines the usage refuses.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-q", step}, {"-c", "1"}, {"-c", "1", step, step}, {"-c", "1", "-m", "2", step},
                                               {"-X", "all", "-c", "1", step}}) {
        const CommandResult r = run(road, QW_MODIFY_PATH, args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("Usage: qwmodify"), std::string::npos) << r.out;
    }
    const std::string l = long_listing(road, step, "");
    EXPECT_NE(l.find("            Account: first"), std::string::npos) << l;
    EXPECT_NE(l.find("              Class: small"), std::string::npos) << l;
}

// An administrator lengthens a running step's wall-clock limit: the step
// runs past its old limit of 12 s and ends by itself.
TEST(JobControlProcess, AnExtendedWallClockLimitLetsTheStepRunPastItsOldLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(admin_road());
    const std::string job = road.submit("long.cmd", running_job(road, sleeper(road, 18, "long.out"), "12"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");
    const CommandResult r = run(road, QW_MODIFY_PATH, {"-W", "2", step});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    road.wait_schedd("ModifyJob: the change WCLIMIT_ADD_MIN of step " + step + " is journaled.");
    const std::string l = long_listing(road, step, "Wall Clk Hard Limit: 00:02:12 (132 seconds)");
    EXPECT_NE(l.find("Wall Clk Soft Limit: 00:02:12 (132 seconds)"), std::string::npos) << l;
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
    EXPECT_EQ(road.tree().read("long.out"), "survived\n");
}

// qwpreempt suspends a running step (Preempted), refuses a user who is not
// an administrator, and resumes the step, which then runs to its end.
TEST(JobControlProcess, QwpreemptSuspendsAndResumesARunningStep) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(admin_road("BACKFILL"));
    const std::string job = road.submit("run.cmd", running_job(road, sleeper(road, 6, "run.out"), "10:00"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");

    CommandResult r = run(road, QW_PREEMPT_PATH, {step}, kNobody);
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_NE(r.out.find("qwpreempt: request has not been sent to Queuewright.\n"), std::string::npos) << r.out;

    r = run(road, QW_PREEMPT_PATH, {"-m", "su", step});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwpreempt: request has been sent to Queuewright.\n");
    long_listing(road, step, "             Status: Preempted");

    // A second preemption of the preempted step changes nothing.
    r = run(road, QW_PREEMPT_PATH, {step});
    EXPECT_EQ(r.code, 0) << r.out;
    road.wait_cm("step " + step + " not found in system preempted queue");

    r = run(road, QW_PREEMPT_PATH, {"-r", step});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    road.wait_cm("Step " + step + " resumed by user root");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
    EXPECT_EQ(road.tree().read("run.out"), "survived\n");
}

// qwpreempt's and qwckpt's command lines: refused ones exit with 255 after
// the usage, and qwckpt says what it cannot do here.
TEST(JobControlProcess, QwpreemptAndQwckptCommandLines) {
    Road road(admin_road());
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int code;
        std::string says;
    } const cases[] = {
        {QW_PREEMPT_PATH, {}, 255, "Usage: qwpreempt"},
        {QW_PREEMPT_PATH, {"-q"}, 255, "Usage: qwpreempt"},
        {QW_PREEMPT_PATH, {"-m", "xx", "h.1.0"}, 255, "Usage: qwpreempt"},
        {QW_PREEMPT_PATH, {"-h"}, 255, "Usage: qwpreempt"},
        {QW_PREEMPT_PATH, {"-?"}, 1, "Usage: qwpreempt"},
        {QW_PREEMPT_PATH, {"-H"}, 0, "uh - user hold"},
        {QW_CKPT_PATH, {"-k", "-u", "h.12.0"}, 255,
         "qwckpt: 2512-038 The -u option and the -k option are not compatible.\n"},
        {QW_CKPT_PATH, {"h.12.0", "h.13.0"}, 255, "Usage: qwckpt"},
        {QW_CKPT_PATH, {"-r"}, 255, "Usage: qwckpt"},
        {QW_CKPT_PATH, {"-X", "any", "h.1.0"}, 255, "The reserved word \"any\" is not a valid value for -X"},
        {QW_CKPT_PATH, {"-X", "c2", "h.1.0"}, 0, "qwckpt: No multicluster environment found.\n"},
        {QW_CKPT_PATH, {"h.1.0"}, 255,
         "qwckpt: 2512-622 This command is not available since the value of the CKPTGRID_ENABLEMENT configuration "
         "keyword is FALSE.\n"},
        {QW_CKPT_PATH, {"-?"}, 0, "Usage: qwckpt"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run(road, c.program, c.args);
        EXPECT_EQ(r.code, c.code) << c.program << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.program << "\n" << r.out;
    }

    // qwckpt -X in a cluster of a multicluster: checkpoints are this
    // cluster's own, so the option is refused once the checkpoint is
    // available at all.
    const std::string multicluster = "CLUSTER_NAME = east\nMULTICLUSTER_LIST = west@127.0.0.1:9\n";
    struct XCase {
        const char* what;
        std::string extra;  // added to the cluster's configuration
        int code;
        const char* says;
    } const xcases[] = {
        {"no multicluster", "CKPTGRID_ENABLEMENT = true\n", 0, "qwckpt: No multicluster environment found.\n"},
        {"checkpoints off", multicluster, 255, "qwckpt: 2512-622 This command is not available"},
        {"checkpoints on", multicluster + "CKPTGRID_ENABLEMENT = true\n", 255,
         "qwckpt: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n"},
    };
    const std::string base = road.tree().read("Qwrt_config");
    int n = 0;
    for (const XCase& c : xcases) {
        SCOPED_TRACE(c.what);
        const std::string config = road.tree().write("Qwrt_config.x" + std::to_string(++n), base + c.extra);
        const CommandResult r = run_command(QW_CKPT_PATH, {"-X", "west", "h.1.0"}, config, road.tree().path("work"));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("will wait for the results"), std::string::npos) << r.out;
    }
}
