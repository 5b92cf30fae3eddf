// Orders about single steps that the central manager sends to the
// scheduling daemon owning the step: start (3), not run (65), priority (5),
// hold and favour flags (4), machines down (2) and terminate (133).
//
// The deciding code builds the order and queues it on the scheduling-daemon
// queue of the step's daemon machine (queue_step_order); it never waits for
// it.  The queue's thread connects, writes the command code and runs
// do_command, which sends the order's fields, ends the record and reads one
// integer acknowledgement.  A failed exchange leaves the status 0 and writes
// one D_ALWAYS line naming the daemon's machine.
//
// Every order but the not-run notice holds one reference on its step for as
// long as it lives, and is registered among the step's active transactions
// while it is queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/DaemonTransactions.h"
#include "stream/Vector.h"
#include "trans/TransAction.h"
#include "util/QwString.h"

// A refusal that repeats while its cause lasts (a scheduling daemon that
// refuses start orders on a full spool, each dispatch cycle): per key, the
// first in an interval is told in full and the others counted; take
// answers true for one to tell, with more the count since the last told
// and seconds its span.  At most most_keys keys are followed; the others
// count under one.
class RepeatedRefusals {
public:
    explicit RepeatedRefusals(int interval_s = 60, std::size_t most_keys = 1024);
    // now_s: seconds of the monotonic clock (negative: now).
    bool take(const std::string& key, int& more, int& seconds, int64_t now_s = -1);
    // Forgets every key (a test's fresh start).
    void reset();

private:
    struct Entry {
        int64_t opened = 0;
        int suppressed = 0;
    };
    int interval_s_;
    std::size_t most_keys_;
    std::mutex m_;
    std::map<std::string, Entry> entries_;
};
// The start orders' refusals.
RepeatedRefusals& start_refusals();

// The orders a command's request sent, for a requester who is answered
// only once they are durable: each order tells once, when its scheduling
// daemon acknowledged it (it journals such an order before it answers) or
// when it was let go without that.
class OrderAcks {
public:
    // One more order to hear of; before it is queued.
    void expect();
    void told(bool acknowledged);
    // True when every order expected was acknowledged; false when one was
    // not, or when the time ran out first.
    bool wait_all(int timeout_ms);
    bool any() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int expected_ = 0;
    int pending_ = 0;
    bool failed_ = false;
};

class cmMachine;
class QwStream;
class cmStep;
class Machine;
class MachineQueue;

class OutboundStepTransAction : public OutboundTransAction {
public:
    // Takes one reference on step (which may be null).
    OutboundStepTransAction(int code, SocketType type, cmStep* step);
    ~OutboundStepTransAction() override;

    // Registers the order with its step (after the library's bookkeeping) /
    // removes it again (before it).
    void enqueued(MachineQueue* q) override;
    void dequeued() override;

    cmStep* step() const { return step_; }

    // The order tells acks whether its scheduling daemon acknowledged it;
    // before it is queued.
    void answer_to(std::shared_ptr<OrderAcks> acks);

protected:
    // The name of the machine the order goes to, for messages.
    string target_name() const;
    // The scheduling daemon acknowledged the order.
    void acknowledged() { acknowledged_ = true; }

    cmStep* step_;

private:
    void tell();

    std::shared_ptr<OrderAcks> acks_;
    bool acknowledged_ = false;
};

// The start order of a dispatched step; a positive acknowledgement makes a
// Pending step Starting.
class JobStartCommand : public OutboundStepTransAction {
public:
    explicit JobStartCommand(cmStep* step) : OutboundStepTransAction(3, SOCKET_STREAM, step) {}
    void do_command() override;
    // Retries while the step's scheduling daemon is marked up; otherwise a
    // step still Pending goes back to the idle queues and a dispatch cycle
    // is asked for, and the order is dropped.
    _reinit_rc reInit(int attempts) override;
    // An order given up (retries spent, queue stopped) puts a step still
    // Pending back on the idle queues as well.
    void cancel() override;

private:
    void return_to_idle(const char* who);
    bool retried_ = false;
};

// Cancels a duplicate remote job (148): a job that another cluster sent
// under the id of a job queued here with another queue date.  Copies the
// id; tried again after a failed connection up to five times.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id, Machine* schedd);
    void do_command() override;
    _reinit_rc reInit(int) override;
    int retries() const { return retries_; }

private:
    string job_id_;
    string machine_name_;
    int retries_ = 0;
};

// A step will not run; its messages go with it.  Copies what it sends at
// construction and holds no reference on the step.
class JobNotRunCommand : public OutboundTransAction {
public:
    explicit JobNotRunCommand(cmStep* step);
    void do_command() override;

    const string& step_id() const { return step_id_; }
    const string& step_messages() const { return messages_; }

private:
    string step_id_;
    string messages_;
};

// The step's priority changed.
class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* step) : OutboundStepTransAction(5, SOCKET_STREAM, step) {}
    void do_command() override;
};

// The step's hold or favour flags changed.  Sends the flags word masked
// with FLAGS_SENT and, by the peer's protocol version, the hold times.
class JobFlagsCommand : public OutboundStepTransAction {
public:
    static constexpr int32_t FLAGS_SENT = 0x1ffd01f;
    explicit JobFlagsCommand(cmStep* step) : OutboundStepTransAction(4, SOCKET_STREAM, step) {}
    void do_command() override;
};

// Machines of a running step went down.  The acknowledgement is only
// logged.
class MachineDownCommand : public OutboundStepTransAction {
public:
    MachineDownCommand(cmStep* step, Vector<string> machines);
    void do_command() override;

private:
    string step_id_;
    Vector<string> machines_;
};

// Remove (mode 0) or vacate (any other mode) a step, on behalf of requester.
class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* step, const string& requester, int mode);
    void do_command() override;
    // "JOB_REMOVE" for mode 0, "JOB_VACATE" otherwise.
    const char* order_name() const { return mode_ ? "JOB_VACATE" : "JOB_REMOVE"; }

private:
    int32_t mode_;
    string requester_;
};

// Sets origin (central manager) and destination (scheduling daemon) and
// queues the order on the scheduling-daemon queue of the step's daemon
// machine.  Answers 1 when queued; 0 when the step has no daemon machine or
// the queue refused it (the order is then released).
int queue_step_order(OutboundTransAction* order, cmStep* step);
// The same for an order whose acknowledgement the requester waits for.
int queue_step_order(OutboundStepTransAction* order, cmStep* step, const std::shared_ptr<OrderAcks>& acks);

// Sets origin and destination and queues the order on the scheduling-daemon
// queue of schedd; the same answers as queue_step_order.
// With address false the order keeps the origin and destination kinds it
// was made with.
int queue_order_on(OutboundTransAction* order, Machine* schedd, bool address = true);

// Turns on the not-run notices of the daemon's outbound side, the intake's
// and the class queues' way of telling a scheduling daemon that a step will
// not run.
void install_schedd_orders();
