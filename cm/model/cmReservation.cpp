/*
 * Keeps the state of a reservation: the machines it holds, the steps bound to it and its share in
 * the reservation counts of owner, group and cluster. The machines are held as names, as a list
 * sorted by machine number and as a bitmap, which addMachine and removeMachine change together
 * under the reservation's write lock; the machine's own record is told after that lock is given
 * back. Steps are listed by id and filed by state in a waiting or a running index. State changes
 * go through setReservationStatus, which starts the setup, lowers the counts that initializeCM
 * raised, or has the machines recompute their values. Setup examines the machines, invading steps
 * and Vexmesh parts and mails what it finds unavailable.
 */
#include "model/cmReservation.h"

#include <cstring>
#include <string>

#include "model/cmMachine.h"
#include "model/cmVxMachine.h"
#include "model/MachineReservations.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "thread/LockTrace.h"


namespace {

// Compares instead of subtracting, so that operands far apart, such as 2147483647 and -1 in 32
// bits, cannot overflow and turn the sign round.
int three_way(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The pointer must have been made from a Context*. Going back through Context* lets the compiler
// apply whatever offset lies between Context and cmReservation; a direct cast from void* would
// skip it.
cmReservation* R(void* p) { return static_cast<cmReservation*>(static_cast<Context*>(p)); }

int by_identifier(cmReservation* a, cmReservation* b) {
    const int c = std::strcmp(a->reservation_id.chars(), b->reservation_id.chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Equal start times fall back to the id, so two different reservations compare as 0 only when
// their ids are equal too.
int reservation_start_time_compare(void* a, void* b) {
    const int c = three_way(R(a)->startTime, R(b)->startTime);
    return c ? c : by_identifier(R(a), R(b));
}

// Compares the computed, capped end times: all reservations that would end past the 32-bit limit
// tie here and are ordered by id.
int reservation_end_time_compare(void* a, void* b) {
    const int c = three_way(reservation_end_time(R(a)), reservation_end_time(R(b)));
    return c ? c : by_identifier(R(a), R(b));
}

// The two arguments differ in type: the first is a reservation, the second a bare string key. It
// therefore serves to look up an id and cannot order two reservations.
int reservation_id_compare(void* reservation, void* id) {
    const int c = std::strcmp(R(reservation)->reservation_id.chars(), static_cast<string*>(id)->chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A negative result ranks the first machine ahead. Each criterion counts only when all before it
// tie: higher already_reserved, higher res_availability, earlier running_steps_endtime, higher
// machprio, then the name. With the first two equal and end times 100 and 200, the machine with
// 100 comes first even if its machprio is lower.
int RESmachine_prio_compare(void* a, void* b) {
    cmMachine* x = static_cast<cmMachine*>(static_cast<Context*>(a));
    cmMachine* y = static_cast<cmMachine*>(static_cast<Context*>(b));
    if (x == y) return 0;
    if (x->already_reserved != y->already_reserved) return x->already_reserved > y->already_reserved ? -1 : 1;
    if (x->res_availability != y->res_availability) return x->res_availability > y->res_availability ? -1 : 1;
    if (x->running_steps_endtime != y->running_steps_endtime)
        return x->running_steps_endtime < y->running_steps_endtime ? -1 : 1;
    if (x->machprio != y->machprio) return x->machprio > y->machprio ? -1 : 1;
    const int c = std::strcmp(x->name().chars(), y->name().chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const char* reservation_state(int code) {
    switch (code) {
        case Reservation::WAITING: return "WAITING";
        case Reservation::SETUP: return "SETUP";
        case Reservation::ACTIVE: return "ACTIVE";
        case Reservation::ACTIVE_SHARED: return "ACTIVE_SHARED";
        case Reservation::CANCEL: return "CANCEL";
        case Reservation::COMPLETE: return "COMPLETE";
        default: return "UNDEFINED_STATE";
    }
}

// Only the two named bits are looked at. Other bits in the mode do not change the text, and a mode
// with neither of the two reads DEFAULT.
const char* reservation_mode(int mode) {
    switch (mode & (Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE)) {
        case Reservation::MODE_SHARED: return "SHARED";
        case Reservation::MODE_REMOVE_ON_IDLE: return "REMOVE_ON_IDLE";
        case Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE: return "SHARED and REMOVE_ON_IDLE";
        default: return "DEFAULT";
    }
}

// The sum is made in 64 bits and capped at the largest int32_t. A start of 2147483000 with a
// duration of 3600 gives 2147486600, which is returned as 2147483647 instead of wrapping to a
// negative time.
int32_t reservation_end_time(const Reservation* r) {
    const long long end = static_cast<long long>(r->startTime) + r->duration;
    return end > 2147483647LL ? 2147483647 : static_cast<int32_t>(end);
}

// Journals the reservation before queueing its data; queueReservationData alone does the second
// half without a journal entry. Both do nothing when the environment has no queries.
void sendReservationData(cmReservation* r) {
    if (RecordQueries* q = r->env().queries) q->journal_reservation(r);
    queueReservationData(r);
}

void queueReservationData(cmReservation* r) {
    if (RecordQueries* q = r->env().queries) q->reservation_data(r);
}

// The reservation may be a plain Reservation, which has no environment of its own. The cast then
// gives null and the env argument is used; for a cmReservation its own environment wins over the
// argument.
void sendReservationRemoveOrder(RecordEnv& env, Reservation* r) {
    auto* own = dynamic_cast<cmReservation*>(r);
    if (RecordQueries* q = (own ? own->env() : env).queries) q->reservation_remove(r);
}

// Only the address of the environment is kept, so it must outlive the reservation. The bitmap
// starts with no bits and grows in addMachine.
cmReservation::cmReservation(RecordEnv& env) : machine_bits(0, 0), machines_(0, 5), env_(&env) {
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", reservation_id.chars());
}

// The caller's name serves the trace alone. The lock value is logged before and after the wait, so
// a trace that ends with the first message shows who is waiting and on which reservation.
void cmReservation::write_lock(const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn,
             reservation_id.chars(), reservationLock().internal()->value());
    reservationLock().p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn,
             reservationLock().internal()->value());
}

void cmReservation::write_unlock(const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, reservation_id.chars(),
             reservationLock().internal()->value());
    reservationLock().v();
}

// Must be called without the reservation's lock held: it takes the write lock itself, and the
// follow-up work for a state takes it again or locks machines.
void cmReservation::setReservationStatus(int32_t code) {
    static const char* const fn = "void cmReservation::setReservationStatus(reservation_state_code)";
    write_lock(fn);
    // The store has release order, so a thread that reads the new state with an acquire load,
    // without the lock, also sees what was written before it.
    __atomic_store_n(&state, code, __ATOMIC_RELEASE);
    note_reservation_book_change();
    // A reservation that becomes active changes what is active on each of
    // its machines (the setup recomputes them itself).
    SimpleVector<cmMachine*> machines(0, 5);
    // The list is copied while the lock is held and walked after it is released. For the other
    // states the copy stays empty, so the loop at the end does nothing.
    if (code == ACTIVE || code == ACTIVE_SHARED) machines = machines_;
    write_unlock(fn);
    if (code < WAITING || code > COMPLETE) {
        dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", fn, code);
        return;
    }
    if (code == SETUP) {
        setupReservation();
        return;
    }
    if (code == CANCEL || code == COMPLETE) {
        // A reservation that ends no longer counts against its owner,
        // its group or the cluster.
        write_lock(fn);
        // Together with the cluster's count below, this undoes the increments of initializeCM. The
        // counts balance when one ending state follows each initializeCM. A missing user or group
        // record was not counted there and is skipped here.
        if (user_rec) --user_rec->cur_total_reservations;
        if (group_rec) --group_rec->cur_total_reservations;
        --env().cur_total_reservations;
        write_unlock(fn);
    }
    for (int i = 0; i < machines.size(); ++i) {
        lock_machine(machines[i], fn);
        machines[i]->resetReservationValues();
        unlock_machine(machines[i], fn);
    }
}

// Adds the name if it is not listed yet, then the machine at its sorted place. Adding a machine
// again is harmless to the lists: neither name nor entry is doubled, and the machine only
// recomputes its reservation values.
void cmReservation::addMachine(cmMachine* machine) {
    static const char* const fn = "void cmReservation::addMachine(cmMachine*)";
    if (!machine) return;
    write_lock(fn);
    bool named = false;
    for (int i = 0; i < reserved_nodes.size() && !named; ++i) named = reserved_nodes[i] == machine->name();
    if (!named) reserved_nodes.insert(machine->name());
    int at = 0;
    while (at < machines_.size() && machines_[at]->machine_number < machine->machine_number) ++at;
    // The scan stopped at the first entry whose number is not lower, so a machine that is already
    // held must stand exactly there.
    const bool entered = !(at < machines_.size() && machines_[at] == machine);
    if (entered) {
        // Opens a gap by growing the list by one slot and shifting the tail up from the end. With
        // numbers 2, 5, 9 and a new 7, the place is index 2: 9 moves to index 3 and 7 takes index
        // 2. Shifting from the front would overwrite entries not yet moved.
        machines_.insert(nullptr);
        for (int i = machines_.size() - 1; i > at; --i) machines_[i] = machines_[i - 1];
        machines_[at] = machine;
        // The bitmap is indexed by machine number and needs number + 1 bits: number 7 in a bitmap
        // of 4 bits resizes it to 8. A machine with a negative number is listed but gets no bit.
        if (machine->machine_number >= machine_bits.size()) machine_bits.resize(machine->machine_number + 1);
        if (machine->machine_number >= 0) machine_bits.set(machine->machine_number);
    }
    write_unlock(fn);
    // From here on the reservation's lock is free, so the machine's lock is not taken inside it.
    if (entered) {
        machine->addReservation(this);
    } else {
        lock_machine(machine, fn);
        machine->resetReservationValues();
        unlock_machine(machine, fn);
    }
}

void cmReservation::addMachines(SimpleVector<cmMachine*>* machines) {
    for (int i = 0; machines && i < machines->size(); ++i) addMachine((*machines)[i]);
}

void cmReservation::addMachines(Vector<string>& names) {
    static const char* const fn = "void cmReservation::addMachines(Vector<string>&)";
    for (int i = 0; i < names.size(); ++i) {
        Machine* found = env().machines->find(names[i].chars());
        if (cmMachine* m = dynamic_cast<cmMachine*>(found)) {
            addMachine(m);
        } else {
            // A name that gives no cmMachine is still recorded. The reservation then lists a node
            // it holds no machine for, and setupReservation reports it as RES_NOT_IN_CM unless the
            // machine is known by then.
            write_lock(fn);
            reserved_nodes.insert(names[i]);
            write_unlock(fn);
        }
        if (found) found->rel_ref(fn);
    }
}

// The name must be listed, or nothing is removed at all, not even the machine's entry. With
// keep_name nonzero the machine leaves the list and the bitmap but its name stays in
// reserved_nodes; removeAllMachines uses this.
void cmReservation::removeMachine(cmMachine* machine, int keep_name) {
    static const char* const fn = "void cmReservation::removeMachine(cmMachine*, int)";
    if (!machine) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 reservation_id.chars());
        return;
    }
    write_lock(fn);
    int named = -1;
    for (int i = 0; i < reserved_nodes.size() && named < 0; ++i)
        if (reserved_nodes[i] == machine->name()) named = i;
    if (named < 0) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                 machine->name().chars(), reservation_id.chars());
        write_unlock(fn);
        return;
    }
    if (keep_name == 0) {
        reserved_nodes.remove(named);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
                 machine->name().chars(), reservation_id.chars());
    }
    bool found = false;
    for (int i = 0; i < machines_.size(); ++i) {
        if (machines_[i] != machine) continue;
        machines_.remove(i);
        found = true;
        break;
    }
    // The bound check matches addMachine, which sets no bit for a negative number.
    if (found && machine->machine_number >= 0 && machine->machine_number < machine_bits.size())
        machine_bits.clear(machine->machine_number);
    if (found)
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation "
                 "%s(%s).\n",
                 machine->name().chars(), machine->machine_number, reservation_id.chars(), "OK");
    write_unlock(fn);
    // The machine is told only if it was really held, and only after the write lock is released.
    if (found) machine->removeReservation(this);
}

void cmReservation::removeMachines(SimpleVector<cmMachine*>* machines) {
    for (int i = 0; machines && i < machines->size(); ++i) removeMachine((*machines)[i], 0);
}

// Empties the machine list and the bitmap but leaves reserved_nodes as it was, since each removal
// keeps the name. A caller that wants the names gone clears them afterwards, as replaceMachines
// does.
void cmReservation::removeAllMachines() {
    static const char* const fn = "void cmReservation::removeAllMachines()";
    // The machines' paths hold references on the reservation; it must
    // outlive the last removal.  The walk is over a copy of the names:
    // removeMachine takes the write lock.
    get_ref(fn);
    write_lock(fn);
    const Vector<string> names = reserved_nodes;
    write_unlock(fn);
    for (int i = names.size() - 1; i >= 0; --i) {
        Machine* found = env().machines->find(names[i].chars());
        if (cmMachine* m = dynamic_cast<cmMachine*>(found)) removeMachine(m, 1);
        if (found) found->rel_ref(fn);
    }
    // A machine indexed without its name (none is made so) still leaves.
    for (cmMachine* m = nullptr; (m = machineAt(machineCount() - 1)) != nullptr;) {
        // Takes the last entry each time. When the list is empty the loop asks machineAt for index
        // -1, gets null and ends.
        write_lock(fn);
        machines_.remove(machines_.size() - 1);
        if (m->machine_number >= 0 && m->machine_number < machine_bits.size()) machine_bits.clear(m->machine_number);
        write_unlock(fn);
        m->removeReservation(this);
    }
    rel_ref(fn);
}

// The caller should hold a reference of its own, because the members are used after
// removeAllMachines has given back the one it took. The argument must not be the reservation's own
// list, which is emptied before the argument is read. A null argument just leaves the reservation
// without machines.
void cmReservation::replaceMachines(SimpleVector<cmMachine*>* machines) {
    static const char* const fn = "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)";
    removeAllMachines();
    write_lock(fn);
    reserved_nodes.clear();
    write_unlock(fn);
    addMachines(machines);
}

namespace {

// The states that belong in the waiting index. Together with step_running_like it decides where
// enqueue_step files a step; a state that neither accepts is filed in no index.
bool idle_like(int32_t state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED ||
           state == Step::UNEXPANDED;
}

int position_of(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return i;
    return -1;
}

// Callback for the index scans in unbind_all_steps. It stores the bare pointer and takes no
// reference on the step.
void copy_steps(cmStep* s, void* out, void*) { static_cast<SimpleVector<cmStep*>*>(out)->insert(s); }

}  // namespace

// Answers from the list of ids, not from the indexes. A step that has ended in a state other than
// TERMINATED can thus still be bound although neither index holds it.
bool cmReservation::isBound(const string& step_id) {
    reservationLock().p();
    const bool bound = position_of(bound_steps, step_id) >= 0;
    reservationLock().v();
    return bound;
}

// Files the step by its present state and can be called again after each state change. A step that
// was idle and now runs keeps its place in bound_steps, leaves reswaitpath and enters
// resrunningstepspath. A TERMINATED step is taken out of the list and the indexes instead.
void cmReservation::enqueue_step(cmStep* s) {
    static const char* const fn = "void cmReservation::enqueue_step(cmStep*)";
    const char* rid = reservation_id.chars();
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", rid);
        return;
    }
    const char* sid = s->id().chars();
    if (s->extrasView().reservation_id != reservation_id) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid, s->extrasView().reservation_id.chars(), rid);
        return;
    }
    write_lock(fn);
    const int at = position_of(bound_steps, s->id());
    if (at < 0 && s->state == Step::TERMINATED) {
        // A terminated step that is not listed is not listed again.
        write_unlock(fn);
        return;
    }
    if (at < 0) {
        bound_steps.insert(s->id());
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
                 sid, rid);
    } else if (s->state == Step::TERMINATED) {
        bound_steps.remove(at);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", sid,
                 rid);
        // A terminated step leaves the indexes too, so that the step is not
        // held by the reservation after its end.
        if (reswaitpath.dequeue(s) == 0) resrunningstepspath.dequeue(s);
        write_unlock(fn);
        return;
    }
    if (idle_like(s->state)) {
        // Leaving the other index first keeps a step in at most one of them. The other branches
        // rely on that: they try the running index only when the waiting one did not hold the
        // step.
        resrunningstepspath.dequeue(s);
        // find hands back a referenced step. It is only asked whether the step is there, so the
        // reference is returned at once; without that each repeated call would leave one more
        // behind.
        if (cmStep* there = reswaitpath.find(s)) {
            there->rel_ref(fn);
        } else {
            reswaitpath.enqueue(s, nullptr);
            dprintfx(D_QUEUE | D_RESERVATION,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n", sid,
                     rid);
        }
    } else if (step_running_like(s->state)) {
        reswaitpath.dequeue(s);
        if (cmStep* there = resrunningstepspath.find(s)) {
            there->rel_ref(fn);
        } else {
            resrunningstepspath.enqueue(s, nullptr);
            dprintfx(D_QUEUE | D_RESERVATION,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
                     sid, rid);
        }
    } else {
        // A step that has ended is held by neither index.
        if (reswaitpath.dequeue(s) == 0) resrunningstepspath.dequeue(s);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
                 sid, Step::stateName(s->state), rid);
    }
    write_unlock(fn);
}

// Takes the step out of the indexes but leaves its id in bound_steps; unbind_step does the
// opposite. To undo both, call this one first and while the step still carries this reservation's
// id, because it returns early when the id is no longer listed or differs.
void cmReservation::dequeue_step(cmStep* s) {
    static const char* const fn = "void cmReservation::dequeue_step(cmStep*)";
    const char* rid = reservation_id.chars();
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", rid);
        return;
    }
    const char* sid = s->id().chars();
    if (s->extrasView().reservation_id != reservation_id) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid, s->extrasView().reservation_id.chars(), rid);
        return;
    }
    write_lock(fn);
    if (position_of(bound_steps, s->id()) < 0) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                 sid, rid);
        write_unlock(fn);
        return;
    }
    // The step's state may have changed since it was filed: it is taken
    // out of whichever index holds it.
    if (reswaitpath.dequeue(s)) {
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n", sid,
                 rid);
    } else if (resrunningstepspath.dequeue(s)) {
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
                 sid, rid);
    }
    write_unlock(fn);
}

void cmReservation::bind_step(cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 reservation_id.chars());
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", s->id().chars(),
             reservation_id.chars());
    // Set before enqueue_step, which turns away a step that carries another reservation's id. The
    // requested id is cleared since the request is now met.
    s->extras().reservation_id = reservation_id;
    if (Step::Extras* made = s->extrasMade()) made->requested_reservation_id = "";
    enqueue_step(s);
}

// Removes the id from bound_steps only. The indexes and the reservation id stored in the step stay
// as they are, and the step must not be null.
void cmReservation::unbind_step(cmStep* s) {
    static const char* const fn = "void cmReservation::unbind_step(cmStep*)";
    write_lock(fn);
    const int at = position_of(bound_steps, s->id());
    if (at >= 0) {
        bound_steps.remove(at);
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 s->id().chars(), reservation_id.chars());
    } else {
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 s->id().chars(), reservation_id.chars());
    }
    write_unlock(fn);
}

// Appends the indexed steps to waiting and running, and to others the bound ids found in neither.
// With A, B and C bound, A waiting and B running, others receives C. Pass empty lists: a step
// already in waiting or running would count as indexed.
void cmReservation::unbind_all_steps(SimpleVector<cmStep*>& waiting, SimpleVector<cmStep*>& running,
                                     Vector<string>& others) {
    static const char* const fn = "void cmReservation::unbind_all_steps()";
    dprintfx(D_RESERVATION,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             reservation_id.chars(), reswaitpath.count(), resrunningstepspath.count());
    write_lock(fn);
    // Each index is scanned under its own read lock, taken inside the reservation's write lock.
    // The first index lock is released before the second is taken.
    BTreeManager<cmStep, cmStep>::path_buffer walk(0, 5);
    read_lock(reswaitpath.lock(), fn, "reswaitpath.lock");
    reswaitpath.do_scan(walk, &copy_steps, &waiting, nullptr);
    release_lock(reswaitpath.lock(), fn, "reswaitpath.lock");
    BTreeManager<cmStep, cmStep>::path_buffer walk2(0, 5);
    read_lock(resrunningstepspath.lock(), fn, "resrunningstepspath.lock");
    resrunningstepspath.do_scan(walk2, &copy_steps, &running, nullptr);
    release_lock(resrunningstepspath.lock(), fn, "resrunningstepspath.lock");
    for (int i = 0; i < bound_steps.size(); ++i) {
        bool indexed = false;
        for (int j = 0; j < waiting.size() && !indexed; ++j) indexed = waiting[j]->id() == bound_steps[i];
        for (int j = 0; j < running.size() && !indexed; ++j) indexed = running[j]->id() == bound_steps[i];
        if (!indexed) others.insert(bound_steps[i]);
    }
    // Only the ids are cleared; the indexes still hold their steps. From now on dequeue_step would
    // refuse these steps, while release_waiting and release_running still work because they do not
    // consult bound_steps.
    bound_steps.clear();
    write_unlock(fn);
}

void cmReservation::release_waiting(cmStep* s) { reswaitpath.dequeue(s); }

void cmReservation::release_running(cmStep* s) { resrunningstepspath.dequeue(s); }

// Links the reservation to its schedd machine and to its owner and group records, and counts it
// once for each and for the cluster. It takes no reservation lock. A record that is neither passed
// nor found stays null and is not counted.
void cmReservation::initializeCM(UserRec* user, GroupRec* group) {
    if (schedd_host.length() > 0) {
        Machine* m = env().machines->get(schedd_host.chars());
        schedd_machine = dynamic_cast<cmMachine*>(m);
        // The machine index keeps the record.
        if (m) m->rel_ref("void cmReservation::initializeCM(UserRec*, GroupRec*)");
    }
    // A null argument means that the record is looked up by name. The parameter group hides the
    // member of that name, hence this->group in the next statement.
    user_rec = user ? user : env().do_get_user(owner.chars());
    group_rec = group ? group : env().do_get_group(this->group.chars());
    if (user_rec) ++user_rec->cur_total_reservations;
    if (group_rec) ++group_rec->cur_total_reservations;
    const int32_t cluster_count = ++env().cur_total_reservations;
    dprintfx(D_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
             "Group %s\n",
             reservation_id.chars(), schedd_machine ? schedd_machine->name().chars() : "",
             cluster_count, user_rec ? user_rec->cur_total_reservations : 0,
             user_rec ? user_rec->name.chars() : "", group_rec ? group_rec->cur_total_reservations : 0,
             group_rec ? group_rec->name.chars() : "");
}

// An empty name leaves that part unchanged, whatever record is passed with it. With a new name the
// count moves from the old record to the new one, so the cluster's total stays the same. A null
// record is not looked up here, unlike in initializeCM: the reservation then counts against no one
// in that part.
void cmReservation::changeReservationOwnerGroup(string new_owner, UserRec* user, string new_group,
                                                GroupRec* group_record) {
    static const char* const fn =
        "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)";
    write_lock(fn);
    if (new_owner.length() > 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from "
                 "%s to %s.\n",
                 reservation_id.chars(), owner.chars(), new_owner.chars());
        if (user_rec) --user_rec->cur_total_reservations;
        user_rec = user;
        if (user_rec) ++user_rec->cur_total_reservations;
        owner = new_owner;
    }
    if (new_group.length() > 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed "
                 "from %s to %s.\n",
                 reservation_id.chars(), group.chars(), new_group.chars());
        if (group_rec) --group_rec->cur_total_reservations;
        group_rec = group_record;
        if (group_rec) ++group_rec->cur_total_reservations;
        group = new_group;
    }
    write_unlock(fn);
}

// Appends to the text already in out and returns the same string. It takes no lock, so the caller
// must keep the reservation from changing meanwhile.
string& cmReservation::to_string(string& out) {
    out += "reservation ";
    out += reservation_id;
    out += ": owner ";
    out += owner;
    out += ", group ";
    out += group;
    out += ", state ";
    out += reservation_state(state);
    out += ", nodes";
    for (int i = 0; i < reserved_nodes.size(); ++i) {
        out += " ";
        out += reserved_nodes[i];
    }
    out += "\n\t RES: reservation_bitmap = ";
    std::string bits;
    // Lists the numbers of the set bits, with a comma before each but the first: bits 0, 2 and 5
    // give "0,2,5".
    for (int i = 0; i < machine_bits.size(); ++i)
        if (machine_bits.test(i)) bits += (bits.empty() ? "" : ",") + std::to_string(i);
    out += string(bits.c_str());
    out += "\n\t RES: resnodespath.count() = ";
    out += string(std::to_string(machines_.size()).c_str());
    out += "\n\t RES: reswaitpath.count() = ";
    out += string(std::to_string(reswaitpath.count()).c_str());
    out += "\n\t RES: resrunningstepspath.count() = ";
    out += string(std::to_string(resrunningstepspath.count()).c_str());
    out += "\n";
    return out;
}

int cmReservation::machineCount() {
    reservationLock().p();
    const int n = machines_.size();
    reservationLock().v();
    return n;
}

// Any index outside the list gives null, including -1. The count and the entry are read under
// separate locks, so the list may shrink between machineCount and this call and callers must check
// for null. No reference is taken on the machine returned.
cmMachine* cmReservation::machineAt(int i) {
    reservationLock().p();
    cmMachine* m = i >= 0 && i < machines_.size() ? machines_[i] : nullptr;
    reservationLock().v();
    return m;
}

void cmReservation::incrementReservationUpdateCount() {
    static const char* const fn = "void Reservation::incrementReservationUpdateCount()";
    write_lock(fn);
    ++updateCount;
    write_unlock(fn);
}

// The field has 32 bits while long may have 64, so later times are capped: 2147483648 is stored as
// 2147483647.
void cmReservation::setActualReservationStartTime(long t) {
    static const char* const fn = "void Reservation::setActualReservationStartTime(long int)";
    write_lock(fn);
    actualStartTime = t > 2147483647L ? 2147483647 : static_cast<int32_t>(t);
    write_unlock(fn);
}

void cmReservation::setActualReservationEndTime(long t) {
    static const char* const fn = "void Reservation::setActualReservationEndTime(long int)";
    write_lock(fn);
    actualEndTime = t > 2147483647L ? 2147483647 : static_cast<int32_t>(t);
    write_unlock(fn);
}

// ---- setup ----

void cmReservation::setupReservation() {
    // Entry i of availability belongs to name i, and setupErrorMail relies on this when it pairs
    // the entries with reserved_nodes. An unavailable machine does not stop the setup or change
    // the state; it only leads to a mail.
    static const char* const fn = "void cmReservation::setupReservation()";
    SimpleVector<RESAvailability> availability(reserved_nodes.size(), 5);
    bool unavailable = false;
    // The names are read under the lock, the machines examined without it.
    Vector<string> names(0, 5);
    SimpleVector<cmMachine*> held(0, 5);
    reservationLock().pr();
    for (int i = 0; i < reserved_nodes.size(); ++i) names.insert(reserved_nodes[i]);
    held = machines_;
    reservationLock().v();
    for (int i = 0; i < names.size(); ++i) {
        availability[i] = RES_USABLE;
        Machine* found = env().machines->find(names[i].chars());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        // A machine the reservation holds is one of the cluster's even
        // when the index does not give it.
        for (int k = 0; !m && k < held.size(); ++k)
            if (held[k]->name() == names[i]) m = held[k];
        if (!m) {
            availability[i] = RES_NOT_IN_CM;
            unavailable = true;
        } else {
            lock_machine(m, fn);
            // The reservation values are recomputed before the machine is prepared, both under one
            // hold of the machine's lock, so that no other holder of it comes between.
            m->resetReservationValues();
            availability[i] = m->prepareForReservationUse();
            if (availability[i] != RES_USABLE) unavailable = true;
            unlock_machine(m, fn);
        }
        // Only what the index returned carries a reference to give back. A machine taken from the
        // copied list was not referenced here.
        if (found) found->rel_ref(fn);
    }
    // Both checks run even when a machine has already failed, so that one mail can report
    // everything.
    const string invading = preemptInvadingSteps();
    const string torus = checkVxResources();
    if (invading.length() || torus.length()) unavailable = true;
    dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", fn, invading.chars());
    dprintfx(D_RESERVATION, "RES: %s: VX Availability = %s\n", fn, torus.chars());
    if (unavailable) {
        dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", fn,
                 reservation_id.chars(), reservationLock().internal()->value());
        reservationLock().pr();
        dprintfx(D_LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", fn,
                 reservationLock().internal()->value());
        dprintfx(D_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n", fn,
                 reservation_id.chars());
        dprintfx(D_RESERVATION, "RES: Sending email notification to Queuewright administrators and reservation owner.\n");
        setupErrorMail(availability, invading, torus);
        dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, reservation_id.chars(),
                 reservationLock().internal()->value());
        reservationLock().v();
    }
}

// An empty result means that nothing is reported, and is also what comes back without queries.
// setupReservation takes any text as a reason to send the mail.
string cmReservation::preemptInvadingSteps() {
    RecordQueries* q = env().queries;
    return q ? q->preempt_invading_steps(this) : string();
}

// Returns text for the setup mail, or an empty string when there is nothing to report. That
// includes a reservation without a partition and a missing machine object, which is only logged.
// The checks go from the general to the particular: support enabled, system active, then the state
// of each component.
string cmReservation::checkVxResources() {
    static const char* const fn = "string cmReservation::checkVxResources()";
    VxPartition* partition = reservationVxPartition();
    string out;
    if (!partition) return out;
    QwCluster* c = env().cluster();
    if (!c || !c->vx_enabled) {
        dprintfToBuf(out, D_NOHEADER | D_NLS, 15, 155, "%1$s: 2512-305 Support for Vexmesh is not enabled.\n",
                     "Queuewright");
        return out;
    }
    if (!c->vx_active) {
        dprintfToBuf(out, D_NOHEADER | D_NLS, 15, 156, "%1$s: 2512-306 The Vexmesh system is not active.\n",
                     "Queuewright");
        return out;
    }
    RecordQueries* q = env().queries;
    cmVxMachine* vx = q ? q->torus_machine() : nullptr;
    if (!vx) {
        dprintfx(D_ALWAYS, "VX: %s: vx_mach or _reservation_vx_partition == NULL\n", fn);
        return out;
    }
    string bps;
    for (int i = 0; i < partition->bpIds.size(); ++i) {
        // The lookup gives the address of a stored pointer, so both levels are tested before the
        // state is read. A component the machine does not know is reported like one that is not
        // up.
        cmVxBP** bp = vx->bpIndex.find(partition->bpIds[i]);
        if (!bp || !*bp || (*bp)->state != VX_BP_UP) bps += partition->bpIds[i] + " ";
    }
    if (bps.length()) out += string("BP       : ") + bps + "\n";
    string switches;
    // A null cursor starts the walk at the head of the list; next moves it on and returns null at
    // the end.
    ContextList<VxSwitch>::cursor_t sc = nullptr;
    while (VxSwitch* sw = partition->switchList.list().next(sc)) {
        cmVxSwitch** found = vx->switchIndex.find(sw->id);
        if (!found || !*found || (*found)->state != VX_SWITCH_UP) switches += sw->id + " ";
    }
    if (switches.length()) out += string("Switch   : ") + switches + "\n";
    // The heading goes in front only now, because it is known only after both scans whether there
    // is anything to put under it.
    if (out.length()) {
        string head;
        dprintfToBuf(head, D_NOHEADER | D_NLS, 53, 13,
                     "2544-812 The following Vexmesh components are not in the UP state:\n\n");
        out = head + out;
    }
    return out;
}

// ---- mails ----

string cmReservation::mailRecipients() {
    // Builds one blank-separated list with the owner last: administrators adm1 and adm2 and owner
    // own1 give "adm1 adm2 own1". Without a cluster record the owner is the only recipient.
    string to;
    if (QwCluster* c = env().cluster()) {
        for (int i = 0; i < c->administrators.size(); ++i) to += c->administrators[i] + " ";
    }
    to += owner;
    return to;
}

// Reads reserved_nodes and the owner without locking; setupReservation holds the read lock around
// the call.
void cmReservation::setupErrorMail(SimpleVector<RESAvailability>& availability, string invading_steps,
                                   string vx_availability) {
    const string to = mailRecipients();
    string subject;
    dprintfToBuf(subject, D_NOHEADER | D_NLS, 53, 1, "%1$s: 2544-800 Action Required for Reservation %2$s",
                 dprintf_command(), reservation_id.chars());
    char when[64] = "";
    const time_t start = startTime;
    // ctime_r needs at most 26 bytes and ends its text with a newline. The message counts on that
    // newline, which is why its format has no blank between the time and the next word. On failure
    // the time is left empty.
    if (!ctime_r(&start, when)) when[0] = '\0';
    string body;
    dprintfToBuf(body, D_NOHEADER | D_NLS, 53, 2,
                 "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
                 "reserved resources are not available for use.\n\nThe following machines are not available:\n\n",
                 dprintf_command(), reservation_id.chars(), owner.chars(), when);
    // Bounded by both lists, so a name added or removed since the check cannot lead past the end
    // of either.
    for (int i = 0; i < availability.size() && i < reserved_nodes.size(); ++i) {
        if (availability[i] == RES_USABLE) continue;
        string line;
        dprintfToBuf(line, D_NOHEADER, "   %s:\t%s\n", reserved_nodes[i].chars(),
                     cmMachine::RESAvailabilityString(availability[i]));
        body += line;
    }
    if (vx_availability.length()) body += vx_availability;
    if (invading_steps.length()) {
        string head;
        dprintfToBuf(head, D_NOHEADER | D_NLS, 53, 14, "2544-813 The following nonpreemptable steps are running:\n\n");
        body += head;
        body += invading_steps;
    }
    if (RecordQueries* q = env().queries) q->send_mail(to, subject, body);
}

// The mode must already be reset when this is called: the old one comes as the argument and the
// new one is read from the reservation.
void cmReservation::modeResetMail(int old_mode) {
    const string to = mailRecipients();
    string subject;
    dprintfToBuf(subject, D_NOHEADER | D_NLS, 53, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s",
                 dprintf_command(), reservation_id.chars());
    string body;
    dprintfToBuf(body, D_NOHEADER | D_NLS, 53, 10,
                 "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after a "
                 "Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored to "
                 "its previous value using the qwchres command.\n",
                 reservation_id.chars(), schedd_host.chars(), reservation_state(state), reservation_mode(old_mode),
                 reservation_mode(mode));
    if (RecordQueries* q = env().queries) q->send_mail(to, subject, body);
}
