// Process tests of a job's road through the real central manager: a
// stand-in scheduling daemon sends a job and reports on its steps over the
// wire, and the daemon's log shows the steps finish, their dependents
// released or ruled out, held-back steps admitted as earlier ones leave, and
// the job retired after the remove-completed interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NegotiatorCluster.h"

namespace {

using qwtest::count_of;

// The machine and group of every test; each test adds its class and user
// stanzas.
const char* const kBaseAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "No_Group: type = group\n";
const char* const kSmallClass =
    "small: type = class\n"
    "\twall_clock_limit = 600\n";

// A daemon on a scratch tree with a stand-in scheduling daemon that
// connects as "localhost".  Its stderr is kept beside its log and shown
// when a test fails.
class Daemon : public qwtest::NegotiatorCluster {
public:
    explicit Daemon(const std::string& admin)
        : NegotiatorCluster(admin,
                            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE D_QUEUE\n"
                            "SCHEDULER_TYPE = 0\n"
                            "NEGOTIATOR_REMOVE_COMPLETED = 1\n",
                            options()) {}

private:
    static Options options() {
        Options o;
        o.name = "qw_mainroad_test";
        return o;
    }
};

SchedPeer::StepSpec step(const std::string& id, const std::string& dependency = std::string()) {
    return qwtest::peer_step(id, dependency);
}

SchedPeer::JobSpec job(const std::string& id, std::vector<SchedPeer::StepSpec> steps) {
    return qwtest::peer_job(id, std::move(steps));
}

}  // namespace

// Step 0 of a three-step job ends (removed: completion code 1001); the step
// that depends on "localhost.1.0 == 1001" is released and queued, the one
// that depends on "localhost.1.0 == 0" becomes Not Run.  Reports that do not
// fit the steps' states are refused.  Once the last active step ends, the
// job waits out the remove-completed interval, leaves with all its steps,
// and its identifier can be used again.
TEST(MainRoadProcess, DependentsFollowTheFirstStepAndTheJobRetires) {
    Daemon d(std::string(kBaseAdmin) + kSmallClass + "alice: type = user\n");
    const auto j = job("localhost.1", {step("localhost.1.0"), step("localhost.1.1", "localhost.1.0 == 1001"),
                                       step("localhost.1.2", "localhost.1.0 == 0")});
    ASSERT_EQ(d.peer->send_jobs({j}), 1) << d.peer->journal().back();
    std::string log = d.wait_log("dependency cannot yet be determined", 2);
    ASSERT_EQ(count_of(log, "dependency cannot yet be determined"), 2) << log;

    // A started or starting report for a step nobody started is refused.
    struct Refused {
        int code;
        int dispatch;
        const char* line;
    } refused[] = {
        {9, 0, "Step localhost.1.0 not found in pending queue by JobStarted command."},
        {114, -1, "Step localhost.1.0 not found in resume pending state by JobStarting command."},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(d.peer->report(r.code, "localhost.1.0", r.dispatch), 1);
        EXPECT_EQ(count_of(d.wait_log(r.line), r.line), 1) << r.line;
    }

    EXPECT_EQ(d.peer->report(8, "localhost.1.0", 0), 1);
    log = d.wait_log("Step localhost.1.2 not run; dependency FALSE");
    EXPECT_NE(log.find("step localhost.1.0 is COMPLETED, step name is localhost.1.0, wait status is 3e9 (hex), rc is "
                       "1001"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "Step localhost.1.1 to be queued; dependency TRUE"), 1);
    EXPECT_EQ(count_of(log, "Step localhost.1.2 not run; dependency FALSE"), 1);
    EXPECT_NE(log.find("QW: Step localhost.1.2: state change Not Queued(old)->Idle(cur)->Not Run(new)"),
              std::string::npos);
    EXPECT_EQ(count_of(log, "Job localhost.1 enqueued inactive"), 0);

    // The released step is queued Idle; its end makes the job inactive.
    EXPECT_EQ(d.peer->report(8, "localhost.1.1", 0), 1);
    log = d.wait_log("Job localhost.1 terminated");
    ASSERT_NE(log.find("Job localhost.1 enqueued inactive"), std::string::npos) << log;
    EXPECT_NE(log.find("Terminating job localhost.1"), std::string::npos);
    for (const char* s : {"localhost.1.0", "localhost.1.1", "localhost.1.2"})
        EXPECT_EQ(count_of(log, std::string("Step ") + s + " enqueued TERMINATED"), 1) << s;
    EXPECT_NE(log.find("Job localhost.1 terminated"), std::string::npos);

    ASSERT_EQ(d.peer->send_jobs({job("localhost.1", {step("localhost.1.0")})}), 1);
    log = d.wait_log("Job localhost.1 added to jobpath.", 2);
    EXPECT_EQ(count_of(log, "Job localhost.1 added to jobpath."), 2);
    EXPECT_TRUE(d.alive());
}

// A user's steps over a max-queued limit (the user's own, or the user's
// limit in a class) wait not queued; each step that ends lets one in.
TEST(MainRoadProcess, HeldBackStepsAreAdmittedAsEarlierStepsLeave) {
    struct Case {
        const char* what;
        const char* admin;
        const char* held_line;
    } cases[] = {
        {"user limit", "small: type = class\nalice: type = user\n\tmax_steps_queued = 2\n",
         "not queued; user alice at max queued.\n"},
        {"class limit",
         "alice: type = user\n"
         "small: type = class\n"
         "\twall_clock_limit = 600\n"
         "\talice: type = user {\n"
         "\t\tmax_steps_queued = 2\n"
         "\t}\n",
         "not queued; user alice at max queued for class small.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Daemon d(std::string(kBaseAdmin) + k.admin);
        ASSERT_EQ(d.peer->send_jobs({job("localhost.2", {step("localhost.2.0"), step("localhost.2.1"),
                                                          step("localhost.2.2"), step("localhost.2.3")})}),
                  1)
            << d.peer->journal().back();
        std::string log = d.wait_log(k.held_line, 2);
        ASSERT_EQ(count_of(log, k.held_line), 2) << log;
        EXPECT_EQ(count_of(log, "Step localhost.2.2 " + std::string(k.held_line)), 1);
        EXPECT_EQ(count_of(log, "Step localhost.2.3 " + std::string(k.held_line)), 1);
        EXPECT_EQ(count_of(log, "Adding maxqueued step"), 0);

        EXPECT_EQ(d.peer->report(8, "localhost.2.0", 0), 1);
        log = d.wait_log("Adding maxqueued step");
        EXPECT_EQ(count_of(log, "Adding maxqueued step"), 1);
        EXPECT_EQ(d.peer->report(8, "localhost.2.1", 0), 1);
        log = d.wait_log("Adding maxqueued step", 2);
        EXPECT_EQ(count_of(log, "Adding maxqueued step"), 2);
        EXPECT_EQ(count_of(log, "Adding maxqueued step localhost.2.2 to system queues"), 1);
        EXPECT_EQ(count_of(log, "Adding maxqueued step localhost.2.3 to system queues"), 1);
        EXPECT_TRUE(d.alive());
    }
}

// Raising a max-queued limit on reconfiguration lets the held-back steps in
// at once: the user's own limit and the user's limit in a class (whose new
// value the reconfiguration logs).
TEST(MainRoadProcess, RaisedQueuedLimitAdmitsHeldBackStepsOnReconfiguration) {
    struct Case {
        const char* what;
        std::string before, after;
        const char* class_line;  // logged for the class limit, "" for none
    } cases[] = {
        {"user limit", std::string(kSmallClass) + "alice: type = user\n\tmax_steps_queued = 2\n",
         std::string(kSmallClass) + "alice: type = user\n\tmax_steps_queued = 5\n", ""},
        {"class limit",
         "alice: type = user\nsmall: type = class\n\twall_clock_limit = 600\n\talice: type = user {\n"
         "\t\tmax_steps_queued = 2\n\t}\n",
         "alice: type = user\nsmall: type = class\n\twall_clock_limit = 600\n\talice: type = user {\n"
         "\t\tmax_steps_queued = 5\n\t}\n",
         "reconfig:: AuxClassRec user alice class small, max_steps_queued=5,"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Daemon d(std::string(kBaseAdmin) + k.before);
        ASSERT_EQ(d.peer->send_jobs({job("localhost.2", {step("localhost.2.0"), step("localhost.2.1"),
                                                          step("localhost.2.2"), step("localhost.2.3")})}),
                  1)
            << d.peer->journal().back();
        std::string log = d.wait_log("Step localhost.2.3 not queued;");
        EXPECT_EQ(count_of(log, "Adding maxqueued step"), 0);
        d.reconfigure(std::string(kBaseAdmin) + k.after);
        log = d.wait_log("cm::reconfig requests NEGOTIATOR CYCLE");
        EXPECT_EQ(count_of(log, "Adding maxqueued step localhost.2.2 to system queues"), 1);
        EXPECT_EQ(count_of(log, "Adding maxqueued step localhost.2.3 to system queues"), 1);
        if (*k.class_line) {
            EXPECT_EQ(count_of(log, k.class_line), 1) << log;
        }
        EXPECT_TRUE(d.alive());
    }
}
