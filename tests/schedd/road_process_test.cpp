// The whole road of a job on one machine: the real central manager (with
// the hold-and-defer scheduler), the scheduling daemon, the node daemon and
// its starter, on loopback with one configuration.  A job submitted with the
// library's submit function runs, the central manager sees it complete, and
// it leaves the scheduling daemon's queue with a history line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>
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
    explicit Road(int slots = 4) : tree_("qw_road", {"log", "comm", "spool", "execute", "work"}) {
        qwtest::two_free_ports(cm_port_, collector_port_);
        do schedd_port_ = free_port();
        while (schedd_port_ == cm_port_ || schedd_port_ == collector_port_);
        do startd_port_ = free_port();
        while (startd_port_ == cm_port_ || startd_port_ == collector_port_ || startd_port_ == schedd_port_);
        tree_.write("Qwrt_admin", this_host() +
                                      ": type = machine\n\tclass = small(" + std::to_string(slots) +
                                      ")\n\tmax_starters = " + std::to_string(slots) + "\n"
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
        // an earlier test's is dropped, and this one's too at the end.
        ConfigFile::reset();
        cm_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr")));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
        schedd_.reset(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr")));
        EXPECT_TRUE(qwtest::socket_appears(tree_.path("comm/schedd_stream"), 30000));
        start_startd();
    }
    ~Road() {
        if (::testing::Test::HasFailure()) {
            if (const char* keep = std::getenv("QW_KEEP_LOGS"))
                std::system(("cp -r " + tree_.dir() + " " + keep).c_str());
            for (const char* log : {"log/ScheddLog", "log/StartdLog", "log/NegotiatorLog"})
                std::fprintf(stderr, "---- %s (end)\n%s\n", log, tail(tree_.read(log), 8000).c_str());
        }
        startd_.reset();
        schedd_.reset();
        cm_.reset();
        ::unsetenv("QWRT_CONFIG");
        ConfigFile::reset();
    }

    void restart_schedd() {
        schedd_->signal(SIGKILL);
        schedd_->wait(30000);
        schedd_.reset(new DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, tree_.path("schedd.stderr")));
        EXPECT_TRUE(qwtest::socket_appears(tree_.path("comm/schedd_stream"), 30000));
    }
    // The restarted scheduling daemon takes connections on its stream port
    // (its Unix socket's file outlives a killed daemon).
    bool schedd_listening() { return schedd_->wait_listening(schedd_port_, 30000); }
    void restart_cm() {
        cm_->signal(SIGKILL);
        cm_->wait(30000);
        cm_.reset(new DaemonProcess(QW_NEGOTIATOR_PATH, {"-C", config_}, tree_.path("cm.stderr")));
        EXPECT_TRUE(cm_->wait_listening(cm_port_, 30000));
    }
    // One submission over the scheduling daemon's socket (the daemon may be
    // down); the job's number, 0 when it was not acknowledged.
    int32_t submit_text(const std::string& text) {
        const int fd = qwtest::connect_unix(tree_.path("comm/schedd_stream"));
        SubmitReply r;
        if (fd < 0 || !submit_over(fd, "job.cmd", tree_.path("work"), text, nullptr, 30, r) || !r.ok) return 0;
        return r.number;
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

    // The central manager's preempt (95) or resume (96) order for step,
    // sent to the scheduling daemon as the central manager sends it; the
    // acknowledgement, -100 when none came.
    int preempt_order(const std::string& step, bool stop) {
        const int fd = qwtest::authenticated_tcp(tree_.key_path(), schedd_port_, "localhost");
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
// A running step preempted and resumed on the central manager's orders:
// the node daemon stops and continues it, and its status reaches the
// central manager as the preempted (98) and resumed (99) reports, also
// when the scheduling daemon restarts while the step is held.
TEST(WholeRoad, APreemptedStepIsReportedPreemptedAndResumed) {
    Road road;
    const std::string script = road.tree().write("work/wait.sh",
                                                 "echo running > " + road.tree().path("work/running") +
                                                     "\nwhile [ ! -f " + road.tree().path("work/go") +
                                                     " ]; do sleep 0.1; done\necho resumed\n");
    const std::string job = road.submit(
        "wait.cmd", "# @ executable = /bin/sh\n# @ arguments = " + script + "\n# @ output = " +
                        road.tree().path("wait.out") + "\n# @ error = " + road.tree().path("wait.err") +
                        "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    road.wait_cm("QW: Step " + step + ": Running from Schedd");
    EXPECT_EQ(road.preempt_order(step, true), 1);
    road.wait_cm("Got JobPreempted command for " + step);
    road.wait_startd("stop: Suspended Starter");
    // Held across a restart: the daemon still knows the step is preempted
    // and reports its resume.
    road.restart_schedd();
    road.wait_schedd("1 step(s) were running.");
    ASSERT_TRUE(road.schedd_listening());
    EXPECT_EQ(road.preempt_order(step, false), 1);
    road.wait_cm("Got JobResumed command for " + step);
    road.tree().write("work/go", "");
    road.wait_schedd(left(job, "Completed"));
    EXPECT_EQ(road.tree().read("wait.out"), "resumed\n");
    const std::string cm = road.wait_cm("QW: Step " + step + ": Completed from Schedd");
    EXPECT_EQ(count_of(cm, "Got JobPreempted command for " + step), 1);
    EXPECT_EQ(count_of(cm, "Got JobResumed command for " + step), 1);
    // An order for a step that does not run there is refused.
    EXPECT_EQ(road.preempt_order(step, true), 0);
}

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

namespace {

// Clients submit jobs while the scheduling daemon (or the central manager)
// is killed with SIGKILL at moments drawn at random (once among the
// submissions, then by the count of steps that have run) and started
// again; every job runs to its end.  Afterwards every acknowledged job ran exactly once (each run
// appends its step id to a file) and left the queue with one history line.
void road_campaign(int jobs, int kills, int clients, bool kill_cm) {
    Road road(64);
    const std::string runs = road.tree().path("runs");
    const std::string script =
        road.tree().write("work/once.sh", "#!/bin/sh\necho \"$QW_STEP_ID\" >> " + runs + "\n");
    ::chmod(script.c_str(), 0755);
    const std::string text = "# @ executable = " + script + "\n# @ initialdir = " + road.tree().path("work") +
                             "\n# @ class = small\n# @ queue\n";
    std::mutex m;
    std::vector<int32_t> acked;
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            int misses = 0;
            while (taken.load() < jobs && !failed.load()) {
                if (const int32_t n = road.submit_text(text)) {
                    misses = 0;
                    std::lock_guard<std::mutex> lk(m);
                    acked.push_back(n);
                    ++taken;
                    continue;
                }
                // The daemon is down: try again once it is back (bounded,
                // so a daemon that never returns fails the test).
                if (++misses > 100000) failed = true;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    // The first kill falls among the submissions, the others while the
    // jobs run (by the count of steps that have run).
    std::mt19937 rng(4242);
    const int mean = std::max(1, jobs / (kills + 1));
    std::uniform_int_distribution<int> gap(1, 2 * mean);
    auto kill = [&] {
        if (kill_cm)
            road.restart_cm();
        else
            road.restart_schedd();
    };
    const bool submitting =
        qwtest::poll_until([&] { return taken.load() >= std::min(jobs, gap(rng)) || failed.load(); }, 120000, 1);
    ASSERT_TRUE(submitting) << "submissions stalled after " << taken.load();
    kill();
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(failed.load());
    int next = 0;
    for (int k = 1; k < kills; ++k) {
        next = std::min(jobs - 1, next + gap(rng));
        const bool reached = qwtest::poll_until(
            [&] { return count_of(road.tree().read("runs"), "\n") >= next; }, 60000 + 3000 * jobs, 20);
        ASSERT_TRUE(reached) << "steps stalled after " << count_of(road.tree().read("runs"), "\n") << " runs";
        kill();
    }

    const std::string host = this_host();
    // The central manager starts at most one step a machine in a cycle:
    // the bound allows for that.
    // A job has left the queue when its history line is written (a kill may
    // fall between the end and its log line; the line is then written at
    // the restart).
    for (int32_t n : acked) {
        const std::string id = host + "." + std::to_string(n) + " ";
        const bool done = qwtest::poll_until(
            [&] { return road.tree().read("spool/history").find(id) != std::string::npos; }, 60000 + 3000 * jobs, 50);
        EXPECT_TRUE(done) << id << "did not leave the queue";
    }
    std::set<int32_t> unique(acked.begin(), acked.end());
    EXPECT_EQ(unique.size(), acked.size()) << "a job number was acknowledged twice";
    // Jobs journaled whose acknowledgement a kill cut off run as well; no
    // step may run twice.
    std::map<std::string, int> ran;
    std::istringstream lines(road.tree().read("runs"));
    for (std::string line; std::getline(lines, line);) ++ran[line];
    for (const auto& r : ran) EXPECT_EQ(r.second, 1) << r.first << " was started more than once";
    const std::string history = road.tree().read("spool/history");
    for (int32_t n : acked) {
        const std::string id = host + "." + std::to_string(n);
        EXPECT_EQ(ran.count(id + ".0"), 1u) << id << " never ran";
        EXPECT_EQ(count_of(history, id + " "), 1) << id;
    }
}

}  // namespace

TEST(RoadCrash, JobsRunOnceThroughSchedulingDaemonKills) { road_campaign(16, 4, 3, false); }
TEST(RoadCrash, JobsRunOnceThroughCentralManagerKills) { road_campaign(16, 3, 3, true); }
TEST(RoadCrash, DISABLED_JobsRunOnceThroughTwentySchedulingDaemonKills) { road_campaign(120, 20, 8, false); }
TEST(RoadCrash, DISABLED_JobsRunOnceThroughTenCentralManagerKills) { road_campaign(120, 10, 8, true); }

