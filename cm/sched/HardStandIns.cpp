// A stand-in for the virtual assignment of a placement, the least that
// runs: the assignment writes the machines onto the step's nodes and its
// run_mach array.  The scheduler's own virtual assignment replaces it.
#include <new>

#include "Hard.h"
#include "Placement.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "model/Node.h"

void Hard::virtual_assign_step(cmStep* step, Accumulator* placement, bool) {
    if (!step || !placement) return;
    step->removeMachines();
    int machines = 0;
    for (int i = 0; i < placement->max_nodes; ++i) machines += placement->run_list[i].get_count();
    cmMachine** grown = new (std::nothrow) cmMachine*[machines > 0 ? machines : 1];
    if (!grown) return;
    delete[] step->run_mach;
    step->run_mach = grown;
    step->run_mach_slots = machines > 0 ? machines : 1;
    step->run_mach_count = 0;
    int index = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        if (index >= placement->max_nodes) break;
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        while (Machine_Allocation* a = placement->run_list[index].next(c)) {
            node->addMachine(a->machine);
            step->run_mach[step->run_mach_count++] = a->machine;
        }
        ++index;
    }
}
