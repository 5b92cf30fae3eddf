// Orders on a running step, as a user of the step sees them: preempted
// and resumed its processes stop and go on, a vacate's signal reaches the
// program, the soft wall-clock limit's signal comes before the hard limit
// ends the step, and the scheduling daemon's questions about a step are
// answered from the table and the terminated directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>

#include "JobPeer.h"
#include "model/RequestParms.h"

using namespace jobtest;

namespace {

// The run state letter of a process in /proc ('T' stopped), or 0.
char run_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Whether the process's cgroup (of the v2 hierarchy) is frozen.
bool frozen(int pid) {
    const std::string cg = qwtest::read_file("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = cg.find("0::");
    const std::string base = StepTracker::cgroup_base();
    if (at == std::string::npos || base.empty()) return false;
    std::string rel = cg.substr(at + 3);
    rel = rel.substr(0, rel.find('\n'));
    // The step's cgroup is a sibling of this process's own.
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return qwtest::read_file(base + "/" + name + "/cgroup.events").find("frozen 1") != std::string::npos;
}

// Stopped by signal or frozen in its cgroup.
bool becomes(int pid, bool stopped) {
    return qwtest::poll_until([&] { return (run_state(pid) == 'T' || frozen(pid)) == stopped; }, 20000, 20);
}

bool file_appears(const std::string& path) {
    return qwtest::poll_until([&] { return !qwtest::read_file(path).empty(); }, 30000, 20);
}

Report running_of(JobNode& node, const std::string& id) {
    return node.schedd.wait_for(id, [](const Report& r) { return r.state == Status::RUNNING; });
}

int terminal_reports(JobNode& node, const std::string& id) {
    int n = 0;
    for (const Report& r : node.schedd.of(id)) n += Status::isTerminated(r.state);
    return n;
}

// Preempt stops the step's processes and reports it preempted; resume
// continues them and reports it running; a vacate's SIGTERM reaches the
// program, which ends the step vacated.
TEST(StepControl, PreemptResumeAndVacateReachTheProgram) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    const std::string mark = node.tree.path("got-term");
    const std::string trapped = node.tree.path("trap-set");
    StepPlan p = node.plan("c.1.0", "/bin/sh",
                           "-c \"trap 'echo term > " + mark + "; exit 0' TERM; echo set > " + trapped +
                               "; while :; do sleep 0.1; done\"");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report running = running_of(node, "c.1.0");
    ASSERT_GT(running.pgid, 1) << node.report();
    // The vacate below must find the program's trap in place.
    ASSERT_TRUE(file_appears(trapped)) << node.report();
    const int port = node.tree.startd_port();
    auto id_only = [](const char* step) {
        return [step](QwStream& s) {
            string id(step);
            return s.route(id) != 0;
        };
    };

    ASSERT_TRUE(send_one_way(port, node.tree.key(), 95, id_only("c.1.0")));
    EXPECT_TRUE(becomes(running.pgid, true)) << node.report();
    EXPECT_EQ(node.schedd.wait_for("c.1.0", [](const Report& r) { return r.state == Status::PREEMPTED; }).state,
              Status::PREEMPTED)
        << node.report();

    ASSERT_TRUE(send_one_way(port, node.tree.key(), 96, id_only("c.1.0")));
    EXPECT_TRUE(becomes(running.pgid, false)) << node.report();
    // Running, preempted, running again.
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            const std::vector<Report> all = node.schedd.of("c.1.0");
            return all.size() >= 3 && all[1].state == Status::PREEMPTED && all[2].state == Status::RUNNING;
        },
        20000, 20))
        << node.report();

    EXPECT_EQ(send_step_order(port, node.tree.key(), 56, "c.1.0"), 1);
    const Report end = node.schedd.final_of("c.1.0");
    EXPECT_EQ(end.state, Status::VACATED) << node.report();
    EXPECT_EQ(qwtest::read_file(mark), "term\n");
    EXPECT_TRUE(WIFEXITED(end.exitStatus) && WEXITSTATUS(end.exitStatus) == 0);
    // Orders on a step that is gone change nothing and are logged.
    ASSERT_TRUE(send_one_way(port, node.tree.key(), 95, id_only("c.9.0")));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_PREEMPT: Unable to locate job data for step c.9.0."));
}

// A preempted step's wall clock stands still: held for longer than its
// limit it is not ended; let go, it runs out its limit and ends over it.
TEST(StepControl, TheWallClockStandsStillWhileTheStepIsHeld) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    node.relay_limits();
    StepPlan p = node.plan("c.70.0", "/bin/sleep", "300");
    p.wallClock = 2;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_GT(running_of(node, "c.70.0").pgid, 1) << node.report();
    const auto since = std::chrono::steady_clock::now();
    auto id_only = [](QwStream& s) {
        string id("c.70.0");
        return s.route(id) != 0;
    };
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 95, id_only));
    ASSERT_EQ(node.schedd.wait_for("c.70.0", [](const Report& r) { return r.state == Status::PREEMPTED; }).state,
              Status::PREEMPTED)
        << node.report();
    // Twice the limit (and several limit passes, one a second) go by.
    qwtest::poll_until([&] { return std::chrono::steady_clock::now() - since > std::chrono::seconds(5); }, 10000, 50);
    EXPECT_EQ(terminal_reports(node, "c.70.0"), 0) << "a held step's wall clock went on" << node.report();
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 96, id_only));
    const Report end = node.schedd.final_of("c.70.0");
    EXPECT_EQ(end.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(end.messages.find("wall_clock_limit of 2 seconds exceeded"), std::string::npos) << end.messages;
}

// A held step's stopped wall clock outlives a restart of the node daemon:
// the rebuilt step keeps its clock stopped, and let go, it runs out its
// limit and ends over it.
TEST(StepControl, AHeldStepsWallClockStaysStoppedAcrossANodeRestart) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    node.relay_limits();
    StepPlan p = node.plan("c.71.0", "/bin/sleep", "300");
    p.wallClock = 2;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_GT(running_of(node, "c.71.0").pgid, 1) << node.report();
    auto id_only = [](QwStream& s) {
        string id("c.71.0");
        return s.route(id) != 0;
    };
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 95, id_only));
    ASSERT_EQ(node.schedd.wait_for("c.71.0", [](const Report& r) { return r.state == Status::PREEMPTED; }).state,
              Status::PREEMPTED)
        << node.report();
    node.daemon->signal(SIGKILL);
    ASSERT_NE(node.daemon->wait(10000), -1);
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Step c.71.0: its wall clock stays stopped after")) << node.report();
    EXPECT_EQ(terminal_reports(node, "c.71.0"), 0) << node.report();
    EXPECT_TRUE(node.cm.kinds_of("c.71.0").empty());
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 96, id_only));
    const Report end = node.schedd.final_of("c.71.0");
    EXPECT_EQ(end.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(end.messages.find("wall_clock_limit of 2 seconds exceeded"), std::string::npos) << end.messages;
    EXPECT_EQ(node.cm.kinds_of("c.71.0"), std::vector<int>{2});
}

// The soft wall-clock limit sends SIGXCPU to the program once, which goes
// on: the central manager's own timer orders the limit as well as relaying
// the node's report, and the second order is not passed on; shortening the
// hard limit by an extension of minus an hour ends the step then.
TEST(StepControl, SoftLimitSignalsBeforeTheExtendedHardLimitEnds) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    node.relay_limits();
    const std::string mark = node.tree.path("got-xcpu");
    StepPlan p = node.plan("c.2.0", "/bin/sh",
                           "-c \"trap 'echo xcpu >> " + mark + "' XCPU; while :; do sleep 0.1; done\"");
    p.softWallClock = 1;
    p.wallClock = 3601;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(file_appears(mark)) << node.report();
    EXPECT_EQ(node.schedd.of("c.2.0").back().state, Status::RUNNING) << "the soft limit does not end the step";
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 90, "c.2.0", {3}), 1) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon,
                          "StepLimit: the soft wall-clock limit of step c.2.0 was passed on already; ignored."))
        << node.report();
    // -3600 seconds on the hard limit only.
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 35, [](QwStream& s) {
        string id("c.2.0");
        int64_t inc = -3600;
        int hard = 1, soft = 0;
        return s.route(id) && s.route(inc) && s.route(hard) && s.route(soft);
    }));
    const Report end = node.schedd.final_of("c.2.0");
    EXPECT_EQ(end.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(end.messages.find("wall_clock_limit of 1 seconds exceeded"), std::string::npos) << end.messages;
    EXPECT_EQ(qwtest::read_file(mark), "xcpu\n") << "the soft limit is signalled once";
    // Each limit ran out once: soft (3), then the shortened hard one (2).
    EXPECT_EQ(node.cm.kinds_of("c.2.0"), (std::vector<int>{3, 2}));
}

// A soft limit that runs out with the hard one is not signalled: the hard
// limit's order ends the step over its limit, and a SIGXCPU that could end
// the program first, as if it had completed, is never sent.
TEST(StepControl, ASoftLimitThatRunsOutWithTheHardOneIsNotSignalled) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    const std::string mark = node.tree.path("got-xcpu");
    const std::string started = node.tree.path("started");
    StepPlan p = node.plan("c.3.0", "/bin/sh",
                           "-c \"trap 'echo xcpu >> " + mark + "' XCPU; echo up > " + started +
                               "; while :; do sleep 0.1; done\"");
    p.softWallClock = 3600;
    p.wallClock = 3600;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(file_appears(started)) << node.report();
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 90, "c.3.0", {3}), 1) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon,
                          "StepLimit: the soft wall-clock limit of step c.3.0 is not passed on: its hard limit ends it."))
        << node.report();
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 90, "c.3.0", {2}), 1) << node.report();
    const Report end = node.schedd.final_of("c.3.0");
    EXPECT_EQ(end.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_EQ(qwtest::read_file(mark), "") << "the soft limit was signalled";
}

// The step's CPU limit counts all its processes together: two busy
// processes pass a limit of 2 seconds, which neither passes alone, and the
// step ends over its limit with its usage.
TEST(StepControl, StepCpuLimitCountsAllTheStepsProcesses) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    const std::string busy = "sh -c \"while :; do :; done\"";
    StepPlan p = node.plan("c.10.0", "/bin/sh", "-c '" + busy + " & " + busy + " & wait'");
    p.stepCpu = 2;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report end = node.schedd.final_of("c.10.0", 60000);
    EXPECT_EQ(end.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(end.messages.find("job_cpu_limit of 2 seconds exceeded"), std::string::npos) << end.messages;
    EXPECT_NE(node.tree.read("execute/StarterLog.c.10.0").find("the step's CPU limit was passed"), std::string::npos);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "exceeded the task cpu hard limit of 2"));
}

// With accounting on, a running step's CPU time goes to its scheduling
// daemon in accounting records and is kept in its usage file, which moves
// to the terminated directory with the step's status file.
TEST(StepControl, AccountingRecordsCarryTheRunningStepsUsage) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n");
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_EQ(node.start_step(node.plan("c.11.0", "/bin/sh", "-c 'while :; do :; done'")), 1) << node.report();
    const Report busy =
        node.schedd.wait_for_accounting("c.11.0", [](const Report& r) { return r.utime >= 500000; }, 60000);
    EXPECT_EQ(busy.state, Status::RUNNING) << node.report();
    EXPECT_FALSE(node.tree.read("execute/job_usage.c.11.0").empty());
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.11.0"), 1);
    const Report end = node.schedd.final_of("c.11.0");
    EXPECT_EQ(end.state, Status::COMPLETED) << node.report();
    EXPECT_GE(end.utime, busy.utime) << "the end reports at least the usage already accounted";
    EXPECT_TRUE(qwtest::poll_until(
        [&] { return !node.tree.read("execute/terminated/job_usage.c.11.0").empty(); }, 20000, 20));
    EXPECT_EQ(node.tree.read("execute/job_usage.c.11.0"), "");
}

// The usage file of an ended step keeps its accounting events: with
// accounting on, the preemption's start and end with the figures of the
// moment, then the step's last event named after its end.
TEST(StepControl, TheUsageFileKeepsTheStepsAccountingEvents) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n");
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_EQ(node.start_step(node.plan("c.12.0", "/bin/sh", "-c 'while :; do :; done'")), 1) << node.report();
    ASSERT_GT(node.schedd.wait_for_accounting("c.12.0", [](const Report& r) { return r.utime >= 200000; }, 60000).utime,
              0)
        << node.report();
    auto id_only = [](QwStream& s) {
        string id("c.12.0");
        return s.route(id) != 0;
    };
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 95, id_only));
    ASSERT_EQ(node.schedd.wait_for("c.12.0", [](const Report& r) { return r.state == Status::PREEMPTED; }).state,
              Status::PREEMPTED)
        << node.report();
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 96, id_only));
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "accounting event preempt_end of step c.12.0 recorded."))
        << node.report();
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.12.0"), 1);
    const Report end = node.schedd.final_of("c.12.0");
    ASSERT_EQ(end.state, Status::COMPLETED) << node.report();
    const std::string path = node.tree.path("execute/terminated/job_usage.c.12.0");
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(path).empty(); }, 20000, 20)) << node.report();

    const std::string bytes = qwtest::read_file(path);
    QwStream in(new MemoryFileDesc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    in.decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e) && e);
    Status* st = dynamic_cast<Status*>(e);
    ASSERT_NE(st, nullptr);
    st->get_ref(nullptr);
    ASSERT_NE(st->dispatchUsage(), nullptr) << "the status carries the step's usage";
    DispatchUsage& du = *st->dispatchUsage();
    std::vector<std::string> names;
    std::vector<int64_t> utimes;
    for (int i = 0; i < du.eventCount(); ++i) {
        EventUsage* ev = du.event(i);
        EXPECT_EQ(ev->hasFigures, 1) << ev->name.chars();
        EXPECT_GT(ev->time, 0);
        names.push_back(ev->name.chars());
        utimes.push_back(ev->jobUsage.utime_us());
    }
    EXPECT_EQ(du.jobUsage.utime_us(), end.utime);
    st->rel_ref(nullptr);
    // The final report took the same events to the scheduling daemon.
    EXPECT_EQ(end.events, (std::vector<std::string>{"preempt_start", "preempt_end", "completed"}));
    EXPECT_EQ(end.usage_utime, end.utime);
    EXPECT_EQ(names, (std::vector<std::string>{"preempt_start", "preempt_end", "completed"}));
    ASSERT_EQ(utimes.size(), 3u);
    EXPECT_GT(utimes[0], 0) << "the event keeps the figures of its moment";
    EXPECT_LE(utimes[0], utimes[2]);
    EXPECT_EQ(utimes[2], end.utime) << "the last event holds the figures reported at the end";
}

// A step's accounting events outlive a restart of its node daemon: an
// event every step records (61) before the daemon is killed is in the
// usage the step's final report carries, before the step's end.
TEST(StepControl, AccountingEventsOutliveARestartOfTheNode) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n");
    ASSERT_TRUE(node.ready) << node.report();
    const std::string flag = node.tree.path("go");
    StepPlan p = node.plan("c.13.0", "/bin/sh", "-c 'while [ ! -e " + flag + " ]; do sleep 0.1; done'");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_EQ(running_of(node, "c.13.0").state, Status::RUNNING) << node.report();
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 61, [](QwStream& s) {
        CtlParms event(0);
        event.strList.insert(string("nightly"));
        Element* e = &event;
        return e->route(s) != 0;
    }));
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "accounting event nightly of step c.13.0 recorded."))
        << node.report();
    node.daemon->signal(SIGKILL);
    ASSERT_NE(node.daemon->wait(10000), -1);
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Recovering step c.13.0: starter")) << node.report();
    node.tree.write("go", "");
    const Report end = node.schedd.final_of("c.13.0");
    ASSERT_EQ(end.state, Status::COMPLETED) << node.report();
    EXPECT_EQ(end.events, (std::vector<std::string>{"nightly", "completed"})) << node.report();
}

// On a machine of speed 2 the starter's figures of a step's end count
// twice, as the node's own do: the job's user time reported to the
// scheduling daemon is twice what the starter measured.
TEST(StepControl, TheStartersFiguresAreScaledByTheMachinesSpeed) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n\tspeed = 2.0\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("c.14.0", "/bin/sh", "-c 'i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done'");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report end = node.schedd.final_of("c.14.0", 60000);
    ASSERT_EQ(end.state, Status::COMPLETED) << node.report();
    const std::string log = node.tree.read("execute/StarterLog.c.14.0");
    const std::size_t at = log.find("program exited with status 0 (user ");
    ASSERT_NE(at, std::string::npos) << log;
    const double measured = std::atof(log.c_str() + at + std::strlen("program exited with status 0 (user "));
    ASSERT_GT(measured, 0.05) << log;
    // The log gives milliseconds: the scaled figure lies within 2 ms of
    // twice the logged one.
    EXPECT_NEAR(static_cast<double>(end.utime), 2e6 * measured, 2000.0) << log;
}

// The one-integer answers of verify (55), complete (89), purge (16), vacate
// (56) and the wall-clock limit order (90) for a step that runs here, one
// that ended here and one never seen; and what each then does.
TEST(StepControl, OrdersAreAnsweredFromTheTableAndTheTerminatedDirectory) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    const char* const kEnded[] = {"c.3.0", "c.3.1", "c.3.2"};
    for (const char* id : kEnded) ASSERT_EQ(node.start_step(node.plan(id, "/bin/echo", "done")), 1);
    for (const char* id : kEnded) {
        ASSERT_EQ(node.schedd.final_of(id).state, Status::COMPLETED) << id << node.report();
        ASSERT_TRUE(qwtest::poll_until(
            [&] { return !node.tree.read("execute/terminated/job_status." + std::string(id)).empty(); }, 20000, 20));
    }
    const char* const kRunning[] = {"c.4.0", "c.5.0", "c.6.0", "c.7.0", "c.7.1"};
    for (const char* id : kRunning) ASSERT_EQ(node.start_step(node.plan(id, "/bin/sleep", "300")), 1);
    for (const char* id : kRunning) ASSERT_EQ(running_of(node, id).state, Status::RUNNING) << id << node.report();

    const int port = node.tree.startd_port();
    const struct {
        int code;
        const char* step;
        std::vector<int> words;
        int reply;
    } cases[] = {
        {55, "c.4.0", {1000}, 1}, {55, "c.3.0", {999}, 0}, {55, "c.8.0", {1000}, 0}, {89, "c.8.0", {}, 0},
        {16, "c.8.0", {1234}, 0}, {56, "c.8.0", {}, -1},   {90, "c.8.0", {2}, 0},    {55, "c.3.0", {1000}, 2},
        {89, "c.3.1", {}, 2},     {56, "c.3.2", {}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send_step_order(port, node.tree.key(), c.code, c.step, c.words), c.reply)
            << c.code << " " << c.step << node.report();
    // An ended step asked about sends its end again from its terminated
    // file, which then goes.
    for (const char* id : kEnded) {
        EXPECT_TRUE(qwtest::poll_until([&] { return terminal_reports(node, id) == 2; }, 20000, 20))
            << id << ": " << terminal_reports(node, id) << node.report();
        EXPECT_EQ(node.schedd.of(id).back().state, Status::COMPLETED);
        EXPECT_TRUE(qwtest::poll_until(
            [&] { return node.tree.read("execute/terminated/job_status." + std::string(id)).empty(); }, 20000, 20))
            << id;
    }

    // Verify with another dispatch time ends the running step; complete
    // ends it as done; a hard wall-clock order ends it over its limit.
    EXPECT_EQ(send_step_order(port, node.tree.key(), 55, "c.4.0", {999}), 0);
    EXPECT_EQ(send_step_order(port, node.tree.key(), 89, "c.5.0"), 1);
    EXPECT_EQ(send_step_order(port, node.tree.key(), 90, "c.6.0", {2}), 1);
    const Report cancelled = node.schedd.final_of("c.4.0");
    EXPECT_EQ(cancelled.state, Status::COMPLETED) << node.report();
    EXPECT_NE(cancelled.messages.find("The step was cancelled."), std::string::npos);
    EXPECT_EQ(node.schedd.final_of("c.5.0").state, Status::COMPLETED) << node.report();
    const Report limited = node.schedd.final_of("c.6.0");
    EXPECT_EQ(limited.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(limited.messages.find("Hard Wall Clock limit"), std::string::npos) << limited.messages;

    // The step's spool moves to a scheduling daemon on another name of
    // this host: its end goes there; a step never seen is not found.
    auto move = [&](const char* step) {
        return send_order(port, node.tree.key(), 156, [step](QwStream& s) {
            string id(step), host("localhost");
            int dispatch = 1000;
            return s.route(id) && s.route(host) && s.route(dispatch);
        });
    };
    EXPECT_EQ(move("c.8.0"), 2);
    // A switch-table error of a starter is answered 0 and logged.
    EXPECT_EQ(send_order(port, node.tree.key(), 92, [](QwStream& s) {
                  string adapter("sn0");
                  Vector<int> windows(0, 5);
                  windows.insert(3);
                  windows.insert(7);
                  return s.route(adapter) && windows.route(s);
              }),
              0);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Received Switch Table error ( adapter sn0, windows 3 7 ) from starter."));

    // A purge takes the step's reports to the purge command's port.
    ScheddPeer purger(node.tree.key());
    EXPECT_EQ(send_step_order(port, node.tree.key(), 16, "c.7.0", {purger.port()}), 1);
    EXPECT_EQ(purger.final_of("c.7.0").state, Status::COMPLETED) << node.report();

    EXPECT_EQ(move("c.7.1"), 1);
    EXPECT_EQ(send_kill(port, node.tree.key(), "c.7.1"), 1);
    EXPECT_EQ(node.schedd.final_of("c.7.1").state, Status::COMPLETED) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Step c.7.1 queueing status to schedd at localhost")) << node.report();
}

// A start order for a step whose earlier run ended here and waits in the
// terminated directory: with that run's dispatch time it is a repeat, not
// started again but answered with that run's end once more; with a later
// one (the step was given back and started again) it is a new run, which
// starts and ends.
TEST(StepControl, ALaterDispatchOfAStepThatEndedHereIsANewRun) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("c.30.0", "/bin/true");
    ASSERT_EQ(node.start_step(p), 1);
    ASSERT_EQ(node.schedd.final_of("c.30.0").state, Status::COMPLETED) << node.report();
    ASSERT_TRUE(qwtest::poll_until(
        [&] { return !node.tree.read("execute/terminated/job_status.c.30.0").empty(); }, 20000, 20));
    // The same dispatch again is answered with that run's end once more, and
    // the terminated files go once it is taken.
    EXPECT_EQ(node.start_step(p), 2) << node.report();
    EXPECT_TRUE(qwtest::poll_until([&] { return terminal_reports(node, "c.30.0") == 2; }, 20000, 20)) << node.report();
    EXPECT_TRUE(qwtest::poll_until(
        [&] { return node.tree.read("execute/terminated/job_status.c.30.0").empty(); }, 20000, 20))
        << node.report();
    p.dispatch += 5;
    EXPECT_EQ(node.start_step(p), 1) << node.report();
    EXPECT_TRUE(qwtest::poll_until([&] { return terminal_reports(node, "c.30.0") == 3; }, 20000, 20)) << node.report();
}

// A daemon that starts reports again the end of every step whose terminated
// file waits (the earlier process may have died before its report was
// through, however young the file), and removes the files once the report
// is taken; stray files go, a core file stays.
TEST(StepControl, StartupReportsWaitingEndsAgainAndCleansTheTerminatedDirectory) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    for (const char* id : {"c.20.0", "c.21.0"}) {
        ASSERT_EQ(node.start_step(node.plan(id, "/bin/true")), 1);
        ASSERT_EQ(node.schedd.final_of(id).state, Status::COMPLETED) << node.report();
        ASSERT_TRUE(qwtest::poll_until(
            [&] { return !node.tree.read("execute/terminated/job_status." + std::string(id)).empty(); }, 20000, 20));
    }
    node.daemon->signal(SIGKILL);
    ASSERT_NE(node.daemon->wait(10000), -1);
    const std::string old = node.tree.path("execute/terminated/job_status.c.20.0");
    struct timeval two_hours_ago[2];
    ::gettimeofday(&two_hours_ago[0], nullptr);
    two_hours_ago[0].tv_sec -= 7200;
    two_hours_ago[1] = two_hours_ago[0];
    ASSERT_EQ(::utimes(old.c_str(), two_hours_ago), 0);
    node.tree.write("execute/terminated/junk", "x");
    node.tree.write("execute/terminated/core", "x");
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    for (const char* id : {"c.20.0", "c.21.0"}) {
        EXPECT_TRUE(qwtest::poll_until([&] { return terminal_reports(node, id) == 2; }, 20000, 20)) << node.report();
        EXPECT_TRUE(qwtest::poll_until(
            [&] { return node.tree.read("execute/terminated/job_status." + std::string(id)).empty(); }, 20000, 20))
            << id;
    }
    EXPECT_EQ(node.tree.read("execute/terminated/junk"), "");
    EXPECT_EQ(node.tree.read("execute/terminated/core"), "x");
}

// Requests that go on to the step's starter.  A program's connection
// handed over: 76 is answered 1
// and the connection then belongs to the starter (which closes it: it runs
// no task managers); 130 gets no answer from the node; a step without a
// starter is answered -8.  The start-executable order 64 is passed on.
TEST(StepControl, ConnectionsAndOrdersReachTheStepsStarter) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_EQ(node.start_step(node.plan("c.60.0", "/bin/sleep", "300")), 1) << node.report();
    ASSERT_GT(running_of(node, "c.60.0").pgid, 1) << node.report();
    const struct {
        int code;
        const char* step;
        std::vector<int> answers;  // the integers read before the end
        const char* starter_line;  // in the step's starter log; null: none
    } cases[] = {
        {76, "c.60.0", {1}, "handed over an open connection (command 76)"},
        {130, "c.60.0", {}, "a parallel task manager request (command 130)"},
        {76, "c.99.0", {1, -8}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.step);
        const int fd = connect_tcp(node.tree.startd_port(), &node.tree.key(), "localhost", 10000);
        ASSERT_GE(fd, 0);
        QwStream s(new FileDesc(fd));
        s.set_timeout(20);
        s.encode();
        int code = c.code;
        string id(c.step);
        ASSERT_TRUE(s.route(code) && s.route(id) && s.endofrecord(1));
        s.decode();
        std::vector<int> got;
        // One integer a record; a handed-over connection then ends (the
        // starter closed it), the node's own stays open for more.
        for (int v = 0; got.size() < c.answers.size() && s.route(v) && s.skiprecord();) got.push_back(v);
        EXPECT_EQ(got, c.answers) << node.report();
        int more = 0;
        if (c.starter_line) {
            EXPECT_FALSE(s.route(more)) << "the connection was not handed over";
        }
        if (c.starter_line) {
            EXPECT_TRUE(qwtest::poll_until(
                [&] { return node.tree.read("execute/StarterLog.c.60.0").find(c.starter_line) != std::string::npos; },
                20000))
                << node.tree.read("execute/StarterLog.c.60.0");
        }
    }
    // The start-executable order reaches the starter too (answered 1), or
    // is answered -1 for a step the node does not hold.
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 64, "c.60.0"), 1);
    EXPECT_EQ(send_step_order(node.tree.startd_port(), node.tree.key(), 64, "c.99.0"), -1);
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            return node.tree.read("execute/StarterLog.c.60.0").find("start order for the program came") !=
                   std::string::npos;
        },
        20000))
        << node.tree.read("execute/StarterLog.c.60.0");
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.60.0"), 1);
    EXPECT_EQ(node.schedd.final_of("c.60.0").state, Status::COMPLETED) << node.report();
}

}  // namespace
