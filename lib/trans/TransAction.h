// Transactions: one request on the wire.
//
// TransAction is the base of every request.  It is reference counted: the
// count starts at 0, every holder takes a reference with get_ref and gives
// it back with rel_ref, and the release that brings the count to 0 deletes
// the transaction.  Its status word is 1 while the transaction's stream
// operations succeed and 0 once one of them failed; handlers store the
// result of each stream operation there.
//
// InboundTransAction is a request this process received: the command
// driver (trans/CommandDriver.h) builds one on the request's stream and
// runs it.  OutboundTransAction is a request this process sends: it is put
// on the target's MachineQueue (trans/MachineQueue.h), whose thread
// connects, writes the command code and runs the transaction's do_command,
// which sends the request's records, ends the record and reads the answer.
//
// Executing a transaction: reExecute() runs do_command once and answers 1
// when the transaction is complete.  A do_command that has more to do calls
// execute_again(); reExecute then answers 0 and its caller runs it again.
// Before each run reExecute calls set_thread_control(), which by default
// gains the process-wide control lock; transactions that may run beside
// the scheduler override it to give the lock up.  Whoever executes a
// transaction gives the control lock up afterwards (Thread::loseControl),
// so a thread never keeps it between requests.
//
// While do_command runs, the executing thread's transaction slot
// (Thread::current()->transaction()) holds the transaction as the
// RouteRequest (record/RouteRequest.h) the records it routes ask, through
// which Machine::peer_of_calling_thread() finds the peer's machine record.
// No other code should store anything else in that slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "model/TransActionCounter.h"
#include "record/RouteRequest.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class Element;
class Machine;
class MachineQueue;
class QwStream;

// The kind of socket a transaction travels on.
enum SocketType { SOCKET_DGRAM = 0, SOCKET_STREAM = 1 };

// The value that stands in place of the peer's machine record when the
// peer of a request failed validation.  It has the top bit set, so it is
// negative when read as a signed word; it is never dereferenced.
inline Machine* const VALIDATION_FAILED = reinterpret_cast<Machine*>(
    static_cast<std::uintptr_t>(1) << (sizeof(std::uintptr_t) * 8 - 1));

// True for the validation-failure marker (any machine value that is
// negative as a signed word).
inline bool is_validation_failure(const Machine* machine) {
    return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(machine)) < 0;
}

// True when machine is a real machine record (neither null nor the
// validation-failure marker).
inline bool is_machine(const Machine* machine) {
    return machine != nullptr && !is_validation_failure(machine);
}

// Adds one to the given count kind of machine's transaction counter;
// nothing for a null machine or the validation-failure marker.
void count_transaction(Machine* machine, TransActionCounter::countType kind);

// RouteRequest is the first and only base: the transaction and the route
// request it is share one address, as the thread's slot holds it.
class TransAction : public RouteRequest {
public:
    TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;
    ~TransAction() override;

    // Whether an element may be routed for this transaction.
    int enableRoute(Element* element) override = 0;
    // The peer's protocol version as the transaction knows it (its
    // machine's last known version); 0 when unknown.
    virtual int remoteVersion();
    // Called before every run of do_command: gains the process-wide control
    // lock and answers Thread::gainControl's result.
    virtual int set_thread_control();
    // The specification numbers this transaction routes; null: none.
    Vector<int>* specificationVector() override;
    // The peer's machine record; null when the transaction has none (or
    // its peer failed validation).
    Machine* peer_machine() override;
    // The last known version of peer_machine(); empty when there is none.
    std::optional<int> peer_version() override;
    // Adds one to the reference count under the transaction's lock and
    // answers the new count.  The label is not used.
    virtual int get_ref(const char* label);
    // Subtracts one under the lock and answers the new count.  A count of 0
    // deletes the transaction; a count below 0 logs the transaction's kind
    // and aborts the process.  The label is not used.
    virtual int rel_ref(const char* label);
    // The reference count, read without the lock (it may be stale by the
    // time the caller looks at it).
    virtual int display_ref();
    // The route-flag word of the transaction.
    virtual uint32_t routeFlag() = 0;
    // The transaction's work.
    virtual void do_command() = 0;
    // Called once when an execution starts and once when it is complete.
    virtual void log_trans_start();
    virtual void log_trans_end();

    // Runs do_command once (see the top of this file); 1 when complete.
    int reExecute();

    int32_t status() const { return status_; }
    void set_status(int32_t status) { status_ = status; }

    // The transaction's class name, as log lines show it.
    string type_name() const;

protected:
    // Asks for one more run of do_command (see reExecute).
    void execute_again() { again_ = true; }

    int32_t status_;

private:
    Semaphore lock_;
    std::atomic<int32_t> ref_count_;
    bool started_;
    bool again_;
};

class InboundTransAction : public TransAction {
public:
    // Keeps the stream and the machine value; uses neither.  machine may be
    // the validation-failure marker.
    InboundTransAction(QwStream& stream, Machine* machine);
    ~InboundTransAction() override;

    // Answers 1.
    int enableRoute(Element* element) override;
    // The route-flag word kept in the request's stream.
    uint32_t routeFlag() override;
    int remoteVersion() override;
    Machine* peer_machine() override;

    // Nonzero refuses the request before it runs; by default nothing is
    // refused.
    virtual int commandFilter();
    // Runs instead of the transaction when the peer failed validation: by
    // default it sets the status to 1, writes nothing and answers 1.
    virtual int validateFailure();
    // 1 when the requester (the authenticated peer host, i.e. the name of
    // the peer's machine record) is one of names, else 0.  A null or empty
    // list, and a request without a machine record, match nobody.
    virtual int admin_match(Vector<string>* names);

    QwStream* stream() const { return stream_; }
    Machine* machine() const { return machine_; }
    // The caller's context; null until the command driver stores it.
    void* context() const { return context_; }
    void set_context(void* context) { context_ = context; }

protected:
    QwStream* stream_;
    Machine* machine_;
    void* context_;
};

// A request of a command or of the programming interface.
class QwUserCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    ~QwUserCommand() override;

    // Answers 0: nothing is refused here; derived commands check
    // permissions themselves.
    int commandFilter() override;
};

class OutboundTransAction : public TransAction {
public:
    // The retry decision after a failed attempt.
    enum _reinit_rc { REINIT_GIVE_UP = 0, REINIT_RETRY = 1 };

    // A request with the given command code, sent over a socket of the
    // given type.  Origin and destination start at 0.
    OutboundTransAction(int32_t command, SocketType type);
    ~OutboundTransAction() override;

    // Answers 1.
    int enableRoute(Element* element) override;
    // Origin in bits 28-31, destination in bits 24-27, command code in bits
    // 0-23; each keeps only its low bits.
    uint32_t routeFlag() override;
    int remoteVersion() override;
    Machine* peer_machine() override;

    // Runs the transaction on stream, which the queue has connected and on
    // which it has written the command code: keeps the stream, puts the
    // transaction's route flag on it, executes the transaction until it is
    // complete, takes the route flag off again and answers the status.
    virtual int executeCommand(QwStream* stream);
    // The queue has taken the transaction (it keeps the queue).
    virtual void enqueued(MachineQueue* queue);
    // The queue has let the transaction go, sent or not.
    virtual void dequeued();
    // A failed transaction stays queued for another attempt.
    virtual void requeue();
    // The queue is about to run the transaction.
    virtual void start();
    // Asks the queue to drop the transaction instead of sending it; a run
    // already under way is not interrupted.
    virtual void purge();
    // The queue gave the transaction up without sending it (too many
    // failed attempts, or the queue shut down).  Does nothing by default.
    virtual void cancel();
    // Asked after a failed attempt (attempts: the failed attempts so far):
    // REINIT_RETRY tries again, REINIT_GIVE_UP drops the transaction.  By
    // default a transaction is tried again.
    virtual _reinit_rc reInit(int attempts);

    int32_t command() const { return command_; }
    SocketType socket_type() const { return socket_type_; }
    // The stream of the run under way; null outside a run.
    QwStream* stream() const { return stream_; }
    int32_t origin() const { return origin_; }
    void set_origin(int32_t origin) { origin_ = origin; }
    int32_t destination() const { return destination_; }
    void set_destination(int32_t destination) { destination_ = destination; }
    // The queue holding the transaction, and the machine it was queued
    // for; null when not queued.
    MachineQueue* queue() const { return queue_; }
    Machine* machine() const { return machine_; }
    void set_machine(Machine* machine) { machine_ = machine; }
    bool purged() const { return purged_.load(std::memory_order_acquire); }

protected:
    int32_t command_;
    QwStream* stream_;
    int32_t origin_;
    int32_t destination_;

private:
    SocketType socket_type_;
    MachineQueue* queue_;
    Machine* machine_;
    std::atomic<bool> purged_;
};
