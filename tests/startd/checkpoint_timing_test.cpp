// The node's checkpoint timing of a step: the interval doubles from the
// configured minimum up to the maximum and lands on the maximum when it
// falls out of range; only an interval step on its primary node is ever
// queued; the hard checkpoint time limit always runs while a checkpoint
// does, the soft one only below it; steps due together leave in the order
// of their ids.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "steps/StartdCheckpoint.h"
#include "steps/StartdCkptTimers.h"
#include "steps/StartdStep.h"
#include "model/Status.h"

namespace {

// A job of one step with two machines; the step's own is the first (its
// primary node) unless told otherwise.
struct HeldStep {
    HeldStep(const char* id, int checkpoint, bool primary = true) {
        job = new Job();
        job->get_ref(nullptr);
        step = new StartdStep();
        step->setId(string(id));
        step->stepVars()->checkpoint = checkpoint;
        ContextList<Status>::cursor_t c = nullptr;
        Status* first = new Status(string("n1"));
        Status* second = new Status(string("n2"));
        step->machineStatus.insert_last(first, c);
        step->machineStatus.insert_last(second, c);
        step->machine_status = primary ? first : second;
        job->addStep(step);
    }
    ~HeldStep() {
        step->stopCkptInterval();
        step->stopCkptTimers();
        job->rel_ref(nullptr);
    }
    Job* job;
    StartdStep* step;
};

int count_on(TimeDelayQueue& q, Job* job) {
    int n = 0;
    struct Probe {
        Job* job;
        int* n;
    } probe{job, &n};
    q.scan([](Context* c, void* a, void*) {
               auto* p = static_cast<Probe*>(a);
               if (c == p->job) ++*p->n;
           },
           &probe, nullptr);
    return n;
}

int32_t now32() { return static_cast<int32_t>(std::time(nullptr)); }

TEST(CheckpointTiming, IntervalsDoubleWithinTheirBounds) {
    struct Case {
        int32_t current, minimum, maximum, next;
    } const cases[] = {
        {0, 300, 3600, 300},         {300, 300, 3600, 600},   {1200, 300, 3600, 2400},
        {2400, 300, 3600, 3600},     {3600, 300, 3600, 3600}, {0, 600, 100, 100},
        {600, 600, 100, 100},        {1500000000, 1, 2000000000, 2000000000},
        {2000000000, 1, 2100000000, 2100000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_ckpt_interval(c.current, c.minimum, c.maximum), c.next)
            << c.current << " in " << c.minimum << ".." << c.maximum;
    // Due times that would pass the 32-bit range, or fall before now,
    // never fall due.
    EXPECT_EQ(ckpt_due_time(1000, 5), 1005);
    EXPECT_EQ(ckpt_due_time(1000, -1), 0x7fffffff);
    EXPECT_EQ(ckpt_due_time(2147483000, 1000), 0x7fffffff);
}

TEST(CheckpointTiming, OnlyIntervalStepsOnTheirPrimaryNodeAreQueued) {
    struct Case {
        const char* id;
        int checkpoint;
        bool primary;
        int queued;
    } const cases[] = {
        {"ct.1.0", StepVars::CHECKPOINT_INTERVAL, true, 1},
        {"ct.2.0", StepVars::CHECKPOINT_YES, true, 0},
        {"ct.3.0", StepVars::CHECKPOINT_NO, true, 0},
        {"ct.4.0", StepVars::CHECKPOINT_INTERVAL, false, 0},
    };
    for (const Case& c : cases) {
        HeldStep held(c.id, c.checkpoint, c.primary);
        StartdStep& s = *held.step;
        s.startCkptInterval();
        s.resumeCkptInterval();
        EXPECT_EQ(count_on(ckpt_interval_queue(), held.job), c.queued) << c.id;
        EXPECT_EQ(s.ckpt_limits.interval > 0, c.queued == 1) << c.id;
        // Moved aside with the rest kept, and back.
        s.suspendCkptInterval();
        EXPECT_EQ(count_on(ckpt_interval_queue(), held.job), 0) << c.id;
        s.resumeCkptInterval();
        EXPECT_EQ(count_on(ckpt_interval_queue(), held.job), c.queued) << c.id;
        s.stopCkptInterval();
        EXPECT_EQ(count_on(ckpt_interval_queue(), held.job), 0) << c.id;
        // A primary node's limits run whatever the step's checkpointing.
        s.startCkptTimers();
        EXPECT_EQ(count_on(ckpt_hard_limit_queue(), held.job), c.primary ? 1 : 0) << c.id;
    }
}

TEST(CheckpointTiming, TheSoftLimitRunsOnlyBelowTheHardOne) {
    struct Case {
        int64_t hard, soft;
        bool soft_runs;
    } const cases[] = {{600, 300, true}, {600, 600, false}, {600, 900, false}, {-1, 300, false}};
    for (const Case& c : cases) {
        HeldStep held("ct.5.0", StepVars::CHECKPOINT_YES);
        StartdStep& s = *held.step;
        s.ckpt_limits.hard = c.hard;
        s.ckpt_limits.soft = c.soft;
        const int32_t before = now32();
        s.startCkptTimers();
        EXPECT_EQ(count_on(ckpt_hard_limit_queue(), held.job), 1);
        if (c.hard < 0) EXPECT_EQ(s.ckpt_limits.hardDue, 0x7fffffff);
        else EXPECT_GE(s.ckpt_limits.hardDue, before + c.hard);
        EXPECT_EQ(count_on(ckpt_soft_limit_queue(), held.job), c.soft_runs ? 1 : 0) << c.hard << "," << c.soft;
        EXPECT_EQ(s.ckpt_limits.softDue > 0, c.soft_runs);
        // The end of the checkpoint takes both off and the limits back
        // from the step's settings.
        held.step->stepVars()->ckptTimeLimit.hard = 42;
        held.step->stepVars()->ckptTimeLimit.soft = 7;
        s.stopCkptTimers();
        EXPECT_EQ(count_on(ckpt_hard_limit_queue(), held.job), 0);
        EXPECT_EQ(count_on(ckpt_soft_limit_queue(), held.job), 0);
        EXPECT_EQ(s.ckpt_limits.hardDue, 0);
        EXPECT_EQ(s.ckpt_limits.hard, 42);
        EXPECT_EQ(s.ckpt_limits.soft, 7);
    }
    // Limits that never started are started by a resume.
    HeldStep held("ct.6.0", StepVars::CHECKPOINT_YES);
    held.step->ckpt_limits.hard = 600;
    held.step->ckpt_limits.soft = 60;
    held.step->resumeCkptTimers();
    EXPECT_EQ(count_on(ckpt_hard_limit_queue(), held.job), 1);
    EXPECT_EQ(count_on(ckpt_soft_limit_queue(), held.job), 1);
}

TEST(CheckpointTiming, StepsDueTogetherAreOrderedByTheirIds) {
    HeldStep a("ct.7.0", StepVars::CHECKPOINT_INTERVAL);
    HeldStep b("ct.8.0", StepVars::CHECKPOINT_INTERVAL);
    a.step->ckpt_limits.intervalDue = b.step->ckpt_limits.intervalDue = 5000;
    EXPECT_EQ(ckptIntervalCompare(a.job, b.job), -1);
    EXPECT_EQ(ckptIntervalCompare(b.job, a.job), 1);
    EXPECT_EQ(ckptIntervalCompare(a.job, a.job), 0);
    b.step->ckpt_limits.intervalDue = 4000;
    EXPECT_EQ(ckptIntervalCompare(a.job, b.job), 1);
    a.step->ckpt_limits.hardDue = 10;
    b.step->ckpt_limits.hardDue = 20;
    EXPECT_EQ(ckptHardDateCompare(a.job, b.job), -1);
    a.step->ckpt_limits.softDue = b.step->ckpt_limits.softDue = 0;
    EXPECT_EQ(ckptSoftDateCompare(a.job, b.job), -1);
}

}  // namespace
