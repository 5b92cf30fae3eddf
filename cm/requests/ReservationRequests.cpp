/*
 * Carries out the make, remove, query and bind requests for advance reservations. Make, remove and
 * bind check the scheduler, decode their record, fill a request object with its fields and the
 * authenticated requester, and hand it to a decision function together with a callback that writes
 * the reply and sets status_. The query instead takes a reference on the reservations, filters
 * them, and sends a count followed by the chosen records. The destructors of the three changing
 * requests call tapNegotiatorThread, so that happens after the reply.
 */
#include "requests/ReservationRequests.h"

#include "core/CentralManager.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "requests/ReservationFrame.h"
#include "requests/UserCmd.h"
#include "reservation/ReservationDecisions.h"
#include "state/cmState.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

using namespace reservation_frame;

// cm::thecm must be set before a handler gets this far.
cmState& the_cm_state() { return *cm::thecm; }

// An empty list matches nothing, so a query by identifier that names none chooses no reservation.
bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

const char* kQueryWho = "virtual void QueryReservationsInboundTransaction::do_command()";

// What a query asks for, in the log.
void log_query(int32_t flags, const Vector<string>& ids, const Vector<string>& users, const Vector<string>& groups,
               const Vector<string>& hosts, const Vector<string>& bps) {
    const bool by_id = (flags & QueryParms::QUERY_RESERVATION_ID) != 0;
    // Gives an empty text for an empty list, so the %s below has a string to print. The pointer
    // belongs to the list's own element and is valid only while the list is unchanged.
    auto first = [](const Vector<string>& list) { return list.size() ? list[0].chars() : ""; };
    if (flags & QueryParms::QUERY_ALL) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (by_id) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", ids.size());
    } else {
        if (flags & QueryParms::QUERY_HOST)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     hosts.size(), first(hosts));
        if (flags & QueryParms::QUERY_USER)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n", users.size());
        if (flags & QueryParms::QUERY_GROUP)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     groups.size());
        if (flags & QueryParms::QUERY_VX_BASE_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_VX_BASE_PARTITION: %d VX BPs are on the list; first one is %s\n",
                     bps.size(), first(bps));
    }
}

}  // namespace

// ---- make ----

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    // Runs whatever the outcome was, refused and unreadable requests included. The test covers a
    // transaction destroyed while there is no central manager.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void MakeReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(D_PERF, "@@@ MakeReservation\n");
    // Checked before the record is read, so a refusal is answered without decoding; the helper has
    // then already sent the code and set status_.
    if (scheduler_refuses(*stream_, status_, "MakeReservationCmd")) return;
    // Its destructor gives the record's reference back on the early return below as well as at the
    // end.
    Record<QwMakeReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        status_ = send_code(*stream_, wire_code(ReservationResult::RequestNotReceived));
        return;
    }
    MakeReservationRequest request;
    request.owner = authenticated_requester(*this);
    // Depends on the owner set just before, so these two lines must keep their order.
    request.isQWadmin = user_is_administrator(request.owner);
    request.start_time = rec->start_time;
    request.duration = rec->duration;
    request.data_type = rec->data_type;
    request.number_of_nodes = rec->number_of_nodes;
    request.job_step = rec->job_step;
    request.number_of_vx_cnodes = rec->number_of_vx_cnodes;
    request.node_list = rec->node_list;
    request.mode = rec->mode;
    request.user_list = rec->user_list;
    request.group_list = rec->group_list;
    request.qw_group = rec->qw_group;
    request.schedd_host = rec->schedd_host;
    request.submit_host = rec->submit_host;
    request.reservation_number = rec->reservation_number;
    // A request that left the number to the central manager (a command's
    // request) hears the identifier after the code 0.
    const bool number_assigned = request.reservation_number == 0;
    // The callback captures locals by reference, so it may only be called before this function
    // returns. The number was tested beforehand because the request object is handed over and its
    // reservation_id read back afterwards.
    make_reservation(the_cm_state(), request, [&](ReservationResult result) {
        int32_t code = wire_code(result);
        // A failure, or a request that brought its own number, gets the code alone. With number 0
        // and code 0 the reply is the code, the identifier and the end of record; with number 17
        // and code 0 it is just the code.
        if (code != 0 || !number_assigned) {
            status_ = send_code(*stream_, code);
            return;
        }
        stream_->encode();
        string id = request.reservation_id;
        // The chain stops at the first part that cannot be written, leaving status_ 0; it is 1
        // only when all three went out.
        status_ = xdr_int(stream_->xdrs(), &code) && stream_->route(id) && stream_->endofrecord(1);
    });
}

// ---- remove ----

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    // Runs for a request that removed nothing as well, since the result is not consulted.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(D_PERF, "@@@ RemoveReservation\n");
    if (scheduler_refuses(*stream_, status_, "RemoveReservationCmd")) return;
    Record<QwRemoveReservationParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request could not be read.\n");
        status_ = send_code(*stream_, wire_code(ReservationResult::RequestNotReceived));
        return;
    }
    // The five selection lists are passed on as they came; how they combine is settled by
    // remove_reservations.
    RemoveReservationRequest request;
    request.requestor = authenticated_requester(*this);
    request.isQWadmin = user_is_administrator(request.requestor) != 0;
    request.reservations = rec->reservationList;
    request.users = rec->userList;
    request.groups = rec->groupList;
    request.hosts = rec->hostList;
    request.base_partitions = rec->basePartitionList;
    remove_reservations(the_cm_state(), request,
                        [this](ReservationResult result) { status_ = send_code(*stream_, wire_code(result)); });
}

// ---- query ----

void QueryReservationsInboundTransaction::do_command() {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got QueryReservationsCmd\n");
    dprintfx(D_PERF, "@@@ QueryReservations\n");
    Record<QueryParms> rec;
    rec.decode(*stream_);
    const int32_t flags = rec->flags;
    const Vector<string> ids = rec->reservationList;
    const Vector<string> users = rec->userList;
    const Vector<string> groups = rec->groupList;
    const Vector<string> hosts = rec->hostList;
    const Vector<string> bps = rec->basePartitionList;
    const bool by_id = (flags & QueryParms::QUERY_RESERVATION_ID) != 0;
    const bool criteria = !(flags & QueryParms::QUERY_ALL) && !by_id;
    log_query(flags, ids, users, groups, hosts, bps);

    cmState& state = the_cm_state();
    SimpleVector<cmReservation*> all(0, 5);
    // Each entry comes with a reference that is given back once in this function: straight away
    // for a reservation not chosen, after sending for one that is.
    all_reservations(state, all, kQueryWho);
    SimpleVector<cmReservation*> chosen(0, 5);
    for (int i = 0; i < all.size(); ++i) {
        cmReservation* r = all[i];
        // The default covers QUERY_ALL. Identifiers are tested first, so a list of them narrows
        // the answer even when QUERY_ALL is set too.
        bool take = true;
        if (by_id) {
            take = in_list(ids, r->reservation_id);
        } else if (criteria) {
            take = r->selectReservation(users, groups, hosts, bps) != 0;
        }
        if (take) {
            chosen.insert(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id.chars());
            r->rel_ref(kQueryWho);
        }
    }
    stream_->encode();
    // The count goes ahead in its own record, so the client knows how many reservations to read;
    // for 0 only the closing end of record follows.
    int32_t n = chosen.size();
    if (xdr_int(stream_->xdrs(), &n)) stream_->endofrecord(1);
    // An empty answer counts as success: the loop does not run and this value stays.
    status_ = 1;
    for (int i = 0; i < chosen.size(); ++i) {
        cmReservation* r = chosen[i];
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->reservation_id.chars());
        // Read whole under its shared hold (the reservation's timers and
        // requests change it under their exclusive one), into memory: the
        // hold is not kept while a slow client takes the bytes.
        stream_->hold_sends(true);
        r->reservationLock().pr();
        status_ = r->route(*stream_);
        r->reservationLock().v();
        stream_->hold_sends(false);
        // A failed send does not leave the loop, because the remaining entries still have
        // references to give back.
        if (!status_)
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                     r->reservation_id.chars());
        r->rel_ref(kQueryWho);
    }
    if (!stream_->endofrecord(1))
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
}

// ---- bind ----

JobBindInboundTransaction::~JobBindInboundTransaction() {
    // The reference is dropped here and not in do_command, so the reservation stays available for
    // the whole life of the transaction. It is null when no reservation was ever set.
    if (reservation) reservation->rel_ref("virtual JobBindInboundTransaction::~JobBindInboundTransaction()");
    reservation = nullptr;
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// The marks are set before the step is judged, so a step that exists but is rejected still counts
// as found. That lets the search below tell a missing step from a refused one.
int JobBindInboundTransaction::check_step(cmStep* step) {
    step_found = 1;
    any_found = 1;
    return check_bind_step(*this, step);
}

void JobBindInboundTransaction::process_step(cmStep* step) { bind_reservation_step(the_cm_state(), *this, step); }

// The object is passed twice because it serves both as the transaction and as the bind request it
// inherits from. The list is dereferenced, so it must not be null.
void JobBindInboundTransaction::bind_steps(Vector<cmStep*>* selected) {
    bind_selected_steps(the_cm_state(), *this, *this, *selected);
}

void JobBindInboundTransaction::do_command() {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: Got JobBindCmd from API\n");
    dprintfx(D_PERF, "@@@ JobBind\n");
    if (scheduler_refuses(*stream_, status_, "JobBindCmd")) return;
    Record<QwBindParms> rec;
    if (!rec.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: the request could not be read.\n");
        status_ = send_code(*stream_, wire_code(ReservationResult::RequestNotReceived));
        return;
    }
    // These are fields of the inherited bind request. They have to be filled before the decision
    // runs, because the search reads both lists from the object.
    joblist = rec->jobList;
    steplist = rec->stepList;
    requestor = authenticated_requester(*this);
    isQWadmin = user_is_administrator(requestor);
    reservation_id = rec->reservationId;
    unbind = rec->unbind != 0;
    // Both scans add to the same list. The search succeeds when no job or step was named, or when
    // at least one step was met; a job list that leads to no step gives false. One hit is enough,
    // even if other names lead nowhere.
    auto find = [this](Vector<cmStep*>& steps) {
        if (joblist.size()) scan_cmdjoblist(&steps);
        if (steplist.size()) scan_cmdsteplist(&steps);
        return !(joblist.size() || steplist.size()) || any_found;
    };
    bind_to_reservation(the_cm_state(), *this, *this, find,
                        [this](ReservationResult result) { status_ = send_code(*stream_, wire_code(result)); });
}
