// Process tests of Qwrt_negotiator: the daemon started on a scratch
// configuration with ports that were free a moment ago, watched through its
// log, its listeners and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "security/ClusterKey.h"

namespace {

using Clock = std::chrono::steady_clock;

using qwtest::accepts;
using qwtest::count_of;
using qwtest::free_port;
using qwtest::read_file;

// A scratch tree with a cluster key, a configuration and an administration
// file; the daemon logs to <dir>/log/NegotiatorLog.
class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/qw_cm_test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* d : {"/log", "/comm"}) ::mkdir((dir_ + d).c_str(), 0755);
        key_ = dir_ + "/cluster.key";
        ClusterKey::generate(key_.c_str());
        stream_port_ = free_port();
        do collector_port_ = free_port();
        while (collector_port_ == stream_port_);
    }
    ~Tree() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    const std::string& dir() const { return dir_; }
    int stream_port() const { return stream_port_; }
    int collector_port() const { return collector_port_; }
    std::string log() const { return read_file(dir_ + "/log/NegotiatorLog"); }

    // The base configuration, then extra lines (a later assignment wins).
    std::string write_config(const std::string& extra, const std::string& base = std::string()) {
        std::ostringstream c;
        c << base << "\nCENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << key_ << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << stream_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "LOG = " << dir_ << "/log\n"
          << "COMM = " << dir_ << "/comm\n"
          << extra;
        const std::string path = dir_ + "/Qwrt_config";
        std::ofstream(path) << c.str();
        return path;
    }

private:
    std::string dir_, key_;
    int stream_port_, collector_port_;
};

class Daemon {
public:
    // The daemon's standard error goes to err_path (a sanitizer report, for
    // one, would land there).
    explicit Daemon(const std::string& config, const std::string& err_path = std::string()) {
        err_path_ = err_path.empty() ? config.substr(0, config.rfind('/') + 1) + "stderr" : err_path;
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execl(QW_NEGOTIATOR_PATH, QW_NEGOTIATOR_PATH, "-C", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Daemon() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // What the daemon wrote on its standard error (a sanitizer report, say).
    std::string errors() const { return read_file(err_path_); }
    // The exit status, or -1 while it runs after timeout_ms.
    int wait(int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < deadline);
        return -1;
    }
    // Milliseconds from the start until the port accepts; -1 when it does
    // not within timeout_ms.
    long listening_after(int port, int timeout_ms) {
        const auto deadline = started_ + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (accepts(port))
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    }

private:
    std::string err_path_;
    Clock::time_point started_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until the log holds the text (count times).
bool log_shows(const Tree& tree, const std::string& text, int count = 1, int timeout_ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (count_of(tree.log(), text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The daemon has taken its signals over and started every listener once its
// Unix-domain socket, the last of them, exists.
bool started(const Tree& tree, int timeout_ms = 10000) {
    const std::string path = tree.dir() + "/comm/Qwrt_negotiator_stream";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    while (Clock::now() < deadline) {
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

const char* const kBanner = "***       QWRT_NEGOTIATOR STARTING UP        ***";

TEST(NegotiatorProcess, StartsListensLogsBannerOnceAndEndsOnSignals) {
    struct Case {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "Killed by SIGTERM"}, {SIGINT, "Killed by SIGINT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Tree tree;
        const std::string err = tree.dir() + "/stderr";
        Daemon d(tree.write_config("SYSPRIO = 0\nMACHPRIO = 0 - (LoadAvg)\n"), err);
        ASSERT_TRUE(started(tree));
        EXPECT_TRUE(accepts(tree.stream_port()));
        EXPECT_TRUE(accepts(tree.collector_port()));
        d.signal(c.sig);
        EXPECT_EQ(d.wait(15000), 0);
        const std::string log = tree.log();
        EXPECT_EQ(count_of(log, kBanner), 1);
        EXPECT_EQ(count_of(log, c.line), 1);
        EXPECT_FALSE(accepts(tree.stream_port()));
        const std::string errors = read_file(err);
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
}

TEST(NegotiatorProcess, SchedulerIsChosenOnceBySchedulerType) {
    struct Case {
        const char* type;
        const char* line;
    } cases[] = {
        {"1", "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long ."},
        {"2", "The API scheduler will be used, the bitmap is currently 32 bit long .n"},
        {"0", "The Hold_and_Defer scheduler will be used."},
        {"7", "The Hold_and_Defer scheduler will be used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Tree tree;
        Daemon d(tree.write_config(std::string("SCHEDULER_TYPE = ") + c.type + "\n"));
        ASSERT_TRUE(started(tree));
        EXPECT_EQ(count_of(tree.log(), c.line), 1);

        // A changed type takes effect only at the next start.
        tree.write_config(std::string("SCHEDULER_TYPE = ") + (std::string(c.type) == "1" ? "2" : "1") + "\n");
        d.signal(SIGHUP);
        ASSERT_TRUE(log_shows(tree, "Re reading config file")) << d.errors() << tree.log();
        EXPECT_EQ(d.wait(300), -1) << "the daemon must keep running after SIGHUP";
        const std::string log = tree.log();
        EXPECT_EQ(count_of(log, "scheduler will be used"), 1);
        EXPECT_EQ(count_of(log, "Hold_and_Defer scheduler will be used"), std::string(c.line).find("Hold") != std::string::npos ? 1 : 0);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait(15000), 0);
    }
}

TEST(NegotiatorProcess, IntervalLowerBoundsAndDefaultExpressions) {
    struct Case {
        const char* extra;
        bool rescan_invalid;
        bool machprio_missing;
        bool sysprio_missing;
    } cases[] = {
        {"NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 9\nSYSPRIO = 0\n", true, true, false},
        {"NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\nMACHPRIO = 0 - (LoadAvg)\n", false, false,
         true},
        {"SYSPRIO = 0\nMACHPRIO = 0 - (LoadAvg)\n", false, false, false},
        {"", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Tree tree;
        Daemon d(tree.write_config(c.extra));
        ASSERT_TRUE(started(tree));
        const std::string log = tree.log();
        EXPECT_EQ(count_of(log, "Invalid Negotiator Rescan Queue Interval = 9 specified, default will be used."),
                  c.rescan_invalid ? 1 : 0);
        EXPECT_EQ(count_of(log, "\"MACHPRIO\" expression not specified in config file"), c.machprio_missing ? 1 : 0);
        EXPECT_EQ(count_of(log, "\"SYSPRIO\" expression not specified in config file"), c.sysprio_missing ? 1 : 0);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait(15000), 0);
    }
}

TEST(NegotiatorProcess, PortInUseEndsTheDaemonWithAFailure) {
    Tree tree;
    // Something else holds the stream port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(tree.stream_port()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    Daemon d(tree.write_config(""));
    const int status = d.wait(15000);
    ::close(fd);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_TRUE(tree.log().find("could not be started") != std::string::npos) << tree.log();
}

TEST(NegotiatorProcess, UnreadableConfigurationEndsTheDaemonWithAFailure) {
    Tree tree;
    Daemon d(tree.dir() + "/no-such-config");
    EXPECT_EQ(d.wait(15000), 1);
}

// The sample configuration of etc/, with its directories and ports moved
// into the scratch tree: start-up to listening is measured.
TEST(NegotiatorProcess, SampleConfigurationListensWellUnderASecond) {
    Tree tree;
    const std::string sample = read_file(std::string(QW_SAMPLE_CONFIG_DIR) + "/Qwrt_config");
    ASSERT_FALSE(sample.empty());
    std::ofstream(tree.dir() + "/Qwrt_admin") << read_file(std::string(QW_SAMPLE_CONFIG_DIR) + "/Qwrt_admin");
    Daemon d(tree.write_config("ADMIN_FILE = " + tree.dir() + "/Qwrt_admin\n", sample));
    const long ms = d.listening_after(tree.stream_port(), 5000);
    ASSERT_GE(ms, 0) << tree.log();
    std::printf("[ figure   ] start-up to listening on the sample configuration: %ld ms\n", ms);
    EXPECT_LT(ms, 500);
    EXPECT_TRUE(log_shows(tree, "The BACKFILL scheduler will be used"));
    // A stop while the daemon is still starting ends it just as well.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(15000), 0);
}

}  // namespace
