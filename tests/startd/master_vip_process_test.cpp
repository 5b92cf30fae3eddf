// The master virtual address of a parallel checkpoint-grid step on a node
// whose host is not a network namespace of its own (the machine's own, as
// this test runs): the address cannot be added, and the node says why and
// takes the failure road of the start (the step is rejected), but does
// not drain the node for it.  Where it can be added: tests/netcluster (NetVip.*).
#include <gtest/gtest.h>

#include "JobPeer.h"
#include "vipaddr.h"

using namespace jobtest;

TEST(NodeMasterAddress, AHostThatMayNotTakeTheAddressRejectsTheStepAndSaysWhy) {
    std::string why;
    if (qwvip::permitted(why)) GTEST_SKIP() << "this test runs in a network namespace of its own";
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n",
                 "CKPTGRID_ENABLEMENT = true\nSTARTD_DEBUG = D_CKPT D_JOB\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("v.1.0", "/bin/sleep", "300");
    p.checkpoint = StepVars::CHECKPOINT_YES;
    p.ckptVip = "10.9.0.7";
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    const Report r = node.schedd.final_of("v.1.0");
    EXPECT_EQ(r.state, Status::REJECTED) << r.messages << node.report();
    EXPECT_NE(r.messages.find("Startd unable to start Starter process."), std::string::npos) << r.messages;
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "Master VIP is 10.9.0.7.")) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon, "PRX Hostname is " + this_host() + ".")) << node.report();
    EXPECT_TRUE(log_shows(node.tree, *node.daemon,
                          "2512-020 Internal error: Cannot add the address to this host: this host is not a "
                          "network namespace of its own"))
        << node.report();
    // The node is not drained for it: the next step runs.
    ASSERT_EQ(node.start_step(node.plan("v.2.0", "/bin/true")), 1) << node.report();
    EXPECT_EQ(node.schedd.final_of("v.2.0").state, Status::COMPLETED) << node.report();
    EXPECT_EQ(node.tree.log().find("the node is drained"), std::string::npos) << node.report();
    // Nothing was made in the machine's namespace.
    std::vector<std::string> held;
    EXPECT_EQ(qwvip::list(held, why), 0) << why;
    EXPECT_TRUE(held.empty());
}
