// The least form of the usable-machine map the backfill cycle calls (see
// HardInterim.h).
#include "sched/HardInterim.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "model/CmClock.h"
#include "sched/Hard.h"
#include "model/RecordEnv.h"
#include "expr/Expr.h"
#include "util/BitArray.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "sched/Scheduler.h"
#include "log/Debug.h"
#include "model/Node.h"

namespace hard_interim {

namespace {

// Whether the machine meets the node's requirements (none: it does): 1
// met, 0 not met, -1 cannot be evaluated.
int meets_requirements(Node* node, cmMachine* m, cmStep* step) {
    if (node->requirements.empty()) return 1;
    std::string stmt = std::string("REQUIREMENTS = (") + node->requirements.chars() + ")";
    EXPR* e = scan(stmt.c_str());
    int value = 0;
    const int rc = e ? evaluate_bool(e, value, m, step, step->cm_job) : -1;
    free_expr(e);
    if (rc < 0) return -1;
    return value != 0 ? 1 : 0;
}

// "%d machine%s ...": the count, then " does"/"s do" or ""/"s".
string counted(const char* format, int count, bool does, const char* cls = nullptr) {
    const char* suffix = does ? (count > 1 ? "s do" : " does") : (count > 1 ? "s" : "");
    return cls ? string::format(format, count, suffix, cls) : string::format(format, count, suffix);
}

}  // namespace

namespace {

// The machines of the server path that run a class, as a bit map, with the
// width of the step maps.  Kept per class until the server path changes, a
// machine gains a run class (machines never lose one) or machines are
// numbered anew; every step of the class without requirements shares it.
struct ClassMachines {
    const ClassRec* cls = nullptr;
    std::string name;
    uint64_t identity = 0;
    uint64_t changes = 0;
    uint64_t runclasses = ~uint64_t{0};
    int next_number = -1;
    int bits = 1;
    BitVector machines{1, 0};
};

const ClassMachines& class_machines(cmState* c, ClassRec* cls) {
    BTreeManager<cmMachine, cmMachine>& index = c->serverpath;
    const std::vector<cmMachine*>& path = placement::index_copy(index).order;
    const uint64_t runclasses = cmMachine::runclass_additions();
    const int next_number = c->env().next_machine_number;
    const char* name = cls && cls->name ? cls->name : "";
    thread_local std::vector<ClassMachines> kept;
    ClassMachines* e = nullptr;
    for (ClassMachines& k : kept)
        if (k.cls == cls && k.name == name) e = &k;
    if (!e) {
        kept.emplace_back();
        e = &kept.back();
        e->cls = cls;
        e->name = name;
    }
    if (e->identity == index.identity() && e->changes == index.changes() && e->runclasses == runclasses &&
        e->next_number == next_number)
        return *e;
    int bits = next_number;
    for (cmMachine* m : path)
        if (m->machine_number >= bits) bits = m->machine_number + 1;
    if (bits < 1) bits = 1;
    BitVector v(bits, 0);
    for (cmMachine* m : path) {
        if (m->machine_number < 0) continue;
        if (cls && !m->find_runclass(cls)) continue;
        v.set(m->machine_number);
    }
    e->machines = v;
    e->bits = bits;
    e->identity = index.identity();
    e->changes = index.changes();
    e->runclasses = runclasses;
    e->next_number = next_number;
    return *e;
}

}  // namespace

void create_vector_map(cmState* c, cmStep* step, Scheduler* sched) {
    if (!c) return;
    const ClassMachines& runs = class_machines(c, step->class_rec);
    const std::vector<cmMachine*>& path = placement::index_copy(c->serverpath).order;
    const int bits = runs.bits;
    cmStep::Scheduling& part = step->sched();
    for (int i = 0; i < part.vector_map.size(); ++i) delete part.vector_map[i];
    part.vector_map.clear();
    const std::vector<Node*> nodes = placement::nodes_of(step);
    // Why machines cannot take the step, for qwq -s: counted over the
    // machines of the server path, each once.
    int no_class = 0, not_met = 0, undetermined = 0, short_of = 0, no_adapter = 0;
    std::vector<char> counted_machine(static_cast<size_t>(bits), 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        BitVector* v = new BitVector(runs.machines);
        for (cmMachine* m : path) {
            if (m->machine_number < 0) continue;
            const bool first = m->machine_number < bits && !counted_machine[static_cast<size_t>(m->machine_number)];
            if (first) counted_machine[static_cast<size_t>(m->machine_number)] = 1;
            if (!v->test(m->machine_number)) {
                if (first) ++no_class;
                continue;
            }
            const int met = meets_requirements(nodes[i], m, step);
            if (met != 1) {
                v->clear(m->machine_number);
                if (first) ++(met < 0 ? undetermined : not_met);
                continue;
            }
            if (first) {
                m->machine_lock.p();
                const int32_t slots = consumable_task_slots(m, nodes[i], true);
                if (slots < nodes[i]->initiatorCount(0)) ++short_of;
                if (sched && !step->extrasView().adapter_reqs.empty()) {
                    // The switch adapters are asked afresh, on no network
                    // in particular.
                    placement::tell_fabric(m, 0);
                    if (sched->check_adapter_usage(step, m, nodes[i], QwAdapter::CAPACITY, 2) == 0) ++no_adapter;
                }
                m->machine_lock.v();
            }
        }
        part.vector_map[static_cast<int>(i)] = v;
    }
    const char* cls = step->stepVars() ? step->stepVars()->jobClass.chars() : "";
    string& why = part.static_reasons;
    why = string("");
    if (no_class > 0) why += counted("%d machine%s not support job class %s.\n", no_class, true, cls);
    if (short_of > 0) why += counted("%d machine%s not have enough consumable resources.\n", short_of, true);
    if (no_adapter > 0) why += counted("%d machine%s cannot meet the adapter requirement.\n", no_adapter, false);
    if (undetermined > 0)
        why += counted("%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", undetermined, false);
    if (not_met > 0) why += counted("%d machine%s cannot be used: REQUIREMENTS not met.\n", not_met, false);
    why += placement::drained_machines_text(step->env());
    part.vector_map_bits = bits;
    part.vector_map_time = cmclock::now();
    step->sched().qualified_machine_count = c->machine_count;
    step->recreate_step_vector = 0;
}

}  // namespace hard_interim
