// The work structures of a placement attempt: slot and free-slot lists,
// the usages an allocation holds, and what an Accumulator frees.
#include <gtest/gtest.h>

#include <vector>

#include "sched/Placement.h"
#include "sched/Scheduler.h"
#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "model/VxPartition.h"

namespace {

// Usages held by the test itself (one reference each), so that what an
// allocation holds shows in their counts.
struct Usages {
    // Takes one reference on each usage, so a count of 1 means that no allocation holds it and
    // every further holder adds 1.
    explicit Usages(int cpus, int adapters) {
        for (int i = 0; i < cpus; ++i) {
            cpu.push_back(new CpuUsage);
            cpu.back()->get_ref(nullptr);
        }
        for (int i = 0; i < adapters; ++i) {
            adapter.push_back(new QwAdapterUsage);
            adapter.back()->get_ref(nullptr);
        }
    }
    // Gives back the test's own references, so a Usages has to be declared before the allocations
    // that share its usages and outlive them.
    ~Usages() {
        for (CpuUsage* u : cpu) u->rel_ref(nullptr);
        for (QwAdapterUsage* u : adapter) u->rel_ref(nullptr);
    }
    // CPU usages come first, then adapters: with Usages(5, 3), entries 0 to 4 are CPUs and 5 to 7
    // adapters.
    std::vector<int> counts() const {
        std::vector<int> c;
        for (CpuUsage* u : cpu) c.push_back(u->display_ref());
        for (QwAdapterUsage* u : adapter) c.push_back(u->display_ref());
        return c;
    }
    std::vector<CpuUsage*> cpu;
    std::vector<QwAdapterUsage*> adapter;
};

void add_all(Machine_Allocation& a, const std::vector<CpuUsage*>& cpu, const std::vector<QwAdapterUsage*>& ad,
             int tasks, int level) {
    auto c0 = cpu.cbegin();
    auto c1 = cpu.cend();
    auto a0 = ad.cbegin();
    auto a1 = ad.cend();
    a.addUsages(c0, c1, a0, a1, tasks, level);
}

TEST(PlacementStructures, SlotListBound) {
    // Each case starts with slots 0, 1 and 2. Bound 2 frees one and keeps two; bound 0 still keeps
    // one, so the list never becomes empty and head stays valid for delete_list.
    struct Case {
        int bound;
        int freed;
        int kept;
    } cases[] = {{2, 1, 2}, {5, 0, 3}, {0, 2, 1}, {3, 0, 3}};
    for (const Case& c : cases) {
        Slot* head = nullptr;
        for (int i = 0; i < 3; ++i) (new Slot(i, nullptr, 0, nullptr))->order_insert(&head);
        EXPECT_EQ(Slot::within_bound(&head, c.bound), c.freed) << "bound " << c.bound;
        int kept = 0;
        int expect_number = 0;
        // Survivors must be numbered from 0 without a gap, which shows that the cut falls on the
        // tail of the list.
        for (Slot* s = head; s; s = s->next, ++kept) EXPECT_EQ(s->machine_number, expect_number++);
        EXPECT_EQ(kept, c.kept) << "bound " << c.bound;
        head->delete_list();
    }
}

TEST(PlacementStructures, FreeSlotListDescendsAndKeepsTiesInOrder) {
    Machine_Tasks* head = nullptr;
    std::vector<Machine_Allocation*> made;
    for (int slots : {5, 3, 5, 8}) {
        made.push_back(new Machine_Allocation);
        (new Machine_Tasks(slots, made.back()))->order_insert(&head);
    }
    std::vector<int> slots;
    std::vector<Machine_Allocation*> order;
    for (Machine_Tasks* e = head; e; e = e->next) {
        slots.push_back(e->free_slots);
        order.push_back(e->allocation);
    }
    EXPECT_EQ(slots, (std::vector<int>{8, 5, 5, 3}));
    // The two entries with 5 free slots tell whether ties keep their order: made[0] went in before
    // made[2] and must still precede it.
    EXPECT_EQ(order, (std::vector<Machine_Allocation*>{made[3], made[0], made[2], made[1]}));
    // A taken allocation (null in its entry) is not freed by the list.
    Machine_Allocation* taken = head->allocation;
    // Without the null, delete_list and the delete below would both free this allocation.
    head->allocation = nullptr;
    head->delete_list();
    delete taken;
}

TEST(PlacementStructures, AllocationUsages) {
    Usages mine(5, 3);
    {
        Machine_Allocation a;
        EXPECT_EQ(a.tasks, 1);
        EXPECT_EQ(a.pref_level, 0);
        add_all(a, {mine.cpu[3], mine.cpu[4]}, {mine.adapter[2]}, 4, -2);
        // New usages go in front; a null element stays without a reference.
        add_all(a, {mine.cpu[0], nullptr, mine.cpu[1], mine.cpu[2]}, {mine.adapter[0], mine.adapter[1]}, 3, -1);
        EXPECT_EQ(a.cpu_usages, (std::vector<CpuUsage*>{mine.cpu[0], nullptr, mine.cpu[1], mine.cpu[2], mine.cpu[3],
                                                        mine.cpu[4]}));
        EXPECT_EQ(a.adapter_usages, (std::vector<QwAdapterUsage*>{mine.adapter[0], mine.adapter[1], mine.adapter[2]}));
        // Both values are those of the second call, not sums with the first, which would give 7
        // and -3.
        EXPECT_EQ(a.affinity_tasks, 3);
        EXPECT_EQ(a.pref_level, -1);
        // Each usage has the test's reference and one from the allocation.
        EXPECT_EQ(mine.counts(), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 2}));

        // Scrubbing to two tasks keeps the first two of each sequence.
        a.tasks = 2;
        a.scrubUsages();
        // The null element counts as one of the two kept, so cpu[1] is dropped although only one
        // real CPU usage remains.
        EXPECT_EQ(a.cpu_usages, (std::vector<CpuUsage*>{mine.cpu[0], nullptr}));
        EXPECT_EQ(a.adapter_usages, (std::vector<QwAdapterUsage*>{mine.adapter[0], mine.adapter[1]}));
        // The dropped usages, CPUs 1 to 4 and adapter 2, fall back to 1: scrubbing releases the
        // references as well as shortening the vectors.
        EXPECT_EQ(mine.counts(), (std::vector<int>{2, 1, 1, 1, 1, 2, 2, 1}));

        // Assignment copies the usages with their references; free_slots
        // stays; assigning to itself changes nothing.
        Machine_Allocation b;
        b.free_slots = 7;
        // Gives b a usage of its own, raising cpu[4] to 2; its return to 1 after the assignment
        // shows that b released what it held before.
        add_all(b, {mine.cpu[4]}, {}, 1, 0);
        b = a;
        EXPECT_EQ(b.free_slots, 7);
        EXPECT_EQ(b.tasks, 2);
        EXPECT_EQ(b.cpu_usages, a.cpu_usages);
        EXPECT_EQ(mine.counts(), (std::vector<int>{3, 1, 1, 1, 1, 3, 3, 1}));
        b = b;
        EXPECT_EQ(mine.counts(), (std::vector<int>{3, 1, 1, 1, 1, 3, 3, 1}));
    }
    // Both allocations ended with the block, so only the test's references may be left.
    EXPECT_EQ(mine.counts(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(PlacementStructures, AccumulatorFreesItsChainOnce) {
    Usages mine(3, 0);
    VxPartition* partition = new VxPartition(string("P1"));
    partition->get_ref(nullptr);  // the test's
    Accumulator* head = new Accumulator(4);
    EXPECT_EQ(head->taskCount(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(head->run_list[i].get_count(), 0);
        EXPECT_EQ(head->non_pref_list[i].get_count(), 0);
        EXPECT_EQ(head->slot_list[i], nullptr);
    }
    Accumulator* tail = head;
    // The new element is linked to the old tail first and then becomes the tail, leaving a chain
    // of three.
    for (int k = 0; k < 2; ++k) tail = tail->next = new Accumulator(2);
    Accumulator* each[] = {head, head->next, tail};
    for (int k = 0; k < 3; ++k) {
        Machine_Allocation* a = new Machine_Allocation;
        // Only the run_list allocations carry usages, so the counts after the delete speak for
        // these; the held and candidate ones leave no trace there.
        add_all(*a, {mine.cpu[k]}, {}, 1, 0);
        each[k]->run_list[0].insert_last(a);
        Machine_Allocation* held = new Machine_Allocation;
        each[k]->non_pref_list[1].insert_last(held);
        // A candidate that only a slot refers to.
        Machine_Allocation* candidate = new Machine_Allocation;
        // The same pointer also goes into a slot below, so deleting the accumulator must free it
        // once, not once for each place.
        each[k]->candidates.push_back(candidate);
        (new Slot(0, nullptr, 0, candidate))->order_insert(&each[k]->slot_list[1]);
        each[k]->checkHistory[0] = new BitVector(8, 0);
        each[k]->unusable = new BitVector(8, 0);
    }
    // This second reference is for the accumulator, which gives it up when deleted: the count goes
    // from 2 to 1.
    partition->get_ref(nullptr);
    head->partition = partition;
    EXPECT_EQ(mine.counts(), (std::vector<int>{2, 2, 2}));
    // Deleting the head alone must free the whole chain; cpu[1] and cpu[2] are held by the second
    // and third elements.
    delete head;
    EXPECT_EQ(mine.counts(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(partition->display_ref(), 1);
    partition->rel_ref(nullptr);
}

}  // namespace

namespace {

// A reason is kept once, also after the list was cleared for the next step.
TEST(PlacementStructures, ReasonsAreKeptOnceAcrossClears) {
    // The list is static and shared with other tests, so it is emptied here and again at the end.
    SchedulingReasons::reasons.clear();
    for (const char* r : {"a\n", "b\n", "a\n"}) SchedulingReasons::add(string(r));
    EXPECT_EQ(SchedulingReasons::reasons.size(), 2u);
    SchedulingReasons::reasons.clear();
    // This text was on the list before the clear and must be accepted again; a lookup that still
    // remembered it would leave only "c\n", a size of 1.
    SchedulingReasons::add(string("a\n"));
    SchedulingReasons::add(string("c\n"));
    SchedulingReasons::add(string("c\n"));
    ASSERT_EQ(SchedulingReasons::reasons.size(), 2u);
    EXPECT_EQ(std::string(SchedulingReasons::reasons[0].chars()), "a\n");
    SchedulingReasons::reasons.clear();
}

}  // namespace
