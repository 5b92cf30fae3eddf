// Node-wide control of running steps, as a user of the node sees it: a
// preempted step's whole process tree stops using processors until it is
// resumed; the machine's SUSPEND, CONTINUE, VACATE and KILL expressions act
// on running steps at the poll; with CPU affinity each step's program runs
// on processors of its own; a node that cannot write its execute directory
// drains and mails its administrators.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "JobPeer.h"

using namespace jobtest;

namespace {

struct ProcStat {
    char state = 0;
    int pgid = 0;
    long long ticks = 0;  // user and system
};

bool proc_stat(int pid, ProcStat& out) {
    const std::string text = qwtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    if (f.size() < 13) return false;
    out.state = f[0][0];
    out.pgid = std::atoi(f[2].c_str());
    out.ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    return true;
}

// The processes of process group pgid.
std::vector<int> group_of(int pgid) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        ProcStat st;
        if (pid > 0 && proc_stat(pid, st) && st.pgid == pgid && st.state != 'Z') out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Whether the process's cgroup of the v2 hierarchy says it is frozen.
bool in_frozen_cgroup(int pid) {
    const std::string cg = qwtest::read_file("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = cg.find("0::");
    if (at == std::string::npos) return false;
    std::string rel = cg.substr(at + 3);
    rel = rel.substr(0, rel.find('\n'));
    const std::string base = StepTracker::cgroup_base();
    // The step's cgroup sits beside the starter's (the test's own) cgroup.
    const std::string own = qwtest::read_file("/proc/self/cgroup");
    const std::size_t o = own.find("0::");
    std::string own_rel = o == std::string::npos ? std::string() : own.substr(o + 3);
    own_rel = own_rel.substr(0, own_rel.find('\n'));
    if (base.empty()) return false;
    const std::string mount = base.substr(0, base.size() - (own_rel == "/" ? 0 : own_rel.size()));
    const std::string events = qwtest::read_file(mount + rel + "/cgroup.events");
    return events.find("frozen 1") != std::string::npos;
}

bool held(int pid) {
    ProcStat st;
    if (!proc_stat(pid, st)) return true;  // gone: it uses nothing
    return st.state == 'T' || in_frozen_cgroup(pid);
}

long long ticks_of(const std::vector<int>& pids) {
    long long sum = 0;
    for (int p : pids) {
        ProcStat st;
        if (proc_stat(p, st)) sum += st.ticks;
    }
    return sum;
}

std::function<bool(QwStream&)> id_only(const std::string& step) {
    return [step](QwStream& s) {
        string id(step.c_str());
        return s.route(id) != 0;
    };
}

Report running_of(JobNode& node, const std::string& id) {
    return node.schedd.wait_for(id, [](const Report& r) { return r.state == Status::RUNNING; });
}

}  // namespace

// A preempted step's program and the processes it started stop using
// processors: each is stopped or frozen, and their CPU time stands still
// while other time goes by; resumed, they run and use processors again.
TEST(NodeControl, APreemptedStepsProcessTreeUsesNoCpuUntilResumed) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("c.1.0", "/bin/sh",
                           "-c \"sh -c 'while :; do :; done' & sh -c 'while :; do :; done' & wait\"");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const int pgid = running_of(node, "c.1.0").pgid;
    ASSERT_GT(pgid, 1) << node.report();
    std::vector<int> tree;
    ASSERT_TRUE(qwtest::poll_until([&] { return (tree = group_of(pgid)).size() >= 3; }, 20000)) << node.report();

    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 95, id_only("c.1.0")));
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            for (int pid : tree)
                if (!held(pid)) return false;
            return true;
        },
        20000))
        << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Operation successful for step c.1.0"));
    // Two busy loops would use 2 seconds of processor time a second.
    const long long before = ticks_of(tree);
    const auto since = std::chrono::steady_clock::now();
    long long grown = 0;
    qwtest::poll_until(
        [&] {
            grown = ticks_of(tree) - before;
            return grown > 1 || std::chrono::steady_clock::now() - since > std::chrono::seconds(2);
        },
        10000, 50);
    EXPECT_LE(grown, 1) << "a preempted step used processor time";
    for (int pid : tree) EXPECT_TRUE(held(pid)) << "process " << pid << " runs";

    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 96, id_only("c.1.0")));
    EXPECT_TRUE(qwtest::poll_until([&] { return ticks_of(tree) - before > 20; }, 20000))
        << "a resumed step does not run" << node.report();
    for (int pid : tree) EXPECT_FALSE(held(pid)) << "process " << pid << " stays stopped";
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.1.0"), 1);
    EXPECT_TRUE(Status::isTerminated(node.schedd.final_of("c.1.0").state)) << node.report();
}

// The machine's expressions at the poll: SUSPEND holds a running step (and
// CONTINUE false keeps it held), VACATE ends a held step vacated, KILL
// kills a step being vacated.
TEST(NodeControl, MachineExpressionsActOnRunningSteps) {
    struct Case {
        const char* name;
        const char* config;
        const char* log_line;   // what the node does
        bool ends;              // the step ends by it
    } cases[] = {
        {"suspend", "SUSPEND = 1\nCONTINUE = 0\n", "Called suspend_order()", false},
        {"continue", "SUSPEND = 1\nCONTINUE = 1\n", "Called resume_order()", false},
        {"vacate", "SUSPEND = 1\nCONTINUE = 0\nVACATE = 1\n", "Called ckpt_and_vacate_order() for step c.2.0", true},
        {"kill", "SUSPEND = 1\nCONTINUE = 0\nVACATE = 1\nKILL = 1\n", "Called kill_job(NOT_OK)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", c.config);
        ASSERT_TRUE(node.ready) << node.report();
        // The program ignores the vacate's SIGTERM for a while, so that the
        // step stays vacating over a poll.
        StepPlan p = node.plan("c.2.0", "/bin/sh", "-c \"trap '' TERM; while :; do sleep 0.1; done\"");
        ASSERT_EQ(node.start_step(p), 1) << node.report();
        const int pgid = running_of(node, "c.2.0").pgid;
        ASSERT_GT(pgid, 1) << node.report();
        ASSERT_TRUE(log_shows(node.tree, *node.daemon, c.log_line)) << node.report();
        if (c.ends) {
            const Report end = node.schedd.final_of("c.2.0");
            EXPECT_TRUE(Status::isTerminated(end.state)) << node.report();
        } else {
            if (std::string(c.name) == "suspend") {
                EXPECT_TRUE(qwtest::poll_until([&] { return held(pgid); }, 20000)) << node.report();
            }
            EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.2.0"), 1);
            EXPECT_TRUE(Status::isTerminated(node.schedd.final_of("c.2.0").state)) << node.report();
        }
    }
}

// A machine expression that cannot be evaluated ends the node daemon with
// its message.
TEST(NodeControl, AnExpressionThatCannotBeEvaluatedEndsTheDaemon) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "SUSPEND = NoSuchAttribute > 1\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("c.3.0", "/bin/sleep", "300");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_GT(running_of(node, "c.3.0").pgid, 1) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Can't evaluate machine boolean \"SUSPEND\"")) << node.report();
    EXPECT_EQ(node.daemon->wait(20000), 1);
}

// With CPU_AFFINITY = LOGICAL each step's program is bound to one
// processor of its own, the lowest free one first.
TEST(NodeControl, CpuAffinityBindsEachStepToAProcessorOfItsOwn) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    if (!CPU_ISSET(0, &mine) || !CPU_ISSET(1, &mine)) GTEST_SKIP() << "processors 0 and 1 are not ours to use";
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "CPU_AFFINITY = LOGICAL\n");
    ASSERT_TRUE(node.ready) << node.report();
    std::vector<int> cpus;
    for (const char* id : {"c.4.0", "c.5.0"}) {
        ASSERT_EQ(node.start_step(node.plan(id, "/bin/sleep", "300")), 1) << node.report();
        const int pgid = running_of(node, id).pgid;
        ASSERT_GT(pgid, 1) << node.report();
        cpu_set_t m;
        CPU_ZERO(&m);
        ASSERT_EQ(::sched_getaffinity(pgid, sizeof m, &m), 0);
        EXPECT_EQ(CPU_COUNT(&m), 1) << id;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &m)) cpus.push_back(i);
    }
    EXPECT_EQ(cpus, (std::vector<int>{0, 1}));
    // The first step's processor is free again once it ended.
    EXPECT_EQ(send_kill(node.tree.startd_port(), node.tree.key(), "c.4.0"), 1);
    EXPECT_TRUE(Status::isTerminated(node.schedd.final_of("c.4.0").state));
    ASSERT_EQ(node.start_step(node.plan("c.6.0", "/bin/sleep", "300")), 1) << node.report();
    const int pgid = running_of(node, "c.6.0").pgid;
    cpu_set_t m;
    CPU_ZERO(&m);
    ASSERT_EQ(::sched_getaffinity(pgid, sizeof m, &m), 0);
    EXPECT_TRUE(CPU_ISSET(0, &m) && CPU_COUNT(&m) == 1);
}

// A node that cannot write its execute directory refuses the step, mails
// its administrators (once) and drains: later steps are refused as
// drained, and the node goes on answering.
TEST(NodeControl, ANodeThatCannotWriteItsExecuteDirectoryDrainsAndMails) {
    qwtest::ScratchTree mailbox("qw_mail_test", {});
    const std::string script = mailbox.write("record-mail",
                                             "#!/bin/sh\nn=$(ls " + mailbox.dir() + " | grep -c '^mail\\.') \n"
                                             "printf '%s\\n' \"$@\" > " + mailbox.dir() + "/args.$n\n"
                                             "cat > " + mailbox.dir() + "/mail.$n\n");
    ::chmod(script.c_str(), 0755);
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n",
                 "MAIL = " + script + "\nQWRT_ADMIN = root opsadmin\n");
    ASSERT_TRUE(node.ready) << node.report();
    // The execute directory is gone, a file in its place.
    const std::string exec = node.tree.path("execute");
    ASSERT_EQ(::rename(exec.c_str(), (exec + ".gone").c_str()), 0);
    node.tree.write("execute", "not a directory\n");

    EXPECT_NE(node.start_step(node.plan("c.7.0", "/bin/true")), 1);
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(mailbox.path("mail.0")).empty(); }, 20000))
        << node.report();
    const std::string mail = qwtest::read_file(mailbox.path("mail.0"));
    EXPECT_NE(mail.find("Error attempting to write a status file on"), std::string::npos) << mail;
    EXPECT_NE(mail.find("is being drained."), std::string::npos) << mail;
    EXPECT_NE(mail.find("*** The last 20 lines of the \"StartdLog\" logfile follow: ***"), std::string::npos)
        << mail;
    EXPECT_EQ(qwtest::read_file(mailbox.path("args.0")), "-s\nQueuewright Problem\nroot\nopsadmin\n");
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Got DRAIN command.")) << node.report();

    // Drained: the next step is refused for it, and no second mail goes out.
    ::unlink(exec.c_str());
    ASSERT_EQ(::rename((exec + ".gone").c_str(), exec.c_str()), 0);
    node.start_step(node.plan("c.8.0", "/bin/true"));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Drained. Job refused.")) << node.report();
    EXPECT_TRUE(qwtest::read_file(mailbox.path("mail.1")).empty());
}

// Once a step's starter has ended, its log is appended to the node's
// starter log, the steps' logs one after the other.
TEST(NodeControl, EndedStartersLogsAreMergedIntoTheStarterLog) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    for (const char* id : {"c.10.0", "c.11.0"}) {
        ASSERT_EQ(node.start_step(node.plan(id, "/bin/true")), 1) << node.report();
        EXPECT_EQ(node.schedd.final_of(id).state, Status::COMPLETED) << node.report();
    }
    const std::string merged = node.tree.path("log/StarterLog");
    ASSERT_TRUE(qwtest::log_shows(merged, "Step c.11.0: program exited with status 0", 1, 20000));
    const std::string text = qwtest::read_file(merged);
    const std::size_t first = text.find("Step c.10.0: program exited with status 0");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find("Step c.11.0: program exited with status 0"));
    // Each step's own log stays whole beside it.
    EXPECT_NE(node.tree.read("execute/StarterLog.c.10.0").find("program exited with status 0"), std::string::npos);
}

// The node-wide orders: SUSPEND holds every running step and refuses new
// ones, RESUME lets them go on; a second DRAIN is ignored; FLUSH vacates
// the running steps and refuses new ones until RESUME.
TEST(NodeControl, NodeWideSuspendDrainFlushAndResume) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "STARTD_DEBUG = D_FULLDEBUG\n");
    ASSERT_TRUE(node.ready) << node.report();
    const int port = node.tree.startd_port();
    auto order = [&](int code) { return send_one_way(port, node.tree.key(), code, [](QwStream&) { return true; }); };
    ASSERT_EQ(node.start_step(node.plan("c.20.0", "/bin/sh", "-c \"while :; do sleep 0.1; done\"")), 1);
    const int pgid = running_of(node, "c.20.0").pgid;
    ASSERT_GT(pgid, 1) << node.report();

    ASSERT_TRUE(order(48));
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Got SUSPEND command.")) << node.report();
    EXPECT_TRUE(qwtest::poll_until([&] { return held(pgid); }, 20000)) << node.report();
    node.start_step(node.plan("c.21.0", "/bin/true"));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Suspended. Job refused.")) << node.report();

    ASSERT_TRUE(order(46));
    EXPECT_TRUE(qwtest::poll_until([&] { return !held(pgid); }, 20000)) << node.report();

    ASSERT_TRUE(order(45));
    ASSERT_TRUE(order(45));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Already drained. DRAIN command ignored.")) << node.report();
    ASSERT_TRUE(order(47));
    EXPECT_EQ(node.schedd.final_of("c.20.0").state, Status::VACATED) << node.report();
    node.start_step(node.plan("c.22.0", "/bin/true"));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Flushed. Job refused.")) << node.report();

    ASSERT_TRUE(order(46));
    ASSERT_TRUE(log_shows(node.tree, *node.daemon, "Got RESUME command.", 2)) << node.report();
    ASSERT_EQ(node.start_step(node.plan("c.23.0", "/bin/true")), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("c.23.0").state, Status::COMPLETED) << node.report();
}

// With process tracking on, a node whose kernel module is neither loaded
// nor loadable does not run.
TEST(NodeControl, ProcessTrackingWithoutItsModuleEndsTheDaemon) {
    Tree tree;
    Listener collector;
    tree.write("Qwrt_admin", this_host() + ": type = machine\n");
    const std::string config = tree.write_config(
        collector.port(), "ADMIN_FILE = " + tree.path("Qwrt_admin") + "\nSTARTER = " QW_STARTER_PATH
                          "\nPROCESS_TRACKING = true\nPROCESS_TRACKING_EXTENSION = /nonexistent/kernel\n");
    Daemon daemon(tree, {"-C", config});
    EXPECT_EQ(daemon.wait(20000), 1);
    // Where the machine lists its modules, the module file is looked for;
    // where it does not, the list itself is missing.
    const std::string log = tree.log();
    const bool listed = ::access("/proc/modules", R_OK) == 0;
    EXPECT_NE(log.find(listed ? "Unable to access process tracking kernel module /nonexistent/kernel/proctrk.ko"
                              : "process_tracking_query_load failed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Startd exiting!"), std::string::npos) << log;
}

// With the backfill scheduler a preempted step's starter is not counted in
// use while it is held, and is counted again once it runs.
TEST(NodeControl, APreemptedStepsStarterIsNotInUseUnderBackfill) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n",
                 "SCHEDULER_TYPE = BACKFILL\nSTARTD_DEBUG = D_STARTD\n");
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_EQ(node.start_step(node.plan("c.30.0", "/bin/sleep", "300")), 1) << node.report();
    ASSERT_GT(running_of(node, "c.30.0").pgid, 1) << node.report();
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 95, id_only("c.30.0")));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon,
                          "void StarterTable::preemptEntry(StartdStep*): The max_starters  are (8) and the starters in "
                          "use are (0)."))
        << node.report();
    ASSERT_TRUE(send_one_way(node.tree.startd_port(), node.tree.key(), 96, id_only("c.30.0")));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon,
                          "void StarterTable::unpreemptEntry(StartdStep*): The max_starters  are (8) and the starters "
                          "in use are (1)."))
        << node.report();
}

namespace {

// A mail program that keeps each mail (mail.N) and its arguments (args.N).
std::string mail_recorder(qwtest::ScratchTree& box) {
    const std::string script = box.write("record-mail", "#!/bin/sh\nn=$(ls " + box.dir() + " | grep -c '^mail\\.') \n"
                                                        "printf '%s\\n' \"$@\" > " + box.dir() + "/args.$n\n"
                                                        "cat > " + box.dir() + "/mail.$n\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// A starter's report that the switch table of these windows of adapter
// could not be unloaded (92); the node's answer.
int switch_table_error(JobNode& node, const char* adapter, std::vector<int> ids) {
    return send_order(node.tree.startd_port(), node.tree.key(), 92, [&](QwStream& s) {
        string name(adapter);
        Vector<int> windows(0, 5);
        for (int w : ids) windows.insert(w);
        return s.route(name) && windows.route(s);
    });
}

// The machine's adapter sw0 is a switch adapter on the host's loopback.
const char* const kSwitchMachine =
    "\tmax_starters = 8\n\tprestarted_starters = 0\n\tadapter_stanzas = sw0\n"
    "sw0: type = adapter\n\tadapter_name = lo\n\tnetwork_type = switch\n\tswx_type = standin\n";

}  // namespace

// A switch table that cannot be unloaded on a switch adapter of the
// machine: the node mails its administrators once, runs the configured
// action with its arguments (no shell reads them), and drains; the next
// step is refused.  A second error sends no second mail; the node's resume
// lets steps start again, and an error after it mails again.  An adapter
// the machine does not have changes nothing.
TEST(NodeControl, ASwitchTableErrorMailsRunsTheActionAndDrainsTheNode) {
    qwtest::ScratchTree box("qw_mail_test", {});
    const std::string mail = mail_recorder(box);
    const std::string action = box.write("action", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + box.path("action.ran") + "\n");
    ::chmod(action.c_str(), 0755);
    JobNode node(kSwitchMachine, "MAIL = " + mail + "\nQWRT_ADMIN = root opsadmin\nACTION_ON_SWITCH_TABLE_ERROR = " +
                                     action + " one;two *\n");
    ASSERT_TRUE(node.ready) << node.report();

    EXPECT_EQ(switch_table_error(node, "sn9", {1}), 0);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Received Switch Table error ( adapter sn9, windows 1 ) from starter."));
    EXPECT_EQ(node.start_step(node.plan("c.20.0", "/bin/true")), 1) << "an unknown adapter drains nothing";
    EXPECT_EQ(node.schedd.final_of("c.20.0").state, Status::COMPLETED) << node.report();

    EXPECT_EQ(switch_table_error(node, "lo", {3, 7}), 0);
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(box.path("mail.0")).empty(); }, 20000))
        << node.report();
    const std::string text = qwtest::read_file(box.path("mail.0"));
    EXPECT_NE(text.find("Error unloading the switch table on \""), std::string::npos) << text;
    EXPECT_NE(text.find("The Qwrt_startd daemon on \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"qwctl -h <host> resume startd\""), std::string::npos) << text;
    EXPECT_EQ(qwtest::read_file(box.path("args.0")), "-s\nQueuewright Problem\nroot\nopsadmin\n");
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Executing action_on_switch_table_error: \"")) << node.report();
    EXPECT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(box.path("action.ran")).empty(); }, 20000));
    EXPECT_EQ(qwtest::read_file(box.path("action.ran")), "one;two\n*\n");
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Got DRAIN command due to switch table unload error."))
        << node.report();
    node.start_step(node.plan("c.21.0", "/bin/true"));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Drained. Job refused.")) << node.report();

    // Once until the node is resumed.
    EXPECT_EQ(switch_table_error(node, "lo", {4}), 0);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Received Switch Table error ( adapter lo, windows 4 ) from starter."));
    ASSERT_TRUE(send_tcp(node.tree.startd_port(), node.tree.key(), "localhost", 46));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Got RESUME command.")) << node.report();
    EXPECT_TRUE(qwtest::read_file(box.path("mail.1")).empty()) << "a second error mails again only after a resume";
    EXPECT_EQ(node.start_step(node.plan("c.22.0", "/bin/true")), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("c.22.0").state, Status::COMPLETED) << node.report();
    EXPECT_EQ(switch_table_error(node, "lo", {5}), 0);
    EXPECT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(box.path("mail.1")).empty(); }, 20000))
        << node.report();
}

// With RESUME_ON_SWITCH_TABLE_ERROR_CLEAR the drain lasts while the
// adapter is on the bad list: a reconfiguration renews the adapters,
// resets their bad windows, and the node resumes by itself.  Without
// DRAIN_ON_SWITCH_TABLE_ERROR the node mails (saying nothing of a drain)
// and goes on taking steps.
TEST(NodeControl, ASwitchTableDrainEndsWhenTheAdaptersRecover) {
    qwtest::ScratchTree box("qw_mail_test", {});
    const std::string mail = mail_recorder(box);
    {
        JobNode node(kSwitchMachine, "MAIL = " + mail + "\nQWRT_ADMIN = root\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n"
                                                        "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_ADAPTER\n");
        ASSERT_TRUE(node.ready) << node.report();
        EXPECT_EQ(switch_table_error(node, "lo", {2}), 0);
        EXPECT_TRUE(log_shows(node.tree, *node.daemon, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.")) << node.report();
        node.start_step(node.plan("c.30.0", "/bin/true"));
        EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Drained. Job refused.")) << node.report();
        node.daemon->signal(SIGHUP);
        EXPECT_TRUE(log_shows(node.tree, *node.daemon, "the bad windows of adapter lo are reset.")) << node.report();
        EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Resume Startd on Adapter Recovery.")) << node.report();
        EXPECT_EQ(node.start_step(node.plan("c.31.0", "/bin/true")), 1) << node.report();
        EXPECT_EQ(node.schedd.final_of("c.31.0").state, Status::COMPLETED) << node.report();
    }
    JobNode node(kSwitchMachine, "MAIL = " + mail + "\nQWRT_ADMIN = root\nDRAIN_ON_SWITCH_TABLE_ERROR = false\n");
    ASSERT_TRUE(node.ready) << node.report();
    EXPECT_EQ(switch_table_error(node, "lo", {2}), 0);
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(box.path("mail.1")).empty(); }, 20000))
        << node.report();
    EXPECT_EQ(qwtest::read_file(box.path("mail.1")).find("is being drained"), std::string::npos);
    EXPECT_EQ(node.start_step(node.plan("c.32.0", "/bin/true")), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("c.32.0").state, Status::COMPLETED) << node.report();
}

// The switch adapter's windows come from the switch window library (the
// stand-in reads them from lo.windows): a window the starter could not
// unload is tried again at every poll; once the library unloads it, the
// adapter has recovered and the node, drained for the error alone, resumes
// by itself.
TEST(NodeControl, ASwitchAdapterWhoseBadWindowUnloadsAgainRecoversAndTheNodeResumes) {
    qwtest::ScratchTree box("qw_mail_test", {});
    const std::string mail = mail_recorder(box);
    const std::string windows = box.write("lo.windows", "0 free\n1 free\n2 stuck c.40.0\n3 loaded c.41.0\n");
    ::setenv("QW_SWITCH_LIBDIR", QW_SWITCH_LIBDIR, 1);
    ::setenv("QW_SWITCH_WINDOWS_DIR", box.dir().c_str(), 1);
    JobNode node(kSwitchMachine, "MAIL = " + mail + "\nQWRT_ADMIN = root\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n"
                                                    "STARTD_DEBUG = D_STARTD D_FULLDEBUG D_ADAPTER\n");
    ::unsetenv("QW_SWITCH_LIBDIR");
    ::unsetenv("QW_SWITCH_WINDOWS_DIR");
    ASSERT_TRUE(node.ready) << node.report();

    EXPECT_EQ(switch_table_error(node, "lo", {2}), 0);
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.")) << node.report();
    node.start_step(node.plan("c.42.0", "/bin/true"));
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "JOB_START: Machine is Drained. Job refused.")) << node.report();
    ASSERT_TRUE(qwtest::poll_until([&] { return !qwtest::read_file(box.path("mail.0")).empty(); }, 20000));

    // The window is still stuck: polls go by and the node stays drained.
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "display_table()", 3)) << node.report();
    EXPECT_EQ(node.tree.log().find("the adapter has recovered"), std::string::npos) << node.report();
    box.write("lo.windows", "0 free\n1 free\n2 loaded c.40.0\n3 loaded c.41.0\n");
    EXPECT_TRUE(log_shows(node.tree, *node.daemon,
                          "The bad windows of switch adapter lo are unloaded; the adapter has recovered."))
        << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Resume Startd on Adapter Recovery.")) << node.report();
    EXPECT_EQ(qwtest::read_file(windows), "0 free\n1 free\n2 free\n3 loaded c.41.0\n");
    EXPECT_EQ(node.start_step(node.plan("c.43.0", "/bin/true")), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("c.43.0").state, Status::COMPLETED) << node.report();
}
