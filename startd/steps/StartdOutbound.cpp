/*
 * Builds the requests that the node daemon sends to the central manager, the master daemon and a
 * step's starter. A constructor fixes the request's code and route, do_command writes the record
 * and leaves the outcome in status_, and reInit decides after a failure between another try and
 * giving up. Orders tied to a step hold a reference on its job, and a failed one falls back on the
 * starter table. The ask of code 75 hands its outcome to a thread of its own, which takes the
 * shutdown, status and step locks itself. The shutdown notice instead wakes a waiter through
 * ShutdownSync.
 */
#include "steps/StartdOutbound.h"

#include <cerrno>

#include <chrono>
#include <memory>
#include <mutex>

#include "thread/LockTrace.h"
#include "thread/Thread.h"

#include "steps/StartdNode.h"
#include "steps/StartdStep.h"
#include "log/Debug.h"
#include "stream/NetStream.h"

// No mutex is taken here: held means that released_ is false, so a wait begun before the notice is
// settled blocks.
ShutdownSync::ShutdownSync() : released_(false) {
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, %d shared locks\n",
             "void Startd::shutdown()", "Held Exclusive", 0);
}

void ShutdownSync::release(const char* who) {
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", who, "shutdown_sync",
             "Held Exclusive", 0);
    // The flag changes under the mutex the waiter tests it under, so a release between the
    // waiter's test and its sleep is not lost. Nothing sets the flag back.
    std::lock_guard<std::mutex> lk(m_);
    released_ = true;
    cv_.notify_all();
}

int ShutdownSync::wait(int milliseconds) {
    std::unique_lock<std::mutex> lk(m_);
    // The predicate covers spurious wakeups and a release that came before the wait. With 5000 and
    // no release this gives 0 after five seconds; already released, it gives 1 at once.
    return cv_.wait_for(lk, std::chrono::milliseconds(milliseconds), [this] { return released_; }) ? 1 : 0;
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(ShutdownSync* sync)
    : OutboundTransAction(27, SOCKET_STREAM), sync_(sync), released_(false) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_CM);
}

void StartdShutdownOutboundTransaction::release(const char* who) {
    // The sending, the failure and the cancel can each get here for one notice; the first alone
    // passes on to the sync.
    if (released_ || !sync_) return;
    released_ = true;
    sync_->release(who);
}

void StartdShutdownOutboundTransaction::do_command() {
    status_ = stream_->endofrecord(1);
    // A failed send leaves the sync held; reInit or cancel releases it then.
    if (status_) release("virtual void StartdShutdownOutboundTransaction::do_command()");
}

OutboundTransAction::_reinit_rc StartdShutdownOutboundTransaction::reInit(int) {
    release("virtual OutboundTransAction::_reinit_rc StartdShutdownOutboundTransaction::reInit(int)");
    return REINIT_GIVE_UP;
}

void StartdShutdownOutboundTransaction::cancel() {
    release("virtual void StartdShutdownOutboundTransaction::cancel()");
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cmName)
    : OutboundTransAction(66, SOCKET_STREAM), cm_name_(cmName) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_MASTER);
}

void CMtimeoutOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->route(cm_name_);
    // The record is ended only after the name went out, so a failure of either step stays in
    // status_.
    if (status_) status_ = stream_->endofrecord(1);
}

StartdStepLimitOutboundTransaction::StartdStepLimitOutboundTransaction(int32_t kind, const string& stepId)
    : OutboundTransAction(90, SOCKET_STREAM), kind_(kind), step_id_(stepId) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_CM);
}

void StartdStepLimitOutboundTransaction::do_command() {
    QwStream& s = *stream_;
    s.encode();
    string id = step_id_;
    int32_t kind = kind_;
    // The chain stops at the first failure, so the record is not ended after a field that could
    // not be sent.
    status_ = s.route(id) && s.route(kind) && s.endofrecord(1);
    if (!status_) return;
    s.decode();
    // The value answered is not looked at; that it arrived, and the rest of the record could be
    // skipped, makes the request a success.
    int32_t ack = 0;
    status_ = s.route(ack) && s.skiprecord();
}

PreemptOutboundTransaction::PreemptOutboundTransaction() : OutboundTransAction(95, SOCKET_STREAM) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
}
void PreemptOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }
// The count belongs to this one transaction, and the attempt number passed in is ignored.
OutboundTransAction::_reinit_rc PreemptOutboundTransaction::reInit(int) { return retry_.next(); }

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction() : OutboundTransAction(96, SOCKET_STREAM) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
}
void UnpreemptOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }
OutboundTransAction::_reinit_rc UnpreemptOutboundTransaction::reInit(int) { return retry_.next(); }

StartdOutboundTransaction::StartdOutboundTransaction(int32_t code, SocketType type, StartdStep* step)
    : OutboundTransAction(code, type), step_(step) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
    // The reference is on the job, because the step can go when its job does. A null step is
    // logged and takes none.
    step_job_get_ref(step_, "StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*)",
                     __LINE__);
}

int StartdOutboundTransaction::set_thread_control() { return Thread::loseControl(); }
int PreemptOutboundTransaction::set_thread_control() { return Thread::loseControl(); }
int UnpreemptOutboundTransaction::set_thread_control() { return Thread::loseControl(); }

StartdOutboundTransaction::~StartdOutboundTransaction() {
    // Balances the constructor's reference; the step may be gone once this returns.
    step_job_rel_ref(step_, "virtual StartdOutboundTransaction::~StartdOutboundTransaction()", __LINE__);
}

namespace {

// Null while no process object lives; the callers then skip the table and still give up the order.
StarterTable* node_starters() {
    StartdNode* d = StartdNode::theNode;
    return d ? &d->starters() : nullptr;
}

}  // namespace

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(64, SOCKET_STREAM, step) {}

void InitiateExecOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }

OutboundTransAction::_reinit_rc InitiateExecOutboundTransaction::reInit(int) {
    // The first failure is final, so a step whose starter cannot be told to start does not stay
    // waiting for it.
    dprintfx(D_STARTD, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
             step_ ? step_->id().chars() : "");
    if (StarterTable* t = node_starters()) t->vacate_order(step_);
    return REINIT_GIVE_UP;
}

PingOutboundTransaction::PingOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(75, SOCKET_STREAM, step), ends_at_ask_(step ? step->ends_reported.load() : 0) {}

namespace {

// Handed to the follow-up thread, which frees it and gives back the job reference; the transaction
// may be gone by then.
struct PingFollowUp {
    StartdStep* step;  // with a job reference
    bool answered;
    int32_t ends_at_ask;
};

bool shutting_down(StartdNode& d, const char* who) {
    // The lock covers the read alone, so the answer may be out of date on return. act_on_unreached
    // holds the lock across its work instead.
    read_lock(d.shutdownLock(), who, "shutdown_lock");
    const bool going = d.shuttingDown() != 0;
    release_lock(d.shutdownLock(), who, "shutdown_lock");
    return going;
}

// Whether the step's end went out since the ask was made: the starter's
// own report came first, and nothing is sent again.
bool ended_since(const PingFollowUp& f) {
    // With 0 at the ask, a count still 0 means no end went out, and 1 means that one did.
    if (f.step->ends_reported.load() == f.ends_at_ask) return false;
    dprintfx(D_STARTD, "Step %s: its end was reported before the ask of its starter was over; nothing is sent again.\n",
             f.step->id().chars());
    return true;
}

// The step's status sent on again, unless a collection of its subtree is
// asked again instead or its end went out meanwhile.
void send_status_again(const PingFollowUp& f) {
    StartdStep& step = *f.step;
    if (ended_since(f)) return;
    int recollecting = 0;
    {
        // This lock is dropped before the status lock is taken, so the two are not held together
        // here.
        std::lock_guard<std::mutex> lk(step.hier.lock);
        recollecting = reCollectHierStatus(step);
    }
    if (recollecting) return;
    step.statusLock().p();
    // Tested a second time, now under the status lock, since the end may have gone out while the
    // subtree was looked at.
    if (!ended_since(f)) {
        dprintfx(D_STARTD, "Step %s: status %s is sent on again after the ask of its starter.\n", step.id().chars(),
                 Status::stateName(step.statusCode()));
        step.processStatus();
    }
    step.statusLock().v();
}

// The starter could not be reached: an ended step's status is sent on
// again, a running one gets a recovery starter unless it has one.
void act_on_unreached(StartdNode& d, const PingFollowUp& f, const char* who) {
    StartdStep& step = *f.step;
    // Both answers are read under one hold of the lock, which is released before send_status_again
    // takes it itself.
    step.statusLock().p();
    const bool ended = ended_since(f);
    const bool terminal = step.isTerminated();
    step.statusLock().v();
    if (ended) return;
    if (terminal) {
        send_status_again(f);
        return;
    }
    // Held for reading until the recovery starter is spawned, so a shutdown that needs this lock
    // for writing cannot begin in between.
    read_lock(d.shutdownLock(), who, "shutdown_lock");
    if (!d.shuttingDown()) {
        step.lockStep();
        // recover_starter expects the step locked, and sets F_RECOVERY once its starter runs,
        // which keeps a second one from being spawned here.
        if (!(step.Flags & StartdStep::F_RECOVERY)) step.recover_starter();
        step.unlockStep();
    }
    release_lock(d.shutdownLock(), who, "shutdown_lock");
}

void ping_follow_up(void* arg) {
    static const char* const who = "void PingOutboundTransaction::follow_up(bool)";
    std::unique_ptr<PingFollowUp> f(static_cast<PingFollowUp*>(arg));
    if (StartdNode* d = StartdNode::theNode) {
        if (!f->answered) act_on_unreached(*d, *f, who);
        else if (!shutting_down(*d, who)) send_status_again(*f);
    }
    // Released last, after the final use of the step, and also when there was no process object to
    // act with.
    step_job_rel_ref(f->step, who, __LINE__);
}

}  // namespace

void PingOutboundTransaction::follow_up(bool answered) {
    if (!step_) return;
    // The thread needs a reference of its own, as the transaction's goes with its destructor,
    // possibly before the thread runs.
    step_job_get_ref(step_, "void PingOutboundTransaction::follow_up(bool)", __LINE__);
    auto* f = new PingFollowUp{step_, answered, ends_at_ask_};
    if (Thread::start(Thread::default_attrs, &ping_follow_up, f, 0, "Ping Follow Up") < 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot start a thread to act on the ask of its starter.\n", step_->id().chars());
        // No thread took them over, so the reference and the block are given back here.
        step_job_rel_ref(step_, "void PingOutboundTransaction::follow_up(bool)", __LINE__);
        delete f;
    }
}

void PingOutboundTransaction::do_command() {
    QwStream& s = *stream_;
    s.encode();
    status_ = s.endofrecord(1);
    // A failed send or a missing answer starts no follow-up here; that one comes from reInit.
    if (!status_) return;
    s.decode();
    int32_t answer = -1;
    status_ = s.route(answer) && s.skiprecord();
    if (!status_) return;
    dprintfx(D_STARTD, "Step %s: its starter answered the ask (%d).\n", step_ ? step_->id().chars() : "",
             static_cast<int>(answer));
    follow_up(true);
}

OutboundTransAction::_reinit_rc PingOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "Cannot reach the starter of step %s; the ask is given up.\n", step_ ? step_->id().chars() : "");
    follow_up(false);
    return REINIT_GIVE_UP;
}

SendMasterPortOutboundTransaction::SendMasterPortOutboundTransaction(StartdStep* step, int32_t port,
                                                                     const string& host)
    : StartdOutboundTransaction(163, SOCKET_STREAM, step), port_(port), host_(host) {}

void SendMasterPortOutboundTransaction::do_command() {
    static const char* const who = "virtual void SendMasterPortOutboundTransaction::do_command()";
    QwStream& s = *stream_;
    s.encode();
    dprintfx(D_STARTD, "%s: Sending Master port to Starter.\n", who);
    // Port and host are tested one by one so that the log tells which failed; the starter has to
    // read them in this order.
    if (!s.route(port_)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", who, errno);
        status_ = 0;
        return;
    }
    if (!s.route(host_)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", who, errno);
        status_ = 0;
        return;
    }
    status_ = s.endofrecord(1);
}

OutboundTransAction::_reinit_rc SendMasterPortOutboundTransaction::reInit(int) {
    dprintfx(D_STARTD, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
             step_ ? step_->id().chars() : "");
    if (StarterTable* t = node_starters()) t->vacate_order(step_);
    return REINIT_GIVE_UP;
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(89, SOCKET_STREAM, step) {}

void CompleteJobOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }

OutboundTransAction::_reinit_rc CompleteJobOutboundTransaction::reInit(int) {
    if (step_) {
        string id = step_->id();
        // Unlike the start and master port orders, which vacate, a lost complete order ends the
        // step, and by its id.
        if (StarterTable* t = node_starters()) t->terminate_job(0, id);
    }
    return REINIT_GIVE_UP;
}
