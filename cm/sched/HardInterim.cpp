// The least forms of the placement, booking, top-dog and start-coordination
// pieces the backfill cycle calls (see HardInterim.h).
#include "HardInterim.h"

#include <cstdio>
#include <vector>

#include "Hard.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"

namespace hard_interim {

namespace {

Node* first_node(cmStep* s) {
    UiLink<Node>* first = s->nodes.list().get_head();
    return first ? first->elem : nullptr;
}

}  // namespace

int schedule_by_nodes(Hard& hard, cmStep* step, Accumulator* acc, uint64_t, int) {
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Entered\n");
    cmState* c = cmState::thecm;
    if (!c) return -1;
    // A step without node records asks for one machine and one task.
    Node* node = first_node(step);
    const int min = node && node->minInstances() > 0 ? node->minInstances() : 1;
    const int max = node && node->maxInstances() >= min ? node->maxInstances() : min;
    int tasks = node ? node->initiatorCount(0) : 1;
    if (tasks < 1) tasks = 1;
    std::vector<cmMachine*> path;
    c->serverpath.do_scan(
        [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &path,
        nullptr);
    for (cmMachine* m : path) {
        if (static_cast<int>(acc->machines.size()) >= max) break;
        int slots = 0;
        if (hard.get_free_machine_slots(step, node, m, slots, false) != 0) continue;
        if (slots < tasks) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "Machine %s has %d free slots, the step needs %d.\n", m->name().chars(),
                          slots, tasks);
            SchedulingReasons::add(string(buf));
            continue;
        }
        acc->machines.push_back(m);
    }
    const int got = static_cast<int>(acc->machines.size());
    if (got >= min) {
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(1)\n");
        return 0;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "Not enough machines to start step %s, available = %d, needed = %d\n",
                  step->id().chars(), got, min);
    SchedulingReasons::add(string(buf));
    acc->machines.clear();
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(2)\n");
    return -1;
}

int compute_top_dog_interference(cmStep*) { return 0; }

bool compute_top_dog_start_time(cmStep*) { return false; }

void virtual_assign_step(cmStep* step, Accumulator* acc) {
    const int32_t n = static_cast<int32_t>(acc->machines.size());
    if (step->run_mach_slots < n) {
        delete[] step->run_mach;
        step->run_mach = new cmMachine*[n]();
        step->run_mach_slots = n;
    }
    for (int32_t i = 0; i < n; ++i) step->run_mach[i] = acc->machines[i];
    step->run_mach_count = n;
    step->first_machine = n > 0 ? acc->machines[0] : nullptr;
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
