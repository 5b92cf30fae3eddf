#include "schedd/ReservationOrders.h"

#include "core/DaemonTransactions.h"
#include "log/Debug.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "state/cmState.h"
#include "stream/NetStream.h"

namespace {

cmState* the_state() { return cmState::thecm; }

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

// The daemon's integer answer, read into a variable preset to -1; 1 when
// both the read and the skip to the end of the record went.
int read_answer(QwStream& s, int& ack) {
    s.decode();
    ack = -1;
    return read_order_ack(s, ack);
}

}  // namespace

cmState* (*reservation_orders_state)() = &the_state;

// ---- the binding of a step ----

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id, const string& reservation_id)
    : OutboundTransAction(126, SOCKET_STREAM), step_id_(step_id), reservation_id_(reservation_id) {}

void JobBindOutboundTransaction::do_command() {
    dprintfx(D_RESERVATION, "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             step_id_.chars(), reservation_id_.chars());
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.encode();
    status_ = s.route(step_id_);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
        return;
    }
    status_ = s.route(reservation_id_);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
        return;
    }
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
        return;
    }
    int ack = -1;
    status_ = read_answer(s, ack);
    if (!status_)
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
                 ack);
}

JobBindOutboundTransaction* make_job_bind_order(cmStep* step) {
    auto* order = new JobBindOutboundTransaction(step->id(), step->reservation_id);
    order->set_origin(QW_KIND_CM);
    order->set_destination(QW_KIND_SCHEDD);
    order->get_ref("JobBindOutboundTransaction* make_job_bind_order(cmStep*)");
    return order;
}

// ---- the whole reservation ----

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* reservation)
    : OutboundTransAction(124, SOCKET_STREAM), reservation_(reservation) {
    if (reservation_)
        reservation_->get_ref("ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)");
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref("virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()");
}

void ChangeReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void ChangeReservationOutboundTransaction::do_command()";
    if (!stream_ || !reservation_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.encode();
    read_lock(reservation_, fn);
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
             "Schedd.\n",
             reservation_->reservation_id.chars());
    status_ = reservation_->route(s);
    if (!status_) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
                 "Schedd.\n");
        read_unlock(reservation_, fn);
        return;
    }
    read_unlock(reservation_, fn);
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    int ack = -1;
    status_ = read_answer(s, ack);
    if (!status_)
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
                 ack);
}

ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation* reservation) {
    auto* order = new ChangeReservationOutboundTransaction(reservation);
    order->set_origin(QW_KIND_CM);
    order->set_destination(QW_KIND_SCHEDD);
    order->get_ref("ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation*)");
    return order;
}

// ---- the removal ----

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* reservation)
    : OutboundTransAction(125, SOCKET_STREAM), reservation_(reservation) {
    if (reservation_)
        reservation_->get_ref("RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)");
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref("virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
}

void RemoveReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    if (!stream_ || !reservation_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.encode();
    read_lock(reservation_, fn);
    string id = reservation_->reservation_id;
    const string host = reservation_->schedd_host;
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, id.chars());
    status_ = s.route(id);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", fn);
        read_unlock(reservation_, fn);
        return;
    }
    int end = reservation_->actualEndTime;
    status_ = s.route(end);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", fn);
        read_unlock(reservation_, fn);
        return;
    }
    read_unlock(reservation_, fn);
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", fn);
        return;
    }
    int ack = -1;
    status_ = read_answer(s, ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", fn);
        return;
    }
    if (ack != 0) return;
    cmState* state = reservation_orders_state ? reservation_orders_state() : nullptr;
    if (!state) return;
    // The index's reference goes with the entry; ours keeps the record
    // until this order is destroyed.
    state->retire_reservation_id(host, id);
    state->global_reservation_path.dequeue(&id);
    dprintfx(D_QUEUE | D_RESERVATION,
             "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", fn, id.chars(),
             reservation_->display_ref());
}

RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation* reservation) {
    auto* order = new RemoveReservationOutboundTransaction(reservation);
    order->set_origin(QW_KIND_CM);
    order->set_destination(QW_KIND_SCHEDD);
    order->get_ref("RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation*)");
    return order;
}
