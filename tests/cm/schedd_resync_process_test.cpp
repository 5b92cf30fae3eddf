// Process tests of the orders to a scheduling daemon: the real daemon on a
// scratch configuration whose SCHEDD_STREAM_PORT is a stand-in scheduling
// daemon's listener, which journals every order it gets.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "NegotiatorCluster.h"

namespace {

using qwtest::count_of;

const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "small: type = class\n"
    "alice: type = user\n"
    "No_Group: type = group\n";

// A daemon on a scratch tree; `peer` talks to it as the scheduling daemon
// of "localhost" and answers its orders.
class Cluster : public qwtest::NegotiatorCluster {
public:
    explicit Cluster(const std::string& extra)
        : NegotiatorCluster(kAdmin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE D_RESERVATION\n" + extra,
                            options()) {}
    ~Cluster() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "---- orders\n";
            for (const std::string& line : orders_seen_) std::cerr << line << "\n";
        }
    }

    // The order journal, kept for the failure report.
    std::vector<std::string> orders() {
        orders_seen_ = peer->orders();
        return orders_seen_;
    }

private:
    static Options options() {
        Options o;
        o.name = "qw_resync_test";
        o.schedd_listener = true;
        o.reset_peer = false;
        return o;
    }

    std::vector<std::string> orders_seen_;
};

// The position of the first order line that starts with prefix at or after
// from; -1 when there is none.
int find_order(const std::vector<std::string>& orders, const std::string& prefix, int from = 0) {
    for (int i = from; i < static_cast<int>(orders.size()); ++i)
        if (orders[i].compare(0, prefix.size(), prefix) == 0) return i;
    return -1;
}

SchedPeer::StepSpec step(const std::string& id, int64_t wall = 600) { return qwtest::peer_step(id, wall); }

SchedPeer::JobSpec job(const std::string& id, std::vector<SchedPeer::StepSpec> steps) {
    return qwtest::peer_job(id, std::move(steps));
}

}  // namespace

// A reset makes the central manager fetch the daemon's jobs (25) and then
// re-enable its queue (118); a daemon of an old protocol version gets no
// reservation order.  A later resend that no longer reports a step ends
// that step Terminated; the steps it reports keep their state.
TEST(ScheddResyncProcess, ResetResendsJobsAndSettlesUnreportedSteps) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    ASSERT_EQ(c.peer->reset(), 1);
    ASSERT_TRUE(c.peer->wait_order("order 118"));
    ASSERT_TRUE(c.peer->wait_order("eot"));
    std::vector<std::string> orders = c.orders();
    const int jobs_at = find_order(orders, "order 25");
    ASSERT_GE(jobs_at, 0);
    EXPECT_GT(find_order(orders, "order 118", jobs_at), jobs_at);
    EXPECT_EQ(find_order(orders, "order 131"), -1);
    std::string log = c.wait_log("SendAllReservations will not be sent to backlevel Schedd on localhost.");
    EXPECT_NE(log.find("Schedd on machine localhost is up"), std::string::npos);
    EXPECT_NE(log.find("Sent SEND_ALL_JOBS (25) to localhost"), std::string::npos);
    EXPECT_NE(log.find("SendAllReservations will not be sent to backlevel Schedd on localhost."), std::string::npos);

    ASSERT_EQ(c.peer->send_jobs({job("localhost.1", {step("localhost.1.0"), step("localhost.1.1")})}), 1)
        << c.peer->journal().back();
    c.wait_log("Step localhost.1.1 added to global_steppath.");
    // The daemon now reports the job with its first step only.
    c.peer->set_job_list({job("localhost.1", {step("localhost.1.0")})});
    ASSERT_EQ(c.peer->reset(), 1);
    ASSERT_TRUE(c.peer->wait_order("order 25", 2));
    log = c.wait_log("QW: Step localhost.1.1: state change");
    EXPECT_NE(log.find("Sent SEND_ALL_JOBS (25) to localhost"), std::string::npos);
    const size_t change = log.find("QW: Step localhost.1.1: state change");
    ASSERT_NE(change, std::string::npos) << "the unreported step was not settled";
    EXPECT_NE(log.substr(change, log.find('\n', change) - change).find("Terminated(new)"), std::string::npos);
    EXPECT_EQ(count_of(log, "QW: Step localhost.1.0: state change"), 0);
    EXPECT_TRUE(c.alive());
}

// A step the scheduler cannot serve is made Not Run and its daemon is told
// so with the step's messages.
TEST(ScheddResyncProcess, RefusedStepGetsNotRunWithItsMessages) {
    Cluster c("SCHEDULER_TYPE = 1\n");
    ASSERT_EQ(c.peer->reset(), 1);
    ASSERT_TRUE(c.peer->wait_order("order 118"));
    ASSERT_EQ(c.peer->send_jobs({job("localhost.3", {step("localhost.3.0", -1), step("localhost.3.1", 600)})}), 1);
    ASSERT_TRUE(c.peer->wait_order("order 65 localhost.3.0"));
    const std::vector<std::string> orders = c.orders();
    const int at = find_order(orders, "order 65 localhost.3.0");
    ASSERT_GE(at, 0);
    EXPECT_NE(orders[at].find("2544-851"), std::string::npos) << orders[at];
    EXPECT_EQ(find_order(orders, "order 65 localhost.3.1"), -1);
    // The intake notes the notice after queuing it, possibly after it went.
    const std::string log = c.wait_log("Sent JobNotRunCommand to schedd on localhost for step localhost.3.0");
    EXPECT_NE(log.find("Sent JobNotRunCommand to schedd on localhost for step localhost.3.0"), std::string::npos);
    EXPECT_NE(log.find("Sent JOB_NOTRUN (65) for localhost.3.0"), std::string::npos);
    EXPECT_TRUE(c.alive());
}

// A daemon that dies in the middle of the resend (it reads the order and
// drops the connection) is asked again while it counts as up; the second
// resend completes and the queue is re-enabled.
TEST(ScheddResyncProcess, DaemonDyingMidResendIsAskedAgain) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    c.peer->drop_next(25);
    ASSERT_EQ(c.peer->reset(), 1);
    ASSERT_TRUE(c.peer->wait_order("order 25 dropped"));
    ASSERT_TRUE(c.peer->wait_order("order 118", 1, 30000));
    const std::vector<std::string> orders = c.orders();
    const int dropped = find_order(orders, "order 25 dropped");
    const int again = find_order(orders, "order 25", dropped + 1);
    ASSERT_GT(again, dropped);
    EXPECT_EQ(orders[again], "order 25");
    EXPECT_GT(find_order(orders, "order 118", again), again);
    const std::string log = c.wait_log("Resending SendAllJobs to localhost");
    EXPECT_NE(log.find("Resending SendAllJobs to localhost"), std::string::npos);
    EXPECT_NE(log.find("Cannot receive Job from schedd"), std::string::npos);
    EXPECT_TRUE(c.alive());
}

// A daemon of version 132 and below opens the reservation exchange itself;
// the central manager answers with its reservations (none) and the end
// marker and takes the daemon's acknowledgement.
TEST(ScheddResyncProcess, ReservationSyncRequestIsServed) {
    Cluster c("SCHEDULER_TYPE = 0\n");
    ASSERT_EQ(c.peer->reset(), 1);
    ASSERT_EQ(c.peer->reservation_sync(), 1) << c.peer->journal().back();
    EXPECT_EQ(c.peer->journal().back(), "ReservationSync: 0 received");
    const std::string log = c.wait_log("RES_SYNC: Receiving acknowldegement from schedd.");
    EXPECT_EQ(count_of(log, "RES_SYNC: Error"), 0);
    EXPECT_TRUE(c.alive());
}
