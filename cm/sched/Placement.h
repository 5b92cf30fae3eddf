// The work structures of one attempt to place a step on machines.
//
// An Accumulator collects, per node of the step (counted from 0 in the order
// of the step's node list), the machines chosen for it, the machines held
// back because they fail the step's preferences, the candidates kept for
// later rows of a task geometry, the tasks placed and the bit maps that
// remember which machines were already checked for the step.  Each chosen
// machine is one Machine_Allocation, which also carries the CPU and adapter
// usages the affinity and adapter checks reserved on it.  Slot and
// Machine_Tasks are the singly linked lists that task-geometry and packing
// placement use while they search.
//
// Ownership: an Accumulator owns every allocation in its run_list and
// non_pref_list entries, its slots, the allocations handed to slots
// (candidates; those never placed are freed with it), its bit maps, the
// next chain and one reference on partition.  An allocation is never in
// two lists of one Accumulator, and it owns one reference on each of its
// non-null usages.
//
// Nothing here takes a lock: an attempt belongs to one thread (the
// negotiator thread in a dispatch cycle, or the connection thread of a
// reservation request that chooses machines).
#pragma once

#include <cstdint>
#include <vector>

#include "stream/Vector.h"
#include "util/BitArray.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class cmMachine;
class CpuUsage;
class QwAdapterUsage;
class VxPartition;

class Machine_Allocation {
public:
    using CpuUsages = std::vector<CpuUsage*>;
    using AdapterUsages = std::vector<QwAdapterUsage*>;

    // tasks 1, pref_level 0, affinity_tasks 0, no usages; machine and
    // free_slots are set by the creator.
    Machine_Allocation();
    // Releases every non-null usage, in sequence order.
    ~Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Copies machine, tasks, affinity_tasks, pref_level and both usage
    // sequences (one reference taken on each non-null usage, the usages
    // held before released); free_slots is not copied.  Assigning an
    // allocation to itself changes nothing.
    Machine_Allocation& operator=(const Machine_Allocation& other);

    // Takes a reference on each non-null usage of both ranges, puts the CPU
    // range in front of cpu_usages and the adapter range in front of
    // adapter_usages (each range keeps its order), and stores the affinity
    // task count and the preference level.
    void addUsages(CpuUsages::const_iterator& cpu_first, CpuUsages::const_iterator& cpu_last,
                   AdapterUsages::const_iterator& adapter_first, AdapterUsages::const_iterator& adapter_last,
                   int& affinity_tasks, int& pref_level);
    // Keeps at most `tasks` entries of each usage sequence, releasing the
    // non-null entries it drops from the back.
    void scrubUsages();

    cmMachine* machine;     // not owned
    int32_t free_slots;     // blocking placement's per-machine templates only
    int32_t tasks;          // node instances (blocking, packing: tasks) on the machine
    int32_t pref_level;     // the affinity check's preference level; below -1: non-preferred
    CpuUsages cpu_usages;
    AdapterUsages adapter_usages;
    int32_t affinity_tasks; // tasks the affinity check allowed when the usages were added
};

// A candidate machine for a later row of a task geometry.  A list is reached
// through a head pointer and keeps the order in which slots were added.
class Slot {
public:
    Slot(int32_t number, cmMachine* m, int32_t pref, Machine_Allocation* alloc)
        : machine_number(number), machine(m), prefer(pref), allocation(alloc), next(nullptr) {}

    // Appends this slot behind every slot of the list at *head.
    void order_insert(Slot** head);
    // Keeps the first `bound` slots of the non-empty list at *head (at
    // least the head itself), frees the slots behind them (not their
    // allocations) and answers how many it freed.
    static int within_bound(Slot** head, int bound);
    // Frees this slot and every slot after it; allocations are untouched.
    void delete_list();

    int32_t machine_number;
    cmMachine* machine;               // not owned
    int32_t prefer;                   // 1: the machine satisfies the step's preferences
    Machine_Allocation* allocation;   // not owned
    Slot* next;
};

// A machine with free task slots, for packing placement.  A list is in
// descending order of free_slots.
class Machine_Tasks {
public:
    Machine_Tasks(int32_t slots, Machine_Allocation* alloc) : free_slots(slots), allocation(alloc), next(nullptr) {}

    // Inserts this entry behind every entry whose free_slots is greater
    // than or equal to its own.
    void order_insert(Machine_Tasks** head);
    // Frees the allocation still held by this entry and each entry after
    // it, and the entries.
    void delete_list();

    int32_t free_slots;
    Machine_Allocation* allocation;  // owned until a placement takes it (then null)
    Machine_Tasks* next;
};

class Accumulator {
public:
    // max_nodes: the size of the per-node arrays (the placement driver
    // passes the step's total task count).
    explicit Accumulator(int max_nodes);
    // Frees every allocation (those only slots refer to included), slot
    // and bit map, releases partition and frees the next chain.
    ~Accumulator();
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    void incrementTaskCount(int n) { task_count += n; }
    int taskCount() const { return task_count; }

    // Applies fn to every allocation: for each node index in order, first
    // run_list, then non_pref_list.
    void traverseMachineAllocations(void (Machine_Allocation::*fn)());

    UiList<Machine_Allocation>* run_list;       // per node; owns its allocations
    UiList<Machine_Allocation>* non_pref_list;  // per node; owns its allocations
    Slot** slot_list;                           // per node: head or null; owns the slots
    int32_t* num_slot;                          // per node
    Vector<int> non_pref_seq;                   // by machine number: the row it was held back at
    int32_t master;
    int32_t worker;
    int32_t top_row;
    uint64_t fabric;
    int32_t max_nodes;
    int32_t last_interfering_space;
    SimpleVector<BitVector*> checkHistory;      // per node, by machine number
    SimpleVector<BitVector*> reusable;          // per node, by machine number
    BitVector* unusable;                        // by machine number
    int32_t task_count;
    Accumulator* next;                          // the next step of a coscheduled set; owned
    VxPartition* partition;                     // one reference held
    // Every allocation handed to a slot, once each; those that no list
    // holds at the end are freed with the Accumulator.
    std::vector<Machine_Allocation*> candidates;
};
