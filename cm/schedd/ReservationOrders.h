// The orders that keep a scheduling daemon's copies of reservations and of
// its steps' bindings in line with the central manager's: one step's
// binding (126), the whole reservation (124) and a reservation's removal
// (125).  The outbound side builds them (make_*_order) and queues them on
// the scheduling-daemon queue of the daemon's machine; none waits for the
// daemon.
#pragma once

#include "trans/TransAction.h"
#include "util/QwString.h"

class QwStream;
class Reservation;
class cmReservation;
class cmStep;
class cmState;

// The base of the three: each sends its record, ends it and reads the
// daemon's integer answer.
class ReservationOutboundTransaction : public OutboundTransAction {
protected:
    using OutboundTransAction::OutboundTransAction;

    // The stream, set to send, when there is one and the order has what it
    // sends (ready); else status 0 and null.
    QwStream* open_order(bool ready);
    // Ends the record and reads the answer into ack (preset -1).  A failure
    // of either leaves status 0 and logs "RES: <who>: Error routing <what>."
    // or "RES: <who>: Error receiving ack from Schedd." (with ". ack=N"
    // before the stop when show_ack).
    void end_order(QwStream& s, int& ack, const char* who, const char* what, bool show_ack);
};

// An order that carries a reservation: holds one reference on it (none for
// a null one), taken and given back under the order's own labels.
template <class R>
class HeldReservationTransaction : public ReservationOutboundTransaction {
public:
    ~HeldReservationTransaction() override;

    R* reservation() const { return reservation_; }

protected:
    HeldReservationTransaction(int code, R* reservation, const char* take_label, const char* give_label);

    R* reservation_;

private:
    const char* give_label_;
};

// A step's binding changed: the step id and the reservation it is now bound
// to (empty after an unbind), both copied when the order is made.  The
// daemon answers one integer, which is not examined.
class JobBindOutboundTransaction : public ReservationOutboundTransaction {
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
class ChangeReservationOutboundTransaction : public HeldReservationTransaction<cmReservation> {
public:
    explicit ChangeReservationOutboundTransaction(cmReservation* reservation);

    void do_command() override;
};

// A reservation ended: its id and its actual end time.  The daemon's answer
// 0 takes the reservation out of the central manager's reservation index;
// any other answer leaves it there.  Holds one reference on the
// reservation (none for a null one).
class RemoveReservationOutboundTransaction : public HeldReservationTransaction<Reservation> {
public:
    explicit RemoveReservationOutboundTransaction(Reservation* reservation);

    void do_command() override;
};

// The three orders, origin and destination set, with one reference for the
// caller.
JobBindOutboundTransaction* make_job_bind_order(cmStep* step);
ChangeReservationOutboundTransaction* make_reservation_data_order(cmReservation* reservation);
RemoveReservationOutboundTransaction* make_reservation_remove_order(Reservation* reservation);
