// The central manager's request handlers, one class per command code of its
// command table (codes 31 and 147 share QueryJobs).
//
// Each handler is built by its command driver on the request's stream and
// the peer's machine record, and stores both.  Handlers of step reports,
// machine updates and queries run without the process-wide control lock
// (their set_thread_control gives it up); the others run holding it.
//
// The work of each request belongs to the transaction handlers; until a
// handler does its work, its do_command reads nothing and ends the request
// with a failed status, so the command driver counts a failed transaction
// and the connection is closed.
#pragma once

#include "core/DaemonTransactions.h"
#include "schedd/ScheddCmd.h"
#include "schedd/ScheddResync.h"
#include "schedd/MoveSpool.h"
#include "model/ScanSteps.h"
#include "trans/TransAction.h"

class Machine;
class QwStream;

// The families of the handlers.  A user command is also the filter that
// selects the steps it acts on (its check_step).
class UserCommand : public QwUserCommand, public ScanSteps {
public:
    UserCommand(QwStream& stream, Machine* machine) : QwUserCommand(stream, machine) {}
};

#define QW_CM_HANDLER(Name, Base)                                                     \
    class Name : public Base {                                                        \
    public:                                                                           \
        Name(QwStream& stream, Machine* machine) : Base(stream, machine) {}           \
        void do_command() override { negotiator_request_not_served(*this); }         \
    }

#define QW_CM_HANDLER_NO_CONTROL(Name, Base)                                          \
    class Name : public Base {                                                        \
    public:                                                                           \
        Name(QwStream& stream, Machine* machine) : Base(stream, machine) {}           \
        int set_thread_control() override { return negotiator_give_up_control(); }   \
        void do_command() override { negotiator_request_not_served(*this); }         \
    }

// Reports of the scheduling daemons (new jobs and step reports: ScheddCmd.h).
// The spool-move report: MoveSpool.h.

// Daemon updates: CollectorCmd.h.

// Requests of other daemons (the clean-machine request: AdminCmd.h).
// StepLimitInboundTransaction: StepLimit.h.
// CmCkptUpdateInboundTransaction: CkptUpdate.h.
// SendFairShareDataInboundTransaction: schedd/ScheddFairShare.h.

// User commands (the queries, remove and hold: UserCmd.h; modify and
// preempt: JobControl.h; run-scheduler and the active scheduling daemons:
// AdminCmd.h; the move to another cluster: JobControl.h; priority and
// favour: PrioRequests.h; fair share: FairShareRequests.h; the external
// start: StartCmd.h; make, change, remove, bind and query of reservations:
// ReservationRequests.h).

#undef QW_CM_HANDLER
#undef QW_CM_HANDLER_NO_CONTROL

// The daemon-information request (82): with QUERY_PERF in its query
// record's flags the central manager writes its preemption bookkeeping to
// its own log (the analysis of the machines' counters, the
// start-after-preemption collection, the step path and the inventory);
// nothing is answered.  Runs holding the control lock.
class DaemonInfoInboundTransaction : public UserCommand {
public:
    DaemonInfoInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    void do_command() override;
};

// The torus machine query (150) of qwstatus -b, -B and -P: the torus
// machine loaded afresh from its control system (the whole machine, or
// only the BPs named), or the partitions named, in a machine record.
// Answers 1 and the record, or 0 and an empty record.  Runs holding the
// control lock.
class QueryVexmesh : public UserCommand {
public:
    QueryVexmesh(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    void do_command() override;
};

class NetProcess;

// Fills the central manager's command table (49 entries for 48 codes).
// Answers the number of entries that were registered.
int register_negotiator_commands(NetProcess& process);
