// A cluster of several hosts made by scripts/qw-netcluster (a network
// namespace, an address and a host name for each), driven with the real
// commands run on its hosts.  Host "qwcm" runs the central manager and the
// scheduling daemon; "qwnode1", "qwnode2" ... a node daemon each.
//
// A test that cannot make namespaces here is skipped with the script's
// reason.  The cluster is torn down when the object goes, also when the
// test failed (the daemons' log ends are printed then).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "../support/ShellRun.h"

namespace qwnet {

using Run = qwtest::ShellRun;
using qwtest::run_shell;
using qwtest::shell_quoted;

inline std::string tail_of(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// How long a cluster may take for what a test waits on: generous, for a
// loaded machine and the sanitizer builds.
constexpr int kWaitMs = 120000;

class NetCluster {
public:
    static std::string script() { return std::string(QW_SOURCE_DIR) + "/scripts/qw-netcluster"; }

    // Whether clusters can be made here; the reason when not.
    static bool possible(std::string& reason) {
        const Run r = run_shell(script() + " check");
        reason = r.out;
        return r.rc == 0;
    }

    // hosts: the central manager's host and hosts - 1 node hosts.  admin:
    // lines added to the administration file; classes: the node hosts';
    // config: lines added to every host's configuration; adapters: every
    // node host's stanza lists its eth0 as an adapter.
    NetCluster(int hosts, const std::string& admin, const std::string& classes, const std::string& config = "",
               bool adapters = false)
        : hosts_(hosts) {
        char tmpl[] = "/tmp/qw_net.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) {
            ADD_FAILURE() << "cannot make a scratch directory";
            return;
        }
        top_ = made;
        dir_ = top_ + "/cluster";
        work_ = top_ + "/work";
        run_shell("mkdir -p " + work_);
        std::ofstream(top_ + "/admin.extra") << admin;
        std::ofstream(top_ + "/config.extra") << "NEGOTIATOR_DEBUG = D_FULLDEBUG\n" << config;
        const Run r = run_shell(std::string(adapters ? "QW_NET_ADAPTERS=1 " : "") + "QW_NET_OWNER=" +
                                std::to_string(::getpid()) + " QW_NET_ADMIN=" + top_ +
                         "/admin.extra QW_NET_CONFIG=" + top_ + "/config.extra QW_NET_CLASSES=" + shell_quoted(classes) +
                         " " + script() + " start " + dir_ + " " + std::to_string(hosts) + " " + QW_BUILD_DIR);
        started_ = r.rc == 0;
        EXPECT_TRUE(started_) << r.out;
        // Every node has reported to the central manager.
        if (started_) {
            for (int i = 1; i < hosts; ++i)
                EXPECT_TRUE(wait_for([&] { return node_state(node(i)) == "Idle"; })) << qwstatus();
        }
    }
    ~NetCluster() {
        if (top_.empty()) return;
        if (::testing::Test::HasFailure()) {
            if (const char* keep = std::getenv("QW_KEEP_LOGS")) run_shell("cp -r " + top_ + " " + keep);
            std::fprintf(stderr, "%s\n", qwq().c_str());
            for (const std::string& log : {std::string("qwcm/log/ScheddLog"), std::string("qwcm/log/NegotiatorLog"),
                                           node(1) + "/log/StartdLog", node(2) + "/log/StartdLog"})
                std::fprintf(stderr, "---- %s (end)\n%s\n", log.c_str(), tail_of(read(log), 5000).c_str());
        }
        // The scheduling daemon's host runs no node daemon: its own reports
        // keep it up through every machine-update interval.
        EXPECT_EQ(read("qwcm/log/NegotiatorLog").find("cm_machine qwcm down"), std::string::npos);
        const Run r = run_shell(script() + " stop " + dir_);
        EXPECT_EQ(r.rc, 0) << r.out;
        // Nothing of what the daemons wrote holds a sanitizer report.
        const std::string reports = qwtest::sanitizer_reports_under(dir_);
        EXPECT_TRUE(reports.empty()) << reports;
        run_shell("rm -rf " + top_);
    }
    bool started() const { return started_; }

    static std::string node(int i) { return "qwnode" + std::to_string(i); }
    const std::string& work() const { return work_; }
    // A file of the cluster's directory (a host's log, say).
    std::string read(const std::string& rel) const { return qwtest::read_file(dir_ + "/" + rel); }
    std::string history() const { return read("qwcm/spool/history"); }

    // A command line run on a host of the cluster, in the work directory.
    Run on(const std::string& host, const std::string& line) const {
        return run_shell(script() + " exec " + dir_ + " " + host + " sh -c " + shell_quoted("cd " + work_ + " && " + line));
    }
    // A command as a user on the host runs it: found on the PATH that
    // "qw-netcluster exec" gives (the host's bin directory).
    std::string command(const std::string& name) const { return name; }
    std::string qwq() const { return on("qwcm", command("qwq")).out; }
    std::string qwstatus() const { return on("qwcm", command("qwstatus")).out; }

    // Writes the job command file and submits it with qwsubmit; the job's
    // id ("qwcm.N"), empty when qwsubmit refused it.
    std::string submit(const std::string& name, const std::string& text) const {
        std::ofstream(work_ + "/" + name) << text;
        const Run r = on("qwcm", command("qwsubmit") + " " + name);
        const std::string::size_type a = r.out.find("The job \"");
        EXPECT_EQ(r.rc, 0) << r.out;
        if (a == std::string::npos) return std::string();
        const std::string::size_type b = r.out.find('"', a + 9);
        return r.out.substr(a + 9, b - a - 9);
    }

    // The qwq line of step 0 of the job split in words: id, owner, the
    // submission's date and time, state, priority, class, the machine it
    // runs on; empty when qwq lists no step of the job.
    std::vector<std::string> step_line(const std::string& job) const {
        std::istringstream lines(qwq());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(job + ".0 ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            return w;
        }
        return {};
    }
    std::string state_of(const std::string& job) const {
        const std::vector<std::string> w = step_line(job);
        return w.size() > 4 ? w[4] : std::string();
    }
    std::string running_on(const std::string& job) const {
        const std::vector<std::string> w = step_line(job);
        return w.size() > 7 ? w[7] : std::string();
    }
    // The node daemon's state of a machine in qwstatus (Idle, Run, Down...).
    std::string node_state(const std::string& host) const {
        std::istringstream lines(qwstatus());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name, schedd, inq, act, startd;
            if (words >> name >> schedd >> inq >> act >> startd && name == host) return startd;
        }
        return std::string();
    }

    // The processes on a host whose command line holds marker.
    int processes_with(const std::string& host, const std::string& marker) const {
        const Run pids = run_shell(script() + " pids " + dir_ + " " + host);
        std::istringstream in(pids.out);
        int n = 0;
        for (std::string pid; in >> pid;)
            if (qwtest::command_line_of(pid).find(marker) != std::string::npos) ++n;
        return n;
    }

    Run script_on(const char* what, const std::string& host) const {
        return run_shell(script() + " " + what + " " + dir_ + " " + host);
    }

    template <class Pred>
    static bool wait_for(Pred pred, int timeout_ms = kWaitMs) {
        return qwtest::poll_until(pred, timeout_ms, 200);
    }

private:
    int hosts_;
    bool started_ = false;
    std::string top_, dir_, work_;
};

}  // namespace qwnet
