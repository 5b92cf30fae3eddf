/*
 * Keeps the list of machines that can take work, the server path, ordered by the MACHPRIO value of
 * each machine. A change passes through two stages: update_serverpath decides whether a machine
 * should enter, leave or move and records that in SERVERPATH_PENDING and in the pair machprio and
 * new_machprio, then a thread runs do_update_serverpath, which applies the record under the path's
 * lock. The two stages share no other message, so both must read flag and priorities the same way.
 * When a machine ends up off the path, the steps assigned to it are collected and filed again.
 */
#include "machines/ServerPath.h"
#include "state/ports/MachineEvents.h"

#include "state/ports/SchedulerPort.h"
#include "model/CmClock.h"

#include <ctime>
#include <mutex>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Runpolicy.h"
#include "thread/Thread.h"
#include "stream/Vector.h"

namespace {

int by_name(cmMachine* x, cmMachine* y) {
    const int c = strcmpx(x->name().chars(), y->name().chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The state goes before the machine because start_update_serverpath casts its two untyped
// arguments in that order.
int default_thread_start(cmState& state, cmMachine* machine) {
    return Thread::start(Thread::default_attrs, &cmMachine::start_update_serverpath, &state, machine, 1, nullptr);
}

// The configured MACHPRIO text parsed once per text.
std::mutex machprio_mutex;
string machprio_text;
EXPR* machprio_parsed = nullptr;

}  // namespace

namespace {

// The server path's answers to the state.
class ServerPathEvents : public MachineEvents {
public:
    void machine_down(cmState& state, cmMachine* machine) override { machine->machine_down(state); }
    int serverpath_thread_start(cmState& state, cmMachine* machine) override {
        return default_thread_start(state, machine);
    }
    void adjust_loadavg(cmState& state, cmMachine* machine, int n) override { machine->adjust_loadavg(state, n); }
};

}  // namespace

MachineEvents& server_path_events() {
    static ServerPathEvents events;
    return events;
}

// Sorts the higher machprio first and breaks ties by name, so two machines at 5.0 called "a" and
// "b" keep the order a, b. Changing machprio changes the result, which is why do_update_serverpath
// takes a machine off the path before giving it a new value.
int machine_prio_compare(void* a, void* b) {
    cmMachine* x = static_cast<cmMachine*>(a);
    cmMachine* y = static_cast<cmMachine*>(b);
    if (x->machprio > y->machprio) return -1;
    if (x->machprio < y->machprio) return 1;
    return by_name(x, y);
}

// Higher machine numbers sort first: 7 against 3 gives -1.
int machine_index_compare(void* a, void* b) {
    const int x = static_cast<cmMachine*>(a)->machine_number;
    const int y = static_cast<cmMachine*>(b)->machine_number;
    return x > y ? -1 : (x < y ? 1 : 0);
}

// The cluster's own text wins when it is set and can be parsed; otherwise the state's expression
// is returned, which may be null. The mutex covers text and parsed form together, so that a caller
// cannot pair one text with the expression of another. A text that failed to parse leaves a null
// behind and is tried again on the next call.
EXPR* machprio_expression(const cmState& state) {
    QwCluster* c = state.cluster();
    if (c && !c->machprio.empty()) {
        std::lock_guard<std::mutex> lk(machprio_mutex);
        if (!machprio_parsed || strcmpx(machprio_text.chars(), c->machprio.chars()) != 0) {
            // A parsed expression is immutable; the old one may still be in
            // use on another thread, so it is kept rather than freed.
            machprio_text = c->machprio;
            string text = c->machprio;
            // A bare expression is turned into an assignment before parsing: "10 - x" becomes
            // "MACHPRIO = 10 - x".
            if (!strstr(text.chars(), "=")) text = string("MACHPRIO = ") + c->machprio;
            machprio_parsed = scan(text.chars());
        }
        if (machprio_parsed) return machprio_parsed;
    }
    return state.machprio_expr;
}

double loadavg_increment(const cmState& state) { return state.loadavg_increment; }

// A null machine is accepted: no time is stamped, but the scheduler, if there is one, is still
// told.
void inform_changes(cmState& state, cmMachine* machine) {
    if (machine) machine->last_change_time = cmclock::now();
    if (state.scheduler) state.scheduler->inform_changes(machine);
}


// Evaluates the expression as if the machine reported its adjusted load. The adjusted value really
// stands in load_average during the evaluation, so the machine must not be read by others
// meanwhile, and the reported value has to be put back whether or not the evaluation worked. On
// failure 0 is returned and result is left untouched.
int cmMachine::evaluate_machprio(cmState& state, float& result) {
    EXPR* e = machprio_expression(state);
    if (!e) return 0;
    const double reported = static_cast<float>(load_average);
    set_load_average(adjusted_loadavg);
    float value = 0.0f;
    const int ok = evaluate_float(e, value, this);
    set_load_average(reported);
    if (ok) result = value;
    return ok;
}

void cmMachine::adjust_loadavg(cmState& state, int n) {
    const double inc = loadavg_increment(state);
    // The first adjustment starts from the reported load, later ones build on the previous result.
    // With a load of 1.0 and an increment of 0.5, n = 2 gives 2.0, and a following n = 1 gives
    // 2.5.
    if (loadavg_adjust_count <= 0)
        adjusted_loadavg = static_cast<float>(inc * n + load_average);
    else
        adjusted_loadavg = static_cast<float>(inc * n + adjusted_loadavg);
    ++loadavg_adjust_count;
    if (!evaluate_machprio(state, machprio)) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().chars());
        machprio = MACHPRIO_UNEVALUABLE;
    } else {
        dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().chars(), machprio);
    }
    // Kept equal, because a difference between the two values means a pending move to
    // update_serverpath and do_update_serverpath.
    new_machprio = machprio;
}

int cmMachine::check_state_avail() {
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().chars(), startd_state.chars());
    const char* s = startd_state.chars();
    return (strcmpx(s, "Idle") == 0 || strcmpx(s, "Running") == 0 || strcmpx(s, "Busy") == 0) ? 1 : 0;
}

bool cmMachine::check_server_avail() {
    if (max_starters < 1) return false;
    if (flag(NOT_VERIFIED)) return false;
    int value = 1;
    // A negative return means the expression could not be evaluated, which counts as not
    // available; otherwise value holds the answer.
    if (evaluate_start(this, nullptr, value) < 0) {
        dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().chars());
        return false;
    }
    dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", "bool_t cmMachine::check_server_avail()",
             name().chars(), value ? "TRUE" : "FALSE");
    return value != 0;
}

void cmMachine::update_serverpath(cmState& state) {
    // Must be taken before anything below changes the flag or the priorities. If a change was
    // already waiting, its thread will pick up the newest values when it runs, so a second thread
    // is not started.
    const bool nothing_pending = !flag(SERVERPATH_PENDING) && new_machprio == machprio;
    bool available = false;
    if (flag(STARTD_AVAIL) && check_state_avail()) {
        if (!evaluate_machprio(state, new_machprio)) {
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().chars());
            new_machprio = MACHPRIO_UNEVALUABLE;
        } else {
            dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name().chars(), new_machprio);
        }
        available = check_server_avail();
    }
    if (!flag(ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().chars());
        // Off the path the priority orders nothing yet, so it is taken over at once. From here a
        // set SERVERPATH_PENDING means "enter"; for a machine on the path it means "leave".
        machprio = new_machprio;
        if (!available) {
            clear_flag(SERVERPATH_PENDING);
            return;
        }
        inform_changes(state, this);
        set_flag(SERVERPATH_PENDING);
    } else {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().chars());
        if (available) {
            clear_flag(SERVERPATH_PENDING);
            // Available with an unchanged priority: nothing to apply. This also cancels a removal
            // that was still waiting, since its thread then finds the flag clear and the
            // priorities equal. With machprio 5 and new_machprio 3 the code goes on, and the
            // machine is moved.
            if (new_machprio == machprio) return;
        } else {
            set_flag(SERVERPATH_PENDING);
        }
    }
    if (!nothing_pending) return;
    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().chars());
    // The thread holds a reference on the machine while it runs.
    get_ref("void cmMachine::update_serverpath()");
    const int rc = state.serverpath_thread_start(this);
    if (rc >= 0) return;
    rel_ref("void cmMachine::update_serverpath()");
    if (rc == -99) {
        // No thread will apply the change: nothing may stay pending, or no
        // later update would ever start one again.  A machine that was to
        // enter stays off (machprio keeps its new value, it is off the
        // path); one that was to leave or move stays where it is with the
        // priority it sits under.
        clear_flag(SERVERPATH_PENDING);
        if (flag(ON_SERVERPATH)) new_machprio = machprio;
        return;
    }
    _qwexcept_File = "cm/cmMachine";
    _qwexcept_Line = __LINE__;
    _qwexcept_Exit = 1;
    qwexcept("Cannot start thread for start_update_serverpath. rc = %d", rc);
}

// Thread entry point. It gives back the reference that update_serverpath took before the start, so
// the machine must not be touched after the release.
void cmMachine::start_update_serverpath(void* state, void* machine) {
    cmMachine* m = static_cast<cmMachine*>(machine);
    if (!m) return;
    if (state) m->do_update_serverpath(*static_cast<cmState*>(state));
    m->rel_ref("static void cmMachine::start_update_serverpath(void*)");
}

// Applies whatever is recorded at the time it runs, not what was recorded when the thread was
// started. The path's lock is taken before the machine's and is held to the end.
void cmMachine::do_update_serverpath(cmState& state) {
    static const char* const fn = "void cmMachine::do_update_serverpath()";
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
    state.serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
    lock_machine(this, fn);
    if (flag(SERVERPATH_PENDING) || new_machprio != machprio) {
        const bool removed = state.serverpath.do_dequeue(this) != 0;
        if (!removed) {
            // A machine off the path already had its priorities made equal by update_serverpath,
            // so a difference here means that flag and list disagree.
            if (new_machprio != machprio) {
                _qwexcept_File = "cm/cmMachine";
                _qwexcept_Line = __LINE__;
                _qwexcept_Exit = 1;
                qwexcept("Invalid state for machine %s, not on server list and %f != %f.", name().chars(),
                         static_cast<double>(machprio), static_cast<double>(new_machprio));
            }
        } else {
            if (!flag(ON_SERVERPATH)) {
                _qwexcept_File = "cm/cmMachine";
                _qwexcept_Line = __LINE__;
                _qwexcept_Exit = 1;
                qwexcept("Machine %s on serverpath and ON_SERVERPATH=OFF.", name().chars());
            }
            clear_flag(ON_SERVERPATH);
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name().chars());
            machprio = new_machprio;
        }
        // Not on the path and pending is an entry; taken off and not pending is a move, which goes
        // back in under the new priority. Taken off and pending is a removal, so the machine stays
        // out.
        const bool entry = !removed && flag(SERVERPATH_PENDING);
        const bool move = removed && !flag(SERVERPATH_PENDING);
        if (entry || move) {
            if (flag(ON_SERVERPATH) || !state.serverpath.do_enqueue(this, nullptr)) {
                _qwexcept_File = "cm/cmMachine";
                _qwexcept_Line = __LINE__;
                _qwexcept_Exit = 1;
                qwexcept("Machine %s already in server list.", name().chars());
            }
            set_flag(ON_SERVERPATH);
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name().chars(),
                     static_cast<double>(machprio));
            // Only an entry offers new capacity, so only then are the classes rescanned and a
            // cycle requested; a move just reorders.
            if (entry) {
                dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().chars());
                inform_changes(state, this);
                rescan_runclasses();
                state.request_cycle(CycleRequest::post, "do_update_server_path");
            }
        }
        clear_flag(SERVERPATH_PENDING);
    }
    // Read under the machine's lock for use after it is released. The release has to come before
    // the scan below, which locks each listed machine in turn, this one included.
    const bool on_path = flag(ON_SERVERPATH);
    unlock_machine(this, fn);
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_MACHINE, "\n");
        dprintfx(D_MACHINE, "Server list reordered\n");
        state.serverpath.do_scan(
            [](cmMachine* m, void*, void*) {
                m->machine_lock.pr();
                dprintfx(D_MACHINE, "\t\tmachine %s   priority=%f   loadavg=%f\n", m->name().chars(),
                         static_cast<double>(m->machprio), static_cast<double>(m->adjusted_loadavg));
                m->machine_lock.v();
            },
            nullptr, nullptr);
        dprintfx(D_MACHINE, "\n");
    }
    // Steps waiting on the assigned queue give back what they hold on a
    // machine that is off the path.
    if (!on_path) state.release_assigned(this);
    state.serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

namespace {

// Scan callback of the assigned queue: appends the step, with a reference,
// when one of its assigned machines is the machine.
void check_machine_assigned(Context* record, void* collected, void* machine) {
    if (!record || !collected || !machine) {
        _qwexcept_File = "cm/CentralManager";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(record), collected,
                 machine);
        return;
    }
    cmStep* step = static_cast<cmStep*>(record);
    step->contextReadLock();
    const int n = step->run_mach ? step->run_mach_count : 0;
    for (int i = 0; i < n; ++i) {
        if (step->run_mach[i] != machine) continue;
        step->get_ref("static void cm::check_machine_assigned(Context*, void*, void*)");
        static_cast<Vector<cmStep*>*>(collected)->insert(step);
        // One match is enough. A machine listed twice, as in {A, B, A}, must add the step once,
        // with one reference, because release_assigned releases one per entry.
        break;
    }
    step->contextUnLock();
}

}  // namespace

void cmState::refile_assigned(cmStep* s) {
    s->contextLock();
    // Leaving the assigned queue gives back every machine the step holds;
    // it returns to the idle queues to be placed afresh.
    dequeue_step(s);
    enqueue_step(s);
    s->step_stamp = cm_now_stamp(s->env());
    if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
    s->contextUnLock();
}

// The steps are collected before the first is refiled, since refiling takes them out of the queue
// being scanned. The references keep them alive in between, and the queues stay locked throughout.
// A null machine is ignored.
void cmState::release_assigned(cmMachine* machine) {
    static const char* const who = "cm::release_assigned";
    if (!machine) return;
    lock_queues(*this, who);
    Vector<cmStep*> steps(0, 5);
    assignedqueue.scan(&check_machine_assigned, &steps, machine);
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        refile_assigned(s);
        s->rel_ref("void cm::release_assigned(cmMachine*)");
    }
    unlock_queues(*this, who);
}
