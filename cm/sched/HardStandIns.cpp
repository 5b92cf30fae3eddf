// A stand-in for the member of the backfill scheduler that the top-dog
// search calls: the placement entry of the step trial.  It is the least
// that runs, so that the search can be exercised on its own: a step's
// nodes are placed, node by node, on the machines of the machine table
// that have the node's initiators free (and, for a step that wants its
// machines to itself, no step) over the step's interference range.  The
// scheduler's own placement entry replaces it.
#include <new>

#include "Hard.h"
#include "Placement.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "model/Node.h"
#include "util/VirtualSpaces.h"

namespace {

bool machine_fits(cmStep* step, cmMachine* m, int tasks) {
    if (!m) return false;
    if (m->exclusive_use.getVirtual() != 0) return false;
    if ((step->nodeUsage == 3 || step->nodeUsage == 4) && m->steps_running.getVirtual() > 0) return false;
    return m->max_starters - m->tasks_running.getVirtual() >= tasks;
}

}  // namespace

Accumulator* Hard::schedule_step(cmStep* step, int) {
    cmState* cm = cmState::thecm;
    if (!step || !cm) return nullptr;
    VirtualSpaces* vs = virtual_spaces();
    const int saved = vs->lastInterferingVirtualSpace;
    vs->lastInterferingVirtualSpace = compute_top_dog_interference(step);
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
            if (taken[i] || !machine_fits(step, m, tasks)) continue;
            taken[i] = true;
            Machine_Allocation* a = new Machine_Allocation;
            a->machine = m;
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            acc->run_list[index].insert_last(a, c);
            acc->incrementTaskCount(tasks);
            ++got;
        }
        if (got < node->minInstances()) placed = false;
        ++index;
    }
    vs->lastInterferingVirtualSpace = saved;
    if (placed) return acc;
    delete acc;
    return nullptr;
}
