// What a step holds on each of its machines is what its placement put
// there: a packed step of 4, 4 and 1 tasks is charged 4, 4 and 1 on the
// machines' counters, on the virtual levels the backfill scheduler books
// and in the preempted initiators, and every road out gives back exactly
// that.  A step whose nodes list no machine (the hold-and-defer
// scheduler's one instance per machine) holds its first node's tasks on
// each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/Consumables.h"
#include "log/LogCapture.h"
#include "top_dog_fixture.h"

namespace {

using Tracker = PreemptResourcesTracker;

class PlacedChargesTest : public TopDogTimelineTest {
protected:
    void SetUp() override {
        TopDogTimelineTest::SetUp();
        for (const char* name : {"m1", "m2", "m3"}) {
            cmMachine* m = machine(name, 4);
            m->set_flag(cmMachine::ON_SERVERPATH);
            m_.push_back(m);
        }
    }

    // A step of one-task instances, instances[i] of them on m_[i] (a 0
    // still puts the machine in run_mach, as an empty allocation does).
    cmStep* placed(const std::string& id, const std::vector<int>& instances, int32_t state = Step::PENDING) {
        int total = 0;
        for (int n : instances) total += n;
        cmStep* s = step(id, total, 600, state);
        s->run_mach = new cmMachine*[instances.size()];
        s->run_mach_slots = static_cast<int32_t>(instances.size());
        Node* node = s->nodes.list().get_head()->elem;
        for (size_t i = 0; i < instances.size(); ++i) {
            s->run_mach[s->run_mach_count++] = m_[i];
            for (int k = 0; k < instances[i]; ++k) node->addMachine(m_[i]);
        }
        return s;
    }

    // The start's charge: the tracker's real move, then the step's own
    // bookkeeping.
    void start(cmStep* s) {
        Hashtable<string, cmMachine*> locked(19);
        Tracker::lockMachinesOf(s, &locked, false);
        Tracker::decreaseRealResourcesBy(s, Tracker::ASSIGN_STEP);
        Tracker::unlockMachinesOf(&locked);
        s->increment_count(*state_);
    }

    std::vector<int> real_tasks() const {
        std::vector<int> v;
        for (cmMachine* m : m_) v.push_back(m->tasks_running.getReal());
        return v;
    }
    std::vector<int> virtual_tasks() const {
        std::vector<int> v;
        for (cmMachine* m : m_) v.push_back(m->tasks_running.getVirtual());
        return v;
    }
    std::vector<int> steps_running() const {
        std::vector<int> v;
        for (cmMachine* m : m_) v.push_back(m->steps_running.getReal());
        return v;
    }

    std::vector<cmMachine*> m_;
};

TEST_F(PlacedChargesTest, EachMachineHoldsTheTasksThePlacementPutThere) {
    struct Case {
        const char* name;
        std::vector<int> instances;
        int tasks_per_instance;
        std::vector<int32_t> expected;
    } cases[] = {
        {"packed 4, 4 and 1", {4, 4, 1}, 1, {4, 4, 1}},
        {"blocks of 2 over two sweeps", {4, 2, 2}, 1, {4, 2, 2}},
        {"two tasks per instance", {1, 2, 1}, 2, {2, 4, 2}},
        {"an empty allocation", {3, 0, 1}, 1, {3, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* s = placed(std::string("p.") + c.name, c.instances);
        s->nodes.list().get_head()->elem->tasks.list().get_head()->elem->instances = c.tasks_per_instance;
        EXPECT_EQ(s->placed_tasks(), c.expected);
        EXPECT_EQ(s->machine_tasks(), c.expected);
    }

    // A machine that appears twice in run_mach counts once, at its first
    // entry.
    cmStep* twice = placed("twice", {2, 1});
    twice->run_mach[1] = m_[0];
    EXPECT_EQ(twice->placed_tasks(), (std::vector<int32_t>{2, 0}));

    // Nodes that list no machine: the first node's tasks on each machine.
    cmStep* plain = step("plain", 2, 600, Step::PENDING);
    plain->nodes.list().get_head()->elem->tasks.list().get_head()->elem->instances = 3;
    plain->run_mach = new cmMachine*[2]{m_[0], m_[1]};
    plain->run_mach_slots = plain->run_mach_count = 2;
    EXPECT_EQ(plain->placed_tasks(), (std::vector<int32_t>{3, 3}));
}

// Every road out gives back what the start took, machine by machine.
TEST_F(PlacedChargesTest, EveryRoadOutGivesBackWhatTheStartTook) {
    struct Road {
        const char* name;
        std::function<void(cmStep*)> out;
    } roads[] = {
        {"completion",
         [this](cmStep* s) {
             s->state = Step::COMPLETED;
             s->decrement_count(*state_);
         }},
        {"removal by a terminate order",
         [this](cmStep* s) {
             s->state = Step::REMOVED;
             state_->enqueue_step_terminated(s);
         }},
        // The preempted report gives the machines back; the later release
        // of the step gives nothing a second time.
        {"preempt, then release",
         [this](cmStep* s) {
             s->state = Step::PREEMPTED;
             s->preempt_used_resources(state_);
             EXPECT_EQ(s->sched().charged_machine_tasks.size(), 0u);
             s->decrement_count(*state_);
         }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        cmStep* s = placed(std::string("road.") + r.name, {4, 4, 1});
        start(s);
        EXPECT_EQ(real_tasks(), (std::vector<int>{4, 4, 1}));
        EXPECT_EQ(steps_running(), (std::vector<int>{1, 1, 1}));
        EXPECT_EQ(s->charged_tasks, 9);
        EXPECT_EQ(s->sched().charged_machine_tasks.size(), 3u);
        r.out(s);
        EXPECT_EQ(real_tasks(), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(steps_running(), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(s->sched().charged_machine_tasks.size(), 0u);
    }
}

// The give-back returns what was charged even when the step's nodes no
// longer say so (their machine lists taken off after the start).
TEST_F(PlacedChargesTest, TheGiveBackFollowsTheChargeNotALaterPlacement) {
    cmStep* s = placed("kept", {4, 4, 1});
    start(s);
    EXPECT_EQ(real_tasks(), (std::vector<int>{4, 4, 1}));
    s->removeMachines();
    EXPECT_EQ(s->machine_tasks(), (std::vector<int32_t>{4, 4, 1}));
    s->state = Step::COMPLETED;
    s->decrement_count(*state_);
    EXPECT_EQ(real_tasks(), (std::vector<int>{0, 0, 0}));
}

// The backfill scheduler's virtual booking and its give-back, and the
// resumption test of a preempted step on its own machines.
TEST_F(PlacedChargesTest, VirtualBookingsAndTheResumptionTestCountPerMachine) {
    cmStep* s = placed("virtual", {4, 4, 1}, Step::IDLE);
    Tracker::decreaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(virtual_tasks(), (std::vector<int>{4, 4, 1}));
    Tracker::increaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(virtual_tasks(), (std::vector<int>{0, 0, 0}));

    // m3 keeps three tasks of another step: the step's one task there
    // fits, a second would not.
    cmStep* other = placed("other", {0, 0, 3}, Step::RUNNING);
    Tracker::initializeRequirementsOnResources(s, Tracker::TERMINATE);
    Tracker::increaseRequirementsOnResourcesBy(other, Tracker::TERMINATE);
    EXPECT_TRUE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    s->nodes.list().get_head()->elem->addMachine(m_[2]);
    LogCapture log(D_NEGOTIATE);
    EXPECT_FALSE(hard_->test_schedule_with_requirements(s, Tracker::TERMINATE));
    EXPECT_TRUE(log.contains("machine::tasks_running overbooked (mach=m3 step needs 2 req=3 virt=0 max=4)"));
    Tracker::initializeRequirementsOnResources(other, Tracker::TERMINATE);
}

// Filed as preempted, the step's machines count its tasks as preempted
// initiators, and taken off they count them no more.
TEST_F(PlacedChargesTest, PreemptedInitiatorsFollowThePlacement) {
    cmStep* s = placed("filed", {4, 4, 1}, Step::PREEMPTED);
    state_->enqueue_step_preempted(s);
    std::vector<int> held;
    for (cmMachine* m : m_) held.push_back(m->preempted_initiators);
    EXPECT_EQ(held, (std::vector<int>{4, 4, 1}));
    state_->dequeue_preempted(s);
    for (cmMachine* m : m_) EXPECT_EQ(m->preempted_initiators, 0) << m->name().chars();
}

// Consumable resources are taken for every instance a machine holds.
TEST_F(PlacedChargesTest, ConsumablesAreTakenForEachInstanceOnTheMachine) {
    for (cmMachine* m : m_) m->addResource(string("ConsumableMemory"), 1024, 1024);
    cmStep* s = placed("memory", {4, 1, 0});
    s->nodes.list().get_head()->elem->tasks.list().get_head()->elem->addResourceReq(string("ConsumableMemory"), 200LL << 20);
    start(s);
    EXPECT_EQ(consumable_free(m_[0], "ConsumableMemory"), 1024u - 800u);
    EXPECT_EQ(consumable_free(m_[1], "ConsumableMemory"), 1024u - 200u);
    EXPECT_EQ(consumable_free(m_[2], "ConsumableMemory"), 1024u);
    s->state = Step::COMPLETED;
    s->decrement_count(*state_);
    for (cmMachine* m : m_) EXPECT_EQ(consumable_free(m, "ConsumableMemory"), 1024u) << m->name().chars();
}

// A node's own needs are taken once on each machine it runs on, however
// many instances are there, in the plan as at the start, and come back
// when the step ends.
TEST_F(PlacedChargesTest, TheNodesOwnNeedsAreTakenOncePerMachine) {
    for (cmMachine* m : m_) m->addResource(string("Scratch"), 1000, 1000);
    cmStep* s = placed("own", {4, 1, 0}, Step::IDLE);
    Node* node = s->nodes.list().get_head()->elem;
    node->tasks.list().get_head()->elem->addResourceReq(string("Scratch"), 10);
    node->addResourceReq(string("Scratch"), 300);
    auto free_scratch = [this] {
        std::vector<uint64_t> v;
        for (cmMachine* m : m_) v.push_back(consumable_free(m, "Scratch"));
        return v;
    };
    using Amounts = std::vector<uint64_t>;
    const Amounts held{1000 - 300 - 40, 1000 - 300 - 10, 1000};
    Tracker::decreaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(free_scratch(), held);
    Tracker::increaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(free_scratch(), (Amounts{1000, 1000, 1000}));

    s->state = Step::PENDING;
    start(s);
    EXPECT_EQ(free_scratch(), held);
    s->state = Step::COMPLETED;
    s->decrement_count(*state_);
    EXPECT_EQ(free_scratch(), (Amounts{1000, 1000, 1000}));
    EXPECT_TRUE(s->sched().consumable_charges.empty());
}

// The backfill plan books and gives back what the start takes: every node
// of the step once per instance on each machine, a step suspended in the
// plan only its preemptable resources (processors; memory stays held).
TEST_F(PlacedChargesTest, ThePlanBooksTheConsumablesTheStartTakes) {
    for (cmMachine* m : m_) {
        m->addResource(string("ConsumableMemory"), 1024, 1024);
        m->addResource(string("ConsumableCpus"), 8, 8);
    }
    cmStep* s = placed("plan", {4, 1, 0}, Step::IDLE);
    Task* first = s->nodes.list().get_head()->elem->tasks.list().get_head()->elem;
    first->addResourceReq(string("ConsumableMemory"), 200LL << 20);
    first->addResourceReq(string("ConsumableCpus"), 1);
    // A second node of two tasks of 100 MB, one instance on m3.
    Node* second = new Node;
    Task* t = new Task;
    t->instances = 2;
    t->addResourceReq(string("ConsumableMemory"), 100LL << 20);
    ContextList<Task>::cursor_t tc = nullptr;
    second->tasks.insert_last(t, tc);
    second->addMachine(m_[2]);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes.insert_last(second, nc);

    auto free_of = [this](const char* resource) {
        std::vector<uint64_t> v;
        for (cmMachine* m : m_) v.push_back(consumable_free(m, resource));
        return v;
    };
    using Amounts = std::vector<uint64_t>;
    struct Case {
        const char* name;
        Tracker::_backfill_preempt_method method;
        Amounts memory;
        Amounts cpus;
    } cases[] = {
        {"ended", Tracker::TERMINATE, {1024 - 800, 1024 - 200, 1024 - 200}, {8 - 4, 8 - 1, 8}},
        {"suspended", Tracker::SUSPEND, {1024, 1024, 1024}, {8 - 4, 8 - 1, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker::decreaseVirtualResourcesBy(s, c.method, false);
        EXPECT_EQ(free_of("ConsumableMemory"), c.memory);
        EXPECT_EQ(free_of("ConsumableCpus"), c.cpus);
        Tracker::increaseVirtualResourcesBy(s, c.method, false);
        EXPECT_EQ(free_of("ConsumableMemory"), (Amounts{1024, 1024, 1024}));
        EXPECT_EQ(free_of("ConsumableCpus"), (Amounts{8, 8, 8}));
    }

    // Started, the step holds the same amounts for real; giving it back in
    // the plan frees all of them there.
    s->state = Step::PENDING;
    start(s);
    EXPECT_EQ(free_of("ConsumableMemory"), (Amounts{1024 - 800, 1024 - 200, 1024 - 200}));
    Tracker::increaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    EXPECT_EQ(free_of("ConsumableMemory"), (Amounts{1024, 1024, 1024}));
    EXPECT_EQ(free_of("ConsumableCpus"), (Amounts{8, 8, 8}));
    Tracker::decreaseVirtualResourcesBy(s, Tracker::TERMINATE, false);
    s->state = Step::COMPLETED;
    s->decrement_count(*state_);
    EXPECT_EQ(free_of("ConsumableMemory"), (Amounts{1024, 1024, 1024}));
}

}  // namespace
