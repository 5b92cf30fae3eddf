#include "StepRoad.h"
#include "model/CkptRecords.h"
#include "trans/Commands.h"

#include "Schedd.h"
#include "ScheddTransactions.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/MachineStatusList.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/Usage.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "trans/MachineQueue.h"

namespace {

constexpr int32_t ROUTE_SCHEDD_KIND = 2;
constexpr int32_t ROUTE_CM_KIND = 3;
constexpr int32_t ROUTE_NODE_KIND = 4;
constexpr int kNodeStartAttempts = 3;
constexpr int kReportAttempts = 30;

int read_answer(QwStream& s, int& value) {
    s.decode();
    value = -1;
    return s.route(value) && s.skiprecord();
}

}  // namespace

// ---- the start order to a node ----

NodeStartOutbound::NodeStartOutbound(std::string step_id, int32_t dispatch, std::string machine)
    : OutboundTransAction(3, SOCKET_STREAM), step_id_(std::move(step_id)), machine_(std::move(machine)),
      dispatch_(dispatch) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_NODE_KIND);
}

NodeStartOutbound::~NodeStartOutbound() {
    // Not answered and not given up: dropped by its queue.  The step stays
    // running in the journal; the order is repeated after a restart.
    if (!done_)
        dprintfx(D_ALWAYS, "JOB_START: The start order of step %s to %s was dropped.\n", step_id_.c_str(),
                 machine_.c_str());
}

void NodeStartOutbound::finish(int answer) {
    if (done_) return;
    done_ = true;
    if (Schedd* d = Schedd::theSchedd) d->node_answer(step_id_, dispatch_, machine_, answer);
}

int NodeStartOutbound::enableRoute(Element* element) { return !step_ || element == step_ ? 1 : 0; }

void NodeStartOutbound::do_command() {
    Schedd* d = Schedd::theSchedd;
    Step* step = nullptr;
    Job* job = d ? d->node_job(step_id_, dispatch_, step) : nullptr;
    if (!job) {
        // The step ended (or was given back) while the order waited.
        dprintfx(D_FULLDEBUG, "JOB_START: Step %s no longer runs; its order to %s is dropped.\n", step_id_.c_str(),
                 machine_.c_str());
        done_ = true;
        status_ = 1;
        return;
    }
    QwStream& s = *stream_;
    s.encode();
    step_ = step;
    s.set_route_flag(JOB_START_ROUTE_FLAG);
    Element* e = job;
    status_ = e->route(s) && s.endofrecord(1);
    s.set_route_flag(0);
    step_ = nullptr;
    job->rel_ref("Schedd::node_job");
    if (!status_) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot send the start order of step %s to %s.\n", step_id_.c_str(),
                 machine_.c_str());
        return;
    }
    int answer = -1;
    if (!read_answer(s, answer)) {
        dprintfx(D_ALWAYS, "JOB_START: No answer from %s to the start order of step %s.\n", machine_.c_str(),
                 step_id_.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "JOB_START: %s answered %d to the start order of step %s.\n", machine_.c_str(), answer,
             step_id_.c_str());
    finish(answer);
}

OutboundTransAction::_reinit_rc NodeStartOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    if (attempts < kNodeStartAttempts && d && !d->stopping()) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "JOB_START: The node daemon on %s cannot be reached for step %s.\n", machine_.c_str(),
             step_id_.c_str());
    // A daemon on its way down keeps the step: after its restart the order
    // is repeated.
    if (d && d->stopping()) done_ = true;
    finish(-100);
    return REINIT_GIVE_UP;
}

void NodeStartOutbound::cancel() {
    // Cancelled only when the daemon's queues close: the step stays running
    // in the journal and its order is repeated after a restart.
    done_ = true;
}

int NodeStartOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

// ---- the kill order ----

NodeKillOutbound::NodeKillOutbound(std::string step_id)
    : OutboundTransAction(53, SOCKET_STREAM), step_id_(std::move(step_id)) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_NODE_KIND);
}

void NodeKillOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    string id(step_id_.c_str());
    status_ = s.route(id) && s.endofrecord(1);
    int answer = -1;
    if (status_) status_ = read_answer(s, answer);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send the kill order of step %s to its node.\n", step_id_.c_str());
    else
        dprintfx(D_FULLDEBUG, "Kill order for step %s answered %d.\n", step_id_.c_str(), answer);
}

OutboundTransAction::_reinit_rc NodeKillOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    return attempts < kNodeStartAttempts && d && !d->stopping() ? REINIT_RETRY : REINIT_GIVE_UP;
}

int NodeKillOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

// ---- the preempt and resume orders ----

NodePreemptOutbound::NodePreemptOutbound(int32_t code, std::string step_id)
    : OutboundTransAction(code, SOCKET_STREAM), step_id_(std::move(step_id)) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_NODE_KIND);
}

void NodePreemptOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    string id(step_id_.c_str());
    // The node answers with the step's status report, not on this stream.
    status_ = s.route(id) && s.endofrecord(1);
    const char* what = command_ == 95 ? "preempt" : "resume";
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send the %s order of step %s to its node.\n", what, step_id_.c_str());
    else
        dprintfx(D_FULLDEBUG, "The %s order of step %s was sent to its node.\n", what, step_id_.c_str());
}

OutboundTransAction::_reinit_rc NodePreemptOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    return attempts < kNodeStartAttempts && d && !d->stopping() ? REINIT_RETRY : REINIT_GIVE_UP;
}

int NodePreemptOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

NodeExtendWallClockOutbound::NodeExtendWallClockOutbound(std::string step_id, int64_t seconds, int hard, int soft)
    : OutboundTransAction(35, SOCKET_STREAM), step_id_(std::move(step_id)), seconds_(seconds), hard_(hard),
      soft_(soft) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_NODE_KIND);
}

void NodeExtendWallClockOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    string id(step_id_.c_str());
    status_ = s.route(id) && s.route(seconds_) && s.route(hard_) && s.route(soft_) && s.endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send the wall-clock extension of step %s to its node.\n", step_id_.c_str());
    else
        dprintfx(D_FULLDEBUG, "The wall-clock extension of step %s was sent to its node.\n", step_id_.c_str());
}

OutboundTransAction::_reinit_rc NodeExtendWallClockOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    return attempts < kNodeStartAttempts && d && !d->stopping() ? REINIT_RETRY : REINIT_GIVE_UP;
}

int NodeExtendWallClockOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

// ---- step reports to the central manager ----

StepReportOutbound::StepReportOutbound(int32_t code, std::string step_id, int32_t dispatch, std::string machine,
                                       int32_t completion)
    : OutboundTransAction(code, SOCKET_STREAM), step_id_(std::move(step_id)), machine_(std::move(machine)),
      dispatch_(dispatch), completion_(completion) {
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

StepReportOutbound::StepReportOutbound(std::string step_id, int32_t dispatch, std::string machine, int32_t cause,
                                       std::string reason)
    : StepReportOutbound(REPORT_REJECTED, std::move(step_id), dispatch, std::move(machine)) {
    cause_ = cause;
    reason_ = std::move(reason);
}

void StepReportOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    string id(step_id_.c_str());
    int ok = s.route(id);
    if (ok && command_ != REPORT_STARTING && command_ != REPORT_PREEMPTED && command_ != REPORT_RESUMED)
        ok = s.route(dispatch_);
    if (ok && command_ == REPORT_REJECTED) {
        string m(machine_.c_str()), reason(reason_.c_str());
        int32_t cause = cause_;
        ok = s.route(m) && s.route(cause) && s.route(reason);
    }
    if (ok && command_ == REPORT_COMPLETED) ok = s.route(completion_);
    ok = ok && s.endofrecord(1);
    int answer = -1;
    if (ok) ok = read_answer(s, answer);
    status_ = ok;
    if (!ok)
        dprintfx(D_ALWAYS, "Cannot send the report %d of step %s to the central manager.\n", command_,
                 step_id_.c_str());
    else
        dprintfx(D_FULLDEBUG, "Report %d of step %s taken by the central manager.\n", command_, step_id_.c_str());
}

OutboundTransAction::_reinit_rc StepReportOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    return attempts < kReportAttempts && d && !d->stopping() ? REINIT_RETRY : REINIT_GIVE_UP;
}

int StepReportOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

CkptUpdateRelayOutbound::CkptUpdateRelayOutbound(CkptUpdateData* update)
    : OutboundTransAction(93, SOCKET_STREAM), update_(update) {
    update_->get_ref("CkptUpdateRelayOutbound");
    set_origin(ROUTE_SCHEDD_KIND);
    set_destination(ROUTE_CM_KIND);
}

CkptUpdateRelayOutbound::~CkptUpdateRelayOutbound() { update_->rel_ref("CkptUpdateRelayOutbound"); }

void CkptUpdateRelayOutbound::do_command() {
    QwStream& s = *stream_;
    s.encode();
    Element* e = update_;
    status_ = e->route(s) && s.endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send the checkpoint update of step %s to the central manager.\n",
                 update_->stepId.chars());
}

OutboundTransAction::_reinit_rc CkptUpdateRelayOutbound::reInit(int attempts) {
    Schedd* d = Schedd::theSchedd;
    return attempts < kReportAttempts && d && !d->stopping() ? REINIT_RETRY : REINIT_GIVE_UP;
}

int CkptUpdateRelayOutbound::set_thread_control() {
    Thread::loseControl();
    return 1;
}

// ---- a node's status report ----

namespace {

// Only a daemon of the cluster reports on steps: a TCP peer that proved
// the cluster key.
bool from_cluster_daemon(const NetConnection* c, const char* what) {
    if (c && c->validated && c->kind() == Socket::STREAM_INET) return true;
    dprintfx(D_ALWAYS, "%s: report from %s refused: the peer is not a daemon of this cluster.\n", what,
             c ? c->peer_text.chars() : "an unknown peer");
    return false;
}

// The record after a status report: a DispatchUsage (one reference for
// the caller), or null when the record is empty or holds something else.
// The stream is left at the next record either way.
DispatchUsage* read_usage(QwStream& s, const string& id, const NetConnection& c) {
    DispatchUsage* usage = nullptr;
    int32_t code = 0;
    // An empty record has no type code to read; another record than a
    // usage is skipped.
    if (Element::route_type_code(s, code)) {
        if (code == QW_DISPATCH_USAGE) {
            usage = new DispatchUsage;
            usage->get_ref("NodeStatusInbound");
            if (!Element::route_decode_value(s, usage, code)) {
                dprintfx(D_ALWAYS, "JOB_STATUS: the usage of step %s from %s could not be read; the report is taken "
                                   "without it.\n",
                         id.chars(), c.peer_text.chars());
                usage->rel_ref("NodeStatusInbound");
                usage = nullptr;
            }
        }
    }
    s.skiprecord();
    return usage;
}

// What a node daemon's reports share: only a cluster daemon sends them,
// they run without the process-wide control lock, and each reads a step
// id (with the dispatch time for a status report) and the Status record.
class NodeReportInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;

protected:
    // The report's Status, with one reference, and the stream at the record
    // after it; null (logged, the transaction failed) when the peer may not
    // report or the record cannot be read.
    Status* read_report(const char* what, string& id, int32_t* dispatch) {
        const NetConnection* c = connection();
        if (!from_cluster_daemon(c, what)) {
            status_ = 0;
            return nullptr;
        }
        QwStream& s = *stream_;
        s.decode();
        Element* e = nullptr;
        const int ok = s.route(id) && (!dispatch || s.route(*dispatch)) && Element::route_decode(s, e);
        Status* st = ok ? dynamic_cast<Status*>(e) : nullptr;
        if (!st) {
            if (e) Element::discard(e);
            dprintfx(D_ALWAYS, "%s: a report from %s could not be read.\n", what, c->peer_text.chars());
            status_ = 0;
            return nullptr;
        }
        st->get_ref("NodeReportInbound");
        s.skiprecord();
        return st;
    }
    const NetConnection* connection() const { return static_cast<const NetConnection*>(context()); }
    void answer(int value) {
        stream_->encode();
        status_ = stream_->route(value) && stream_->endofrecord(1);
    }
};

// A node's accounting record (60): the step id, then its Status on that
// machine with the step's usage; answered 1, or -1 when the step does not
// run here.
class NodeAccountingInbound : public NodeReportInbound {
public:
    using NodeReportInbound::NodeReportInbound;
    void do_command() override {
        string id;
        Status* st = read_report("ACCT_UPDATE", id, nullptr);
        if (!st) return;
        const int value = Schedd::theSchedd->node_accounting(id.chars(), *st);
        st->rel_ref("NodeReportInbound");
        answer(value);
    }
};

// A node's status report (63): the step id, the dispatch time and the
// Status, then a second record with the step's usage on that machine (or
// nothing from a node that sends none).
class NodeStatusInbound : public NodeReportInbound {
public:
    using NodeReportInbound::NodeReportInbound;
    void do_command() override {
        string id;
        int32_t dispatch = 0;
        Status* st = read_report("JOB_STATUS", id, &dispatch);
        if (!st) return;
        DispatchUsage* usage = read_usage(*stream_, id, *connection());
        const int value = Schedd::theSchedd->node_status(id.chars(), dispatch, *st, usage);
        if (usage) usage->rel_ref("NodeStatusInbound");
        st->rel_ref("NodeReportInbound");
        answer(value);
    }
};

// The node tree's reports from its top node (158 status, 160 accounting):
// the step id (158: and its dispatch time), then its machines, each with
// its Status (an accounting one carrying the usage), end of record (158:
// and an empty record).  Each machine's status is taken as that machine's
// own report would be.  Answered 1, or -1 when none of it was taken (the
// step does not run here, or no machine of the list is the step's).
template <int Code>
class NodeTreeReportInbound : public NodeReportInbound {
public:
    using NodeReportInbound::NodeReportInbound;
    void do_command() override {
        const char* what = Code == 158 ? "H_STATUS_RECEIVE" : "H_ACCT_RECEIVE";
        const NetConnection* c = connection();
        if (!from_cluster_daemon(c, what)) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        string id;
        int32_t dispatch = 0;
        // The machines only name the statuses' machines: none enters the
        // daemon's machine index.
        MachineStatusSet list;
        list.set_locate(MachineStatusSet::LOCATE_PRIVATE);
        const int read = s.route(id) && (Code != 158 || s.route(dispatch)) && list.route(s);
        if (!read) {
            dprintfx(D_ALWAYS, "%s: a report from %s could not be read.\n", what, c->peer_text.chars());
            status_ = 0;
            return;
        }
        s.skiprecord();
        if (Code == 158) {
            int none = 0;
            s.route(none);
            s.skiprecord();
        }
        int value = -1;
        MachineStatusSet::cursor_t at = nullptr;
        while (auto* a = list.list().next(at)) {
            const Status& st = *a->attribute;
            const int taken = Code == 158 ? Schedd::theSchedd->node_status(id.chars(), dispatch, st, st.dispatchUsage())
                                          : Schedd::theSchedd->node_accounting(id.chars(), st);
            if (taken > 0) value = 1;
        }
        answer(value);
    }
};

// A checkpoint update from a step's node (93): the update record;
// answered 1 taken, -1 the step does not run here, 0 not kept.
class NodeCkptUpdateInbound : public NodeReportInbound {
public:
    using NodeReportInbound::NodeReportInbound;
    void do_command() override {
        const NetConnection* c = connection();
        if (!from_cluster_daemon(c, "CkptUpdate")) {
            status_ = 0;
            return;
        }
        QwStream& s = *stream_;
        s.decode();
        Element* e = nullptr;
        CkptUpdateData* update = Element::route_decode(s, e) ? dynamic_cast<CkptUpdateData*>(e) : nullptr;
        if (!update) {
            if (e) Element::discard(e);
            dprintfx(D_ALWAYS, "CkptUpdate: an update from %s could not be read.\n", c->peer_text.chars());
            status_ = 0;
            return;
        }
        update->get_ref("NodeCkptUpdateInbound");
        s.skiprecord();
        const int value = Schedd::theSchedd->checkpoint_update(update);
        update->rel_ref("NodeCkptUpdateInbound");
        answer(value);
    }
};

}  // namespace

void register_step_road_commands(Schedd& p) {
    p.registerCommand(93, "CkptUpdate", &CommandDriver<NodeCkptUpdateInbound>::run);
    p.registerCommand(63, "JobStatus", &CommandDriver<NodeStatusInbound>::run);
    p.registerCommand(60, "AcctUpdate", &CommandDriver<NodeAccountingInbound>::run);
    p.registerCommand(158, "HierarchicalStatusCmd", &CommandDriver<NodeTreeReportInbound<158>>::run);
    p.registerCommand(160, "HierarchicalAcctCmd", &CommandDriver<NodeTreeReportInbound<160>>::run);
}
