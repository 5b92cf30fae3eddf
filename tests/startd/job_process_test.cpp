// The node daemon running job steps: the real Qwrt_startd with the real
// Qwrt_starter, driven by a test peer playing the scheduling daemon that
// sends the start and kill orders and journals the status reports.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "JobPeer.h"

using namespace jobtest;

namespace {

// Whether the process group is gone (its last zombies reaped) within 10 s.
bool group_gone(int pgid) {
    return pgid > 1 && qwtest::poll_until([pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 10000, 10);
}

// The main road and the ends a user sees: each step's order is accepted,
// the program runs and its end comes back with its exit status, or the
// reason it could not run.
TEST(NodeJobs, StepsRunAndReportTheirEnd) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    struct Case {
        StepPlan plan;
        int state;
        int exit_code;        // -1: not checked
        const char* message;  // in the end report; empty: no message
    };
    StepPlan missing_dir = node.plan("h.4.0", "/bin/true");
    missing_dir.initialDir = node.tree.path("no-such-dir");
    StepPlan stranger = node.plan("h.5.0", "/bin/true");
    stranger.owner = "qw-no-such-user";
    const Case cases[] = {
        {node.plan("h.1.0", "/bin/echo", "hello from the step"), Status::COMPLETED, 0, ""},
        {node.plan("h.2.0", "/bin/sh", "-c 'exit 3'"), Status::COMPLETED, 3, ""},
        // A program that cannot be run ends as a process that exited
        // with 127 would: the scheduling daemon tells it from a refusal.
        {node.plan("h.3.0", "/nonexistent/program"), Status::REJECTED, 127, "cannot run /nonexistent/program"},
        {missing_dir, Status::REJECTED, 127, "cannot enter the initial directory"},
        {stranger, Status::REJECTED, 127, "\"qw-no-such-user\" is not a user of this machine"},
        {node.plan("h.6.0", node.tree.write("plain-file", "not a program\n")), Status::REJECTED, 127,
         "plain-file: Permission denied"},
    };
    for (const Case& c : cases) EXPECT_EQ(node.start_step(c.plan), 1) << c.plan.id << node.report();
    for (const Case& c : cases) {
        const Report r = node.schedd.final_of(c.plan.id);
        EXPECT_EQ(r.state, c.state) << c.plan.id << " " << r.messages << node.report();
        EXPECT_EQ(r.dispatch, c.plan.dispatch);
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == c.exit_code) << c.plan.id;
        }
        if (*c.message) {
            EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.plan.id << ": " << r.messages;
        } else {
            EXPECT_TRUE(r.messages.empty()) << c.plan.id << ": " << r.messages;
        }
    }
    EXPECT_EQ(node.tree.read("h.1.0.out"), "hello from the step\n");
    // The running step was reported running with its process group first.
    const std::vector<Report> echo = node.schedd.of("h.1.0");
    ASSERT_GE(echo.size(), 2u);
    EXPECT_EQ(echo.front().state, Status::RUNNING);
    EXPECT_GT(echo.front().pgid, 1);
    // The step's own log tells what became of it; the step's status file
    // went to the terminated directory.
    EXPECT_NE(node.tree.read("execute/StarterLog.h.1.0").find("program exited with status 0"), std::string::npos);
    EXPECT_NE(node.tree.read("execute/StarterLog.h.3.0").find("cannot run /nonexistent/program"), std::string::npos);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Step h.5.0 queueing status", 1));
    EXPECT_EQ(node.tree.read("execute/job_status.h.1.0"), "");
    EXPECT_NE(node.tree.read("execute/terminated/job_status.h.1.0"), "");
    // The files' scratch copies went with them.
    for (const char* scratch : {"execute/job_status.h.1.0.tmp", "execute/job_usage.h.1.0.tmp"}) {
        struct stat st;
        EXPECT_NE(::lstat(node.tree.path(scratch).c_str(), &st), 0) << scratch;
    }
}

// The central manager, hearing from the node again after it had taken it
// as down, asks it to verify its steps (50): each running step's status
// goes to its scheduling daemon again, and a step that the daemon no
// longer runs there (it was started elsewhere) is ended on this node.
TEST(NodeJobs, AVerifyOrderEndsAStepItsSchedulingDaemonNoLongerRunsHere) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_EQ(node.start_step(node.plan("h.20.0", "/bin/sleep", "300")), 1) << node.report();
    const Report running = node.schedd.wait_for("h.20.0", [](const Report& r) { return r.state == Status::RUNNING; });
    ASSERT_GT(running.pgid, 1) << node.report();
    const std::size_t sent = node.schedd.of("h.20.0").size();
    node.schedd.set_ack(-1);
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 50, [](QwStream&) { return true; }));
    const Report ended = node.schedd.final_of("h.20.0");
    EXPECT_TRUE(Status::isTerminated(ended.state)) << node.report();
    const std::vector<Report> reports = node.schedd.of("h.20.0");
    ASSERT_GT(reports.size(), sent + 1) << node.report();
    EXPECT_EQ(reports[sent].state, Status::RUNNING) << "the running status was sent again first";
    EXPECT_TRUE(qwtest::poll_until([&] { return group_gone(running.pgid); }, 30000));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Deleting active job h.20.0.", 1));
}

// The tasks of a parallel step each know which they are: a step of 4 tasks
// on this machine runs its program 4 times, each with its own QW_TASK_ID
// and the step's QW_TOTAL_TASKS, beside the step's own variables.
TEST(NodeJobs, EachTaskOfAParallelStepKnowsItsIndex) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("h.20.0", "/bin/sh", "-c 'echo \"$QW_TASK_ID of $QW_TOTAL_TASKS in $QW_STEP_ID\"'");
    p.taskCount = 4;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report r = node.schedd.final_of("h.20.0");
    EXPECT_EQ(r.state, Status::COMPLETED) << r.messages << node.report();
    std::vector<std::string> lines;
    std::istringstream in(node.tree.read("h.20.0.out"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"0 of 4 in h.20.0", "1 of 4 in h.20.0", "2 of 4 in h.20.0",
                                               "3 of 4 in h.20.0"}))
        << node.tree.read("h.20.0.out");
    EXPECT_NE(node.tree.read("execute/StarterLog.h.20.0").find("program started, 4 task(s)"), std::string::npos);
}

// Each task runs with its owner's groups, those the user database gives
// the owner, and with no group of the daemon's: the node daemon here runs
// with a group the owner is not a member of.
TEST(NodeJobs, EachTaskRunsWithItsOwnersGroupsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a starter that runs as root takes the owner's groups";
    const std::string owner = this_user();
    const struct passwd* pw = ::getpwnam(owner.c_str());
    ASSERT_NE(pw, nullptr);
    std::vector<gid_t> want(256);
    int count = static_cast<int>(want.size());
    ASSERT_GE(::getgrouplist(owner.c_str(), pw->pw_gid, want.data(), &count), 0);
    want.resize(static_cast<std::size_t>(count));
    gid_t stray = 54321;
    while (std::find(want.begin(), want.end(), stray) != want.end()) ++stray;
    std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)));
    mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
    mine.push_back(stray);
    ASSERT_EQ(::setgroups(mine.size(), mine.data()), 0);

    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("h.97.0", "/bin/sh", "-c 'grep ^Groups: /proc/self/status'");
    p.taskCount = 2;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report r = node.schedd.final_of("h.97.0");
    EXPECT_EQ(r.state, Status::COMPLETED) << r.messages << node.report();
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::istringstream in(node.tree.read("h.97.0.out"));
    int tasks = 0;
    for (std::string line; std::getline(in, line); ++tasks) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::vector<gid_t> got;
        for (long g; fields >> g;) got.push_back(static_cast<gid_t>(g));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << line;
    }
    EXPECT_EQ(tasks, 2) << node.tree.read("h.97.0.out");
}

// A step with more tasks on this machine than a machine runs is rejected by
// its starter before anything is sized from the count: the program never
// runs.
TEST(NodeJobs, AStepOfMoreTasksThanAMachineRunsIsRejectedUnstarted) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("h.21.0", "/bin/sh", "-c 'echo ran'");
    p.taskCount = 2147483647;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report r = node.schedd.final_of("h.21.0");
    EXPECT_EQ(r.state, Status::REJECTED) << r.messages << node.report();
    EXPECT_NE(r.messages.find("not started: it has 2147483647 tasks on this machine, more than 4096."),
              std::string::npos)
        << r.messages;
    EXPECT_EQ(node.tree.read("h.21.0.out"), "");
}

// Each run of a step on the node (here three: a step the central manager
// starts here again) goes into the node's starter log once, whatever ran
// before it; the node's starter log keeps its size limit, the lines past it
// in StarterLog.old.
TEST(NodeJobs, EachRunOfAStepGoesIntoTheStarterLogOnce) {
    struct Case {
        int limit;
        bool rotated;
    } cases[] = {{10485760, false}, {1500, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.limit);
        JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n",
                     "STARTD_DEBUG = D_STARTD\nMAX_STARTER_LOG = " + std::to_string(k.limit) + "\n");
        ASSERT_TRUE(node.ready) << node.report();
        const std::string id = "h.22.0";
        for (int run = 1; run <= 3; ++run) {
            StepPlan p = node.plan(id, "/bin/true");
            p.dispatch = 1000 + run;
            ASSERT_EQ(node.start_step(p), 1) << node.report();
            ASSERT_TRUE(qwtest::poll_until(
                [&] {
                    int ended = 0;
                    for (const Report& r : node.schedd.of(id)) ended += Status::isTerminated(r.state);
                    return ended == run;
                },
                30000))
                << node.report();
            // The run's starter has ended and its log was merged.
            ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Initiating merge of starter log " +
                                                               node.tree.path("execute/StarterLog." + id) + " with",
                                  run))
                << node.report();
        }
        const std::string merged = node.tree.read("log/StarterLog");
        const std::string old = node.tree.read("log/StarterLog.old");
        if (!k.rotated) {
            EXPECT_EQ(qwtest::count_of(merged, "Step " + id + " of job"), 3) << merged;
            EXPECT_EQ(old, "");
        } else {
            EXPECT_LE(merged.size(), static_cast<std::size_t>(k.limit));
            EXPECT_LE(old.size(), static_cast<std::size_t>(k.limit));
            EXPECT_NE(old, "");
        }
        // The step's own log holds its last run.
        EXPECT_EQ(qwtest::count_of(node.tree.read("execute/StarterLog." + id), "Step " + id + " of job"), 1);
    }
}

// A cancelled step is ended with its whole process group: a program that
// ignores SIGTERM gets SIGKILL after the grace.  A wall-clock limit and a
// CPU limit end their steps too.
TEST(NodeJobs, CancelAndLimitsEndTheStep) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    node.relay_limits();
    // The program says when it ignores SIGTERM; the cancel waits for that.
    const std::string ignoring = node.tree.path("ignoring-term");
    StepPlan stubborn =
        node.plan("h.10.0", "/bin/sh", "-c \"trap '' TERM; echo > " + ignoring + "; while :; do sleep 1; done\"");
    ASSERT_EQ(node.start_step(stubborn), 1) << node.report();
    StepPlan wall = node.plan("h.11.0", "/bin/sleep", "300");
    wall.wallClock = 1;
    ASSERT_EQ(node.start_step(wall), 1) << node.report();
    StepPlan cpu = node.plan("h.12.0", "/bin/sh", "-c 'while :; do :; done'");
    cpu.cpu = 1;
    ASSERT_EQ(node.start_step(cpu), 1) << node.report();

    const Report running = node.schedd.wait_for("h.10.0", [](const Report& r) { return r.state == Status::RUNNING; });
    ASSERT_GT(running.pgid, 1) << node.report();
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(ignoring).empty(); }, 30000)) << node.report();
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "h.10.0"), 1);
    const Report cancelled = node.schedd.final_of("h.10.0");
    EXPECT_EQ(cancelled.state, Status::COMPLETED) << node.report();
    EXPECT_NE(cancelled.messages.find("The step was cancelled."), std::string::npos) << cancelled.messages;
    EXPECT_TRUE(WIFSIGNALED(cancelled.exitStatus) && WTERMSIG(cancelled.exitStatus) == SIGKILL);
    EXPECT_TRUE(group_gone(running.pgid));
    EXPECT_NE(node.tree.read("execute/StarterLog.h.10.0").find("the grace of 2 seconds is over"), std::string::npos);

    const Report limited = node.schedd.final_of("h.11.0");
    EXPECT_EQ(limited.state, Status::LIMIT_EXCEEDED) << node.report();
    EXPECT_NE(limited.messages.find("wall_clock_limit of 1 seconds exceeded"), std::string::npos) << limited.messages;
    // The node reported the limit to the central manager once, which
    // relayed the order that ended the step.
    EXPECT_EQ(node.cm.kinds_of("h.11.0"), std::vector<int>{2});

    const Report burned = node.schedd.final_of("h.12.0");
    EXPECT_EQ(burned.state, Status::COMPLETED) << node.report();
    EXPECT_TRUE(WIFSIGNALED(burned.exitStatus)) << burned.exitStatus;
    EXPECT_GE(burned.utime, 500000) << "the step's CPU time comes back in its usage";
}

// A program that starts a daemon outside its process group and session
// (forked twice, setsid, SIGTERM ignored) leaves nothing behind: a
// cancelled step and a step whose program simply exits both end their
// daemon.
TEST(NodeJobs, DaemonsOutsideTheGroupEndWithTheStep) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    // $1: where the daemon writes its pid once in its own session; $2
    // "stay": the program keeps running, else it exits once the daemon is
    // set up.
    const std::string script = node.tree.write(
        "forks-a-daemon.sh",
        "( setsid sh -c 'trap \"\" TERM; echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 300' sh \"$1\" "
        "</dev/null >/dev/null 2>&1 & )\n"
        "while [ ! -e \"$1\" ]; do sleep 0.05; done\n"
        "[ \"$2\" = stay ] && exec sleep 300\nexit 0\n");
    const struct {
        const char* id;
        bool cancel;
    } cases[] = {{"h.50.0", true}, {"h.51.0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string pidfile = node.tree.path(std::string(c.id) + ".daemon");
        ASSERT_EQ(node.start_step(node.plan(c.id, "/bin/sh", script + " " + pidfile + (c.cancel ? " stay" : ""))), 1)
            << node.report();
        ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(pidfile).empty(); }, 30000)) << node.report();
        const int daemon = std::atoi(qwtest::read_file(pidfile).c_str());
        ASSERT_GT(daemon, 1);
        if (c.cancel) {
            const Report running =
                node.schedd.wait_for(c.id, [](const Report& r) { return r.state == Status::RUNNING; });
            // Only the starter can find it: it is in no group of the step.
            EXPECT_NE(::getpgid(daemon), running.pgid) << "the daemon left the program's process group";
            EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), c.id), 1);
        }
        const Report end = node.schedd.final_of(c.id);
        EXPECT_EQ(end.state, Status::COMPLETED) << node.report();
        EXPECT_TRUE(qwtest::poll_until([daemon] { return ::kill(daemon, 0) != 0 && errno == ESRCH; }, 10000, 10))
            << "the daemon " << daemon << " outlived its step";
        EXPECT_NE(node.tree.read(std::string("execute/StarterLog.") + c.id).find("the program left behind"),
                  std::string::npos)
            << node.tree.read(std::string("execute/StarterLog.") + c.id);
    }
}

// The starter pid the node logged for a step; 0 when it has not.
int starter_of(const JobNode& node, const std::string& step) {
    const std::string log = node.tree.log();
    const std::string mark = "JOB_START: Step " + step + ": Starting. Starter process id = ";
    const std::size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

// Admission: a second step with the same job key and a step beyond
// MAX_STARTERS are refused with their reasons, a repeated start order is
// ignored (same dispatch time) or rejected (another one); a starter that
// dies mid-step gets its step reported vacated; the node keeps serving.
TEST(NodeJobs, AdmissionRefusalsAndADeadStarter) {
    JobNode node("\tmax_starters = 2\n\tprestarted_starters = 0\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan a = node.plan("h.20.0", "/bin/sleep", "300");
    a.jobKey = 7;
    StepPlan twin = node.plan("h.21.0", "/bin/sleep", "300");
    twin.jobKey = 7;
    StepPlan c = node.plan("h.22.0", "/bin/sleep", "300");
    StepPlan beyond = node.plan("h.23.0", "/bin/true");
    ASSERT_EQ(node.start_step(a), 1) << node.report();
    ASSERT_EQ(node.start_step(twin), 1);
    ASSERT_EQ(node.start_step(c), 1);
    ASSERT_EQ(node.start_step(beyond), 1);
    const struct {
        const char* step;
        const char* reason;
    } refusals[] = {{"h.21.0", "Duplicate job key encountered."},
                    {"h.23.0", "Startd has reached maximum Starters for this machine."}};
    for (const auto& r : refusals) {
        const Report end = node.schedd.final_of(r.step);
        EXPECT_EQ(end.state, Status::REJECTED) << r.step << node.report();
        EXPECT_NE(end.messages.find(r.reason), std::string::npos) << r.step << ": " << end.messages;
        EXPECT_EQ(end.exitStatus, 0) << r.step << ": a node's refusal is no program that cannot be run";
    }
    EXPECT_EQ(node.start_step(a), 2) << "the same order again is ignored";
    StepPlan later = a;
    later.dispatch = 2000;
    EXPECT_EQ(node.start_step(later), -1) << "another dispatch of an active step is rejected";

    const Report running = node.schedd.wait_for("h.20.0", [](const Report& r) { return r.state == Status::RUNNING; });
    ASSERT_GT(running.pgid, 1) << node.report();
    const int starter = starter_of(node, "h.20.0");
    ASSERT_GT(starter, 0) << node.report();
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    const Report lost = node.schedd.final_of("h.20.0");
    EXPECT_EQ(lost.state, Status::VACATED) << node.report();
    EXPECT_NE(lost.messages.find("The step's starter ended before the step did"), std::string::npos) << lost.messages;
    EXPECT_TRUE(group_gone(running.pgid));
    EXPECT_EQ(node.schedd.of("h.20.0").size(), 2u) << "running, then one end";

    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "h.22.0"), 1);
    EXPECT_EQ(node.schedd.final_of("h.22.0").state, Status::COMPLETED) << node.report();
    ASSERT_EQ(node.start_step(node.plan("h.24.0", "/bin/echo", "still serving")), 1);
    EXPECT_EQ(node.schedd.final_of("h.24.0").state, Status::COMPLETED) << node.report();
    EXPECT_EQ(node.tree.read("h.24.0.out"), "still serving\n");
}

// A starter ends on its order whatever it is doing: here still starting
// the step's task, whose output is a FIFO nobody reads (the task waits in
// its open).  A cancel ends the step as cancelled, and nothing of it is
// left.
TEST(NodeJobs, ACancelEndsAStarterStillStartingItsTask) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("h.23.0", "/bin/sh", "-c 'echo ran'");
    ASSERT_EQ(::mkfifo(p.output.c_str(), 0666), 0);
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const std::string starter_log = node.tree.path("execute/StarterLog.h.23.0");
    ASSERT_TRUE(qwtest::log_shows(starter_log, "Step h.23.0 runs /bin/sh", 1, 30000)) << node.report();
    const int starter = starter_of(node, "h.23.0");
    ASSERT_GT(starter, 0) << node.report();
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "h.23.0"), 1);
    const Report end = node.schedd.final_of("h.23.0");
    EXPECT_EQ(end.state, Status::COMPLETED) << node.report();
    EXPECT_NE(end.messages.find("The step was cancelled."), std::string::npos) << end.messages;
    EXPECT_EQ(end.pgid, 0) << "no task ran";
    EXPECT_TRUE(qwtest::poll_until([starter] { return ::kill(starter, 0) != 0 && errno == ESRCH; }, 30000))
        << node.report();
}

// A starter that dies before its step's program ran (killed while its task
// waits to open a FIFO as its output) leaves the step Rejected on this
// machine, not Vacated: the central manager does not start it here again
// at once.
TEST(NodeJobs, AStarterDeadBeforeItsProgramRanRejectsTheStep) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("h.24.0", "/bin/sh", "-c 'echo ran'");
    ASSERT_EQ(::mkfifo(p.output.c_str(), 0666), 0);
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_TRUE(qwtest::log_shows(node.tree.path("execute/StarterLog.h.24.0"), "Step h.24.0 runs /bin/sh", 1, 30000))
        << node.report();
    const int starter = starter_of(node, "h.24.0");
    ASSERT_GT(starter, 0) << node.report();
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    const Report end = node.schedd.final_of("h.24.0");
    EXPECT_EQ(end.state, Status::REJECTED) << node.report();
    EXPECT_NE(end.messages.find("not started: its starter ended before the step's program ran."), std::string::npos)
        << end.messages;
    // The task left waiting in its open is let go.
    const int fd = ::open(p.output.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

// A start order that repeats a dispatch whose run has already ended here
// (the step was dispatched again within the second its starter died, or
// its scheduling daemon lost the end and repeats its order after a
// restart) is answered 2 and with the run's end, sent again from its
// terminated file, which then goes; the step starts nothing again.
TEST(NodeJobs, ARepeatOfAnEndedDispatchIsAnsweredWithItsEnd) {
    JobNode node("\tmax_starters = 4\n\tprestarted_starters = 0\n", "STARTD_DEBUG = D_STARTD\n");
    ASSERT_TRUE(node.ready) << node.report();
    const struct {
        const char* id;
        const char* program;
        const char* args;
        bool kill_starter;  // killed as soon as the log names it
    } cases[] = {
        {"h.40.0", "/bin/sleep", "300", true},
        {"h.41.0", "/bin/sh", "-c 'exit 3'", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        const StepPlan p = node.plan(k.id, k.program, k.args);
        ASSERT_EQ(node.start_step(p), 1) << node.report();
        if (k.kill_starter) {
            // The starter and the recovering one that follows it are killed
            // as soon as the log names them, until the step has ended.
            std::vector<int> killed;
            ASSERT_TRUE(qwtest::poll_until(
                [&] {
                    const std::string log = node.tree.log();
                    for (const std::string mark : {"JOB_START: Step " + std::string(k.id) + ": Starting. Starter process id = ",
                                                   "Recovering step " + std::string(k.id) + ": starter "}) {
                        for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
                            const int pid = std::atoi(log.c_str() + at + mark.size());
                            if (pid > 1 && std::find(killed.begin(), killed.end(), pid) == killed.end()) {
                                ::kill(pid, SIGKILL);
                                killed.push_back(pid);
                            }
                        }
                    }
                    return !node.schedd.of(k.id).empty() && Status::isTerminated(node.schedd.of(k.id).back().state);
                },
                30000, 5))
                << node.report();
        }
        const Report first = node.schedd.final_of(k.id);
        ASSERT_TRUE(Status::isTerminated(first.state)) << node.report();
        const std::string ended = node.tree.path("execute/terminated/job_status." + std::string(k.id));
        struct stat st;
        ASSERT_EQ(::stat(ended.c_str(), &st), 0) << "the end is kept after its report";

        // The same dispatch again: ignored, and the end comes once more.
        EXPECT_EQ(node.start_step(p), 2) << node.report();
        auto ends = [&] {
            int n = 0;
            for (const Report& r : node.schedd.of(k.id)) n += Status::isTerminated(r.state);
            return n;
        };
        ASSERT_TRUE(qwtest::poll_until([&] { return ends() == 2; }, 30000)) << node.report();
        const Report again = node.schedd.of(k.id).back();
        EXPECT_EQ(again.state, first.state);
        EXPECT_EQ(again.dispatch, p.dispatch);
        EXPECT_EQ(again.exitStatus, first.exitStatus);
        // Taken: the terminated files have served.
        EXPECT_TRUE(qwtest::poll_until([&] { return ::stat(ended.c_str(), &st) != 0; }, 30000)) << node.report();
        EXPECT_EQ(node.tree.read("execute/job_status." + std::string(k.id)), "");
        EXPECT_EQ(ends(), 2);
    }
    const std::string log = node.tree.log();
    EXPECT_EQ(qwtest::count_of(log, "its end is reported again"), 2) << node.report();
    // Each step was started once.
    EXPECT_EQ(qwtest::count_of(log, "JOB_START: Step h.41.0: Starting."), 1);
    EXPECT_EQ(qwtest::count_of(log, "JOB_START: Step h.40.0: Starting."), 1);
}

// Starts step id, which runs until the file "go" appears in the tree and
// then exits with code, waits for its RUNNING report and kills the node
// daemon under it.
::testing::AssertionResult run_until_go_and_kill_daemon(JobNode& node, const std::string& id, int code) {
    const std::string flag = node.tree.path("go");
    const StepPlan p = node.plan(id, "/bin/sh",
                                 "-c 'while [ ! -e " + flag + " ]; do sleep 0.1; done; exit " + std::to_string(code) + "'");
    if (node.start_step(p) != 1) return ::testing::AssertionFailure() << "start refused" << node.report();
    if (node.schedd.wait_for(id, [](const Report& r) { return r.state == Status::RUNNING; }).state != Status::RUNNING)
        return ::testing::AssertionFailure() << "not running" << node.report();
    node.daemon->signal(SIGKILL);
    if (node.daemon->wait(10000) == -1) return ::testing::AssertionFailure() << "the daemon did not end";
    return ::testing::AssertionSuccess();
}

// A node daemon killed while its step runs finds the step again when it
// starts: it asks the starter and sends the step's status on again, and
// the starter reports the step's end to the new daemon, once.
TEST(NodeJobs, RestartedDaemonFindsItsRunningStep) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(run_until_go_and_kill_daemon(node, "h.30.0", 5));
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Recovering step h.30.0: starter")) << node.report();
    // The starter's answer brings the step's status to the scheduling
    // daemon again.
    auto running = [&] {
        int n = 0;
        for (const Report& r : node.schedd.of("h.30.0")) n += r.state == Status::RUNNING;
        return n;
    };
    EXPECT_TRUE(qwtest::poll_until([&] { return running() >= 2; }, 30000, 20)) << node.report();
    node.tree.write("go", "");
    const Report end = node.schedd.final_of("h.30.0");
    // The restarted daemon sends on the status its file kept, never the
    // start order's.
    for (const Report& r : node.schedd.of("h.30.0")) EXPECT_NE(r.state, Status::NEW);
    EXPECT_EQ(end.state, Status::COMPLETED) << node.report();
    EXPECT_TRUE(WIFEXITED(end.exitStatus) && WEXITSTATUS(end.exitStatus) == 5);
    int ends = 0;
    for (const Report& r : node.schedd.of("h.30.0")) ends += Status::isTerminated(r.state);
    EXPECT_EQ(ends, 1);
}

// A starter whose step ended while no node daemon listened tries its
// report of the end again; the daemon started again meanwhile asks the
// starter.  Whichever of the two comes first, the step's end reaches the
// scheduling daemon once and nothing of the step is left.
TEST(NodeJobs, AnEndThatCameWhileNoDaemonListenedGoesOnOnce) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "STARTD_DEBUG = D_STARTD\n");
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(run_until_go_and_kill_daemon(node, "h.31.0", 4));
    node.tree.write("go", "");
    ASSERT_TRUE(qwtest::log_shows(node.tree.path("execute/StarterLog.h.31.0"), "Cannot send status COMPLETED", 1, 30000))
        << node.tree.read("execute/StarterLog.h.31.0");
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    const Report end = node.schedd.final_of("h.31.0");
    EXPECT_EQ(end.state, Status::COMPLETED) << node.report();
    EXPECT_TRUE(WIFEXITED(end.exitStatus) && WEXITSTATUS(end.exitStatus) == 4);
    // The ask is over: the status went on again (before the end) or the
    // end had gone first.
    const std::string again = "Step h.31.0: status RUNNING is sent on again after the ask";
    const std::string first = "Step h.31.0: its end was reported before the ask of its starter was over";
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            const std::string log = node.tree.log();
            return log.find(again) != std::string::npos || log.find(first) != std::string::npos;
        },
        30000))
        << node.report();
    int ends = 0;
    for (const Report& r : node.schedd.of("h.31.0")) ends += Status::isTerminated(r.state);
    EXPECT_EQ(ends, 1) << node.report();
    EXPECT_NE(node.tree.read("execute/terminated/job_status.h.31.0"), "");
    EXPECT_EQ(node.tree.read("execute/job_status.h.31.0"), "");
}

// A node daemon that starts removes the usage files, starter logs and
// directories of steps it has no status file for and every other stray
// file (a core file stays), and keeps what belongs to steps it has.
TEST(NodeJobs, StartupRemovesWhatEndedStepsLeft) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    node.daemon->signal(SIGKILL);
    ASSERT_NE(node.daemon->wait(10000), -1);
    const struct {
        const char* name;
        bool stays;
    } files[] = {
        {"job_usage.z.1.0", false}, {"StarterLog.z.1.0", false}, {"job_status.z.2.0", true},
        {"job_usage.z.2.0", true},  {"StarterLog.z.2.0", true},  {"notes.txt", false},
        {"core", true},             {"z.2.0/out", true},         {"z.1.0/out", false},
        {"z.1.0/deep/more", false},
        // Scratch copies of a step's files hold no current version.
        {"job_status.z.2.0.tmp", false}, {"job_usage.z.2.0.tmp", false}, {"job_status.z.1.0.tmp", false},
    };
    for (const char* d : {"z.2.0", "z.1.0", "z.1.0/deep"}) ::mkdir(node.tree.path(std::string("execute/") + d).c_str(), 0755);
    // A link in a gone step's directory is removed, not what it names.
    node.tree.write("outside", "kept\n");
    ASSERT_EQ(::symlink(node.tree.path("outside").c_str(), node.tree.path("execute/z.1.0/link").c_str()), 0);
    for (const auto& f : files) node.tree.write(std::string("execute/") + f.name, "x\n");
    node.start();
    ASSERT_TRUE(node.ready) << node.report();
    // The unreadable status file is looked at (and left) after the clean-up.
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "job_status.z.2.0")) << node.report();
    for (const auto& f : files) {
        struct stat st;
        EXPECT_EQ(::stat(node.tree.path(std::string("execute/") + f.name).c_str(), &st) == 0, f.stays) << f.name;
    }
    struct stat st;
    EXPECT_NE(::stat(node.tree.path("execute/z.1.0").c_str(), &st), 0);
    EXPECT_EQ(node.tree.read("outside"), "kept\n");
}

// Prestarted starters take the steps and the pool is topped up again.
TEST(NodeJobs, PrestartedStartersAreUsedAndToppedUp) {
    JobNode node("\tmax_starters = 4\n\tprestarted_starters = 2\n", "STARTD_DEBUG = D_STARTD D_PERF\n");
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "@@@ AvailableStarterCmd starterpid", 2)) << node.report();
    for (const char* id : {"h.40.0", "h.41.0"}) ASSERT_EQ(node.start_step(node.plan(id, "/bin/echo", id)), 1);
    for (const char* id : {"h.40.0", "h.41.0"}) {
        EXPECT_EQ(node.schedd.final_of(id).state, Status::COMPLETED) << id << node.report();
        EXPECT_EQ(node.tree.read(std::string(id) + ".out"), std::string(id) + "\n");
    }
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Starter process is started.", 4)) << node.report();
    // Neither step had to spawn a starter of its own.
    EXPECT_EQ(node.tree.log().find("GETSTARTER: NO Pre Started Starter found."), std::string::npos);
}

}  // namespace

// What a step's program starts with, through the node daemon's start of
// its starter and the starter's start of the program: its owner's user and
// group ids, its initial directory, its descriptors 0-2 alone (nothing of
// the daemon's or the starter's), no signal blocked and none ignored.
TEST(NodeJobs, AStepStartsWithItsOwnersIdsItsDirectoryAndNothingOfTheDaemons) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    const std::string dir = node.tree.path("initial");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    StepPlan p = node.plan("v.1.0", "/bin/sh",
                           // Read with the shell's own commands: a shell
                           // blocks its signals while it starts one.
                           "-c 'while read -r l; do case $l in SigBlk:*|SigIgn:*|Uid:*|Gid:*) echo \"$l\";; esac; "
                           "done </proc/$$/status; echo cwd; pwd -P; echo fds; ls /proc/$$/fd'");
    p.initialDir = dir;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report r = node.schedd.final_of(p.id);
    ASSERT_EQ(r.state, Status::COMPLETED) << r.messages << node.report();
    const std::string out = node.tree.read("v.1.0.out");
    const std::string uid = std::to_string(::getuid());
    EXPECT_NE(out.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << out;
    if (::getuid() == 0) {
        EXPECT_NE(out.find("Gid:\t0\t0\t0\t0\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
    // No signal ignored but the C library's own 32 and 33, which it cannot
    // reset and takes over when a program uses them (make, for one, leaves
    // them ignored in what it runs).
    const std::size_t ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    const unsigned long long ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~((1ULL << 31) | (1ULL << 32)), 0ULL) << out;
    EXPECT_NE(out.find("cwd\n" + dir + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fds\n0\n1\n2\n"), std::string::npos) << out;
}
