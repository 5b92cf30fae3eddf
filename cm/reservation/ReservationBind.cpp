// The decision of the bind request (126): the reservation to bind to, the
// steps that may be bound (or unbound), and their binding.
#include "model/ClassRec.h"
#include "model/ScanSteps.h"
#include "model/cmJob.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "reservation/ReservationDecisions.h"
#include "reservation/StepBinding.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "log/Debug.h"
#include "model/Reservation.h"

using R = ReservationResult;

namespace {

// Gives back one reference for each entry but leaves the pointers in the vector, so the steps must
// not be reached through it afterwards.
void release_refs(Vector<cmStep*>& steps) {
    for (int i = 0; i < steps.size(); ++i) steps[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
}

// CANCEL and COMPLETE are the two states that refuse a bind. The test is made twice for one
// request: in find_reservation, and again in bind_selected_steps once the queues are locked.
bool ended(const cmReservation* r) { return r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE; }

// The reservation a bind request names, found and allowed to the
// requester: 0, or the reason code after its log line.
int32_t find_reservation(cmState& state, BindReservationRequest& request) {
    const string& id = request.reservation_id;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", id.chars());
    // An empty id gets the same code as an unknown one, without a lookup.
    if (id.length() == 0) return wire_code(R::NotExist);
    string key = id;
    // The result stays in the request because check_bind_step reads its VX partition and
    // bind_selected_steps reads its state later on.
    request.reservation = state.global_reservation_path.find(&key);
    cmReservation* r = request.reservation;
    if (!r) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", reservation_rc(wire_code(R::NotExist)),
                 id.chars());
        return wire_code(R::NotExist);
    }
    if (ended(r)) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n", reservation_rc(wire_code(R::StateConflict)),
                 id.chars(), reservation_state(r->state));
        return wire_code(R::StateConflict);
    }
    // An administrator skips canUse. Anyone else is refused here for the reservation as a whole,
    // before any step is looked up.
    if (!request.isQWadmin && !r->canUse(request.requestor)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                 reservation_rc(wire_code(R::NoPermission)), request.requestor.empty() ? "(unknown)" : request.requestor.chars(), id.chars());
        return wire_code(R::NoPermission);
    }
    return 0;
}

}  // namespace

// Running and finished states are left out. The change request applies the same test to the step
// it takes its nodes from, so a state added here widens both requests.
bool bindable_step_state(int32_t state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED ||
           state == Step::UNEXPANDED;
}

// Answers 1 when the step may be bound or unbound and 0 when it is to be passed over. A 0 leaves
// just a log line, since bind_to_reservation has answered the requester by the time steps are
// bound.
int check_bind_step(const BindReservationRequest& request, cmStep* step) {
    const string& requestor = request.requestor;
    const string& reservation_id = request.reservation_id;
    Job* job = step->job();
    // Ownership is tested before anything else and holds for unbind requests too. A step without a
    // job, or an empty requestor, fails for anyone but an administrator.
    if (!request.isQWadmin && !(job && requestor.length() && job->owner == requestor)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 requestor.empty() ? "(unknown)" : requestor.chars(), step->id().chars());
        return 0;
    }
    if (request.unbind) {
        // Either id is enough to unbind: the one the step is bound to, or the one it has merely
        // asked for. The step's state plays no part, because this branch returns before the state
        // test.
        if (step->extrasView().requested_reservation_id.length() == 0 &&
            step->extrasView().reservation_id.length() == 0) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                     step->id().chars());
            return 0;
        }
        return 1;
    }
    if (!bindable_step_state(step->state)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
                 step->id().chars(), step->stateName());
        return 0;
    }
    // Only a binding to this same reservation is passed over. A step bound to another one goes on
    // and is moved, as bind_reservation_step unbinds it before writing the new id.
    if (step->extrasView().reservation_id == reservation_id) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    // Mode 4 marks a VX step. Step and reservation must agree: both VX or both not, and the two
    // tests below refuse the two mixed cases.
    const bool torus_step = step->mode == 4;
    const bool torus_res = request.reservation && request.reservation->reservationVxPartition() != nullptr;
    if (torus_step && !torus_res) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding VX step %s to non-VX reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    if (!torus_step && torus_res) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding non-VX step %s to VX reservation %s. Bind request is ignored.\n",
                 step->id().chars(), reservation_id.chars());
        return 0;
    }
    return 1;
}

// Takes the step out of the queues, changes its binding and puts it back, all under its context
// lock. Bind and unbind share this path and differ only in whether a new id is written.
void bind_reservation_step(cmState& state, const BindReservationRequest& request, cmStep* step) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", step->id().chars());
    step->contextLock();
    state.dequeue_step(step);
    AuxClassRec* uc = step->uclass_rec;
    AuxClassRec* gc = step->gclass_rec;
    // QUEUED_STEP tells which of the class lists holds the step, so it must be read before the
    // step is queued again. Either class record may be absent.
    if (step->step_flags & cmStep::QUEUED_STEP) {
        if (uc) uc->queue.remove(step);
        if (gc) gc->queue.remove(step);
    } else {
        if (uc) uc->notqueued.remove(step);
        if (gc) gc->notqueued.remove(step);
        step->_flags &= ~(0x20 | 0x40 | 0x80);
    }
    // The old binding goes first in both cases. An unbind request is then done; writing the new id
    // before this call would expose it to the unbinding.
    unbind_step(state, step);
    if (!request.unbind) step->extras().reservation_id = request.reservation_id;
    step->clearMessages();
    add_to_user(state, step);
    state.enqueue_step(step);
    dprintfx(D_RESERVATION | D_QUEUE, "RES: Queues after JobBindInboundTransaction::do_command:\n");
    cmState::show_queues(step);
    state.request_cycle(CycleRequest::mark);
    sendJobBindInfo(state, step);
    step->contextUnLock();
}

void bind_selected_steps(cmState& state, const BindReservationRequest& request, ScanSteps& visitor,
                         Vector<cmStep*>& steps) {
    const char* who = "RES: JobBindInboundTransaction::do_command";
    lock_queues(state, who);
    // The reservation was checked before the queue lock was taken and may have ended since, so its
    // state is read again. For an unbind, request.reservation was not looked up, and the first
    // test keeps it from being read.
    if (!request.unbind && ended(request.reservation)) {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
                 "ignored.\n",
                 request.reservation_id.chars(), reservation_state(request.reservation->state));
        release_refs(steps);
    } else {
        // Coscheduled steps are bound or unbound all together or not at all.
        visitor.check_for_coschedule_steps(&steps);
        visitor.process_step_list(&steps);
    }
    unlock_queues(state, who);
}

// Answers exactly once on each path. Ok is sent before the queues are locked, so it means that the
// request was accepted, not that every step was bound.
ReservationResult bind_to_reservation(cmState& state, BindReservationRequest& request, ScanSteps& visitor,
                                      const BindStepFinder& find_steps, const ReservationAnswer& answer) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isQWadmin=%d, securityId=%s\n", request.requestor.chars(),
             request.isQWadmin, request.requestor.chars());
    if (request.unbind) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else if (const int32_t rc = find_reservation(state, request)) {
        answer(reservation_result(rc));
        return reservation_result(rc);
    }
    Vector<cmStep*> steps(0, 5);
    // A request that names only jobs and steps unknown here is told so
    // (-15), not taken with nothing to do.
    if (!find_steps(steps)) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: %s: no step of the request is known.\n", reservation_rc(wire_code(R::StepNotFound)));
        // The finder may have left steps in the list even though it reports failure, so their
        // references are given back on this path as well.
        release_refs(steps);
        answer(ReservationResult::StepNotFound);
        return ReservationResult::StepNotFound;
    }
    answer(ReservationResult::Ok);
    bind_selected_steps(state, request, visitor, steps);
    return ReservationResult::Ok;
}
