// Interim forms of the scheduler checks the placement methods call, kept to
// the least that places steps correctly on initiators: the shared resource
// check of the scheduler base and the torus placement replace them when
// they are merged in (remove this file then).
#include <cstdio>
#include <string>
#include <vector>

#include "ClassRec.h"
#include "Hard.h"
#include "Placement.h"
#include "PlacementSupport.h"
#include "Scheduler.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

// The text refusing a machine without the starters for the node's tasks,
// with its hash for the reasons list.  Step after step of a cycle is
// refused by the same machine with the same figures, so the last text is
// kept per machine (by number) and count of tasks needed, and made again
// only when a figure or the machine's name changed: the text depends on
// nothing else.
struct StartersRefusal {
    std::string name;
    int max = -1, real = -1, reserved = -1, needed = -1;
    string text;
    size_t hash = 0;
};

const StartersRefusal& starters_refusal(cmMachine* machine, int real, int reserved, int needed) {
    thread_local std::vector<std::vector<StartersRefusal>> kept;
    const size_t number = machine->machine_number < 0 ? 0 : static_cast<size_t>(machine->machine_number);
    if (kept.size() <= number) kept.resize(number + 1);
    std::vector<StartersRefusal>& entries = kept[number];
    StartersRefusal* e = nullptr;
    for (StartersRefusal& k : entries)
        if (k.needed == needed) e = &k;
    if (!e) {
        entries.emplace_back();
        e = &entries.back();
        e->needed = needed;
    }
    const char* m = machine->name().chars() ? machine->name().chars() : "";
    if (e->text.empty() || e->max != machine->max_starters || e->real != real || e->reserved != reserved ||
        e->name != m) {
        e->text = string::format("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is "
                                 "needed\n",
                                 m, machine->max_starters, real, reserved, needed);
        e->hash = SchedulingReasons::hash(e->text);
        e->name = m;
        e->max = machine->max_starters;
        e->real = real;
        e->reserved = reserved;
    }
    return *e;
}

}  // namespace

// The eligibility check, then MAX_STARTERS and the class initiators of the
// machine against the node's tasks; no START_CLASS, affinity, adapter or
// consumable test yet.
int Scheduler::check_resources(Node* node, Machine_Allocation* allocation, bool reused) {
    dprintfx(D_PERF_DETAIL, "check_resources: Entered\n");
    cmStep* step = placement::PlacingStep::current();
    cmMachine* machine = allocation ? allocation->machine : nullptr;
    if (!step || !machine || !node) {
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 0);
        return -1;
    }
    if (check_machine(step, machine, reused) == -1) {
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 1);
        return -2;
    }
    const char* m = machine->name().chars();
    dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", m, step->id().chars());
    if (reused) {
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 2);
        return 0;
    }
    const int needed = node->initiatorCount(0);
    const int reserved = machine->tasks_running.getVirtual();
    if (needed + reserved > machine->max_starters) {
        const StartersRefusal& refusal = starters_refusal(machine, machine->tasks_running.getReal(), reserved, needed);
        dprintfx(D_NEGOTIATE, "%s", refusal.text.chars());
        SchedulingReasons::add(refusal.text, refusal.hash);
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 3);
        return -1;
    }
    StepVars* v = step->stepVars();
    const char* cls = v ? v->jobClass.chars() : "";
    RunClassRec* rc = step->class_rec ? machine->find_runclass(step->class_rec) : nullptr;
    if (!step->class_rec) {
        // A step without a class record is held to the machine's starters.
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 6);
        return 0;
    }
    if (!rc) {
        placement::reason("%s", "Machine %s does not support job class %s.\n", m, cls);
        dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", m, step->id().chars());
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 4);
        return -1;
    }
    if (needed + rc->count.getVirtual() > rc->max) {
        placement::reason(
            "%s", "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is needed\n",
            m, rc->max, cls, rc->count.getReal(), rc->count.getVirtual(), needed);
        dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 5);
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", 6);
    return 0;
}

// No torus is managed yet: a torus step finds no partition.
int Hard::schedule_vexmesh(cmStep*, Accumulator*, int) { return -1; }
