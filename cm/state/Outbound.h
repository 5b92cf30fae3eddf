// Everything the central manager's state sends out goes through one
// outbound interface: the orders to a step's scheduling daemon (start, not
// run, priority, flags, machines down, terminate, preempt), the step limit
// to a step's node daemon, the reservation data and removal orders, the
// verification request to a node daemon and the administrator's mail.
//
// The daemon installs the implementation that builds the orders and queues
// them on the machines' transaction queues; a test or a trace replay
// installs one that records what was sent.  The base sends nothing and is
// what is installed until someone installs another.
//
// The calls are made where the state decides (mostly under "Update
// Queues"); an implementation must not wait on a peer and must not take
// "Update Queues" or "serverpath" itself.
#pragma once

#include <cstdint>

#include "stream/Vector.h"
#include "util/QwString.h"

class Machine;
class Reservation;
class cmMachine;
class cmReservation;
class cmStep;

class cmOutbound {
public:
    virtual ~cmOutbound();

    // The start order of a step just made Pending, to its scheduling daemon.
    virtual void start(cmStep* step);
    // The step will not run; to schedd, else to the step's scheduling
    // daemon.  Answers 1 when the notice was queued.
    virtual int not_run(cmStep* step, Machine* schedd);
    // The step's priority, its hold and favour flags changed.
    virtual int priority(cmStep* step);
    virtual int flags(cmStep* step);
    // Machines of a running step went down (the names of those machines).
    virtual int machines_down(cmStep* step, const Vector<string>& machines);
    // Remove (mode 0) or vacate (any other mode) the step for requester.
    virtual int terminate(cmStep* step, const string& requester, int mode);
    // Preempt the step (for the step named by its preemptingStepId), to its
    // scheduling daemon schedd.
    virtual int preempt(cmMachine* schedd, cmStep* step);
    // Resume the preempted step, to its scheduling daemon schedd.
    virtual int resume(cmMachine* schedd, cmStep* step);
    // The step reached its hard (2) or soft (3) wall-clock limit, to the
    // node daemon of its first machine.
    virtual int step_limit(cmStep* step, int32_t limit_type);
    // Whether step_limit reaches the node daemons.  The steps wait on the
    // wall-clock queues only for those orders: while nothing sends them
    // the state keeps its steps off those queues.
    virtual bool sends_step_limits() const;
    // A reservation's data changed; a reservation is to be removed.
    virtual void reservation_data(cmReservation* reservation);
    virtual void reservation_remove(Reservation* reservation);
    // The step's binding (its reservation_id; empty after an unbind), to
    // the step's scheduling daemon.
    virtual void job_bind(cmStep* step);
    // Bring the machine's scheduling daemon back in line after it reset: the
    // job resend, the queue enable and the reservation exchange its
    // protocol version takes (send_all_active: a resend is under way).
    virtual void resync(cmMachine* schedd, int version, bool send_all_active);
    // Cancel the job of that id that the scheduling daemon schedd sent: a
    // remote job that is not the one already queued under the id.
    virtual int remove_duplicate_remote_job(Machine* schedd, const string& job_id);
    // Ask the node daemon of the machine to verify its active steps.
    virtual int verify_jobs(cmMachine* machine);
    // A mail to the administrator.
    virtual void mail_admin(const string& subject, const string& body);
    // A mail to the users named (blank-separated).
    virtual void mail(const string& recipients, const string& subject, const string& body);
};

// The installed outbound side (never null).
cmOutbound& outbound();
// Installs o (null: the base, which sends nothing) and answers the one it
// replaces.  Install before the threads that send start.
cmOutbound* set_outbound(cmOutbound* o);
// The one installed; null while none is.
cmOutbound* installed_outbound();
