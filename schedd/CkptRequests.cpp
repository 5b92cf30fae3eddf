/*
 * Turns a local user's checkpoint request into an order to the step's node and reports the outcome
 * back. CkptRequestInbound::do_command decodes the request, adds a Waiter if the requester wants
 * the outcome, and calls Schedd::ckpt_order, which checks the step and the requester and queues a
 * NodeCkptOrderOutbound. The serving thread then sleeps in CkptWaiters::wait until settle is
 * called for that step id, the daemon stops or the time runs out. Waiters are matched by step id
 * alone and share one mutex and one condition variable. A Waiter has to be added before its order
 * is queued.
 */
#include "CkptRequests.h"

#include <algorithm>

#include "RemoteCommands.h"
#include "Schedd.h"
#include "ScheddTransactions.h"
#include "cmd/JobControl.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/CkptRecords.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "security/PeerCred.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

constexpr int32_t ROUTE_SCHEDD_KIND = 2;
constexpr int32_t ROUTE_NODE_KIND = 4;
constexpr int kNodeOrderAttempts = 3;

// An empty user name or a cluster that is not configured yields false, so nobody counts as
// administrator then. Of the lookup's results, 1 alone means yes.
bool is_administrator(const std::string& user) {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || user.empty()) return false;
    return qw_user_is_administrator(string(user.c_str()), nullptr, c) == 1;
}

}  // namespace

// ---- the requesters that wait ----

std::shared_ptr<CkptWaiters::Waiter> CkptWaiters::add(const std::string& step) {
    auto w = std::make_shared<Waiter>();
    w->step = step;
    std::lock_guard<std::mutex> lk(m_);
    // After stop() a new waiter is handed out already done, with its initial outcome, and stays
    // off the list, so wait() returns at once and the stopping daemon is not held up for the full
    // bound.
    if (stopped_) w->done = true;
    else waiting_.emplace(step, w);
    return w;
}

// Marks the step's waiters done and takes them off the list under one lock, so the first outcome
// stands: a second settle for the same step finds nobody and changes nothing. With two requesters
// waiting on one step, both get the same outcome and message. The map gives up its share of each
// Waiter here, while the waiting thread keeps its own.
void CkptWaiters::settle(const std::string& step, int32_t outcome, const std::string& message) {
    std::lock_guard<std::mutex> lk(m_);
    auto range = waiting_.equal_range(step);
    if (range.first == range.second) return;
    for (auto it = range.first; it != range.second; ++it) {
        it->second->done = true;
        it->second->outcome = outcome;
        it->second->message = message;
    }
    waiting_.erase(range.first, range.second);
    // The waiters of different steps sleep on the same condition variable, so all are woken; a
    // thread whose own done flag is still false goes back to sleep for the rest of its bound.
    cv_.notify_all();
}

void CkptWaiters::wait(const std::shared_ptr<Waiter>& w, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lk(m_);
    // The flag is tested under m_ before the first sleep, so an outcome that was settled between
    // add() and wait() is not missed.
    cv_.wait_for(lk, bound, [&] { return w->done; });
    if (w->done) return;
    // Time ran out with no outcome. Just this entry is removed, found by its pointer, because
    // other requesters may still wait on the same step. Once wait() returns, w is off the list and
    // settle() cannot reach it, which is why the caller may read outcome and message without the
    // lock.
    auto range = waiting_.equal_range(w->step);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == w) {
            waiting_.erase(it);
            break;
        }
    w->done = true;
    w->outcome = CKPT_OUTCOME_UNKNOWN;
}

void CkptWaiters::stop() {
    std::lock_guard<std::mutex> lk(m_);
    // Set under the same lock that add() takes, so a requester is either on the list and woken
    // below or sees the flag and does not wait.
    stopped_ = true;
    for (auto& e : waiting_) {
        e.second->done = true;
        e.second->outcome = CKPT_OUTCOME_UNKNOWN;
    }
    waiting_.clear();
    cv_.notify_all();
}

std::size_t CkptWaiters::waiting() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiting_.size();
}

// ---- the order to the node ----

NodeCkptOrderOutbound::NodeCkptOrderOutbound(CkptOrderParms* order)
    : OutboundTransAction(CKPT_REQUEST_COMMAND, SOCKET_STREAM), order_(order) {
    // The transaction holds its own reference until its destructor, since ckpt_order drops its
    // reference right after queueing while the send may still be to come.
    order_->get_ref("NodeCkptOrderOutbound");
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_NODE_KIND);
}

NodeCkptOrderOutbound::~NodeCkptOrderOutbound() { order_->rel_ref("NodeCkptOrderOutbound"); }

// Ends the order for good and tells the step's waiters, who would otherwise sleep until their time
// ran out. Both reInit and cancel lead here; reported_ lets the first call alone log and settle,
// so a later call cannot fail waiters that a newer request for the step has added.
void NodeCkptOrderOutbound::failed() {
    if (reported_) return;
    reported_ = true;
    const std::string step = order_->stepId.chars();
    dprintfx(D_ALWAYS, "The checkpoint order of step %s could not be sent to its node.\n", step.c_str());
    if (Schedd* d = Schedd::theSchedd)
        d->ckpt_waiters().settle(step, CKPT_OUTCOME_FAILED,
                                 "The checkpoint order of job step " + step + " could not be sent to its node.");
}

void NodeCkptOrderOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    Element* e = order_;
    // A failed send just leaves status_ at 0 here. The waiters are not told yet, because reInit
    // may still ask for another attempt.
    status_ = e->route(s) && s.endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send the checkpoint order of step %s to its node.\n", order_->stepId.chars());
    else
        dprintfx(D_FULLDEBUG, "The checkpoint order of step %s was sent to its node.\n", order_->stepId.chars());
}

OutboundTransAction::_reinit_rc NodeCkptOrderOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    // With a limit of 3, attempts of 0 to 2 ask for a retry and 3 gives up. A stopping daemon
    // gives up at once, whatever the count.
    if (attempts < kNodeOrderAttempts && d && !d->stopping()) return REINIT_RETRY;
    failed();
    return REINIT_GIVE_UP;
}

int NodeCkptOrderOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

void NodeCkptOrderOutbound::cancel() { failed(); }

// ---- the user hold after a checkpoint ----

namespace {

constexpr int32_t kHoldCommand = 40;
// How long the requester's credential stands for the hold request.
constexpr int32_t kHoldCredentialSeconds = 120;
// How long the hold waits for the central manager's answer.
constexpr int kHoldAnswerWaitS = 120;

}  // namespace

// Asks the central manager for a user hold in the requester's name and, once it is granted,
// vacates the step. Blocks the calling thread until the answer comes or the wait ends. Returns 0,
// or -1 with why filled in; on success why is left as the caller passed it.
int Schedd::ckpt_hold(const std::string& step_id, const std::string& requester, uint32_t uid, std::string& why) {
    std::string reason;
    const std::string cred = credential_text(clusterKey(), requester, uid, host_, kHoldCredentialSeconds, reason);
    if (cred.empty()) {
        why = "Job step " + step_id + " was checkpointed but cannot be put on user hold: " + reason + ".";
        return -1;
    }
    auto* parms = new QwHoldParms(0);
    // This reference keeps parms alive while it is filled and handed to the transaction; it is
    // released once the request is queued.
    parms->get_ref("Schedd::ckpt_hold");
    parms->holdType = QW_HOLD_USER;
    parms->stepList.insert(string(step_id.c_str()));
    auto outcome = std::make_shared<UserRequestOutcome>();
    queueNegotiator(new UserRequestOutbound(kHoldCommand, parms, cred, outcome));
    parms->rel_ref("Schedd::ckpt_hold");
    const RemoteAnswer got = outcome->wait(std::chrono::seconds(kHoldAnswerWaitS));
    // Two different failures: relayed other than 1 means that no answer was had, and got.reason
    // tells why; a nonzero answer is a refusal. Either way the function returns before
    // terminate_step, so a step that could not be held is not vacated.
    if (got.relayed != 1 || got.answer != 0) {
        why = "Job step " + step_id + " was checkpointed but not put on user hold: " +
              (got.relayed != 1 ? got.reason : std::string("the central manager refused the hold")) + ".";
        return -1;
    }
    // Held at the central manager: vacated now, it stays queued on hold.
    terminate_step(step_id, 1, requester);
    return 0;
}

// ---- the daemon's part ----

int Schedd::ckpt_order(const std::string& step_id, const std::string& requester, int action, std::string& why) {
    std::string machine;
    {
        // The lock covers the look at jobs_ and runs_. The machine's name is copied out so that
        // the lock is released before the order is built and queued.
        std::lock_guard<std::mutex> lk(queue_mutex_);
        int32_t number = 0;
        int index = 0;
        auto job = parse_step_id(step_id, number, index) ? jobs_.find(number) : jobs_.end();
        // An id that cannot be parsed ends up here too, through jobs_.end(). For a job with two
        // step states, indices 0 and 1 pass and 2 is unknown; a negative index turns into a huge
        // unsigned value and is refused as well.
        if (job == jobs_.end() || static_cast<std::size_t>(index) >= job->second.step_states.size()) {
            why = "Job step " + step_id + " is not known to the scheduling daemon on " + host_ + ".";
            return CKPT_ANSWER_NOT_KNOWN;
        }
        // Ownership is compared first, so the administrator lookup runs just for requesters who
        // are not the owner.
        if (requester.empty() || (requester != job->second.owner() && !is_administrator(requester))) {
            why = "The checkpoint of job step " + step_id + " can only be asked for by its owner or a Queuewright "
                  "administrator.";
            return -1;
        }
        auto run = runs_.find(step_id);
        // A run with a terminate_mode of 0 or more is already being ended and counts as not
        // running. The test for empty machines also makes the front() below valid.
        if (run == runs_.end() || run->second.machines.empty() || run->second.terminate_mode >= 0) {
            why = "Request to checkpoint job step " + step_id + " is ignored because the job step is not running.";
            return -1;
        }
        machine = run->second.machines.front();
    }
    auto* order = new CkptOrderParms;
    order->get_ref("Schedd::ckpt_order");
    order->stepId = step_id.c_str();
    order->reportHost = host_.c_str();
    order->kind = CkptOrderParms::KIND_CKPT;
    static const char* const after[] = {"to go on", "to be removed", "to go on user hold"};
    dprintfx(D_ALWAYS, "Step %s: checkpoint asked for by %s (the step %s after it), ordered on %s.\n",
             step_id.c_str(), requester.c_str(), after[action >= 0 && action <= 2 ? action : 0], machine.c_str());
    queue_node(machine, new NodeCkptOrderOutbound(order));
    order->rel_ref("Schedd::ckpt_order");
    return 0;
}

namespace {

class CkptRequestInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // The request may wait long for the node; it must not hold up the
    // central manager's orders meanwhile.
    int set_thread_control() override {
        Thread::loseControl();
        return 1;
    }
    void do_command() override;

private:
    // Writes one answer as a record of its own, value before text. A waiting requester gets two of
    // these on the same stream, so the direction is set to encoding each time.
    int reply(int32_t value, const std::string& text) {
        QwStream& s = *stream_;
        s.encode();
        string t(text.c_str());
        return s.route(value) && s.route(t) && s.endofrecord(1);
    }
};

void CkptRequestInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    QwStream& s = *stream_;
    dprintfx(D_PERF, "@@@ CkptRequest\n");
    // Who asks: the user the kernel names on the Unix socket.  A peer over
    // TCP holds the cluster key but names no user.
    if (!c || !c->has_peer_cred || c->peer_cred.user.empty()) {
        dprintfx(D_ALWAYS, "Checkpoint request from %s refused: the requesting user is not known.\n",
                 c ? c->peer_text.chars() : "an unknown peer");
        s.decode();
        s.skiprecord();
        status_ = reply(-1, "A checkpoint request is taken only from a user of the scheduling daemon's machine.");
        return;
    }
    const std::string requester = c->peer_cred.user.chars();
    const uint32_t requester_uid = c->peer_cred.uid;
    s.decode();
    Element* e = nullptr;
    int32_t action = -1, wait = -1;
    int ok = Element::route_decode(s, e);
    // The decoder may deliver a record of another type. The cast then gives null and the element
    // is discarded, whereas a fitting one is held by reference until the step id has been copied.
    CkptOrderParms* order = ok ? dynamic_cast<CkptOrderParms*>(e) : nullptr;
    if (order) order->get_ref("CkptRequestInbound");
    else if (e) Element::discard(e);
    // Fields are read in wire order: the record, action, wait, end of record. An action of 3 or a
    // wait of 2 is treated like an unreadable request: status_ becomes 0 and no answer is written.
    ok = order && s.route(action) && s.route(wait) && s.skiprecord() && action >= 0 && action <= 2 &&
         (wait == 0 || wait == 1);
    if (!ok) {
        dprintfx(D_ALWAYS, "Checkpoint request from %s could not be read.\n", requester.c_str());
        if (order) order->rel_ref("CkptRequestInbound");
        status_ = 0;
        return;
    }
    const std::string step = order->stepId.chars();
    order->rel_ref("CkptRequestInbound");
    Schedd& d = *Schedd::theSchedd;
    // Waiting before the order goes: its outcome cannot come too early.
    std::shared_ptr<CkptWaiters::Waiter> w = wait ? d.ckpt_waiters().add(step) : nullptr;
    std::string why;
    if (const int refused = d.ckpt_order(step, requester, action, why)) {
        if (w) d.ckpt_waiters().settle(step, CKPT_OUTCOME_FAILED, why);
        dprintfx(D_ALWAYS, "Checkpoint request of %s for step %s refused: %s\n", requester.c_str(), step.c_str(),
                 why.c_str());
        status_ = reply(refused == CKPT_ANSWER_NOT_KNOWN ? CKPT_ANSWER_NOT_KNOWN : -1, why);
        return;
    }
    // First answer: the order is queued. A requester that does not wait is finished here.
    status_ = reply(0, std::string());
    if (!w) return;
    d.ckpt_waiters().wait(w, std::chrono::seconds(CKPT_REQUEST_WAIT_S));
    int32_t outcome = w->outcome;
    std::string message = w->message;
    // Removal and hold need a checkpoint that was taken. After a failure or an unknown outcome the
    // step is left alone, so work is not thrown away without a checkpoint known to cover it.
    if (outcome == CKPT_OUTCOME_TAKEN && action == 1) {
        dprintfx(D_ALWAYS, "Step %s is removed after its checkpoint, as %s asked.\n", step.c_str(), requester.c_str());
        d.terminate_step(step, 0, requester);
    } else if (outcome == CKPT_OUTCOME_TAKEN && action == 2) {
        dprintfx(D_ALWAYS, "Step %s goes on user hold after its checkpoint, as %s asked.\n", step.c_str(),
                 requester.c_str());
        // message doubles as the reason: a failed hold overwrites it and turns the outcome into a
        // failure, although the checkpoint itself was taken.
        if (d.ckpt_hold(step, requester, requester_uid, message) != 0) {
            dprintfx(D_ALWAYS, "%s\n", message.c_str());
            outcome = CKPT_OUTCOME_FAILED;
        }
    }
    // The second answer is sent just if the first went out. The removal or hold above does not
    // depend on that, so it happens even if the requester has gone.
    if (status_) status_ = reply(outcome, message);
}

}  // namespace

// The command is also opened to local users; do_command still insists on a peer whose user the
// kernel has named.
void register_ckpt_request_command(Schedd& p) {
    p.registerCommand(CKPT_REQUEST_COMMAND, "CkptRequest", &CommandDriver<CkptRequestInbound>::run);
    p.commandTable()->open_to_local_users(CKPT_REQUEST_COMMAND);
}
