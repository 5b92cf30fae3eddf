// The whole road of a job on one machine: the real central manager (with
// the hold-and-defer scheduler), the scheduling daemon, the node daemon and
// its starter, on loopback with one configuration.  A job submitted with the
// library's submit function runs, the central manager sees it complete, and
// it leaves the scheduling daemon's queue with a history line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "ScheddProcess.h"
#include "config/ConfigFile.h"
#include "model/Step.h"
#include "submit/Submit.h"

namespace {

using qwtest::count_of;
using qwtest::DaemonProcess;
using qwtest::free_port;
using qwtest::tail;
using qwtest::this_host;

class Road {
public:
    Road() : tree_("qw_road", {"log", "comm", "spool", "execute", "work"}) {
        qwtest::two_free_ports(cm_port_, collector_port_);
        do schedd_port_ = free_port();
        while (schedd_port_ == cm_port_ || schedd_port_ == collector_port_);
        do startd_port_ = free_port();
        while (startd_port_ == cm_port_ || startd_port_ == collector_port_ || startd_port_ == schedd_port_);
        tree_.write("Qwrt_admin", this_host() +
                                      ": type = machine\n\tclass = small(4)\n\tmax_starters = 4\n"
                                      "small: type = class\nNo_Group: type = group\n");
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "ADMIN_FILE = " << tree_.path("Qwrt_admin") << "\n"
          << "CLUSTER_KEY_FILE = " << tree_.key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_STREAM_PORT = " << cm_port_ << "\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
          << "STARTD_STREAM_PORT = " << startd_port_ << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "NEGOTIATOR_DEBUG = D_FULLDEBUG\n"
          << "SCHEDULER_TYPE = HOLD_AND_DEFER\n"
          << "NEGOTIATOR_MIN_CYCLE_DELAY = 1\n"
          << "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
          << "MACHINE_UPDATE_INTERVAL = 2\n"
          << "MACHPRIO = 0 - (LoadAvg)\n"
          << "SYSPRIO = 0\n"
          << "RELEASEDIR = " << tree_.dir() << "\n"
          << "LOG = " << tree_.path("log") << "\n"
          << "COMM = " << tree_.path("comm") << "\n"
          << "SPOOL = " << tree_.path("spool") << "\n"
          << "EXECUTE = " << tree_.path("execute") << "\n"
          << "STARTER = " << QW_STARTER_PATH << "\n"
          << "STARTER_KILL_GRACE = 2\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 1\n";
        config_ = tree_.write("Qwrt_config", c.str());
        ::setenv("QWRT_CONFIG", config_.c_str(), 1);
        // The submit function reads the configuration once per process:
        // this test's cluster replaces the one an earlier test read.
        ConfigFile::read(config_.c_str());
        cm_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr")));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
        schedd_.reset(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr")));
        EXPECT_TRUE(qwtest::socket_appears(tree_.path("comm/schedd_stream"), 30000));
        start_startd();
    }
    ~Road() {
        if (::testing::Test::HasFailure()) {
            for (const char* log : {"log/ScheddLog", "log/StartdLog", "log/NegotiatorLog"})
                std::fprintf(stderr, "---- %s (end)\n%s\n", log, tail(tree_.read(log), 8000).c_str());
        }
        startd_.reset();
        schedd_.reset();
        cm_.reset();
        ::unsetenv("QWRT_CONFIG");
    }

    void start_startd() {
        startd_.reset(new DaemonProcess(QW_STARTD_PATH, {"-C", config_}, tree_.path("startd.stderr." +
                                                                                  std::to_string(++startd_runs_))));
        EXPECT_TRUE(startd_->wait_listening(startd_port_, 30000));
    }
    void kill_startd() {
        startd_->signal(SIGKILL);
        startd_->wait(30000);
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

    std::string wait_schedd(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return qwtest::wait_log(tree_.path("log/ScheddLog"), needle, count, timeout_ms, schedd_.get());
    }
    std::string wait_startd(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return qwtest::wait_log(tree_.path("log/StartdLog"), needle, count, timeout_ms, startd_.get());
    }
    std::string wait_cm(const std::string& needle, int count = 1, int timeout_ms = 90000) {
        return qwtest::wait_log(tree_.path("log/NegotiatorLog"), needle, count, timeout_ms, cm_.get());
    }
    const qwtest::ScratchTree& tree() const { return tree_; }

private:
    qwtest::ScratchTree tree_;
    int cm_port_ = 0, collector_port_ = 0, schedd_port_ = 0, startd_port_ = 0, startd_runs_ = 0;
    std::string config_;
    std::unique_ptr<DaemonProcess> cm_, schedd_, startd_;
};

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

}  // namespace

TEST(WholeRoad, AnEchoJobRunsCompletesAndLeavesTheQueue) {
    Road road;
    const std::string job = road.submit("echo.cmd", road.echo_job("hello road", "echo.out"));
    ASSERT_FALSE(job.empty());
    road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(road.tree().read("echo.out"), "hello road\n");
    // The central manager took the step through Starting and Running to
    // Completed from the scheduling daemon's reports.
    const std::string cm = road.wait_cm("QW: Step " + job + ".0: Completed from Schedd");
    EXPECT_NE(cm.find("QW: Step " + job + ".0: Running from Schedd"), std::string::npos);
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), 1) << history;
    EXPECT_EQ(history.find(job + " "), 0u) << history;
    EXPECT_NE(history.find("Completed"), std::string::npos) << history;
}

TEST(WholeRoad, SeveralJobsAtOnceEachRunOnceAndLeave) {
    Road road;
    const int n = 6;
    std::vector<std::string> jobs;
    for (int i = 0; i < n; ++i) {
        jobs.push_back(road.submit("e" + std::to_string(i) + ".cmd",
                                   road.echo_job("job " + std::to_string(i), "e" + std::to_string(i) + ".out")));
        ASSERT_FALSE(jobs.back().empty());
    }
    for (int i = 0; i < n; ++i) {
        const std::string log = road.wait_schedd(left(jobs[i], "Completed"));
        // One start order per step, one machine.
        EXPECT_EQ(count_of(log, "JOB_START: Step " + jobs[i] + ".0 (dispatch"), 1) << jobs[i];
        EXPECT_EQ(road.tree().read("e" + std::to_string(i) + ".out"), "job " + std::to_string(i) + "\n");
    }
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), n) << history;
    for (const std::string& j : jobs) EXPECT_EQ(count_of(history, j + " "), 1) << history;
}

// A node daemon killed while its step runs comes back and picks the step up
// again: the step is neither lost nor started a second time.
TEST(WholeRoad, AJobWhoseNodeDaemonIsKilledRunsOnceToItsEnd) {
    Road road;
    // The program waits for a file the test makes, so the node daemon is
    // killed while it runs.
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\necho run >> " + road.tree().path("runs") + "\nwhile [ ! -f " +
                            road.tree().path("go") + " ]; do sleep 0.1; done\necho finished\n");
    ::chmod(script.c_str(), 0755);
    const std::string job = road.submit(
        "wait.cmd", "# @ executable = " + script + "\n# @ output = " + road.tree().path("wait.out") +
                        "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    road.kill_startd();
    road.start_startd();
    road.wait_startd("Recovering step " + job + ".0");
    road.tree().write("go", "");
    const std::string log = road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(count_of(log, "JOB_START: Step " + job + ".0 (dispatch"), 1);
    EXPECT_EQ(road.tree().read("runs"), "run\n");
    EXPECT_EQ(road.tree().read("wait.out"), "finished\n");
    EXPECT_EQ(count_of(road.tree().read("spool/history"), job + " "), 1);
}

// A node that cannot run the step refuses it: the step goes back to the
// central manager as rejected by that machine, and the job stays queued.
TEST(WholeRoad, AStepTheNodeRefusesIsGivenBackAndStaysQueued) {
    Road road;
    const std::string job = road.submit(
        "missing.cmd", "# @ executable = " + road.tree().path("work/no-such-program") + "\n# @ initialdir = " +
                           road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    road.wait_schedd("Step " + job + ".0 has ended on its machines: Idle.");
    road.wait_cm("Got JobRejected command for " + job + ".0 on machine \"" + this_host() + "\"");
    road.wait_cm("QW: Step " + job + ".0: Idle from Schedd");
    EXPECT_EQ(road.tree().read("spool/history"), "");
}
