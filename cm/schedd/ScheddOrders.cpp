#include "schedd/ScheddOrders.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/CentralManager.h"
#include "state/Intake.h"
#include "core/MachineQueues.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/ClassRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "thread/Thread.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/Status.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

RepeatedRefusals::RepeatedRefusals(int interval_s, std::size_t most_keys)
    : interval_s_(interval_s), most_keys_(most_keys) {}

bool RepeatedRefusals::take(const std::string& key, int& more, int& seconds, int64_t now_s) {
    if (now_s < 0)
        now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    std::lock_guard<std::mutex> hold(m_);
    more = 0;
    seconds = 0;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Beyond the keys followed, every refusal counts under one.
        const std::string k = entries_.size() < most_keys_ ? key : std::string();
        it = entries_.find(k);
        if (it == entries_.end()) {
            entries_[k] = Entry{now_s, 0};
            return true;
        }
    }
    Entry& e = it->second;
    if (now_s - e.opened < interval_s_) {
        ++e.suppressed;
        return false;
    }
    more = e.suppressed;
    seconds = static_cast<int>(now_s - e.opened);
    e = Entry{now_s, 0};
    return true;
}

void RepeatedRefusals::reset() {
    std::lock_guard<std::mutex> hold(m_);
    entries_.clear();
}

RepeatedRefusals& start_refusals() {
    static RepeatedRefusals kept;
    return kept;
}

namespace {

// The route word of the start order (origin 3, destination 2, code 3).
constexpr uint32_t JOB_START_ROUTE = 0x32000003;

// The common end of an order with data: the record is ended and the
// daemon's integer answer read; anything but 1 fails the exchange.
void finish_data_order(int32_t& status, QwStream& s, const char* name, const string& target) {
    if (status) status = s.endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", name, target.chars());
        return;
    }
    int ack = -1;
    status = read_order_ack(s, ack);
    if (!status) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", name, target.chars());
        return;
    }
    if (ack != 1) status = 0;
}

// The step's machines travel with the start order as its machine-status
// list (one Status per machine, by name): the scheduling daemon forwards
// the order to the node daemon of each of them.
// A step placed by blocking or packing gives each machine a count of its
// own (its first node's instances there, one task each): it goes with the
// machine's status so that the machine runs as many.
void add_machine_status(cmStep* st) {
    // A step placed again may stand on other machines: the list is this
    // dispatch's.
    st->machineStatus.clearList();
    Node* first = nullptr;
    if (st->stepVars() && st->stepVars()->blockingKind != 0) {
        ContextList<Node>::cursor_t nc = nullptr;
        first = st->nodes.list().next(nc);
    }
    const int per_instance = first ? std::max(1, static_cast<int>(first->initiatorCount(0))) : 0;
    for (int i = 0; st->run_mach && i < st->run_mach_count && i < st->run_mach_slots; ++i) {
        cmMachine* m = st->run_mach[i];
        if (!m || st->getMachineStatus(m->name())) continue;
        Status* status = new Status(m->name());
        Node::MachineList::cursor_t mc = nullptr;
        if (first && first->machines.find(*m, mc) && mc->elem->attribute)
            status->tasks = mc->elem->attribute->count * per_instance;
        ContextList<Status>::cursor_t c = nullptr;
        st->machineStatus.insert_last(status, c);
    }
}

// The step's switch tables travel with the start order: for each machine
// the step stands on, one table per switch adapter and protocol with the
// windows its usages hold there (-1 for a usage that names none; the
// node's adapter picks a free window for it).  Usages on adapters that are
// not switch adapters make none.
void add_switch_tables(cmStep* st) {
    std::vector<Step::SwitchTableEntry> tables;
    std::map<std::string, std::size_t> index;  // "machine adapter protocol"
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = st->nodes.list().next(nc))
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            QwMachine* m = link->elem ? link->elem->object : nullptr;
            NodeMachineUsage* usage = link->elem ? link->elem->attribute : nullptr;
            if (!m || !usage) continue;
            for (QwAdapterUsage* u : usage->adapters) {
                QwAdapter* a = u ? m->adapter_named(u->adapter_name) : nullptr;
                if (!a || !a->isType(QW_SWITCH_ADAPTER)) continue;
                const std::string key = std::string(m->name().chars()) + '\n' + u->adapter_name.chars() + '\n' +
                                        u->protocol.chars();
                auto at = index.find(key);
                if (at == index.end()) {
                    at = index.emplace(key, tables.size()).first;
                    tables.push_back(Step::SwitchTableEntry{m->name(), u->adapter_name, u->protocol, {}});
                }
                tables[at->second].windows.push_back(u->window >= 0 ? u->window : -1);
            }
        }
    if (tables.empty() && !st->extrasMade()) return;
    st->extras().switch_tables = std::move(tables);
}

}  // namespace

// ---- the requester's wait ----

void OrderAcks::expect() {
    std::lock_guard<std::mutex> hold(m_);
    ++expected_;
    ++pending_;
}

void OrderAcks::told(bool acknowledged) {
    std::lock_guard<std::mutex> hold(m_);
    if (pending_ > 0) --pending_;
    if (!acknowledged) failed_ = true;
    cv_.notify_all();
}

bool OrderAcks::wait_all(int timeout_ms) {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return pending_ == 0 || failed_; });
    return pending_ == 0 && !failed_;
}

bool OrderAcks::any() const {
    std::lock_guard<std::mutex> hold(m_);
    return expected_ > 0;
}

// ---- the base ----

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep* step)
    : OutboundTransAction(code, type), step_(step) {
    if (step_) step_->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    // An order that never reached the queue, or was dropped from it.
    tell();
    if (step_) step_->rel_ref(nullptr);
}

void OutboundStepTransAction::answer_to(std::shared_ptr<OrderAcks> acks) {
    acks_ = std::move(acks);
    if (acks_) acks_->expect();
}

void OutboundStepTransAction::tell() {
    if (!acks_) return;
    acks_->told(acknowledged_);
    acks_.reset();
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
    OutboundTransAction::enqueued(q);
    if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (step_) step_->dequeued(this);
    // Sent or given up: the requester hears which.
    tell();
    OutboundTransAction::dequeued();
}

string OutboundStepTransAction::target_name() const { return order_target(*this); }

// ---- the start order ----

void JobStartCommand::do_command() {
    if (!stream_ || !step_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = target_name();
    cmStep* st = step_;
    dprintfx(D_FULLDEBUG, "Sent JOB_START (%d) for %s\n", command_, st->id().chars());

    st->contextLock();
    st->sched().job_key_text = string(st->jobKey);
    st->ckptgridAddPrxPmdAdapterInfo();
    add_machine_status(st);
    add_switch_tables(st);
    string id = st->id();
    if (status_) status_ = s.route(id);
    s.set_route_flag(JOB_START_ROUTE);
    if (status_) status_ = st->route(s);
    s.set_route_flag(0);
    st->contextUnLock();

    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send JOB_START command to schedd on %s\n", target.chars());
        return;
    }
    status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send JOB_START command to schedd on %s\n", target.chars());
        return;
    }
    int ack = -1;
    status_ = read_order_ack(s, ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving JOB_START ack from %s\n", target.chars());
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from JOB_START for %s\n", ack, id.chars());
    if (ack != 1) {
        // A daemon that refuses the step does not leave it Pending with its
        // machines held: it is placed again.
        // While the daemon's cause lasts (a full spool) every cycle places
        // the step again and is refused again: the line is written once per
        // interval, with the count of the others.
        int more = 0, seconds = 0;
        if (start_refusals().take(target.chars(), more, seconds)) {
            if (more > 0)
                dprintfx(D_ALWAYS,
                         "JOB_START: %d more start order(s) were refused by the schedd on %s in the last %d seconds.\n",
                         more, target.chars(), seconds);
            dprintfx(D_ALWAYS, "JOB_START: Job %s was refused by the schedd on %s; it goes back to the idle queue.\n",
                     id.chars(), target.chars());
        }
        return_to_idle("JobStartCommand::do_command");
        return;
    }
    // The dispatch cycle reads the steps' states under "Update Queues": the
    // change is made under it too.  The control lock is not needed for it
    // and is given up first, so that requests do not wait while a long
    // cycle holds the queues.
    Thread::loseControl();
    cm* c = cm::thecm;
    const bool take = c && !queues_held_by_this_thread();
    if (take) lock_queues(*c, "JobStartCommand::do_command");
    st->contextLock();
    if (st->state == Step::PENDING) change_step_state(st, Step::STARTING);
    st->contextUnLock();
    if (take) unlock_queues(*c, "JobStartCommand::do_command");
}

// A step whose start order will not reach its scheduling daemon is not
// left Pending: it goes back to the idle queues and a dispatch cycle is
// asked for.
void JobStartCommand::return_to_idle(const char* who) {
    cmStep* st = step_;
    cm* c = cm::thecm;
    if (!c) return;
    const bool take = !queues_held_by_this_thread();
    if (take) lock_queues(*c, who);
    st->contextLock();
    if (st->state == Step::PENDING) {
        c->dequeue_step(st);
        out_of_user_queues(*c, st);
        change_step_state(st, Step::IDLE);
        add_to_user(*c, st);
        c->manage_wallclock(st);
        c->enqueue_step(st);
        st->dispatched(0);
        c->request_cycle(CycleRequest::post, who);
    } else {
        dprintfx(D_ALWAYS, "Step not pending when JobStart command aborted.\n");
    }
    st->contextUnLock();
    if (take) unlock_queues(*c, who);
}

OutboundTransAction::_reinit_rc JobStartCommand::reInit(int) {
    cmStep* st = step_;
    cmMachine* m = st ? dynamic_cast<cmMachine*>(st->schedd_machine) : nullptr;
    if (!m) return REINIT_GIVE_UP;
    const char* mname = m->name().chars();
    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in JobStartCommand::reInit\n", mname);
    m->machine_lock.pr();
    dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in JobStartCommand::reInit\n", mname);
    const bool up = m->flag(cmMachine::SCHEDD_UP);
    m->machine_lock.v();
    if (up) {
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in JobStartCommand::reInit\n\n",
                 mname);
        dprintfx(D_ALWAYS, "JOB_START: Job %s retrying on %s.\n", st->id().chars(), mname);
        retried_ = true;
        return REINIT_RETRY;
    }
    dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in JobStartCommand::reInit\n", mname);
    dprintfx(D_ALWAYS,
             "JOB_START: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be retried.\n",
             st->id().chars(), mname);
    return_to_idle("JobStartCommand::reInit");
    return REINIT_GIVE_UP;
}

void JobStartCommand::cancel() {
    OutboundStepTransAction::cancel();
    // Only an order that was tried and retried is given up here; one that
    // never left the queue ends with the process.
    if (!step_ || !retried_) return;
    dprintfx(D_ALWAYS, "JOB_START: Job %s was not sent to its schedd; it goes back to the idle queue.\n",
             step_->id().chars());
    return_to_idle("JobStartCommand::cancel");
}

// ---- not run ----

JobNotRunCommand::JobNotRunCommand(cmStep* step) : OutboundTransAction(65, SOCKET_STREAM) {
    if (!step) return;
    step_id_ = step->id();
    messages_ = step->getMessages();
}

void JobNotRunCommand::do_command() {
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = order_target(*this);
    dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", command_, step_id_.chars());
    if (status_) status_ = s.route(step_id_);
    if (status_) status_ = s.route(messages_);
    finish_data_order(status_, s, "JOB_NOTRUN", target);
}

// ---- a duplicate remote job ----

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id,
                                                                                         Machine* schedd)
    : OutboundTransAction(148, SOCKET_STREAM), job_id_(job_id) {
    if (is_machine(schedd)) machine_name_ = schedd->name();
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    static const char* const who = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
    status_ = 0;
    if (!stream_) return;
    QwStream& s = *stream_;
    s.encode();
    if (!(s.route(job_id_) && s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", who, machine_name_.chars());
        return;
    }
    int ack = -1;
    if (!read_order_ack(s, ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", who, machine_name_.chars());
        return;
    }
    status_ = ack == 1 ? 1 : 0;
}

OutboundTransAction::_reinit_rc RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
    static const char* const who =
        "virtual OutboundTransAction::_reinit_rc RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)";
    ++retries_;
    if (retries_ <= kRetryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", who, job_id_.chars(),
             machine_name_.chars());
    return REINIT_GIVE_UP;
}

// ---- priority ----

void JobPrioCommand::do_command() {
    if (!stream_ || !step_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = target_name();
    string id = step_->id();
    dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", command_, id.chars());
    if (status_) status_ = s.route(id);
    step_->contextReadLock();
    int prio = step_->prio;
    if (status_) status_ = s.route(prio);
    step_->contextUnLock();
    finish_data_order(status_, s, "JOB_PRIO", target);
    if (status_) acknowledged();
}

// ---- hold and favour flags ----

void JobFlagsCommand::do_command() {
    if (!stream_ || !step_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = target_name();
    string id = step_->id();
    const int version = remoteVersion();
    dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", command_, id.chars());
    if (status_) status_ = s.route(id);
    step_->contextReadLock();
    int flags = step_->_flags & FLAGS_SENT;
    dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.chars());
    if (status_) status_ = s.route(flags);
    if (version > 159) {
        int held = step_->userHoldTime;
        int since = step_->userHoldStart;
        if (status_) status_ = s.route(held);
        if (status_) status_ = s.route(since);
    }
    if (version > 160) {
        int system_since = step_->systemHoldStart;
        if (status_) status_ = s.route(system_since);
    }
    step_->contextUnLock();
    finish_data_order(status_, s, "JOB_FLAGS", target);
    if (status_) acknowledged();
}

// ---- machines down ----

MachineDownCommand::MachineDownCommand(cmStep* step, Vector<string> machines)
    : OutboundStepTransAction(2, SOCKET_STREAM, step), machines_(std::move(machines)) {
    if (step) step_id_ = step->id();
}

void MachineDownCommand::do_command() {
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = target_name();
    dprintfx(D_FULLDEBUG, "Sent MachineDown (%d) for %s\n", command_, step_id_.chars());
    if (status_) {
        Element* id = Element::allocate_string(step_id_);
        status_ = id->route(s);
        id->deallocate();
    }
    if (status_) {
        Element* names = Element::allocate_array(QW_STRING, &machines_, 0);
        status_ = names ? names->route(s) : 0;
        if (names) names->deallocate();
    }
    if (status_) status_ = s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", target.chars());
        return;
    }
    int ack = -1;
    status_ = read_order_ack(s, ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", target.chars());
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", ack, step_id_.chars());
}

// ---- terminate ----

JobTerminateCommand::JobTerminateCommand(cmStep* step, const string& requester, int mode)
    : OutboundStepTransAction(133, SOCKET_STREAM, step), mode_(mode), requester_(requester) {}

void JobTerminateCommand::do_command() {
    if (!stream_ || !step_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    const string target = target_name();
    const char* name = order_name();
    step_->contextReadLock();
    string id = step_->id();
    dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", name, command_, id.chars(), requester_.chars());
    step_->contextUnLock();
    if (status_) status_ = s.route(id);
    if (status_) status_ = s.route(requester_);
    int mode = mode_;
    if (status_) status_ = s.route(mode);
    finish_data_order(status_, s, name, target);
    if (status_) acknowledged();
}

// ---- queuing ----

int queue_order_on(OutboundTransAction* order, Machine* schedd, bool address) {
    if (!order) return 0;
    if (address) address_to_schedd(*order);
    cmMachine* m = is_machine(schedd) ? dynamic_cast<cmMachine*>(schedd) : nullptr;
    MachineQueue* q = m ? schedd_queue(m) : nullptr;
    if (!q) {
        // Nobody else holds the order: taking and giving back one
        // reference deletes it.
        order->get_ref(nullptr);
        order->rel_ref(nullptr);
        return 0;
    }
    return q->enQueue(order, m);
}

int queue_step_order(OutboundTransAction* order, cmStep* step) {
    return queue_order_on(order, step ? step->schedd_machine : nullptr);
}

int queue_step_order(OutboundStepTransAction* order, cmStep* step, const std::shared_ptr<OrderAcks>& acks) {
    if (order) order->answer_to(acks);
    return queue_step_order(order, step);
}

