// The whole road of a job on one machine: the real central manager (with
// the hold-and-defer scheduler), the scheduling daemon, the node daemon and
// its starter, on loopback with one configuration.  A job submitted with the
// library's submit function runs, the central manager sees it complete, and
// it leaves the scheduling daemon's queue with a history line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include "../startd/StartdProcess.h"
#include "RoadCluster.h"
#include "model/RequestParms.h"

namespace {

using qwtest::count_of;
using qwtest::Road;
using qwtest::this_host;

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

// What qwq lists.
std::string qwq_listing() {
    FILE* p = ::popen((std::string(QW_QWQ_PATH) + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

// What qwq prints with these options.
std::string qwq_with(const std::string& options) {
    FILE* p = ::popen((std::string(QW_QWQ_PATH) + " " + options + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

}  // namespace

TEST(WholeRoad, AnEchoJobRunsCompletesAndLeavesTheQueue) {
    Road road;
    const std::string job = road.submit("echo.cmd", road.echo_job("hello road", "echo.out"));
    ASSERT_FALSE(job.empty());
    road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(road.tree().read("echo.out"), "hello road\n");
    // The central manager took the step through Starting and Running to
    // Completed from the scheduling daemon's reports.
    const std::string cm = road.wait_cm("QW: Step " + job + ".0: Completed from Schedd");
    EXPECT_NE(cm.find("QW: Step " + job + ".0: Running from Schedd"), std::string::npos);
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), 1) << history;
    EXPECT_EQ(history.find(job + " "), 0u) << history;
    EXPECT_NE(history.find("Completed"), std::string::npos) << history;
}

TEST(WholeRoad, SeveralJobsAtOnceEachRunOnceAndLeave) {
    Road road;
    const int n = 6;
    std::vector<std::string> jobs;
    for (int i = 0; i < n; ++i) {
        jobs.push_back(road.submit("e" + std::to_string(i) + ".cmd",
                                   road.echo_job("job " + std::to_string(i), "e" + std::to_string(i) + ".out")));
        ASSERT_FALSE(jobs.back().empty());
    }
    for (int i = 0; i < n; ++i) {
        const std::string log = road.wait_schedd(left(jobs[i], "Completed"));
        // One start order per step, one machine.
        EXPECT_EQ(count_of(log, "JOB_START: Step " + jobs[i] + ".0 (dispatch"), 1) << jobs[i];
        EXPECT_EQ(road.tree().read("e" + std::to_string(i) + ".out"), "job " + std::to_string(i) + "\n");
    }
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), n) << history;
    for (const std::string& j : jobs) EXPECT_EQ(count_of(history, j + " "), 1) << history;
}

// A running step preempted and resumed on the central manager's orders:
// the node daemon stops and continues it, and its status reaches the
// central manager as the preempted (98) and resumed (99) reports, also
// when the scheduling daemon restarts while the step is held.
TEST(WholeRoad, APreemptedStepIsReportedPreemptedAndResumed) {
    Road road;
    const std::string script = road.tree().write("work/wait.sh",
                                                 "echo running > " + road.tree().path("work/running") +
                                                     "\nwhile [ ! -f " + road.tree().path("work/go") +
                                                     " ]; do sleep 0.1; done\necho resumed\n");
    const std::string job = road.submit(
        "wait.cmd", "# @ executable = /bin/sh\n# @ arguments = " + script + "\n# @ output = " +
                        road.tree().path("wait.out") + "\n# @ error = " + road.tree().path("wait.err") +
                        "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");
    EXPECT_EQ(road.preempt_order(step, true), 1);
    road.wait_cm("Got JobPreempted command for " + step);
    road.wait_startd("stop: Suspended Starter");
    // Held across a restart: the daemon still knows the step is preempted
    // and reports its resume.
    road.restart_schedd();
    road.wait_schedd("1 step(s) were running.");
    ASSERT_TRUE(road.schedd_listening());
    EXPECT_EQ(road.preempt_order(step, false), 1);
    road.wait_cm("Got JobResumed command for " + step);
    road.tree().write("work/go", "");
    road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(road.tree().read("wait.out"), "resumed\n");
    const std::string cm = road.wait_cm("QW: Step " + step + ": Completed from Schedd");
    EXPECT_EQ(count_of(cm, "Got JobPreempted command for " + step), 1);
    EXPECT_EQ(count_of(cm, "Got JobResumed command for " + step), 1);
    // An order for a step that does not run there is refused.
    EXPECT_EQ(road.preempt_order(step, true), 0);
}

// A node daemon killed while its step runs comes back and picks the step up
// again: the step is neither lost nor started a second time.
TEST(WholeRoad, AJobWhoseNodeDaemonIsKilledRunsOnceToItsEnd) {
    Road road;
    // The program waits for a file the test makes, so the node daemon is
    // killed while it runs.
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\necho run >> " + road.tree().path("runs") + "\nwhile [ ! -f " +
                            road.tree().path("go") + " ]; do sleep 0.1; done\necho finished\n");
    ::chmod(script.c_str(), 0755);
    const std::string job = road.submit(
        "wait.cmd", "# @ executable = " + script + "\n# @ output = " + road.tree().path("wait.out") +
                        "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    road.kill_startd();
    road.start_startd();
    road.wait_startd("Recovering step " + job + ".0");
    road.tree().write("go", "");
    const std::string log = road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(count_of(log, "JOB_START: Step " + job + ".0 (dispatch"), 1);
    EXPECT_EQ(road.tree().read("runs"), "run\n");
    EXPECT_EQ(road.tree().read("wait.out"), "finished\n");
    EXPECT_EQ(count_of(road.tree().read("spool/history"), job + " "), 1);
}

// A node daemon killed for good while two steps run there: once the central
// manager takes its machine down, the step whose job command file says
// "restart = no" ends vacated and leaves the queue, never to run again; the
// other is queued again and runs to its end when the node is back.
TEST(WholeRoad, AVacatedStepThatMayNotRestartEndsVacated) {
    Road::Options o;
    o.nodes = 2;
    o.nodes_later = true;
    Road road(o);
    // Only the second machine runs a node daemon: the first is the
    // scheduling daemon's host, which its own updates keep up.
    road.start_startd(1);
    const std::string node = road.machine(1);
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\necho run >> \"$1\"\nwhile [ ! -f " + road.tree().path("go") +
                            " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    auto job_file = [&](const std::string& runs, const std::string& restart) {
        return "# @ executable = " + script + "\n# @ arguments = " + road.tree().path(runs) + "\n" + restart +
               "# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n# @ queue\n";
    };
    const std::string once = road.submit("once.cmd", job_file("runs.once", "# @ restart = no\n"));
    const std::string again = road.submit("again.cmd", job_file("runs.again", ""));
    ASSERT_FALSE(once.empty());
    ASSERT_FALSE(again.empty());
    road.wait_cm("QW: Step " + once + ".0: Running from Schedd");
    road.wait_cm("QW: Step " + again + ".0: Running from Schedd");
    road.kill_startd(1);
    road.wait_cm("cm_machine " + node + " down");
    road.wait_schedd(left(once, "Vacated"));
    // Only the step that may not restart leaves the central manager's queue.
    road.wait_cm("Running(cur)->Vacated(new)");
    road.wait_cm("QW: Step " + again + ".0: Idle from Schedd");
    const std::string listed = qwq_listing();
    EXPECT_EQ(listed.find(once + ".0"), std::string::npos) << listed;
    EXPECT_NE(listed.find(again + ".0"), std::string::npos) << listed;
    road.start_startd(1);
    road.wait_schedd("JOB_START: Step " + again + ".0 (dispatch", 2);
    road.tree().write("go", "");
    const std::string log = road.wait_schedd(left(again, "Completed"));
    EXPECT_EQ(count_of(log, "JOB_START: Step " + once + ".0 (dispatch"), 1);
    EXPECT_EQ(road.tree().read("runs.once"), "run\n");
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, once + " "), 1) << history;
    EXPECT_NE(history.find(" Vacated\n"), std::string::npos) << history;
    EXPECT_EQ(count_of(history, again + " "), 1) << history;
}

// Node daemons that share one host, each under its own machine name and
// address with its own directories, are machines of their own: three steps
// that wait for a file fill the three one-slot machines, one each, and each
// ends on its machine.
TEST(WholeRoad, NodeDaemonsSharingOneHostAreMachinesOfTheirOwn) {
    Road::Options o;
    o.nodes = 3;
    o.slots = 1;
    Road road(o);
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\nwhile [ ! -f " + road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    std::vector<std::string> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(road.submit("wait" + std::to_string(i) + ".cmd", road.plain_job(script)));
        ASSERT_FALSE(jobs.back().empty());
    }
    std::string log = road.wait_schedd(") goes to 1 machine(s), first ", 3);
    std::set<std::string> machines;
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = log.find("JOB_START: Step " + jobs[i] + ".0 (dispatch");
        ASSERT_NE(at, std::string::npos) << jobs[i];
        const std::size_t first = log.find("first ", at) + 6;
        machines.insert(log.substr(first, log.find(".\n", first) - first));
    }
    EXPECT_EQ(machines, (std::set<std::string>{road.machine(0), road.machine(1), road.machine(2)}));
    road.tree().write("go", "");
    for (const std::string& j : jobs) road.wait_schedd(left(j, "Completed"));
    EXPECT_EQ(count_of(road.tree().read("spool/history"), "\n"), 3);
}

// A node that cannot run the step refuses it: the step goes back to the
// central manager as rejected by that machine, and the job stays queued
// (until that machine, tried again, cannot run it either).
TEST(WholeRoad, AStepTheNodeRefusesIsGivenBackAndStaysQueued) {
    Road road;
    const std::string job = road.submit(
        "missing.cmd", "# @ executable = " + road.tree().path("work/no-such-program") + "\n# @ initialdir = " +
                           road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    road.wait_schedd("Step " + job + ".0 has ended on its machines: Idle.");
    road.wait_cm("Got JobRejected command for " + job + ".0 on machine \"" + this_host() + "\"");
    road.wait_cm("QW: Step " + job + ".0: Idle from Schedd");
    EXPECT_EQ(road.tree().read("spool/history"), "");
}

// A step whose program cannot be run is rejected by its node with the
// reason, which the step's messages carry while it waits (qwq -s shows
// them, through the scheduler's own messages of every cycle); rejected
// again by that machine once the reject queue has let it go, the step ends
// not run, and its job leaves the queue with its history line.
TEST(WholeRoad, AStepWhoseProgramCannotBeRunSaysWhyAndEnds) {
    for (const char* scheduler : {"HOLD_AND_DEFER", "BACKFILL"}) {
        SCOPED_TRACE(scheduler);
        Road::Options o;
        o.scheduler = scheduler;
        o.config_extra = "NEGOTIATOR_REJECT_DEFER = 4\n";
        Road road(o);
        const std::string program = road.tree().path("work/no-such-program");
        const std::string job = road.submit("missing.cmd", "# @ executable = " + program + "\n# @ initialdir = " +
                                                               road.tree().path("work") +
                                                               "\n# @ class = small\n# @ wall_clock_limit = 600\n# @ queue\n");
        ASSERT_FALSE(job.empty());
        const std::string reason = "cannot run " + program + ": No such file or directory";
        std::string analysis;
        EXPECT_TRUE(qwtest::poll_until(
            [&] {
                analysis = qwq_with("-s " + job + ".0");
                return analysis.find("Step state                       : Idle") != std::string::npos &&
                       analysis.find(reason) != std::string::npos;
            },
            60000, 100))
            << analysis;
        EXPECT_NE(analysis.find("was rejected by machine " + this_host()), std::string::npos) << analysis;
        const std::string log = road.wait_schedd(left(job, "Not Run"));
        EXPECT_EQ(count_of(log, "Step " + job + ".0 was rejected by " + this_host()), 2) << log;
        road.wait_cm("Step " + job + ".0 not run: its program cannot be run on machine " + this_host() + ".");
        const std::string history = road.tree().read("spool/history");
        EXPECT_EQ(count_of(history, job + " "), 1) << history;
        // The record ends with the job's state word, escaped as every value is.
        EXPECT_NE(history.find(" Not%20Run\n"), std::string::npos) << history;
        EXPECT_EQ(qwq_with("-x").find(job + ".0"), std::string::npos);
    }
}

// A job whose later step can never run (its dependency on the first step
// is decided false) ends in the scheduling daemon as in the central
// manager: the step ends not run there too, and the job leaves the queue
// with its history line.
TEST(WholeRoad, AJobWhoseLaterStepCanNeverRunLeavesTheQueue) {
    Road road;
    const std::string job = road.submit(
        "dep.cmd", "# @ step_name = a\n" + road.plain_job("/bin/true") + "# @ step_name = b\n# @ dependency = (a != 0)\n" +
                       road.plain_job("/bin/true"));
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Completed from Schedd");
    const std::string log = road.wait_schedd(left(job, "Not Run"));
    EXPECT_NE(log.find("Step " + job + ".1 will not run: "), std::string::npos) << log;
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, job + " "), 1) << history;
    // The record ends with the job's state word, escaped as every value is.
    EXPECT_NE(history.find(" Not%20Run\n"), std::string::npos) << history;
    EXPECT_EQ(qwq_with("-x").find(job + "."), std::string::npos);
}

// The central manager killed and started again while a step runs: the
// scheduling daemon's resend brings the step back running on its machine,
// where it is charged, so a second job that needs the one initiator waits
// until the first has ended, and the first's end is taken once.
TEST(WholeRoad, AStepRunningWhileTheCentralManagerRestartsKeepsItsMachine) {
    Road::Options o;
    o.slots = 1;
    o.debug = false;
    o.config_extra = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
    Road road(o);
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\necho run >> " + road.tree().path("runs") + "\nwhile [ ! -f " +
                            road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    const std::string first = road.submit("first.cmd", road.plain_job(script));
    ASSERT_FALSE(first.empty());
    road.wait_cm("QW: Step " + first + ".0: Running from Schedd");
    road.restart_cm();
    road.wait_cm("Step " + first + ".0 is Running on 1 machine(s) of its list, first " + this_host());
    EXPECT_EQ(count_of(road.tree().read("log/NegotiatorLog"), "No machines assigned to pending or running step"), 0);
    std::string listed = qwq_listing();
    const std::size_t line = listed.find(first + ".0");
    ASSERT_NE(line, std::string::npos) << listed;
    const std::string row = listed.substr(line, listed.find('\n', line) - line);
    EXPECT_NE(row.find(" R "), std::string::npos) << row;
    EXPECT_NE(row.find(this_host().substr(0, this_host().find('.'))), std::string::npos) << row;

    const std::string second = road.submit("second.cmd", road.plain_job("/bin/true"));
    ASSERT_FALSE(second.empty());
    // A dispatch cycle after the second step came in finds the machine
    // taken by the first.
    const std::string busy = "Machine " + this_host() + " is busy: steps_running(real, virt)=(1";
    const std::string entered = road.wait_cm("Step " + second + ".0 enqueued globalwait IDLE");
    ASSERT_NE(entered.find("Step " + second + ".0 enqueued globalwait IDLE"), std::string::npos);
    const int busy_before = count_of(entered, busy);
    ASSERT_GT(count_of(road.wait_cm(busy, busy_before + 1), busy), busy_before);
    EXPECT_EQ(count_of(road.tree().read("log/ScheddLog"), "JOB_START: Step " + second + ".0 (dispatch"), 0);

    road.tree().write("go", "");
    const std::string log = road.wait_schedd(left(second, "Completed"));
    // The second started only once the first had ended.
    const std::size_t first_left = log.find(left(first, "Completed"));
    ASSERT_NE(first_left, std::string::npos) << log;
    EXPECT_GT(log.find("JOB_START: Step " + second + ".0 (dispatch"), first_left);
    const std::string cm = road.wait_cm("QW: Step " + second + ".0: Completed from Schedd");
    EXPECT_EQ(count_of(cm, "QW: Step " + first + ".0: Completed from Schedd"), 1);
    EXPECT_EQ(count_of(cm, "Got JobCompleted command for " + first + ".0"), 1);
    EXPECT_EQ(road.tree().read("runs"), "run\n");
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, first + " "), 1) << history;
    EXPECT_EQ(count_of(history, second + " "), 1) << history;
}

// The central manager killed while the scheduling daemon holds queued jobs
// and started again: a job submitted at once is taken by the restarted
// central manager (the batch is the daemon's word that it is up, so the
// daemon is reset and sends its whole list) and starts, without waiting for
// the daemon's periodic update; the held jobs come back from the resend.
TEST(WholeRoad, AJobSubmittedRightAfterTheCentralManagerRestartsStarts) {
    Road::Options o;
    o.slots = 1;
    // The scheduling daemon's periodic update every 10 s, so that the
    // batch comes well before it; the node daemon still updates each second.
    o.config_extra = "MACHINE_UPDATE_INTERVAL = 60\n";
    Road road(o);
    std::vector<std::string> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(road.submit("held" + std::to_string(i) + ".cmd",
                                   "# @ hold = user\n" + road.plain_job("/bin/true")));
        ASSERT_FALSE(held.back().empty());
    }
    road.wait_cm("Received Job " + held.back() + " from schedd");
    const std::string banner = "QWRT_NEGOTIATOR STARTING UP";
    const int runs_before = count_of(road.tree().read("log/NegotiatorLog"), banner);
    const int held_before = count_of(road.tree().read("log/NegotiatorLog"), "Received Job " + held.back() + " from schedd");

    road.restart_cm();
    const auto restarted = std::chrono::steady_clock::now();
    const std::string job = road.submit("new.cmd", road.plain_job("/bin/true"));
    ASSERT_FALSE(job.empty());
    road.wait_schedd(left(job, "Completed"));
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - restarted)
                                          .count());
    std::printf("restart to the new job's end: %ld ms\n", ms);

    // What the restarted central manager logged, once it has heard of the
    // new job's end (the scheduling daemon logs it before it tells).
    road.wait_cm("QW: Step " + job + ".0: Completed from Schedd");
    const std::string log = road.wait_cm("Received Job " + held.back() + " from schedd", held_before + 1);
    std::size_t since = 0;
    for (int i = 0; i < runs_before + 1; ++i) since = log.find(banner, since) + 1;
    ASSERT_NE(since, 0u) << "no second start in the log";
    const std::string after = log.substr(since);
    EXPECT_EQ(count_of(after, "has been marked down"), 0) << qwtest::tail(after, 4000);
    EXPECT_EQ(count_of(after, "Job " + job + ".0 will be deleted"), 0);
    EXPECT_EQ(count_of(after, "QW: Step " + job + ".0: Completed from Schedd"), 1);
    // The held jobs are known again, still held, and none ran.
    const std::string listed = qwq_listing();
    for (const std::string& h : held) {
        EXPECT_NE(listed.find(h + ".0"), std::string::npos) << listed;
        EXPECT_EQ(count_of(road.tree().read("log/ScheddLog"), "JOB_START: Step " + h + ".0 (dispatch"), 0);
    }
}

// The node daemons keep their default update period (a full machine update
// every two minutes): a restarted central manager asks each machine of its
// configuration for its update at once, so both machines, the remote one
// too, are known again and a new job runs long before the next periodic
// update would have come.
TEST(WholeRoad, ARestartedCentralManagerKnowsItsMachinesAtOnce) {
    Road::Options o;
    o.slots = 1;
    o.nodes = 2;
    o.quick_monitoring = false;
    Road road(o);
    const std::string marked = "Marking startd available in machine object for ";
    std::vector<int> before;
    for (int i = 0; i < road.nodes(); ++i) {
        road.wait_cm(marked + road.machine(i));
        before.push_back(count_of(road.tree().read("log/NegotiatorLog"), marked + road.machine(i)));
    }
    road.restart_cm();
    // Well under the two minutes of the periodic update.
    constexpr int kDeadlineMs = 30000;
    for (int i = 0; i < road.nodes(); ++i)
        EXPECT_TRUE(qwtest::log_shows(road.tree().path("log/NegotiatorLog"), marked + road.machine(i), before[i] + 1,
                                      kDeadlineMs))
            << road.machine(i) << " is not known again";
    const std::string job = road.submit("new.cmd", road.plain_job("/bin/true"));
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(qwtest::log_shows(road.tree().path("log/ScheddLog"), left(job, "Completed"), 1, kDeadlineMs));
}

namespace {

// The daemon a fault campaign kills.
enum class Victim { Schedd, CentralManager, NodeDaemon, Starter };

const char* victim_name(Victim v) {
    switch (v) {
        case Victim::Schedd: return "scheduling daemon";
        case Victim::CentralManager: return "central manager";
        case Victim::NodeDaemon: return "node daemon";
        case Victim::Starter: return "starter";
    }
    return "?";
}

struct Campaign {
    int jobs = 16;
    int kills = 3;
    int clients = 3;
    Victim victim = Victim::Schedd;
    // The long campaigns: the cycle delays at their least, and the time to
    // accept a job after a restart held to 5 s.
    bool long_run = false;
};

// Clients submit jobs while a daemon is killed with SIGKILL at moments drawn
// at random (once among the submissions, then by the count of steps that
// have run) and started again (a starter is not started again: its node
// daemon sees it end).  Each run of a step appends its id to a file under a
// lock on the step's own lock file, so two runs of one step at once are
// seen.  Afterwards every acknowledged job has left the queue with exactly
// one history line, and none ran twice at once; a scheduling daemon's or
// central manager's death never runs a step a second time.  A job that
// never left the queue is stuck when the central manager still lists it,
// lost when not.
void road_campaign(const Campaign& c) {
    Road::Options o;
    o.slots = 64;
    if (c.long_run) {
        o.min_cycle_delay = 0;
        o.max_cycle_delay = 1;
        o.debug = false;
    }
    Road road(o);
    const std::string runs = road.tree().path("runs");
    const std::string overlaps = road.tree().path("overlaps");
    ::mkdir(road.tree().path("locks").c_str(), 0755);
    // A starter is killed while it runs a step: the steps take a moment.
    const std::string pause = c.victim == Victim::Starter ? "sleep 0.2\n" : "";
    const std::string script = road.tree().write(
        "work/once.sh", "#!/bin/sh\nexec 9>>" + road.tree().path("locks") + "/\"$QW_STEP_ID\"\nflock -n 9 || echo \"$QW_STEP_ID\" >> " +
                            overlaps + "\necho \"$QW_STEP_ID\" >> " + runs + "\n" + pause);
    ::chmod(script.c_str(), 0755);
    const std::string text = road.plain_job(script);
    std::mutex m;
    std::vector<int32_t> acked;
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.clients; ++t)
        threads.emplace_back([&] {
            int misses = 0;
            while (taken.load() < c.jobs && !failed.load()) {
                if (const int32_t n = road.submit_text(text)) {
                    misses = 0;
                    std::lock_guard<std::mutex> lk(m);
                    acked.push_back(n);
                    ++taken;
                    continue;
                }
                // The daemon is down: try again once it is back (bounded,
                // so a daemon that never returns fails the test).
                if (++misses > 100000) failed = true;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    // The first kill falls among the submissions, the others while the
    // jobs run (by the count of steps that have run).
    std::mt19937 rng(4242);
    const int mean = std::max(1, c.jobs / (c.kills + 1));
    std::uniform_int_distribution<int> gap(1, 2 * mean);
    long slowest_accept_ms = 0;
    int starters_killed = 0;
    auto kill = [&] {
        switch (c.victim) {
            case Victim::Schedd: road.restart_schedd(); break;
            case Victim::CentralManager: road.restart_cm(); break;
            case Victim::NodeDaemon: road.restart_startd(); break;
            case Victim::Starter:
                // Between steps no starter may run: wait for one.
                if (qwtest::poll_until([&] { return road.kill_a_starter(); }, 60000, 2)) ++starters_killed;
                break;
        }
        // The cluster takes a new job again: the probe is one of the jobs.
        const auto restarted = std::chrono::steady_clock::now();
        int32_t n = 0;
        qwtest::poll_until([&] { return (n = road.submit_text(text)) != 0; }, 60000, 2);
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - restarted)
                                              .count());
        slowest_accept_ms = std::max(slowest_accept_ms, ms);
        ASSERT_NE(n, 0) << "no job was taken after the " << victim_name(c.victim) << " came back";
        std::lock_guard<std::mutex> lk(m);
        acked.push_back(n);
    };
    const bool submitting = qwtest::poll_until(
        [&] { return taken.load() >= std::min(c.jobs, gap(rng)) || failed.load(); }, 120000, 1);
    ASSERT_TRUE(submitting) << "submissions stalled after " << taken.load();
    kill();
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(failed.load());
    int next = 0;
    for (int k = 1; k < c.kills; ++k) {
        next = std::min(c.jobs - 1, next + gap(rng));
        const bool reached = qwtest::poll_until(
            [&] { return count_of(road.tree().read("runs"), "\n") >= next; }, 60000 + 3000 * c.jobs, 20);
        ASSERT_TRUE(reached) << "steps stalled after " << count_of(road.tree().read("runs"), "\n") << " runs";
        kill();
    }

    const std::string host = this_host();
    // A job has left the queue when its history line is written (a kill may
    // fall between the end and its log line; the line is then written at
    // the restart).
    // One bound for all of them (generous: the sanitizer builds are slow).
    std::vector<int32_t> unended;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(60000 + 3000 * std::min(c.jobs, 100));
    for (int32_t n : acked) {
        const std::string id = host + "." + std::to_string(n) + " ";
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
        const bool done = qwtest::poll_until(
            [&] { return road.tree().read("spool/history").find(id) != std::string::npos; },
            static_cast<int>(std::max<long long>(0, left_ms)), 50);
        if (!done) unended.push_back(n);
    }
    std::set<int32_t> unique(acked.begin(), acked.end());
    EXPECT_EQ(unique.size(), acked.size()) << "a job number was acknowledged twice";
    std::map<std::string, int> ran;
    std::istringstream lines(road.tree().read("runs"));
    for (std::string line; std::getline(lines, line);) ++ran[line];
    // Jobs journaled whose acknowledgement a kill cut off run as well; no
    // step may run twice at once, nor twice at all when neither the node
    // daemon nor the starter died.
    const bool reruns_allowed = c.victim == Victim::NodeDaemon || c.victim == Victim::Starter;
    int duplicated = count_of(road.tree().read("overlaps"), "\n");
    EXPECT_EQ(duplicated, 0) << "steps ran twice at once:\n" << road.tree().read("overlaps");
    if (!reruns_allowed) {
        for (const auto& r : ran) {
            EXPECT_EQ(r.second, 1) << r.first << " was started more than once";
            if (r.second > 1) ++duplicated;
        }
    }
    const std::string history = road.tree().read("spool/history");
    for (int32_t n : acked) {
        const std::string id = host + "." + std::to_string(n);
        if (!reruns_allowed) {
            EXPECT_EQ(ran.count(id + ".0"), 1u) << id << " never ran";
        }
        const int ends = count_of(history, id + " ");
        if (ends > 1) ++duplicated;
        EXPECT_LE(ends, 1) << id << " ended more than once";
    }
    int stuck = 0, lost = 0;
    if (!unended.empty()) {
        FILE* p = ::popen((std::string(QW_QWQ_PATH) + " 2>/dev/null").c_str(), "r");
        std::string listed;
        char buf[4096];
        while (p && std::fgets(buf, sizeof buf, p)) listed += buf;
        if (p) ::pclose(p);
        for (int32_t n : unended) {
            const bool queued = listed.find(host + "." + std::to_string(n) + ".") != std::string::npos;
            ++(queued ? stuck : lost);
            ADD_FAILURE() << host << "." << n << " did not leave the queue" << (queued ? " (still queued)" : " (lost)");
        }
    }
    if (c.long_run) {
        EXPECT_LE(slowest_accept_ms, 5000) << "a new job waited too long after a restart";
    }
    std::printf("FAULT %s killed %d times (%d starters hit), %zu jobs acknowledged, %zu runs: lost %d, "
                "duplicated %d, stuck %d; longest wait for a new job after a restart %ld ms\n",
                victim_name(c.victim), c.kills, starters_killed, acked.size(),
                static_cast<std::size_t>(count_of(road.tree().read("runs"), "\n")), lost, duplicated, stuck,
                slowest_accept_ms);
}

Campaign short_campaign(Victim v, int kills) {
    Campaign c;
    c.victim = v;
    c.kills = kills;
    return c;
}
Campaign long_campaign(Victim v, int jobs, int kills) {
    Campaign c;
    c.victim = v;
    c.jobs = jobs;
    c.kills = kills;
    c.clients = 8;
    c.long_run = true;
    return c;
}

}  // namespace

TEST(RoadCrash, JobsRunOnceThroughSchedulingDaemonKills) { road_campaign(short_campaign(Victim::Schedd, 4)); }
TEST(RoadCrash, JobsRunOnceThroughCentralManagerKills) { road_campaign(short_campaign(Victim::CentralManager, 3)); }
TEST(RoadCrash, JobsEndOnceThroughNodeDaemonKills) { road_campaign(short_campaign(Victim::NodeDaemon, 3)); }
TEST(RoadCrash, JobsEndOnceThroughStarterKills) { road_campaign(short_campaign(Victim::Starter, 3)); }
TEST(RoadCrash, DISABLED_JobsRunOnceThroughTwentySchedulingDaemonKills) {
    Campaign c = long_campaign(Victim::Schedd, 120, 20);
    c.long_run = false;
    road_campaign(c);
}
TEST(RoadCrash, DISABLED_JobsRunOnceThroughTenCentralManagerKills) {
    Campaign c = long_campaign(Victim::CentralManager, 120, 10);
    c.long_run = false;
    road_campaign(c);
}

// The fault campaigns: each daemon killed at least 10 times during a run of
// 2,000 jobs (`make fault-campaign`).
TEST(FaultCampaign, DISABLED_SchedulingDaemonKilledTenTimes) { road_campaign(long_campaign(Victim::Schedd, 2000, 10)); }
TEST(FaultCampaign, DISABLED_CentralManagerKilledTenTimes) {
    road_campaign(long_campaign(Victim::CentralManager, 2000, 10));
}
TEST(FaultCampaign, DISABLED_NodeDaemonKilledTenTimes) { road_campaign(long_campaign(Victim::NodeDaemon, 2000, 10)); }
TEST(FaultCampaign, DISABLED_StarterKilledTenTimes) { road_campaign(long_campaign(Victim::Starter, 2000, 10)); }

// A step's CPU and its accounting events go from the node to the
// scheduling daemon with its reports and end in the job's history line:
// with accounting on, an event of every step (the accounting-event order,
// 61) recorded while the step runs, and the step's end.
TEST(WholeRoad, AStepsUsageAndAccountingEventsReachTheHistory) {
    Road::Options o;
    o.config_extra = "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n";
    Road road(o);
    const std::string stop = road.tree().path("work/stop");
    const std::string spin = road.tree().write("work/spin.sh", "#!/bin/sh\nwhile [ ! -e " + stop + " ]; do :; done\n");
    ASSERT_EQ(::chmod(spin.c_str(), 0755), 0);
    const std::string job = road.submit("spin.cmd", road.plain_job(spin));
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");

    ClusterKey key;
    ASSERT_TRUE(key.load(road.tree().key_path().c_str()));
    const int fd = sdtest::connect_tcp(road.startd_port(), &key, "localhost");
    ASSERT_GE(fd, 0);
    {
        QwStream s(new FileDesc(fd));
        s.set_timeout(20);
        s.encode();
        CtlParms event(0);
        event.strList.insert(string("nightly"));
        Element* e = &event;
        int code = 61, end = 0;
        ASSERT_TRUE(s.route(code) && e->route(s) && s.endofrecord(1) && s.route(end) && s.endofrecord(1));
        road.wait_startd("STARTD: accounting event nightly of step " + job + ".0 recorded.");
    }
    road.tree().write("work/stop", "");
    road.wait_schedd(left(job, "Completed"));
    const std::string log = road.tree().read("log/ScheddLog");
    const std::size_t usage = log.find("JOB_USAGE: Step " + job + ".0 on " + this_host() + ": job user ");
    ASSERT_NE(usage, std::string::npos) << log;
    const std::string line = log.substr(usage, log.find('\n', usage) - usage);
    EXPECT_NE(line.find(" nightly@"), std::string::npos) << line;
    EXPECT_NE(line.find(" completed@"), std::string::npos) << line;
    EXPECT_LT(line.find(" nightly@"), line.find(" completed@")) << line;
    EXPECT_EQ(log.find("could not be read"), std::string::npos) << "every accounting record and report was read";

    const std::string history = road.tree().read("spool/history");
    const std::size_t at = history.find(job + " ");
    ASSERT_NE(at, std::string::npos) << history;
    const std::string entry = history.substr(at, history.find('\n', at) - at);
    EXPECT_NE(entry.find(" events=nightly@"), std::string::npos) << entry;
    EXPECT_NE(entry.find(",completed@"), std::string::npos) << entry;
    // The loop ran on the processor until it was told to stop.
    EXPECT_EQ(entry.find(" cpu=0.000000+0.000000 "), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind(" Completed"), entry.size() - std::string(" Completed").size()) << entry;
}
