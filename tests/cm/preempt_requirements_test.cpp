// The keep test of placement by preemption: whether a step fits on the
// machines it has when the steps that stay keep what they hold (their
// needs collected as requirement levels), and the last check before a
// start that every assigned machine is still on the server path.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "model/ClassRec.h"
#include "model/UserRec.h"
#include "model/cmCpuManager.h"

#include "log/LogCapture.h"
#include "top_dog_fixture.h"

namespace {

using Tracker = PreemptResourcesTracker;

class KeepTest : public TopDogTimelineTest {
protected:
    // A machine on the server path, as the machine-path update marks it.
    cmMachine* on_path(const char* name, int initiators = 1) {
        cmMachine* m = machine(name, initiators);
        m->set_flag(cmMachine::ON_SERVERPATH);
        return m;
    }
};

TEST_F(KeepTest, TheStepFitsOnlyWhereTheStayingStepsLeaveRoom) {
    // m1: two starters; one step keeps running there.  The step to place
    // takes one task on m1.
    cmMachine* m1 = on_path("m1", 2);
    cmStep* staying = running("staying", {m1}, kNow + 3600);
    cmStep* s = step("placed", 1, 600);
    run_on(s, {m1}, kNow + 600);
    m1->tasks_running.decreaseReal(1);  // the placed step holds nothing yet
    m1->steps_running.decreaseReal(1);

    // The staying step's holding is the requirement; the machine's own use
    // given back (as the preemption search leaves it).
    Tracker::increaseVirtualResourcesBy(staying, Tracker::TERMINATE, false);
    Tracker::initializeRequirementsOnResources(s, Tracker::TERMINATE);
    Tracker::increaseRequirementsOnResourcesBy(staying, Tracker::TERMINATE);
    LogCapture log(D_NEGOTIATE);
    EXPECT_TRUE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    EXPECT_TRUE(log.contains("BF PR: test_schedule_with_requirements(placed) - There is solution."));

    // With one starter the staying step's task leaves none for the step.
    m1->max_starters = 1;
    log.clear();
    EXPECT_FALSE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    EXPECT_TRUE(log.contains("BF PR: test_schedule_with_requirements() - machine::tasks_running overbooked "
                             "(mach=m1 step needs 1 req=1 virt=0 max=1)"));
    // No limit (below 0) is never overbooked.
    m1->max_starters = -1;
    EXPECT_TRUE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));

    // A staying step that needs the machine to itself keeps every other
    // step off it, exclusive or not.
    m1->max_starters = 2;
    m1->exclusive_use.increaseRequirement(1);
    log.clear();
    EXPECT_FALSE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    EXPECT_TRUE(log.contains("machine::exclusive overbooked (mach=m1 step needs exclusive=FALSE req=1 virt=0"));
    // An exclusive step fails where any step stays.
    m1->exclusive_use.resetRequirement();
    s->nodeUsage = 3;
    log.clear();
    EXPECT_FALSE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    EXPECT_TRUE(log.contains("step needs exclusive=TRUE req=0 virt=0 step_running_req=1 steps_running_virtual=0"));

    Tracker::initializeRequirementsOnResources(staying, Tracker::TERMINATE);
    Tracker::decreaseVirtualResourcesBy(staying, Tracker::TERMINATE, false);
}

// What else of a machine keeps the step off it: the per-machine limit of
// running steps on a machine that enforces its resource usage, a
// reservation the step would run into, and CPU sets the staying steps hold.
TEST_F(KeepTest, TheMachineRefusesByItsRunningStepsReservationsAndCpus) {
    cmMachine* m1 = on_path("m1", 4);
    cmStep* s = step("placed", 1, 600);
    run_on(s, {m1}, 0);
    m1->tasks_running.decreaseReal(1);  // the placed step holds nothing yet
    m1->steps_running.decreaseReal(1);
    cmCpuManager* cpu = new cmCpuManager;
    cpu->setAvailCpusBArray(BitArray(2, 1));
    m1->setCpuManager(cpu);
    NodeMachineUsage* usage = s->nodes.list().get_head()->elem->machines.list().get_head()->elem->attribute;

    struct Case {
        const char* name;
        std::function<void()> set, undo;
        const char* refusal;  // null: the step fits
    } cases[] = {
        {"nothing in the way", [] {}, [] {}, nullptr},
        {"enforced per-machine limit",
         [&] {
             m1->enforce_resource_usage = 1;
             state_->max_steps_running_per_machine = 1;
             m1->steps_running.increaseRequirement(1);
         },
         [&] {
             m1->enforce_resource_usage = 0;
             m1->steps_running.resetRequirement();
         },
         "machine::steps_running overbooked (mach=m1 step needs 1 req=1 virt=0 max=1)"},
        {"per-machine limit on a machine that does not enforce it",
         [&] { m1->steps_running.increaseRequirement(1); }, [&] { m1->steps_running.resetRequirement(); }, nullptr},
        {"a reservation within the step's run",
         [&] { m1->addReservation(reservation("r1", kNow + 100, kNow + 300, 600)); },
         [&] { m1->removeReservation(reservations_.back()); }, "overlap with reservation."},
        {"a CPU a staying step holds",
         [&] {
             usage->cpu_usages.push_back(new CpuUsage(BitArray(2, 0)));
             usage->cpu_usages.back()->cpuBArray().set(1);
             usage->cpu_usages.back()->get_ref(nullptr);
             cpu->_used_cpus_ba.requirement = BitArray(2, 0);
             cpu->_used_cpus_ba.requirement.set(1);
         },
         [&] { cpu->_used_cpus_ba.requirement = BitArray(2, 0); }, "mach->cpus overbooked"},
        {"another CPU than the staying steps'",
         [&] {
             cpu->_used_cpus_ba.requirement = BitArray(2, 0);
             cpu->_used_cpus_ba.requirement.set(0);
         },
         [&] { usage->unassignAffinityUsages(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        LogCapture log(D_NEGOTIATE);
        const bool fits = hard_->do_test_schedule_with_requirements(s, Tracker::TERMINATE);
        EXPECT_EQ(fits, c.refusal == nullptr) << log.text();
        if (c.refusal) {
            EXPECT_TRUE(log.contains(std::string("BF PR: test_schedule_with_requirements() - ") + c.refusal))
                << log.text();
        }
        c.undo();
    }
}

// A step's holding moves through its machine (with the class's free
// initiators following the machine's run-class count), its scheduling
// daemon's machine, its user, group and class; a move from now counts one
// virtually preempted step on the machine, a move in a later space none.
class TrackerMoveTest : public KeepTest {
protected:
    void SetUp() override {
        KeepTest::SetUp();
        char name[] = "low";
        cls_.reset(new ClassRec(name));
        user_.reset(new UserRec("alice"));
        group_.reset(new GroupRec("science"));
        m1_ = on_path("m1", 2);
        sd_ = on_path("sd1", 0);
        victim_ = running("victim", {m1_}, kNow + 3600);
        victim_->class_rec = cls_.get();
        victim_->user_rec = user_.get();
        victim_->group_rec = group_.get();
        victim_->uclass_rec = user_->get_uclass(cls_.get());
        victim_->schedd_machine = sd_;
        RunClassRec* rc = m1_->get_runclass(cls_.get());
        rc->max = 2;
        rc->count.increaseReal(1);
        user_->steps_running.increaseReal(1);
        sd_->steps_scheduled.increaseReal(1);
    }
    void TearDown() override {
        victim_->schedd_machine = nullptr;
        victim_->uclass_rec = nullptr;
        KeepTest::TearDown();
    }
    std::unique_ptr<ClassRec> cls_;
    std::unique_ptr<UserRec> user_;
    std::unique_ptr<GroupRec> group_;
    cmMachine* m1_ = nullptr;
    cmMachine* sd_ = nullptr;
    cmStep* victim_ = nullptr;
};

TEST_F(TrackerMoveTest, AMoveFromNowFreesEveryRecordOnceAndCountsAVirtuallyPreemptedStep) {
    const int free_before = cls_->num_init_avail.getVirtual(0);
    Tracker::increaseVirtualResourcesBy(victim_, Tracker::TERMINATE, false);
    EXPECT_EQ(m1_->tasks_running.getVirtual(0), 0);
    EXPECT_EQ(m1_->get_runclass(cls_.get())->count.getVirtual(0), 0);
    EXPECT_EQ(cls_->num_init_avail.getVirtual(0), free_before + 1);
    EXPECT_EQ(user_->steps_running.getVirtual(0), 0);
    EXPECT_EQ(sd_->steps_scheduled.getVirtual(0), 0);
    EXPECT_EQ(m1_->virtual_preempt_count, 1);
    Tracker::decreaseVirtualResourcesBy(victim_, Tracker::TERMINATE, false);
    EXPECT_EQ(m1_->tasks_running.getVirtual(0), 1);
    EXPECT_EQ(cls_->num_init_avail.getVirtual(0), free_before);
    EXPECT_EQ(user_->steps_running.getVirtual(0), 1);
    EXPECT_EQ(sd_->steps_scheduled.getVirtual(0), 1);
    EXPECT_EQ(m1_->virtual_preempt_count, 0);

    // In a later space the holding moves there, the count stays.
    VirtualSpaces* vs = virtual_spaces();
    vs->set_count(2);
    vs->set_time_at(1, kNow + 100);
    Tracker::initializeVirtualResourcesFromVirtualSpace(state_, 1);
    vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = 1;
    Tracker::increaseVirtualResourcesBy(victim_, Tracker::TERMINATE, false);
    EXPECT_EQ(m1_->tasks_running.getVirtual(1), 0);
    EXPECT_EQ(m1_->tasks_running.getVirtual(0), 1);
    EXPECT_EQ(m1_->virtual_preempt_count, 0);
    Tracker::decreaseVirtualResourcesBy(victim_, Tracker::TERMINATE, false);
    EXPECT_EQ(m1_->tasks_running.getVirtual(1), 1);
    // A range that is empty moves nothing.
    vs->currentVirtualSpace = 1;
    vs->lastInterferingVirtualSpace = 0;
    Tracker::increaseVirtualResourcesBy(victim_, Tracker::TERMINATE, false);
    EXPECT_EQ(m1_->tasks_running.getVirtual(1), 1);
    EXPECT_EQ(m1_->virtual_preempt_count, 0);
}

// A step that is assigned is counted as running already: raising its
// requirement leaves the running-step counts of its user, group and class
// and its daemon's scheduled steps alone, but not the user's class record;
// lowering lowers them all whatever the method.
TEST_F(TrackerMoveTest, TheMethodDecidesWhichRunningCountsARequirementRaises) {
    struct Case {
        Tracker::_backfill_preempt_method method;
        int counted;
    } cases[] = {{Tracker::SUSPEND, 1}, {Tracker::TERMINATE, 1}, {Tracker::ASSIGN_STEP, 0},
                 {Tracker::ASSIGN_SUSPENDED_STEP, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Tracker::toString(c.method));
        Tracker::initializeRequirementsOnResources(victim_, c.method);
        Tracker::increaseRequirementsOnResourcesBy(victim_, c.method);
        EXPECT_EQ(user_->steps_running.getAmountRequirement(), c.counted);
        EXPECT_EQ(group_->steps_running.getAmountRequirement(), c.counted);
        EXPECT_EQ(cls_->steps_running.getAmountRequirement(), c.counted);
        EXPECT_EQ(sd_->steps_scheduled.getAmountRequirement(), c.counted);
        EXPECT_EQ(victim_->uclass_rec->steps_running.getAmountRequirement(), 1);
        EXPECT_EQ(m1_->tasks_running.getAmountRequirement(), 1);
        EXPECT_EQ(user_->cur_total_tasks.getAmountRequirement(), 1);
        Tracker::initializeRequirementsOnResources(victim_, c.method);
        Tracker::decreaseRequirementsOnResourcesBy(victim_, c.method);
        EXPECT_EQ(user_->steps_running.getAmountRequirement(), -1);
        EXPECT_EQ(cls_->steps_running.getAmountRequirement(), -1);
        EXPECT_EQ(sd_->steps_scheduled.getAmountRequirement(), -1);
        EXPECT_EQ(victim_->uclass_rec->steps_running.getAmountRequirement(), -1);
    }
    Tracker::initializeRequirementsOnResources(victim_, Tracker::TERMINATE);
}

// The real move of a step that is started: its machine's amounts and the
// user's class record are taken once (the start's own charge adds nothing
// more), its running counts elsewhere are left as the queues keep them,
// and its end gives everything back.
TEST_F(TrackerMoveTest, AStartTakesItsAmountsOnceAndItsEndGivesThemBack) {
    cmStep* s = step("placed", 1, 600, Step::PENDING);
    s->run_mach = new cmMachine*[1];
    s->run_mach_slots = 1;
    s->run_mach[s->run_mach_count++] = m1_;
    s->nodes.list().get_head()->elem->addMachine(m1_);
    s->class_rec = cls_.get();
    s->user_rec = user_.get();
    s->group_rec = group_.get();
    s->uclass_rec = victim_->uclass_rec;
    s->schedd_machine = sd_;
    RunClassRec* rc = m1_->get_runclass(cls_.get());

    Tracker::decreaseRealResourcesBy(s, Tracker::ASSIGN_STEP);
    EXPECT_EQ(m1_->tasks_running.getReal(), 2);
    EXPECT_EQ(rc->count.getReal(), 2);
    EXPECT_EQ(s->uclass_rec->steps_running.getReal(), 1);
    EXPECT_EQ(s->uclass_rec->tasks_in_use.getReal(), 1);
    EXPECT_EQ(user_->cur_total_tasks.getReal(), 1);
    EXPECT_EQ(user_->steps_running.getReal(), 1);  // the queues count it
    EXPECT_EQ(sd_->steps_scheduled.getReal(), 1);
    EXPECT_TRUE(m1_->flag(cmMachine::ASSIGNED));

    s->increment_count(*state_);
    EXPECT_EQ(m1_->tasks_running.getReal(), 2);
    EXPECT_EQ(user_->cur_total_tasks.getReal(), 1);
    EXPECT_EQ(s->charged_tasks, 1);

    s->decrement_count(*state_);
    EXPECT_EQ(m1_->tasks_running.getReal(), 1);
    EXPECT_EQ(rc->count.getReal(), 1);
    EXPECT_EQ(s->uclass_rec->steps_running.getReal(), 0);
    EXPECT_EQ(s->uclass_rec->tasks_in_use.getReal(), 0);
    EXPECT_EQ(user_->cur_total_tasks.getReal(), 0);
    s->schedd_machine = nullptr;
    s->uclass_rec = nullptr;
}

TEST_F(KeepTest, AStartWhoseMachineLeftTheServerPathIsNotSent) {
    cmMachine* m1 = on_path("m1");
    cmMachine* m2 = on_path("m2");
    cmStep* s = step("placed", 2, 600);
    run_on(s, {m1, m2}, kNow + 600);
    EXPECT_TRUE(hard_->verify_assigned_resources(s));
    m2->clear_flag(cmMachine::ON_SERVERPATH);
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(hard_->verify_assigned_resources(s));
    EXPECT_TRUE(log.contains("BF PR: verify_assigned_resources: machine m2 is not on server path"));
}

}  // namespace
