// The central manager beside a real node daemon: the node's first update
// makes its machine available; killing the node daemon makes the machine
// go down once the monitoring interval has passed; a thousand silent
// connections without the key neither stop the node's updates nor keep a
// client from being served.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "../support/ProcessTestUtil.h"
#include "NegotiatorCluster.h"
#include "SchedPeer.h"

namespace {

using qwtest::free_port;
using qwtest::read_file;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string startd_path() { return QW_STARTD_PATH; }

// One scratch tree, one configuration for both daemons: the central
// manager's log is NegotiatorLog, the node daemon's StartdLog.
class Cluster {
public:
    Cluster() : tree_("qw_machines_test", {"log", "comm", "execute"}) {
        tree_.write("Qwrt_admin", "default: type = machine\n\tmax_starters = 2\n" + host_name() + ": type = machine\n");
        int& stream = stream_port_;
        int& collector = collector_port_;
        qwtest::two_free_ports(stream, collector);
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << tree_.key_path() << "\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << stream << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector << "\n"
          << "NEGOTIATOR_DEBUG = D_MACHINE D_FULLDEBUG D_PERF\n"
          << "MACHINE_UPDATE_INTERVAL = 2\n"
          << "MACHPRIO = 0 - (LoadAvg)\n"
          << "SYSPRIO = 0\n"
          << "STARTD_STREAM_PORT = " << free_port() << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "RELEASEDIR = " << tree_.dir() << "\n"
          << "LOG = " << tree_.path("log") << "\n"
          << "EXECUTE = " << tree_.path("execute") << "\n"
          << "COMM = " << tree_.path("comm") << "\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 1\n";
        config_ = tree_.write("Qwrt_config", c.str());
    }
    ~Cluster() {
        startd_.reset();
        cm_.reset();
    }

    void start_cm() { cm_.reset(new qwtest::DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.err"))); }
    void start_startd() {
        startd_.reset(new qwtest::DaemonProcess(startd_path(), {"-C", config_}, tree_.path("startd.err")));
    }
    void kill_startd() { startd_->stop(); }
    std::string log() const { return tree_.read("log/NegotiatorLog"); }
    std::string logs() const { return log() + "\n---- node daemon ----\n" + tree_.read("log/StartdLog"); }

    bool cm_started(int timeout_ms = 20000) const {
        if (qwtest::socket_appears(tree_.path("comm/Qwrt_negotiator_stream"), timeout_ms)) return true;
        cm_->print_errors("no listener socket");
        return false;
    }
    // Whether the central manager's log comes to hold text; both daemons'
    // standard error is printed when it does not.
    bool log_shows(const std::string& text, int timeout_ms) const {
        if (qwtest::log_shows(tree_.path("log/NegotiatorLog"), text, 1, timeout_ms)) return true;
        if (cm_) cm_->print_errors("no \"" + text + "\"");
        if (startd_) startd_->print_errors("no \"" + text + "\"");
        return false;
    }

    int stream_port() const { return stream_port_; }
    int collector_port() const { return collector_port_; }
    const qwtest::ScratchTree& tree() const { return tree_; }

private:
    qwtest::ScratchTree tree_;
    int stream_port_ = 0, collector_port_ = 0;
    std::string config_;
    std::unique_ptr<qwtest::DaemonProcess> cm_, startd_;
};

TEST(MachinesProcess, FirstUpdateMakesTheNodeAvailableAndAKilledNodeGoesDown) {
    ASSERT_EQ(::access(startd_path().c_str(), X_OK), 0) << startd_path();
    Cluster cluster;
    const std::string host = host_name();
    cluster.start_cm();
    ASSERT_TRUE(cluster.cm_started()) << cluster.log();
    cluster.start_startd();

    EXPECT_TRUE(cluster.log_shows("Marking startd available in machine object for " + host + "\n", 20000))
        << cluster.logs();
    // The node offers the starters of its machine stanza, so its machine
    // joins the server path, with no complaint about its adapter report.
    EXPECT_TRUE(cluster.log_shows("All initiators accounted for; machine " + host + "\n", 20000)) << cluster.logs();
    EXPECT_TRUE(cluster.log_shows("Adding machine " + host + " to server list with priority ", 20000))
        << cluster.logs();
    EXPECT_EQ(cluster.log().find("Error receiving machine context"), std::string::npos) << cluster.logs();
    EXPECT_EQ(cluster.log().find("cm_machine " + host + " down"), std::string::npos);

    cluster.kill_startd();
    EXPECT_TRUE(cluster.log_shows("cm_machine " + host + " down\n", 30000)) << cluster.logs();
    EXPECT_TRUE(cluster.log_shows("Startd on machine " + host + " is down\n", 20000)) << cluster.logs();
}

TEST(MachinesProcess, AThousandSilentConnectionsStopNeitherTheNodeUpdatesNorAClient) {
    ASSERT_EQ(::access(startd_path().c_str(), X_OK), 0) << startd_path();
    struct rlimit lim;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2048) {
        lim.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    Cluster cluster;
    cluster.start_cm();
    ASSERT_TRUE(cluster.cm_started()) << cluster.log();
    cluster.start_startd();
    const std::string update = "@@@ StartdInfo machine " + host_name() + "\n";
    ASSERT_TRUE(cluster.log_shows(update, 30000)) << cluster.logs();

    std::vector<int> crowd;
    for (int i = 0; i < 1000; ++i)
        crowd.push_back(qwtest::silent_connection(i % 2 ? cluster.collector_port() : cluster.stream_port()));
    const int updates_before = qwtest::count_of(cluster.log(), update);

    // A client with the key gets its answer (taken or refused, it came).
    const auto begin = qwtest::Clock::now();
    int attempt = 0;
    const bool served = qwtest::poll_until(
        [&] {
            SchedPeer peer("localhost", cluster.stream_port(), cluster.tree().key_path());
            const std::string id = "localhost." + std::to_string(++attempt);
            return peer.send_jobs({qwtest::peer_job(id, {qwtest::peer_step(id + ".0")})}) >= 0;
        },
        qwtest::kServedWithinMs, 50);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(qwtest::Clock::now() - begin).count();
    EXPECT_TRUE(served) << cluster.logs();
    EXPECT_LT(took, qwtest::kServedWithinMs);
    std::cerr << "served after " << took << " ms, " << attempt << " attempt(s)\n";

    // The node's updates keep coming through the collector port.
    EXPECT_TRUE(qwtest::log_shows(cluster.tree().path("log/NegotiatorLog"), update, updates_before + 2, 30000))
        << cluster.logs();
    for (int fd : crowd)
        if (fd >= 0) ::close(fd);
}

}  // namespace
