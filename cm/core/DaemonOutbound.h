// The daemon's outbound side: every order the state sends is built by the
// part of the daemon that speaks to the order's peer and queued on the
// transaction queue of the machine it goes to.  The part that goes to the
// scheduling daemons (the step's orders, preemption and resumption,
// resynchronisation) is schedd/ScheddOutbound.cpp; the part that goes to the
// node daemons (step limits, verification of a machine's steps) is
// nodes/NodeOutbound.cpp.  Each installs itself here in every program that
// links it; an order for a peer whose part is not installed is dropped
// (answered 0).
//
// The process object installs the outbound side when it is made.  The
// not-run notices and the step limits go out once the command wiring has
// turned them on (install_schedd_orders, install_step_limits); until then
// they are dropped, as the intake and the wall-clock queues expect of a
// central manager that has no peers yet.  The reservation orders (a step's
// binding, a reservation's data, its removal) go to the scheduling daemons'
// part as soon as it is installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/Outbound.h"

// The orders to scheduling daemons, as cmOutbound names them.
class ScheddOutboundPart {
public:
    virtual ~ScheddOutboundPart() = default;
    virtual void start(cmStep* step) = 0;
    virtual int not_run(cmStep* step, Machine* schedd) = 0;
    virtual int priority(cmStep* step) = 0;
    virtual int flags(cmStep* step) = 0;
    virtual int machines_down(cmStep* step, const Vector<string>& machines) = 0;
    virtual int terminate(cmStep* step, const string& requester, int mode) = 0;
    virtual int preempt(cmMachine* schedd, cmStep* step) = 0;
    virtual int resume(cmMachine* schedd, cmStep* step) = 0;
    virtual void resync(cmMachine* schedd, int version, bool send_all_active) = 0;
    virtual void reservation_data(cmReservation* reservation) = 0;
    virtual void reservation_remove(Reservation* reservation) = 0;
    virtual void job_bind(cmStep* step) = 0;
    virtual int remove_duplicate_remote_job(Machine* schedd, const string& job_id) = 0;
};

// The orders to node daemons, as cmOutbound names them.
class NodeOutboundPart {
public:
    virtual ~NodeOutboundPart() = default;
    // Answers 1 once the limit was handed to the node daemon's queue.
    virtual int step_limit(cmStep* step, int32_t limit_type) = 0;
    virtual int verify_jobs(cmMachine* machine) = 0;
};

class DaemonOutbound : public cmOutbound {
public:
    void start(cmStep* step) override;
    int not_run(cmStep* step, Machine* schedd) override;
    int priority(cmStep* step) override;
    int flags(cmStep* step) override;
    int machines_down(cmStep* step, const Vector<string>& machines) override;
    int terminate(cmStep* step, const string& requester, int mode) override;
    int preempt(cmMachine* schedd, cmStep* step) override;
    int resume(cmMachine* schedd, cmStep* step) override;
    int step_limit(cmStep* step, int32_t limit_type) override;
    bool sends_step_limits() const override { return step_limit_on_; }
    void resync(cmMachine* schedd, int version, bool send_all_active) override;
    void reservation_data(cmReservation* reservation) override;
    void reservation_remove(Reservation* reservation) override;
    void job_bind(cmStep* step) override;
    int verify_jobs(cmMachine* machine) override;
    int remove_duplicate_remote_job(Machine* schedd, const string& job_id) override;
    // Through the process object's mailer.
    void mail_admin(const string& subject, const string& body) override;
    // Through the configured mail program.
    void mail(const string& recipients, const string& subject, const string& body) override;

    void enable_not_run() { not_run_on_ = true; }
    void enable_step_limits() { step_limit_on_ = true; }

    // The parts, installed once at static initialisation by the folders of
    // the peers; never taken back.
    void install_schedd_part(ScheddOutboundPart* part) { schedd_ = part; }
    void install_node_part(NodeOutboundPart* part) { nodes_ = part; }

private:
    std::atomic<bool> not_run_on_{false};
    std::atomic<bool> step_limit_on_{false};
    ScheddOutboundPart* schedd_ = nullptr;
    NodeOutboundPart* nodes_ = nullptr;
};

// The one daemon outbound side of the process.
DaemonOutbound& daemon_outbound();
