// Process tests of the external scheduler's start request under
// SCHEDULER_TYPE API: the central manager places nothing itself; a small
// scheduler on the command interface (qw_ext_scheduler) reads the idle steps
// and the machines and starts steps on the machines it chooses; refusals
// come back with their codes and change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"

#ifndef QW_EXT_SCHEDULER_PATH
#error "QW_EXT_SCHEDULER_PATH must name the external scheduler test program"
#endif

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::free_port;

constexpr int kNobody = 65534;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

qwtest::NegotiatorCluster::Options options() {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_external_start_test";
    o.schedd_listener = true;
    return o;
}

// One starter on this host, two initiators of its class: after one start
// the machine is busy by its starters, not by its class.
std::string admin() {
    return "localhost: type = machine\n"
           "No_Group: type = group\n"
           "alice: type = user\n"
           "small: type = class\n"
           "\twall_clock_limit = 600\n" +
           host_name() +
           ": type = machine\n"
           "\tmax_starters = 1\n"
           "\tclass = small(2)\n";
}

class ApiCluster : public qwtest::NegotiatorCluster {
public:
    ApiCluster() : NegotiatorCluster(admin(), config(), options()) {
        ::chmod(tree().dir().c_str(), 0755);
        ::chmod(tree().path("comm").c_str(), 0755);
        ::chmod(tree().path("Qwrt_config").c_str(), 0644);
        ::chmod(tree().path("Qwrt_admin").c_str(), 0644);
        EXPECT_TRUE(qwtest::socket_appears(tree().path("comm/Qwrt_negotiator_stream")));
        ::chmod(tree().path("comm/Qwrt_negotiator_stream").c_str(), 0777);
        ::mkdir(tree().path("out").c_str(), 0777);
        ::chmod(tree().path("out").c_str(), 0777);
        ::mkdir(tree().path("execute").c_str(), 0755);
        const std::string startd_config =
            tree().write("Qwrt_startd_config", tree().read("Qwrt_config") + "RELEASEDIR = " + tree().dir() +
                                                   "\nEXECUTE = " + tree().path("execute") + "\n");
        startd_.reset(new qwtest::DaemonProcess(QW_STARTD_PATH, {"-C", startd_config}, tree().path("startd.err")));
    }
    ~ApiCluster() { startd_.reset(); }

    CommandResult run(const std::vector<std::string>& args, int uid = -1) {
        return qwtest::run_command(QW_EXT_SCHEDULER_PATH, args, tree().path("Qwrt_config"), tree().path("out"), uid);
    }
    void feed(const std::vector<SchedPeer::JobSpec>& jobs) {
        ASSERT_EQ(peer->send_jobs(jobs), 1) << peer->journal().back();
        for (const auto& j : jobs)
            for (const auto& s : j.steps) wait_log("Step " + s.id + " added to global_steppath.");
    }

private:
    static std::string config() {
        std::ostringstream c;
        c << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_JOB D_MACHINE\n"
          << "SCHEDULER_TYPE = API\n"
          << "QWRT_ADMIN = root\n"
          << "MACHINE_UPDATE_INTERVAL = 300\n"
          << "STARTD_STREAM_PORT = " << free_port() << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 1\n";
        return c.str();
    }

    std::unique_ptr<qwtest::DaemonProcess> startd_;
};

}  // namespace

// The scheduler places the first idle step on the free machine and the
// central manager sends its start order, once; the central manager's own
// cycles start nothing.  Then every refusal, each with its code.
TEST(ExternalStartProcess, TheExternalSchedulerPlacesStepsAndRefusalsKeepTheirCodes) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    ApiCluster c;
    const std::string host = host_name();
    c.wait_log("Adding machine " + host + " to server list with priority ");
    // Steps of one node of one task (a step without nodes is answered 0 and
    // not started).
    auto one_task = [](const std::string& id) {
        SchedPeer::StepSpec s = qwtest::peer_step(id);
        s.tasks = 1;
        return s;
    };
    c.feed({qwtest::peer_job("localhost.1", {one_task("localhost.1.0")}),
            qwtest::peer_job("localhost.2", {one_task("localhost.2.0")})});

    // A non-administrator is refused before the step is looked at.
    CommandResult r = c.run({"start", "localhost.1.0", host}, kNobody);
    EXPECT_NE(r.out.find("start localhost.1.0 " + host + ": -7\n"), std::string::npos) << r.out << r.err;
    EXPECT_GE(count_of(c.wait_log("nobody not an adminstrator, job start command rejected."),
                       "nobody not an adminstrator, job start command rejected."),
              1);

    r = c.run({});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("start localhost.1.0 " + host + ": 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("no free machine for localhost.2.0"), std::string::npos) << r.out;
    ASSERT_TRUE(c.peer->wait_order("order 3 localhost.1.0")) << c.log();

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {{"start", "localhost.9.0", host}, -5, "Step localhost.9.0 not found by Start command."},
        {{"start", "localhost.1.0", host}, -9, "Step localhost.1.0 is not in a valid state to be started."},
        {{"start", "localhost.2.0", "nowhere.invalid"}, -10, "Cannot find machine nowhere.invalid."},
        // The stand-in's machine has no node daemon: not in the server list.
        {{"start", "localhost.2.0", "localhost"}, -10, "Machine localhost not available."},
        // One starter, in use by localhost.1.0.
        {{"start", "localhost.2.0", host}, -10, "busy: total_starters_inuse=1 max_starters=1"},
    };
    for (const Case& k : cases) {
        r = c.run(k.args);
        std::ostringstream expected;
        expected << "start " << k.args[1] << " " << k.args[2] << ": " << k.code << "\n";
        EXPECT_NE(r.out.find(expected.str()), std::string::npos) << r.out << r.err;
        EXPECT_GE(count_of(c.wait_log(k.logged), k.logged), 1) << k.logged;
    }
    // Nothing of the refusals started a step: one start order in all.
    EXPECT_EQ(count_of(c.log(), "Started step "), 1) << c.log();
    EXPECT_EQ(c.peer->orders().size() > 0, true);
    int starts = 0;
    for (const std::string& o : c.peer->orders()) starts += o.compare(0, 8, "order 3 ") == 0;
    EXPECT_EQ(starts, 1);

    // The machine of the started step is gone (qwcancel -f, listed twice):
    // its scheduling daemon gets one machine-down order naming it, and the
    // machine is taken down.
    r = qwtest::run_command(QW_CANCEL_PATH, {"-f", host, host}, c.tree().path("Qwrt_config"), c.tree().path("out"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(c.peer->wait_order("order 2 localhost.1.0 [" + host + "]")) << c.log();
    c.wait_log("Queued MachineDownCommand for step localhost.1.0 to localhost");
    EXPECT_EQ(count_of(c.log(), "cm_step localhost.1.0 added to to_be_added_steps"), 1);
    EXPECT_NE(c.log().find("Startd on machine " + host + " is down"), std::string::npos);
    EXPECT_TRUE(c.alive());
}
