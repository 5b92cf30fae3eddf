// The whole road across hosts: a cluster of three hosts, each in a network
// namespace of its own (the central manager and the scheduling daemon on
// "qwcm", a node daemon on "qwnode1" and on "qwnode2"), started with
// qwctl start on every host and driven with qwsubmit, qwq, qwhold,
// qwcancel and qwstatus as a user runs them.  A node host is killed, or cut
// off by taking its link down, while a step runs there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NetCluster.h"

namespace {

using qwnet::NetCluster;
using qwtest::count_of;

// Class "one" runs one job at a time in the whole cluster.
const char* const kAdmin = "one: type = class\n\tmax_jobs = 1\n";

class NetRoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!NetCluster::possible(reason)) GTEST_SKIP() << "the cluster of hosts cannot be made here: " << reason;
        c_.reset(new NetCluster(3, kAdmin, "small(4) one(2)"));
        ASSERT_TRUE(c_->started());
        // The steps' program: it notes where it runs (host and step) in
        // <name>.runs and runs until <name>.go exists.  Its command line
        // carries "qwmark-<name>", by which its processes are found.
        const std::string script = c_->work() + "/wait.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$(hostname) $QW_STEP_ID\" >> " << c_->work()
                              << "/$1.runs\nwhile [ ! -f " << c_->work() << "/$1.go ]; do sleep 0.1; done\n";
        ::chmod(script.c_str(), 0755);
    }
    void TearDown() override { c_.reset(); }

    // A job command file running wait.sh name; more: keywords of its own.
    std::string waiting_job(const std::string& name, const std::string& more) const {
        return "# @ executable = /bin/sh\n# @ arguments = " + c_->work() + "/wait.sh " + name + " qwmark-" + name +
               "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n" + more + "# @ queue\n";
    }
    void release(const std::string& name) const { std::ofstream(c_->work() + "/" + name + ".go"); }
    std::vector<std::string> runs(const std::string& name) const {
        std::istringstream in(qwtest::read_file(c_->work() + "/" + name + ".runs"));
        std::vector<std::string> hosts;
        for (std::string line; std::getline(in, line);) hosts.push_back(line.substr(0, line.find(' ')));
        return hosts;
    }
    bool in_state(const std::string& job, const std::string& st) const { return c_->state_of(job) == st; }
    bool gone(const std::string& job) const { return c_->step_line(job).empty(); }
    std::string wait_log(const std::string& rel, const std::string& needle) const {
        std::string text;
        const bool seen = NetCluster::wait_for([&] { return (text = c_->read(rel)).find(needle) != std::string::npos; });
        EXPECT_TRUE(seen) << rel << " never showed: " << needle;
        return text;
    }
    int history_lines(const std::string& job, const std::string& how) const {
        int n = 0;
        std::istringstream in(c_->history());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(job + " ", 0) == 0 && line.find(" " + how) != std::string::npos) ++n;
        return n;
    }
    static std::string other(const std::string& host) {
        return host == NetCluster::node(1) ? NetCluster::node(2) : NetCluster::node(1);
    }

    std::unique_ptr<NetCluster> c_;
};

// A parallel job of 4 tasks on 2 nodes is started on both node hosts (two
// task processes each), is Running on both, and completes once.
TEST_F(NetRoad, AJobOfFourTasksOnTwoNodesRunsOnBoth) {
    const std::string job =
        c_->submit("par.cmd", waiting_job("par", "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
                                                 "# @ class = small\n"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R") && runs("par").size() >= 2; })) << c_->qwq();
    const std::vector<std::string> where = runs("par");
    EXPECT_EQ(std::set<std::string>(where.begin(), where.end()),
              (std::set<std::string>{NetCluster::node(1), NetCluster::node(2)}));
    for (int i : {1, 2})
        EXPECT_NE(c_->read(NetCluster::node(i) + "/log/StartdLog").find("JOB_START: Step " + job + ".0: Starting"),
                  std::string::npos);
    release("par");
    ASSERT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "Completed") == 1; })) << c_->history();
    // Two task processes on each node.
    EXPECT_EQ(runs("par").size(), 4u);
}

// qwq shows a job waiting behind another of its class (I), held (H),
// released (I), running (R), and no more once it has completed.
TEST_F(NetRoad, QwqShowsEachStateAJobPassesThrough) {
    const std::string first = c_->submit("a.cmd", waiting_job("a", "# @ class = one\n"));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(first, "R"); })) << c_->qwq();
    const std::string job = c_->submit("b.cmd", waiting_job("b", "# @ class = one\n"));
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(NetCluster::wait_for([&] { return in_state(job, "I"); })) << c_->qwq();

    const qwnet::Run hold = c_->on("qwcm", c_->command("qwhold") + " " + job);
    EXPECT_EQ(hold.rc, 0) << hold.out;
    EXPECT_TRUE(NetCluster::wait_for([&] { return in_state(job, "H"); })) << c_->qwq();
    const qwnet::Run free = c_->on("qwcm", c_->command("qwhold") + " -r " + job);
    EXPECT_EQ(free.rc, 0) << free.out;
    EXPECT_TRUE(NetCluster::wait_for([&] { return in_state(job, "I"); })) << c_->qwq();
    // The class's one job at a time: the second runs once the first is done.
    EXPECT_TRUE(runs("b").empty());
    release("a");
    EXPECT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R"); })) << c_->qwq();
    EXPECT_TRUE(gone(first)) << c_->qwq();
    release("b");
    EXPECT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "Completed") == 1; })) << c_->history();
    EXPECT_EQ(history_lines(first, "Completed"), 1) << c_->history();
}

// A running job on two nodes that is cancelled leaves the queue, and none
// of its processes is left on either node host.
TEST_F(NetRoad, ACancelledRunningJobLeavesNoProcessOnAnyNode) {
    const std::string job = c_->submit(
        "cancel.cmd", waiting_job("cancel", "# @ job_type = parallel\n# @ node = 2\n# @ class = small\n"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] {
        return in_state(job, "R") && c_->processes_with(NetCluster::node(1), "qwmark-cancel") > 0 &&
               c_->processes_with(NetCluster::node(2), "qwmark-cancel") > 0;
    })) << c_->qwq();
    const qwnet::Run cancel = c_->on("qwcm", c_->command("qwcancel") + " " + job);
    EXPECT_EQ(cancel.rc, 0) << cancel.out;
    EXPECT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    for (int i : {1, 2})
        EXPECT_TRUE(NetCluster::wait_for([&] { return c_->processes_with(NetCluster::node(i), "qwmark-cancel") == 0; }))
            << NetCluster::node(i) << " still runs the cancelled job";
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "Removed") == 1; })) << c_->history();
}

// A step with a wall-clock limit of 3 seconds that would run for ever is
// ended at its limit by its node, and nothing of it is left running.
TEST_F(NetRoad, AStepIsEndedAtItsWallClockLimit) {
    const std::string job = c_->submit("wall.cmd", waiting_job("wall", "# @ class = small\n# @ wall_clock_limit = 3\n"));
    ASSERT_FALSE(job.empty());
    // The step's program notes where it runs; the step may be ended before
    // a listing shows it running, so the note, not qwq, names its node.
    ASSERT_TRUE(NetCluster::wait_for([&] { return runs("wall").size() == 1; })) << c_->qwq();
    const std::string host = runs("wall")[0];
    ASSERT_TRUE(host == NetCluster::node(1) || host == NetCluster::node(2)) << host;
    EXPECT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    // The node daemon's limit pass or the starter's own timer, whichever
    // comes first, ends it.
    const std::string starter_log = host + "/execute/StarterLog." + job + ".0";
    EXPECT_TRUE(NetCluster::wait_for([&] {
        return c_->read(host + "/log/StartdLog").find("exceeded the Hard Wall Clock limit of 3") != std::string::npos ||
               c_->read(starter_log).find("the hard wall-clock limit was passed") != std::string::npos;
    })) << c_->read(starter_log);
    EXPECT_EQ(c_->processes_with(host, "qwmark-wall"), 0);
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "") == 1; })) << c_->history();
    EXPECT_EQ(runs("wall").size(), 1u);
}

// The node host a step runs on dies (every process on it is killed): the
// central manager marks the machine down after the machine-update interval,
// the scheduling daemon takes the step as vacated there, and the step is
// requeued and runs to its end on the other node.
TEST_F(NetRoad, AStepOnANodeThatIsKilledIsRequeuedAndRunsElsewhere) {
    const std::string job = c_->submit("kill.cmd", waiting_job("kill", "# @ class = small\n"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R") && runs("kill").size() == 1; })) << c_->qwq();
    const std::string host = c_->running_on(job);
    ASSERT_EQ(runs("kill")[0], host);
    const qwnet::Run killed = c_->script_on("kill", host);
    ASSERT_EQ(killed.rc, 0) << killed.out;

    wait_log("qwcm/log/NegotiatorLog", "cm_machine " + host + " down");
    wait_log("qwcm/log/ScheddLog", "Step " + job + ".0: machine " + host + " is down; the step is vacated there.");
    EXPECT_TRUE(NetCluster::wait_for([&] { return c_->node_state(host) == "Down"; })) << c_->qwstatus();
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R") && c_->running_on(job) == other(host); }))
        << c_->qwq();
    release("kill");
    EXPECT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "Completed") == 1; })) << c_->history();
    EXPECT_EQ(runs("kill"), (std::vector<std::string>{host, other(host)}));
}

// A node host cut off from the others (its link taken down) for longer than
// the machine-update interval: its node daemon, which cannot reach the
// central manager, ends the step there, and the central manager marks the
// node down and starts the step on the other node; when the link is back
// the node rejoins.  At no time do two copies of the step run (a copy
// holds a lock on one file of the shared work directory while it runs and
// notes when it finds it taken), and the step's output shows one run.
TEST_F(NetRoad, APartitionedNodeEndsItsStepBeforeTheStepRunsElsewhere) {
    const std::string w = c_->work();
    const std::string script = w + "/once.sh";
    std::ofstream(script) << "#!/bin/sh\nexec 9>>" << w << "/once.lock\nflock -n 9 || hostname >> " << w
                          << "/once.overlap\necho \"$(hostname) $QW_STEP_ID\" >> " << w
                          << "/once.runs\necho \"run on $(hostname)\"\nwhile [ ! -f " << w
                          << "/once.go ]; do sleep 0.1; done\necho \"done on $(hostname)\"\n";
    ::chmod(script.c_str(), 0755);
    const std::string job = c_->submit("once.cmd", "# @ executable = /bin/sh\n# @ arguments = " + script +
                                                       " qwmark-once\n# @ output = once.out\n# @ error = once.err\n"
                                                       "# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R") && runs("once").size() == 1; })) << c_->qwq();
    const std::string host = c_->running_on(job);
    const qwnet::Run cut = c_->script_on("partition", host);
    ASSERT_EQ(cut.rc, 0) << cut.out;

    wait_log(host + "/log/StartdLog", "CM_CONTACT: Step " + job + ".0 is ended: the central manager has given it up.");
    wait_log("qwcm/log/NegotiatorLog", "cm_machine " + host + " down");
    EXPECT_TRUE(NetCluster::wait_for([&] { return c_->node_state(host) == "Down"; })) << c_->qwstatus();
    wait_log("qwcm/log/ScheddLog", "Step " + job + ".0: machine " + host + " is down; the step is vacated there.");
    ASSERT_TRUE(NetCluster::wait_for([&] { return in_state(job, "R") && c_->running_on(job) == other(host); }))
        << c_->qwq();
    ASSERT_TRUE(NetCluster::wait_for([&] { return runs("once").size() == 2; })) << c_->qwq();
    // Cut off, the node no longer runs its copy.
    EXPECT_EQ(c_->processes_with(host, "qwmark-once"), 0);

    const qwnet::Run healed = c_->script_on("heal", host);
    ASSERT_EQ(healed.rc, 0) << healed.out;
    EXPECT_TRUE(NetCluster::wait_for([&] {
        const std::string s = c_->node_state(host);
        return !s.empty() && s != "Down";
    })) << c_->qwstatus();
    wait_log(host + "/log/StartdLog", "CM_CONTACT: The central manager is reached again.");
    release("once");
    EXPECT_TRUE(NetCluster::wait_for([&] { return gone(job); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return history_lines(job, "Completed") == 1; })) << c_->history();
    EXPECT_EQ(runs("once"), (std::vector<std::string>{host, other(host)}));
    EXPECT_EQ(qwtest::read_file(w + "/once.overlap"), "") << "two copies of the step ran at once";
    const std::string out = qwtest::read_file(w + "/once.out");
    EXPECT_EQ(count_of(out, "run on "), 1) << out;
    EXPECT_EQ(count_of(out, "done on " + other(host)), 1) << out;
}

// A parallel checkpoint-grid step's master virtual address (ckpt_vip) on a
// cluster of two hosts that allows checkpointing: the address is an
// address of the launcher host (the node the step runs on) while the step
// runs, as "ip addr" inside that host shows, and is gone when the step
// ends, also when the node daemon was killed meanwhile.
class NetVip : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!NetCluster::possible(reason)) GTEST_SKIP() << "the cluster of hosts cannot be made here: " << reason;
        // The central manager names the launcher's host only with its
        // primary adapter: the node host has its eth0 as one.
        c_.reset(new NetCluster(2, "", "small(4)",
                                "CKPTGRID_ENABLEMENT = true\nSTARTD_DEBUG = D_CKPT\nMASTER_RESTART_DELAY = 1\n",
                                true));
        ASSERT_TRUE(c_->started());
        const std::string script = c_->work() + "/wait.sh";
        std::ofstream(script) << "#!/bin/sh\ntouch " << c_->work() << "/$1.runs\nwhile [ ! -f " << c_->work()
                              << "/$1.go ]; do sleep 0.1; done\n";
        ::chmod(script.c_str(), 0755);
    }
    void TearDown() override { c_.reset(); }

    std::string grid_job(const std::string& name, const std::string& vip, const std::string& more) const {
        return "# @ executable = /bin/sh\n# @ arguments = " + c_->work() + "/wait.sh " + name +
               "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n# @ job_type = parallel\n"
               "# @ checkpoint = yes\n# @ ckpt_vip = " + vip + "\n# @ class = small\n" + more + "# @ queue\n";
    }
    void release(const std::string& name) const { std::ofstream(c_->work() + "/" + name + ".go"); }
    bool started(const std::string& job, const std::string& name) const {
        return c_->state_of(job) == "R" && ::access((c_->work() + "/" + name + ".runs").c_str(), F_OK) == 0;
    }
    // What "ip addr" shows of the node host's addresses.
    std::string addresses() const { return c_->on(NetCluster::node(1), "ip -o -4 addr show").out; }
    bool holds(const std::string& vip) const { return addresses().find(" " + vip + "/32 ") != std::string::npos; }
    std::string startd_log() const { return c_->read(NetCluster::node(1) + "/log/StartdLog"); }
    bool logged(const std::string& needle) const { return startd_log().find(needle) != std::string::npos; }
    // The node daemon's process on the node host; 0 when none runs.
    int startd_pid() const {
        const qwnet::Run pids = c_->script_on("pids", NetCluster::node(1));
        std::istringstream in(pids.out);
        for (std::string pid; in >> pid;)
            if (qwtest::command_line_of(pid).find("Qwrt_startd") != std::string::npos) return std::stoi(pid);
        return 0;
    }

    std::unique_ptr<NetCluster> c_;
};

TEST_F(NetVip, TheMasterAddressIsOnTheLauncherHostWhileTheStepRuns) {
    const std::string job = c_->submit("vip.cmd", grid_job("vip", "10.77.9.1", ""));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return started(job, "vip"); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return holds("10.77.9.1"); })) << addresses();
    EXPECT_TRUE(logged("Master VIP is 10.77.9.1.")) << startd_log();
    EXPECT_TRUE(logged("PRX Hostname is " + NetCluster::node(1) + ".")) << startd_log();
    const std::string listing = c_->on("qwcm", c_->command("qwq") + " -l " + job).out;
    EXPECT_NE(listing.find("Ckptgrid Job: yes"), std::string::npos) << listing;
    release("vip");
    ASSERT_TRUE(NetCluster::wait_for([&] { return c_->step_line(job).empty(); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return !holds("10.77.9.1"); })) << addresses();
    EXPECT_TRUE(logged("The master virtual address 10.77.9.1 of step " + job + ".0 is removed")) << startd_log();
}

// A node daemon killed with SIGKILL while the step runs: the one its
// master starts again finds the step's starter running and keeps the
// address until the step ends.  Then the whole host dies under another
// step (which may not be restarted): started again, its node daemon finds
// that step's starter gone and removes the address nobody holds (what the
// recovery does not find again its sweep of the host's addresses takes).
TEST_F(NetVip, NoMasterAddressOutlivesAKilledNodeDaemon) {
    const std::string job = c_->submit("kept.cmd", grid_job("kept", "10.77.9.2", ""));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return started(job, "kept") && holds("10.77.9.2"); })) << addresses();
    const int pid = startd_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(c_->on(NetCluster::node(1), "kill -9 " + std::to_string(pid)).rc, 0);
    ASSERT_TRUE(NetCluster::wait_for([&] { return logged("Recovering step " + job + ".0: starter"); })) << startd_log();
    EXPECT_TRUE(logged("Recovering step " + job + ".0: starter")) << startd_log();
    EXPECT_TRUE(holds("10.77.9.2")) << addresses();
    release("kept");
    ASSERT_TRUE(NetCluster::wait_for([&] { return c_->step_line(job).empty(); })) << c_->qwq();
    EXPECT_TRUE(NetCluster::wait_for([&] { return !holds("10.77.9.2"); })) << addresses();

    const std::string lost = c_->submit("lost.cmd", grid_job("lost", "10.77.9.3", "# @ restart = no\n"));
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(NetCluster::wait_for([&] { return started(lost, "lost") && holds("10.77.9.3"); })) << addresses();
    ASSERT_EQ(c_->script_on("kill", NetCluster::node(1)).rc, 0);
    EXPECT_TRUE(holds("10.77.9.3")) << "the address went with the host's processes";
    // An address of a step whose status file is gone too.
    ASSERT_EQ(c_->on(NetCluster::node(1), "ip addr add 10.77.9.9/32 dev qwvip0").rc, 0);
    const qwnet::Run start = c_->on(NetCluster::node(1), c_->command("qwctl") + " start");
    ASSERT_EQ(start.rc, 0) << start.out;
    ASSERT_TRUE(NetCluster::wait_for([&] { return logged("Recovering step " + lost + ".0: starter"); }))
        << startd_log();
    EXPECT_TRUE(NetCluster::wait_for([&] { return !holds("10.77.9.3"); })) << addresses();
    // The recovery's sweep took it, or the end of the step it found again
    // (a starter killed a moment ago may still look alive to it).
    EXPECT_TRUE(logged("removed the master virtual address 10.77.9.3 that no running step holds") ||
                logged("The master virtual address 10.77.9.3 of step " + lost + ".0 is removed"))
        << startd_log();
    EXPECT_TRUE(NetCluster::wait_for([&] { return !holds("10.77.9.9"); })) << addresses();
    EXPECT_TRUE(logged("removed the master virtual address 10.77.9.9 that no running step holds")) << startd_log();
    release("lost");
    EXPECT_TRUE(NetCluster::wait_for([&] { return c_->step_line(lost).empty(); })) << c_->qwq();
    EXPECT_FALSE(holds("10.77.9.3")) << addresses();
}

}  // namespace

// A cluster started by hand (no QW_NET_OWNER) has no owner process: the
// shell that started it has ended, and another start leaves it running
// until its own stop.  Its hosts' bin directories hold every program of the
// build.
TEST(NetClusterScript, AClusterStartedByHandRunsUntilItsStop) {
    std::string reason;
    if (!NetCluster::possible(reason)) GTEST_SKIP() << "the cluster of hosts cannot be made here: " << reason;
    char tmpl[] = "/tmp/qw_net.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    const std::string top = made, by_hand = top + "/by_hand", other = top + "/other";
    const std::string script = NetCluster::script();
    const auto start = [&](const std::string& dir, const std::string& owner) {
        return qwtest::run_shell((owner.empty() ? std::string("env -u QW_NET_OWNER ") : "QW_NET_OWNER=" + owner + " ") +
                                 script + " start " + dir + " 2 " + QW_BUILD_DIR);
    };
    // Processes in the central manager's host (its namespace is there).
    const auto runs = [&](const std::string& dir) {
        const qwtest::ShellRun r = qwtest::run_shell(script + " pids " + dir + " qwcm");
        return r.rc == 0 && !r.out.empty();
    };
    const qwtest::ShellRun a = start(by_hand, "");
    ASSERT_EQ(a.rc, 0) << a.out;
    ASSERT_TRUE(runs(by_hand));
    // Another cluster's start sweeps the clusters whose owner has gone.
    const qwtest::ShellRun b = start(other, std::to_string(::getpid()));
    EXPECT_EQ(b.rc, 0) << b.out;
    EXPECT_EQ(b.out.find("tearing down " + by_hand), std::string::npos) << b.out;
    EXPECT_TRUE(runs(by_hand));
    EXPECT_EQ(qwtest::run_shell(script + " stop " + other).rc, 0);
    // Every program of the build on the host's PATH.
    std::istringstream list(qwtest::read_file(std::string(QW_BUILD_DIR) + "/programs.txt"));
    std::string missing;
    for (std::string p; std::getline(list, p);) {
        const std::string name = p.substr(p.rfind('/') + 1);
        if (qwtest::run_shell(script + " exec " + by_hand + " qwnode1 sh -c 'command -v " + name + "'").rc != 0)
            missing += " " + name;
    }
    EXPECT_EQ(missing, "");
    EXPECT_EQ(qwtest::run_shell(script + " stop " + by_hand).rc, 0);
    EXPECT_FALSE(runs(by_hand));
    qwtest::run_shell("rm -rf " + top);
}
