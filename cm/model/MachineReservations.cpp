/*
 * Keeps each machine's reservation path and answers whether a step or a new reservation fits
 * beside what the machine already holds. Adding, removing or requeueing a reservation happens
 * under the machine lock and ends in resetReservationValues, which derives the active reservation
 * and the next setup time from the path and raises the global change count. The overlap tests copy
 * the path into a vector and walk it in order, relying on earlier windows coming first. The
 * availability test combines that walk with the latest end time of the running steps. Lookups hand
 * out references that the caller must give back with rel_ref.
 */
#include "model/MachineReservations.h"
#include "model/CmClock.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "thread/Timer.h"
#include "util/VirtualSpaces.h"

namespace {

// The largest 32-bit time, later than or equal to any other. It stands for "no next reservation"
// and is also the ceiling for computed end times.
constexpr int32_t kNoTime = 2147483647;

// Scan callback: the first extra argument of do_scan arrives as list, so it must be a
// SimpleVector<cmReservation*>. No reference is taken on r.
void collect(cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); }

// The reservations on the path, in path order, without references (the
// caller's locking keeps them on the path).
void path_reservations(BTreeManager<cmReservation, cmReservation>& path, SimpleVector<cmReservation*>& out) {
    BTreeManager<cmReservation, cmReservation>::path_buffer walk(0, 5);
    path.do_scan(walk, &collect, &out, nullptr);
}

const char* ok_text(int result) { return result ? "OK" : "FAILED"; }

// The interval walk from position `from`: the index of the first
// reservation other than skip whose window overlaps [start, end), or -1.
int overlap_walk(const SimpleVector<cmReservation*>& rs, int from, int start, int end, cmReservation* skip,
                 const char* fn, uint64_t flags) {
    // Windows are half-open, so touching ends do not overlap. Against a reservation (100,200), the
    // interval 50 to 100 stops the walk with -1, 200 to 300 moves on to the next reservation, and
    // 150 to 160 answers this index.
    for (int i = from; i < rs.size(); ++i) {
        cmReservation* r = rs[i];
        if (r == skip) continue;
        const int32_t b = r->setupTime;
        const int32_t e = reservation_end_time(r);
        // Stopping here is right only because the path is ordered by begin time: if the interval
        // ends before this window begins, it ends before the later ones too.
        if (end <= b) {
            dprintfx(flags, "RES: %s: end_time %d is before begin time %d of reservation %s.\n", fn, end, b,
                     r->reservation_id.chars());
            return -1;
        }
        if (start < e) {
            dprintfx(flags, "RES: %s: interval (%d,%d) overlaps with reservation %s (%d,%d).\n", fn, start, end,
                     r->reservation_id.chars(), b, e);
            return i;
        }
        dprintfx(flags, "RES: %s: start_time %d is beyond end time %d of reservation %s.\n", fn, start, e,
                 r->reservation_id.chars());
    }
    return -1;
}

}  // namespace

namespace {
// Relaxed order is enough for a count that is only compared for change; it does not order the
// reservation data itself, which relies on the callers' locks.
std::atomic<uint64_t> book_changes{0};
}  // namespace

uint64_t reservation_book_changes() { return book_changes.load(std::memory_order_relaxed); }

void note_reservation_book_change() { book_changes.fetch_add(1, std::memory_order_relaxed); }

bool step_running_like(int32_t state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        // Preempted and resume-pending steps count as running here. A caller that needs a usable
        // end_time must rule them out itself, as the step overlap test does.
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

int32_t current_virtual_space_time() {
    VirtualSpaces* vs = virtual_spaces();
    if (vs) {
        // The space number is mapped to a slot before indexing. A slot outside the filled times
        // falls through to the clock instead of reading past the vector.
        const int slot = vs->slot(vs->currentVirtualSpace);
        if (slot >= 0 && slot < vs->times.size()) return vs->times[slot];
    }
    return cmclock::now();
}

// Looks the step's reservation up by identifier in the global index. The answer is null when the
// step is bound to none, the index is not available or the identifier is not found; otherwise it
// carries a reference that the caller must release.
cmReservation* cmStep::getReservation() {
    static const char* const fn = "cmReservation* cmStep::getReservation()";
    RecordQueries* q = env().queries;
    BTreeManager<cmReservation, string>* reservations = q ? q->reservation_index() : nullptr;
    if (extrasView().reservation_id.length() == 0 || !reservations) return nullptr;
    BTreeManager<cmReservation, string>& index = *reservations;
    BTreeManager<cmReservation, string>::path_buffer walk(0, 5);
    // The read lock covers the lookup alone. After it is released, the reference taken by do_find
    // is what keeps the reservation alive for the caller.
    read_lock(index.lock(), fn, "global_reservation_path.lock");
    string key = extrasView().reservation_id;
    cmReservation* r = index.do_find(walk, &key);
    release_lock(index.lock(), fn, "global_reservation_path.lock");
    return r;
}

// For a preempted or resume-pending step this is the time that was left when it was preempted:
// end_time 5000 and preemptTime 4200 give 800, however long the step has been waiting since. Any
// other state answers the full hard limit, without subtracting time already run.
int32_t cmStep::expectedWallClockRemaining() {
    if (state == Step::PREEMPTED || state == Step::RESUME_PENDING) {
        const int64_t left = static_cast<int64_t>(end_time) - extrasView().preemptTime;
        // The subtraction is done in 64 bits and clamped, so extreme times cannot wrap when the
        // result is narrowed. The result may be negative.
        return left > kNoTime ? kNoTime : (left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left));
    }
    const int64_t hard = stepVars() ? stepVars()->wallClockLimit.hard : 0;
    return static_cast<int32_t>(hard);
}

// Gives the fixed message text for a result of prepareForReservationUse. The strings are literals,
// so the caller must not free them; a value without a case yields "UNKNOWN".
const char* cmMachine::RESAvailabilityString(RESAvailability value) {
    switch (value) {
        case RES_USABLE: return "Available for use by a reservation.";
        case RES_NOT_IN_CM: return "2544-802 This machine is not in the Central Manager's machine list.";
        case RES_STARTD_NOT_RUNNING: return "2544-803 Startd is not running.";
        case RES_NONPREEMPTABLE_STEPS: return "2544-804 One or more nonpreemptable steps are running.";
        case RES_STARTD_FLUSHED: return "2544-805 Startd is in flush state.";
        case RES_STARTD_DRAINING: return "2544-806 Startd is in draining or drained state.";
        case RES_STARTD_SUSPENDED: return "2544-807 Startd is in suspend state.";
        default: return "UNKNOWN";
    }
}

// Derives both values from the first two reservations on the path. If the first is WAITING with
// setup time 1000, nothing is active and the next setup is 1000. If the first is in another state
// and the second sets up at 2000, the first is active and the next setup is 2000. The path must
// not change meanwhile; the callers here hold the machine lock.
void cmMachine::resetReservationValues() {
    // Counted even when the derived values come out the same, because a reservation further down
    // the path may have changed and placement results based on the old path must lapse.
    note_reservation_book_change();
    SimpleVector<cmReservation*> rs(0, 5);
    path_reservations(reservation_path, rs);
    const char* me = name().chars();
    if (rs.size() == 0) {
        _active_reservation = "";
        _next_reservation_setup_begin_time = kNoTime;
        dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: There is no reservation on machine %s.\n",
                 me);
    } else if (rs[0]->state_now() == Reservation::WAITING) {
        _active_reservation = "";
        _next_reservation_setup_begin_time = rs[0]->setupTime;
        dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is not active on machine %s.\n",
                 rs[0]->reservation_id.chars(), me);
    } else {
        _active_reservation = rs[0]->reservation_id;
        dprintfx(D_RESERVATION, "RES: cmMachine::resetReservationValues: reservation %s is active on machine %s.\n",
                 rs[0]->reservation_id.chars(), me);
        if (rs.size() > 1) {
            _next_reservation_setup_begin_time = rs[1]->setupTime;
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::resetReservationValues: reservation %s is the second reservation on machine "
                     "%s.\n",
                     rs[1]->reservation_id.chars(), me);
        } else {
            _next_reservation_setup_begin_time = kNoTime;
            dprintfx(D_RESERVATION, "RES: resetReservationValues: Only 1 reservation is found on machine %s.\n", me);
        }
    }
    char text[64] = "INT_MAX";
    if (_next_reservation_setup_begin_time != kNoTime) {
        const time_t t = _next_reservation_setup_begin_time;
        char buf[64] = "";
        // ctime_r ends its text with a newline, which is cut off so that the log entry stays on
        // one line. If the conversion fails, the text is empty.
        if (ctime_r(&t, buf)) {
            const size_t n = std::strlen(buf);
            if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
        }
        std::snprintf(text, sizeof text, "%s", buf);
    }
    dprintfx(D_RESERVATION,
             "RES: cmMachine::resetReservationValues: machine %s: _active_reservation=%s, "
             "_next_reservation_setup_begin_time=%s\n",
             me, _active_reservation.chars(), text);
}

void cmMachine::addReservation(cmReservation* cm_res) {
    static const char* const fn = "void cmMachine::addReservation(cmReservation*)";
    if (!cm_res) {
        dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    lock_machine(this, fn);
    // The lookup makes adding idempotent: a second add of the same reservation only logs. A hit
    // carries a reference, which that branch gives back.
    cmReservation* found = reservation_path.do_find(cm_res);
    if (found) {
        // Nothing was entered: the path already held the reservation.
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to "
                 "reservation_path of machine %s(%s).\n",
                 cm_res->reservation_id.chars(), name().chars(), ok_text(0));
        found->rel_ref(fn);
    } else {
        const int result = reservation_path.do_enqueue(cm_res, nullptr);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
                 "%s(%s).\n",
                 cm_res->reservation_id.chars(), name().chars(), ok_text(result));
        // Must follow the enqueue and stay inside the lock, so that others who lock the machine
        // never see a new path with old derived values.
        resetReservationValues();
    }
    unlock_machine(this, fn);
}

void cmMachine::removeReservation(cmReservation* cm_res) {
    static const char* const fn = "void cmMachine::removeReservation(cmReservation*)";
    if (!cm_res) {
        dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    // The identifier outlives the removal, which may release the last
    // reference on the reservation.
    const string id = cm_res->reservation_id;
    lock_machine(this, fn);
    cmReservation* found = reservation_path.do_find(cm_res);
    if (found) {
        // The reference from the lookup keeps the reservation alive through the dequeue. Once it
        // is released, cm_res may be gone, so the lines below use only the copied identifier.
        const int result = reservation_path.do_dequeue(cm_res);
        found->rel_ref(fn);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s(%s).\n",
                 id.chars(), name().chars(), ok_text(result));
        resetReservationValues();
    } else {
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path "
                 "of machine %s.\n",
                 id.chars(), name().chars());
    }
    unlock_machine(this, fn);
}

// Takes the reservation off the path and enters it again, so that its position is worked out anew.
// Both moves happen under one hold of the machine lock, so no one who takes that lock sees the
// path without it.
void cmMachine::requeueReservation(cmReservation* cm_res) {
    static const char* const fn = "void cmMachine::requeueReservation(cmReservation*)";
    if (!cm_res) {
        dprintfx(D_RESERVATION, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().chars());
        return;
    }
    lock_machine(this, fn);
    // The lookup's reference keeps the reservation while it is off the path.
    cmReservation* found = reservation_path.do_find(cm_res);
    if (found) {
        reservation_path.do_dequeue(cm_res);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s.\n",
                 cm_res->reservation_id.chars(), name().chars());
    }
    // Runs whether or not the lookup succeeded, so requeueing a reservation that was not on the
    // path adds it.
    reservation_path.do_enqueue(cm_res, nullptr);
    if (found) found->rel_ref(fn);
    dprintfx(D_QUEUE | D_RESERVATION,
             "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine "
             "%s.\n",
             cm_res->reservation_id.chars(), name().chars());
    resetReservationValues();
    unlock_machine(this, fn);
}

// Answers the first reservation on the path that overlaps the interval, leaving out skip. It takes
// no lock and the result carries no reference, so the caller must hold the machine lock for as
// long as it uses the pointer.
cmReservation* cmMachine::overlapWithReservation(int start_time, int end_time, cmReservation* skip) {
    static const char* const fn = "cmReservation* cmMachine::overlapWithReservation(int, int, cmReservation*)";
    SimpleVector<cmReservation*> rs(0, 5);
    path_reservations(reservation_path, rs);
    const int at = overlap_walk(rs, 0, start_time, end_time, skip, fn, D_RESERVATION);
    return at < 0 ? nullptr : rs[at];
}

// Tells whether the step, run on this machine from the start of the current virtual space, would
// reach into a reservation other than its own. The argument added lengthens the expected run by
// that many seconds.
bool cmMachine::overlapWithReservation(cmStep* step, int added) {
    static const char* const fn = "Boolean cmMachine::overlapWithReservation(cmStep*, int)";
    if (!step || reservation_path.count() == 0) return false;
    const int32_t t0 = current_virtual_space_time();
    int64_t end = 0;
    // Only a step that is really running has an end_time to trust. Preempted and resume-pending
    // steps still carry the end from before the preemption, so theirs is rebuilt from the time
    // remaining: a start of 1000 with 600 left ends at 1600.
    if (step->end_time != 0 && step_running_like(step->state) && step->state != Step::PREEMPTED &&
        step->state != Step::RESUME_PENDING) {
        end = step->end_time;
    } else {
        end = static_cast<int64_t>(t0) + step->expectedWallClockRemaining();
    }
    end += added;
    // An end before the start means the step has outrun its estimate, so it is treated as running
    // without end, as is one past the 32-bit range. With a start of 1000, an end of 900 becomes
    // kNoTime and meets every later reservation.
    if (end < t0 || end > kNoTime) end = kNoTime;
    // May be null, in which case no reservation is skipped. The reference is held until after the
    // walk, since the walk compares against this pointer.
    cmReservation* own = step->getReservation();
    SimpleVector<cmReservation*> rs(0, 5);
    path_reservations(reservation_path, rs);
    bool overlaps = false;
    const uint64_t flags = D_NEGOTIATE | D_RESERVATION;
    // Each round resumes one position after the last overlap, so a shared reservation that is
    // passed over does not hide a blocking one behind it.
    for (int at = overlap_walk(rs, 0, t0, static_cast<int>(end), own, fn, flags); at >= 0;
         at = overlap_walk(rs, at + 1, t0, static_cast<int>(end), own, fn, flags)) {
        cmReservation* r = rs[at];
        // Only a reservation that is already active and shared lets the step through; one that is
        // still waiting blocks it.
        if (r->state_now() == Reservation::ACTIVE_SHARED) {
            dprintfx(flags, "%s: Step %s overlaps with reservation %s, but the reservation is SHARED.\n", fn,
                     step->id().chars(), r->reservation_id.chars());
            continue;
        }
        dprintfx(flags, "%s: Step %s would overlap with Reservation %s\n", fn, step->id().chars(),
                 r->reservation_id.chars());
        overlaps = true;
        break;
    }
    if (own) own->rel_ref(fn);
    return overlaps;
}

// Tests in order: reservations permitted at all, no overlap with another reservation, all steps
// ended by begin_time, then only the nonpreemptable ones. With begin_time 5000, a preemptable step
// ending at 6000 and a nonpreemptable one at 4000, the answer is RES_ADMIN_ONLY if the caller
// passed that value and the cluster's reservation_priority is "high", otherwise RES_STEP_OVERLAP.
RESPrio cmMachine::availableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                           RESPrio who_can_reserve) {
    static const char* const fn = "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    if (existing_res) {
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing_res->reservation_id.chars());
    }
    lock_machine(this, fn);
    res_availability = RES_NOT_PERMITTED;
    // The mark belongs to the test that sets it: a test for another
    // reservation must not see the mark of an earlier one.
    already_reserved = 0;
    RESPrio answer = RES_NOT_PERMITTED;
    if (!reservation_permitted) {
        dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().chars());
    } else {
        // The mark is kept beside the answer and does not decide it: the tests below still run,
        // leaving out existing_res and its steps, so a changed time window is checked against
        // everything else.
        if (existing_res && existing_res->machine_bits == machine_number) {
            dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", fn,
                     name().chars(), existing_res->reservation_id.chars());
            already_reserved = 1;
        }
        if (overlapWithReservation(begin_time, end_time, existing_res)) {
            answer = RES_RESERVATION_OVERLAP;
        } else if (runningStepsEndtime(ALL_STEPS, existing_res) <= begin_time) {
            answer = RES_AVAILABLE;
        } else {
            QwCluster* cluster = env().cluster();
            const bool high = cluster && stricmp(cluster->reservation_priority.chars(), "high") == 0;
            if (who_can_reserve == RES_ADMIN_ONLY && high &&
                runningStepsEndtime(NONPREEMPTABLE_STEPS, existing_res) <= begin_time) {
                answer = RES_ADMIN_ONLY;
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by QW admin "
                         "only.\n",
                         name().chars());
            } else {
                answer = RES_STEP_OVERLAP;
                dprintfx(D_RESERVATION,
                         "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running "
                         "steps.\n",
                         name().chars());
            }
        }
    }
    // Stored before the lock is released, so the member and the returned answer agree for this
    // test. A later test overwrites it.
    res_availability = answer;
    unlock_machine(this, fn);
    return answer;
}

// Finds the latest end_time among the steps on the machine that the subset and the reservation do
// not exclude. The running value lives in a member that each call resets, so calls on one machine
// must not overlap; availableForReservation holds the machine lock around its calls.
int cmMachine::runningStepsEndtime(StepSubset subset, cmReservation* res) {
    running_steps_endtime = 0;
    if (machine_steppath.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name().chars());
        // Zero also results when every step is skipped. It passes the caller's "<= begin_time"
        // test for any begin time from 0 up, so such a machine counts as free.
        return 0;
    }
    if (res) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 res->reservation_id.chars());
    }
    machine_steppath.for_each([&](cmStep* s) {
        // Steps bound to the reservation under test are meant to run inside it and must not block
        // it. Identifiers are compared, so no lookup or reference is needed.
        if (res && s->extrasView().reservation_id == res->reservation_id) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation "
                     "%s.\n",
                     s->id().chars(), res->reservation_id.chars());
            return;
        }
        if (subset == NONPREEMPTABLE_STEPS && s->preemptable) {
            dprintfx(D_RESERVATION,
                     "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     s->id().chars());
            return;
        }
        // Keeps the maximum: end times 3000, 4500 and 4000 leave 4500.
        if (s->end_time > running_steps_endtime) running_steps_endtime = s->end_time;
    });
    dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().chars(), static_cast<int>(subset), running_steps_endtime);
    return running_steps_endtime;
}

// Tells whether a step on this machine is bound to the given identifier. The comparison is by
// text, so the reservation itself need not exist any more.
bool cmMachine::runningBoundSteps(string reservation_id) {
    static const char* const fn = "Boolean cmMachine::runningBoundSteps(string)";
    lock_machine(this, fn);
    bool bound = false;
    if (machine_steppath.count() == 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().chars());
    } else {
        machine_steppath.for_each([&](cmStep* s) {
            // The return leaves only this callback, not the scan, so the flag turns the remaining
            // visits into no-ops and only the first match is logged.
            if (bound || s->extrasView().reservation_id != reservation_id) return;
            bound = true;
            dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     s->id().chars(), reservation_id.chars(), name().chars());
        });
        if (!bound) {
            dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
                     reservation_id.chars(), name().chars());
        }
    }
    unlock_machine(this, fn);
    return bound;
}

// Reports whether the machine can serve a reservation now, without changing its fields. The first
// failing check decides, so the daemon's state hides any nonpreemptable steps. It takes no machine
// lock itself.
RESAvailability cmMachine::prepareForReservationUse() {
    static const char* const fn = "RESAvailability cmMachine::prepareForReservationUse()";
    const char* me = name().chars();
    if (!startd_runs_here) {
        dprintfx(D_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", fn, me);
        return RES_STARTD_NOT_RUNNING;
    }
    if (startd_state == "Down") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is down on machine %s.\n", fn, me);
        return RES_STARTD_NOT_RUNNING;
    }
    if (startd_state == "Suspend") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", fn, me);
        return RES_STARTD_SUSPENDED;
    }
    if (startd_state == "Flush") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", fn, me);
        return RES_STARTD_FLUSHED;
    }
    if (startd_state == "Drain") {
        dprintfx(D_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", fn, me);
        return RES_STARTD_DRAINING;
    }
    RESAvailability answer = RES_USABLE;
    machine_steppath.for_each([&](cmStep* s) {
        // A step whose reservation is found never blocks, whichever reservation that is and even
        // if the step is nonpreemptable. Only its existence matters, so the reference is given
        // back at once.
        cmReservation* r = s->getReservation();
        if (r) {
            r->rel_ref(fn);
            return;
        }
        if (s->preemptable) return;
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, me, s->id().chars());
        // The scan goes on after this, so every blocking step gets its own log line while the
        // answer stays the same.
        answer = RES_NONPREEMPTABLE_STEPS;
    });
    if (answer == RES_USABLE) {
        dprintfx(D_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", fn, me);
    }
    return answer;
}

// Answers a new vector that the caller must delete; with no reservations it is empty, not null. It
// holds identifiers in path order rather than pointers, so it does not depend on the reservations
// staying alive. The path must stay unchanged until the loop ends.
Vector<string>* cmMachine::build_reservation_list() {
    SimpleVector<cmReservation*> rs(0, 5);
    path_reservations(reservation_path, rs);
    auto* out = new Vector<string>(rs.size(), 5);
    for (int i = 0; i < rs.size(); ++i) out->insert(rs[i]->reservation_id);
    return out;
}
