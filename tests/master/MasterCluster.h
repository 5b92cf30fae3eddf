// A cluster of one machine on a scratch tree, started and stopped with the
// real qwctl: its configuration names the real daemons' programs, and the
// helpers find the master's and the daemons' process ids in the master's
// log.  Everything the test started is stopped at the end, whatever
// happened.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../support/ProcessTestUtil.h"

namespace qwtest {

inline std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// Whether a process of that id runs (a zombie does not count).
inline bool process_runs(int pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class MasterCluster {
public:
    struct Options {
        std::string name = "qw_master_test";
        std::string admin_extra;   // more stanzas
        std::string machine_extra; // more lines of this machine's stanza
        std::string config_extra;  // more configuration lines
        std::string admins = "root";
    };

    explicit MasterCluster(const Options& o) : opt_(o), tree_(o.name, {"log", "comm", "spool", "execute"}) {
        std::set<int> taken;
        for (int* p : {&cm_port_, &collector_port_, &schedd_port_, &startd_port_, &dgram_port_, &master_port_}) {
            do *p = free_port();
            while (taken.count(*p));
            taken.insert(*p);
        }
        tree_.write("Qwrt_admin",
                    host_name() + ": type = machine\n" + o.machine_extra + "No_Group: type = group\n" + o.admin_extra);
        config_ = write_config(o.admins, o.config_extra);
    }
    ~MasterCluster() {
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "---- MasterLog\n%s\n", master_log().c_str());
            for (const char* name : {"StartdLog", "ScheddLog", "NegotiatorLog"}) {
                const std::string text = tree_.read(std::string("log/") + name);
                std::fprintf(stderr, "---- %s (end)\n%s\n", name,
                             text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
            }
        }
        // Whatever still runs of what the test started.
        const int master = master_pid();
        if (ours(master)) {
            ::kill(master, SIGTERM);
            poll_until([&] { return !ours(master); }, 60000);
            if (ours(master)) ::kill(master, SIGKILL);
        }
        for (int pid : daemon_pids())
            if (ours(pid)) ::kill(pid, SIGKILL);
        // The master leads a session of its own: what is left of it (the
        // starters of a killed node daemon and their steps' programs).
        if (master > 0 && !process_runs(master)) Leftovers::end_sessions({master});
        for (const std::string& err : started_errs_)
            EXPECT_FALSE(has_sanitizer_report(read_file(err))) << read_file(err);
    }

    // A configuration for the cluster; the admins and extra lines vary.
    std::string write_config(const std::string& admins, const std::string& extra,
                             const std::string& file = "Qwrt_config") {
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "CLUSTER_KEY_FILE = " << tree_.key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << cm_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
          << "STARTD_STREAM_PORT = " << startd_port_ << "\n"
          << "STARTD_DGRAM_PORT = " << dgram_port_ << "\n"
          << "MASTER_STREAM_PORT = " << master_port_ << "\n"
          << "QWRT_ADMIN = " << admins << "\n"
          << "RELEASEDIR = " << tree_.dir() << "\n"
          << "LOG = " << tree_.path("log") << "\n"
          << "COMM = " << tree_.path("comm") << "\n"
          << "SPOOL = " << tree_.path("spool") << "\n"
          << "EXECUTE = " << tree_.path("execute") << "\n"
          << "STARTER = /bin/true\n"
          << "SCHEDULER_TYPE = 0\n"
          << "MASTER = " << QW_MASTER_PATH << "\n"
          << "NEGOTIATOR = " << QW_NEGOTIATOR_PATH << "\n"
          << "SCHEDD = " << QW_SCHEDD_PATH << "\n"
          << "STARTD = " << QW_STARTD_PATH << "\n"
          << "STARTD_DEBUG = D_STARTD D_PERF\n"
          << "MASTER_STOP_GRACE = 60\n"
          << extra;
        return tree_.write(file, c.str());
    }

    // qwctl with the cluster's configuration (or another), as the test or
    // as uid; each run writes its output in a directory of its own, where
    // a master it starts keeps its standard error.
    CommandResult qwctl(const std::vector<std::string>& args, const std::string& config = std::string(),
                        int uid = -1) {
        const std::string dir = tree_.path("qwctl." + std::to_string(++runs_));
        ::mkdir(dir.c_str(), 0777);
        ::chmod(dir.c_str(), 0777);
        started_errs_.push_back(dir + "/cmd.err");
        return run_command(QW_QWCTL_PATH, args, config.empty() ? config_ : config, dir, uid);
    }

    // Another command with the cluster's configuration, in a directory of
    // its own.
    CommandResult command(const std::string& program, const std::vector<std::string>& args) {
        const std::string dir = tree_.path("cmd." + std::to_string(++runs_));
        ::mkdir(dir.c_str(), 0777);
        return run_command(program, args, config_, dir);
    }

    ScratchTree& tree() { return tree_; }
    const std::string& config() const { return config_; }
    std::string master_log() const { return tree_.read("log/MasterLog"); }
    std::string wait_master_log(const std::string& needle, int count = 1, int timeout_ms = 60000) const {
        return wait_log(tree_.path("log/MasterLog"), needle, count, timeout_ms);
    }
    std::string wait_daemon_log(const std::string& file, const std::string& needle, int count = 1,
                                int timeout_ms = 60000) const {
        return wait_log(tree_.path("log/" + file), needle, count, timeout_ms);
    }

    // The master's pid as its log gives it; 0 before.
    int master_pid() const {
        static const std::regex re("Qwrt_master \\(pid ([0-9]+)\\)");
        std::smatch m;
        const std::string log = master_log();
        return std::regex_search(log, m, re) ? std::stoi(m[1]) : 0;
    }
    // The pids of every start of the daemon, in order.
    std::vector<int> pids_of(const std::string& daemon) const {
        std::vector<int> out;
        const std::regex re(daemon + " started, pid ([0-9]+)");
        const std::string log = master_log();
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    std::vector<int> daemon_pids() const {
        std::vector<int> all;
        for (const char* d : {"Qwrt_negotiator", "Qwrt_schedd", "Qwrt_startd"})
            for (int pid : pids_of(d)) all.push_back(pid);
        return all;
    }
    bool none_runs() const {
        if (ours(master_pid())) return false;
        for (int pid : daemon_pids())
            if (ours(pid)) return false;
        return true;
    }
    // Whether pid runs one of this cluster's programs: the master and its
    // daemons name the cluster's configuration in their command line or
    // their environment.  A pid from the log may belong to another process
    // by now (a busy machine reuses pids), and must not be signalled.
    bool ours(int pid) const {
        if (!process_runs(pid)) return false;
        for (const char* part : {"cmdline", "environ"}) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/" + part);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(tree_.dir()) != std::string::npos) return true;
        }
        return false;
    }

    int master_port() const { return master_port_; }

private:
    Options opt_;
    ScratchTree tree_;
    std::string config_;
    int cm_port_ = 0, collector_port_ = 0, schedd_port_ = 0, startd_port_ = 0, dgram_port_ = 0, master_port_ = 0;
    int runs_ = 0;
    std::vector<std::string> started_errs_;
};

}  // namespace qwtest
