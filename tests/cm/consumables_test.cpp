// A node's consumable needs per machine and a machine's free amounts:
// instances times requests summed per name, a machine's own resources only,
// amounts held at their ends instead of wrapping, and the charges of a step
// given back machine by machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/Consumables.h"
#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "../support/TestRecordEnv.h"

namespace {

// A step asks for memory in bytes; a machine has it in megabytes.
constexpr int64_t kMB = int64_t(1) << 20;

struct TaskSpec {
    int instances;
    std::vector<std::pair<const char*, int64_t>> reqs;
};

Node* make_node(const std::vector<TaskSpec>& tasks) {
    Node* n = new Node;
    for (const TaskSpec& ts : tasks) {
        Task* t = new Task;
        t->instances = ts.instances;
        for (const auto& r : ts.reqs) t->addResourceReq(string(r.first), r.second);
        ContextList<Task>::cursor_t c = nullptr;
        n->tasks.insert_last(t, c);
    }
    return n;
}

TEST(Consumables, NodeNeedsSumInstancesTimesRequestsPerName) {
    struct Case {
        const char* name;
        std::vector<TaskSpec> tasks;
        std::vector<std::pair<std::string, uint64_t>> want;
    };
    const Case cases[] = {
        {"none", {{2, {}}}, {}},
        {"one task", {{3, {{"ConsumableCpus", 2}, {"ConsumableMemory", 100 * kMB}}}},
         {{"ConsumableCpus", 6}, {"ConsumableMemory", 300}}},
        {"two tasks merge by name",
         {{1, {{"ConsumableMemory", 10 * kMB}}}, {2, {{"ConsumableCpus", 1}, {"ConsumableMemory", 5 * kMB}}}},
         {{"ConsumableMemory", 20}, {"ConsumableCpus", 2}}},
        {"memory bytes count in megabytes, a part of one as a whole one",
         {{2, {{"ConsumableMemory", kMB + 1}, {"consumablevirtualmemory", 1}, {"Scratch", kMB}}}},
         {{"ConsumableMemory", 4}, {"consumablevirtualmemory", 2}, {"Scratch", 2 * kMB}}},
        {"zero and negative requests and no instances", {{2, {{"a", 0}, {"b", -4}}}, {0, {{"c", 9}}}}, {}},
        {"a product past the largest amount is held there",
         {{4, {{"big", INT64_MAX}}}, {1, {{"big", 1}}}},
         {{"big", UINT64_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node* n = make_node(c.tasks);
        std::vector<std::pair<std::string, uint64_t>> got;
        for (const ConsumableNeed& need : node_consumables(n)) got.emplace_back(need.resource, need.amount);
        EXPECT_EQ(got, c.want);
        delete n;
    }
}

// Two machines share one step: what each assignment took comes back to
// its own machine, and a machine with no such resource counts nothing.
TEST(Consumables, FitUseAndReleaseByMachine) {
    cmMachine* a = new cmMachine(record_env());
    a->init(string("cons-a"));
    a->get_ref(nullptr);
    a->addResource(string("ConsumableCpus"), 4, 4);
    a->addResource(string("ConsumableMemory"), 100, 100);
    cmMachine* b = new cmMachine(record_env());
    b->init(string("cons-b"));
    b->get_ref(nullptr);
    b->addResource(string("ConsumableCpus"), 2, 2);
    cmMachine* bare = new cmMachine(record_env());
    bare->init(string("cons-bare"));
    bare->get_ref(nullptr);
    Node* n = make_node({{2, {{"ConsumableCpus", 1}, {"ConsumableMemory", 30 * kMB}}}});
    cmStep* s = new cmStep;

    std::string why;
    EXPECT_TRUE(consumables_fit(a, n, why));
    EXPECT_TRUE(consumables_fit(b, n, why));      // b has no memory to count
    EXPECT_TRUE(consumables_fit(bare, n, why));   // nothing to count
    use_consumables(s, a, n);
    use_consumables(s, b, n);
    use_consumables(s, bare, n);
    EXPECT_EQ(consumable_free(a, "ConsumableCpus"), 2u);
    EXPECT_EQ(consumable_free(a, "ConsumableMemory"), 40u);
    EXPECT_EQ(consumable_free(b, "ConsumableCpus"), 0u);
    EXPECT_EQ(s->sched().consumable_charges.size(), 3u);

    // b is full, a has no room for a third pair's memory (60 > 40).
    EXPECT_FALSE(consumables_fit(b, n, why));
    EXPECT_EQ(why, "ConsumableCpus: 2 needed, 0 available");
    Node* more = make_node({{1, {{"ConsumableMemory", 60 * kMB}}}});
    EXPECT_FALSE(consumables_fit(a, more, why));
    delete more;

    // A total lowered below what is used shows nothing free, not a wrap.
    b->getResource(string("ConsumableCpus"), 0)->total(1);
    EXPECT_EQ(consumable_free(b, "ConsumableCpus"), 0u);

    release_consumables(s, b);
    EXPECT_EQ(consumable_free(b, "ConsumableCpus"), 1u);
    EXPECT_EQ(consumable_free(a, "ConsumableCpus"), 2u);
    release_consumables(s, nullptr);
    EXPECT_EQ(consumable_free(a, "ConsumableCpus"), 4u);
    EXPECT_EQ(consumable_free(a, "ConsumableMemory"), 100u);
    EXPECT_TRUE(s->sched().consumable_charges.empty());
    for (auto& [name, used] : a->consumable_used) EXPECT_EQ(used.getReal(), 0u) << name;

    delete s;
    delete n;
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    bare->rel_ref(nullptr);
}

// A node's own needs (node_resources) come once per machine, before any
// task: a machine short of them serves no task of the node, and what is
// left of a resource both ask for bounds the tasks.
TEST(Consumables, TheNodesOwnNeedsComeOffOncePerMachine) {
    cmMachine* m = new cmMachine(record_env());
    m->init(string("cons-own"));
    m->get_ref(nullptr);
    m->addResource(string("ConsumableCpus"), 8, 8);
    m->addResource(string("Scratch"), 100, 100);
    struct Case {
        const char* what;
        int64_t own_scratch;
        int64_t task_scratch;  // 0: the tasks ask only for a processor
        int32_t slots, ideal;
        bool fits;  // one instance (two tasks)
    };
    const Case cases[] = {
        {"room for the node's own", 60, 0, 8, 8, true},
        {"too little for the node's own", 101, 0, 0, 0, false},
        {"exactly the node's own", 100, 0, 8, 8, true},
        {"what is left bounds the tasks", 60, 10, 4, 4, true},
        {"nothing left for one pair", 95, 10, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node* n = make_node({{2, {{"ConsumableCpus", 1}}}});
        if (c.task_scratch) n->tasks.list().get_head()->elem->addResourceReq(string("Scratch"), c.task_scratch);
        n->addResourceReq(string("Scratch"), c.own_scratch);
        n->addResourceReq(string("Tape"), 3);  // the machine has none: not counted
        std::vector<std::pair<std::string, uint64_t>> own;
        for (const ConsumableNeed& need : node_own_consumables(n)) own.emplace_back(need.resource, need.amount);
        EXPECT_EQ(own, (std::vector<std::pair<std::string, uint64_t>>{
                           {"Scratch", static_cast<uint64_t>(c.own_scratch)}, {"Tape", 3}}));
        EXPECT_EQ(consumable_task_slots(m, n), c.slots);
        EXPECT_EQ(consumable_task_slots(m, n, true), c.ideal);
        std::string why;
        EXPECT_EQ(consumables_fit(m, n, why), c.fits) << why;
        if (c.fits) {
            cmStep* s = new cmStep;
            use_consumables(s, m, n);
            EXPECT_EQ(consumable_free(m, "Scratch"), static_cast<uint64_t>(100 - c.own_scratch - 2 * c.task_scratch));
            // Used up, the machine now serves no task of the node.
            if (c.own_scratch + 2 * c.task_scratch > 50) {
                EXPECT_EQ(consumable_task_slots(m, n), 0);
            }
            release_consumables(s, nullptr);
            EXPECT_EQ(consumable_free(m, "Scratch"), 100u);
            delete s;
        }
        delete n;
    }
    m->rel_ref(nullptr);
}

// The cluster's SCHEDULE_BY_RESOURCES list: when it names resources, a
// request for any other one holds no machine back and takes nothing there;
// names compare without regard to case; an empty list counts them all.
TEST(Consumables, OnlyTheResourcesScheduledByAreCounted) {
    cmMachine* m = new cmMachine(record_env());
    m->init(string("cons-listed"));
    m->get_ref(nullptr);
    m->addResource(string("ConsumableCpus"), 2, 2);
    m->addResource(string("ConsumableMemory"), 50, 50);
    // Two instances of 2 CPUs and 40 of memory: neither fits when counted.
    Node* n = make_node({{2, {{"ConsumableCpus", 2}, {"ConsumableMemory", 40 * kMB}}}});
    struct Case {
        std::vector<std::string> scheduled;
        bool fits;
        int32_t slots;
        std::vector<std::string> charged;
    };
    const Case cases[] = {
        {{}, false, 1, {"ConsumableCpus", "ConsumableMemory"}},
        {{"ConsumableCpus"}, false, 1, {"ConsumableCpus"}},
        {{"consumablememory"}, false, 1, {"ConsumableMemory"}},
        {{"Licenses"}, true, INT32_MAX, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheduled.empty() ? "nothing listed" : c.scheduled[0]);
        set_cm_scheduled_resources(c.scheduled);
        std::string why;
        EXPECT_EQ(consumables_fit(m, n, why), c.fits) << why;
        EXPECT_EQ(consumable_task_slots(m, n), c.slots);
        cmStep* s = new cmStep;
        use_consumables(s, m, n);
        std::vector<std::string> charged;
        for (const cmStep::ConsumableCharge& ch : s->sched().consumable_charges) charged.push_back(ch.resource);
        EXPECT_EQ(charged, c.charged);
        release_consumables(s, nullptr);
        delete s;
    }
    set_cm_scheduled_resources({});
    delete n;
    m->rel_ref(nullptr);
}

// The cluster's floating resources: a request the machine has no resource
// for is taken from the cluster, once per machine the node is placed on;
// what a machine holds itself it serves alone; the charges go back with
// their machine; a re-read of the configuration keeps what steps hold,
// even of a resource it no longer names.
TEST(Consumables, FloatingResourcesAreTheClustersAndComeBackWithTheirMachine) {
    cmMachine* a = new cmMachine(record_env());
    a->init(string("float-a"));
    a->get_ref(nullptr);
    cmMachine* b = new cmMachine(record_env());
    b->init(string("float-b"));
    b->get_ref(nullptr);
    cmMachine* own = new cmMachine(record_env());
    own->init(string("float-own"));
    own->get_ref(nullptr);
    own->addResource(string("Licenses"), 5, 5);
    // The machines' environment's floating resources.
    FloatingTable& floating = a->env().floating;
    set_floating_resources(floating, {"Licenses", "Seats"}, {3, 10});
    // Two tasks on each machine, one licence and two seats each.
    Node* n = make_node({{2, {{"Licenses", 1}, {"Seats", 2}}}});
    cmStep* s = new cmStep;
    std::string why;

    EXPECT_EQ(floating_task_slots(floating, a, n), 3);   // 3 licences, 1 a task
    EXPECT_EQ(floating_task_slots(floating, own, n), 5); // the seats alone: 10 / 2
    EXPECT_TRUE(consumables_fit(a, n, why)) << why;
    use_consumables(s, a, n);
    EXPECT_EQ(floating_free(floating, "Licenses"), 1u);
    EXPECT_EQ(floating_free(floating, "Seats"), 6u);
    EXPECT_FALSE(consumables_fit(b, n, why));
    EXPECT_EQ(why, "Licenses (floating): 2 needed, 1 available");
    EXPECT_EQ(floating_task_slots(floating, b, n), 1);
    EXPECT_EQ(floating_task_slots(floating, b, n, true), 3) << "ideal: the totals";
    // A machine with licences of its own takes none of the cluster's.
    EXPECT_TRUE(consumables_fit(own, n, why)) << why;
    use_consumables(s, own, n);
    EXPECT_EQ(floating_free(floating, "Licenses"), 1u);
    EXPECT_EQ(floating_free(floating, "Seats"), 2u);
    EXPECT_EQ(consumable_free(own, "Licenses"), 3u);
    // A whole placement: two machines need 4 licences of the 1 left.
    EXPECT_FALSE(floating_fit(floating, {{n, 2}}, why));
    EXPECT_TRUE(floating_fit(floating, {{n, 1}}, why, true)) << "ideal: 2 of 3";
    EXPECT_FALSE(floating_fit(floating, {{n, 1}, {n, 1}}, why, true)) << "two nodes add up: 4 of 3";

    // A re-read that drops Seats and lowers Licenses keeps what is held.
    set_floating_resources(floating, {"Licenses"}, {2});
    EXPECT_EQ(floating_free(floating, "Licenses"), 0u);
    EXPECT_EQ(floating_free(floating, "Seats"), 0u);
    ASSERT_EQ(floating_resources(floating).size(), 1u);
    EXPECT_EQ(floating_resources(floating)[0].used, 2u);
    release_consumables(s, a);
    EXPECT_EQ(floating_free(floating, "Licenses"), 2u);
    set_floating_resources(floating, {"Licenses", "Seats"}, {3, 10});
    EXPECT_EQ(floating_free(floating, "Seats"), 6u) << "own's seats are still held";
    release_consumables(s, nullptr);
    EXPECT_TRUE(s->sched().consumable_charges.empty());
    EXPECT_EQ(floating_free(floating, "Licenses"), 3u);
    EXPECT_EQ(floating_free(floating, "Seats"), 10u);
    EXPECT_EQ(consumable_free(own, "Licenses"), 5u);

    // Not scheduled by: not counted.
    set_cm_scheduled_resources({"Seats"});
    EXPECT_EQ(floating_task_slots(floating, a, n), 5);
    set_cm_scheduled_resources({});
    set_floating_resources(floating, {}, {});
    EXPECT_EQ(floating_task_slots(floating, a, n), INT32_MAX);
    delete s;
    delete n;
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    own->rel_ref(nullptr);
}

}  // namespace
