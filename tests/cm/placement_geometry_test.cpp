// Task-geometry placement on a small cluster, and the checked-machine
// state that every placement method consults.
#include <gtest/gtest.h>

#include "placement_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class GeometryTest : public PlacementTest {
protected:
    // A geometry step: one node per group with its task count; the rows
    // are the groups by descending task count, ties by node index.
    cmStep* geometry(const std::string& id, const std::vector<int>& tasks) {
        cmStep* s = step(id, tasks);
        s->extras().taskGeometry = string("{...}");
        std::vector<bool> taken(tasks.size(), false);
        for (size_t round = 0; round < tasks.size(); ++round) {
            int best = -1;
            for (size_t i = 0; i < tasks.size(); ++i)
                if (!taken[i] && (best < 0 || tasks[i] > tasks[best])) best = static_cast<int>(i);
            taken[best] = true;
            s->sched().geometry_order.insert(best);
        }
        return s;
    }
    static void qualifies(cmStep* s, cmMachine* m, int row) { s->sched().node_qualified[m->machine_number] = row; }

    int place(cmStep* s, Accumulator* acc, int whatfor = 0) {
        return with_step_lock(s, [&] { return hard_.schedule_by_task_geometry(s, acc, 0, whatfor); });
    }
};

// Each group gets its own machine, the largest group the first machine in
// server-path order, and the walk stops once every row has one.
TEST_F(GeometryTest, LargestGroupTakesTheFirstMachine) {
    auto ms = cluster("tg1-", {"a", "b", "c", "d"});
    cmStep* s = geometry("tg1.1.0", {2, 4, 1});
    for (cmMachine* m : ms) qualifies(s, m, 0);
    Accumulator acc(8);
    LogCapture log(D_NEGOTIATE);
    ASSERT_EQ(place(s, &acc), 0);
    using P = std::vector<std::vector<std::string>>;
    EXPECT_EQ(placed(&acc, 3), (P{{"tg1-b"}, {"tg1-a"}, {"tg1-c"}}));
    EXPECT_EQ(acc.taskCount(), 7);
    EXPECT_FALSE(log.contains("is looking at Machine tg1-d"));
}

// A machine that can serve only a later row waits as that row's candidate
// and fills it as soon as the rows above it are filled.
TEST_F(GeometryTest, CandidateFillsItsRowOnceTheTopRowIsFilled) {
    auto ms = cluster("tg2-", {"a", "b", "c"});
    cmStep* s = geometry("tg2.1.0", {3, 1});
    qualifies(s, ms[0], 1);
    qualifies(s, ms[1], 0);
    qualifies(s, ms[2], 0);
    Accumulator acc(4);
    LogCapture log(D_NEGOTIATE);
    ASSERT_EQ(place(s, &acc), 0);
    using P = std::vector<std::vector<std::string>>;
    EXPECT_EQ(placed(&acc, 2), (P{{"tg2-b"}, {"tg2-a"}}));
    EXPECT_FALSE(log.contains("is looking at Machine tg2-c"));
    // The candidate's allocation is in the run list and in the slot list:
    // the accumulator frees it once.
    EXPECT_EQ(acc.slot_list[1]->allocation, acc.run_list[1].get_head()->elem);
}

// A class that needs a master: only a master-exclusive machine takes node 0,
// at the head of its list and without tasks; no such machine, no placement.
TEST_F(GeometryTest, MasterNodeComesFromAMasterExclusiveMachine) {
    auto ms = cluster("tg3-", {"a", "m", "b"});
    ms[1]->master_node_exclusive = 1;
    cls_->flags |= ClassRec::REQUIRES_MASTER;
    cmStep* s = geometry("tg3.1.0", {1, 2, 2});
    for (cmMachine* m : ms) qualifies(s, m, 0);
    Accumulator acc(8);
    ASSERT_EQ(place(s, &acc), 0);
    using P = std::vector<std::vector<std::string>>;
    EXPECT_EQ(placed(&acc, 3), (P{{"tg3-m"}, {"tg3-a"}, {"tg3-b"}}));
    EXPECT_EQ(acc.taskCount(), 4);
    EXPECT_EQ(acc.master, 0);

    ms[1]->master_node_exclusive = 0;
    cmStep* s2 = geometry("tg3.2.0", {1, 2});
    for (cmMachine* m : ms) qualifies(s2, m, 0);
    Accumulator acc2(8);
    EXPECT_NE(place(s2, &acc2), 0);
    EXPECT_EQ(acc2.master, 1);
    EXPECT_EQ(acc2.run_list[0].get_count(), 0);
}

// Machines that fail the preferences are held back with their row and
// used only when preferred machines run out, for their row or a later one.
TEST_F(GeometryTest, HeldBackMachinesCompleteTheRows) {
    auto ms = cluster("tg4-", {"a", "b", "c"});
    ms[0]->cpus = 2;
    ms[1]->cpus = 8;
    ms[2]->cpus = 2;
    cmStep* s = geometry("tg4.1.0", {4, 2, 1});
    s->nodes.list().get_head()->elem->preferences = string("Cpus >= 8");
    for (cmMachine* m : ms) qualifies(s, m, 0);
    Accumulator acc(8);
    ASSERT_EQ(place(s, &acc), 0);
    using P = std::vector<std::vector<std::string>>;
    // a is held at row 0, b (preferred) fills row 0, c is held at row 1;
    // the held machines then take rows 1 and 2 in list order.
    EXPECT_EQ(placed(&acc, 3), (P{{"tg4-b"}, {"tg4-a"}, {"tg4-c"}}));
    EXPECT_EQ(acc.non_pref_list[0].get_count(), 0);
    EXPECT_EQ(acc.taskCount(), 7);

    // Nothing preferred and too few machines: not placed.
    cmStep* s2 = geometry("tg4.2.0", {1, 1, 1, 1});
    s2->nodes.list().get_head()->elem->preferences = string("Cpus >= 16");
    for (cmMachine* m : ms) qualifies(s2, m, 0);
    Accumulator acc2(8);
    EXPECT_EQ(place(s2, &acc2), -1);
}

// A failed attempt tells whether another fabric can help by each group's
// reusable machines; a machine found unusable is never offered again.
TEST_F(GeometryTest, FailedAttemptAndTheNextFabric) {
    auto ms = cluster("tg5-", {"a", "b"});
    ms[1]->set_flag(cmMachine::SERVERPATH_PENDING);  // fails the eligibility check
    cmStep* s = geometry("tg5.1.0", {2, 1});
    for (cmMachine* m : ms) qualifies(s, m, 0);
    Accumulator* first = new Accumulator(4);
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(place(s, first), -1);
        EXPECT_TRUE(log.contains("by_task_geo: Node 1 has 0 reusable machines, requires 1 as minimal."));
        EXPECT_TRUE(log.contains("No need to try next fabric."));
    }
    EXPECT_TRUE(first->unusable->test(ms[1]->machine_number));
    EXPECT_TRUE(first->reusable[0]->test(ms[0]->machine_number));

    // The next fabric inherits the maps: b is passed over for every row.
    Accumulator second(4);
    inherit(second, first, 2);
    SchedulingReasons::reasons.clear();
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(place(s, &second), -1);
    EXPECT_FALSE(log.contains("Checking resources on machine tg5-b"));
    EXPECT_TRUE(log.contains("Checking resources on machine tg5-a"));
}

// Choosing machines for a reservation: the reservation's machine index, no
// resource check, every machine that reaches the check marked reusable.
TEST_F(GeometryTest, ReservationSelectionChecksNoResources) {
    auto ms = cluster("tg6-", {"a", "b"}, 0);  // no free initiator anywhere
    cmStep* s = geometry("tg6.1.0", {2, 1});
    for (cmMachine* m : ms) qualifies(s, m, 0);
    Accumulator acc(4);
    EXPECT_EQ(place(s, &acc, 0), -1);
    Accumulator res(4);
    ASSERT_EQ(place(s, &res, 1), 0);
    using P = std::vector<std::vector<std::string>>;
    EXPECT_EQ(placed(&res, 2), (P{{"tg6-a"}, {"tg6-b"}}));
    EXPECT_TRUE(res.reusable[0]->test(ms[0]->machine_number));
    EXPECT_TRUE(res.reusable[1]->test(ms[1]->machine_number));
}

// The checked-machine state: first check, checked and not reusable,
// reusable, unusable.
TEST_F(GeometryTest, ReuseCheckStates) {
    auto ms = cluster("tg7-", {"a"});
    cmStep* s = geometry("tg7.1.0", {1, 1});
    Accumulator acc(2);
    acc.checkHistory[1] = new BitVector(record_env().next_machine_number, 0);
    acc.reusable[1] = new BitVector(record_env().next_machine_number, 0);
    acc.unusable = new BitVector(record_env().next_machine_number, 0);
    EXPECT_EQ(hard_.reuse_check(s, &acc, 1, ms[0]), 0);
    EXPECT_TRUE(acc.checkHistory[1]->test(ms[0]->machine_number));
    EXPECT_EQ(hard_.reuse_check(s, &acc, 1, ms[0]), -1);
    acc.reusable[1]->set(ms[0]->machine_number);
    EXPECT_EQ(hard_.reuse_check(s, &acc, 1, ms[0]), 1);
    acc.unusable->set(ms[0]->machine_number);
    EXPECT_EQ(hard_.reuse_check(s, &acc, 1, ms[0]), -2);
    // An unusable machine is unusable for every node.
    EXPECT_EQ(hard_.reuse_check(s, &acc, 0, ms[0]), -2);
}

// Candidates of a row stay within the row's distance from the top row,
// plus one.
TEST_F(GeometryTest, SlotListsStayWithinTheirBound) {
    auto ms = cluster("tg8-", {"a", "b", "c", "d", "e", "f", "g"});
    // Rows 0..3; no machine serves row 0, so every machine waits as a
    // candidate for row 3 (and rows 1, 2 keep theirs).
    cmStep* s = geometry("tg8.1.0", {4, 3, 2, 1});
    for (cmMachine* m : ms) qualifies(s, m, 3);
    Accumulator acc(8);
    EXPECT_EQ(place(s, &acc), -1);
    int in_list = 0;
    for (Slot* x = acc.slot_list[3]; x; x = x->next) ++in_list;
    EXPECT_EQ(in_list, 4);
    EXPECT_EQ(acc.num_slot[3], 4);
}

}  // namespace
