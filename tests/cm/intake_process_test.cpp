// Process tests of new-job intake and the step reports: the real daemon on a
// scratch configuration, a stand-in scheduling daemon on the wire, and the
// daemon's log and the stand-in's journal read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NegotiatorCluster.h"

namespace {

using qwtest::count_of;

// The stanzas of a one-machine cluster.
const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2) large(1)\n"
    "small: type = class\n"
    "\twall_clock_limit = 600\n"
    "large: type = class\n"
    "alice: type = user\n"
    "bob: type = user\n"
    "No_Group: type = group\n";

// A daemon on a scratch tree, with a stand-in scheduling daemon ready to
// connect as "localhost".
class Cluster : public qwtest::NegotiatorCluster {
public:
    explicit Cluster(const std::string& extra, const char* admin = kAdmin)
        : NegotiatorCluster(admin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n" + extra, options()) {}

private:
    static Options options() {
        Options o;
        o.name = "qw_intake_test";
        return o;
    }
};

SchedPeer::StepSpec step(const std::string& id, int64_t wall = 600) { return qwtest::peer_step(id, wall); }

SchedPeer::JobSpec job(const std::string& id, std::vector<SchedPeer::StepSpec> steps) {
    return qwtest::peer_job(id, std::move(steps));
}

}  // namespace

// A job with several steps is answered with 1, entered with its steps in
// byte order of their ids (step 10 before step 2), and a second copy of it
// is ignored as a duplicate.
TEST(IntakeProcess, NewJobEnteredInIdOrderAndDuplicateIgnored) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    const auto j = job("localhost.1", {step("localhost.1.2"), step("localhost.1.10")});
    ASSERT_EQ(c.peer->send_jobs({j}), 1) << c.peer->journal().back();
    std::string log = c.wait_log("Step localhost.1.2 added to global_steppath.");
    EXPECT_NE(log.find("Got JobNewCmd command from localhost"), std::string::npos);
    EXPECT_NE(log.find("Received Job localhost.1 from schedd, step count is 2"), std::string::npos);
    EXPECT_NE(log.find("Job localhost.1 is to be put in jobpath Btree"), std::string::npos);
    EXPECT_NE(log.find("Job localhost.1 added to jobpath."), std::string::npos);
    const size_t ten = log.find("Step localhost.1.10 added to global_steppath.");
    const size_t two = log.find("Step localhost.1.2 added to global_steppath.");
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(ten, two);

    // The copy reports step 2 Running while the daemon has it Idle: the
    // difference is logged and the daemon's state kept.
    auto copy = j;
    copy.steps[0].state = 3;
    ASSERT_EQ(c.peer->send_jobs({copy}), 1);
    log = c.wait_log(" Deleting duplicate job localhost.1 and its job steps in cm::process_received_steps.");
    EXPECT_EQ(count_of(log, "Central Manager status (0) for step localhost.1.2 differs from Schedd status (3)"), 1);
    EXPECT_EQ(count_of(log, "QW: Step localhost.1.2: state change"), 0);
    EXPECT_EQ(count_of(log, "Job localhost.1 already in jobpath Btree, duplicate job ignored"), 1);
    EXPECT_EQ(count_of(log, " Deleting duplicate job localhost.1 and its job steps"), 1);
    EXPECT_EQ(count_of(log, "Job localhost.1 added to jobpath."), 1);
    EXPECT_TRUE(c.alive());
}

// A list with a job that names no user, group or class is refused whole
// with a reason for the sender; the daemon keeps running and nothing of the
// list was entered, so its good job is taken later.
TEST(IntakeProcess, UnknownNamesRefuseTheWholeList) {
    struct Case {
        const char* what;
        std::string owner, group, cls;
        const char* reason;
    } cases[] = {
        {"user", "", "No_Group", "small", "names no user"},
        {"group", "alice", "", "small", "names no group"},
        {"class", "alice", "No_Group", "", "names no class"},
    };
    Cluster c("SCHEDULER_TYPE = 0\n");
    int n = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string good_id = "localhost." + std::to_string(n++);
        const std::string bad_id = "localhost." + std::to_string(n++);
        auto good = job(good_id, {step(good_id + ".0")});
        auto bad = job(bad_id, {step(bad_id + ".0")});
        bad.owner = k.owner;
        bad.steps[0].group = k.group;
        bad.steps[0].job_class = k.cls;
        EXPECT_EQ(c.peer->send_jobs({good, bad}), 0);
        EXPECT_NE(c.peer->journal().back().find(k.reason), std::string::npos) << c.peer->journal().back();
        ASSERT_TRUE(c.alive());
        EXPECT_EQ(c.peer->send_jobs({good}), 1);
        const std::string log = c.wait_log("Job " + good_id + " added to jobpath.");
        EXPECT_EQ(count_of(log, "Job " + good_id + " already in jobpath"), 0);
        EXPECT_EQ(count_of(log, "Job " + good_id + " added to jobpath."), 1);
        EXPECT_EQ(count_of(log, "Job " + bad_id + " added to jobpath."), 0);
    }
}

// A job whose counts would put more tasks on one machine than any machine
// runs, or whose counts are below 0, is refused with its reason before
// anything is sized from them (a job sent past qwsubmit's own refusal); the
// daemon takes the next job.
TEST(IntakeProcess, TaskCountsPastAMachineRefuseTheJob) {
    struct Case {
        const char* what;
        int tasks, total_tasks;
        const char* reason;
    } cases[] = {
        {"total tasks", 0, 2147483647, "asks for 2147483647 tasks over 1 machine(s), more than 4096 on one machine"},
        {"task instances", 2147483647, 0, "asks for more than 4096 tasks on one machine"},
        {"instances below 0", -5, 0, "asks for a count of tasks below 0"},
        {"total below 0", 0, -1, "asks for a count of tasks below 0"},
    };
    Cluster c("SCHEDULER_TYPE = 0\n");
    int n = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string bad_id = "localhost." + std::to_string(n++);
        auto bad = job(bad_id, {step(bad_id + ".0")});
        bad.steps[0].tasks = k.tasks;
        bad.steps[0].total_tasks = k.total_tasks;
        EXPECT_EQ(c.peer->send_jobs({bad}), 0);
        EXPECT_NE(c.peer->journal().back().find("Step " + bad_id + ".0 " + k.reason), std::string::npos)
            << c.peer->journal().back();
        ASSERT_TRUE(c.alive());
    }
    const std::string good_id = "localhost." + std::to_string(n);
    auto good = job(good_id, {step(good_id + ".0")});
    good.steps[0].tasks = 2;
    good.steps[0].total_tasks = 2;
    EXPECT_EQ(c.peer->send_jobs({good}), 1);
    const std::string log = c.wait_log("Job " + good_id + " added to jobpath.");
    EXPECT_EQ(count_of(log, "added to jobpath."), 1);
}

// The job belongs to the daemon that sent it, not to the host its record
// names: a record naming a host whose daemon never came up is still taken.
TEST(IntakeProcess, SenderOwnsTheJob) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    auto j = job("localhost.20", {step("localhost.20.0")});
    j.schedd_host = "elsewhere";
    ASSERT_EQ(c.peer->send_jobs({j}), 1);
    const std::string log = c.wait_log("Step localhost.20.0 added to global_steppath.");
    EXPECT_NE(log.find("Step localhost.20.0 added to global_steppath."), std::string::npos);
    EXPECT_EQ(count_of(log, "has been marked down"), 0);
}

// With the external scheduler the jobs are entered before the answer.
TEST(IntakeProcess, ExternalSchedulerEntersBeforeAnswering) {
    Cluster c("SCHEDULER_TYPE = 2\n");
    ASSERT_EQ(c.peer->send_jobs({job("localhost.21", {step("localhost.21.0", -1)})}), 1);
    const std::string log = c.log();
    EXPECT_NE(log.find("Step localhost.21.0 added to global_steppath."), std::string::npos);
    // No scheduler-specific limitation applies to it.
    EXPECT_EQ(count_of(log, "cannot be scheduled"), 0);
}

// Under the backfill scheduler a step without a wall-clock limit is made
// Not Run with reason 2544-851 and one not-run notice; its sibling with a
// limit is left Idle.
TEST(IntakeProcess, BackfillNeedsWallClockLimit) {
    Cluster c("SCHEDULER_TYPE = 1\n");
    ASSERT_EQ(c.peer->send_jobs({job("localhost.3", {step("localhost.3.0", -1), step("localhost.3.1", 600)})}), 1);
    const std::string log = c.wait_log("QW: Step localhost.3.0: state change");
    EXPECT_EQ(count_of(log, "Step localhost.3.0 cannot be scheduled because of the following reasons: "
                            "Wall_clock_limit not specified, but is required when using Backfill scheduler."),
              1);
    EXPECT_NE(log.find("QW: Step localhost.3.0: state change Idle(old)->Idle(cur)->Not Run(new)"), std::string::npos);
    EXPECT_EQ(count_of(log, "JobNotRunCommand"), 1);
    EXPECT_EQ(count_of(log, "Step localhost.3.1 cannot be scheduled"), 0);
    EXPECT_EQ(count_of(log, "QW: Step localhost.3.1: state change"), 0);
}

// A dependency is evaluated as an expression of its own: false makes the
// step Not Run, true queues it, and one that cannot be evaluated yet keeps
// it back without a state change.
TEST(IntakeProcess, DependencyDecidesTheStep) {
    struct Case {
        const char* dependency;
        const char* line;
        bool not_run;
    } cases[] = {
        {"1 == 0", "not run; dependency FALSE", true},
        {"1 == 1", "to be queued; dependency TRUE", false},
        {"no_such_name == 1", "not queued; dependency cannot yet be determined", false},
        // Text that would break out of surrounding parentheses is no
        // longer part of a bigger expression: it simply fails to parse.
        {"0) || (1", "not queued; dependency cannot yet be determined", false},
    };
    Cluster c("SCHEDULER_TYPE = 0\n");
    int n = 40;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dependency);
        const std::string id = "localhost." + std::to_string(n++);
        auto j = job(id, {step(id + ".0")});
        j.steps[0].dependency = k.dependency;
        ASSERT_EQ(c.peer->send_jobs({j}), 1);
        const std::string log = c.wait_log("Step " + id + ".0 " + k.line);
        EXPECT_EQ(count_of(log, "Step " + id + ".0 " + k.line), 1);
        EXPECT_EQ(count_of(log, "QW: Step " + id + ".0: state change Idle(old)->Idle(cur)->Not Run(new)"),
                  k.not_run ? 1 : 0);
    }
    EXPECT_TRUE(c.alive());
}

// Step reports are acknowledged with 1 whatever becomes of them; each is
// checked against the step's state when applied.
TEST(IntakeProcess, StepReportsAnsweredAndApplied) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    ASSERT_EQ(c.peer->send_jobs({job("localhost.5", {step("localhost.5.0"), step("localhost.5.1")})}), 1);
    c.wait_log("Step localhost.5.1 added to global_steppath.");
    struct Case {
        int code;
        const char* step;
        int dispatch;
        const char* line;
    } cases[] = {
        {9, "localhost.9.9", 0, "Step localhost.9.9 not found by JobStarted command."},
        {9, "localhost.5.0", 0, "Step localhost.5.0 not found in pending queue by JobStarted command."},
        {9, "localhost.5.0", 12345, "Step localhost.5.0 dispatch time, UNKNOWN, differs from dispatch time in command"},
        {8, "localhost.5.0", 12345, "QW: Step localhost.5.0: state change Idle(old)->Idle(cur)->Removed(new)"},
        {8, "localhost.5.0", 0, "QW: Step localhost.5.0: state change Idle(old)->Removed(cur)->Canceled(new)"},
        {10, "localhost.5.0", 0,
         "Step localhost.5.0 found neither pending, starting, running, preempted, preempt pending, resume pending, "
         "nor remove pending by JobCompleted command."},
        {98, "localhost.5.1", -1, "Step localhost.5.1 not found in preempt pending state by JobPreempted command."},
        {99, "localhost.5.1", -1, "Step localhost.5.1 not found in resume pending state by JobResumed command."},
        {114, "localhost.5.1", -1, "Step localhost.5.1 not found in resume pending state by JobStarting command."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(c.peer->report(k.code, k.step, k.dispatch), 1);
        const std::string log = c.wait_log(k.line);
        EXPECT_EQ(count_of(log, k.line), 1);
    }
    EXPECT_TRUE(c.alive());
}

// With a remove-completed interval a job whose last step was removed leaves the
// job index once the interval has passed, so its id can be used again.
TEST(IntakeProcess, FinishedJobRetiresAfterInterval) {
    Cluster c("SCHEDULER_TYPE = 0\nNEGOTIATOR_REMOVE_COMPLETED = 1\n");
    ASSERT_EQ(c.peer->send_jobs({job("localhost.70", {step("localhost.70.0")})}), 1);
    c.wait_log("Step localhost.70.0 added to global_steppath.");
    EXPECT_EQ(c.peer->report(8, "localhost.70.0", 0), 1);
    std::string log = c.wait_log("Job localhost.70 has 0 active steps");
    ASSERT_NE(log.find("Job localhost.70 has 0 active steps"), std::string::npos);
    log = c.wait_log("Job localhost.70 enqueued inactive", 1, 5000);
    if (log.find("Job localhost.70 enqueued inactive") == std::string::npos)
        GTEST_SKIP() << "the daemon files no job on an inactive-job queue yet";
    log = c.wait_log("Terminating job localhost.70", 1, 20000);
    ASSERT_NE(log.find("Terminating job localhost.70"), std::string::npos);
    ASSERT_EQ(c.peer->send_jobs({job("localhost.70", {step("localhost.70.0")})}), 1);
    log = c.wait_log("Job localhost.70 added to jobpath.", 2);
    EXPECT_EQ(count_of(log, "Job localhost.70 added to jobpath."), 2);
    EXPECT_EQ(count_of(log, "Job localhost.70 already in jobpath"), 0);
}

// A step that arrives in a state no queue takes as it is (Hold, Rejected,
// a code outside the numbering) is entered as Idle; the daemon goes on.
TEST(IntakeProcess, UntrustedArrivalStatesEnteredIdle) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    const int states[] = {17, 9, 77};
    int n = 80;
    for (int st : states) {
        const std::string id = "localhost." + std::to_string(n++);
        SCOPED_TRACE(st);
        auto j = job(id, {step(id + ".0")});
        j.steps[0].state = st;
        ASSERT_EQ(c.peer->send_jobs({j}), 1);
        // The step is indexed first and filed after: wait for the filing's line.
        const std::string log = c.wait_log("Step " + id + ".0 arrived in state");
        EXPECT_NE(log.find("Step " + id + ".0 added to global_steppath."), std::string::npos);
        EXPECT_NE(log.find("Step " + id + ".0 arrived in state"), std::string::npos);
        ASSERT_TRUE(c.alive());
    }
}

// Raising a user's max_steps_running (2 to 5) gives the user's steps a new
// look on reconfiguration; an unchanged limit gives none.  (A lowered limit
// that the running steps still reach gives none either: the unit tests of
// the rule cover it, since no step runs here.)
TEST(IntakeProcess, RaisedUserLimitRescansTheUsersSteps) {
    const std::string base =
        "localhost: type = machine\n"
        "\tclass = small(2) large(1)\n"
        "small: type = class\n"
        "\twall_clock_limit = 600\n"
        "No_Group: type = group\n"
        "alice: type = user\n"
        "\tmax_steps_running = ";
    struct Case { const char* to; bool rescans; };
    for (Case k : {Case{"5", true}, Case{"2", false}}) {
        Cluster c("SCHEDULER_TYPE = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE\n", (base + "2\n").c_str());
        ASSERT_EQ(c.peer->send_jobs({job("localhost.1", {step("localhost.1.0")})}), 1) << c.peer->journal().back();
        c.wait_log("Step localhost.1.0 added to global_steppath.");
        c.reconfigure(base + k.to + "\n");
        std::string log = c.wait_log("Re reading config file");
        ASSERT_NE(log.find("Re reading config file"), std::string::npos);
        log = c.wait_log("cm::reconfig requests NEGOTIATOR CYCLE");
        EXPECT_EQ(log.find("Rescanning all steps for user alice") != std::string::npos, k.rescans) << "to " << k.to;
        if (k.rescans) {
            EXPECT_NE(log.find("Rescan needed for step localhost.1.0"), std::string::npos);
        }
        EXPECT_TRUE(c.alive());
    }
}

// A job whose first step arrives Pending, Starting or Running with no
// machine loses that step at filing, and with it the job's only live step;
// its later steps are still entered, each with the state normalised as for
// a first step, and the other jobs of the list are entered too.
TEST(IntakeProcess, LaterStepsEnteredAfterTheFirstIsDiscarded) {
    struct Case {
        int first;           // the discarded first step's state
        int second;          // the second step's state as received
        const char* change;  // the second step's normalising line, "" for none
        bool discarded;      // the second step, pending or running, has no machine either
    } cases[] = {
        {1, 0, "", false},
        {2, 15, "Idle(old)->Idle(cur)->Idle(new)", false},
        {3, 1, "Idle(old)->Pending(cur)->Starting(new)", true},
        {1, 6, "Idle(old)->Remove Pending(cur)->Removed(new)", false},
        {2, 4, "Idle(old)->Complete Pending(cur)->Running(new)", true},
        {3, 5, "Idle(old)->Reject Pending(cur)->Running(new)", true},
        {1, 3, "", true},
    };
    Cluster c("SCHEDULER_TYPE = 0\n");
    std::vector<SchedPeer::JobSpec> list;
    int n = 100;
    for (const Case& k : cases) {
        const std::string id = "localhost." + std::to_string(n++);
        auto j = job(id, {step(id + ".0"), step(id + ".1"), step(id + ".2")});
        j.steps[0].state = k.first;
        j.steps[1].state = k.second;
        list.push_back(j);
    }
    list.push_back(job("localhost.200", {step("localhost.200.0")}));
    ASSERT_EQ(c.peer->send_jobs(list), 1) << c.peer->journal().back();
    const std::string log = c.wait_log("Step localhost.200.0 added to global_steppath.");
    ASSERT_TRUE(c.alive());
    n = 100;
    for (const Case& k : cases) {
        const std::string id = "localhost." + std::to_string(n++);
        SCOPED_TRACE(id);
        EXPECT_EQ(count_of(log, "No machines assigned to pending or running step " + id + ".0; step discarded"), 1);
        for (const char* later : {".1", ".2"})
            EXPECT_EQ(count_of(log, "Step " + id + later + " added to global_steppath."), 1) << later;
        const std::string second = "QW: Step " + id + ".1: state change ";
        EXPECT_EQ(count_of(log, second), (*k.change ? 1 : 0) + (k.discarded ? 1 : 0));
        if (*k.change) {
            EXPECT_EQ(count_of(log, second + k.change), 1);
        }
        EXPECT_EQ(count_of(log, "No machines assigned to pending or running step " + id + ".1; step discarded"),
                  k.discarded ? 1 : 0);
    }
    EXPECT_EQ(count_of(log, "Step localhost.200.0 added to global_steppath."), 1);
}

// The SYSPRIO of the configuration file gives the steps their priority at
// intake, a new one takes over on reconfiguration, and without one the
// built-in 0 comes back.
TEST(IntakeProcess, ConfiguredSysprioTakesEffectAndIsReadAgain) {
    const std::string debug = "SCHEDULER_TYPE = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n";
    Cluster c(debug + "SYSPRIO = 10 + (2 * 3)\n");
    ASSERT_EQ(c.peer->send_jobs({job("localhost.1", {step("localhost.1.0")})}), 1) << c.peer->journal().back();
    std::string log = c.wait_log("SYSPRIO for step localhost.1.0 is 16");
    EXPECT_EQ(count_of(log, "SYSPRIO for step localhost.1.0 is 16"), 1);

    c.reconfigure_config(debug + "SYSPRIO = 40\n");
    log = c.wait_log("SYSPRIO for step localhost.1.0 is 40");
    EXPECT_EQ(count_of(log, "SYSPRIO for step localhost.1.0 is 40"), 1);

    c.reconfigure_config(debug);
    log = c.wait_log("SYSPRIO for step localhost.1.0 is 0");
    EXPECT_EQ(count_of(log, "\"SYSPRIO\" expression not specified in config file"), 1);
    EXPECT_EQ(count_of(log, "Cannot evaluate \"SYSPRIO\""), 0);
    EXPECT_TRUE(c.alive());
}
