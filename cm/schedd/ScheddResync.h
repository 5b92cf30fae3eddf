// Bringing a scheduling daemon that starts or resets back in line: the
// central manager fetches every job the daemon holds (25), lets the daemon
// send its ordinary traffic again (118) and exchanges the reservations with
// it (131, or the daemon's own request 132 from daemons of protocol version
// 132 and below).
//
// cmMachine::schedd_reset queues the outbound ones on the scheduling-daemon
// queue of the daemon's machine, in the order resync_orders gives.
#pragma once

#include <cstdint>
#include <vector>

#include "trans/TransAction.h"
#include "util/QwString.h"

class QwStream;
class cmMachine;

// Fetches the daemon's whole job list and reconciles the central manager's
// queues with it; retried while the daemon is up.
class SendAllJobsCommand : public OutboundTransAction {
public:
    SendAllJobsCommand() : OutboundTransAction(25, SOCKET_STREAM) {}
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

// Tells the daemon that it may send its ordinary traffic again; any integer
// answers it.  Retried while the daemon is up.
class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    EnableNegotiatorQueueOutboundTransaction() : OutboundTransAction(118, SOCKET_STREAM) {}
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

// The reservation exchange with a daemon of version 133 and above; a daemon
// below only answers one integer and opens the exchange itself (132).
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    SendAllReservationsOutboundTransaction() : OutboundTransAction(131, SOCKET_STREAM) {}
    void do_command() override;
};

// The reservation exchange opened by a daemon of version 132 and below.
class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    ReservationSyncInboundTransaction(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// The machine of a transaction, as the central manager's record; null when
// it is none.
cmMachine* cm_machine_of(Machine* machine);

// The codes schedd_reset queues, in order, for a daemon of the given last
// known protocol version, with or without a full job resend under way.
std::vector<int32_t> resync_orders(int version, bool send_all_active);

// Queues those orders on the scheduling-daemon queue of the machine.
void queue_resync_orders(cmMachine* machine, int version, bool send_all_active);

// Receives the daemon's reservations (records up to an integer end marker),
// skips the rest of the record, then sends the reservations the daemon must
// hold and the end marker -1; the caller ends the record.  1 on success, 0
// after a message.
int syncReservations(QwStream& stream, const string& machine_name);
