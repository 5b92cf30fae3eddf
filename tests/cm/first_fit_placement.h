// A placement for driving the top-dog search without the scheduler's own
// placement methods (tests and benchmarks).
#pragma once

#include <vector>

#include "Hard.h"
#include "Placement.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "model/Node.h"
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

