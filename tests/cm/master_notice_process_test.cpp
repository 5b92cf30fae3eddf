// Process tests of the central manager's start-up notice to the master
// daemon of its machine.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "NegotiatorCluster.h"

namespace {

using qwtest::count_of;

const char* const kAdmin =
    "localhost: type = machine\n"
    "small: type = class\n"
    "alice: type = user\n"
    "No_Group: type = group\n";

const char* const kConfig = "SCHEDULER_TYPE = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n";

}  // namespace

// The notice (67) reaches the master daemon's stream port once the daemon
// listens.
TEST(MasterNoticeProcess, StartUpNoticeReachesTheMaster) {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_master_notice_test";
    o.master_listener = true;
    o.reset_peer = false;
    qwtest::NegotiatorCluster c(kAdmin, kConfig, o);
    ASSERT_TRUE(c.peer->wait_order("order 67")) << c.log();
    EXPECT_TRUE(c.alive());
}

// Without a master daemon the central manager starts, works and ends on
// SIGTERM as it does with one: the notice waits on its queue.
TEST(MasterNoticeProcess, MissingMasterHurtsNeitherStartNorShutdown) {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_master_notice_test";
    o.master_port = qwtest::free_port();
    qwtest::NegotiatorCluster c(kAdmin, kConfig, o);
    ASSERT_EQ(c.peer->send_jobs({qwtest::peer_job("localhost.1", {qwtest::peer_step("localhost.1.0")})}), 1);
    const std::string log = c.wait_log("Step localhost.1.0 added to global_steppath.");
    ASSERT_EQ(count_of(log, "Step localhost.1.0 added to global_steppath."), 1);
    c.daemon().signal(SIGTERM);
    EXPECT_EQ(c.daemon().wait(15000), 0) << c.log();
}
