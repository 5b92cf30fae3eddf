// Blocking and packing placement on a small cluster: the blocks handed out
// sweep by sweep, the packing by free slots, and what a failed attempt
// tells the driver.
#include <gtest/gtest.h>

#include "model/cmReservation.h"
#include "model/StepVars.h"
#include "placement_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

using P = std::vector<std::vector<std::string>>;

class TasksTest : public PlacementTest {
protected:
    void TearDown() override {
        for (cmReservation* r : reservations_) {
            r->removeAllMachines();
            string key = r->reservation_id;
            process_.global_reservation_path.dequeue(&key);
            r->rel_ref(nullptr);
        }
        PlacementTest::TearDown();
    }
    // Machines with their own numbers of free task slots.
    std::vector<cmMachine*> cluster_with(const std::string& prefix, const std::vector<std::string>& names,
                                         const std::vector<int>& slots) {
        auto ms = cluster(prefix, names);
        for (size_t i = 0; i < ms.size(); ++i) {
            ms[i]->machine_lock.p();
            ms[i]->get_runclass(cls_)->max = slots[i];
            ms[i]->machine_lock.v();
            ms[i]->max_starters = slots[i];
        }
        return ms;
    }
    // A step of `tasks` tasks, one per instance of its node.
    cmStep* tasks_step(const std::string& id, int tasks, int factor) {
        cmStep* s = step(id, {1}, {tasks}, {tasks});
        s->stepVars()->blocking = factor;
        s->stepVars()->blockingKind = factor ? 2 : 1;
        return s;
    }
    int block(cmStep* s, Accumulator* acc, int whatfor = 0) {
        return with_step_lock(s, [&] { return hard_.schedule_by_blocking(s, acc, 0, whatfor); });
    }
    int pack(cmStep* s, Accumulator* acc, int whatfor = 0) {
        return with_step_lock(s, [&] { return hard_.schedule_by_packing(s, acc, 0, whatfor); });
    }
    // A reservation of the given machines that the step is bound to.
    cmReservation* bind(cmStep* s, const std::string& id, const std::vector<cmMachine*>& ms) {
        auto* r = new cmReservation(record_env());
        r->reservation_id = string(id.c_str());
        r->state = Reservation::ACTIVE;
        r->startTime = 0;
        r->duration = 2147483647;
        r->get_ref(nullptr);
        string key = r->reservation_id;
        process_.global_reservation_path.enqueue(r, &key);
        for (cmMachine* m : ms) r->addMachine(m);
        reservations_.push_back(r);
        s->extras().reservation_id = r->reservation_id;
        return r;
    }
    std::vector<cmReservation*> reservations_;
};

TEST_F(TasksTest, BlocksGoToTheMachinesInTurn) {
    struct Case {
        const char* what;
        int tasks, factor;
        std::vector<int> slots;  // machines a, b, c ...
        int rc;
        std::vector<std::string> expect;
        int available;
    } cases[] = {
        {"blocks alternate", 8, 2, {8, 8}, 0, {"a:4", "b:4"}, 8},
        {"remainder block with a regular one", 10, 4, {6, 4}, 0, {"a:6", "b:4"}, 10},
        {"factor drops to what is left", 10, 4, {4, 4, 8}, 0, {"a:4", "b:4", "c:2"}, 10},
        {"too few slots", 10, 4, {4, 3}, 1, {"a:4", "b:2"}, 6},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string prefix = "tb" + std::to_string(++k) + "-";
        std::vector<std::string> names;
        for (size_t i = 0; i < c.slots.size(); ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
        cluster_with(prefix, names, c.slots);
        cmStep* s = tasks_step(prefix + "s.1.0", c.tasks, c.factor);
        Accumulator acc(c.tasks);
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(block(s, &acc), c.rc) << c.what;
        std::vector<std::string> expect;
        for (const std::string& e : c.expect) expect.push_back(prefix + e);
        EXPECT_EQ(placed(&acc, 1, true), (P{expect})) << c.what;
        EXPECT_EQ(acc.taskCount(), c.available) << c.what;
        if (c.rc != 0) {
            const std::string text = "Not enough satisfied task instances to start step " + prefix + "s.1.0" +
                                     ", available = " + std::to_string(c.available) +
                                     ", needed = " + std::to_string(c.tasks);
            ASSERT_NE(result_.globalResult(), nullptr);
            EXPECT_EQ(std::string(result_.globalResult()->text.chars()), text + "\n") << c.what;
            EXPECT_TRUE(has_reason(text + ".\n")) << c.what;
        }
        for (cmMachine* m : cluster_) {
            process_.serverpath.do_dequeue(m);
            process_.RESserverpath.do_dequeue(m);
            m->rel_ref(nullptr);
        }
        cluster_.clear();
    }
}

TEST_F(TasksTest, PackingFillsTheMachinesWithMostFreeSlotsFirst) {
    cluster_with("tp1-", {"a", "b", "c"}, {4, 8, 8});
    cmStep* s = tasks_step("tp1.1.0", 10, 0);
    Accumulator acc(10);
    ASSERT_EQ(pack(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 1, true), (P{{"tp1-b:8", "tp1-c:2"}}));
    EXPECT_EQ(acc.taskCount(), 10);

    // No machine has a free slot: the global result, no reason of its own,
    // and no fabric can help.
    cmStep* s2 = tasks_step("tp1.2.0", 30, 0);
    for (cmMachine* m : cluster_) m->max_starters = 0;
    SchedulingReasons::reasons.clear();
    Accumulator acc2(30);
    EXPECT_EQ(pack(s2, &acc2), -1);
    ASSERT_NE(result_.globalResult(), nullptr);
    EXPECT_EQ(std::string(result_.globalResult()->text.chars()),
              "Not enough satisfied task instances to start step tp1.2.0, available = 0, needed = 30\n");
    for (const string& r : SchedulingReasons::reasons)
        EXPECT_EQ(std::string(r.chars()).find("Not enough"), std::string::npos);
}

// A machine the slot query finds unusable is never queried again on a
// later fabric.
TEST_F(TasksTest, UnusableMachineIsNotQueriedAgain) {
    auto ms = cluster_with("tu1-", {"a", "b"}, {2, 2});
    ms[0]->set_flag(cmMachine::SERVERPATH_PENDING);
    cmStep* s = tasks_step("tu1.1.0", 4, 0);
    Accumulator* first = new Accumulator(4);
    EXPECT_EQ(pack(s, first), 1);  // b is reusable: another fabric may help
    EXPECT_TRUE(first->unusable->test(ms[0]->machine_number));
    Accumulator second(4);
    inherit(second, first, 1);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(pack(s, &second), 1);
    EXPECT_FALSE(has_reason("Machine tu1-a is no longer available.\n"));
}

// A step bound to a reservation uses only the reservation's machines;
// blocking says so once per machine outside it.
TEST_F(TasksTest, BoundStepKeepsToItsReservation) {
    auto ms = cluster_with("tr1-", {"a", "b", "c"}, {4, 4, 4});
    cmStep* s = tasks_step("tr1.1.0", 8, 2);
    bind(s, "tr1-res", {ms[1], ms[2]});
    Accumulator acc(8);
    ASSERT_EQ(block(s, &acc), 0);
    EXPECT_EQ(placed(&acc, 1, true), (P{{"tr1-b:4", "tr1-c:4"}}));
    int outside = 0;
    for (const string& r : SchedulingReasons::reasons)
        if (std::string(r.chars()) == "Machine tr1-a is not in reservation tr1-res.\n") ++outside;
    EXPECT_EQ(outside, 1);

    cmStep* s2 = tasks_step("tr1.2.0", 8, 0);
    s2->extras().reservation_id = string("tr1-res");
    Accumulator acc2(8);
    ASSERT_EQ(pack(s2, &acc2), 0);
    EXPECT_EQ(placed(&acc2, 1, true), (P{{"tr1-b:4", "tr1-c:4"}}));
}

// Choosing machines for a reservation: the step's per-machine ceiling is a
// machine's capacity, no slot query runs.
TEST_F(TasksTest, ReservationSelectionUsesTheTaskCeiling) {
    auto ms = cluster_with("ts1-", {"a", "b"}, {0, 0});
    cmStep* s = tasks_step("ts1.1.0", 5, 0);
    s->sched().max_machine_tasks[ms[0]->machine_number] = 2;
    s->sched().max_machine_tasks[ms[1]->machine_number] = 3;
    Accumulator acc(5);
    ASSERT_EQ(pack(s, &acc, 1), 0);
    EXPECT_EQ(placed(&acc, 1, true), (P{{"ts1-b:3", "ts1-a:2"}}));
    EXPECT_TRUE(acc.reusable[0]->test(ms[0]->machine_number));
}

}  // namespace
