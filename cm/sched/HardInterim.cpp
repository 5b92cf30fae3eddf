// The least forms of the placement, booking, top-dog and start-coordination
// pieces the backfill cycle calls (see HardInterim.h).
#include "HardInterim.h"

#include <string>
#include <vector>

#include "CmClock.h"
#include "Hard.h"
#include "RecordEnv.h"
#include "expr/Expr.h"
#include "util/BitArray.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "Placement.h"
#include "PlacementSupport.h"
#include "log/Debug.h"
#include "model/Node.h"

namespace hard_interim {

namespace {

// Whether the machine meets the node's requirements (none: it does).
bool meets_requirements(Node* node, cmMachine* m, cmStep* step) {
    if (node->requirements.empty()) return true;
    std::string stmt = std::string("REQUIREMENTS = (") + node->requirements.chars() + ")";
    EXPR* e = scan(stmt.c_str());
    int value = 0;
    const int rc = e ? evaluate_bool(e, value, m, step, step->cm_job) : -1;
    free_expr(e);
    return rc >= 0 && value != 0;
}

}  // namespace

void create_vector_map(cmStep* step) {
    cmState* c = cmState::thecm;
    if (!c) return;
    std::vector<cmMachine*> path;
    c->serverpath.do_scan(
        [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &path,
        nullptr);
    int bits = record_env().next_machine_number;
    for (cmMachine* m : path)
        if (m->machine_number >= bits) bits = m->machine_number + 1;
    if (bits < 1) bits = 1;
    for (int i = 0; i < step->vector_map.size(); ++i) delete step->vector_map[i];
    step->vector_map.clear();
    const std::vector<Node*> nodes = placement::nodes_of(step);
    for (size_t i = 0; i < nodes.size(); ++i) {
        BitVector* v = new BitVector(bits, 0);
        for (cmMachine* m : path) {
            if (m->machine_number < 0) continue;
            if (step->class_rec && !m->find_runclass(step->class_rec)) continue;
            if (!meets_requirements(nodes[i], m, step)) continue;
            v->set(m->machine_number);
        }
        step->vector_map[static_cast<int>(i)] = v;
    }
    step->vector_map_bits = bits;
    step->vector_map_time = cmclock::now();
    step->qualified_machine_count = c->machine_count;
    step->recreate_step_vector = 0;
}

int compute_top_dog_interference(cmStep*) { return 0; }

bool compute_top_dog_start_time(cmStep*) { return false; }

void virtual_assign_step(cmStep* step, Accumulator* acc) {
    // The machines of every node of the placement, in node order.
    std::vector<cmMachine*> machines;
    const std::vector<Node*> nodes = placement::nodes_of(step);
    for (size_t i = 0; i < nodes.size() && acc->run_list; ++i)
        for (UiList<Machine_Allocation>::cursor_t c = acc->run_list[i].get_head(); c; c = c->next)
            if (c->elem && c->elem->machine) machines.push_back(c->elem->machine);
    const int32_t n = static_cast<int32_t>(machines.size());
    if (step->run_mach_slots < n) {
        delete[] step->run_mach;
        step->run_mach = new cmMachine*[n]();
        step->run_mach_slots = n;
    }
    for (int32_t i = 0; i < n; ++i) step->run_mach[i] = machines[i];
    step->run_mach_count = n;
    step->first_machine = n > 0 ? machines[0] : nullptr;
}

void add_starting_step(cmStep* step) {
    dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", step->id().chars());
    cmState* c = cmState::thecm;
    if (!c || step->run_mach_count <= 0) return;
    c->start_step(step);
    // The start charges the machines, the class, the user and the group in
    // real terms (and so in V0): later steps of the cycle see them taken.
    step->increment_count();
}

}  // namespace hard_interim
