// The step's own placement questions: overlap with reservations, its
// machines and adapters, its torus partition, whether it may be scheduled
// or preempt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "log/LogCapture.h"
#include "model/AdapterUsage.h"
#include "model/VxPartition.h"
#include "top_dog_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Adds nothing to the timeline fixture but a suite name of its own; the machines, steps and
// reservations below come from the inherited helpers.
class StepPlacementOpsTest : public TopDogTimelineTest {};

// A running step on "ov-a" until now + 100, against one reservation at a
// time: both tests, whose only difference is a reservation that starts
// exactly at the step's end.
TEST_F(StepPlacementOpsTest, OverlapWithReservations) {
    cmMachine* a = machine("ov-a");
    machine("ov-b");
    cmStep* s = running("ov-step", {a}, kNow + 100);
    // Matches the id of the last row, which is active on ov-a from kNow + 50 and yet overlaps in
    // neither test.
    s->extras().requested_reservation_id = string("own");
    VxPartition* part = new VxPartition(string("bp-1"));
    // The test's own reference keeps the partition alive while the step and the torus row's
    // reservation borrow it; it is given back after the loop.
    part->get_ref(nullptr);
    s->vxPartition(part);
    struct Case {
        const char* id;
        int32_t state;
        int32_t start;
        const char* machine;
        bool torus;
        // running_test is the answer of overlapWithReservation, which looks through the filed
        // reservations, and one_test that of overlapWith for the one passed in. With the step
        // ending at kNow + 100, a start at kNow + 100 counts only for the second, and a start at
        // kNow + 101 for neither.
        bool running_test, one_test;
        const char* line;
    } cases[] = {
        {"active", Reservation::ACTIVE, kNow + 50, "ov-a", false, true, true, "overlaps with reservation active."},
        {"shared", Reservation::ACTIVE_SHARED, kNow + 50, "ov-a", false, false, false, "which is in the"},
        {"at-end", Reservation::WAITING, kNow + 100, "ov-a", false, false, true, nullptr},
        {"later", Reservation::SETUP, kNow + 101, "ov-a", false, false, false, nullptr},
        {"other", Reservation::WAITING, kNow + 50, "ov-b", false, false, false, nullptr},
        {"torus", Reservation::WAITING, kNow + 50, "ov-b", true, true, true, "over VX resources."},
        {"own", Reservation::ACTIVE, kNow + 50, "ov-a", false, false, false, "to which step ov-step belongs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cmReservation* r = reservation(c.id, c.start - 10, c.start, 60);
        r->state = c.state;
        r->reserved_nodes.insert(string(c.machine));
        // This row reserves ov-b, where the step does not run, so only the shared partition can
        // make the two overlap.
        if (c.torus) r->setReservationVxPartition(part);
        LogCapture log(D_RESERVATION);
        EXPECT_EQ(s->overlapWithReservation(0), c.running_test);
        EXPECT_EQ(s->overlapWith(r, 0), c.one_test);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        // The partition is detached before the reservation is released. The record then leaves the
        // global path and the fixture's list, so the next row meets only its own reservation and
        // teardown finds no stale pointer.
        if (c.torus) r->setReservationVxPartition(nullptr);
        string key = r->reservation_id;
        state_->global_reservation_path.dequeue(&key);
        r->rel_ref(nullptr);
        reservations_.pop_back();
    }
    s->vxPartition(nullptr);
    part->rel_ref(nullptr);

    // A step already bound (its request moved to reservation_id) belongs to
    // its reservation as well: it never invades it.
    s->extras().requested_reservation_id = string("");
    // With the requested id emptied, only reservation_id ties the step to this reservation.
    // Machine and times would clash otherwise: ov-a is taken at kNow + 50, before the step ends at
    // kNow + 100.
    s->extras().reservation_id = string("bound");
    cmReservation* own = reservation("bound", kNow + 40, kNow + 50, 60);
    own->reserved_nodes.insert(string("ov-a"));
    LogCapture log(D_RESERVATION);
    EXPECT_FALSE(s->overlapWith(own, 0));
    EXPECT_TRUE(log.contains("to which step ov-step belongs.")) << log.text();
}

// A torus reservation's partition has no name in the control system: the
// running step meets it when the two share a wire, a BP either takes whole
// or a node card.
TEST_F(StepPlacementOpsTest, OverlapWithTorusReservationsByComponents) {
    cmMachine* a = machine("vc-a");
    cmStep* s = running("vc-step", {a}, kNow + 100);
    struct Part {
        std::vector<const char*> bps, cards, wires;
    };
    // Builds a partition without a name, known only by its component sets, and returns it with one
    // reference that the caller has to release.
    auto make = [](const Part& p) {
        VxPartition* v = new VxPartition;
        v->get_ref(nullptr);
        for (const char* b : p.bps) v->bpIds.insert(string(b));
        for (const char* c : p.cards) v->nodeCardIds.insert(string(c));
        for (const char* w : p.wires) v->wireIds.insert(string(w));
        return v;
    };
    struct Case {
        const char* name;
        // A BP listed without node cards is taken whole, so {R000} meets {R000, N04}, while N00
        // and N04 of the same R000 can be held side by side. A shared wire is enough by itself,
        // even between R000 and R100.
        Part step, reserved;
        bool meet;
    } cases[] = {
        {"same whole BP", {{"R000"}, {}, {}}, {{"R000", "R001"}, {}, {}}, true},
        {"other BPs", {{"R000"}, {}, {}}, {{"R100"}, {}, {}}, false},
        {"whole BP against its cards", {{"R000"}, {}, {}}, {{"R000"}, {"N04"}, {}}, true},
        {"cards against the whole BP", {{"R000"}, {"N00"}, {}}, {{"R000"}, {}, {}}, true},
        {"one card in common", {{"R000"}, {"N00", "N01"}, {}}, {{"R000"}, {"N01"}, {}}, true},
        {"other cards of one BP", {{"R000"}, {"N00"}, {}}, {{"R000"}, {"N04"}, {}}, false},
        {"a wire in common", {{"R000"}, {}, {"X_R000_R100"}}, {{"R100"}, {}, {"X_R000_R100"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxPartition* own = make(c.step);
        VxPartition* held = make(c.reserved);
        s->vxPartition(own);
        // No machine is reserved here and the start at kNow + 50 falls inside the step's run, so
        // the components alone decide. The name is the same for each row, which is one more reason
        // to dequeue the record before the next.
        cmReservation* r = reservation("vc-res", kNow + 40, kNow + 50, 60);
        r->setReservationVxPartition(held);
        EXPECT_EQ(s->overlapWith(r, 0), c.meet);
        EXPECT_EQ(s->overlapWithReservation(0), c.meet);
        r->setReservationVxPartition(nullptr);
        string key = r->reservation_id;
        state_->global_reservation_path.dequeue(&key);
        r->rel_ref(nullptr);
        reservations_.pop_back();
        // The step lets go of its partition before the test gives up the reference that make took.
        s->vxPartition(nullptr);
        own->rel_ref(nullptr);
        held->rel_ref(nullptr);
    }
}

TEST_F(StepPlacementOpsTest, OverlapEndIsCappedAndNeedsARunningStep) {
    cmMachine* a = machine("cap-a");
    cmStep* s = running("cap-step", {a}, 0x7fffff00);
    // The start, 0x7ffffffe, is 254 seconds after the step's end and one below the largest 32-bit
    // time. Adding 1000 to the end would pass that limit; held at 0x7fffffff it is still one
    // second after the start, whereas a wrapped, negative end would miss the overlap.
    cmReservation* r = reservation("late", 0x7ffffff0, 0x7ffffffe, 1);
    r->reserved_nodes.insert(string("cap-a"));
    EXPECT_FALSE(s->overlapWithReservation(0));
    EXPECT_TRUE(s->overlapWithReservation(1000));  // the end saturates
    // Once the step is idle, overlapWithReservation answers false without logging, but overlapWith
    // still compares the times and machines it is given.
    s->state = Step::IDLE;
    LogCapture log(D_RESERVATION);
    EXPECT_FALSE(s->overlapWithReservation(1000));
    EXPECT_TRUE(log.text().empty()) << log.text();
    EXPECT_TRUE(s->overlapWith(r, 1000));
}

TEST_F(StepPlacementOpsTest, MachinesAndAdaptersOfTheNodes) {
    cmMachine* a = machine("ma-a");
    cmMachine* b = machine("ma-b");
    cmStep* s = step("ma-step", 2, 100);
    Node* n = s->nodes.list().get_head()->elem;
    n->addMachine(a);
    NodeMachineUsage* u = n->addMachine(b);
    // Adding a machine the node already has raises that usage's count instead of making a second
    // entry, which is why totalMachines is 2 below and not 3.
    EXPECT_EQ(n->addMachine(a)->count, 2);  // a second instance on a
    QwAdapterUsage* adapter = new QwAdapterUsage;
    // This reference goes with the adapter into the usage and is the one removeAdapters drops. The
    // second lets the test read the count afterwards, when 1 is left.
    adapter->get_ref(nullptr);
    adapter->get_ref(nullptr);  // the test's own
    u->adapters.push_back(adapter);
    EXPECT_EQ(s->totalMachines(), 2);
    s->removeAdapters();
    EXPECT_TRUE(u->adapters.empty());
    EXPECT_EQ(adapter->display_ref(), 1);
    // Dropping the adapters leaves the machine usages in place; removeMachines is what empties the
    // node.
    EXPECT_EQ(s->totalMachines(), 2);
    s->removeAdapters();  // nothing left: nothing changes
    EXPECT_EQ(s->totalMachines(), 2);
    s->removeMachines();
    EXPECT_EQ(s->totalMachines(), 0);
    EXPECT_EQ(n->firstMachine(), nullptr);
    adapter->rel_ref(nullptr);
}

TEST_F(StepPlacementOpsTest, TorusPartitionReferences) {
    cmStep* s = step("vx-step", 1, 100);
    VxPartition* p = new VxPartition(string("p1"));
    p->get_ref(nullptr);
    // The setter takes a reference of its own, 1 to 2. Setting the same partition again must not
    // add another, and setting null returns the step's, leaving the test's 1.
    s->vxPartition(p);
    EXPECT_EQ(p->display_ref(), 2);
    s->vxPartition(p);
    EXPECT_EQ(p->display_ref(), 2);
    s->vxPartition(nullptr);
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref(nullptr);
    EXPECT_TRUE(s->interferingPartitionsAreFree());
    // Neither name belongs to a partition this test has created; names that lead to no partition
    // do not hold the step back, just like an empty list.
    s->sched().interfering_partitions = {string("unknown-1"), string("unknown-2")};
    EXPECT_TRUE(s->interferingPartitionsAreFree());
}

TEST_F(StepPlacementOpsTest, SchedulableStates) {
    struct Case {
        int32_t state;
        int32_t starting;
        bool schedulable;
    } cases[] = {
        {Step::IDLE, 0, true},     {Step::PREEMPTED, 0, true}, {Step::PENDING, 0, false},
        {Step::RUNNING, 0, false}, {Step::IDLE, 1, false},
    };
    cmStep* s = step("sched-step", 1, 100);
    for (const Case& c : cases) {
        s->state = c.state;
        // Being idle is not enough: the last row has the same state as the first, but a step
        // already starting is not schedulable.
        s->starting = c.starting;
        EXPECT_EQ(s->isSchedulable(), c.schedulable) << c.state << " " << c.starting;
    }
    // The last row leaves this at 1, so it is put back before the fixture takes over the step.
    s->starting = 0;
}

// A step may preempt when its class has a preempt rule; a coscheduled one
// only when every step of its set does.
TEST_F(StepPlacementOpsTest, CanPreemptFollowsTheClassRules) {
    char with_name[] = "cp-with";
    char without_name[] = "cp-without";
    ClassRec with(with_name);
    ClassRec without(without_name);
    // Having a rule object is what sets this class apart; the other one keeps none and so cannot
    // preempt.
    with.preempt_rule = new PreemptClassRec;
    UiList<string>::cursor_t c = nullptr;
    with.preempt_rule->names.insert_last(new string("cp-without"), c);
    cmStep* single = step("cp-single", 1, 100);
    single->class_rec = &with;
    EXPECT_TRUE(single->canPreempt());
    single->class_rec = &without;
    EXPECT_FALSE(single->canPreempt());

    cmJob* job = new cmJob(&record_env());
    job->get_ref(nullptr);
    cmStep* first = step("cp.0", 1, 100);
    cmStep* second = step("cp.1", 1, 100);
    for (cmStep* s : {first, second}) {
        // The flag is added to those already set. Together with membership of one job it makes the
        // two steps a set that is judged as a whole.
        s->stepVars()->flags |= StepVars::coschedule;
        job->addStep(s);
        s->class_rec = &with;
    }
    EXPECT_TRUE(first->canPreempt());
    // The first step's own class still has its rule; the answer turns to false only because its
    // partner's class has none.
    second->class_rec = &without;
    EXPECT_FALSE(first->canPreempt());
    // Both classes live on this function's stack, so the steps must stop pointing at them before
    // it returns.
    for (cmStep* s : {single, first, second}) s->class_rec = nullptr;
    release_job(job);
}

// A step's torus requirements against a base partition's attributes; an
// empty requirement holds without evaluation, one that cannot be evaluated
// does not hold.
TEST_F(StepPlacementOpsTest, TorusRequirementsOfABasePartition) {
    // The 512 is the memory the requirements are measured against: 512 >= 256 holds and 512 >=
    // 1024 does not. Unknown names no attribute of the partition, so that row cannot be evaluated
    // and counts as unsatisfied.
    VxBP bp(string("R00-M0"), 512);
    cmStep* s = step("vxr-step", 1, 100);
    struct Case {
        const char* requirement;
        bool satisfied;
        const char* line;
    } cases[] = {
        {"", true, nullptr},
        {"(Memory >= 256)", true, "R00-M0 C-node memory = 512 mb"},
        {"(Memory >= 1024)", false, "vx_requirements = (Memory >= 1024) "},
        {"(Unknown == 3)", false, "vx_requirements cannot yet be determined for step vxr-step"},
    };
    for (const Case& c : cases) {
        s->stepVars()->vxRequirements = string(c.requirement);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(s->vxRequirementsSatisfied(&bp), c.satisfied) << c.requirement;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        } else {
            // An empty requirement is settled before anything is evaluated, so nothing may be
            // logged for it.
            EXPECT_TRUE(log.text().empty()) << log.text();
        }
    }
}

// A step whose shape did not change keeps its machine map.
TEST_F(StepPlacementOpsTest, TransformStepWithoutChangeKeepsTheMap) {
    cmMachine* a = machine("tf-a");
    cmStep* s = step("tf-step", 1, 100);
    s->nodes.list().get_head()->elem->addMachine(a);
    // Marker values for the map: a rebuild or reset would replace them, so finding 1234 and 3
    // afterwards shows the map was left alone, although the machine added above is removed.
    s->sched().vector_map_time = 1234;
    s->sched().accumulator_size = 3;
    s->transformStep();
    EXPECT_EQ(s->schedView().vector_map_time, 1234);
    EXPECT_EQ(s->schedView().accumulator_size, 3);
    EXPECT_EQ(s->totalMachines(), 0);  // the placement's machines went
}

}  // namespace
