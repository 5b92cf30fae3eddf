// The advance-reservation requests of users: make (123), change (124),
// remove (125), bind (126) and query (127).  Make, change, remove and bind
// are answered with one reservation reason code (reservation_rc gives its
// text); the query with a count and the reservation records.  Who asks is
// what the connection proves.  Each handler decodes its record and hands
// it to the reservation decision of its request (reservation/
// ReservationDecisions.h), which answers through the handler's reply.
#pragma once

#include "requests/NegotiatorCmd.h"
#include "requests/UserCmd.h"
#include "reservation/ReservationDecisions.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class cmStep;

class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~MakeReservationInboundTransaction() override;
    void do_command() override;
};

// Changes one reservation: its times, machines, modes, users and groups,
// owner and owning group, in one request answered with one reason code.
class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~ChangeReservationInboundTransaction() override;
    void do_command() override;

    // The request record, into request; 0, or -1 when it cannot be read.
    int receiveRequestfromAPI(ChangeReservationRequest& request);
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    RemoveReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;
};

class QueryReservationsInboundTransaction : public UserCommand {
public:
    QueryReservationsInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    void do_command() override;
};

// Binds the named jobs' and steps' steps to a reservation, or unbinds them.
// The reply (a reason code) goes before any step is touched.
class JobBindInboundTransaction : public UserCommandBase, public BindReservationRequest {
public:
    JobBindInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~JobBindInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
    // Binds (or unbinds) the selected steps under "Update Queues", each
    // coscheduled set whole or not at all; every entry's reference is
    // given back.
    void bind_steps(Vector<cmStep*>* selected);
};
