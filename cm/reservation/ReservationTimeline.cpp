/*
 * Enters a reservation into the central manager's queues according to its state, cancels one by
 * moving it to the remove queue, and chooses the machines it gets. Entering ends by re-filing the
 * steps that waited on the orphanpath, so that they are bound to the reservation. The choice of
 * machines works in two stages for an open request: a gathering refills the state's RESserverpath
 * with candidates, and a selection then copies from it. A request with a host list skips the
 * gathering and tests its named machines directly. RESserverpath is shared between these calls, so
 * a selection by count answers for the window and priority of the last gathering.
 */
#include "reservation/ReservationTimeline.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/CmClock.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/Machine.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "state/ports/SchedulerPort.h"
#include "log/Debug.h"

namespace {

constexpr uint64_t kQ = D_QUEUE | D_RESERVATION;
const char* const kEnqueue = "bool enqueue_reservation(cmReservation*, bool)";

// The enqueue calls answer nonzero when they really inserted the reservation and zero when it was
// there before. The second case is logged under D_ALWAYS, since a reservation entered here is
// expected to be new to each queue.
void report(int added, const char* id, const char* where) {
    if (added)
        dprintfx(kQ, "RES:%s: Reservation %s has been added to %s.\n", kEnqueue, id, where);
    else
        dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", kEnqueue, id, where);
}

// The flags name the bits to clear, not those to keep. Each bit is cleared under its own hold of
// the reservation lock, which is taken here and given back before returning; with both flags false
// the lock is not touched.
void clear_modes(cmReservation* r, bool remove_on_idle, bool shared) {
    Semaphore& lock = r->reservationLock();
    if (remove_on_idle) {
        lock.p();
        r->mode &= ~Reservation::MODE_REMOVE_ON_IDLE;
        lock.v();
    }
    if (shared) {
        lock.p();
        r->mode &= ~Reservation::MODE_SHARED;
        lock.v();
    }
}

// Scan callbacks: the first void pointer must be the SimpleVector to append to. They store bare
// pointers and take no reference, so a caller that changes queues afterwards has to take its own.
void collect_step(cmStep* s, void* out, void*) { static_cast<SimpleVector<cmStep*>*>(out)->insert(s); }
void collect_machine(cmMachine* m, void* out, void*) { static_cast<SimpleVector<cmMachine*>*>(out)->insert(m); }

// Re-files an orphan so that the reservation's binding takes it.
void adopt(cmState& state, cmReservation* r, cmStep* s) {
    // The step's context lock is held over the whole move, because the step is for a while on no
    // queue and without its reservation ids.
    s->contextLock();
    if (state.orphanpath.dequeue(s))
        dprintfx(kQ, "RES:%s: Step %s has been removed from the orphanpath.\n", kEnqueue, s->id().chars());
    dprintfx(D_QUEUE, "RES:%s: Binding step %s to reservation %s.\n", kEnqueue, s->id().chars(),
             r->reservation_id.chars());
    // dequeue_step would look for the step on the orphanpath again: the
    // request is put aside for the move between the queues.
    const string requested = s->extrasView().requested_reservation_id;
    // Only extras that the step already has are blanked; extrasMade() may answer null, hence the
    // test. Both ids were copied by value first, so blanking the fields does not touch the saved
    // strings.
    if (Step::Extras* made = s->extrasMade()) made->requested_reservation_id = "";
    const string bound = s->extrasView().reservation_id;
    if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
    state.dequeue_step(s);
    // The ids go back after the dequeue and before enqueue_step, so that the step is queued again
    // with its reservation named.
    s->extras().requested_reservation_id = requested;
    s->extras().reservation_id = bound;
    // Which per-user books the step leaves depends on how it was entered: the queued flag means
    // the user queues, its absence the not-queued ones. Leaving comes before the state and flag
    // change, and add_to_user below enters the step again under its new state. For example, a
    // NOTQUEUED step without the flag ends up IDLE with the flag set, while an already queued step
    // keeps its state.
    if (s->state == Step::NOTQUEUED && !(s->step_flags & cmStep::QUEUED_STEP)) {
        // The step was kept back for want of its reservation: it waits
        // again as an idle queued step.
        out_of_user_notqueued(s);
        change_step_state(s, Step::IDLE);
        s->step_flags |= cmStep::QUEUED_STEP;
    } else if (s->step_flags & cmStep::QUEUED_STEP) {
        out_of_user_queues(state, s);
    } else {
        out_of_user_notqueued(s);
    }
    add_to_user(state, s);
    state.enqueue_step(s);
    s->contextUnLock();
}

}  // namespace

// The index comes first, then the queue of the state, then the mode clean-up and last the waiting
// steps, so that a step bound in adopt meets a reservation that is already filed. The answer stays
// false for a reservation that has just been made, because modes are cleared only when restarted
// is true.
bool enqueue_reservation(cmState& state, cmReservation* r, bool restarted) {
    const char* id = r->reservation_id.chars();
    report(state.global_reservation_path.enqueue(r, &r->reservation_id), id, "global_reservation_path");
    const int32_t s = r->state;
    // The mode on entry is kept for two uses: the tests below go by it even after a bit has been
    // cleared, and the mail at the end compares with it.
    const int32_t m0 = r->mode;
    const long now = cmclock::now();
    bool changed = false;
    const bool shared = m0 & Reservation::MODE_SHARED;
    const bool on_idle = m0 & Reservation::MODE_REMOVE_ON_IDLE;
    switch (s) {
        case Reservation::WAITING:
            report(state.reservationsetupqueue.enqueue(r), id, "reservationsetupqueue");
            // A waiting reservation whose setup time is still ahead keeps its modes. With
            // setupTime 1000 and a restart at 1200, a shared reservation loses both bits; at 900
            // it would keep them.
            if (restarted && now >= r->setupTime && (shared || on_idle)) {
                dprintfx(D_RESERVATION,
                         "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time "
                         "has already passed.\n",
                         kEnqueue, id, reservation_state(s));
                changed = true;
                clear_modes(r, true, true);
            }
            break;
        case Reservation::SETUP:
            report(state.reservationstartqueue.enqueue(r), id, "reservationstartqueue");
            if (restarted && (shared || on_idle)) {
                dprintfx(D_RESERVATION, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n",
                         kEnqueue, id, reservation_state(s));
                changed = true;
                clear_modes(r, true, true);
            }
            break;
        // An active reservation goes onto two structures: the active path, and the end queue that
        // times its end. cancel_reservation takes it off both again.
        case Reservation::ACTIVE:
        case Reservation::ACTIVE_SHARED:
            // Steps that started on its machines while it was out of the
            // books give way now; the nonpreemptable ones are not listed.
            r->preemptInvadingSteps();
            report(state.active_reservation_path.enqueue(r, nullptr), id, "active_reservation_path");
            report(state.reservationendqueue.enqueue(r), id, "reservationendqueue");
            if (restarted && on_idle) {
                dprintfx(D_RESERVATION, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                         kEnqueue, id, reservation_state(s));
                changed = true;
                clear_modes(r, true, false);
            }
            // Sharing is cleared only in state ACTIVE. After a restart, a reservation with both
            // bits set loses both when ACTIVE, but in ACTIVE_SHARED it loses just the
            // remove-on-idle bit and stays shared.
            if (restarted && s == Reservation::ACTIVE && shared) {
                dprintfx(D_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", kEnqueue, id,
                         reservation_state(s));
                changed = true;
                clear_modes(r, false, true);
            }
            break;
        // Any other state is entered in the index alone: no timed queue is to act on it.
        default:
            break;
    }
    r->reservationLock().pr();
    // One mail covers all the clearing above, however many bits went, and gets the old mode to
    // compare with. If no bit changed, none is sent.
    if (r->mode != m0) r->modeResetMail(m0);
    r->reservationLock().v();

    // The steps that waited for this reservation.
    SimpleVector<cmStep*> all(0, 5), mine(0, 5);
    // The scan only copies pointers. Adopting waits until it is over, because adopt dequeues from
    // the very path being scanned.
    state.orphanpath.scan(&collect_step, &all, nullptr);
    for (int i = 0; i < all.size(); ++i) {
        cmStep* st = all[i];
        // A step matches through either id: the reservation it was bound to or the one it has
        // asked for.
        if (st->extrasView().reservation_id == r->reservation_id ||
            st->extrasView().requested_reservation_id == r->reservation_id) {
            // This reference keeps the step alive while adopt takes it off one queue after
            // another; it is released once the step is filed again.
            st->get_ref(kEnqueue);
            mine.insert(st);
        }
    }
    for (int i = 0; i < mine.size(); ++i) {
        adopt(state, r, mine[i]);
        mine[i]->rel_ref(kEnqueue);
    }
    return changed;
}

// A second call for the same reservation returns false at the first test, since the first call set
// CANCEL. The status is set before the reservation leaves its queues, and dequeuing from all four
// spares asking which of them held it.
bool cancel_reservation(cmState& state, cmReservation* r) {
    if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) return false;
    static const char* const fn = "bool cancel_reservation(cmReservation*)";
    // Held until the reservation has been sent, so that r remains valid even if the queues let go
    // of theirs in between.
    r->get_ref(fn);
    r->setReservationStatus(Reservation::CANCEL);
    state.reservationsetupqueue.dequeue(r);
    state.reservationstartqueue.dequeue(r);
    state.reservationendqueue.dequeue(r);
    state.active_reservation_path.dequeue(r);
    const int queued = state.reservationremovequeue.enqueue(r);
    dprintfx(kQ, "RES: cancel_reservation: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
             r->reservation_id.chars(), queued ? "OK" : "FAILED");
    // The scheduling daemon keeps the cancelled state: a central manager
    // started again before the remove order goes out must not take the
    // reservation back from it as a live one.
    r->incrementReservationUpdateCount();
    sendReservationData(r);
    r->rel_ref(fn);
    return true;
}

// Each call starts from an empty RESserverpath, so candidates of an earlier window never mix with
// those of this one. The answer is counted from the path after filling, not from the number of
// machines tested.
int gatherMachinesAvailableForReservation(cmState& state, int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve) {
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin_time, end_time);
    // The old entries are copied out first, so that the path is not changed while it is being
    // scanned.
    SimpleVector<cmMachine*> old(0, 5);
    state.RESserverpath.scan(&collect_machine, &old, nullptr);
    for (int i = 0; i < old.size(); ++i) state.RESserverpath.dequeue(old[i]);
    SimpleVector<cmMachine*> machines(0, 5);
    // The caller holds "serverpath" (before "Update Queues").
    state.serverpath.do_scan(&collect_machine, &machines, nullptr);
    for (int i = 0; i < machines.size(); ++i) {
        cmMachine* m = machines[i];
        const RESPrio prio = m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve);
        // RESPrio values are compared as an ordered scale: a machine is kept when its priority
        // equals or exceeds the one asked for.
        if (prio < who_can_reserve) continue;
        const int rc = state.RESserverpath.enqueue(m, nullptr);
        dprintfx(D_RESERVATION,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                 "RESserverpath(count=%d). rc = %d.\n",
                 m->name().chars(), m->machine_number, state.RESserverpath.count(), rc);
    }
    SimpleVector<cmMachine*> now(0, 5);
    state.RESserverpath.scan(&collect_machine, &now, nullptr);
    for (int i = 0; i < now.size(); ++i) {
        cmMachine* m = now[i];
        dprintfx(D_RESERVATION,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
                 "machprio=%d\n",
                 m->name().chars(), m->machine_number, m->already_reserved, m->res_availability,
                 m->running_steps_endtime, static_cast<int>(m->machprio));
    }
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", now.size());
    return now.size();
}

// Copies from the front of RESserverpath, so its order decides who is chosen. With 5 candidates, a
// count of 3 gives the first three and a count of 6 gives null; a count of 0 gives an empty
// vector, not null.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, int count) {
    SimpleVector<cmMachine*> now(0, 5);
    state.RESserverpath.scan(&collect_machine, &now, nullptr);
    if (now.size() < count) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
                 "requested.\n",
                 now.size(), count);
        return nullptr;
    }
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (int i = 0; i < count; ++i) {
        out->insert(now[i]);
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
                 now[i]->name().chars(), count);
    }
    return out;
}

SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, cmStep* step) {
    // Mode 4 marks a torus step, whose resources are chosen as a partition and not as single
    // machines.
    if (!step || step->mode == 4 || !state.scheduler) return nullptr;
    std::vector<cmMachine*> placed;
    if (!state.scheduler->place_for_reservation(step, placed)) {
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: step %s can not be scheduled.\n", step->id().chars());
        return nullptr;
    }
    // The placement may name a machine several times. Sorting by address brings equal pointers
    // together for std::unique, so that B, A, B becomes two entries; the resulting order carries
    // no preference.
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : placed) out->insert(m);
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             out->size(), step->id().chars());
    return out;
}

ResolvedHostList::ResolvedHostList(MachineIndex& machines, const SimpleVector<string>& hostlist, bool stop_at_unknown) {
    static const char* const fn = "ResolvedHostList";
    names_ = hostlist.size();
    // The two words count only when they stand alone. In a list with further names, "all" is
    // looked up like any host name.
    if (names_ == 1 && (hostlist[0] == "all" || hostlist[0] == "free")) {
        every_ = true;
        return;
    }
    // Each name is looked at once, by hash: linear in the list.
    std::unordered_set<std::string> named;
    named.reserve(static_cast<std::size_t>(names_));
    for (int i = 0; i < names_; ++i) {
        // A name given again is skipped before the lookup, so that no second reference is taken
        // for it.
        if (!named.insert(hostlist[i].chars()).second) continue;
        Machine* found = machines.find(hostlist[i].chars());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        // find() hands over a reference. A machine that is not a cmMachine cannot be used here, so
        // its reference is given back at once and the name is entered as unknown.
        if (!m && found) found->rel_ref(fn);
        entries_.push_back(Entry{hostlist[i], m});
        // The unknown name is stored before the loop ends, so that the selection still meets its
        // null machine and can report -11.
        if (!m && stop_at_unknown) break;
    }
}

ResolvedHostList::~ResolvedHostList() {
    // Gives back the reference of each resolved machine; unknown names have none.
    for (Entry& e : entries_)
        if (e.machine) e.machine->rel_ref("ResolvedHostList");
}

SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, SimpleVector<string>& hostlist, int& rc,
                                                       int begin_time, int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable) {
    // With no missing machine allowed, the first unknown name already decides the result, so the
    // lookup may stop there. The list is destroyed on return, so the machines in the answer carry
    // no reference of their own.
    const ResolvedHostList hosts(*state.env().machines, hostlist, allowed_unavailable == 0);
    return selectMachinesForReservation(state, hosts, rc, begin_time, end_time, existing_res, who_can_reserve,
                                        allowed_unavailable);
}

// The caller owns the vector returned. rc can be nonzero beside a usable answer: it records a name
// that could not be had, while null alone says that the selection failed.
SimpleVector<cmMachine*>* selectMachinesForReservation(cmState& state, const ResolvedHostList& hosts, int& rc,
                                                       int begin_time, int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed_unavailable) {
    auto* out = new SimpleVector<cmMachine*>(0, 5);
    rc = 0;
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin_time, end_time);
    if (existing_res)
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing_res->reservation_id.chars());
    if (hosts.every_candidate()) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the "
                 "serverpath.\n",
                 state.serverpath.count());
        const int n = gatherMachinesAvailableForReservation(state, begin_time, end_time, existing_res, who_can_reserve);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
        // No candidate at all means null, so the still empty vector is freed here. Otherwise it
        // takes the whole path, in the path's order.
        if (n < 1) {
            delete out;
            return nullptr;
        }
        state.RESserverpath.scan(&collect_machine, out, nullptr);
        return out;
    }
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             hosts.names());
    // The names were looked up beforehand; what may have changed since,
    // each machine's availability over the period, is decided here.  Each
    // machine is taken once.
    std::unordered_set<cmMachine*> chosen;
    for (const ResolvedHostList::Entry& e : hosts.entries()) {
        cmMachine* m = e.machine;
        if (!m) {
            rc = -11;
            dprintfx(D_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Queuewright "
                     "cluster.\n",
                     e.name.chars());
            if (allowed_unavailable == 0) break;
            continue;
        }
        const RESPrio prio = m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve);
        if (prio < who_can_reserve) {
            rc = prio == RES_NOT_PERMITTED ? -12 : -13;
            dprintfx(D_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for "
                     "reservation.\n",
                     e.name.chars());
            break;
        }
        // The entries differ by name, so this set catches two names that lead to the same machine.
        if (chosen.insert(m).second) out->insert(m);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", e.name.chars());
    }
    // For example, of three different names one is unknown: two machines are selected and one is
    // missing. With one allowed the two are returned with rc -11; with none allowed the answer is
    // null.
    const int missing = hosts.names() - out->size();
    if (missing <= allowed_unavailable) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
                 "hostlist have been selected. %d not available (%d allowed).\n",
                 out->size(), missing, allowed_unavailable);
        return out;
    }
    dprintfx(D_ALWAYS,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
             "hostlist are not available (%d allowed).\n",
             missing, allowed_unavailable);
    delete out;
    return nullptr;
}
