#include "model/cmReservation.h"

#include <cstring>

#include "model/cmMachine.h"
#include "model/RecordEnv.h"
#include "log/Debug.h"


namespace {

int three_way(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

cmReservation* R(void* p) { return static_cast<cmReservation*>(static_cast<Context*>(p)); }

int by_identifier(cmReservation* a, cmReservation* b) {
    const int c = std::strcmp(a->reservation_id.chars(), b->reservation_id.chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int reservation_start_time_compare(void* a, void* b) {
    const int c = three_way(R(a)->startTime, R(b)->startTime);
    return c ? c : by_identifier(R(a), R(b));
}

int reservation_end_time_compare(void* a, void* b) {
    const int c = three_way(reservation_end_time(R(a)), reservation_end_time(R(b)));
    return c ? c : by_identifier(R(a), R(b));
}

int reservation_id_compare(void* reservation, void* id) {
    const int c = std::strcmp(R(reservation)->reservation_id.chars(), static_cast<string*>(id)->chars());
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

int32_t reservation_end_time(const Reservation* r) {
    const long long end = static_cast<long long>(r->startTime) + r->duration;
    return end > 2147483647LL ? 2147483647 : static_cast<int32_t>(end);
}

void sendReservationData(cmReservation* r) {
    if (RecordQueries* q = record_env().queries) q->reservation_data(r);
}

void sendReservationRemoveOrder(Reservation* r) {
    if (RecordQueries* q = record_env().queries) q->reservation_remove(r);
}

cmReservation::cmReservation() : machine_bits(0, 0), machines_(0, 5) {}

cmReservation::~cmReservation() = default;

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

void cmReservation::setReservationStatus(int32_t code) {
    static const char* const fn = "void cmReservation::setReservationStatus(reservation_state_code)";
    write_lock(fn);
    state = code;
    // A reservation that is set up or becomes active changes what is
    // active on each of its machines.
    SimpleVector<cmMachine*> machines(0, 5);
    if (code == SETUP || code == ACTIVE || code == ACTIVE_SHARED) machines = machines_;
    write_unlock(fn);
    if (code < WAITING || code > COMPLETE) {
        dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", fn, code);
        return;
    }
    for (int i = 0; i < machines.size(); ++i) {
        lock_machine(machines[i], fn);
        machines[i]->resetReservationValues();
        unlock_machine(machines[i], fn);
    }
}

void cmReservation::addMachine(cmMachine* machine) {
    static const char* const fn = "void cmReservation::addMachine(cmMachine*)";
    if (!machine) return;
    write_lock(fn);
    bool named = false;
    for (int i = 0; i < reserved_nodes.size() && !named; ++i) named = reserved_nodes[i] == machine->name();
    if (!named) reserved_nodes.insert(machine->name());
    int at = 0;
    while (at < machines_.size() && machines_[at]->machine_number < machine->machine_number) ++at;
    const bool entered = !(at < machines_.size() && machines_[at] == machine);
    if (entered) {
        machines_.insert(nullptr);
        for (int i = machines_.size() - 1; i > at; --i) machines_[i] = machines_[i - 1];
        machines_[at] = machine;
        if (machine->machine_number >= machine_bits.size()) machine_bits.resize(machine->machine_number + 1);
        if (machine->machine_number >= 0) machine_bits.set(machine->machine_number);
    }
    write_unlock(fn);
    if (entered) {
        machine->addReservation(this);
    } else {
        lock_machine(machine, fn);
        machine->resetReservationValues();
        unlock_machine(machine, fn);
    }
}

void cmReservation::removeMachine(cmMachine* machine) {
    static const char* const fn = "void cmReservation::removeMachine(cmMachine*)";
    if (!machine) return;
    write_lock(fn);
    bool found = false;
    for (int i = 0; i < machines_.size(); ++i) {
        if (machines_[i] != machine) continue;
        machines_.remove(i);
        found = true;
        break;
    }
    for (int i = 0; i < reserved_nodes.size(); ++i) {
        if (reserved_nodes[i] != machine->name()) continue;
        reserved_nodes.remove(i);
        break;
    }
    if (machine->machine_number >= 0 && machine->machine_number < machine_bits.size()) {
        machine_bits.clear(machine->machine_number);
    }
    write_unlock(fn);
    if (found) machine->removeReservation(this);
}

void cmReservation::removeAllMachines() {
    static const char* const fn = "void cmReservation::removeAllMachines()";
    // The machines' paths hold references on the reservation; it must
    // outlive the last removal.
    get_ref(fn);
    for (cmMachine* m = nullptr; (m = machineAt(machineCount() - 1)) != nullptr;) removeMachine(m);
    rel_ref(fn);
}

void cmReservation::unbind_all_steps() {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             reservation_id.chars(), 0, 0);
}

int cmReservation::machineCount() {
    reservationLock().p();
    const int n = machines_.size();
    reservationLock().v();
    return n;
}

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
