// A machine's amounts by a step's requirements.  A machine that a step runs
// on counts its running steps, tasks, exclusive use and the running amount
// of each run-class record; the machine of the step's scheduling daemon
// counts its scheduled steps.  The scheduler first sets each amount's
// requirement to what the step needs and then applies it to the real or
// virtual values; a machine whose free initiators reach or leave its full
// number of starters in a view is counted in or out of the scheduler's idle
// machines in that view.
#include "model/MachineResources.h"

#include <algorithm>
#include <vector>

#include "model/RecordEnv.h"
#include "model/ClassRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/AdapterUsage.h"
#include "record/ContextList.h"
#include "util/VirtualSpaces.h"

ResourceAmount<int>* idle_machine_count(const RecordEnv& env) {
    RecordQueries* q = env.queries;
    return q ? q->idle_machines() : nullptr;
}

namespace {

// Scratch views of a move (one per space of its range), kept per thread so
// that the moves of a preemption search, a few per candidate, allocate
// nothing once they have run.
std::vector<int>& scratch(int which, std::size_t n) {
    thread_local std::vector<int> views[4];
    views[which].assign(n, 0);
    return views[which];
}

// The free initiators of a machine whose tasks in use are tasks.
int free_initiators(int32_t max_starters, int tasks) { return max_starters - tasks; }

}  // namespace

void cmMachine::initializeRequirementsOnResources(_cm_machine_type kind, cmStep*) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.resetRequirement();
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    steps_running.resetRequirement();
    tasks_running.resetRequirement();
    exclusive_use.resetRequirement();
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
        static_cast<RunClassRec*>(e)->count.resetRequirement();
}

void cmMachine::increaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int not_shared) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.increaseRequirement(1);
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    steps_running.increaseRequirement(1);
    tasks_running.increaseRequirement(tasks);
    // A machine is used exclusively once, however many node requests of the
    // step land on it.
    if (not_shared && exclusive_use.getAmountRequirement() < 1) exclusive_use.increaseRequirement(1);
    if (step) get_runclass(step->class_rec)->count.increaseRequirement(tasks);
}

void cmMachine::decreaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int not_shared,
                                                cmStep* other) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.decreaseRequirement(1);
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    steps_running.decreaseRequirement(1);
    tasks_running.decreaseRequirement(tasks);
    if (not_shared && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
    if (step && other && step->class_rec == other->class_rec)
        get_runclass(step->class_rec)->count.decreaseRequirement(tasks);
}

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type kind) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.increaseVirtualResourcesByRequirements();
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    const VirtualSpaces* vs = virtual_spaces();
    const int f = vs->currentVirtualSpace;
    const int l = vs->lastInterferingVirtualSpace;
    const std::size_t n = l >= f ? static_cast<std::size_t>(l - f + 1) : 0;
    std::vector<int>& before = scratch(0, n);
    std::vector<int>& after = scratch(1, n);

    steps_running.increaseVirtualResourcesByRequirements();
    for (std::size_t k = 0; k < n; ++k)
        before[k] = free_initiators(max_starters, tasks_running.getVirtual(f + static_cast<int>(k)));
    tasks_running.increaseVirtualResourcesByRequirements();
    for (std::size_t k = 0; k < n; ++k)
        after[k] = free_initiators(max_starters, tasks_running.getVirtual(f + static_cast<int>(k)));
    exclusive_use.increaseVirtualResourcesByRequirements();
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
        static_cast<RunClassRec*>(e)->increaseVirtualResourcesByRequirements(before, after);

    ResourceAmount<int>* idle = idle_machine_count(env());
    if (!idle) return;
    for (std::size_t k = 0; k < n; ++k) {
        const int space = f + static_cast<int>(k);
        if (before[k] < max_starters && after[k] == max_starters) idle->increaseVirtual(1, space, space);
    }
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type kind) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.decreaseVirtualResourcesByRequirements();
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    const VirtualSpaces* vs = virtual_spaces();
    const int f = vs->currentVirtualSpace;
    const int l = vs->lastInterferingVirtualSpace;
    const std::size_t n = l >= f ? static_cast<std::size_t>(l - f + 1) : 0;
    std::vector<int>& before = scratch(0, n);
    std::vector<int>& after = scratch(1, n);

    steps_running.decreaseVirtualResourcesByRequirements();
    exclusive_use.decreaseVirtualResourcesByRequirements();
    for (std::size_t k = 0; k < n; ++k)
        before[k] = free_initiators(max_starters, tasks_running.getVirtual(f + static_cast<int>(k)));
    tasks_running.decreaseVirtualResourcesByRequirements();
    for (std::size_t k = 0; k < n; ++k)
        after[k] = free_initiators(max_starters, tasks_running.getVirtual(f + static_cast<int>(k)));
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
        static_cast<RunClassRec*>(e)->decreaseVirtualResourcesByRequirements(before, after);

    ResourceAmount<int>* idle = idle_machine_count(env());
    if (!idle) return;
    for (std::size_t k = 0; k < n; ++k) {
        const int space = f + static_cast<int>(k);
        if (before[k] == max_starters && after[k] < max_starters) idle->decreaseVirtual(1, space, space);
    }
}

void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type kind) {
    if (kind == SCHEDD_MACHINE) {
        steps_scheduled.decreaseRealResourcesByRequirements();
        return;
    }
    if (kind != EXECUTE_MACHINE) return;
    const int l = virtual_spaces()->lastInterferingVirtualSpace;
    // Index 0 is the real view, 1 + i virtual space i.
    const std::size_t n = l >= 0 ? static_cast<std::size_t>(l) + 2 : 1;
    std::vector<int> before(n), after(n);
    auto views = [&](std::vector<int>& out) {
        out[0] = free_initiators(max_starters, tasks_running.getReal());
        for (std::size_t k = 1; k < n; ++k)
            out[k] = free_initiators(max_starters, tasks_running.getVirtual(static_cast<int>(k - 1)));
    };

    steps_running.decreaseRealResourcesByRequirements();
    exclusive_use.decreaseRealResourcesByRequirements();
    views(before);
    tasks_running.decreaseRealResourcesByRequirements();
    views(after);
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
        static_cast<RunClassRec*>(e)->decreaseRealResourcesByRequirements(before, after);

    ResourceAmount<int>* idle = idle_machine_count(env());
    if (!idle) return;
    // The real view alone: a last space of -1 carries the change into none.
    if (before[0] == max_starters && after[0] < max_starters) idle->decreaseReal(1, -1);
    for (std::size_t k = 1; k < n; ++k) {
        const int space = static_cast<int>(k - 1);
        if (before[k] == max_starters && after[k] < max_starters) idle->decreaseVirtual(1, space, space);
    }
}

void cmMachine::initAdapters() { makeAdaptersCurrent(); }

int cmMachine::hasAdapter(QwAdapter* a) {
    if (!a) return 0;
    Element* key = a->key();
    int found = 0;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* mine = adapter_list().list().next(cursor)) {
        if (mine->matches(key)) {
            found = 1;
            break;
        }
    }
    if (key) key->deallocate();
    return found;
}

void cmMachine::cacheUsableWindows(ResourceSpace_t space) {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) {
        if (!a->isType(QW_SWITCH_ADAPTER)) continue;
        if (QwSwitchAdapter* sw = dynamic_cast<QwSwitchAdapter*>(a)) sw->cacheUsableWindows(space);
    }
}

// ---- the run-class records' share ----
// Each record applies the requirement of its running amount and keeps the
// class's availability in step: the class's usable initiators on a machine
// in a view are the smaller of the machine's free initiators and the
// class's own there.  A machine that becomes usable for the class in a view
// counts in the class's machines there, one that stops being usable counts
// out, and the class's initiators move by the change of the usable ones.

namespace {

// Never below 0: a machine or class over its limit after a reconfiguration
// has none to offer, and giving back part of the excess frees nothing.
int usable_initiators(int class_free, int machine_free) { return std::max(0, std::min(class_free, machine_free)); }

// Moves the class's counts in virtual space `space` by a change of the
// usable initiators from `before` to `after`.
void follow_usable_virtual(ClassRec* cls, int before, int after, int space) {
    if (!cls) return;
    if (after > before) {
        if (before < 1 && after > 0) cls->num_node_avail.increaseVirtual(1, space, space);
        cls->num_init_avail.increaseVirtual(after - before, space, space);
    } else {
        if (before > 0 && after < 1) cls->num_node_avail.decreaseVirtual(1, space, space);
        cls->num_init_avail.decreaseVirtual(before - after, space, space);
    }
}

}  // namespace

// Applies the record's requirement to its count in the current range of
// spaces (give: back, else taken) and moves the class's counts by the change
// of the usable initiators; a give-back never lowers them, a take never
// raises them.
void RunClassRec::move_virtual(std::vector<int>& freeBefore, std::vector<int>& freeAfter, bool give) {
    const VirtualSpaces* vs = virtual_spaces();
    const int f = vs->currentVirtualSpace;
    const int l = vs->lastInterferingVirtualSpace;
    const size_t n = l >= f ? static_cast<size_t>(l - f + 1) : 0;
    std::vector<int>& class_before = scratch(2, n);
    std::vector<int>& class_after = scratch(3, n);
    for (size_t k = 0; k < n; ++k) class_before[k] = max - count.getVirtual(f + static_cast<int>(k));
    if (give) count.increaseVirtualResourcesByRequirements();
    else count.decreaseVirtualResourcesByRequirements();
    for (size_t k = 0; k < n; ++k) class_after[k] = max - count.getVirtual(f + static_cast<int>(k));
    for (size_t k = 0; k < n && k < freeBefore.size() && k < freeAfter.size(); ++k) {
        const int before = usable_initiators(class_before[k], freeBefore[k]);
        const int after = usable_initiators(class_after[k], freeAfter[k]);
        if (give ? after > before : after < before)
            follow_usable_virtual(class_rec, before, after, f + static_cast<int>(k));
    }
}

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int>& freeBefore, std::vector<int>& freeAfter) {
    move_virtual(freeBefore, freeAfter, true);
}

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int>& freeBefore, std::vector<int>& freeAfter) {
    move_virtual(freeBefore, freeAfter, false);
}

void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>& freeBefore, std::vector<int>& freeAfter) {
    const int l = virtual_spaces()->lastInterferingVirtualSpace;
    // Index 0 is the real view, 1 + v virtual space v.
    const size_t n = l >= 0 ? static_cast<size_t>(l) + 2 : 1;
    std::vector<int> class_before(n), class_after(n);
    auto views = [&](std::vector<int>& out) {
        out[0] = max - count.getReal();
        for (size_t k = 1; k < n; ++k) out[k] = max - count.getVirtual(static_cast<int>(k - 1));
    };
    views(class_before);
    count.decreaseRealResourcesByRequirements();
    views(class_after);
    if (!class_rec) return;
    for (size_t k = 0; k < n && k < freeBefore.size() && k < freeAfter.size(); ++k) {
        const int before = usable_initiators(class_before[k], freeBefore[k]);
        const int after = usable_initiators(class_after[k], freeAfter[k]);
        const int loss = std::max(before - after, 0);
        if (k == 0) {
            // The real value alone: a last space of -1 carries it into none.
            if (before > 0 && after < 1) class_rec->num_node_avail.decreaseReal(1, -1);
            class_rec->num_init_avail.decreaseReal(loss, -1);
            continue;
        }
        const int space = static_cast<int>(k - 1);
        if (before > 0 && after < 1) class_rec->num_node_avail.decreaseVirtual(1, space, space);
        class_rec->num_init_avail.decreaseVirtual(loss, space, space);
    }
}
