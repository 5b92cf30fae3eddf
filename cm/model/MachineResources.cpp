// A machine's amounts by a step's requirements.  A machine that a step runs
// on counts its running steps, tasks, exclusive use and the running amount
// of each run-class record; the machine of the step's scheduling daemon
// counts its scheduled steps.  The scheduler first sets each amount's
// requirement to what the step needs and then applies it to the real or
// virtual values; a machine whose free initiators reach or leave its full
// number of starters in a view is counted in or out of the scheduler's idle
// machines in that view.
#include "MachineResources.h"

#include <vector>

#include "cmState.h"
#include "ClassRec.h"
#include "Scheduler.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "model/AdapterUsage.h"
#include "record/ContextList.h"
#include "util/VirtualSpaces.h"

ResourceAmount<int>* idle_machine_count() {
    cmState* c = cmState::thecm;
    return c && c->scheduler ? &c->scheduler->idle_machines() : nullptr;
}

namespace {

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
    std::vector<int> before(n), after(n);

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

    ResourceAmount<int>* idle = idle_machine_count();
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
    std::vector<int> before(n), after(n);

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

    ResourceAmount<int>* idle = idle_machine_count();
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

    ResourceAmount<int>* idle = idle_machine_count();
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
// Each record applies the requirement of its running amount; keeping the
// class's available initiators in step with the machine's comes with the
// class availability of the backfill scheduler.

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int>&, std::vector<int>&) {
    count.increaseVirtualResourcesByRequirements();
}

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int>&, std::vector<int>&) {
    count.decreaseVirtualResourcesByRequirements();
}

void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>&, std::vector<int>&) {
    count.decreaseRealResourcesByRequirements();
}
