// Start orders delivered down a tree of node daemons (103): four real node
// daemons, each a machine of its own on a loopback address (127.0.0.2 ..
// 127.0.0.5) sharing one stream port, and the test's scheduling daemon,
// which sends the order to the first of them and takes the status lists
// that come back up the tree (158).  A child that is down is given up with
// its subtree and counted as reported; a cut-short or hostile message, or
// one from a local user who is not a daemon of the cluster, is refused and
// the node serves on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <set>
#include <sstream>

#include "../support/ShellRun.h"
#include "TreeCluster.h"

using namespace jobtest;

namespace {

constexpr int kNodes = 4;
using TreeCluster = TreeClusterOf<kNodes>;

// Starts the first n nodes, sends them the start order of step id down a
// tree of the fan-out, and waits until each node's running status has gone
// up the tree.
void run_down_tree(TreeCluster& c, const std::string& id, int n, int fanout) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c.start(i)) << machine_of(i) << "\n" << c.report();
    std::unique_ptr<HierarchicalCommunique> order(start_order(c.plan(id, n), fanout));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(c.shows(i, "The Status::STATE_RUNNING is sent using Hierarchical Communication."))
            << machine_of(i) << "\n" << c.report();
}

}  // namespace

// Fan-out 2 over four machines: the first passes the order to the second
// and the third, the second to the fourth.  The step starts on each, each
// knows where it stands in the tree, and the first collection of every
// node goes up complete: the scheduling daemon gets one list naming all
// four machines, each started.
TEST(TreeDelivery, AStartOrderDownATreeOfFourStartsTheStepOnEachAndTheStatusComesBackUp) {
    TreeCluster c;
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(c.start(i)) << machine_of(i) << "\n" << c.report();
    std::unique_ptr<HierarchicalCommunique> order(start_order(c.plan("tree.1.0", kNodes), 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();

    for (int i = 0; i < kNodes; ++i)
        EXPECT_TRUE(c.shows(i, "JOB_START: Received start order using Hierarchical Communication.")) << c.report();
    // Where each stands: level, parent and children.
    const struct {
        int node;
        const char* parent;
        int children;
        int level;
    } places[] = {{0, "127.0.0.1", 2, 0}, {1, "127.0.0.2", 1, 1}, {2, "127.0.0.2", 0, 1}, {3, "127.0.0.3", 0, 2}};
    for (const auto& p : places) {
        EXPECT_TRUE(c.shows(p.node, std::string("The Step is received from node (") + p.parent + ") Hierarchically."))
            << machine_of(p.node) << "\n" << c.report();
        EXPECT_TRUE(c.shows(p.node, "The Job is sent to  (" + std::to_string(p.children) + ") children")) << c.report();
        EXPECT_TRUE(c.shows(p.node, "My current level in Hierarchical Tree is (" + std::to_string(p.level) + ")."))
            << c.report();
    }
    const Report up = c.schedd.wait_for_tree("tree.1.0", [](const Report& r) {
        return r.exitStatus == 158 && entries_of(r).size() == kNodes;
    });
    ASSERT_EQ(up.step, "tree.1.0") << c.report();
    EXPECT_EQ(up.dispatch, 1000);
    for (const auto& e : entries_of(up)) {
        EXPECT_TRUE(e.first == machine_of(0) || e.first == machine_of(1) || e.first == machine_of(2) ||
                    e.first == machine_of(3))
            << e.first;
        EXPECT_TRUE(started(e.second)) << e.first << " " << e.second;
    }
    // Every node runs its part: its starter holds the step's program.
    for (int i = 0; i < kNodes; ++i) EXPECT_TRUE(c.shows(i, "JOB_STATUS: Status RUNNING")) << c.report();
}

// The second machine is down: the first gives it up with the fourth below
// it, counts it as reported, and the collection of the first and the third
// goes up without waiting for it.
TEST(TreeDelivery, AChildThatIsDownIsGivenUpWithItsSubtreeAndCountsAsReported) {
    TreeCluster c;
    for (int i : {0, 2}) ASSERT_TRUE(c.start(i)) << machine_of(i) << "\n" << c.report();
    std::unique_ptr<HierarchicalCommunique> order(start_order(c.plan("tree.2.0", kNodes), 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();
    EXPECT_TRUE(c.shows(0, "HIERARCHICAL_MESSAGE: Cannot reach 127.0.0.3; it and the 1 node(s) below it are given up."))
        << c.report();
    EXPECT_TRUE(c.shows(0, "H_Failed_Child: The child node (127.0.0.3) would not update status.")) << c.report();
    EXPECT_TRUE(c.shows(2, "JOB_START: Received start order using Hierarchical Communication.")) << c.report();
    const Report up = c.schedd.wait_for_tree("tree.2.0", [](const Report& r) { return r.exitStatus == 158; });
    ASSERT_EQ(up.step, "tree.2.0") << c.report();
    const std::map<std::string, int> got = entries_of(up);
    EXPECT_EQ(got.size(), 2u) << up.messages;
    EXPECT_TRUE(got.count(machine_of(0)) && got.count(machine_of(2))) << up.messages;
}

// Messages the node must not act on.  Each is refused (no answer, or 0 for
// a message meant for another machine) and logged; nothing starts; the
// node then takes a good one.
TEST(TreeDelivery, ACutShortOrHostileMessageIsRefusedAndTheNodeServesOn) {
    TreeCluster c;
    ASSERT_TRUE(c.start(0)) << c.report();
    auto head = [](QwStream& s, int fanout, int count) {
        int32_t origin = 2, dest = 4, level = 0;
        string originator("127.0.0.1"), sender("127.0.0.1");
        return s.route(origin) && s.route(dest) && s.route(originator) && s.route(sender) && s.route(level) &&
               s.route(fanout) && s.route(count);
    };
    const struct {
        const char* what;
        std::function<bool(QwStream&)> fill;
        int answer;
        const char* log;
    } cases[] = {
        {"cut short in the destinations",
         [&](QwStream& s) { return head(s, 2, 3) && [&] { string a("127.0.0.2"); return s.route(a) != 0; }(); }, -100,
         "HIERARCHICAL_MESSAGE: Cannot receive the hierarchical message from"},
        {"a fan-out of 0", [&](QwStream& s) { return head(s, 0, 1); }, -100, nullptr},
        {"a huge destination count", [&](QwStream& s) { return head(s, 2, 0x7fffffff); }, -100, nullptr},
        {"an unknown kind of data",
         [&](QwStream& s) {
             string a("127.0.0.2");
             int kind = 777;
             return head(s, 2, 1) && s.route(a) && s.route(kind);
         },
         -100, nullptr},
        {"a start order cut short in its job",
         [&](QwStream& s) {
             string a("127.0.0.2");
             int kind = 149;
             int type = 17;
             return head(s, 2, 1) && s.route(a) && s.route(kind) && s.route(type);
         },
         -100, nullptr},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(send_message(machine_of(0), c.port(), c.key(), k.fill), k.answer) << k.what;
        if (k.log) {
            EXPECT_TRUE(c.shows(0, k.log)) << k.what << "\n" << c.report();
        }
    }
    EXPECT_TRUE(c.shows(0, "HIERARCHICAL_MESSAGE: Cannot receive the hierarchical message from", 5)) << c.report();

    // Meant for another machine: answered 0, not carried out.
    StepPlan elsewhere = c.plan("tree.3.0", 1);
    elsewhere.machines = {machine_of(3)};
    std::unique_ptr<HierarchicalCommunique> misdirected(start_order(elsewhere, 2));
    EXPECT_EQ(send_communique(machine_of(0), c.port(), c.key(), *misdirected), 0);
    EXPECT_TRUE(c.shows(0, "is for 127.0.0.5, not for this node (127.0.0.2).")) << c.report();

    // A local user who is not a daemon of the cluster, on the Unix socket:
    // the message is not taken.
    StepPlan local = c.plan("tree.4.0", 1);
    std::unique_ptr<HierarchicalCommunique> from_user(start_order(local, 2));
    QwStream bytes(new MemoryFileDesc());
    bytes.encode();
    int code = 103;
    ASSERT_TRUE(bytes.route(code) && from_user->route(bytes) && bytes.endofrecord(1));
    const std::vector<uint8_t> wire = static_cast<const MemoryFileDesc*>(bytes.file_desc())->written();
    const std::string path = c.trees[0].unix_path();
    ::chmod(c.trees[0].dir().c_str(), 0755);
    ::chmod(c.trees[0].path("comm").c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after fork: nobody's identity, the bytes,
        // then a look for an answer.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) ::_exit(4);
        if (::write(fd, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) ::_exit(5);
        pollfd p{fd, POLLIN, 0};
        char b[8];
        // An answer would come at once; the node closes the connection.
        const bool answered = ::poll(&p, 1, 20000) > 0 && ::read(fd, b, sizeof b) > 0;
        ::_exit(answered ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exit " << WEXITSTATUS(st) << "\n" << c.report();

    // A good order still starts its step (one machine: the plain path).
    std::unique_ptr<HierarchicalCommunique> good(start_order(c.plan("tree.5.0", 1), 2));
    EXPECT_EQ(send_communique(machine_of(0), c.port(), c.key(), *good), 1) << c.report();
    EXPECT_EQ(c.schedd.wait_for("tree.5.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
              Status::RUNNING)
        << c.report();
    const std::string log = c.trees[0].log();
    EXPECT_EQ(qwtest::count_of(log, "JOB_START: Received start order using Hierarchical Communication."), 1) << log;
    EXPECT_EQ(qwtest::count_of(log, "tree.3.0"), 0);
    EXPECT_EQ(qwtest::count_of(log, "tree.4.0"), 0);
}

// A kill down a tree of three: the first ends the collection under way
// before it passes the kill on, so the children's ends count in the next
// one, and the scheduling daemon gets one list with every machine's end,
// and one with every machine's accounting.
TEST(TreeDelivery, AKillDownTheTreeEndsTheStepOnEachAndTheEndsComeUpTogether) {
    TreeCluster c;
    constexpr int kThree = 3;
    ASSERT_NO_FATAL_FAILURE(run_down_tree(c, "tree.6.0", kThree, 2));
    // The top has taken each child's reports.
    const std::string up = "is sent using Hierarchical Communication.";
    for (int i = 1; i < kThree; ++i) {
        const int sent = qwtest::count_of(c.trees[i].log(), up);
        ASSERT_TRUE(c.shows(0, "H_STATUS_RECEIVE: Status update from node (" + machine_of(i) + ") is received", sent))
            << c.report();
    }

    auto* kill = new HierJobCmd;
    kill->stepId = "tree.6.0";
    kill->command = 53;
    kill->dispatchTime = 1000;
    HierarchicalCommunique cmd(2, 4, kill);
    cmd.originator = "127.0.0.1";
    cmd.sender = "127.0.0.1";
    for (int i = 0; i < kThree; ++i) cmd.destinations.push_back(string(machine_of(i).c_str()));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), cmd), 1) << c.report();
    for (int i = 0; i < kThree; ++i)
        EXPECT_TRUE(c.shows(i, "H_KILL_JOB: Received remove order for step tree.6.0.")) << c.report();
    const Report ends = c.schedd.wait_for_tree("tree.6.0", [](const Report& r) {
        const auto got = entries_of(r);
        if (got.size() != kThree) return false;
        for (const auto& e : got)
            if (!Status::isTerminated(e.second)) return false;
        return true;
    });
    EXPECT_EQ(ends.step, "tree.6.0") << c.report();
    // The accounting of the three ends comes up the same way (160).
    const Report usage = c.schedd.wait_for_tree(
        "tree.6.0", [](const Report& r) { return r.exitStatus == 160 && entries_of(r).size() == kThree; });
    EXPECT_EQ(usage.step, "tree.6.0") << c.report();
}

namespace {

// A job command (code) for the step down the tree of the first n machines
// from the test's scheduling daemon.
HierarchicalCommunique* tree_command(const std::string& step, int code, int n, int fanout) {
    auto* cmd = new HierJobCmd;
    cmd->stepId = string(step.c_str());
    cmd->command = code;
    cmd->dispatchTime = 1000;
    auto* c = new HierarchicalCommunique(2, 4, cmd);
    c->originator = "127.0.0.1";
    c->sender = "127.0.0.1";
    c->fanout = fanout;
    for (int i = 0; i < n; ++i) c->destinations.push_back(string(machine_of(i).c_str()));
    return c;
}

// A status list up the tree in which at least `ended` machines ended.
bool ended_report(const Report& r, int ended) {
    if (r.exitStatus != 158) return false;
    int n = 0;
    for (const auto& e : entries_of(r)) n += Status::isTerminated(e.second);
    return n >= ended;
}

}  // namespace

// A chain of three (fan-out 1): the middle node daemon is killed while the
// step runs and started again.  It finds the step with its place in the
// tree, so a kill sent down the tree afterwards ends the step on each
// node and the three ends come up the chain together: the scheduling
// daemon gets one list naming all three machines, none of them by a report
// of its own.
TEST(TreeDelivery, AMiddleNodeRestartedWhileTheStepRunsStillReportsUpTheTree) {
    TreeCluster c;
    constexpr int kThree = 3;
    ASSERT_NO_FATAL_FAILURE(run_down_tree(c, "tree.8.0", kThree, 1));
    ASSERT_TRUE(c.shows(0, "H_STATUS_RECEIVE: Status update from node (" + machine_of(1) + ") is received"))
        << c.report();

    const std::string to_parent = "H_STATUS_SEND: Status update to parent Startd at (" + machine_of(0) + ").";
    const int sent_before = qwtest::count_of(c.trees[1].log(), to_parent);
    c.daemons[1]->signal(SIGKILL);
    ASSERT_NE(c.daemons[1]->wait(10000), -1);
    ASSERT_TRUE(c.start(1)) << c.report();
    ASSERT_TRUE(c.shows(1, "Recovering step tree.8.0: starter")) << c.report();

    std::unique_ptr<HierarchicalCommunique> kill(tree_command("tree.8.0", 53, kThree, 1));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *kill), 1) << c.report();
    const Report ends = c.schedd.wait_for_tree("tree.8.0", [](const Report& r) { return ended_report(r, 1); });
    ASSERT_EQ(ends.step, "tree.8.0") << c.report();
    const auto got = entries_of(ends);
    EXPECT_EQ(got.size(), 3u) << ends.messages << c.report();
    for (int i = 0; i < kThree; ++i) {
        ASSERT_TRUE(got.count(machine_of(i))) << machine_of(i) << "\n" << ends.messages;
        EXPECT_TRUE(Status::isTerminated(got.at(machine_of(i)))) << machine_of(i) << "\n" << ends.messages;
    }
    // The restarted middle passed its child's end on to its parent.
    EXPECT_TRUE(c.shows(1, to_parent, sent_before + 1)) << c.report();
    for (const Report& r : c.schedd.of("tree.8.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
}

// Steps that ended on a top node and its child are known there only by
// their terminated status files.  A verify down the tree rebuilds each
// into the node's Hic list: the child's end goes up to the top again, the
// top finds the rebuilt step for it, and the scheduling daemon gets the
// two ends once more in one list rather than each node's on its own.
TEST(TreeDelivery, AVerifyForEndedStepsRebuildsThemAndTheirEndsComeUpTheTreeAgain) {
    TreeCluster c;
    constexpr int kTwo = 2;
    ASSERT_NO_FATAL_FAILURE(run_down_tree(c, "tree.9.0", kTwo, 2));
    ASSERT_TRUE(c.shows(0, "H_STATUS_RECEIVE: Status update from node (" + machine_of(1) + ") is received"))
        << c.report();
    std::unique_ptr<HierarchicalCommunique> kill(tree_command("tree.9.0", 53, kTwo, 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *kill), 1) << c.report();
    ASSERT_EQ(c.schedd.wait_for_tree("tree.9.0", [](const Report& r) { return ended_report(r, kTwo); }).step,
              "tree.9.0")
        << c.report();
    for (int i = 0; i < kTwo; ++i) {
        struct stat st;
        ASSERT_EQ(::stat(c.trees[i].path("execute/terminated/job_status.tree.9.0").c_str(), &st), 0)
            << machine_of(i) << "\n" << c.report();
    }
    auto ends_so_far = [&] {
        int n = 0;
        for (const Report& r : c.schedd.tree_reports()) n += r.step == "tree.9.0" && ended_report(r, kTwo);
        return n;
    };
    ASSERT_EQ(ends_so_far(), 1);

    std::unique_ptr<HierarchicalCommunique> verify(tree_command("tree.9.0", 55, kTwo, 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *verify), 1) << c.report();
    EXPECT_TRUE(c.shows(0, "H_STATUS_RECEIVE: Found StartdStep for tree.9.0 in reconstructed  Table.")) << c.report();
    EXPECT_TRUE(qwtest::poll_until([&] { return ends_so_far() == 2; }, 30000, 20)) << c.report();
    for (const Report& r : c.schedd.of("tree.9.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
    // The child's rebuilt end went to its parent (after its running status
    // and its first end), not to the scheduling daemon.
    EXPECT_TRUE(c.shows(1, "H_STATUS_SEND: Status update to parent Startd at (" + machine_of(0) + ").", 3))
        << c.report();
}

// The master daemon's port and host for a running step reach its starter
// (163), which keeps a usable pair and refuses one that names no master.
TEST(TreeDelivery, TheMasterPortAndHostReachTheStepsStarter) {
    TreeCluster c;
    ASSERT_TRUE(c.start(0)) << c.report();
    std::unique_ptr<HierarchicalCommunique> order(start_order(c.plan("tree.10.0", 1), 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();
    ASSERT_TRUE(c.shows(0, "JOB_STATUS: Status RUNNING")) << c.report();
    const struct {
        int port;
        const char* host;
        const char* starter_says;
    } cases[] = {
        {9617, "127.0.0.2", "Step tree.10.0: the master daemon is at port 9617 on 127.0.0.2."},
        {0, "127.0.0.2", "Step tree.10.0: the node daemon passed no usable master port and host (port 0); ignored."},
        {9617, "", "no usable master port and host (port 9617); ignored."},
    };
    auto send_port = [&](const char* step, int value, const char* host) {
        auto* port = new HierMasterPort;
        port->stepId = step;
        port->port = value;
        port->host = host;
        HierarchicalCommunique cmd(2, 4, port);
        cmd.originator = "127.0.0.1";
        cmd.sender = "127.0.0.1";
        cmd.destinations.push_back(string(machine_of(0).c_str()));
        return send_communique(machine_of(0), c.port(), c.key(), cmd);
    };
    for (const auto& k : cases) {
        ASSERT_EQ(send_port("tree.10.0", k.port, k.host), 1) << c.report();
        EXPECT_TRUE(qwtest::log_shows(c.trees[0].path("execute/StarterLog.tree.10.0"), k.starter_says, 1, 30000))
            << k.starter_says << "\n" << c.trees[0].read("execute/StarterLog.tree.10.0") << c.report();
    }
    // A step the node does not run: said so, nothing passed.
    ASSERT_EQ(send_port("tree.11.0", 9617, "127.0.0.2"), 1) << c.report();
    EXPECT_TRUE(c.shows(0, "H_SENDPORT: Unable to locate job data for step tree.11.0. Can't contact starter."))
        << c.report();
}

namespace {

HierarchicalCommunique* job_command(const std::string& step, int command, int dispatch, const std::string& to) {
    auto* cmd = new HierJobCmd;
    cmd->stepId = step.c_str();
    cmd->command = command;
    cmd->dispatchTime = dispatch;
    auto* c = new HierarchicalCommunique(2, 4, cmd);
    c->originator = "127.0.0.1";
    c->sender = "127.0.0.1";
    c->destinations.push_back(string(to.c_str()));
    return c;
}

}  // namespace

// Job commands down the tree for a step this node does not know: each
// says so; complete, kill, vacate and verify end with the status "no data"
// (8), the others leave the status at 3, as does an unknown command.
TEST(TreeDelivery, JobCommandsForAStepTheNodeDoesNotKnowSaySoInTheirStatus) {
    TreeCluster c;
    ASSERT_TRUE(c.start(0)) << c.report();
    const std::string self = machine_of(0);
    const struct {
        int command;
        const char* log;
        int status;
    } cases[] = {
        {89, "H_COMPLETE_JOB: Unable to locate job data for step tree.9.0.", 8},
        {53, "H_KILL_JOB: Startd has no info on step tree.9.0.", 8},
        {56, "H_VACATE_JOB: Step tree.9.0 can not be found in the Starter table.", 8},
        {55, "VERIFY_JOB: Step tree.9.0 (dispatched at", 8},
        {95, "H_PREEMPT_JOB: Unable to locate job data for step tree.9.0.", 3},
        {96, "H_RESUME_JOB: Unable to locate job data for step tree.9.0.", 3},
        {161, "H_REMOVE_STEP: Unable to locate job data for step tree.9.0 dispatched at", 3},
        {17, "H_RM_STARTD_FILES: Received RmStartdFiles order for step tree.9.0.", 3},
        {42, "H_JOBCMD: received unknown command code from schedd for step tree.9.0.", 3},
    };
    int delivered = 0;
    for (const auto& k : cases) {
        std::unique_ptr<HierarchicalCommunique> cmd(job_command("tree.9.0", k.command, 1000, self));
        ASSERT_EQ(send_communique(self, c.port(), c.key(), *cmd), 1) << k.command;
        ++delivered;
        EXPECT_TRUE(c.shows(0, k.log)) << k.command << "\n" << c.report();
        EXPECT_TRUE(c.shows(0, "HIERARCHICAL_MESSAGE: HierJobCmd delivered on this node, status", delivered));
        const std::string log = c.trees[0].log();
        const std::size_t last = log.rfind("HierJobCmd delivered on this node, status ");
        EXPECT_EQ(std::atoi(log.c_str() + last + std::strlen("HierJobCmd delivered on this node, status ")), k.status)
            << k.command;
    }

}

// Eight tasks over the four node daemons, two on each: the start order
// goes down the tree, each starter runs its two, the running lists come
// up; a kill down the tree ends both tasks on every node and one list of
// four ends comes up, with the accounting after it.
TEST(TreeDelivery, AStepOfEightTasksOverFourNodesStartsAndEndsDownAndUpTheTree) {
    TreeCluster c;
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(c.start(i)) << machine_of(i) << "\n" << c.report();
    StepPlan plan = c.plan("tree.30.0", kNodes);
    plan.taskCount = 8;
    std::unique_ptr<HierarchicalCommunique> order(start_order(plan, 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *order), 1) << c.report();
    const Report up = c.schedd.wait_for_tree("tree.30.0", [](const Report& r) {
        const auto got = entries_of(r);
        if (r.exitStatus != 158 || got.size() != kNodes) return false;
        for (const auto& e : got)
            if (e.second != Status::RUNNING) return false;
        return true;
    });
    ASSERT_EQ(up.step, "tree.30.0") << c.report();
    for (int i = 0; i < kNodes; ++i)
        EXPECT_TRUE(qwtest::log_shows(c.trees[i].path("execute/StarterLog.tree.30.0"),
                                      "Step tree.30.0: program started, 2 task(s)", 1, 30000))
            << machine_of(i) << "\n" << c.trees[i].read("execute/StarterLog.tree.30.0");

    std::unique_ptr<HierarchicalCommunique> kill(tree_command("tree.30.0", 53, kNodes, 2));
    ASSERT_EQ(send_communique(machine_of(0), c.port(), c.key(), *kill), 1) << c.report();
    const Report ends = c.schedd.wait_for_tree("tree.30.0", [](const Report& r) { return ended_report(r, kNodes); });
    ASSERT_EQ(ends.step, "tree.30.0") << c.report();
    EXPECT_EQ(entries_of(ends).size(), static_cast<std::size_t>(kNodes));
    const Report usage = c.schedd.wait_for_tree(
        "tree.30.0", [](const Report& r) { return r.exitStatus == 160 && entries_of(r).size() == kNodes; });
    EXPECT_EQ(usage.step, "tree.30.0") << c.report();
}

namespace {

// A qwspawn command line run with the environment given before it.
qwtest::ShellRun spawn(const std::string& env, const std::string& args, const char* program = QW_QWSPAWN_PATH) {
    return qwtest::run_shell("env -u QWRT_STEP_ID -u QWSPAWN_DEBUG " + env + " " + program + " " + args);
}

}  // namespace

// What qwspawn makes of its command line, before it reaches any node
// daemon: nothing listens at the configured port, so a request that gets
// that far says the node cannot be reached and ends 0.
TEST(Qwspawn, CommandLinesAndTheirExitStatus) {
    Tree t;
    const std::string cfg =
        t.write("Qwrt_config", "STARTD_STREAM_PORT = " + std::to_string(free_port()) +
                                   "\nCLUSTER_KEY_FILE = " + t.key_path() + "\nCOMM = " + t.path("comm") + "\n");
    const std::string env = "QWRT_CONFIG=" + cfg + " QWRT_STEP_ID=h.1.0 QWSPAWN_DEBUG=1";
    const struct {
        std::string env, args;
        int rc;
        const char* says;
    } cases[] = {
        // Asked to kill: nothing is done at all.
        {env, "127.0.0.2 /usr/bin/pkill -9 prog", 0, ""},
        {"", "", 1, "qwspawn: Error processing arguments to qwspawn.  Cannot continue!"},
        {"", "-v", 0, "qwspawn "},
        {"QWRT_CONFIG=" + cfg, "127.0.0.2 /bin/true", 255, "qwspawn: QWRT_STEP_ID is not set! Cannot continue!"},
        {env, "127.0.0.2 -x /bin/true", 255, "qwspawn: Error processing arguments to qwspawn.  Cannot continue!"},
        {env, "127.0.0.2 -l", 255, "qwspawn: Error processing arguments to qwspawn.  Cannot continue!"},
        // -n is taken as an option, and each word is followed by a blank.
        {env, "127.0.0.2 -n /bin/echo a b", 0, "qwspawn - DEBUG - COMMAND: /bin/echo a b \n"},
        // A first word -q... goes and the next one is the host.
        {env, "-quiet 127.0.0.2 -l someone /bin/true", 0,
         "qwspawn - DEBUG - host: 127.0.0.2 \n\tstep_id: h.1.0\n"},
        {env, "127.0.0.2 /bin/true", 0,
         "qwspawn: 2512-942 A communication error occurred while trying to connect to Qwrt_startd on 127.0.0.2."},
    };
    for (const auto& k : cases) {
        const qwtest::ShellRun r = spawn(k.env, k.args);
        EXPECT_EQ(r.rc, k.rc) << k.args << "\n" << r.out;
        if (*k.says) EXPECT_NE(r.out.find(k.says), std::string::npos) << k.args << "\n" << r.out;
        else EXPECT_EQ(r.out, "") << k.args;
    }
    // -l's value is only logged.
    EXPECT_NE(spawn(env, "-quiet 127.0.0.2 -l someone /bin/true").out.find("qwspawn - DEBUG - username: someone"),
              std::string::npos);
}

// A 4-task MPI program across two node daemons: the step runs on both;
// MPICH's launcher starts its proxy on each machine through qwspawn, as a
// task of the step, and the four ranks answer through it.  Then the asks
// the nodes refuse: a machine whose tasks have all started, and a step
// they do not run.
TEST(Qwspawn, AFourTaskMpiProgramRunsAcrossTwoNodeDaemons) {
    if (qwtest::run_shell("command -v mpicc && command -v mpiexec").rc != 0)
        GTEST_SKIP() << "mpicc or mpiexec is not installed (the mpich package): the MPI run is not tried";
    TreeCluster c;
    // The MPI program's launcher runs on this host, a machine of the
    // cluster as the machine of a step's first task is.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    for (int i = 0; i < 2; ++i)
        c.trees[i].write("Qwrt_admin", c.trees[i].read("Qwrt_admin") + host + ": type = machine\n");
    const std::string dir = c.trees[0].dir();
    c.trees[0].write("ranks.c",
                     "#include <mpi.h>\n#include <stdio.h>\n"
                     "int main(int argc, char** argv) {\n  int r, n;\n  MPI_Init(&argc, &argv);\n"
                     "  MPI_Comm_rank(MPI_COMM_WORLD, &r);\n  MPI_Comm_size(MPI_COMM_WORLD, &n);\n"
                     "  printf(\"rank %d of %d\\n\", r, n);\n  MPI_Finalize();\n  return 0;\n}\n");
    const qwtest::ShellRun cc = qwtest::run_shell("mpicc -o " + dir + "/ranks " + dir + "/ranks.c");
    ASSERT_EQ(cc.rc, 0) << cc.out;
    ASSERT_NO_FATAL_FAILURE(run_down_tree(c, "mpi.1.0", 2, 2));

    const std::string env = "QWRT_CONFIG=" + c.config(0) + " QWRT_STEP_ID=mpi.1.0";
    const std::string hosts = machine_of(0) + "," + machine_of(1);
    const qwtest::ShellRun run = qwtest::run_shell("cd " + dir + " && env " + env +
                                                   " timeout 120 mpiexec -launcher rsh -launcher-exec " QW_QWSPAWN_PATH
                                                   " -hosts " + hosts + " -n 4 ./ranks");
    EXPECT_EQ(run.rc, 0) << run.out << c.report();
    for (int r = 0; r < 4; ++r)
        EXPECT_NE(run.out.find("rank " + std::to_string(r) + " of 4\n"), std::string::npos) << run.out;
    for (int i = 0; i < 2; ++i) {
        const std::string log = c.trees[i].read("execute/StarterLog.mpi.1.0");
        EXPECT_NE(log.find("Step mpi.1.0: task spawner's task 1 started"), std::string::npos) << log;
        EXPECT_NE(log.find("hydra_pmi_proxy"), std::string::npos) << log;
    }
    // Each machine has one task instance, which the proxy took.
    const qwtest::ShellRun full = spawn(env, machine_of(1) + " /bin/true");
    EXPECT_EQ(full.rc, 0);
    EXPECT_NE(full.out.find("qwspawn: 2512-943 All tasks have already started on " + machine_of(1) + "."),
              std::string::npos)
        << full.out;
    // On its own machine a spawner reaches the node through the Unix
    // socket, where the starter checks who asks: root passes (and finds
    // no task left), another user is refused as the step were not there.
    const std::string tree = c.trees[0].dir();
    ASSERT_EQ(qwtest::run_shell("chmod -R o+rX " + tree + " && chmod o-r " + c.trees[0].key_path()).rc, 0);
    const qwtest::ShellRun root = spawn(env, "localhost /bin/true");
    EXPECT_NE(root.out.find("qwspawn: 2512-943 All tasks have already started on localhost."), std::string::npos)
        << root.out;
    const qwtest::ShellRun other = spawn(env, "localhost /bin/true", "runuser -u nobody -- " QW_QWSPAWN_PATH);
    EXPECT_NE(other.out.find("qwspawn: 2512-944 The step to start was not found on localhost."), std::string::npos)
        << other.out;
    EXPECT_NE(c.trees[0].read("execute/StarterLog.mpi.1.0").find("A task request from uid 65534 for a step of uid 0 "
                                                                 "is refused."),
              std::string::npos);
    const qwtest::ShellRun unknown = spawn("QWRT_CONFIG=" + c.config(0) + " QWRT_STEP_ID=mpi.9.0",
                                           machine_of(0) + " /bin/true", QW_QWSPAWN_STDIO_PATH);
    EXPECT_EQ(unknown.rc, 0);
    EXPECT_NE(unknown.out.find("qwspawn.stdio: 2512-944 The step to start was not found on " + machine_of(0) + "."),
              std::string::npos)
        << unknown.out;
}

// A preempt and the resume that follows it down the tree are carried out
// in the order they were received, though each is acknowledged at once
// and carried out here only after its children took it: the preempt goes
// on to a child that is down, and waits here until that child is given
// up, while the resume, sent for this node alone right after it, is ready
// first.  The resume waits for the preempt; the step goes on running.
TEST(TreeDelivery, AResumeThatFollowsAPreemptWaitsForItAndTheStepGoesOn) {
    TreeCluster c;
    ASSERT_TRUE(c.start(0)) << c.report();
    const std::string self = machine_of(0);
    const std::string ticks = c.trees[0].path("ticks");
    StepPlan plan = c.plan("tree.40.0", 1);
    plan.program = "/bin/sh";
    plan.args = "-c \"while :; do echo . >> " + ticks + "; sleep 0.1; done\"";
    std::unique_ptr<HierarchicalCommunique> order(start_order(plan, 2));
    ASSERT_EQ(send_communique(self, c.port(), c.key(), *order), 1) << c.report();
    ASSERT_TRUE(c.shows(0, "JOB_STATUS: Status RUNNING, received from Step id tree.40.0.")) << c.report();

    std::unique_ptr<HierarchicalCommunique> preempt(job_command("tree.40.0", 95, 1000, self));
    preempt->destinations.push_back(string(machine_of(1).c_str()));
    ASSERT_EQ(send_communique(self, c.port(), c.key(), *preempt), 1) << c.report();
    std::unique_ptr<HierarchicalCommunique> resume(job_command("tree.40.0", 96, 1000, self));
    ASSERT_EQ(send_communique(self, c.port(), c.key(), *resume), 1) << c.report();

    EXPECT_TRUE(c.shows(0, "HIERARCHICAL_MESSAGE: HierJobCmd delivered on this node, status", 2)) << c.report();
    const std::string log = c.trees[0].log();
    const std::size_t stopped = log.find("H_PREEMPT_JOB: received preemption order for tree.40.0");
    const std::size_t resumed = log.find("H_RESUME_JOB: received resume order for tree.40.0");
    ASSERT_NE(stopped, std::string::npos) << log;
    ASSERT_NE(resumed, std::string::npos) << log;
    EXPECT_LT(stopped, resumed) << "the resume was carried out before the preempt it follows\n" << log;
    // The program goes on writing its ticks.
    const std::size_t before = qwtest::read_file(ticks).size();
    EXPECT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(ticks).size() >= before + 10; }, 20000, 50))
        << "the step stays stopped\n" << c.report();

    std::unique_ptr<HierarchicalCommunique> kill(job_command("tree.40.0", 53, 1000, self));
    ASSERT_EQ(send_communique(self, c.port(), c.key(), *kill), 1) << c.report();
    EXPECT_TRUE(c.shows(0, "HIERARCHICAL_MESSAGE: HierJobCmd delivered on this node, status", 3)) << c.report();
}
