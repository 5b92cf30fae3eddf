// The keep test of placement by preemption: whether a step fits on the
// machines it has when the steps that stay keep what they hold (their
// needs collected as requirement levels), and the last check before a
// start that every assigned machine is still on the server path.
#include <gtest/gtest.h>

#include <string>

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
