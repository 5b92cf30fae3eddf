// The backfill scheduler's cycle start and query data: the free machines
// and initiators counted per class from what each machine runs, and the
// limit flags a new trial clears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "sched/Hard.h"
#include "model/cmMachine.h"
#include "queued_steps_fixture.h"
#include "util/VirtualSpaces.h"

namespace {

class HardCycleTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        take_class();
    }
    void TearDown() override {
        for (cmMachine* m : on_path_) {
            process_.serverpath.do_dequeue(m);
            m->rel_ref(nullptr);
        }
        RecordsTest::TearDown();
    }
    // A machine on the server path with max_starters initiators, tasks of
    // them in use, and the class "small" with class_max initiators of which
    // class_used are in use.
    cmMachine* machine_on_path(const char* name, int max_starters, int tasks, int steps, int class_max,
                               int class_used) {
        cmMachine* m = held_machine(name);
        m->max_starters = max_starters;
        m->tasks_running.setReal(tasks, 0);
        m->steps_running.setReal(steps, 0);
        RunClassRec* rc = m->get_runclass(cls_);
        rc->max = class_max;
        rc->count.setReal(class_used, 0);
        EXPECT_TRUE(process_.serverpath.do_enqueue(m, nullptr));
        on_path_.push_back(m);
        return m;
    }
    std::vector<cmMachine*> on_path_;
};

// What the cycle's resource initialisation counts for a machine: whether it
// has a free initiator, whether it is idle, and what the class gains.
TEST_F(HardCycleTest, ResourceInitialisationCountsFreeMachinesAndInitiatorsPerClass) {
    struct Case {
        const char* what;
        int max_starters, tasks, steps, class_max, class_used;
        int free_machines, idle, class_machines, class_initiators;
    } cases[] = {
        {"a full machine adds nothing, though it runs no step", 2, 2, 0, 2, 0, 0, 1, 0, 0},
        {"four free, the class has two of them", 6, 2, 1, 4, 2, 1, 0, 1, 2},
        {"the class is used up on a machine with free initiators", 4, 1, 1, 1, 1, 1, 0, 0, 0},
        {"the class has more initiators than the machine has free", 4, 3, 2, 4, 0, 1, 0, 1, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = machine_on_path(("hc-m" + std::to_string(n++)).c_str(), c.max_starters, c.tasks, c.steps,
                                       c.class_max, c.class_used);
        Hard hard(&process_);
        long now = 1700000000;
        int free = -1, domains = 0;
        hard.initializeResources(now, free, domains);
        EXPECT_EQ(free, c.free_machines);
        EXPECT_EQ(hard.idle_machines().getReal(), c.idle);
        EXPECT_EQ(hard.idle_machines().getVirtual(0), c.idle);
        EXPECT_EQ(cls_->num_node_avail.getReal(), c.class_machines);
        EXPECT_EQ(cls_->num_node_avail.getVirtual(0), c.class_machines);
        EXPECT_EQ(cls_->num_init_avail.getReal(), c.class_initiators);
        EXPECT_EQ(cls_->num_init_avail.getVirtual(0), c.class_initiators);
        const VirtualSpaces* vs = virtual_spaces();
        EXPECT_EQ(vs->count, 1);
        EXPECT_EQ(vs->currentVirtualSpace, 0);
        EXPECT_EQ(vs->lastInterferingVirtualSpace, 0);
        EXPECT_EQ(vs->times[0], 1700000000);
        process_.serverpath.do_dequeue(m);
        on_path_.pop_back();
        m->rel_ref(nullptr);
    }
}

// The amounts are rebuilt, not added to: two cycles over the same machines
// count them once.
TEST_F(HardCycleTest, ResourceInitialisationStartsFromNothingEachCycle) {
    machine_on_path("hc-a", 4, 0, 0, 4, 0);
    machine_on_path("hc-b", 4, 2, 1, 4, 2);
    Hard hard(&process_);
    long now = 1700000000;
    int free = 0, domains = 0;
    for (int cycle = 0; cycle < 2; ++cycle) {
        hard.initializeResources(now, free, domains);
        EXPECT_EQ(free, 2);
        EXPECT_EQ(hard.idle_machines().getReal(), 1);
        EXPECT_EQ(cls_->num_node_avail.getReal(), 2);
        EXPECT_EQ(cls_->num_init_avail.getReal(), 6);
    }
}

// A new trial clears the limit flags of the last one and nothing else: the
// scheduling daemon's limit and the hold and held-back marks stay.
TEST_F(HardCycleTest, ClearingQueryDataKeepsFlagsOutsideTheLimitFlags) {
    cmStep* s = held_step("hc-schedd.1.0", "small", "g1");
    const int32_t limits = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000;
    const int32_t kept = static_cast<int32_t>(0x80000000u) | cmStep::HOLD_USER | cmStep::HELD_BACK_USER | 0x1000;
    s->_flags = limits | kept;
    Hard hard(&process_);
    hard.clearQueryData(s);
    EXPECT_EQ(s->_flags, kept);
    s->rel_ref(nullptr);
}

}  // namespace
