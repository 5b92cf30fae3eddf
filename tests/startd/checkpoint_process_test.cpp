// Checkpoint orders on the node as the scheduling daemon sees them: an
// order for a step that does not run here is refused with its reason; an
// order for a running step goes to the step's starter, which (with no
// checkpoint library on this machine) does not take it, and the failure
// comes back as a refused start while the step runs on and a later order
// is taken again; the starter's updates reach the scheduling daemon.
#include <gtest/gtest.h>

#include "JobPeer.h"

using namespace jobtest;

namespace {

int send_ckpt_order(JobNode& node, const std::string& step, int32_t kind = CkptOrderParms::KIND_CKPT) {
    CkptOrderParms* order = new CkptOrderParms;
    order->get_ref(nullptr);
    order->stepId = step.c_str();
    order->reportHost = "127.0.0.1";
    order->kind = kind;
    const bool sent = send_one_way(node.tree.startd_port(), node.tree.key(), 94, [order](QwStream& s) {
        Element* e = order;
        return e->route(s) != 0;
    });
    order->rel_ref(nullptr);
    return sent;
}

// Sends one update to the node (one way).
void send_update(JobNode& node, const std::string& step, int32_t kind, int32_t value = 0) {
    CkptUpdateData* u = new CkptUpdateData;
    u->get_ref(nullptr);
    u->stepId = step.c_str();
    u->kind = kind;
    u->value = value;
    send_one_way(node.tree.startd_port(), node.tree.key(), 93, [u](QwStream& s) {
        Element* e = u;
        return e->route(s) != 0;
    });
    u->rel_ref(nullptr);
}

int start_errors(JobNode& node, const std::string& step, const std::string& text) {
    int n = 0;
    for (const Report& r : node.schedd.ckpt_updates())
        n += r.step == step && r.state == CkptUpdateData::START_ERROR && r.messages.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(NodeCheckpoint, OrdersForStepsNotRunningHereAreRefusedWithTheirReason) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    ASSERT_TRUE(send_ckpt_order(node, "k.9.0"));
    const Report refused = node.schedd.wait_for_ckpt("k.9.0", [](const Report&) { return true; });
    EXPECT_EQ(refused.state, CkptUpdateData::START_ERROR) << node.report();
    EXPECT_NE(refused.messages.find("Request to checkpoint job step k.9.0 is ignored because the job step is not "
                                    "running, current state = <unknown>."),
              std::string::npos)
        << refused.messages;
    // An abort for a step that is not here touches nothing and is not
    // answered.
    ASSERT_TRUE(send_ckpt_order(node, "k.9.0", CkptOrderParms::KIND_ABORT));
    EXPECT_TRUE(qwtest::log_shows(node.tree.log_path(), "k.9.0 Request to abort checkpoint operation is ignored")) << node.report();
    EXPECT_EQ(node.schedd.ckpt_updates().size(), 1u);
}

TEST(NodeCheckpoint, AnOrderTheStarterDoesNotTakeIsReportedAndTheStepRunsOn) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("k.1.0", "/bin/sleep", "600");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_EQ(node.schedd.wait_for("k.1.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
              Status::RUNNING)
        << node.report();

    const std::string failed = "2512-839 Request to checkpoint job step k.1.0 failed because the checkpoint order "
                               "cannot be sent to the Starter on node";
    ASSERT_TRUE(send_ckpt_order(node, "k.1.0"));
    EXPECT_TRUE(qwtest::poll_until([&] { return start_errors(node, "k.1.0", failed) == 1; }, 30000))
        << node.report();
    // The checkpoint is over: the next order is passed on again, not
    // refused as one already under way.
    ASSERT_TRUE(send_ckpt_order(node, "k.1.0"));
    EXPECT_TRUE(qwtest::poll_until([&] { return start_errors(node, "k.1.0", failed) == 2; }, 30000))
        << node.report();
    EXPECT_EQ(start_errors(node, "k.1.0", "already in progress"), 0);
    // The step was not ended by any of it.
    for (const Report& r : node.schedd.of("k.1.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;
}

TEST(NodeCheckpoint, TheStartersUpdatesReachTheSchedulingDaemon) {
    JobNode node;
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("k.2.0", "/bin/sleep", "600");
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_EQ(node.schedd.wait_for("k.2.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
              Status::RUNNING)
        << node.report();
    auto update = [&](int32_t kind, const char* step, const char* message, int32_t value = 0) {
        CkptUpdateData* u = new CkptUpdateData;
        u->get_ref(nullptr);
        u->stepId = step;
        u->kind = kind;
        u->message = message;
        u->value = value;
        int reply = -100;
        if (kind == CkptUpdateData::REQUEST) {
            reply = send_order(node.tree.startd_port(), node.tree.key(), 93, [u](QwStream& s) {
                Element* e = u;
                return e->route(s) != 0;
            });
        } else {
            send_one_way(node.tree.startd_port(), node.tree.key(), 93, [u](QwStream& s) {
                Element* e = u;
                return e->route(s) != 0;
            });
        }
        u->rel_ref(nullptr);
        return reply;
    };
    // A request is agreed to and stays on the node.
    EXPECT_EQ(update(CkptUpdateData::REQUEST, "k.2.0", ""), 1);
    // A start goes on as a start of the node's own that carries the
    // checkpoint's value (its start time).
    update(CkptUpdateData::START, "k.2.0", "started", 1234);
    EXPECT_EQ(node.schedd.wait_for_ckpt("k.2.0", [](const Report& r) { return r.state == CkptUpdateData::START; })
                  .exitStatus,
              1234)
        << node.report();
    update(CkptUpdateData::END, "k.2.0", "ended");
    // For a step that is not here nothing is passed on.
    update(CkptUpdateData::END, "k.8.0", "elsewhere");
    EXPECT_EQ(node.schedd.wait_for_ckpt("k.2.0", [](const Report& r) { return r.state == CkptUpdateData::END; }).messages,
              "ended")
        << node.report();
    EXPECT_TRUE(qwtest::log_shows(node.tree.log_path(), "CKPT_UPDATE: Step k.8.0 is not on this node")) << node.report();
    std::vector<int> kinds;
    for (const Report& r : node.schedd.ckpt_updates()) {
        EXPECT_EQ(r.step, "k.2.0");
        kinds.push_back(r.state);
    }
    EXPECT_EQ(kinds, (std::vector<int>{CkptUpdateData::START, CkptUpdateData::END}));
}

TEST(NodeCheckpoint, AnIntervalStepIsOrderedToCheckpointAgainAndAgain) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "CKPTGRID_ENABLEMENT = true\nMIN_CKPT_INTERVAL = 1\nMAX_CKPT_INTERVAL = 2\n");
    ASSERT_TRUE(node.ready) << node.report();
    StepPlan p = node.plan("k.3.0", "/bin/sleep", "600");
    p.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    ASSERT_EQ(node.start_step(p), 1) << node.report();
    ASSERT_EQ(node.schedd.wait_for("k.3.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
              Status::RUNNING)
        << node.report();
    // Each interval orders a checkpoint of the starter, which takes none
    // here; each failure starts the next interval.
    const std::string failed = "2512-839 Request to checkpoint job step k.3.0 failed";
    EXPECT_TRUE(qwtest::poll_until([&] { return start_errors(node, "k.3.0", failed) >= 3; }, 60000)) << node.report();
    for (const Report& r : node.schedd.of("k.3.0")) EXPECT_FALSE(Status::isTerminated(r.state)) << r.state;

    // A step that does not ask for intervals is never ordered.
    StepPlan q = node.plan("k.4.0", "/bin/sleep", "600");
    q.checkpoint = StepVars::CHECKPOINT_YES;
    ASSERT_EQ(node.start_step(q), 1) << node.report();
    ASSERT_EQ(node.schedd.wait_for("k.4.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
              Status::RUNNING);
    const int before = start_errors(node, "k.3.0", failed);
    EXPECT_TRUE(qwtest::poll_until([&] { return start_errors(node, "k.3.0", failed) >= before + 2; }, 60000));
    EXPECT_EQ(start_errors(node, "k.4.0", "2512-839"), 0);
}

TEST(NodeCheckpoint, ACheckpointOverItsTimeLimitsIsReportedToTheStepsLimits) {
    JobNode node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "CKPTGRID_ENABLEMENT = true\n");
    ASSERT_TRUE(node.ready) << node.report();
    // Soft below hard: the soft timer runs and falls due first; hard alone
    // (soft unset): only the hard one.
    struct Case {
        const char* step;
        int64_t hard, soft;
        const char* text;
    } const cases[] = {
        {"k.5.0", 600, 1, "exceeded the CHECKPOINT TIME limit of 1\n"},
        {"k.6.0", 2, -1, "exceeded the CHECKPOINT TIME limit of 2\n"},
    };
    for (const Case& c : cases) {
        StepPlan p = node.plan(c.step, "/bin/sleep", "600");
        p.checkpoint = StepVars::CHECKPOINT_YES;
        p.ckptHard = c.hard;
        p.ckptSoft = c.soft;
        ASSERT_EQ(node.start_step(p), 1) << node.report();
        ASSERT_EQ(node.schedd.wait_for(c.step, [](const Report& r) { return r.state == Status::RUNNING; }).state,
                  Status::RUNNING)
            << node.report();
        // An order takes the step's limits from its settings; the starter
        // does not take it.  A checkpoint then starts and does not end.
        ASSERT_TRUE(send_ckpt_order(node, c.step));
        ASSERT_TRUE(qwtest::poll_until([&] { return start_errors(node, c.step, "2512-839") == 1; }, 30000))
            << node.report();
        send_update(node, c.step, CkptUpdateData::START, 77);
        EXPECT_TRUE(qwtest::log_shows(node.tree.log_path(), c.text)) << c.step << "\n" << node.report();
    }
    EXPECT_FALSE(qwtest::log_shows(node.tree.log_path(), "exceeded the CHECKPOINT TIME limit of 600", 1, 100));
}
