// The node tree's reports as a parent node daemon takes them: a child's
// status (158) and accounting (160) lists for a step that runs here are
// answered 1 and collected; a report for a step this node does not run,
// with another dispatch time, with an empty list, naming a machine that is
// not one of the step's, or cut short is refused, and the node keeps
// serving.
#include <gtest/gtest.h>

#include <memory>

#include "JobPeer.h"
#include "model/MachineStatusList.h"

using namespace jobtest;

namespace {

const char* const CHILD = "child1.tree.example";

// A list of one machine's status, as a child sends it.
struct OneEntry {
    explicit OneEntry(const char* machine, int32_t state, int64_t utime = 0) {
        Machine* m = Machine::get_machine(machine);
        Status* st = new Status(machine);
        st->state = state;
        st->jobUtime = utime;
        MachineStatusSet::cursor_t c = nullptr;
        list.insert_last(m, st, c);
        m->rel_ref("test");
    }
    OneEntry() = default;
    MachineStatusSet list;
};

int send_status(JobNode& node, const std::string& step, int32_t dispatch, MachineStatusSet& list) {
    return send_order(node.tree.startd_port(), node.tree.key(), 158, [&](QwStream& s) {
        string id(step.c_str());
        // The report's record, then an empty one.
        return s.route(id) && s.route(dispatch) && list.route(s) && s.endofrecord(0);
    });
}

int send_acct(JobNode& node, const std::string& step, MachineStatusSet& list) {
    return send_order(node.tree.startd_port(), node.tree.key(), 160, [&](QwStream& s) {
        string id(step.c_str());
        return s.route(id) && list.route(s);
    });
}

bool shows(JobNode& node, const std::string& text, int times = 1) {
    return qwtest::log_shows(node.tree.log_path(), text, times, 20000);
}

class TreeReports : public ::testing::Test {
protected:
    TreeReports() : node("\tmax_starters = 8\n\tprestarted_starters = 0\n", "STARTD_DEBUG = D_STARTD D_FULLDEBUG\n") {}
    void SetUp() override {
        ASSERT_TRUE(node.ready) << node.report();
        StepPlan p = node.plan("t.1.0", "/bin/sleep", "600");
        p.otherMachines = {CHILD};
        ASSERT_EQ(node.start_step(p), 1) << node.report();
        ASSERT_EQ(node.schedd.wait_for("t.1.0", [](const Report& r) { return r.state == Status::RUNNING; }).state,
                  Status::RUNNING)
            << node.report();
    }
    JobNode node;
};

}  // namespace

TEST_F(TreeReports, AChildsStatusIsTakenAndItsCollectionCompletes) {
    OneEntry running(CHILD, Status::RUNNING);
    // Dispatch time 0 stands for any; so does the step's own.
    EXPECT_EQ(send_status(node, "t.1.0", 0, running.list), 1) << node.report();
    EXPECT_TRUE(shows(node, "H_STATUS_RECEIVE: Received valid status for step t.1.0")) << node.report();
    // A step started by its scheduling daemon has no children and no
    // parent: the child's report completes the collection, which has
    // nowhere to go up to.
    EXPECT_TRUE(shows(node, "H_STATUS_RECEIVE: Status updates from all children are received.")) << node.report();
    EXPECT_TRUE(shows(node, "H_STATUS_SEND: The parent node is NOT assigned.")) << node.report();

    OneEntry again(CHILD, Status::RUNNING);
    EXPECT_EQ(send_status(node, "t.1.0", 1000, again.list), 1) << node.report();
    EXPECT_TRUE(shows(node, "H_STATUS_SEND: The parent node is NOT assigned.", 2)) << node.report();
}

TEST_F(TreeReports, RefusedStatusReportsLeaveTheNodeServing) {
    struct Case {
        const char* what;
        std::string step;
        int32_t dispatch;
        const char* machine;  // null: an empty list
        int answer;
        const char* log;
    };
    const Case cases[] = {
        {"unknown step", "t.9.0", 0, CHILD, -1, "H_STATUS_RECEIVE: Could not find StartdStep for t.9.0"},
        {"unknown step, a machine of no step", "t.9.0", 0, "stranger.tree.example", -1, nullptr},
        {"other dispatch time", "t.1.0", 999, CHILD, -1, "does not match the step dispatch time"},
        {"empty list", "t.1.0", 0, nullptr, -1, nullptr},
    };
    for (const Case& k : cases) {
        std::unique_ptr<OneEntry> entry(k.machine ? new OneEntry(k.machine, Status::RUNNING) : new OneEntry);
        EXPECT_EQ(send_status(node, k.step, k.dispatch, entry->list), k.answer) << k.what;
        if (k.log) {
            EXPECT_TRUE(shows(node, k.log)) << k.what << "\n" << node.report();
        }
    }
    EXPECT_FALSE(qwtest::count_of(node.tree.log(), "Received valid status") > 0) << node.report();

    // A machine that is not one of the step's: the list is not read, no
    // answer comes.
    OneEntry stranger("stranger.tree.example", Status::RUNNING);
    EXPECT_EQ(send_status(node, "t.1.0", 0, stranger.list), -100);
    EXPECT_TRUE(shows(node, "H_STATUS_RECEIVE: Error receiving step t.1.0 (dispatched at")) << node.report();
    // Cut short after the dispatch time.
    EXPECT_EQ(send_order(node.tree.startd_port(), node.tree.key(), 158,
                         [](QwStream& s) {
                             string id("t.1.0");
                             int32_t dispatch = 0;
                             return s.route(id) && s.route(dispatch);
                         }),
              -100);
    EXPECT_TRUE(shows(node, "H_STATUS_RECEIVE: Error receiving step t.1.0 (dispatched at", 2)) << node.report();

    // The node still takes a good report.
    OneEntry good(CHILD, Status::RUNNING);
    EXPECT_EQ(send_status(node, "t.1.0", 0, good.list), 1) << node.report();
}

TEST_F(TreeReports, AChildsAccountingIsTakenForAKnownStepOnly) {
    OneEntry usage(CHILD, Status::RUNNING, 250000);
    EXPECT_EQ(send_acct(node, "t.1.0", usage.list), 1) << node.report();
    EXPECT_TRUE(shows(node, "H_ACCT_RECEIVE: Accounting update is received from all children.")) << node.report();
    EXPECT_TRUE(shows(node, "H_ACCT_SEND: The parent node is NOT assigned.")) << node.report();

    OneEntry other(CHILD, Status::RUNNING);
    EXPECT_EQ(send_acct(node, "t.9.0", other.list), -1) << node.report();
    OneEntry stranger("stranger.tree.example", Status::RUNNING);
    EXPECT_EQ(send_acct(node, "t.1.0", stranger.list), -100);
    EXPECT_TRUE(shows(node, "H_ACCT_RECEIVE: Error receiving step t.1.0 accounting")) << node.report();
    OneEntry good(CHILD, Status::RUNNING);
    EXPECT_EQ(send_acct(node, "t.1.0", good.list), 1) << node.report();
}
