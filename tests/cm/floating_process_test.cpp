// The cluster's floating resources with the real central manager: a node
// daemon advertises one machine of four initiators, the cluster has two
// licences, and a stand-in scheduling daemon sends six one-step jobs that
// each ask for a licence.  The central manager never has more than two
// started at once, starts each once, and every completion report gives a
// licence back for the next step.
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
    o.name = "qw_floating_test";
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

class Licensed : public qwtest::NegotiatorCluster {
public:
    Licensed() : NegotiatorCluster(admin(), config(), options()) {
        ::mkdir(tree().path("execute").c_str(), 0755);
        const std::string startd_config =
            tree().write("Qwrt_startd_config", tree().read("Qwrt_config") + "RELEASEDIR = " + tree().dir() +
                                                   "\nEXECUTE = " + tree().path("execute") + "\n");
        startd_.reset(new qwtest::DaemonProcess(QW_STARTD_PATH, {"-C", startd_config}, tree().path("startd.err")));
    }
    ~Licensed() { startd_.reset(); }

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
          << "FLOATING_RESOURCES = Licenses(2)\n"
          // A machine that turned a step down for its licence looks at the
          // class again at the next cycle.
          << "NEGOTIATOR_RESCAN_QUEUE = 1\n"
          << "NEGOTIATOR_MAX_CYCLE_DELAY = 2\n"
          << "MACHINE_UPDATE_INTERVAL = 300\n"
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

}  // namespace

TEST(FloatingResourcesProcess, TwoLicencesLetAtMostTwoStepsRunOnFourInitiators) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    Licensed d;
    d.wait_log("Adding machine " + host_name() + " to server list with priority ");

    const int kJobs = 6;
    const int kLicences = 2;
    std::vector<SchedPeer::JobSpec> jobs;
    for (int i = 1; i <= kJobs; ++i) {
        const std::string id = "localhost." + std::to_string(i);
        SchedPeer::StepSpec step = qwtest::peer_step(id + ".0");
        step.resources = {{"Licenses", 1}};
        jobs.push_back(qwtest::peer_job(id, {step}));
    }
    ASSERT_EQ(d.peer->send_jobs(jobs), 1) << d.log();

    // The stand-in completes the oldest running step only once as many run
    // as there are licences (or the steps left are fewer), so a start past
    // the licences would be seen.
    std::set<std::string> completed;
    size_t seen = 0;
    while (static_cast<int>(completed.size()) < kJobs) {
        const int running_expected = std::min<int>(kLicences, kJobs - static_cast<int>(completed.size()));
        const int orders_expected = static_cast<int>(completed.size()) + running_expected;
        ASSERT_TRUE(d.peer->wait_order("order 3 ", orders_expected, 60000))
            << "completed " << completed.size() << "\n" << d.log();
        const std::vector<std::string> ids = d.started();
        ASSERT_LE(static_cast<int>(ids.size()) - static_cast<int>(completed.size()), kLicences) << d.log();
        for (; seen < ids.size(); ++seen)
            EXPECT_EQ(d.peer->report(9, ids[seen], d.peer->dispatch_time(ids[seen])), 1) << ids[seen];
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
    EXPECT_EQ(static_cast<int>(ids.size()), kJobs) << d.log();
    std::map<std::string, int> times;
    for (const std::string& id : ids) ++times[id];
    for (int i = 1; i <= kJobs; ++i)
        EXPECT_EQ(times["localhost." + std::to_string(i) + ".0"], 1) << "localhost." << i << ".0";
    EXPECT_TRUE(d.alive());
}
