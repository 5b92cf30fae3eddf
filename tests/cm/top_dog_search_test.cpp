// The backfill scheduler's search for a blocked step's earliest start, on a
// small timeline: three machines, one free now, one freeing at now + 100
// and one at now + 200.
#include <gtest/gtest.h>

#include "sched/JobStartPreempt.h"
#include "log/LogCapture.h"
#include "top_dog_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class TopDogSearchTest : public TopDogTimelineTest {
protected:
    void SetUp() override {
        TopDogTimelineTest::SetUp();
        m1_ = machine("td-m1");
        m2_ = machine("td-m2");
        m3_ = machine("td-m3");
        running("r1", {m1_}, kNow + 100);
        running("r2", {m2_}, kNow + 200);
    }
    cmMachine* m1_ = nullptr;
    cmMachine* m2_ = nullptr;
    cmMachine* m3_ = nullptr;
};

// The start instant of a step of N machines is the end that frees the N-th
// machine; a step larger than the cluster finds none and leaves the
// descriptor as it was (one idle slot beyond the spaces in use).
TEST_F(TopDogSearchTest, EarliestStartOfAStepOfNMachines) {
    struct Case {
        int machines;
        long start;  // 0: none
    } cases[] = {{1, kNow + 100}, {2, kNow + 100}, {3, kNow + 200}, {4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machines);
        start_pass();
        cmStep* s = step("blocked" + std::to_string(c.machines), c.machines, 500);
        VirtualSpaces* vs = virtual_spaces();
        LogCapture log(D_ALWAYS);
        TopDog* td = search(s);
        EXPECT_EQ(vs->currentVirtualSpace, 0);
        EXPECT_EQ(vs->lastInterferingVirtualSpace, 0);
        if (!c.start) {
            EXPECT_EQ(td, nullptr);
            EXPECT_TRUE(log.contains("NO SOLUTION :-(")) << log.text();
            EXPECT_EQ(vs->count, 1);
            EXPECT_EQ(vs->vsMap.size(), 2);
            EXPECT_EQ(s->schedView().top_dog, nullptr);
            continue;
        }
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->startTime, c.start);
        EXPECT_EQ(td->virtualSpace, 1);
        EXPECT_EQ(vs->count, 2);
        EXPECT_EQ(vs->time_at(1), c.start);
        EXPECT_EQ(s->schedView().top_dog, td);
        EXPECT_EQ(static_cast<int>(machine_names(s).size()), c.machines);
        EXPECT_TRUE(log.contains("BF PR: TopDog = " + std::string(s->id().chars()))) << log.text();
        // Recorded, and its machines are booked from its start on: in its
        // own space every machine it was given is busy, now is unchanged.
        ASSERT_EQ(state_->top_dogs.size(), 1);
        for (int i = 0; i < s->run_mach_count; ++i) {
            EXPECT_EQ(s->run_mach[i]->tasks_running.getVirtual(1), 1);
            EXPECT_EQ(s->run_mach[i]->top_dogs.size(), 1u);
        }
        EXPECT_EQ(m3_->tasks_running.getVirtual(0), 0);
        EXPECT_EQ(m1_->tasks_running.getVirtual(0), 1);
        TearDown();
        SetUp();
    }
}

// Two machines freeing at one instant are one candidate: passing it gives
// both back.
TEST_F(TopDogSearchTest, EqualEndsFreeTogether) {
    cmMachine* m4 = machine("td-m4");
    running("r3", {m4}, kNow + 200);  // ends with r2
    TopDog* td = search(step("wide", 4, 100));
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->startTime, kNow + 200);
}

// A top dog's booking keeps a long step off its machines while a short one
// that ends before the top dog's start is backfilled now.
TEST_F(TopDogSearchTest, TopDogBlocksALongBackfillButNotAShortOne) {
    cmStep* big = step("big", 3, 500);
    EXPECT_FALSE(fits(big));
    TopDog* td = search(big);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->startTime, kNow + 200);

    cmStep* shorter = step("short", 1, 150);   // ends at now + 150
    cmStep* exact = step("exact", 1, 200);     // ends at the top dog's start
    cmStep* longer = step("long", 1, 1000);    // runs into it
    EXPECT_TRUE(fits(shorter));
    EXPECT_TRUE(fits(exact));
    EXPECT_FALSE(fits(longer));
}

// A second blocked step is placed around the first top dog: it starts when
// the top dog ends, never earlier on the top dog's machines.
TEST_F(TopDogSearchTest, LaterTopDogStartsAfterTheEarlierOneEnds) {
    TopDog* first = search(step("big", 3, 500));
    ASSERT_NE(first, nullptr);
    cmStep* second = step("next", 1, 1000);
    TopDog* td = search(second);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->startTime, kNow + 700);
    EXPECT_EQ(first->virtualSpace, 1);
    EXPECT_EQ(td->virtualSpace, 2);
    EXPECT_EQ(virtual_spaces()->count, 3);
    // The first one's start bounds the search, the second's space follows.
    EXPECT_EQ(first->startTime, kNow + 200);
}

// A reservation's set-up cuts the candidate range where a step started in
// it would run into the set-up; one that sets up exactly at the step's end
// does not.
TEST_F(TopDogSearchTest, ReservationSetUpCutsTheSubIntervals) {
    struct Case {
        int32_t setup;
        bool cut;
    } cases[] = {{kNow + 100 + 50, false}, {kNow + 100 + 51, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        reservation("res" + std::to_string(c.setup), c.setup, c.setup + 10, 20);
        LogCapture log(D_RESERVATION);
        TopDog* td = search(step("s" + std::to_string(c.setup), 1, 50));
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->startTime, kNow + 100);
        EXPECT_EQ(log.contains("RES: This is the last sub-interval."), !c.cut) << log.text();
        EXPECT_EQ(log.contains("RES: Time at end of sub-interval[0]: " + std::to_string(c.setup)), c.cut)
            << log.text();
        TearDown();
        SetUp();
    }
}

// A Preempted step keeps its machines and is charged by what a suspended
// step frees.
TEST_F(TopDogSearchTest, PreemptedStepKeepsItsMachines) {
    cmStep* s = step("preempted", 1, 300, Step::PREEMPTED);
    LogCapture log(D_NEGOTIATE);
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_TRUE(log.contains("(preempted by SUSPEND)")) << log.text();
}

// A victim that has not let go yet holds its machine until it passes to
// the step that preempts it, and so until that step ends: r2 (Preempt
// Pending) gives td-m2 to a starting step running 1000 seconds, so a step
// of all three machines can start only then, not at r2's own end.
TEST_F(TopDogSearchTest, APendingVictimHoldsItsMachineUntilItsPreemptorEnds) {
    JobStartPreemptCollection* coll = &hard_->start_graph();
    cmStep* r2 = nullptr;
    for (cmStep* s : steps_)
        if (std::string(s->id().chars()) == "r2") r2 = s;
    ASSERT_NE(r2, nullptr);
    r2->state = Step::PREEMPT_PENDING;
    cmStep* urgent = step("urgent", 1, 1000);
    urgent->run_mach = new cmMachine*[1];
    urgent->run_mach_slots = 1;
    urgent->run_mach[urgent->run_mach_count++] = m2_;
    urgent->nodes.list().get_head()->elem->addMachine(m2_);
    auto* victim = new PreemptPendingCMStepContainer(r2, *coll);
    const PreemptPendingPosition vp = coll->preemptPending.insert(victim).first;
    auto* starting = new StartingCMStepContainer;
    starting->step = urgent;
    starting->direct.push_back(vp);
    coll->starting.push_back(starting);

    cmStep* wide = step("wide", 3, 500);
    TopDog* td = search(wide);
    coll->starting.remove(starting);
    coll->preemptPending.erase(vp);
    delete starting;
    delete victim;
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->startTime, kNow + 1000);
}

// A fast-path arrival interrupts the search: no record, the cycle marked
// interrupted, the descriptor as on entry.
TEST_F(TopDogSearchTest, FastPathArrivalInterruptsTheSearch) {
    state_->fastpath_arrived = true;
    LogCapture log(D_NEGOTIATE);
    cmStep* s = step("blocked", 2, 300);
    EXPECT_EQ(search(s), nullptr);
    EXPECT_TRUE(state_->fastpath_interrupted);
    EXPECT_TRUE(log.contains("FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)"));
    EXPECT_EQ(virtual_spaces()->count, 1);
    EXPECT_EQ(state_->top_dogs.size(), 0);
    state_->fastpath_arrived = false;
    state_->fastpath_interrupted = false;
}

// How far a step placed at the current space reaches: the last space
// whose instant comes before its end.
TEST_F(TopDogSearchTest, InterferenceReachesTheLastSpaceBeforeTheEnd) {
    cmStep* s = step("probe", 1, 250);
    EXPECT_EQ(hard_->compute_top_dog_interference(s), 0);  // position 0 alone
    ASSERT_NE(search(step("big", 3, 500)), nullptr);        // a space at now + 200
    EXPECT_EQ(hard_->compute_top_dog_interference(s), 1);
    s->stepVars()->wallClockLimit.hard = 200;  // ends at that instant
    EXPECT_EQ(hard_->compute_top_dog_interference(s), 0);
}

// A coscheduled set reaches as far as its longest-running step.
TEST_F(TopDogSearchTest, CoscheduledSetReachesItsFarthestSpace) {
    VirtualSpaces* vs = virtual_spaces();
    vs->set_count(4);
    for (int p = 1; p < 4; ++p) vs->set_time_at(p, kNow + 100 * p);
    cmJob* job = new cmJob(&record_env());
    job->get_ref(nullptr);
    int32_t limits[] = {150, 350};
    int expect[] = {1, 3};
    for (int i = 0; i < 2; ++i) {
        cmStep* s = step("cs." + std::to_string(i), 1, limits[i]);
        s->stepVars()->flags |= StepVars::coschedule;
        job->addStep(s);
        EXPECT_EQ(hard_->compute_top_dog_interference(s), expect[i]);
    }
    EXPECT_EQ(hard_->compute_top_dog_interference_coschedule(job), 3);
    EXPECT_EQ(hard_->compute_top_dog_interference_coschedule(nullptr), 0);
    release_job(job);
}

}  // namespace
