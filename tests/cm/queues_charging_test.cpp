// Charging a step to its machines, class, user and group under the
// hold-and-defer scheduler, and giving it back.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/StepVars.h"
#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Compares the counters before a charge, after it and after its release, by two routes. The
// fixture's s_ is already running on both machines with one task on each, so increment_count and
// decrement_count can be called on it directly; the assignment test builds an idle step that gets
// its machines from assign_step. The machines are new and count from zero, while the class, user
// and group records come from the shared record environment, so their totals are checked as
// differences. Each charge is paired with a release before TearDown deletes the machines.
class StepChargingTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            m_[i] = new cmMachine(record_env());
            m_[i]->init(string(("charge-" + std::to_string(i)).c_str()));
        }
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        s_ = make_step(nullptr, "charge.1.0", "small", "g1", {2}, {1});
        s_->class_rec = cls_;
        s_->user_rec = record_env().do_get_user("alice");
        s_->group_rec = record_env().do_get_group("g1");
        s_->run_mach = new cmMachine*[2];
        // The slots, the count and the filled entries have to agree, as the charge goes through
        // this array.
        s_->run_mach_slots = 2;
        s_->run_mach_count = 2;
        s_->run_mach[0] = m_[0];
        s_->run_mach[1] = m_[1];
        // This setting is what makes the charge raise exclusive_use on each machine.
        s_->nodeUsage = 3;  // not shared
        s_->state = Step::RUNNING;
    }
    void TearDown() override {
        RecordsTest::TearDown();
        // Deleted after the base's tear-down, so whatever that releases can still reach the
        // machines.
        for (cmMachine* m : m_) delete m;
    }
    cmState process_{record_env()};
    cmMachine* m_[2] = {nullptr, nullptr};
    ClassRec* cls_ = nullptr;
    cmStep* s_ = nullptr;
};

TEST_F(StepChargingTest, ChargeAndReleaseLeaveMachineAndTaskCountsWhereTheyWere) {
    const int cls_tasks = cls_->cur_total_tasks.getReal();
    const int user_tasks = s_->user_rec->cur_total_tasks.getReal();
    const int group_tasks = s_->group_rec->cur_total_tasks.getReal();

    s_->increment_count(process_);
    for (cmMachine* m : m_) {
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(m->tasks_running.getReal(), 1);
        EXPECT_EQ(m->exclusive_use.getReal(), 1);
        EXPECT_EQ(m->get_runclass(cls_)->count.getReal(), 1);
        EXPECT_TRUE(m->machine_steppath.contains(s_));
    }
    // Two machines with one task each add 2 to each of the three totals.
    EXPECT_EQ(cls_->cur_total_tasks.getReal(), cls_tasks + 2);
    EXPECT_EQ(s_->user_rec->cur_total_tasks.getReal(), user_tasks + 2);
    EXPECT_EQ(s_->group_rec->cur_total_tasks.getReal(), group_tasks + 2);

    s_->decrement_count(process_);
    for (cmMachine* m : m_) {
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_EQ(m->tasks_running.getReal(), 0);
        EXPECT_EQ(m->exclusive_use.getReal(), 0);
        EXPECT_EQ(m->get_runclass(cls_)->count.getReal(), 0);
        EXPECT_FALSE(m->machine_steppath.contains(s_));
    }
    EXPECT_EQ(cls_->cur_total_tasks.getReal(), cls_tasks);
    EXPECT_EQ(s_->user_rec->cur_total_tasks.getReal(), user_tasks);
    EXPECT_EQ(s_->group_rec->cur_total_tasks.getReal(), group_tasks);
    // The release also empties the machine slot, so the step no longer names the machine it gave
    // back.
    EXPECT_EQ(s_->run_mach[0], nullptr);
}

// An assignment charges each machine one instance of the first node (its
// tasks per instance), and the give-back of a step released from the
// assigned queues returns that on each machine.
TEST_F(StepChargingTest, AssignmentsChargeEachMachineTheFirstNodesTasksAndTheReleaseGivesThemBack) {
    cmStep* s = make_step(nullptr, "assigned.1.0", "small", "g1", {2}, {3});
    s->class_rec = cls_;
    s->user_rec = record_env().do_get_user("alice");
    s->group_rec = record_env().do_get_group("g1");
    s->state = Step::IDLE;
    for (cmMachine* m : m_) m->get_runclass(cls_);
    const int cls_tasks = cls_->cur_total_tasks.getReal();
    // One call for each machine; every call adds an entry of 3 to the step's machine_tasks, giving
    // {3, 3} and 2 * 3 = 6 on the class.
    process_.assign_step(m_[0], s, nullptr);
    process_.assign_step(m_[1], s, nullptr);
    for (cmMachine* m : m_) {
        EXPECT_EQ(m->tasks_running.getReal(), 3) << m->name().chars();
        EXPECT_EQ(m->get_runclass(cls_)->count.getReal(), 3) << m->name().chars();
    }
    EXPECT_EQ(s->machine_tasks(), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(cls_->cur_total_tasks.getReal(), cls_tasks + 6);
    // The step leaves the assigned queues first, then its charge is given back.
    process_.dequeue_minimum(s);
    s->decrement_count(process_);
    for (cmMachine* m : m_) {
        EXPECT_EQ(m->tasks_running.getReal(), 0) << m->name().chars();
        EXPECT_EQ(m->steps_running.getReal(), 0) << m->name().chars();
        EXPECT_EQ(m->get_runclass(cls_)->count.getReal(), 0) << m->name().chars();
    }
    EXPECT_EQ(cls_->cur_total_tasks.getReal(), cls_tasks);
}

TEST_F(StepChargingTest, RebuiltEndTimesHoldAtTheLargestTimeAndMarkAPassedSoftLimit) {
    // The hard limit of 100 would end 90 seconds past the largest 32-bit time. The sum has to stop
    // at INT32_MAX, as a wrapped value would be negative and look long past.
    s_->dispatch_time = INT32_MAX - 10;
    s_->stepVars()->wallClockLimit.hard = 100;
    s_->stepVars()->wallClockLimit.soft = -1;
    s_->increment_count(process_);
    EXPECT_EQ(s_->end_time, INT32_MAX);
    EXPECT_EQ(s_->schedView().dispatch_end_time, INT32_MAX);
    s_->decrement_count(process_);

    // Dispatched 100 seconds ago with a soft limit of 50, the step passed its soft end about 50
    // seconds ago, so the charge itself must set the signalled mark.
    s_->dispatch_time = static_cast<int32_t>(std::time(nullptr)) - 100;
    s_->stepVars()->wallClockLimit.soft = 50;
    // Cleared so that the 1 checked below can only come from this second charge.
    s_->sched().soft_limit_signalled = 0;
    s_->increment_count(process_);
    EXPECT_EQ(s_->soft_end_time, s_->dispatch_time + 50);
    EXPECT_EQ(s_->schedView().soft_limit_signalled, 1);
    s_->decrement_count(process_);
}

}  // namespace
