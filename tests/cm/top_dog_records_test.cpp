// Top-dog records: where recording puts them and what preempting one does
// to the virtual spaces, the top-dog data written onto steps (one step or
// a coscheduled set), and the availability space of the top-dog search:
// which holders of resources become its containers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "log/LogCapture.h"
#include "top_dog_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class TopDogRecordsTest : public TopDogTimelineTest {
protected:
    // A step whose nodes were given the machines, one list per node.
    cmStep* assigned(const std::string& id, std::vector<std::vector<cmMachine*>> per_node) {
        cmStep* s = step(id, 1, 100);
        ContextList<Node>::cursor_t nc = nullptr;
        for (size_t i = 1; i < per_node.size(); ++i) s->nodes.insert_last(new Node, nc);
        nc = nullptr;
        size_t i = 0;
        while (Node* n = s->nodes.list().next(nc))
            for (cmMachine* m : per_node[i++]) n->addMachine(m);
        return s;
    }
    static int count(cmMachine* m, TopDog* td) {
        int n = 0;
        for (TopDog* t : m->top_dogs) n += t == td;
        return n;
    }
};

TEST_F(TopDogRecordsTest, RecordingReachesEveryAssignmentAndRemovalUndoesIt) {
    cmMachine* a = machine("rec-a");
    cmMachine* b = machine("rec-b");
    char name[] = "rec-class";
    ClassRec cls(name);
    cmStep* s = assigned("rec-step", {{a}, {b}, {a}});
    s->class_rec = &cls;
    const int before = cls.top_dog_count;
    TopDog* td = new TopDog(s);
    td->recordUsage(state_);
    EXPECT_EQ(count(a, td), 2);
    EXPECT_EQ(count(b, td), 1);
    EXPECT_EQ(cls.top_dog_count, before + 1);
    ASSERT_EQ(state_->top_dogs.size(), 1);
    td->removeUsage(state_);
    EXPECT_TRUE(a->top_dogs.empty());
    EXPECT_TRUE(b->top_dogs.empty());
    EXPECT_EQ(cls.top_dog_count, before);
    EXPECT_EQ(state_->top_dogs.size(), 0);
    s->class_rec = nullptr;
    delete td;
}

// Preempting the top dog of position 2 of four positions: its space goes
// behind the others and out of use, the later top dog moves down.
TEST_F(TopDogRecordsTest, PreemptTakesTheSpaceOut) {
    VirtualSpaces* vs = virtual_spaces();
    vs->set_count(4);
    for (int p = 1; p < 4; ++p) vs->set_time_at(p, kNow + 100 * p);
    std::vector<TopDog*> made;
    for (int p = 1; p < 4; ++p) {
        TopDog* td = new TopDog(step("pre" + std::to_string(p), 1, 100));
        td->virtualSpace = p;
        td->startTime = kNow + 100 * p;
        td->recordUsage(state_);
        made.push_back(td);
    }
    const int slot2 = vs->vsMap[2];
    const int slot3 = vs->vsMap[3];
    made[1]->preempt(state_);
    EXPECT_EQ(vs->count, 3);
    EXPECT_EQ(vs->vsMap[2], slot3);
    EXPECT_EQ(vs->vsMap[3], slot2);  // idle beyond count
    EXPECT_EQ(made[0]->virtualSpace, 1);
    EXPECT_EQ(made[2]->virtualSpace, 2);
    EXPECT_EQ(state_->top_dogs.size(), 2);
    delete made[1];
}

// The data the job query shows: set from the record, traced against what
// the step had, cleared; for a coscheduled step on every step of its set.
TEST_F(TopDogRecordsTest, TopDogDataOnStepsAndCoscheduledSets) {
    cmJob* job = new cmJob(&record_env());
    job->get_ref(nullptr);
    std::vector<cmStep*> set;
    for (const char* id : {"co.0", "co.1"}) {
        cmStep* s = step(id, 1, 100);
        s->stepVars()->flags |= StepVars::coschedule;
        job->addStep(s);
        set.push_back(s);
    }
    TopDog td(set[0]);
    td.startTime = kNow + 300;
    {
        LogCapture log(D_NEGOTIATE);
        hard_->printTopDogData(&td);
        EXPECT_EQ(log.count("is a new top dog, start time is"), 2) << log.text();
    }
    hard_->setTopDogData(&td);
    for (cmStep* s : set) {
        EXPECT_EQ(s->topDog, 1);
        EXPECT_EQ(s->estimatedStartTime(), kNow + 300);
        EXPECT_EQ(s->schedView().top_dog, nullptr);
    }
    struct Case {
        long start;
        const char* line;
    } cases[] = {
        {kNow + 300, "TD: Step co.0 remains a top dog, no change in start time."},
        {kNow + 250, "TD: Step co.0 reamins a top dog, start time increased by -50 seconds."},
        {kNow + 360, "TD: Step co.1 reamins a top dog, start time increased by 60 seconds."},
    };
    for (const Case& c : cases) {
        td.startTime = c.start;
        LogCapture log(D_NEGOTIATE);
        hard_->printTopDogData(&td);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    {
        LogCapture log(D_NEGOTIATE);
        hard_->formerTopDog(&td);
        EXPECT_TRUE(log.contains("TD: Step co.0 is no longer a top dog."));
        EXPECT_TRUE(log.contains("TD: Step co.1 is no longer a top dog."));
    }
    set[1]->sched().top_dog = &td;
    hard_->clearTopDogData(&td);
    for (cmStep* s : set) {
        EXPECT_EQ(s->topDog, 0);
        EXPECT_EQ(s->estimatedStartTime(), 0);
        EXPECT_EQ(s->schedView().top_dog, nullptr);
    }
    release_job(job);
}

// What the top-dog space collects: dispatched steps that hold machines
// (the expected end raised to now + 1 when it has passed), starting steps
// not being removed, top dogs and reservation ends, with equal ends merged.
TEST_F(TopDogRecordsTest, TopDogSpaceContainers) {
    cmMachine* m1 = machine("sp-m1");
    cmMachine* m2 = machine("sp-m2");
    running("same-a", {m1}, kNow + 50);
    running("same-b", {m2}, kNow + 50);
    cmStep* removing = running("removing", {m1}, kNow + 70);
    removing->state = Step::REMOVE_PENDING;
    running("ending", {m2}, kNow);  // ends now: counts until now + 1
    step("no-machines", 1, 100, Step::RUNNING);
    running("given-back", {m1}, kNow + 90)->resources_preempted = true;
    running("idle", {m1}, kNow + 95)->state = Step::IDLE;
    reservation("res", kNow + 10, kNow + 20, 200);
    TopDog* dog = new TopDog(step("dog", 1, 40));
    dog->startTime = kNow + 500;
    state_->top_dogs.insert(dog);
    StartingCMStepContainer starting;
    starting.step = step("starting", 1, 60, Step::STARTING);
    StartingCMStepContainer starting_removed;
    starting_removed.step = step("starting-removed", 1, 60, Step::REMOVE_PENDING);
    hard_->start_graph().starting = {&starting, &starting_removed};

    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    ClusterAvailabilityTDSpace space(nullptr, hard_);
    hard_->start_graph().lock.pr();
    space.initialize();
    hard_->start_graph().lock.v();
    hard_->start_graph().starting.clear();

    struct Expect {
        int type;
        long end;
        int members;
    } expect[] = {
        {1, kNow + 1, 0},   // "ending"
        {0, kNow + 50, 2},  // "same-a" and "same-b"
        {2, kNow + 60, 0},  // "starting"
        {1, kNow + 70, 0},  // "removing"
        {4, kNow + 220, 0}, // the reservation's end
        {3, kNow + 540, 0}, // the top dog's end
    };
    ASSERT_EQ(space.containerCount, 6);
    EXPECT_EQ(space.totalContainers, 7);
    EXPECT_EQ(space.isEmpty, 0);
    for (int i = 0; i < 6; ++i) {
        ResourceUpdatingContainer* c = (*space.containers)[i];
        EXPECT_EQ(c->type(), expect[i].type) << i;
        EXPECT_EQ(c->getExpectedEndTime(), expect[i].end) << i;
        if (expect[i].members) {
            EXPECT_EQ(static_cast<ResourceUpdatingContainerList*>(c)->members.size(),
                      static_cast<size_t>(expect[i].members));
        }
    }
    EXPECT_TRUE(log.contains("BF PR: expected_end_time for terminating job step ending, " + std::to_string(kNow) +
                             ", is equal to now, " + std::to_string(kNow) + "."))
        << log.text();
    EXPECT_TRUE(log.contains("BF PR: CAS skip step no-machines in state Running that doesn't hold any resource."));
    EXPECT_FALSE(log.contains("given-back"));
    EXPECT_TRUE(log.contains("BF PR: end time of same-a (r) is at"));
    EXPECT_TRUE(log.contains("BF PR: end time of res (res) is at " + std::to_string(kNow + 220)));
    EXPECT_TRUE(log.contains("BF PR: end time of dog (td) is at " + std::to_string(kNow + 540) +
                             "; start time is at " + std::to_string(kNow + 500)));
    EXPECT_TRUE(log.contains("BF PR: total running steps = 7; total unique end times = 6"));
}

// A search that finds nothing gives back exactly what it moved: every
// machine's amounts in every space, the spaces and the earlier top dog's
// position are as before.
TEST_F(TopDogRecordsTest, FruitlessSearchLeavesEverySpaceAsItWas) {
    cmMachine* m1 = machine("fr-m1");
    cmMachine* m2 = machine("fr-m2");
    running("fr-r1", {m1}, kNow + 100);
    running("fr-r2", {m2}, kNow + 300);
    TopDog* first = search(step("fr-big", 2, 400));
    ASSERT_NE(first, nullptr);
    VirtualSpaces* vs = virtual_spaces();
    auto snapshot = [&] {
        std::vector<int> v{vs->count, vs->currentVirtualSpace, vs->lastInterferingVirtualSpace, first->virtualSpace};
        for (int p = 0; p < vs->count; ++p) {
            v.push_back(vs->vsMap[p]);
            v.push_back(vs->time_at(p));
            for (cmMachine* m : {m1, m2}) {
                v.push_back(m->tasks_running.getVirtual(p));
                v.push_back(m->steps_running.getVirtual(p));
            }
        }
        return v;
    };
    const std::vector<int> before = snapshot();
    EXPECT_EQ(search(step("fr-huge", 3, 50)), nullptr);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
