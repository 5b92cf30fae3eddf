// Process tests of Qwrt_negotiator: the daemon started on a scratch
// configuration with ports that were free a moment ago, watched through its
// log, its listeners and its exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../support/ProcessTestUtil.h"

namespace {

using qwtest::accepts;
using qwtest::count_of;
using qwtest::read_file;

// A scratch tree with a cluster key, a configuration and an administration
// file; the daemon logs to <dir>/log/NegotiatorLog.
class Tree : public qwtest::ScratchTree {
public:
    Tree() : ScratchTree("qw_cm_test", {"log", "comm"}) { qwtest::two_free_ports(stream_port_, collector_port_); }

    int stream_port() const { return stream_port_; }
    int collector_port() const { return collector_port_; }
    std::string log_path() const { return path("log/NegotiatorLog"); }
    std::string log() const { return read_file(log_path()); }

    // The base configuration, then extra lines (a later assignment wins).
    std::string write_config(const std::string& extra, const std::string& base = std::string()) {
        std::ostringstream c;
        c << base << "\nCENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << stream_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "LOG = " << path("log") << "\n"
          << "COMM = " << path("comm") << "\n"
          << extra;
        return write("Qwrt_config", c.str());
    }

private:
    int stream_port_ = 0, collector_port_ = 0;
};

// The daemon on a configuration of the tree; its standard error goes to
// <dir>/stderr (a sanitizer report, for one, would land there).
class Daemon : public qwtest::DaemonProcess {
public:
    Daemon(const Tree& tree, const std::string& config)
        : DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config}, tree.path("stderr")) {}
};

// Waits until the log holds the text (count times).
bool log_shows(const Tree& tree, Daemon& d, const std::string& text, int count = 1, int timeout_ms = 20000) {
    return qwtest::log_shows(tree.log_path(), text, count, timeout_ms, &d);
}

// The daemon has taken its signals over and started every listener once its
// Unix-domain socket, the last of them, exists.
bool started(const Tree& tree, Daemon& d, int timeout_ms = 20000) {
    if (qwtest::socket_appears(tree.path("comm/Qwrt_negotiator_stream"), timeout_ms)) return true;
    d.print_errors("no listener socket");
    return false;
}

const char* const kBanner = "***       QWRT_NEGOTIATOR STARTING UP        ***";

TEST(NegotiatorProcess, StartsListensLogsBannerOnceAndEndsOnSignals) {
    struct Case {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "Killed by SIGTERM"}, {SIGINT, "Killed by SIGINT"}, {SIGQUIT, "Killed by SIGQUIT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Tree tree;
        const std::string err = tree.path("stderr");
        Daemon d(tree, tree.write_config("SYSPRIO = 0\nMACHPRIO = 0 - (LoadAvg)\n"));
        ASSERT_TRUE(started(tree, d));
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
        Daemon d(tree, tree.write_config(std::string("SCHEDULER_TYPE = ") + c.type + "\n"));
        ASSERT_TRUE(started(tree, d));
        EXPECT_EQ(count_of(tree.log(), c.line), 1);

        // A changed type takes effect only at the next start.
        tree.write_config(std::string("SCHEDULER_TYPE = ") + (std::string(c.type) == "1" ? "2" : "1") + "\n");
        d.signal(SIGHUP);
        ASSERT_TRUE(log_shows(tree, d, "Re reading config file")) << tree.log();
        EXPECT_TRUE(d.running_after(300)) << "the daemon must keep running after SIGHUP";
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
        Daemon d(tree, tree.write_config(c.extra));
        ASSERT_TRUE(started(tree, d));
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
    Daemon d(tree, tree.write_config(""));
    const int status = d.wait(15000);
    ::close(fd);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_TRUE(tree.log().find("could not be started") != std::string::npos) << tree.log();
}

TEST(NegotiatorProcess, UnreadableConfigurationEndsTheDaemonWithAFailure) {
    Tree tree;
    Daemon d(tree, tree.path("no-such-config"));
    EXPECT_EQ(d.wait(15000), 1);
}

// A configuration path that names a directory or a FIFO is refused at once
// with the reason on standard error and status 1 (a FIFO no one writes to
// does not hold the start-up up).
TEST(NegotiatorProcess, AConfigurationPathThatIsNoFileIsRefused) {
    Tree tree;
    const std::string dir = tree.path("config.d"), fifo = tree.path("config.fifo");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {dir, fifo}) {
        SCOPED_TRACE(path);
        Daemon d(tree, path);
        EXPECT_EQ(d.wait(15000), 1);
        EXPECT_NE(d.errors().find("Cannot open the configuration file " + path + ": not a regular file."),
                  std::string::npos)
            << d.errors();
        EXPECT_NE(d.errors().find("cannot read the configuration file " + path + ", exiting."), std::string::npos)
            << d.errors();
        EXPECT_EQ(d.errors().find("sets nothing"), std::string::npos) << d.errors();
    }
}

// A central manager that cannot work says why in one line on its standard
// error (and in its log when it has one) and ends with status 1.
TEST(NegotiatorProcess, AConfigurationItCannotWorkWithEndsItWithAReason) {
    struct Case {
        const char* name;
        std::string extra;
        const char* message;
        bool logged;
    } cases[] = {
        {"no log directory", "LOG = /nonexistent/qw-log\n", "cannot open the log file /nonexistent/qw-log/", false},
        {"empty configuration", "", "sets nothing; exiting.", false},
        {"MACHPRIO", "MACHPRIO = 0 - (LoadAvg\n", "the MACHPRIO expression \"0 - (LoadAvg\" cannot be parsed; exiting.",
         true},
        {"SYSPRIO", "SYSPRIO = (QDate +\n", "the SYSPRIO expression \"(QDate +\" cannot be parsed; exiting.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        const std::string cfg =
            c.extra.empty() ? tree.write("Qwrt_config", "\n# only a comment\n") : tree.write_config(c.extra);
        Daemon d(tree, cfg);
        EXPECT_EQ(d.wait(15000), 1);
        EXPECT_EQ(count_of(d.errors(), c.message), 1) << d.errors();
        if (c.logged) {
            EXPECT_EQ(count_of(tree.log(), c.message), 1) << tree.log();
        }
    }
}

// SIGUSR1 and SIGUSR2 leave the daemon running; SIGALRM ends it with a log
// line and the signal's status.
TEST(NegotiatorProcess, SignalsWithoutAStopLeaveItRunningAndSigalrmIsLogged) {
    Tree tree;
    Daemon d(tree, tree.write_config(""));
    ASSERT_TRUE(started(tree, d));
    // Sent first, either would end the daemon with its own status.
    d.signal(SIGUSR1);
    d.signal(SIGUSR2);
    d.signal(SIGALRM);
    EXPECT_EQ(d.wait(15000), 128 + SIGALRM);
    EXPECT_EQ(count_of(tree.log(), "ended by signal SIGALRM (14)."), 1) << tree.log();
}

// The sample configuration of etc/, with its directories and ports moved
// into the scratch tree: the daemon starts and listens (the time it took
// is printed as a figure; docs/performance.md holds the measured one).
TEST(NegotiatorProcess, SampleConfigurationStartsAndListens) {
    Tree tree;
    const std::string sample = read_file(std::string(QW_SAMPLE_CONFIG_DIR) + "/Qwrt_config");
    ASSERT_FALSE(sample.empty());
    tree.write("Qwrt_admin", read_file(std::string(QW_SAMPLE_CONFIG_DIR) + "/Qwrt_admin"));
    Daemon d(tree, tree.write_config("ADMIN_FILE = " + tree.path("Qwrt_admin") + "\n", sample));
    const long ms = d.listening_after(tree.stream_port(), 5000);
    ASSERT_GE(ms, 0) << tree.log();
    std::printf("[ figure   ] start-up to listening on the sample configuration: %ld ms\n", ms);
    EXPECT_TRUE(log_shows(tree, d, "The BACKFILL scheduler will be used"));
    // A stop while the daemon is still starting ends it just as well.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(15000), 0);
}

}  // namespace
