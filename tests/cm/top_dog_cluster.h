// What the top-dog tests and benchmark build their clusters with: the
// descriptor as a pass starts, steps on the step index, running steps
// charged as a start charges them, and a placement that drives the search
// without the scheduler's own placement methods.
#pragma once

#include <string>
#include <vector>

#include "sched/Hard.h"
#include "sched/Placement.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "util/VirtualSpaces.h"

// The placement: each node of the step, in
// order, on the first machines of the machine table with the node's
// initiators free (and no step, for a step that wants its machines to
// itself) over the step's interference range, each machine once.
inline Accumulator* first_fit(Hard* hard, cmStep* step) {
    cmState* cm = cmState::thecm;
    VirtualSpaces* vs = virtual_spaces();
    const int saved = vs->lastInterferingVirtualSpace;
    vs->lastInterferingVirtualSpace = hard->compute_top_dog_interference(step);
    const int nodes = step->nodes.list().get_count();
    Accumulator* acc = new Accumulator(nodes > 0 ? nodes : 1);
    acc->last_interfering_space = vs->lastInterferingVirtualSpace;
    std::vector<bool> taken(static_cast<size_t>(cm->machine_table.size()), false);
    bool placed = true;
    int index = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        const int tasks = node->initiatorCount(0);
        int got = 0;
        for (int i = 0; i < cm->machine_table.size() && got < node->maxInstances(); ++i) {
            cmMachine* m = cm->machine_table[i];
            if (taken[i] || m->exclusive_use.getVirtual() != 0) continue;
            if ((step->nodeUsage == 3 || step->nodeUsage == 4) && m->steps_running.getVirtual() > 0) continue;
            if (m->max_starters - m->tasks_running.getVirtual() < tasks) continue;
            taken[i] = true;
            Machine_Allocation* a = new Machine_Allocation;
            a->machine = m;
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            acc->run_list[index].insert_last(a, c);
            acc->incrementTaskCount(tasks);
            ++got;
        }
        placed = placed && got >= node->minInstances();
        ++index;
    }
    vs->lastInterferingVirtualSpace = saved;
    if (placed) return acc;
    delete acc;
    return nullptr;
}


// The descriptor as a backfill pass begins: position 0 at now alone.
inline void start_pass(int32_t now) {
    VirtualSpaces* vs = virtual_spaces();
    vs->vsMap.resize(0);
    vs->freeSlots.resize(0);
    vs->times[0] = now;
    vs->times[1] = 0x7fffffff;
    vs->vsMap.insert(0);
    vs->count = 1;
    vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = 0;
}

// A step of one node of `machines` instances (one task each) with a hard
// wall-clock limit, in the state given, on the state's step index; the
// caller holds one reference.
inline cmStep* new_step(cmState& state, const std::string& id, int machines, int32_t limit, int32_t code) {
    cmStep* s = new cmStep;
    s->setId(string(id.c_str()));
    s->get_ref(nullptr);
    s->stepVars()->wallClockLimit.hard = limit;
    s->state = code;
    Node* n = new Node;
    n->min_instances = n->max_instances = machines;
    Task* t = new Task;
    t->instances = 1;
    ContextList<Task>::cursor_t tc = nullptr;
    n->tasks.insert_last(t, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes.insert_last(n, nc);
    string key = s->id();
    state.global_steppath.enqueue(s, &key);
    return s;
}

// Puts the step on the machines until end, charged as a start charges it
// (the real amounts, and so space 0).
inline void run_on(cmStep* s, const std::vector<cmMachine*>& on, int32_t end) {
    s->end_time = end;
    s->run_mach = new cmMachine*[on.size()];
    s->run_mach_slots = static_cast<int32_t>(on.size());
    Node* n = s->nodes.list().get_head()->elem;
    for (cmMachine* m : on) {
        s->run_mach[s->run_mach_count++] = m;
        n->addMachine(m);
        m->tasks_running.increaseReal(1);
        m->steps_running.increaseReal(1);
    }
}
