// The work structures of one placement attempt.
#include "sched/Placement.h"

#include <unordered_set>

#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "model/VxPartition.h"

// ---- Machine_Allocation ----

Machine_Allocation::Machine_Allocation()
    : machine(nullptr), free_slots(0), tasks(1), pref_level(0), affinity_tasks(0) {}

namespace {

// Drops one reference per non-null entry and empties the vector, so a second call finds nothing
// left to release.
template <class U>
void release_all(std::vector<U*>& usages) {
    for (U* u : usages)
        if (u) u->rel_ref(nullptr);
    usages.clear();
}

// Drops entries from the back until keep remain. A negative keep empties the vector, and the empty
// test then ends the loop.
template <class U>
void trim_to(std::vector<U*>& usages, int keep) {
    while (static_cast<int>(usages.size()) > keep && !usages.empty()) {
        U* u = usages.back();
        usages.pop_back();
        if (u) u->rel_ref(nullptr);
    }
}

// Puts [first, last) in front of usages, taking a reference on each
// non-null element.
template <class U, class It>
void prepend_with_refs(std::vector<U*>& usages, It first, It last) {
    // The range is copied out first, so it may even lie inside usages itself, which a direct
    // insert would not allow.
    std::vector<U*> front(first, last);
    for (U* u : front)
        if (u) u->get_ref(nullptr);
    usages.insert(usages.begin(), front.begin(), front.end());
}

}  // namespace

// Gives back the references taken in addUsages and operator=; the machine is left alone.
Machine_Allocation::~Machine_Allocation() {
    release_all(cpu_usages);
    release_all(adapter_usages);
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
    // Needed for correctness, not just speed: on self-assignment release_all would clear the very
    // vectors that are copied afterwards.
    if (this == &other) return *this;
    machine = other.machine;
    tasks = other.tasks;
    affinity_tasks = other.affinity_tasks;
    // References on the copies first: other may share usages with this.
    for (CpuUsage* u : other.cpu_usages)
        if (u) u->get_ref(nullptr);
    for (QwAdapterUsage* u : other.adapter_usages)
        if (u) u->get_ref(nullptr);
    release_all(cpu_usages);
    release_all(adapter_usages);
    // Copies only the pointers; the references taken above account for them.
    cpu_usages = other.cpu_usages;
    adapter_usages = other.adapter_usages;
    pref_level = other.pref_level;
    return *this;
}

// The new usages go in front of the older ones, while affinity and level replace the former
// values. The task count is not touched here.
void Machine_Allocation::addUsages(CpuUsages::const_iterator& cpu_first, CpuUsages::const_iterator& cpu_last,
                                   AdapterUsages::const_iterator& adapter_first,
                                   AdapterUsages::const_iterator& adapter_last, int& affinity, int& level) {
    prepend_with_refs(cpu_usages, cpu_first, cpu_last);
    prepend_with_refs(adapter_usages, adapter_first, adapter_last);
    affinity_tasks = affinity;
    pref_level = level;
}

// Cuts both lists to the task count. As addUsages prepends, the oldest entries go first: with
// tasks 2, adding c to [a, b] gives [c, a, b], and b is released.
void Machine_Allocation::scrubUsages() {
    trim_to(cpu_usages, tasks);
    trim_to(adapter_usages, tasks);
}

// ---- Slot ----

void Slot::order_insert(Slot** head) {
    // The slot becomes the tail, whatever its contents. It must not already be in this list, or
    // the list would end up linked to itself.
    next = nullptr;
    Slot** at = head;
    while (*at) at = &(*at)->next;
    *at = this;
}

// Keeps the first bound slots, deletes the rest and returns how many were deleted: 5 slots with
// bound 3 give 2. The list must not be empty, and its first slot stays even for a bound of 0.
int Slot::within_bound(Slot** head, int bound) {
    Slot* last = *head;
    for (int kept = 1; kept < bound && last->next; ++kept) last = last->next;
    Slot* rest = last->next;
    last->next = nullptr;
    int freed = 0;
    while (rest) {
        Slot* n = rest->next;
        delete rest;
        rest = n;
        ++freed;
    }
    return freed;
}

// Deletes this slot too, so the caller must drop its pointer afterwards.
void Slot::delete_list() {
    Slot* s = this;
    while (s) {
        Slot* n = s->next;
        delete s;
        s = n;
    }
}

// ---- Machine_Tasks ----

void Machine_Tasks::order_insert(Machine_Tasks** head) {
    // Keeps the list in descending free_slots order, with equals in order of arrival: a new 4 put
    // into 8, 4, 2 lands between 4 and 2.
    Machine_Tasks** at = head;
    while (*at && (*at)->free_slots >= free_slots) at = &(*at)->next;
    next = *at;
    *at = this;
}

// Unlike Slot's version, this also deletes each entry's allocation, so no other owner may free
// those.
void Machine_Tasks::delete_list() {
    Machine_Tasks* e = this;
    while (e) {
        Machine_Tasks* n = e->next;
        delete e->allocation;
        delete e;
        e = n;
    }
}

// ---- Accumulator ----

Accumulator::Accumulator(int nodes)
    : run_list(nullptr),
      non_pref_list(nullptr),
      slot_list(nullptr),
      num_slot(nullptr),
      non_pref_seq(0, 5),
      master(0),
      worker(0),
      top_row(0),
      fabric(0),
      max_nodes(nodes < 1 ? 1 : nodes),
      last_interfering_space(0),
      checkHistory(nodes < 1 ? 1 : nodes, 5),
      reusable(nodes < 1 ? 1 : nodes, 5),
      unusable(nullptr),
      task_count(0),
      next(nullptr),
      partition(nullptr) {
    dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", nodes);
    run_list = new UiList<Machine_Allocation>[max_nodes];
    non_pref_list = new UiList<Machine_Allocation>[max_nodes];
    slot_list = new Slot*[max_nodes];
    num_slot = new int32_t[max_nodes];
    // The destructor deletes these entries unconditionally or after a null test, so each must be
    // null until it is filled.
    for (int i = 0; i < max_nodes; ++i) {
        slot_list[i] = nullptr;
        num_slot[i] = 0;
        checkHistory[i] = nullptr;
        reusable[i] = nullptr;
    }
}

namespace {

void free_allocations(UiList<Machine_Allocation>& list) {
    while (Machine_Allocation* a = list.delete_first()) delete a;
}

}  // namespace

Accumulator::~Accumulator() {
    // Allocations handed to slots that no list holds (candidates never
    // placed, or dropped from a bounded slot list) are freed here.
    std::unordered_set<Machine_Allocation*> listed;
    // The listed allocations are collected before anything is freed, since the candidates are
    // checked against them.
    for (int i = 0; i < max_nodes; ++i) {
        for (UiLink<Machine_Allocation>* l = run_list[i].get_head(); l; l = l->next) listed.insert(l->elem);
        for (UiLink<Machine_Allocation>* l = non_pref_list[i].get_head(); l; l = l->next) listed.insert(l->elem);
    }
    for (Machine_Allocation* a : candidates)
        if (!listed.count(a)) delete a;
    for (int i = 0; i < max_nodes; ++i) {
        // An allocation may be on only one of these lists, or it would be deleted twice.
        free_allocations(run_list[i]);
        free_allocations(non_pref_list[i]);
        if (slot_list[i]) slot_list[i]->delete_list();
        slot_list[i] = nullptr;
        delete checkHistory[i];
        delete reusable[i];
        checkHistory[i] = nullptr;
        reusable[i] = nullptr;
    }
    delete[] run_list;
    delete[] non_pref_list;
    delete[] slot_list;
    delete[] num_slot;
    delete unusable;
    // The partition is reference-counted, so it is released rather than deleted.
    if (partition) partition->rel_ref(nullptr);
    delete next;
}

// Calls fn on the listed allocations only, not on unplaced candidates. fn must not unlink or
// delete its element, because the link is read again after the call.
void Accumulator::traverseMachineAllocations(void (Machine_Allocation::*fn)()) {
    for (int i = 0; i < max_nodes; ++i) {
        for (UiLink<Machine_Allocation>* l = run_list[i].get_head(); l; l = l->next) (l->elem->*fn)();
        for (UiLink<Machine_Allocation>* l = non_pref_list[i].get_head(); l; l = l->next) (l->elem->*fn)();
    }
}
