/*
 * Decides where a queued step waits when it names an advance reservation: in that reservation's
 * own lists or on the state's orphanpath; a step that names none is left alone. Filing reads two
 * identifiers, the requested and the bound one, and taking off reads the same two to find the
 * place again, so neither may be cleared while the step still waits there. Unbinding clears them,
 * and unbind_all_steps also hands the waiting steps back to the cluster's queues. A reservation
 * found by identifier comes with a reference that has to be given back on each path.
 * StepBindingBook offers these functions to the state as a ReservationBook.
 */
#include "reservation/StepBinding.h"

#include <map>
#include <memory>
#include <mutex>

#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "model/MachineReservations.h"
#include "model/RecordEnv.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "log/Debug.h"

namespace {

// Also the label for references released in dequeue_step_reservation and unbind_step, so a
// reference trace shows one name for all three.
const char* const kWho = "enqueue_step_reservation";

// A state that is neither listed here nor step_running_like counts as ended in
// enqueue_step_reservation, which then drops the step's request.
bool idle_like_state(int32_t st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::UNEXPANDED;
}

bool is_torus_step(cmStep* s) { return s->JobIsVexmesh != 0; }

// A non-null result holds a reference, which the caller gives back with rel_ref, on early returns
// too.
cmReservation* find_reservation(cmState& state, const string& id) {
    string key = id;
    return state.global_reservation_path.find(&key);
}

// An idle queued step that cannot be bound is kept off the queues.
void make_not_queued(cmStep* s) {
    // A step in HOLD or DEFERRED, or one without QUEUED_STEP, keeps its state although it waits on
    // the orphanpath as well.
    if (s->state != Step::IDLE || !(s->step_flags & cmStep::QUEUED_STEP)) return;
    change_step_state(s, Step::NOTQUEUED);
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
             s->id().chars());
}

// Looks before filing, so that a step entered again keeps a single entry; in that case only the
// reference taken by find is returned.
void orphan(cmState& state, cmStep* s) {
    if (cmStep* there = state.orphanpath.find(s)) {
        there->rel_ref(kWho);
        return;
    }
    state.orphanpath.enqueue(s, nullptr);
}

const char* scheduler_name(int type) {
    switch (type) {
        case scheduler_kind::BACKFILL: return "BACKFILL";
        case scheduler_kind::API: return "API";
        default: return "HOLD_AND_DEFER";
    }
}

class StepBindingBook : public ReservationBook {
public:
    explicit StepBindingBook(cmState& state) : state_(state) {}
    void bind_step(cmStep* step) override { enqueue_step_reservation(state_, step); }
    void unbind_step(cmStep* step) override { dequeue_step_reservation(state_, step); }
    // The leading :: is needed: inside the class the plain name finds this one-argument member and
    // hides the function of the same name outside.
    void unbind_all_steps(cmReservation* r) override { ::unbind_all_steps(state_, r); }

private:
    // Not owned. step_binding_book keeps the book for good, so the state must be alive whenever
    // the book is used.
    cmState& state_;
};

}  // namespace

void sendJobBindInfo(cmState& state, cmStep* step) { state.outbound().job_bind(step); }

// Tests in this order: scheduler kind, ended step, missing or ended reservation, kind of step, and
// last the owner's permission. The requested identifier wins when the reservation is chosen, but
// whether the step is bound already is judged by reservation_id alone.
void enqueue_step_reservation(cmState& state, cmStep* s) {
    // A step bound before a restart whose scheduling daemon did not hear of
    // the binding: bound again from the journaled reservation's list.
    const string journaled = state.take_journaled_binding(s->id());
    // The journaled identifier counts only for a step with neither a request nor a binding of its
    // own. It is entered as a request, so it passes the same tests as a new one and the daemon is
    // told when the binding succeeds.
    if (journaled.length() > 0 && s->extrasView().requested_reservation_id.length() == 0 &&
        s->extrasView().reservation_id.length() == 0) {
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s is bound to reservation %s again.\n",
                 s->id().chars(), journaled.chars());
        s->extras().requested_reservation_id = journaled;
    }
    if (s->extrasView().requested_reservation_id.length() == 0 && s->extrasView().reservation_id.length() == 0) return;
    const char* sid = s->id().chars();
    const int type = state.scheduler_type();
    if (type != scheduler_kind::BACKFILL) {
        // Both identifiers go, so a later dequeue_step_reservation finds nothing to take off.
        // extrasMade can give null, and then there is nothing to clear.
        if (Step::Extras* made = s->extrasMade()) {
            made->requested_reservation_id = "";
            made->reservation_id = "";
        }
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n", sid,
                 scheduler_name(type));
        return;
    }
    if (s->state == Step::TERMINATED)
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid);
    const bool requested = s->extrasView().requested_reservation_id.length() > 0;
    if (!idle_like_state(s->state) && !step_running_like(s->state)) {
        // A step that has ended waits for no reservation.
        if (Step::Extras* made = requested ? s->extrasMade() : nullptr) made->requested_reservation_id = "";
        // An ended step that is bound stays bound while its reservation can be found, whatever
        // state that reservation is in; only a binding to a missing one is cleared.
        if (s->extrasView().reservation_id.length() > 0) {
            if (cmReservation* r = find_reservation(state, s->extrasView().reservation_id)) {
                r->enqueue_step(s);
                r->rel_ref(kWho);
            } else {
                if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
            }
        }
        return;
    }
    const string id = requested ? s->extrasView().requested_reservation_id : s->extrasView().reservation_id;
    dprintfx(D_RESERVATION,
             requested ? "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n"
                       : "RES: enqueue_step_reservation: step %s: reservation_id = %s\n",
             sid, id.chars());
    cmReservation* r = find_reservation(state, id);
    if (r && (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE)) {
        // A reservation that has ended binds nothing: a step still bound to
        // it is let go, a step that asks for it waits as for a missing one.
        r->rel_ref(kWho);
        // Null sends a requesting step down the path of a missing reservation below and keeps the
        // reference from being released twice.
        r = nullptr;
        if (!requested) {
            dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: reservation %s has ended.\n", sid,
                     id.chars());
            if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
            return;
        }
    }
    const bool torus = is_torus_step(s);
    // The kinds must match both ways: a torus step needs a reservation with a torus partition, any
    // other step one without. The test covers steps that are bound already, too.
    if (!r || (torus && !r->reservationVxPartition()) || (!torus && r->reservationVxPartition())) {
        orphan(state, s);
        const char* text =
            !r ? "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n"
            : torus ? "RES: enqueue_step_reservation: A VX step can not be bound to non-VX Reservation %s. Step %s has "
                      "been added to the orphanpath.\n"
                    : "RES: enqueue_step_reservation: A non-VX step can not be bound to VX Reservation %s. Step %s has "
                      "been added to the orphanpath.\n";
        dprintfx(D_RESERVATION, text, id.chars(), sid);
        make_not_queued(s);
        if (r) r->rel_ref(kWho);
        return;
    }
    // A step bound earlier is only filed again: its owner's permission is not asked a second time
    // and no new message goes to the daemon.
    if (s->extrasView().reservation_id.length() > 0) {
        r->enqueue_step(s);
    } else {
        const string user = s->cm_job ? s->cm_job->owner : string("");
        if (!r->canUse(user)) {
            orphan(state, s);
            dprintfx(D_RESERVATION,
                     "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s "
                     "has been added to the orphanpath.\n",
                     user.chars(), id.chars(), sid);
            make_not_queued(s);
        } else {
            r->bind_step(s);
            // Sent after bind_step, once the reservation has taken the step.
            sendJobBindInfo(state, s);
        }
    }
    r->rel_ref(kWho);
}

void dequeue_step_reservation(cmState& state, cmStep* s) {
    // A request that is still set means the step was not bound, since binding moves the identifier
    // to reservation_id; such a step can only be on the orphanpath.
    if (s->extrasView().requested_reservation_id.length() > 0) {
        const int rc = state.orphanpath.dequeue(s);
        dprintfx(D_RESERVATION,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath (rc=%d).\n",
                 s->id().chars(), s->extrasView().requested_reservation_id.chars(), rc);
    } else if (s->extrasView().reservation_id.length() > 0) {
        dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", s->id().chars(),
                 s->extrasView().reservation_id.chars());
        if (cmReservation* r = find_reservation(state, s->extrasView().reservation_id)) {
            r->dequeue_step(s);
            r->rel_ref(kWho);
        } else {
            // enqueue_step_reservation puts a bound step on the orphanpath when its reservation is
            // missing, so it is looked for there.
            const int rc = state.orphanpath.dequeue(s);
            dprintfx(D_RESERVATION,
                     "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the "
                     "orphanpath (rc=%d).\n",
                     s->extrasView().reservation_id.chars(), s->id().chars(), rc);
        }
    }
}

void unbind_step(cmState& state, cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    if (Step::Extras* made = s->extrasMade()) made->requested_reservation_id = "";
    if (s->extrasView().reservation_id.length() > 0) {
        if (cmReservation* r = find_reservation(state, s->extrasView().reservation_id)) {
            dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", s->id().chars(),
                     s->extrasView().reservation_id.chars());
            r->unbind_step(s);
            r->rel_ref(kWho);
        } else {
            dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", s->id().chars(),
                     s->extrasView().reservation_id.chars());
        }
        // Cleared last, because the lookup and the traces above still read it; it goes even when
        // the reservation no longer exists.
        if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
    }
}

void unbind_all_steps(cmState& state, cmReservation* r) {
    static const char* const fn = "void cmReservation::unbind_all_steps()";
    SimpleVector<cmStep*> waiting(0, 5), running(0, 5);
    Vector<string> others(0, 5);
    // Only collects: waiting and running receive step pointers, others the names of steps that
    // have to be looked up again.
    r->unbind_all_steps(waiting, running, others);
    // Bound steps that have ended keep no binding either.
    for (int i = 0; i < others.size(); ++i) {
        string key = others[i];
        cmStep* s = state.global_steppath.find(&key);
        if (!s) continue;
        s->contextLock();
        Step::Extras* made = s->extrasMade();
        // A step found by name may be bound to a different reservation, and that binding must
        // stay.
        if (made && made->reservation_id == r->reservation_id) made->reservation_id = "";
        s->contextUnLock();
        s->rel_ref(fn);
    }
    for (int i = 0; i < waiting.size(); ++i) {
        cmStep* s = waiting[i];
        // Keeps the step alive through release_waiting, up to the rel_ref at the end of the pass.
        s->get_ref(fn);
        s->contextLock();
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                 s->id().chars(), Step::stateName(s->state));
        // Must come before the identifier is cleared: taking the step off finds the reservation
        // through reservation_id. With the identifier gone, enqueue_step below finds no
        // reservation and the step goes to the cluster's queues.
        state.dequeue_step(s);
        if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
        state.enqueue_step(s);
        sendJobBindInfo(state, s);
        s->contextUnLock();
        r->release_waiting(s);
        s->rel_ref(fn);
    }
    for (int i = 0; i < running.size(); ++i) {
        cmStep* s = running[i];
        s->get_ref(fn);
        s->contextLock();
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                 s->id().chars(), Step::stateName(s->state));
        // A running step is on no waiting queue, so it is not filed again; it runs on and just
        // loses the binding.
        if (Step::Extras* made = s->extrasMade()) made->reservation_id = "";
        sendJobBindInfo(state, s);
        s->contextUnLock();
        r->release_running(s);
        s->rel_ref(fn);
    }
}

ReservationBook& step_binding_book(cmState& state) {
    // One book per state object, for as long as the process runs.
    static std::mutex lock;
    static std::map<cmState*, std::unique_ptr<StepBindingBook>> books;
    std::lock_guard<std::mutex> hold(lock);
    // The first request for a state creates an empty entry, filled just below. The returned
    // reference stays valid as the map grows, because each book is a separate heap object.
    std::unique_ptr<StepBindingBook>& book = books[&state];
    if (!book) book = std::make_unique<StepBindingBook>(state);
    return *book;
}
