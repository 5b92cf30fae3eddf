// The central manager deciding for real: a node daemon advertises one
// machine of four initiators, a stand-in scheduling daemon sends twenty
// one-step jobs and plays the daemon's listening side, and the central
// manager orders the steps started (code 3) on that machine, never more
// than four at once, each once, as the stand-in reports them complete.
// With two floating licences in the cluster and a licence asked by every
// step, never more than two run at once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "NegotiatorCluster.h"
#include "SchedPeer.h"

namespace {

using qwtest::free_port;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

qwtest::NegotiatorCluster::Options options() {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_dispatch_test";
    o.schedd_listener = true;
    return o;
}

std::string admin() {
    return "localhost: type = machine\n"
           "No_Group: type = group\n"
           "small: type = class\n"
           "\twall_clock_limit = 600\n" +
           host_name() +
           ": type = machine\n"
           "\tmax_starters = 4\n"
           "\tclass = small(4)\n";
}

// The central manager with the stand-in and a node daemon on the same
// configuration.
class Dispatching : public qwtest::NegotiatorCluster {
public:
    // extra: more configuration lines.
    explicit Dispatching(const std::string& extra = "")
        : NegotiatorCluster(admin(), config() + extra, options()) {
        // The node daemon reads the same configuration with its own
        // directories added.
        ::mkdir(tree().path("execute").c_str(), 0755);
        const std::string startd_config =
            tree().write("Qwrt_startd_config", tree().read("Qwrt_config") + "RELEASEDIR = " + tree().dir() +
                                                   "\nEXECUTE = " + tree().path("execute") + "\n");
        startd_.reset(
            new qwtest::DaemonProcess(QW_STARTD_PATH, {"-C", startd_config}, tree().path("startd.err")));
    }
    ~Dispatching() { startd_.reset(); }

    // The step ids of the start orders received so far, in order.
    std::vector<std::string> started() const {
        std::vector<std::string> ids;
        for (const std::string& line : peer->orders())
            if (line.compare(0, 8, "order 3 ") == 0) ids.push_back(line.substr(8));
        return ids;
    }

private:
    static std::string config() {
        std::ostringstream c;
        c << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MACHINE\n"
          << "SCHEDULER_TYPE = HOLD_AND_DEFER\n"
          << "MACHINE_UPDATE_INTERVAL = 300\n"
          << "MACHPRIO = 0 - (LoadAvg)\n"
          << "SYSPRIO = 0\n"
          << "STARTD_STREAM_PORT = " << free_port() << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 1\n";
        return c.str();
    }

    std::unique_ptr<qwtest::DaemonProcess> startd_;
};

// Sends the jobs and plays the daemon until every one has completed: the
// stand-in completes the oldest running step only once at_once run (or the
// steps left are fewer), so a start past at_once would be seen.  Every
// step must be ordered started once and only once.
void run_to_completion(Dispatching& d, const std::vector<SchedPeer::JobSpec>& jobs, int at_once) {
    const int count = static_cast<int>(jobs.size());
    ASSERT_EQ(d.peer->send_jobs(jobs), 1) << d.log();
    std::set<std::string> completed;
    size_t seen = 0;
    while (static_cast<int>(completed.size()) < count) {
        const int running_expected = std::min<int>(at_once, count - static_cast<int>(completed.size()));
        const int orders_expected = static_cast<int>(completed.size()) + running_expected;
        ASSERT_TRUE(d.peer->wait_order("order 3 ", orders_expected, 60000))
            << "completed " << completed.size() << "\n" << d.log();
        const std::vector<std::string> ids = d.started();
        ASSERT_LE(static_cast<int>(ids.size()) - static_cast<int>(completed.size()), at_once) << d.log();
        // Every step the stand-in was told to start is reported started and
        // then complete; the oldest running one ends first.
        for (; seen < ids.size(); ++seen) EXPECT_EQ(d.peer->report(9, ids[seen], d.peer->dispatch_time(ids[seen])), 1) << ids[seen];
        std::string oldest;
        for (const std::string& id : ids)
            if (!completed.count(id)) {
                oldest = id;
                break;
            }
        ASSERT_FALSE(oldest.empty());
        EXPECT_EQ(d.peer->report(10, oldest, d.peer->dispatch_time(oldest), 0), 1) << oldest << "\n" << d.log();
        completed.insert(oldest);
    }

    const std::vector<std::string> ids = d.started();
    EXPECT_EQ(static_cast<int>(ids.size()), count) << d.log();
    std::map<std::string, int> times;
    for (const std::string& id : ids) ++times[id];
    for (const SchedPeer::JobSpec& j : jobs) EXPECT_EQ(times[j.id + ".0"], 1) << j.id << ".0";
    EXPECT_TRUE(d.alive());
}

std::vector<SchedPeer::JobSpec> one_step_jobs(int count, const char* resource = nullptr) {
    std::vector<SchedPeer::JobSpec> jobs;
    for (int i = 1; i <= count; ++i) {
        const std::string id = "localhost." + std::to_string(i);
        SchedPeer::StepSpec step = qwtest::peer_step(id + ".0");
        if (resource) step.resources = {{resource, 1}};
        jobs.push_back(qwtest::peer_job(id, {step}));
    }
    return jobs;
}

}  // namespace

// Twenty jobs, four initiators: the central manager fills the four, and
// each completion report frees one initiator for the next step.
TEST(DispatchProcess, TwentyStepsOnFourInitiatorsStartOnceEachAtMostFourAtATime) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    Dispatching d;
    d.wait_log("Adding machine " + host_name() + " to server list with priority ");
    run_to_completion(d, one_step_jobs(20), 4);
}

// Two licences of the cluster's own, four initiators: the licences bound
// the steps running, and each completion gives one back for the next.
TEST(DispatchProcess, TwoFloatingLicencesLetAtMostTwoStepsRunOnFourInitiators) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    // A machine that turned a step down for want of a licence looks at the
    // class again at the next cycle.
    Dispatching d("FLOATING_RESOURCES = Licenses(2)\nNEGOTIATOR_RESCAN_QUEUE = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n");
    d.wait_log("Adding machine " + host_name() + " to server list with priority ");
    run_to_completion(d, one_step_jobs(6, "Licenses"), 2);
}
