// The central manager beside a real node daemon: the node's first update
// makes its machine available; killing the node daemon makes the machine
// go down once the monitoring interval has passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/ProcessTestUtil.h"
#include "security/ClusterKey.h"

namespace {

using Clock = std::chrono::steady_clock;

using qwtest::free_port;
using qwtest::read_file;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string startd_path() { return QW_STARTD_PATH; }

pid_t spawn(const std::string& program, const std::string& config, const std::string& err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(e, 2);
        ::execl(program.c_str(), program.c_str(), "-C", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid, int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

// One scratch tree, one configuration for both daemons: the central
// manager's log is NegotiatorLog, the node daemon's StartdLog.
class Cluster {
public:
    Cluster() {
        char tmpl[] = "/tmp/qw_machines_test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* d : {"/log", "/comm", "/execute"}) ::mkdir((dir_ + d).c_str(), 0755);
        ClusterKey::generate((dir_ + "/cluster.key").c_str());
        std::ofstream(dir_ + "/Qwrt_admin") << "default: type = machine\n\tmax_starters = 2\n"
                                            << host_name() << ": type = machine\n";
        const int stream = free_port();
        int collector = free_port();
        while (collector == stream) collector = free_port();
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << dir_ << "/cluster.key\n"
          << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << stream << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector << "\n"
          << "NEGOTIATOR_DEBUG = D_MACHINE D_FULLDEBUG\n"
          << "MACHINE_UPDATE_INTERVAL = 2\n"
          << "MACHPRIO = 0 - (LoadAvg)\n"
          << "SYSPRIO = 0\n"
          << "STARTD_STREAM_PORT = " << free_port() << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "RELEASEDIR = " << dir_ << "\n"
          << "LOG = " << dir_ << "/log\n"
          << "EXECUTE = " << dir_ << "/execute\n"
          << "COMM = " << dir_ << "/comm\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 1\n";
        config_ = dir_ + "/Qwrt_config";
        std::ofstream(config_) << c.str();
    }
    ~Cluster() {
        stop(startd_, SIGKILL);
        stop(cm_, SIGKILL);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void start_cm() { cm_ = spawn(QW_NEGOTIATOR_PATH, config_, dir_ + "/cm.err"); }
    void start_startd() { startd_ = spawn(startd_path(), config_, dir_ + "/startd.err"); }
    void kill_startd() {
        stop(startd_, SIGKILL);
        startd_ = -1;
    }
    std::string log() const { return read_file(dir_ + "/log/NegotiatorLog"); }
    std::string logs() const { return log() + "\n---- node daemon ----\n" + read_file(dir_ + "/log/StartdLog"); }

    bool cm_started(int timeout_ms = 10000) const {
        const std::string path = dir_ + "/comm/Qwrt_negotiator_stream";
        struct stat st;
        for (auto end = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < end;) {
            if (::stat(path.c_str(), &st) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool log_shows(const std::string& text, int timeout_ms) const {
        for (auto end = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < end;) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string dir_, config_;
    pid_t cm_ = -1, startd_ = -1;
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
    EXPECT_TRUE(cluster.log_shows("All initiators accounted for; machine " + host + "\n", 5000)) << cluster.logs();
    EXPECT_TRUE(cluster.log_shows("Adding machine " + host + " to server list with priority ", 5000))
        << cluster.logs();
    EXPECT_EQ(cluster.log().find("Error receiving machine context"), std::string::npos) << cluster.logs();
    EXPECT_EQ(cluster.log().find("cm_machine " + host + " down"), std::string::npos);

    cluster.kill_startd();
    EXPECT_TRUE(cluster.log_shows("cm_machine " + host + " down\n", 15000)) << cluster.logs();
    EXPECT_TRUE(cluster.log_shows("Startd on machine " + host + " is down\n", 2000)) << cluster.logs();
}

}  // namespace
