#include "PlacementSupport.h"

#include <cstdarg>
#include <cstdlib>
#include <new>
#include <deque>
#include <cstdio>
#include <string>

#include "Placement.h"
#include "RecordEnv.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmReservation.h"
#include "cmState.h"
#include "cmStep.h"
#include "Scheduler.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"

namespace placement {

namespace {

[[noreturn]] void no_storage(const char* what) {
    _qwexcept_File = "cm/Hard";
    _qwexcept_Line = __LINE__;
    _qwexcept_Exit = 1;
    qwexcept("No storage for a %s.", what);
    std::abort();
}

}  // namespace

Machine_Allocation* new_allocation(cmMachine* machine) {
    Machine_Allocation* a = new (std::nothrow) Machine_Allocation;
    if (!a) no_storage("Machine_Allocation");
    a->machine = machine;
    return a;
}

Machine_Tasks* new_machine_tasks(int slots, Machine_Allocation* allocation) {
    Machine_Tasks* e = new (std::nothrow) Machine_Tasks(slots, allocation);
    if (!e) no_storage("Machine_Tasks");
    return e;
}

Machine_Allocation* new_allocation_table(int entries) {
    Machine_Allocation* t = new (std::nothrow) Machine_Allocation[entries];
    if (!t) no_storage("Machine_Allocation");
    return t;
}

std::vector<Node*> nodes_of(cmStep* step) {
    std::vector<Node*> nodes;
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next) nodes.push_back(l->elem);
    return nodes;
}

BitVector* usable(cmStep* step, int i) {
    if (i < 0 || i >= step->vector_map.size()) return nullptr;
    return step->vector_map[i];
}

bool usable_for(cmStep* step, int i, const cmMachine* machine) {
    const BitVector* v = usable(step, i);
    return v && v->test(machine->machine_number);
}

int bit_width(cmStep* step) {
    int bits = 1;
    for (int i = 0; i < step->vector_map.size(); ++i)
        if (step->vector_map[i] && step->vector_map[i]->size() > bits) bits = step->vector_map[i]->size();
    if (record_env().next_machine_number > bits) bits = record_env().next_machine_number;
    return bits;
}

bool ensure_bit_maps(Accumulator* acc, cmStep* step, int nodes, int bits) {
    if (nodes > acc->max_nodes) {
        dprintfx(D_ALWAYS, "Step %s has %d nodes; its placement holds %d.\n", step->id().chars(), nodes,
                 acc->max_nodes);
        return false;
    }
    for (int i = 0; i < nodes; ++i) {
        if (!acc->checkHistory[i]) acc->checkHistory[i] = new BitVector(bits, 0);
        if (!acc->reusable[i]) acc->reusable[i] = new BitVector(bits, 0);
    }
    if (!acc->unusable) acc->unusable = new BitVector(bits, 0);
    return true;
}

void tell_fabric(cmMachine* machine, uint64_t fabric) {
    for (UiLink<QwAdapter>* l = machine->adapter_list().list().get_head(); l; l = l->next) {
        if (!l->elem || !l->elem->isType(QW_SWITCH_ADAPTER)) continue;
        if (QwSwitchAdapter* a = dynamic_cast<QwSwitchAdapter*>(l->elem)) a->fabric(fabric);
    }
}

int evaluate_preferences(const string& text, cmMachine* machine, cmStep* step, string& statement) {
    return evaluate_statement("PREFERENCES", text, machine, step, statement);
}

int evaluate_statement(const char* keyword, const string& text, cmMachine* machine, cmStep* step, string& statement) {
    const std::string stmt = std::string(keyword) + " = (" + text.chars() + ")";
    statement = string(stmt.c_str());
    EXPR* e = scan(stmt.c_str());
    int value = 1;
    const int rc = e ? evaluate_bool(e, value, machine, step, step->cm_job) : -1;
    free_expr(e);
    if (rc < 0) return -1;
    return value ? 1 : 0;
}

bool affinity_as_preference(cmStep*) {
    // Steps carry no processor-set request in this model: affinity is
    // never asked for, as a preference or otherwise.
    return false;
}

void reason(const char* log_format, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const string text = string::vformat(format, args);
    va_end(args);
    dprintfx(D_NEGOTIATE, log_format, text.chars());
    SchedulingReasons::add(text);
}

BTreeManager<cmMachine, cmMachine>& machine_index(int whatfor) {
    return whatfor == 1 ? cmState::thecm->RESserverpath : cmState::thecm->serverpath;
}

bool any_reservation() { return cmState::thecm && cmState::thecm->global_reservation_path.count() > 0; }

bool in_reservation(cmReservation* reservation, const cmMachine* machine) {
    return reservation->machine_bits.test(machine->machine_number);
}

const IndexCopy& index_copy(BTreeManager<cmMachine, cmMachine>& index) {
    // A deque: the copies stay where they are while others are added.
    thread_local std::deque<IndexCopy> copies;
    IndexCopy* copy = nullptr;
    for (IndexCopy& c : copies)
        if (c.identity == index.identity()) copy = &c;
    if (!copy) {
        // Copies of indexes that are gone are never used again; a thread
        // keeps the last few.
        if (copies.size() >= 4) copies.pop_front();
        copies.emplace_back();
        copy = &copies.back();
        copy->identity = index.identity();
        copy->changes = index.changes() + 1;
    }
    if (copy->changes != index.changes()) {
        copy->order.clear();
        copy->members.clear();
        SimpleVector<BT_Path::PList> path(0, 5);
        index.do_walk(path, [&](cmMachine* m) {
            copy->order.push_back(m);
            copy->members.insert(m);
            return true;
        });
        copy->changes = index.changes();
    }
    return *copy;
}

bool MachineWalk::in_pass(const cmMachine* m, int pass) {
    return pass == 0 ? m->virtual_preempt_count != 0 : m->virtual_preempt_count == 0;
}

void MachineWalk::hold(cmMachine* m) {
    drop();
    lock_machine(m, signature_);
    held_ = m;
}

void MachineWalk::drop() {
    if (!held_) return;
    unlock_machine(held_, signature_);
    held_ = nullptr;
}

namespace {

int lock_value(cmStep* step) { return step->stepLock().internal()->value(); }

}  // namespace

void promote_step(cmStep* step, const char* signature, int place) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", signature, place,
             step->id().chars(), lock_value(step));
    step->stepLock().promote();
    dprintfx(D_LOCKING, "%s: Promoted to Step write lock, value = %d\n", signature, lock_value(step));
}

void demote_step(cmStep* step, const char* signature, int place) {
    dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", signature, place,
             step->id().chars(), lock_value(step));
    step->stepLock().demote();
}

void lock_step_promotable(cmStep* step, const char* signature, int place) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", signature, place,
             step->id().chars(), lock_value(step));
    step->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got promotable Step read lock, value = %d\n", signature, lock_value(step));
}

void lock_step_write(cmStep* step, const char* signature, int place) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", signature, place,
             step->id().chars(), lock_value(step));
    step->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", signature, lock_value(step));
}

void release_step(cmStep* step, const char* signature, int place) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", signature, place);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", signature, place, step->id().chars(),
             lock_value(step));
    step->stepLock().v();
}

namespace {
thread_local cmStep* placing_step = nullptr;
}

PlacingStep::PlacingStep(cmStep* step) : previous_(placing_step) { placing_step = step; }
PlacingStep::~PlacingStep() { placing_step = previous_; }
cmStep* PlacingStep::current() { return placing_step; }

}  // namespace placement
