// The orders that keep a scheduling daemon's copies of reservations and of
// its steps' bindings in line with the central manager's: one step's
// binding (126), the whole reservation (124) and a reservation's removal
// (125).  The outbound side builds them (make_*_order) and queues them on
// the scheduling-daemon queue of the daemon's machine; none waits for the
// daemon.
#pragma once

#include "trans/TransAction.h"
#include "util/QwString.h"

class Reservation;
class cmReservation;
class cmStep;
class cmState;

// A step's binding changed: the step id and the reservation it is now bound
// to (empty after an unbind), both copied when the order is made.  The
// daemon answers one integer, which is not examined.
class JobBindOutboundTransaction : public OutboundTransAction {
public:
    JobBindOutboundTransaction(const string& step_id, const string& reservation_id);

    void do_command() override;

    const string& step_id() const { return step_id_; }
    const string& reservation_id() const { return reservation_id_; }

private:
    string step_id_;
    string reservation_id_;
};

// The whole reservation record, as it is when the order is sent.  Holds
// one reference on the reservation (none for a null one).  The daemon
// answers one integer, which is not examined.
class ChangeReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit ChangeReservationOutboundTransaction(cmReservation* reservation);
    ~ChangeReservationOutboundTransaction() override;

    void do_command() override;

    cmReservation* reservation() const { return reservation_; }

private:
    cmReservation* reservation_;
};

// A reservation ended: its id and its actual end time.  The daemon's answer
// 0 takes the reservation out of the central manager's reservation index;
// any other answer leaves it there.  Holds one reference on the
// reservation (none for a null one).
class RemoveReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveReservationOutboundTransaction(Reservation* reservation);
    ~RemoveReservationOutboundTransaction() override;

    void do_command() override;

    Reservation* reservation() const { return reservation_; }

private:
    Reservation* reservation_;
};

// The state whose reservation index an acknowledged remove order changes;
// cmState::thecm unless a test points it elsewhere.
extern cmState* (*reservation_orders_state)();

// The three orders, origin and destination set, with one reference for the
// caller.
JobBindOutboundTransaction* make_job_bind_order(cmStep* step);
ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation* reservation);
RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation* reservation);
