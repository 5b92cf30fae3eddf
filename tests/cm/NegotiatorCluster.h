// The central manager as a process beside a stand-in scheduling daemon: a
// scratch tree with a cluster key, an administration file and a
// configuration, the real daemon started on it, and a SchedPeer that talks
// to it as the scheduling daemon of "localhost".
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "SchedPeer.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace qwtest {

class NegotiatorCluster {
public:
    struct Options {
        // The directory name under /tmp.
        std::string name = "qw_cm_test";
        // When set, the peer listens for the daemon's orders and the
        // configuration points SCHEDD_STREAM_PORT at it.
        bool schedd_listener = false;
        // When set, the peer listens and MASTER_STREAM_PORT points at it:
        // it plays the master daemon of the machine as well.
        bool master_listener = false;
        // MASTER_STREAM_PORT when no peer plays the master (0: the
        // configuration's own).
        int master_port = 0;
        // The stand-in asks the daemon for a fresh start once it listens.
        bool reset_peer = true;
        // When set, a real node daemon runs beside the central manager on
        // the same configuration (its machine is this host's name; its
        // starter is /bin/true) and goes first at the end.
        bool node_daemon = false;
        // When set, SPOOL is the tree's "spool" (made here), so what the
        // daemon keeps there outlives a restart of it.
        bool spool = false;
    };

    // admin is the administration file, extra the configuration lines after
    // the common ones (a later assignment wins).
    NegotiatorCluster(const std::string& admin, const std::string& extra, const Options& opt)
        : tree_(opt.name, {"log", "comm", "execute"}) {
        // The ports are picked free, but another test may take one before
        // the daemon binds it: a daemon that ends because it could not
        // listen is started again on other ports.
        for (int attempt = 1;; ++attempt) {
            start(admin, extra, opt);
            if (poll_until([this] { return accepts(port_) || !daemon_->alive(); }, 30000) && accepts(port_)) break;
            const bool no_listener = !daemon_->alive() && log().find("could not be started") != std::string::npos;
            if (!no_listener || attempt == 3) {
                daemon_->wait_listening(port_, 1);
                const std::string text = log();
                std::fprintf(stderr, "---- NegotiatorLog (end) ----\n%s\n---- end ----\n",
                             text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
                break;
            }
            daemon_->stop();
        }
        if (opt.reset_peer) peer->reset();
#ifdef QW_STARTD_PATH
        if (opt.node_daemon)
            node_.reset(new DaemonProcess(QW_STARTD_PATH, {"-C", tree_.path("Qwrt_config")}, tree_.path("startd.err")));
#endif
    }
    ~NegotiatorCluster() {
        node_.reset();
        // The daemon goes first, so no order of it is left waiting on the
        // stand-in; its stderr is checked for a sanitizer report.
        daemon_->stop();
        peer.reset();
    }

    std::string log() const { return tree_.read("log/NegotiatorLog"); }
    // Waits (generously: the suite runs loaded, in parallel) until the log
    // holds needle count times; answers the log.
    std::string wait_log(const std::string& needle, int count = 1, int timeout_ms = 20000) const {
        return qwtest::wait_log(tree_.path("log/NegotiatorLog"), needle, count, timeout_ms, daemon_.get());
    }
    bool alive() { return daemon_->alive(); }
    // Writes a new administration file and makes the daemon read it.
    void reconfigure(const std::string& admin) {
        tree_.write("Qwrt_admin", admin);
        daemon_->signal(SIGHUP);
    }
    // Writes the configuration again with other lines after the common
    // ones and makes the daemon read it.
    void reconfigure_config(const std::string& extra) {
        tree_.write("Qwrt_config", common_config_ + extra);
        daemon_->signal(SIGHUP);
    }
    DaemonProcess& daemon() { return *daemon_; }
    // Kills the daemon (SIGKILL, nothing of its own shutdown runs) and
    // starts it again on the same configuration and ports; answers whether
    // it listens again.
    bool kill_and_restart() {
        daemon_->stop();
        daemon_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", tree_.path("Qwrt_config")}, tree_.path("stderr")));
        return poll_until([this] { return accepts(port_) || !daemon_->alive(); }, 30000) && accepts(port_);
    }
    // The daemon's stream port.
    int port() const { return port_; }
    const ScratchTree& tree() const { return tree_; }
    // A TCP connection to the daemon that passed the cluster's peer
    // check, encoding, as a command's request starts; null (with the
    // reason) when it could not be made.
    std::unique_ptr<QwStream> signed_stream(std::string& reason) const {
        ClusterKey key;
        if (!key.load(tree_.key_path().c_str())) {
            reason = "no cluster key";
            return nullptr;
        }
        const int fd = connect_loopback(port_);
        if (fd < 0) {
            reason = "no connection";
            return nullptr;
        }
        string why;
        if (!peer_auth_connect(fd, key, "localhost", 5000, why)) {
            reason = why.chars();
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<QwStream> s(new QwStream(new FileDesc(fd)));
        s->set_timeout(20);
        s->encode();
        return s;
    }

    std::unique_ptr<SchedPeer> peer;

private:
    // Picks the ports, writes the configuration and starts the daemon.
    void start(const std::string& admin, const std::string& extra, const Options& opt) {
        two_free_ports(port_, collector_port_);
        peer.reset(new SchedPeer("localhost", port_, tree_.key_path()));
        int schedd_port = 0;
        if (opt.schedd_listener || opt.master_listener) {
            schedd_port = peer->listen();
            EXPECT_GT(schedd_port, 0);
        }
        tree_.write("Qwrt_admin", admin);
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "CLUSTER_KEY_FILE = " << tree_.key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n";
        if (opt.schedd_listener) c << "SCHEDD_STREAM_PORT = " << schedd_port << "\n";
        if (opt.master_listener) c << "MASTER_STREAM_PORT = " << schedd_port << "\n";
        if (opt.master_port > 0) c << "MASTER_STREAM_PORT = " << opt.master_port << "\n";
        c << "LOG = " << tree_.path("log") << "\n"
          << "COMM = " << tree_.path("comm") << "\n";
        if (opt.spool) {
            ::mkdir(tree_.path("spool").c_str(), 0700);
            c << "SPOOL = " << tree_.path("spool") << "\n";
        }
        if (opt.node_daemon)
            c << "STARTD_STREAM_PORT = " << free_port() << "\n"
              << "STARTD_DGRAM_PORT = " << free_port() << "\n"
              << "RELEASEDIR = " << tree_.dir() << "\n"
              << "EXECUTE = " << tree_.path("execute") << "\n"
              << "STARTER = /bin/true\n"
              // Long enough that the stand-in scheduling daemon, which
              // sends no updates of its own, is not taken for down.
              << "MACHINE_UPDATE_INTERVAL = 300\n"
              << "POLLING_FREQUENCY = 1\n"
              << "POLLS_PER_UPDATE = 1\n";
        common_config_ = c.str();
        const std::string config = tree_.write("Qwrt_config", common_config_ + extra);
        ::unlink(tree_.path("log/NegotiatorLog").c_str());
        // A daemon started before is checked before the new one truncates
        // its standard error.
        if (daemon_) daemon_->stop();
        daemon_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config}, tree_.path("stderr")));
    }

    ScratchTree tree_;
    int port_ = 0, collector_port_ = 0;
    std::string common_config_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::unique_ptr<DaemonProcess> node_;
};

// A step of the stand-in's jobs with a wall-clock limit (-1: none) ...
inline SchedPeer::StepSpec peer_step(const std::string& id, int64_t wall = 600) {
    SchedPeer::StepSpec s;
    s.id = id;
    s.wall_clock = wall;
    return s;
}

// ... or with a dependency and the default limit.
inline SchedPeer::StepSpec peer_step(const std::string& id, const std::string& dependency) {
    SchedPeer::StepSpec s = peer_step(id);
    s.dependency = dependency;
    return s;
}

inline SchedPeer::JobSpec peer_job(const std::string& id, std::vector<SchedPeer::StepSpec> steps) {
    SchedPeer::JobSpec j;
    j.id = id;
    j.steps = std::move(steps);
    return j;
}

}  // namespace qwtest
