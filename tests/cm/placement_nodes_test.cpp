// Node-count placement on a small cluster: node minimums and maximums,
// master machines, preferences, task limits, reservation selection and
// the reuse of machine checks on a later fabric.
#include <gtest/gtest.h>

#include "model/UserRec.h"
#include "placement_fixture.h"

namespace {

using P = std::vector<std::vector<std::string>>;

class NodesTest : public PlacementTest {
protected:
    int place(cmStep* s, Accumulator* acc, int whatfor = 0) {
        return with_step_lock(s, [&] { return hard_.schedule_by_nodes(s, acc, 0, whatfor); });
    }
};

// Too few usable machines for the nodes' minimums (the union of their
// vectors counts) ends the attempt before any machine is locked.
TEST_F(NodesTest, TooFewUsableMachinesRejectBeforeTheWalk) {
    auto ms = cluster("nc1-", {"a", "b", "c"});
    struct Case {
        std::vector<int> min;
        std::vector<std::vector<cmMachine*>> usable;
        int available, needed;
    } cases[] = {
        {{2}, {{ms[0]}}, 1, 2},
        {{2, 2}, {{ms[0], ms[1], ms[2]}, {ms[0], ms[1], ms[2]}}, 3, 4},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmStep* s = step("nc1." + std::to_string(++k) + ".0", std::vector<int>(c.min.size(), 1), c.min);
        for (size_t i = 0; i < c.usable.size(); ++i) usable(s, static_cast<int>(i), c.usable[i]);
        SchedulingReasons::reasons.clear();
        Accumulator acc(4);
        LogCapture log(D_LOCKING);
        EXPECT_EQ(place(s, &acc), -1);
        const std::string text = "Not enough machines to start step " + std::string(s->id().chars()) +
                                 ", available = " + std::to_string(c.available) +
                                 ", needed = " + std::to_string(c.needed) + "\n";
        ASSERT_NE(result_.globalResult(), nullptr);
        EXPECT_EQ(result_.globalResult()->code, 709);
        EXPECT_EQ(std::string(result_.globalResult()->text.chars()), text);
        EXPECT_TRUE(has_reason(text));
        EXPECT_FALSE(log.contains("Requesting lock for machine"));
    }
}

// Each machine goes to the first node that still needs one; the walk ends
// once every node has its maximum, or falls back on the minimums.
TEST_F(NodesTest, MachinesFillTheNodesInOrder) {
    auto ms = cluster("nc2-", {"a", "b", "c"});
    struct Case {
        const char* what;
        std::vector<int> min, max;
        std::vector<cmMachine*> usable;  // for every node
        P expect;
    } cases[] = {
        {"two single nodes", {1, 1}, {1, 1}, {ms[0], ms[1], ms[2]}, {{"nc2-a"}, {"nc2-b"}}},
        {"one node up to four on two machines", {1}, {4}, {ms[0], ms[1]}, {{"nc2-a", "nc2-b"}}},
        {"two nodes, the second wide", {1, 1}, {1, 3}, {ms[0], ms[1], ms[2]}, {{"nc2-a"}, {"nc2-b", "nc2-c"}}},
    };
    int k = 0;
    for (const Case& c : cases) {
        cmStep* s = step("nc2." + std::to_string(++k) + ".0", std::vector<int>(c.min.size(), 1), c.min, c.max);
        for (size_t i = 0; i < c.min.size(); ++i) usable(s, static_cast<int>(i), c.usable);
        Accumulator acc(4);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(place(s, &acc), 0) << c.what;
        EXPECT_EQ(placed(&acc, static_cast<int>(c.min.size())), c.expect) << c.what;
        if (k == 1) {
            EXPECT_FALSE(log.contains("looking at Machine nc2-c")) << c.what;
        }
    }
}

// A class that needs a master: a master-exclusive machine serves node 0
// only, at the head of its list and without tasks; without one the step is
// never placed.
TEST_F(NodesTest, MasterMachineServesNodeZeroOnly) {
    auto ms = cluster("nc3-", {"a", "m", "b"});
    ms[1]->master_node_exclusive = 1;
    cls_->flags |= ClassRec::REQUIRES_MASTER;
    cmStep* s = step("nc3.1.0", {1, 2}, {2, 1}, {2, 1});
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 2), (P{{"nc3-m", "nc3-a"}, {"nc3-b"}}));
    EXPECT_EQ(acc.taskCount(), 3);  // a's 1 and b's 2; the master's none

    ms[1]->master_node_exclusive = 0;
    cmStep* s2 = step("nc3.2.0", {1}, {1}, {1});
    Accumulator acc2(4);
    EXPECT_NE(place(s2, &acc2), 0);
    EXPECT_EQ(acc2.master, 1);
}

// Machines that fail the preferences are held back and used first to
// bring the nodes to their minimum, then towards their maximum.
TEST_F(NodesTest, HeldBackMachinesReachTheMinimumsFirst) {
    auto ms = cluster("nc4-", {"a", "b", "c", "d"});
    const int cpus[] = {2, 8, 2, 2};
    for (int i = 0; i < 4; ++i) ms[i]->cpus = cpus[i];
    cmStep* s = step("nc4.1.0", {1, 1}, {2, 1}, {3, 2});
    s->nodes.list().get_head()->elem->preferences = string("Cpus >= 8");
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc), 0);
    // b is the one preferred machine (node 0); a, c, d are held for both
    // nodes.  Minimums: node 0 takes a, node 1 takes c; then node 0 grows
    // to its maximum with d, never with c, which node 1 has.
    EXPECT_EQ(placed(&acc, 2), (P{{"nc4-b", "nc4-a", "nc4-d"}, {"nc4-c"}}));
    EXPECT_EQ(placed(&acc, 2, false, true), (P{{}, {}}));
}

// A task limit is checked for nodes whose count may vary: the first
// machine that would exceed it ends the walk.
TEST_F(NodesTest, TaskLimitEndsTheWalk) {
    cluster("nc5-", {"a", "b"});
    struct Case {
        int32_t* limit;
        ResourceAmount<int>* counter;
        const char* reason;
    } cases[] = {
        {&user_->max_total_tasks, &user_->cur_total_tasks,
         "max_total_tasks(8) exceeded for user alice. 6 in use, 0 already assigned, 3 additional for this "
         "assignment.\n"},
        // The user's limit in the class "small" is 8 by the configuration.
        {nullptr, &user_->get_uclass(cls_)->tasks_in_use,
         "max_total_tasks(8) exceeded for class small and user alice. 6 in use, 0 already assigned, 3 additional for "
         "this assignment.\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        if (c.limit) *c.limit = 8;
        c.counter->increaseReal(6);
        cmStep* s = step("nc5." + std::to_string(++k) + ".0", {3}, {1}, {2});
        SchedulingReasons::reasons.clear();
        Accumulator acc(4);
        EXPECT_NE(place(s, &acc), 0) << c.reason;
        EXPECT_TRUE(has_reason(c.reason)) << c.reason;
        EXPECT_EQ(acc.run_list[0].get_count(), 0);

        // min == max: not checked here.
        cmStep* s2 = step("nc5." + std::to_string(k) + ".1", {3}, {1}, {1});
        Accumulator acc2(4);
        EXPECT_EQ(place(s2, &acc2), 0) << c.reason;
        c.counter->decreaseReal(6);
        if (c.limit) *c.limit = -1;
    }
}

// Choosing machines for a reservation: no resources checked, the step's
// task ceiling stops the node's growth.
TEST_F(NodesTest, ReservationSelectionKeepsToTheTaskCeiling) {
    cluster("nc6-", {"a", "b", "c"}, 0);
    cmStep* s = step("nc6.1.0", {2}, {1}, {3});
    s->sched().max_cluster_tasks = 4;
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc, 1), 0);
    EXPECT_EQ(placed(&acc, 1), (P{{"nc6-a", "nc6-b"}}));
    EXPECT_TRUE(has_reason("assigned_tasks(6) exceeded max_cluster_tasks(4). Break.\n"));
}

// A machine that left the server path since the last placement is not
// offered again.
TEST_F(NodesTest, MachineOffThePathIsNotOffered) {
    auto ms = cluster("nc9-", {"a", "b", "c"});
    cmStep* s = step("nc9.1.0", {1}, {2}, {2});
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 1), (P{{"nc9-a", "nc9-b"}}));
    process_.serverpath.do_dequeue(ms[0]);
    Accumulator again(4);
    ASSERT_EQ(place(s, &again), 0);
    EXPECT_EQ(placed(&again, 1), (P{{"nc9-b", "nc9-c"}}));
}

// An attempt with fewer per-node entries than the step has nodes places
// nothing, whatever the method, and touches nothing beyond its entries.
TEST_F(NodesTest, AttemptTooSmallForTheStepPlacesNothing) {
    cluster("nc10-", {"a", "b", "c"});
    cmStep* s = step("nc10.1.0", {1, 1, 1});
    s->sched().host_list.insert(string("nc10-a"));
    s->sched().host_list.insert(string("nc10-b"));
    s->sched().host_list.insert(string("nc10-c"));
    for (int i = 0; i < 3; ++i) s->sched().geometry_order.insert(i);
    int (Hard::*methods[])(cmStep*, Accumulator*, unsigned long long, int) = {
        &Hard::schedule_by_nodes, &Hard::schedule_by_task_geometry, &Hard::schedule_by_blocking,
        &Hard::schedule_by_packing, &Hard::schedule_by_hostlist};
    for (auto method : methods) {
        Accumulator acc(2);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(with_step_lock(s, [&] { return (hard_.*method)(s, &acc, 0, 0); }), -1);
        EXPECT_TRUE(log.contains("Step nc10.1.0 has 3 nodes; its placement holds 2."));
        EXPECT_EQ(acc.run_list[0].get_count() + acc.run_list[1].get_count(), 0);
    }
}

// Machines whose virtual-preemption count is not 0 are tried first.
TEST_F(NodesTest, MachinesBeingPreemptedComeFirst) {
    auto ms = cluster("nc7-", {"a", "b", "c"});
    ms[2]->virtual_preempt_count = 1;
    cmStep* s = step("nc7.1.0", {1}, {2}, {2});
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 1), (P{{"nc7-c", "nc7-a"}}));
}

// On a later fabric a machine found unusable is passed over, one not
// reusable for a node is not checked for it again, a reusable one is
// checked again as a reuse.
TEST_F(NodesTest, LaterFabricReusesTheChecks) {
    auto ms = cluster("nc8-", {"a", "b", "c"}, 2);
    ms[0]->set_flag(cmMachine::SERVERPATH_PENDING);
    cmStep* s = step("nc8.1.0", {2, 4}, {1, 1}, {1, 1});
    Accumulator* first = new Accumulator(4);
    EXPECT_EQ(place(s, first), -1);  // node 1 needs 4 initiators: no machine has them
    EXPECT_TRUE(first->unusable->test(ms[0]->machine_number));
    EXPECT_TRUE(first->reusable[0]->test(ms[1]->machine_number));
    EXPECT_FALSE(first->reusable[1]->test(ms[2]->machine_number));
    EXPECT_TRUE(first->checkHistory[1]->test(ms[2]->machine_number));

    Accumulator second(4);
    inherit(second, first, 2);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(place(s, &second), -1);
    EXPECT_FALSE(log.contains("Checking resources on machine nc8-a"));
    // b is checked for node 0 again (a reuse); c for node 1 is not.
    EXPECT_EQ(log.count("Checking resources on machine nc8-b"), 1);
    EXPECT_EQ(log.count("Checking resources on machine nc8-c"), 0);
}

// A machine without the free amount the node itself needs (once per
// machine, beside its tasks' needs) is passed over for the next one.
TEST_F(NodesTest, AMachineShortOfTheNodesOwnNeedIsPassedOver) {
    auto ms = cluster("nc9-", {"a", "b", "c"});
    for (cmMachine* m : ms) m->addResource(string("Scratch"), 100, 100);
    // Another step holds half of b's.
    ms[1]->consumable_used["Scratch"].increaseReal(50);
    cmStep* s = step("nc9.1.0", {2}, {2}, {2});
    s->nodes.list().get_head()->elem->addResourceReq(string("Scratch"), 80);
    Accumulator acc(4);
    ASSERT_EQ(place(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 1), (P{{"nc9-a", "nc9-c"}}));
    EXPECT_TRUE(has_reason("Machine nc9-b does not have enough consumable resources.\n"));
    ms[1]->consumable_used["Scratch"].decreaseReal(50);
}

}  // namespace
