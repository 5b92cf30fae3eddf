/*
 * Backs the placement methods with shared steps: it creates allocations, reads a step's
 * usable-machine maps, evaluates preference text, walks the machine index under machine locks and
 * moves the step lock with traces. A walk reads a per-thread copy of the index and holds at most
 * one machine lock at a time. Refusal texts go into the SchedulingReasons list, either as plain
 * text or as a marked entry whose number points into a per-thread table of shared blocks.
 * KeptWalks keeps whole refused walks per thread and drops them all once virtual_amount_changes
 * has moved. The marked entries and their table depend on each other, so code that empties one
 * must mind the other.
 */
#include "sched/PlacementSupport.h"

#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <new>
#include <deque>
#include <cstdio>
#include <string>

#include "sched/Placement.h"
#include "model/RecordEnv.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "sched/Scheduler.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "util/VirtualSpaces.h"

namespace placement {

namespace {

[[noreturn]] void no_storage(const char* what) {
    _qwexcept_File = "cm/Hard";
    _qwexcept_Line = __LINE__;
    _qwexcept_Exit = 1;
    qwexcept("No storage for a %s.", what);
    // Keeps the noreturn promise even if qwexcept comes back; the callers use their pointer
    // without a further check.
    std::abort();
}

}  // namespace

// The nothrow form gives null instead of throwing, so a shortage reaches no_storage. Only machine
// is set here; a caller that uses free_slots must set it itself.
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

// The table comes from an array new, so it must be freed with delete[]. The entries have no
// machine yet; the caller fills in machine and free_slots.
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

// An index outside the map gives null, just as an entry that was never built does, so callers need
// only one test.
BitVector* usable(cmStep* step, int i) {
    const SimpleVector<BitVector*>& map = step->schedView().vector_map;
    if (i < 0 || i >= map.size()) return nullptr;
    return map[i];
}

// A node without a vector has no usable machine: the answer is false, not "unrestricted".
bool usable_for(cmStep* step, int i, const cmMachine* machine) {
    const BitVector* v = usable(step, i);
    return v && v->test(machine->machine_number);
}

int bit_width(cmStep* step) {
    // Starting at 1 keeps the width above zero for a step without maps. With maps of 64 and 128
    // bits and a next_machine_number of 130, the result is 130, so each number below 130 has a
    // bit.
    int bits = 1;
    const SimpleVector<BitVector*>& map = step->schedView().vector_map;
    for (int i = 0; i < map.size(); ++i)
        if (map[i] && map[i]->size() > bits) bits = map[i]->size();
    if (step->env().next_machine_number > bits) bits = step->env().next_machine_number;
    return bits;
}

bool ensure_bit_maps(Accumulator* acc, cmStep* step, int nodes, int bits) {
    // Tested before anything is created, because the loop below indexes per-node arrays that hold
    // max_nodes entries.
    if (nodes > acc->max_nodes) {
        dprintfx(D_ALWAYS, "Step %s has %d nodes; its placement holds %d.\n", step->id().chars(), nodes,
                 acc->max_nodes);
        return false;
    }
    for (int i = 0; i < nodes; ++i) {
        // Only a missing map is created, with all bits 0. One that is already there keeps its bits
        // and its width; the bits argument does not resize it.
        if (!acc->checkHistory[i]) acc->checkHistory[i] = new BitVector(bits, 0);
        if (!acc->reusable[i]) acc->reusable[i] = new BitVector(bits, 0);
    }
    if (!acc->unusable) acc->unusable = new BitVector(bits, 0);
    return true;
}

void tell_fabric(cmMachine* machine, uint64_t fabric) {
    for (UiLink<QwAdapter>* l = machine->adapter_list().list().get_head(); l; l = l->next) {
        // Entries that are null or of another adapter type are passed over; the cast then gives
        // access to the switch adapter's fabric setter.
        if (!l->elem || !l->elem->isType(QW_SWITCH_ADAPTER)) continue;
        if (QwSwitchAdapter* a = dynamic_cast<QwSwitchAdapter*>(l->elem)) a->fabric(fabric);
    }
}

int evaluate_preferences(const string& text, cmMachine* machine, cmStep* step, string& statement) {
    return evaluate_statement("PREFERENCES", text, machine, step, statement);
}

int evaluate_statement(const char* keyword, const string& text, cmMachine* machine, cmStep* step, string& statement) {
    // The parentheses keep the text together as one operand: "a || b" under PREFERENCES becomes
    // "PREFERENCES = (a || b)".
    const std::string stmt = std::string(keyword) + " = (" + text.chars() + ")";
    // Set before the parse, so the caller can report the statement even when the answer is -1.
    statement = string(stmt.c_str());
    EXPR* e = scan(stmt.c_str());
    int value = 1;
    // A statement that does not parse counts as undeterminable, the same as a failed evaluation.
    // Any non-zero value is then reduced to 1.
    const int rc = e ? evaluate_bool(e, value, machine, step, step->cm_job) : -1;
    free_expr(e);
    if (rc < 0) return -1;
    return value ? 1 : 0;
}

string drained_machines_text(RecordEnv& env) {
    string text;
    // The table lock is taken first and held for the whole loop, and the machine locks are taken
    // one by one inside it. Code that needs both must keep this order, or two threads could wait
    // for each other.
    env.machine_number_lock.p();
    for (int i = 0; i < env.machine_table.size(); ++i) {
        cmMachine* m = env.machine_table[i];
        if (!m) continue;
        m->machine_lock.p();
        if (m->startd_state == "Drain")
            text += string::format("Machine %s cannot be used: 2544-806 Startd is in draining or drained state.\n",
                                   m->name().chars());
        m->machine_lock.v();
    }
    env.machine_number_lock.v();
    return text;
}

bool affinity_as_preference(cmStep*) {
    // Steps carry no processor-set request in this model: affinity is
    // never asked for, as a preference or otherwise.
    return false;
}

// The text is formatted once and handed to log_format as its argument, so a percent sign in a
// machine or step name is not read as a format. It joins the reasons whether or not D_NEGOTIATE is
// being logged.
void reason(const char* log_format, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const string text = string::vformat(format, args);
    va_end(args);
    dprintfx(D_NEGOTIATE, log_format, text.chars());
    SchedulingReasons::add(text);
}

BTreeManager<cmMachine, cmMachine>& machine_index(cmState& state, int whatfor) {
    return whatfor == 1 ? state.RESserverpath : state.serverpath;
}

bool any_reservation(const cmState* state) { return state && state->global_reservation_path.count() > 0; }

bool in_reservation(cmReservation* reservation, const cmMachine* machine) {
    return reservation->machine_bits.test(machine->machine_number);
}

// The reference points into this thread's table. A fifth index evicts the copy that was created
// first, even if it was used recently, and a changed index refills its copy in place, so do not
// keep the reference across such calls.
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
        // One more than the current count can't equal it, so a new entry always goes through the
        // fill below.
        copy->changes = index.changes() + 1;
    }
    // Order and members are rebuilt together from one walk, so they hold the same machines; the
    // count is stored only after the walk is done.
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

// For a given count a machine belongs to exactly one pass. The count is read anew in each pass, so
// a machine whose count drops to 0 during the first pass is met again in the second.
bool MachineWalk::in_pass(const cmMachine* m, int pass) {
    return pass == 0 ? m->virtual_preempt_count != 0 : m->virtual_preempt_count == 0;
}

// The previous machine is released before the next is locked, so the walk never waits for one
// machine while holding another.
void MachineWalk::hold(cmMachine* m) {
    drop();
    lock_machine(m, signature_);
    held_ = m;
}

// Does nothing when no machine is held, so it can run after a pass that took none. Clearing held_
// prevents a second unlock.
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

ExclusiveHold::ExclusiveHold(cmStep* step, const char* signature) : step_(step), signature_(signature) {
    SemInternal* lock = step_->stepLock().internal();
    if (lock->held_exclusively_here()) return;
    promote_step(step_, signature_, __LINE__);
    // Asks the lock instead of assuming success, so the destructor demotes only a hold that this
    // object really turned exclusive. A nested ExclusiveHold on the same step returns early above,
    // leaves promoted_ false, and the demotion stays with the outer one.
    promoted_ = lock->held_exclusively_here();
}

ExclusiveHold::~ExclusiveHold() {
    if (promoted_) demote_step(step_, signature_, __LINE__);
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
    // Must come first: the trace below reads the step's id and lock value.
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

// Remembers the step set before, so nested placements work like a stack: when the inner object
// goes, current() answers the outer step again. Objects must therefore end in reverse order of
// creation.
PlacingStep::PlacingStep(cmStep* step) : previous_(placing_step) { placing_step = step; }
PlacingStep::~PlacingStep() { placing_step = previous_; }
cmStep* PlacingStep::current() { return placing_step; }

}  // namespace placement

// ---- refusals kept within a cycle ----

namespace placement {

namespace {

// An entry counts as shared only if it begins with exactly this mark, leading control character
// included; the block's number follows in decimal.
const char kSharedMark[] = "\x01shared reasons ";

// The blocks the reasons list names, by the number in their entry; the
// entries live only in the list, so the table starts again whenever the
// list holds none.
std::vector<std::shared_ptr<const SharedReasons>>& live_blocks() {
    thread_local std::vector<std::shared_ptr<const SharedReasons>> blocks;
    return blocks;
}

bool any_shared_entry() {
    for (const string& r : SchedulingReasons::reasons)
        if (shared_reasons_of(r)) return true;
    return false;
}

}  // namespace

void add_shared_reasons(const std::shared_ptr<const SharedReasons>& block) {
    if (!block) return;
    std::vector<std::shared_ptr<const SharedReasons>>& blocks = live_blocks();
    // Numbers are positions in the table, so it may be emptied only while no entry in the list
    // refers to it, and this must happen before the new block is pushed.
    if (!any_shared_entry()) blocks.clear();
    blocks.push_back(block);
    // The first block gets number 0, the next 1. The same block added twice gets two numbers, so
    // the two entries differ as texts.
    SchedulingReasons::add(string::format("%s%zu", kSharedMark, blocks.size() - 1));
}

// A marked entry whose number is beyond the table also gives null. The pointer is borrowed from
// the table and lasts only while the table holds the block.
const SharedReasons* shared_reasons_of(const string& entry) {
    const char* t = entry.chars();
    const size_t mark = sizeof kSharedMark - 1;
    if (!t || std::strncmp(t, kSharedMark, mark) != 0) return nullptr;
    const size_t n = std::strtoul(t + mark, nullptr, 10);
    const std::vector<std::shared_ptr<const SharedReasons>>& blocks = live_blocks();
    return n < blocks.size() ? blocks[n].get() : nullptr;
}

void expand_shared_reasons() {
    if (!any_shared_entry()) return;
    std::vector<string> entries;
    // The old entries are moved out first, so the texts can be added to an empty list in their
    // original order.
    entries.swap(SchedulingReasons::reasons);
    SchedulingReasons::reasons.clear();
    for (const string& r : entries) {
        const SharedReasons* block = shared_reasons_of(r);
        if (!block) {
            SchedulingReasons::add(r);
            continue;
        }
        // Each end is also the start of the next text: ends of 5 and 9 give the bytes 0 to 4 and
        // then 5 to 8.
        uint32_t from = 0;
        for (uint32_t end : block->ends) {
            SchedulingReasons::add(string(block->text->data() + from, static_cast<int>(end - from)));
            from = end;
        }
    }
    // Last, because shared_reasons_of looks each entry up in this table during the loop.
    live_blocks().clear();
}

// Within a piece the block comes before the text. A heading H with the entries a, block B, b gives
// one piece with the text "Ha" and no block, then one with block B and the text "b". The pieces
// share the block's text instead of copying it.
std::vector<ReasonPiece> reason_pieces(const char* heading) {
    std::vector<ReasonPiece> pieces(1);
    pieces[0].text = heading ? heading : "";
    for (const string& r : SchedulingReasons::reasons) {
        const SharedReasons* block = shared_reasons_of(r);
        if (!block) {
            if (r.chars()) pieces.back().text += r.chars();
            continue;
        }
        ReasonPiece piece;
        piece.block = block->text;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

string joined(const std::vector<ReasonPiece>& pieces) {
    std::string all;
    for (const ReasonPiece& p : pieces) {
        if (p.block) all += *p.block;
        all += p.text;
    }
    return string(all.c_str(), static_cast<int>(all.size()));
}

// A match needs an equal key, the same number of nodes and equal bits for each node; a null vector
// matches nothing. The pointer refers into walks_, so use it before the next keep or clear, or a
// find that drops the walks.
const KeptWalks::Walk* KeptWalks::find(const std::string& key, const std::vector<const BitVector*>& usable) {
    const uint64_t now = virtual_amount_changes.load(std::memory_order_relaxed);
    if (now != changes_) {
        walks_.clear();
        changes_ = now;
        return nullptr;
    }
    for (const Walk& w : walks_) {
        if (w.key != key || w.usable.size() != usable.size()) continue;
        bool same = true;
        for (size_t i = 0; i < usable.size() && same; ++i) same = usable[i] && w.usable[i] == *usable[i];
        if (same) return &w;
    }
    return nullptr;
}

// The walk is filed under the count read now, not the one at the time it was made, so no amount
// may have changed in between. Older walks from another count are dropped first, which keeps
// everything in walks_ under one count.
void KeptWalks::keep(Walk walk) {
    const uint64_t now = virtual_amount_changes.load(std::memory_order_relaxed);
    if (now != changes_) {
        walks_.clear();
        changes_ = now;
    }
    walks_.push_back(std::move(walk));
}

void KeptWalks::clear() {
    walks_.clear();
    changes_ = 0;
}

KeptWalks& KeptWalks::of(uint64_t scheduler) {
    thread_local KeptWalks walks;
    thread_local uint64_t owner = 0;
    // Serial numbers tell schedulers apart; the walks are emptied before the new owner sees them,
    // since their reasons and bit maps belong to the other scheduler's steps.
    if (owner != scheduler) {
        walks.clear();
        owner = scheduler;
    }
    return walks;
}

// Reusing a walk skips its per-machine work, and with it the D_NEGOTIATE lines from reason() and
// the D_LOCKING lines. A new trace inside the walk needs its flag in this mask.
bool walks_may_be_kept() {
    return !dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_LOCKING | D_PERF_DETAIL | D_RESOURCE | D_RESERVATION) &&
           !StepScheduleResult::current();
}

}  // namespace placement
