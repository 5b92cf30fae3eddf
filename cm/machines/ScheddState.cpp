// The scheduling daemon of a machine as the central manager follows it:
// contact, updates, resets and going down, and the machine declared down.
#include <ctime>

#include "model/CmClock.h"
#include "state/cmState.h"
#include "state/Outbound.h"
#include "machines/ServerPath.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Adapter.h"
#include "stream/NetStream.h"

namespace {

void invalid_entry(const char* what, void* a, void* b, void* c) {
    _qwexcept_File = "cmMachine";
    _qwexcept_Line = __LINE__;
    _qwexcept_Exit = 1;
    qwexcept("Invalid entry to %s (%p %p %p).", what, a, b, c);
}

}  // namespace

void cmMachine::cmInit(cmState& state, const string& n) {
    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_number,
             adapter_list().count());
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) {
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().chars(), n.chars(), a->network_type.chars(), a->isCurrent());
    }
    // The resources of this configuration and what it makes of them.
    configure_consumables();
    configure_aliases();
    attach_module_adapters();
    state.incMachineIndex(this);
}

void cmMachine::machine_down(cmState& state) {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().chars());
    clear_flag(CONNECTED);
    schedd_state_code = SCHEDD_STATE_DOWN;
    machine_flags2 |= SCHEDD_STATE_HEARD;
    time_stamp = cmclock::now();
    if (flag(STARTD_AVAIL)) {
        clear_flag(STARTD_AVAIL);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().chars());
        update_serverpath(state);
    }
    if (flag(SCHEDD_UP)) schedd_down(state);
}

void cmMachine::startd_shutdown(cmState& state) {
    time_stamp = cmclock::now();
    set_startd_running(0);
    clear_flag(STARTD_AVAIL);
    set_startd_state("Down");
    update_serverpath(state);
}

void cmMachine::schedd_up(cmState& state) {
    static const char* const fn = "void cmMachine::schedd_up()";
    lock_machine(this, fn);
    set_flag(HEARD_FROM);
    if (!flag(CONNECTED)) {
        if (schedd_state_available(schedd_state_code)) {
            unlock_machine(this, fn);
            lock_queues(state, "schedd_up");
            lock_machine(this, fn);
            if (!flag(CONNECTED)) {
                set_flag(CONNECTED);
                if (schedd_state_available(schedd_state_code)) schedd_reset(state);
            }
            unlock_queues(state, "schedd_up");
        } else {
            set_flag(CONNECTED);
        }
    }
    unlock_machine(this, fn);
}

bool cmMachine::schedd_batch_arrived(cmState& state) {
    static const char* const fn = "bool cmMachine::schedd_batch_arrived()";
    if (schedd_fenced) return false;
    lock_machine(this, fn);
    const bool unheard = !flag(SCHEDD_UP) && !(machine_flags2 & SCHEDD_STATE_HEARD);
    unlock_machine(this, fn);
    if (!unheard) return false;
    lock_queues(state, "schedd_batch_arrived");
    lock_machine(this, fn);
    // Tested again: an update, a reset or a down may have come meanwhile.
    const bool reset = !flag(SCHEDD_UP) && !(machine_flags2 & SCHEDD_STATE_HEARD);
    if (reset) {
        dprintfx(D_ALWAYS, "Schedd on machine %s sent jobs before its first update: it is taken as up.\n",
                 name().chars());
        schedd_state_code = 0;
        set_flag(CONNECTED);
        schedd_reset(state);
    }
    unlock_machine(this, fn);
    unlock_queues(state, "schedd_batch_arrived");
    return reset;
}

void cmMachine::schedd_reset(cmState& state) {
    if (!flag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().chars());
    machine_flags2 |= SCHEDD_STATE_HEARD;
    set_flag(SCHEDD_UP);
    // A daemon that came up drained stays drained in what is shown of it.
    if (!schedd_state_available(schedd_state_code)) schedd_state_code = 0;
    time_stamp = cmclock::now();
    const int version = getLastKnownVersion();
    const bool active = flag(SEND_ALL_ACTIVE);
    if (active) {
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().chars());
    } else {
        set_flag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(&cmMachine::set_verify_on, nullptr, nullptr);
    }
    reservation_exchange_due = version == 0;
    state.outbound().resync(this, version, active);
    if (version <= 89)
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().chars());
}

void cmMachine::schedd_down(cmState& state) {
    static const char* const fn = "void cmMachine::schedd_down()";
    if (flag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().chars());
    clear_flag(SCHEDD_UP);
    schedd_state_code = SCHEDD_STATE_DOWN;
    machine_flags2 |= SCHEDD_STATE_HEARD;
    unlock_machine(this, fn);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "User and group queues before remove from system queues\n");
        state.show_queues_usergroup();
        dprintfx(D_QUEUE, "\n");
    }

    // The walk reaches every step that the index holds when it starts and
    // still holds when the step's turn comes: the steps are collected first,
    // each with a reference, because a requeue may change the index (a
    // step filed again can leave it, and with it the place a walk over the
    // index was at).  Each step is then looked up again; the index's lock
    // is not held while a step is locked or filed again, so the step queues
    // are entered without it.  The caller's "Update Queues" keeps the
    // filing of other threads out meanwhile.
    Vector<cmStep*> steps(0, 5);
    auto lock_index = [this] {
        dprintfx(D_LOCKING, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
        schedd_steppath.lock().p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for schedd_steppath in cmMachine::schedd_down\n");
    };
    auto unlock_index = [this] {
        schedd_steppath.lock().v();
        dprintfx(D_LOCKING, " LOCK: Released lock for schedd_steppath in cmMachine::schedd_down\n\n");
    };
    lock_index();
    schedd_steppath.do_scan(
        [](cmStep* s, void* list, void*) {
            s->get_ref("void cmMachine::schedd_down()");
            static_cast<Vector<cmStep*>*>(list)->insert(s);
        },
        &steps, nullptr);
    unlock_index();
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        lock_index();
        cmStep* still = schedd_steppath.do_find(s);
        unlock_index();
        if (!still) continue;  // it left the index meanwhile
        still->rel_ref(nullptr);
        s->contextLock();
        s->_flags |= cmStep::SCHEDD_DOWN_MARK;
        const int st = s->state;
        if ((s->step_flags & cmStep::QUEUED_STEP) && st != Step::PENDING && st != Step::STARTING &&
            st != Step::RUNNING && st != Step::VACATE_PENDING) {
            dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", s->id().chars());
            state.dequeue_step(s);
            state.enqueue_step(s);
            s->contextUnLock();
        } else {
            s->contextUnLock();
            dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n", s->id().chars());
        }
    }
    for (int i = 0; i < steps.size(); ++i) steps[i]->rel_ref("void cmMachine::schedd_down()");
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "User and group queues after remove from system queues\n");
        state.show_queues_usergroup();
        dprintfx(D_QUEUE, "\n");
    }
    lock_machine(this, fn);
}

int cmMachine::check_schedd() {
    static const char* const fn = "int cmMachine::check_schedd()";
    lock_machine(this, fn);
    const bool up = flag(SCHEDD_UP);
    if (!up) {
        clear_flag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(&cmMachine::set_verify_off, nullptr, nullptr);
    }
    unlock_machine(this, fn);
    return up ? 1 : 0;
}

int cmMachine::scheddInfo(cmState& state, QwStream& stream) {
    static const char* const fn = "int cmMachine::scheddInfo(QwStream&)";
    static const char* const where = "ScheddInfoCommand::do_command";
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().chars());
    lock_machine(this, fn);
    stream.decode();
    int decoded = 0;
    // A record that cannot be received is refused as a whole as far as the
    // daemon's state goes: the state code and the protocol version stay
    // what they were, so that the state code keeps agreeing with SCHEDD_UP.
    const int32_t state_before = schedd_state_code;
    const int version_before = getLastKnownVersion();
    if (!schedd_fenced) {
        Element* self = this;
        decoded = Element::route_decode(stream, self);
    } else {
        QwMachine scratch;
        Element* target = &scratch;
        decoded = Element::route_decode(stream, target);
    }
    if (!decoded) {
        schedd_state_code = state_before;
        if (getLastKnownVersion() != version_before) setLastKnownVersion(version_before);
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for qwmachine for machine %s in %s \n\n", name().chars(), where);
        return 0;
    }
    if (schedd_fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().chars());
        machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for qwmachine for machine %s in %s\n\n", name().chars(), where);
        return decoded;
    }
    time_stamp = cmclock::now();
    set_flag(CONNECTED);
    machine_flags2 |= SCHEDD_STATE_HEARD;
    auto disagrees = [this] { return schedd_state_available(schedd_state_code) != flag(SCHEDD_UP); };
    if (disagrees()) {
        machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for qwmachine for machine %s in %s\n\n", name().chars(), where);
        lock_queues(state, where);
        dprintfx(D_LOCKING, " LOCK: Requested lock for qwmachine for machine %s in %s\n", name().chars(), where);
        machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for qwmachine for machine %s in %s\n", name().chars(), where);
        const bool available = schedd_state_available(schedd_state_code);
        if (!available && flag(SCHEDD_UP))
            schedd_down(state);
        else if (available && !flag(SCHEDD_UP))
            schedd_reset(state);
        unlock_queues(state, where);
    }
    const int version = getLastKnownVersion();
    if (reservation_exchange_due && version > 89 && flag(SCHEDD_UP)) {
        reservation_exchange_due = false;
        dprintfx(D_ALWAYS, "Schedd on machine %s reports protocol version %d: its reservations are exchanged now.\n",
                 name().chars(), version);
        // The jobs were fetched by the reset: only the exchange (and the
        // queue enable that follows it) go now.
        state.outbound().resync(this, version, true);
    }
    unlock_machine(this, fn);
    return decoded;
}

void cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
    if (!step || a || b) {
        invalid_entry("set_verify_on", step, a, b);
        return;
    }
    step->contextLock();
    step->step_flags |= cmStep::SF_VERIFY;
    step->contextUnLock();
}

void cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
    if (!step || a || b) {
        invalid_entry("set_verify_off", step, a, b);
        return;
    }
    step->contextLock();
    step->step_flags &= ~cmStep::SF_VERIFY;
    step->contextUnLock();
}
