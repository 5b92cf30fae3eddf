/*
 * Sends reservation changes to a scheduling daemon: the binding of a step, a whole reservation, or
 * a removal. Each do_command opens the stream with open_order, routes its data and finishes with
 * end_order, which ends the record and reads the answer; status_ carries the result throughout.
 * The two orders that work on a reservation object hold a reference to it for their lifetime and
 * read it under its read lock, which is released before the wait for the answer. A confirmed
 * removal also takes the reservation out of the central manager's state.
 */
#include "schedd/ReservationOrders.h"

#include "core/DaemonTransactions.h"
#include "log/Debug.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "state/cmState.h"
#include "stream/NetStream.h"

namespace {

// Blocks until the read lock is held. Each call needs a matching read_unlock on every way out,
// including the early returns after a failed route.
void read_lock(Reservation* r, const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", fn,
             r->reservation_id.chars(), r->reservationLock().internal()->value());
    r->reservationLock().pr();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", fn,
             r->reservationLock().internal()->value());
}

void read_unlock(Reservation* r, const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, r->reservation_id.chars(),
             r->reservationLock().internal()->value());
    r->reservationLock().v();
}

}  // namespace

// ---- the base ----

QwStream* ReservationOutboundTransaction::open_order(bool ready) {
    // A missing stream or an order that is not ready gives status_ 0 and null, so callers just
    // return. The orders that hold a reservation pass false when it is null.
    if (!stream_ || !ready) {
        status_ = 0;
        return nullptr;
    }
    stream_->encode();
    return stream_;
}

// Leaves status_ nonzero as soon as an answer was read, whatever its value; a caller that cares
// about the value has to look at ack itself. show_ack only chooses the log text.
void ReservationOutboundTransaction::end_order(QwStream& s, int& ack, const char* who, const char* what,
                                                bool show_ack) {
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing %s.\n", who, what);
        return;
    }
    status_ = read_order_ack(s, ack);
    if (status_) return;
    if (show_ack)
        dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd. ack=%d.\n", who, ack);
    else
        dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", who);
}

template <class R>
HeldReservationTransaction<R>::HeldReservationTransaction(int code, R* reservation, const char* take_label,
                                                          const char* give_label)
    : ReservationOutboundTransaction(code, SOCKET_STREAM), reservation_(reservation), give_label_(give_label) {
    // The reference keeps the reservation alive while the order waits in a queue. A null
    // reservation is accepted here and makes do_command fail later.
    if (reservation_) reservation_->get_ref(take_label);
}

template <class R>
HeldReservationTransaction<R>::~HeldReservationTransaction() {
    if (reservation_) reservation_->rel_ref(give_label_);
}

// The template's members are defined in this source file, so each type used with it needs an
// instantiation here; an order for another type would otherwise fail to link.
template class HeldReservationTransaction<cmReservation>;
template class HeldReservationTransaction<Reservation>;

// ---- the binding of a step ----

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id, const string& reservation_id)
    : ReservationOutboundTransaction(126, SOCKET_STREAM), step_id_(step_id), reservation_id_(reservation_id) {}

void JobBindOutboundTransaction::do_command() {
    static const char* const who = "JobBindOutboundTransaction::do_command";
    dprintfx(D_RESERVATION, "RES: %s: step %s: Update Schedd with reservation_id=%s.\n", who, step_id_.chars(),
             reservation_id_.chars());
    QwStream* stream = open_order(true);
    if (!stream) return;
    QwStream& s = *stream;
    // The step identifier goes first and the reservation identifier second, as two strings in one
    // record.
    status_ = s.route(step_id_);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing stepid.\n", who);
        return;
    }
    status_ = s.route(reservation_id_);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing reservation_id.\n", who);
        return;
    }
    int ack = -1;
    end_order(s, ack, who, "endofrecord", true);
}

// The reservation identifier is taken from the step when the order is built, not when it is sent.
JobBindOutboundTransaction* make_job_bind_order(cmStep* step) {
    return schedd_order(new JobBindOutboundTransaction(step->id(), step->extrasView().reservation_id),
                        "JobBindOutboundTransaction* make_job_bind_order(cmStep*)");
}

// ---- the whole reservation ----

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* reservation)
    : HeldReservationTransaction(
          124, reservation,
          "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)",
          "virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()") {}

void ChangeReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void ChangeReservationOutboundTransaction::do_command()";
    static const char* const who = "ChangeReservationOutboundTransaction::do_command";
    QwStream* stream = open_order(reservation_ != nullptr);
    if (!stream) return;
    QwStream& s = *stream;
    // The lock covers the routing of the whole object, so that the daemon gets one consistent
    // state and not a mix of old and new fields.
    read_lock(reservation_, fn);
    dprintfx(D_RESERVATION, "RES: %s: send the entire object of reservation %s to Schedd.\n", who,
             reservation_->reservation_id.chars());
    status_ = reservation_->route(s);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s failed to send the Reservation object to Schedd.\n", who);
        read_unlock(reservation_, fn);
        return;
    }
    // Released before end_order, so a daemon that is slow to answer does not keep writers of the
    // reservation waiting.
    read_unlock(reservation_, fn);
    int ack = -1;
    end_order(s, ack, who, "data", true);
}

ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation* reservation) {
    return schedd_order(new ChangeReservationOutboundTransaction(reservation),
                        "ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation*)");
}

// ---- the removal ----

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* reservation)
    : HeldReservationTransaction(
          125, reservation, "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)",
          "virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()") {}

void RemoveReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    QwStream* stream = open_order(reservation_ != nullptr);
    if (!stream) return;
    QwStream& s = *stream;
    read_lock(reservation_, fn);
    // The identifier and host are copied under the lock because they are used again after it is
    // released, for the log and for the clean-up of the state.
    string id = reservation_->reservation_id;
    const string host = reservation_->schedd_host;
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, id.chars());
    status_ = s.route(id);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", fn);
        read_unlock(reservation_, fn);
        return;
    }
    // The end time follows the identifier in the same record. It is copied into a local, which is
    // what gets routed.
    int end = reservation_->actualEndTime;
    status_ = s.route(end);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", fn);
        read_unlock(reservation_, fn);
        return;
    }
    read_unlock(reservation_, fn);
    // The start value of -1 differs from 0, the answer that confirms a removal, so an answer that
    // was never read cannot pass for one.
    int ack = -1;
    end_order(s, ack, fn, "endofrecord", false);
    // Here 0 means success, unlike the preempt order, where it is 1. With an answer of 0 the
    // clean-up below runs; with 1 the reservation stays in global_reservation_path and in the
    // journal, although status_ is still nonzero.
    if (!status_ || ack != 0) return;
    cmState* state = cmState::thecm;
    // Without a central manager state there is nothing to clean up, and the order still ends as
    // sent.
    if (!state) return;
    // The index's reference goes with the entry; ours keeps the record
    // until this order is destroyed.
    state->retire_reservation_id(host, id);
    state->global_reservation_path.dequeue(&id);
    // Its daemon holds it no more: the journal lets it go.
    state->journal_reservation_end(id);
    dprintfx(D_QUEUE | D_RESERVATION,
             "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", fn, id.chars(),
             reservation_->display_ref());
}

// The order takes its own reference in its constructor, separate from the one the index holds, so
// the reservation can leave the index while the order is still running.
RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation* reservation) {
    return schedd_order(new RemoveReservationOutboundTransaction(reservation),
                        "RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation*)");
}
