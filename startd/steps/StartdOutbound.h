// Outbound transactions of the node daemon that the process object sends
// itself: the shutdown notice to the central manager (27), the
// central-manager time-out notice to the master daemon (66), and the
// retry rule shared by the transactions that may be tried three more times;
// and the base of the transactions to one step's starter with the orders
// whose request is the header alone (64, 89).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "trans/TransAction.h"
#include "util/QwString.h"

// The lock that the shutdown notice to the central manager releases once it
// has been sent or given up.  Created held; the shutdown waits on it.
class ShutdownSync {
public:
    ShutdownSync();
    void release(const char* who);
    // 1 once released, 0 when the time ran out first.
    int wait(int milliseconds);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_;
};

class StartdStep;

// Retry rule of the machine update (20), the preempt (95) and the unpreempt
// (96): after a failure, retry while the count, taken before it is lowered,
// is above 0.  So three retries, and the fourth failure gives up.
class RetryCount {
public:
    explicit RetryCount(int32_t count = 3) : count_(count) {}
    OutboundTransAction::_reinit_rc next() {
        return count_-- > 0 ? OutboundTransAction::REINIT_RETRY : OutboundTransAction::REINIT_GIVE_UP;
    }
    int32_t left() const { return count_; }

private:
    int32_t count_;
};

// Code 27: the request is the header alone.  Releases the shutdown sync
// once the record is sent, and also when the attempt failed (the notice is
// never retried), so the shutdown always goes on.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownOutboundTransaction(ShutdownSync* sync);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    // A notice the queue gives up or drops unsent releases the sync too.
    void cancel() override;

private:
    void release(const char* who);
    ShutdownSync* sync_;
    bool released_;
};

// Code 66: the central manager's name, then the end of the record.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cmName);
    void do_command() override;
    const string& cmName() const { return cm_name_; }

private:
    string cm_name_;
};

// Code 90 to the central manager: a wall-clock limit of a step ran out on
// its primary node.  The step id, the limit kind (2 hard, 3 soft), the end
// of the record; the central manager answers one integer.
class StartdStepLimitOutboundTransaction : public OutboundTransAction {
public:
    StartdStepLimitOutboundTransaction(int32_t kind, const string& stepId);
    void do_command() override;
    int32_t kind() const { return kind_; }
    const string& stepId() const { return step_id_; }

private:
    int32_t kind_;
    string step_id_;
};

// Code 95 and 96 to a step's starter: the header alone, three retries.
class PreemptOutboundTransaction : public OutboundTransAction {
public:
    PreemptOutboundTransaction();
    void do_command() override;
    int set_thread_control() override;
    _reinit_rc reInit(int attempts) override;

private:
    RetryCount retry_;
};

class UnpreemptOutboundTransaction : public OutboundTransAction {
public:
    UnpreemptOutboundTransaction();
    void do_command() override;
    int set_thread_control() override;
    _reinit_rc reInit(int attempts) override;

private:
    RetryCount retry_;
};

// Base of the transactions to one step's starter: holds the step and a
// reference on its job for the transaction's life.
class StartdOutboundTransaction : public OutboundTransAction {
public:
    StartdOutboundTransaction(int32_t code, SocketType type, StartdStep* step);
    ~StartdOutboundTransaction() override;
    // Orders to a starter do not wait for the process-wide control lock.
    int set_thread_control() override;
    StartdStep* step() const { return step_; }

protected:
    StartdStep* step_;
};

// Code 64: the start-executable order; the header alone.  When it cannot
// be passed the step is vacated and the order given up.
class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit InitiateExecOutboundTransaction(StartdStep* step);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

// Code 89: the complete order; the header alone.  When it cannot be passed
// the step is terminated and the order given up.
class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit CompleteJobOutboundTransaction(StartdStep* step);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
};

// Code 163: the master daemon's port (int) and host (string), end of
// record; not answered.  When it cannot be passed the step is vacated.
class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
public:
    SendMasterPortOutboundTransaction(StartdStep* step, int32_t port, const string& host);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    int32_t port_;
    string host_;
};

// Code 75: asks the step's starter whether it is there (an empty record,
// answered by one integer), after a restart of the node daemon.  Never
// retried.  What the answer leads to runs on a thread of its own, never on
// the queue's: it takes the step's locks, and the handling of the step's
// end, reported by the starter meanwhile, may hold them while it releases
// the step's queue, which waits for this transaction.  When the starter
// answered, the step's status is sent on again, or, for a step whose
// collection of its subtree was under way, the subtree is asked again
// instead (reCollectHierStatus).  When the starter could not be reached
// (or did not answer within the queue's time-out), an ended step's status
// is sent on the same way and a running one gets a recovery starter (unless
// it has one already).  Nothing is done for a step whose end was reported
// after the ask was made, nor while the daemon shuts down.
class PingOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit PingOutboundTransaction(StartdStep* step);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    void follow_up(bool answered);
    int32_t ends_at_ask_;
};

// Kinds of daemons in the route flag.
constexpr int32_t ROUTE_SCHEDD = 2;
constexpr int32_t ROUTE_CM = 3;
constexpr int32_t ROUTE_STARTD = 4;
constexpr int32_t ROUTE_STARTER = 5;
constexpr int32_t ROUTE_MASTER = 9;
