// The whole road of a job on one host: the real central manager (with the
// hold-and-defer scheduler), the scheduling daemon and one or more node
// daemons with their starters, on loopback with one configuration.
//
// One node daemon runs under the host's own name on 127.0.0.1.  Several run
// as machines 127.0.0.2, 127.0.0.3, ...: each has its own configuration file
// (STARTD_MACHINE_NAME and LISTEN_ADDRESS set to its address, its own log,
// comm, spool and execute directories) and the cluster's ports, so the
// scheduling daemon and the central manager reach each on its own address.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "ScheddProcess.h"
#include "cmd/SubmitApi.h"
#include "config/ConfigFile.h"
#include "model/Step.h"

namespace qwtest {

class Road {
public:
    struct Options {
        int slots = 4;   // initiators (and starters) per node
        int nodes = 1;   // node daemons
        int min_cycle_delay = 1;
        int max_cycle_delay = 2;
        bool debug = true;  // the central manager's full debug log
        bool nodes_later = false;  // the node daemons wait for start_nodes()
        // Machine monitoring every 2 s and a machine update every second
        // (the tests), else the defaults (the benchmarks).
        bool quick_monitoring = true;
        // The central manager's scheduler (the backfill one places several
        // tasks on a machine).
        std::string scheduler = "HOLD_AND_DEFER";
        // Lines added to the configuration, and the resources of every
        // node's machine stanza (none when empty).
        std::string config_extra;
        std::string machine_resources;
        // Lines added to every node's machine stanza, and stanzas added to
        // the administration file.
        std::string machine_extra;
        std::string admin_extra;
        // Called with the scratch tree before any daemon starts, and once
        // every daemon has stopped (before the tree goes).
        std::function<void(const ScratchTree&)> before_daemons, after_daemons;
        // A second class every node runs beside "small" (none when empty).
        std::string second_class;
        // The scheduling daemon's stream port (0: a free one) and the
        // cluster key file (empty: the tree's own), for a second cluster
        // beside this one.
        int schedd_port = 0;
        std::string key_file;
    };

    explicit Road(int slots = 4) : Road(options_with_slots(slots)) {}
    explicit Road(const Options& o) : opt_(o), tree_("qw_road", {"log", "comm", "spool", "execute", "work", "nodes"}) {
        two_free_ports(cm_port_, collector_port_);
        if (opt_.schedd_port > 0)
            schedd_port_ = opt_.schedd_port;
        else
            do schedd_port_ = free_port();
            while (schedd_port_ == cm_port_ || schedd_port_ == collector_port_);
        do startd_port_ = free_port();
        while (startd_port_ == cm_port_ || startd_port_ == collector_port_ || startd_port_ == schedd_port_);
        dgram_port_ = free_port();
        std::ostringstream admin;
        for (int i = 0; i < opt_.nodes; ++i)
            admin << machine(i) << ": type = machine\n\tclass = small(" << opt_.slots << ")"
                  << (opt_.second_class.empty() ? "" : " " + opt_.second_class + "(" + std::to_string(opt_.slots) + ")")
                  << "\n\tmax_starters = "
                  << opt_.slots << "\n"
                  << (opt_.machine_resources.empty() ? "" : "\tresources = " + opt_.machine_resources + "\n")
                  << opt_.machine_extra;
        admin << "small: type = class\nNo_Group: type = group\n" << opt_.admin_extra;
        if (!opt_.second_class.empty()) admin << opt_.second_class << ": type = class\n";
        tree_.write("Qwrt_admin", admin.str());
        config_ = tree_.write("Qwrt_config", config_text(tree_.dir(), "127.0.0.1", std::string()));
        for (int i = 1; i < opt_.nodes; ++i) {
            const std::string dir = tree_.path("nodes/" + std::to_string(i));
            ::mkdir(dir.c_str(), 0755);
            for (const char* d : {"log", "comm", "spool", "execute"}) ::mkdir((dir + "/" + d).c_str(), 0755);
            write_file(dir + "/Qwrt_config", config_text(dir, machine(i), machine(i)));
        }
        if (opt_.before_daemons) opt_.before_daemons(tree_);
        ::setenv("QWRT_CONFIG", config_.c_str(), 1);
        // The submit function reads the configuration once per process:
        // an earlier test's is dropped, and this one's too at the end.
        ConfigFile::reset();
        cm_.reset(started(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr"))));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
        schedd_.reset(started(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr"))));
        EXPECT_TRUE(socket_appears(tree_.path("comm/schedd_stream"), 30000));
        startds_.resize(static_cast<std::size_t>(opt_.nodes));
        startd_runs_.assign(static_cast<std::size_t>(opt_.nodes), 0);
        if (!opt_.nodes_later) start_nodes();
    }
    // Starts every node daemon and waits until each is up.
    void start_nodes() {
        for (int i = 0; i < opt_.nodes; ++i) launch_startd(i);
        for (int i = 0; i < opt_.nodes; ++i) wait_startd_up(i);
    }
    ~Road() {
        if (::testing::Test::HasFailure()) {
            if (const char* keep = std::getenv("QW_KEEP_LOGS"))
                std::system(("cp -r " + tree_.dir() + " " + keep).c_str());
            for (const char* log : {"log/ScheddLog", "log/StartdLog", "log/NegotiatorLog"})
                std::fprintf(stderr, "---- %s (end)\n%s\n", log, tail(tree_.read(log), 8000).c_str());
        }
        startds_.clear();
        schedd_.reset();
        cm_.reset();
        // The starters of killed node daemons and the programs of their
        // steps, which outlive their daemons.
        end_leftovers(sessions_);
        if (opt_.after_daemons) opt_.after_daemons(tree_);
        ::unsetenv("QWRT_CONFIG");
        ConfigFile::reset();
    }

    // The machine name of node i.
    // (loopback addresses 127.0.0.2 .. 127.0.0.250, then 127.0.1.1 on).
    std::string machine(int i) const {
        if (i == 0) return this_host();
        return "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    }
    int nodes() const { return opt_.nodes; }
    // The stream port of node 0's node daemon.
    int startd_port() const { return startd_port_; }

    void restart_schedd() {
        schedd_->signal(SIGKILL);
        schedd_->wait(30000);
        // The old daemon's standard error is checked before the new one
        // truncates the file.
        schedd_->stop();
        schedd_.reset(started(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr"))));
        EXPECT_TRUE(socket_appears(tree_.path("comm/schedd_stream"), 30000));
    }
    // The restarted scheduling daemon takes connections on its stream port
    // (its Unix socket's file outlives a killed daemon).
    bool schedd_listening() { return schedd_->wait_listening(schedd_port_, 30000); }
    // Whether the central manager takes connections on its stream port now.
    bool cm_accepts() const { return accepts(cm_port_); }
    // A signal to the scheduling daemon (SIGKILL: down until restart_schedd).
    void signal_schedd(int sig) { schedd_->signal(sig); }
    void restart_cm() {
        cm_->signal(SIGKILL);
        cm_->wait(30000);
        cm_->stop();
        cm_.reset(started(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr"))));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
    }
    void start_startd(int i = 0) {
        launch_startd(i);
        wait_startd_up(i);
    }
    void kill_startd(int i = 0) {
        if (!startds_[i]) return;
        startds_[i]->signal(SIGKILL);
        startds_[i]->wait(30000);
    }
    // SIGTERM to node i's node daemon, which tells the central manager it
    // is shutting down; waits for it to end.
    void stop_startd(int i = 0) {
        if (!startds_[i]) return;
        startds_[i]->signal(SIGTERM);
        startds_[i]->wait(30000);
    }
    void restart_startd(int i = 0) {
        kill_startd(i);
        start_startd(i);
    }
    // SIGKILL to one starter of node i (the first child of its node daemon
    // found in /proc); false when none runs.
    bool kill_a_starter(int i = 0) {
        if (!startds_[i]) return false;
        const pid_t parent = startds_[i]->pid();
        for (pid_t p : children_of(parent)) {
            if (::kill(p, SIGKILL) == 0) return true;
        }
        return false;
    }

    // One submission over the scheduling daemon's socket (the daemon may be
    // down); the job's number, 0 when it was not acknowledged.
    int32_t submit_text(const std::string& text) {
        const int fd = connect_unix(tree_.path("comm/schedd_stream"));
        SubmitReply r;
        if (fd < 0 || !submit_over(fd, "job.cmd", tree_.path("work"), text, nullptr, 30, r) || !r.ok) return 0;
        return r.number;
    }

    // Submits the job command file text (written into the tree as name)
    // with the library's submit function; the job's id, empty on failure.
    std::string submit(const std::string& name, const std::string& text) {
        const std::string file = tree_.write("work/" + name, text);
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        QwError* err = nullptr;
        const int rc = qw_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        std::string id;
        if (rc == 0 && jm) id = jm->job_id;
        EXPECT_EQ(rc, 0) << (err ? err->text() : "");
        if (job) job->rel_ref("test");
        delete jm;
        delete err;
        return id;
    }
    // A job command file running program with args, its output in out.
    std::string echo_job(const std::string& args, const std::string& out) const {
        return "# @ executable = /bin/echo\n# @ arguments = " + args + "\n# @ output = " + tree_.path(out) +
               "\n# @ error = " + tree_.path(out + ".err") + "\n# @ initialdir = " + tree_.path("work") +
               "\n# @ class = small\n# @ queue\n";
    }
    // A job command file running program with no output files.
    std::string plain_job(const std::string& program) const {
        return "# @ executable = " + program + "\n# @ initialdir = " + tree_.path("work") +
               "\n# @ class = small\n# @ queue\n";
    }

    std::string wait_schedd(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return wait_log(tree_.path("log/ScheddLog"), needle, count, timeout_ms, schedd_.get());
    }
    std::string wait_startd(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return wait_log(tree_.path("log/StartdLog"), needle, count, timeout_ms, startds_[0].get());
    }
    std::string wait_cm(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return wait_log(tree_.path("log/NegotiatorLog"), needle, count, timeout_ms, cm_.get());
    }
    const ScratchTree& tree() const { return tree_; }
    const std::string& key_path() const { return opt_.key_file.empty() ? tree_.key_path() : opt_.key_file; }

    // The central manager's preempt (95) or resume (96) order for step,
    // sent to the scheduling daemon as the central manager sends it; the
    // acknowledgement, -100 when none came.
    int preempt_order(const std::string& step, bool stop) {
        const int fd = authenticated_tcp(key_path(), schedd_port_, "localhost");
        if (fd < 0) return -100;
        QwStream s(new FileDesc(fd));
        s.set_timeout(20);
        s.encode();
        int code = stop ? 95 : 96;
        string id(step.c_str()), by("the test");
        if (!s.route(code) || !s.route(id) || (stop && !s.route(by)) || !s.endofrecord(1)) return -100;
        s.decode();
        int ack = -100;
        return s.route(ack) ? ack : -100;
    }
    // Runs a command program with the cluster's configuration, in the
    // tree's work directory.
    CommandResult command(const std::string& program, const std::vector<std::string>& args) const {
        return run_command(program, args, config_, tree_.path("work"));
    }
    // Runs the command until its output holds every needle; the last
    // output (a failure when the needles did not all come in the time).
    std::string until_listed(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& needles, int timeout_ms = 150000) const {
        CommandResult r;
        const bool seen = poll_until(
            [&] {
                r = command(program, args);
                for (const std::string& n : needles)
                    if (r.out.find(n) == std::string::npos) return false;
                return true;
            },
            timeout_ms, 250);
        EXPECT_TRUE(seen) << (args.empty() ? program : args.back()) << ": " << r.out << r.err;
        return r.out;
    }
    // The host a running serial step runs on (qwq -l), once it runs on a
    // host that is not except; empty (and a failure) when it does not
    // within the time.
    std::string running_on(const std::string& step, const std::string& except = std::string(),
                           int timeout_ms = 150000) const {
        std::string host, listing;
        const bool seen = poll_until(
            [&] {
                listing = command(QW_QWQ_PATH, {"-l", step}).out;
                const std::string head = "Allocated Host: ";
                const size_t at = listing.find(head);
                if (listing.find("Status: Running") == std::string::npos || at == std::string::npos) return false;
                const size_t b = at + head.size();
                host = listing.substr(b, listing.find('\n', b) - b);
                return !host.empty() && host != except;
            },
            timeout_ms, 250);
        EXPECT_TRUE(seen) << step << " does not run (elsewhere than " << except << "): " << listing;
        return seen ? host : std::string();
    }
    DaemonProcess& cm() { return *cm_; }
    DaemonProcess& schedd() { return *schedd_; }
    int schedd_port() const { return schedd_port_; }

private:
    static Options options_with_slots(int slots) {
        Options o;
        o.slots = slots;
        return o;
    }
    static void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The configuration of the daemons whose directories are under dir;
    // name, when set, is the node daemon's machine name.
    std::string config_text(const std::string& dir, const std::string& address, const std::string& name) const {
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "CLUSTER_KEY_FILE = " << key_path() << "\n"
          << "LISTEN_ADDRESS = " << address << "\n";
        if (!name.empty()) c << "STARTD_MACHINE_NAME = " << name << "\n";
        c << "NEGOTIATOR_STREAM_PORT = " << cm_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
          << "STARTD_STREAM_PORT = " << startd_port_ << "\n"
          << "STARTD_DGRAM_PORT = " << dgram_port_ << "\n";
        if (opt_.debug) c << "NEGOTIATOR_DEBUG = D_FULLDEBUG\n";
        c << "SCHEDULER_TYPE = " << opt_.scheduler << "\n"
          << "NEGOTIATOR_MIN_CYCLE_DELAY = " << opt_.min_cycle_delay << "\n"
          << "NEGOTIATOR_MAX_CYCLE_DELAY = " << opt_.max_cycle_delay << "\n";
        if (opt_.quick_monitoring) c << "MACHINE_UPDATE_INTERVAL = 2\n";
        c << "MACHPRIO = 0 - (LoadAvg)\n"
          << "SYSPRIO = 0\n"
          << "RELEASEDIR = " << tree_.dir() << "\n"
          << "LOG = " << dir << "/log\n"
          << "COMM = " << dir << "/comm\n"
          << "SPOOL = " << dir << "/spool\n"
          << "EXECUTE = " << dir << "/execute\n"
          << "STARTER = " << QW_STARTER_PATH << "\n"
          << "STARTER_KILL_GRACE = 2\n";
        if (opt_.quick_monitoring) c << "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
        c << opt_.config_extra;
        return c.str();
    }
    std::string node_config(int i) const {
        return i == 0 ? config_ : tree_.path("nodes/" + std::to_string(i) + "/Qwrt_config");
    }
    std::string node_dir(int i) const { return i == 0 ? tree_.dir() : tree_.path("nodes/" + std::to_string(i)); }
    void launch_startd(int i) {
        const std::string err = node_dir(i) + "/startd.stderr." + std::to_string(++startd_runs_[i]);
        startds_[i].reset(started(new DaemonProcess(QW_STARTD_PATH, {"-C", node_config(i)}, err)));
    }
    // A node daemon is up when its Unix socket is there (made once its
    // listeners are bound).
    void wait_startd_up(int i) {
        if (i == 0) {
            EXPECT_TRUE(startds_[0]->wait_listening(startd_port_, 30000));
        } else {
            EXPECT_TRUE(socket_appears(node_dir(i) + "/comm/startd_stream", 30000)) << machine(i);
        }
    }
    // Keeps the pid of a daemon started (the id of its session).
    DaemonProcess* started(DaemonProcess* d) {
        sessions_.push_back(d->pid());
        return d;
    }
    static std::vector<pid_t> children_of(pid_t parent) {
        std::vector<pid_t> out;
        const std::string task_dir = "/proc/" + std::to_string(parent) + "/task";
        DIR* d = ::opendir(task_dir.c_str());
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(read_file(task_dir + "/" + e->d_name + "/children"));
            for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
        }
        ::closedir(d);
        return out;
    }

    Options opt_;
    ScratchTree tree_;
    int cm_port_ = 0, collector_port_ = 0, schedd_port_ = 0, startd_port_ = 0, dgram_port_ = 0;
    std::string config_;
    std::unique_ptr<DaemonProcess> cm_, schedd_;
    std::vector<std::unique_ptr<DaemonProcess>> startds_;
    std::vector<int> startd_runs_;
    std::vector<pid_t> sessions_;
};

// A cluster for advance reservations: four node daemons of one slot each,
// the backfill scheduler, root as the administrator and an owner allowed
// ten reservations, the setup with the start; extra_config is added to
// the configuration.
inline Road::Options reservation_cluster(const std::string& extra_config = std::string()) {
    Road::Options o;
    o.nodes = 4;
    o.slots = 1;
    o.scheduler = "BACKFILL";
    o.config_extra = "QWRT_ADMIN = root\nRESERVATION_SETUP_TIME = 0\n" + extra_config +
                     "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n";
    // Only a user or group with a reservation limit may own reservations.
    o.admin_extra = "root: type = user\n\tmax_reservations = 10\n";
    return o;
}

// The first full minute at least 40 seconds ahead (a command on a loaded
// machine still asks in time), as qwmkres reads it, and that time in at.
inline std::string next_minute(std::time_t& at) {
    const std::time_t now = std::time(nullptr) + 40;
    at = now - now % 60 + 60;
    std::tm tm{};
    localtime_r(&at, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

// The reservation identifier qwmkres printed; empty when it printed none.
inline std::string made_reservation_id(const std::string& out) {
    const std::string head = "The reservation ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return std::string();
    const size_t b = at + head.size();
    return out.substr(b, out.find(' ', b) - b);
}

}  // namespace qwtest
