// The decision of the remove-reservation request (125): which
// reservations the request names, which of them the requester may
// cancel, and their cancellation.
#include "model/cmReservation.h"
#include "reservation/ReservationDecisions.h"
#include "reservation/ReservationTimeline.h"
#include "state/cmState.h"
#include "log/Debug.h"
#include "model/Reservation.h"

using R = ReservationResult;

namespace {

const char* const kRemoveWho = "virtual void RemoveReservationInboundTransaction::do_command()";

// The reservations the request names, from all; the first reason one
// named is not there goes to fail.
template <class Fail>
void choose(const RemoveReservationRequest& request, const SimpleVector<cmReservation*>& all,
            SimpleVector<cmReservation*>& chosen, Fail fail) {
    const Vector<string>& ids = request.reservations;
    const bool every = ids.size() == 1 && ids[0] == string("all");
    if (ids.size() > 0 && !every) {
        for (int i = 0; i < ids.size(); ++i) {
            cmReservation* found = nullptr;
            for (int j = 0; j < all.size() && !found; ++j)
                if (all[j]->reservation_id == ids[i]) found = all[j];
            if (!found) {
                dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", ids[i].chars());
                fail(wire_code(R::NotExist));
                continue;
            }
            chosen.insert(found);
        }
        return;
    }
    // Without ids, by the criteria: owners, groups, hosts and base
    // partitions (a request with none of them selects nothing).
    const bool criteria =
        request.users.size() + request.groups.size() + request.hosts.size() + request.base_partitions.size() > 0;
    for (int j = 0; j < all.size(); ++j) {
        cmReservation* r = all[j];
        if (!every &&
            (!criteria || !r->selectReservation(request.users, request.groups, request.hosts, request.base_partitions)))
            continue;
        chosen.insert(r);
    }
}

// Cancels one chosen reservation the requester may cancel.
template <class Fail>
void remove_one(cmState& state, const RemoveReservationRequest& request, cmReservation* r, Fail fail) {
    const string& requester = request.requestor;
    if (r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                 r->reservation_id.chars(), reservation_state(r->state));
        return;
    }
    if (!request.isQWadmin && !(requester.length() && r->owner == requester)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 requester.empty() ? "(unknown)" : requester.chars(), r->reservation_id.chars());
        fail(wire_code(R::NoPermission));
        return;
    }
    auto ok = [](int there) { return there ? "OK" : "NOTOK"; };
    const int setup = state.reservationsetupqueue.dequeue(r);
    const int start = state.reservationstartqueue.dequeue(r);
    const int end = state.reservationendqueue.dequeue(r);
    const int active = state.active_reservation_path.dequeue(r);
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
             "queues(%s) and active_reservation_path(%s).\n",
             r->reservation_id.chars(), ok(setup), ok(start), ok(end), ok(active));
    // The cancellation is journaled (sendReservationData) before the
    // answer; a journal that cannot be written fails the request.
    const int failures = state.reservation_journal_failures.load();
    cancel_reservation(state, r);
    if (state.reservation_journal_failures.load() != failures) fail(wire_code(R::NotCreated));
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
             r->reservation_id.chars());
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s is cancelled.\n", r->reservation_id.chars());
}

}  // namespace

void all_reservations(cmState& state, SimpleVector<cmReservation*>& out, const char* who) {
    state.global_reservation_path.scan(
        [](cmReservation* r, void* v, void* w) {
            r->get_ref(static_cast<const char*>(w));
            static_cast<SimpleVector<cmReservation*>*>(v)->insert(r);
        },
        &out, const_cast<char*>(who));
}

ReservationResult remove_reservations(cmState& state, const RemoveReservationRequest& request,
                                      const ReservationAnswer& answer) {
    // The security identity is the authenticated user's name: no other
    // security mechanism is configured.
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             request.requestor.chars(), request.isQWadmin ? 1 : 0, request.requestor.chars());
    // The answer comes once the work is done and journaled: 0 when every
    // reservation asked for is cancelled (or had ended already), else the
    // first reason one was not.
    int32_t code = 0;
    auto fail = [&code](int32_t c) {
        if (code == 0) code = c;
    };
    SimpleVector<cmReservation*> all(0, 5);
    all_reservations(state, all, kRemoveWho);
    SimpleVector<cmReservation*> chosen(0, 5);
    choose(request, all, chosen, fail);
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n", chosen.size());
    lock_queues(state, kRemoveWho);
    for (int i = 0; i < chosen.size(); ++i) remove_one(state, request, chosen[i], fail);
    unlock_queues(state, kRemoveWho);
    for (int j = 0; j < all.size(); ++j) all[j]->rel_ref(kRemoveWho);
    if (code != 0)
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request is not done: reason code = %d(%s).\n", code,
                 reservation_rc(code));
    answer(reservation_result(code));
    return reservation_result(code);
}
