#include "orders/StartdCommands.h"

#include "model/RgxStat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "steps/StartdNode.h"
#include "orders/StartdMachineLink.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "config/Keywords.h"
#include "daemon/NetConnection.h"
#include "index/BTree.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/PerfData.h"
#include "model/RequestParms.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

StartdAdminSetup& startd_admin_setup() {
    static StartdAdminSetup setup;
    return setup;
}

int StartdAdminTransaction::commandFilter() {
    bool (*down)() = startd_admin_setup().shuttingDown;
    return down && down() ? 1 : 0;
}

int peer_may_administer(const InboundTransAction& t) {
    if (!is_machine(t.machine())) return 0;
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (!c || !c->validated) return 0;
    const StartdAdminSetup& setup = startd_admin_setup();
    if (c->has_peer_cred) {
        const uid_t uid = c->peer_cred.uid;
        if (uid == 0 || uid == ::geteuid()) return 1;
        if (c->peer_cred.user.empty()) return 0;
        for (int i = 0; i < setup.administrators.size(); ++i)
            if (strcmpx(setup.administrators[i].chars(), c->peer_cred.user.chars()) == 0) return 1;
        return 0;
    }
    if (c->kind() != Socket::STREAM_INET || c->peer_host.empty()) return 0;
    for (int i = 0; i < setup.admin_hosts.size(); ++i)
        if (stricmp(setup.admin_hosts[i].chars(), c->peer_host.chars()) == 0) return 1;
    return 0;
}

bool StartdAdminTransaction::authorised(const char* what) {
    if (peer_may_administer(*this)) return true;
    dprintfx(D_ALWAYS, "%s: request from %s refused: the peer may not administer this node.\n", what,
             is_machine(machine_) ? machine_->name().chars() : "an unknown peer");
    status_ = 0;
    return false;
}

namespace {

// A request record decoded from the stream, held (one reference) for the
// length of the request.
template <class R>
class RequestRecord {
public:
    RequestRecord() : record_(new R(0)) { record_->get_ref(nullptr); }
    ~RequestRecord() { record_->rel_ref(nullptr); }
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;
    // Decodes the record's wire form; 1, or 0 when the record cannot be
    // read whole.
    int decode(QwStream& stream) {
        stream.decode();
        Element* e = record_;
        return Element::route_decode(stream, e);
    }
    R* operator->() const { return record_; }

private:
    R* record_;
};

// Runs a node-wide order of the starter table, then re-advertises the
// state text the order changed.
void node_order(void (*order)(StarterTable&)) {
    const StartdAdminSetup& setup = startd_admin_setup();
    if (setup.starters) order(*setup.starters);
    if (setup.machine) setup.machine->initState();
}

}  // namespace

void DrainInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DrainStartd\n");
    if (!authorised("DrainStartd")) return;
    node_order([](StarterTable& t) { t.drain(0); });
}

void ResumeInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ ResumeStartd\n");
    if (!authorised("ResumeStartd")) return;
    node_order([](StarterTable& t) { t.resume(); });
}

void FlushInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ FlushStartd\n");
    if (!authorised("FlushStartd")) return;
    node_order([](StarterTable& t) { t.flush(); });
}

void SuspendInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ SuspendStartd\n");
    if (!authorised("SuspendStartd")) return;
    node_order([](StarterTable& t) { t.suspend(); });
}

namespace {

void class_order(QwStream* stream, StartdMachine* m, bool drain, int& status) {
    RequestRecord<CtlParms> parms;
    if (!parms.decode(*stream)) {
        dprintfx(D_ALWAYS, drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                 : "Startd: Cannot receive resume class parameters, command not executed.\n");
        status = 0;
        return;
    }
    stream->skiprecord();
    if (parms->strList.size() == 0) {
        dprintfx(D_ALWAYS, drain ? "Startd: No drain class list specified, command not executed.\n"
                                 : "Startd: No resume class list specified, command not executed.\n");
        return;
    }
    if (!m) return;
    Vector<string> classes(0, 5);
    for (int i = 0; i < parms->strList.size(); ++i) classes.insert(parms->strList[i]);
    if (drain) m->drain_class(classes);
    else m->resume_class(classes);
}

}  // namespace

void DrainClassInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DrainClass\n");
    if (!authorised("DrainClass")) return;
    class_order(stream_, node(), true, status_);
}

void ResumeClassInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ ResumeClass\n");
    if (!authorised("ResumeClass")) return;
    class_order(stream_, node(), false, status_);
}

void RequestUpdateInboundTransaction::do_command() {
    static const char* const fn = "virtual void RequestUpdateInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ SendContextCmd\n");
    StartdMachine* m = node();
    if (!m) return;
    m->readLock(fn);
    m->setChangebits();
    m->unlock(fn);
    if (StartdMachine::requestEarlyUpdate) StartdMachine::requestEarlyUpdate();
}

void VerifyActiveInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ VerifyStartdCmd\n");
    if (!authorised("VerifyStartdCmd")) return;
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    if (startd_admin_setup().verifySteps) startd_admin_setup().verifySteps();
}

void RmStartdFilesInboundTransaction::do_command() {
    string step_id;
    stream_->decode();
    if (!stream_->route(step_id)) {
        dprintfx(D_ALWAYS, "REMOVE_FILES: Cannot read step id\n");
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ RmStartdFilesTx stepid %s\n", step_id.chars());
    if (!authorised("RmStartdFilesTx")) return;
    if (startd_admin_setup().deleteStatusFiles) startd_admin_setup().deleteStatusFiles(step_id);
}

void RgxStatCommand::do_command() {
    dprintfx(D_FULLDEBUG, "RGX(RgxStatCommand): Processing RgxStatCommand.\n");
    dprintfx(D_PERF, "@@@ QueryRgxStatCmd\n");
    RequestRecord<QueryParms> parms;
    if (!parms.decode(*stream_)) {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Failure routing QueryParms.\n");
        status_ = 0;
        return;
    }
    stream_->skiprecord();
    int reply;
    RgxStat stat;
    if (parms->flags & 4) {
        StartdMachine* m = startd_admin_setup().machine;
        StarterTable* table = startd_admin_setup().starters;
        if (m && m->resourcesEnforced() && table) {
            // The statistics of the step asked for, from its processes.
            reply = RGX_STAT_NOT_RUNNING;
            if (parms->stepList.size() > 0) reply = table->workload(parms->stepList[0], stat);
            dprintfx(D_FULLDEBUG, "RGX(RgxStatCommand): Answering %d for step %s.\n", reply,
                     parms->stepList.size() > 0 ? parms->stepList[0].chars() : "");
        } else {
            reply = RGX_STAT_NOT_ENFORCED;
            dprintfx(D_FULLDEBUG, "RGX(RgxStatCommand): Resources are not enforced for this machine.\n");
        }
    } else {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Transaction not performed.\n");
        reply = RGX_STAT_BAD_QUERY;
    }
    stream_->encode();
    if (!stream_->route(reply) || (reply == RGX_STAT_OK && !stat.route(*stream_)) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "RGX(RgxStatCommand): Cannot send ack.\n");
        status_ = 0;
        return;
    }
    // An empty record follows the reply.
    stream_->endofrecord(1);
}

void XEventCommand::do_command() {
    dprintfx(D_PERF, "@@@ XEvent\n");
    dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Starting.\n");
    if (StartdNode* d = StartdNode::theNode) d->xEvent();
    dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Completed.\n");
}

void CMnotifyCommand::do_command() {
    static const char* const who = "virtual void CMnotifyCommand::do_command()";
    string cm_name;
    stream_->decode();
    if (!stream_->route(cm_name)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
        status_ = 0;
        return;
    }
    stream_->skiprecord();
    dprintfx(D_PERF, "@@@ CMnotifyStartd cm %s\n", cm_name.chars());
    // Only the node's own master daemon (or an administrator) may point the
    // node at another central manager.
    if (!authorised("CMnotifyStartd")) return;
    dprintfx(D_STARTD, "CM_NOTIFY: Received new central manager %s.\n", cm_name.chars());
    StartdNode* d = StartdNode::theNode;
    if (!d) return;
    // The request runs under the configuration lock held for read and the
    // control lock; the switch needs the configuration lock for write.  A
    // request that holds the configuration lock for read waits for the
    // control lock, so the control lock is given up first (the locks are
    // always taken configuration first), and the old central manager's
    // queues, which need it to end their exchange under way, get it too.
    const bool had_control = Thread::loseControl() != 0;
    d->configUnlock(who);
    d->configWriteLock(who);
    d->switchCentralManager(cm_name);
    d->configUnlock(who);
    // The old queues are stopped without the configuration lock: a shutdown
    // or another request waiting for the lock must not wait on a peer.
    d->stopRetiredQueues();
    d->configReadLock(who);
    if (had_control) Thread::gainControl();
    // The new central manager gets the adapters and a full machine update
    // at once.
    QwCluster* c = d->cluster();
    if (OutboundTransAction* report = make_adapter_report(d->machine(), c ? c->Sched_Type : 0, c ? c->PmptSupType : 0))
        d->queueCollector(report);
    mark_node_machine_changed(d->machine());
    d->requestUpdate();
}

void fill_performance_data(StartdPerfData& perf) {
    static const char* const who = "Startd::performanceDataRequest";
    // Every machine record the node keeps, each counted once: the machine
    // index and the peers of the node's connections.
    TransActionCounter total;
    std::set<Machine*> seen;
    Machine::for_each_by_name(who, [&](Machine* m) {
        if (seen.insert(m).second) total.accumData(m->transaction_counter());
    });
    if (NetProcess* p = NetProcess::theNetProcess) {
        for (Machine* m : p->peerMachines())
            if (m && seen.insert(m).second) total.accumData(m->transaction_counter());
    }
    perf.setTransactionCounts(total);

    if (StartdNode* d = StartdNode::theNode) {
        int32_t counts[6];
        d->jobCounts(counts);
        for (int i = 0; i < 6; ++i)
            if (int32_t* counter = perf.jobCounter(StartdPerfData::kJobStates[i])) *counter = counts[i];
    }
    if (StarterTable* t = startd_admin_setup().starters) t->setCurrentJobCounts(perf);
}

int performance_data_request(QwStream& stream) {
    StartdPerfData* perf = new StartdPerfData();
    perf->get_ref(nullptr);
    fill_performance_data(*perf);
    stream.encode();
    const int ok = perf->route(stream) && stream.endofrecord(1);
    perf->rel_ref(nullptr);
    return ok;
}

void DaemonInfoCommand::do_command() {
    dprintfx(D_PERF, "@@@ DaemonInfoCmd\n");
    RequestRecord<QueryParms> parms;
    if (!parms.decode(*stream_)) {
        dprintfx(D_ALWAYS, "DaemonInfoCommand: Failure routing QueryParms.\n");
        status_ = 0;
        return;
    }
    stream_->skiprecord();
    if (!(parms->flags & QueryParms::QUERY_PERF)) {
        dprintfx(D_ALWAYS, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
        dprintfx(D_ALWAYS, "DaemonInfoCommand: Transaction not performed.\n");
        return;
    }
    if (!performance_data_request(*stream_)) status_ = 0;
}

namespace {

// The route flag of a job answered to a job query: from the node daemon
// (4) to a client (1), command 31.
constexpr int32_t kQueryJobRouteFlag = 0x4100001F;
constexpr int kQueryJobEnd = 9;

// A process id from its decimal text; -1 when the text is not one.
int parse_pid(const string& text) {
    const char* s = text.chars();
    if (!s || !*s) return -1;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (*end != '\0' || v < 0 || v > 0x7fffffff) return -1;
    return static_cast<int>(v);
}

}  // namespace

void QueryJobInboundTransaction::do_command() {
    static const char* const who = "virtual void QueryJobInboundTransaction::do_command()";
    dprintfx(D_STARTD, "Startd received QUERY JOB command.\n");
    dprintfx(D_PERF, "@@@ queryJobs\n");
    std::vector<StartdStep*> answer;
    bool decoded = false;
    {
        RequestRecord<QueryParms> parms;
        decoded = parms.decode(*stream_) != 0;
        if (!decoded) {
            dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        } else {
            StarterTable* table = startd_admin_setup().starters;
            if (parms->flags == QueryParms::QUERY_STEPID) {
                for (int i = 0; i < parms->stepList.size(); ++i) {
                    dprintfx(D_STARTD, "QUERY: Starting QUERY_STEPID.\n");
                    dprintfx(D_STARTD, "QUERY: Looking for stepid %s.\n", parms->stepList[i].chars());
                    StartdStep* step = table ? table->getEntry(parms->stepList[i]) : nullptr;
                    if (step) {
                        dprintfx(D_STARTD, "QUERY: Found job %s.\n", step->id().chars());
                        answer.push_back(step);
                    }
                }
            } else if (parms->flags == QueryParms::QUERY_PROCID) {
                for (int i = 0; i < parms->procList.size(); ++i) {
                    dprintfx(D_STARTD, "QUERY: Starting QUERY_PROCID.\n");
                    const int pid = parse_pid(parms->procList[i]);
                    dprintfx(D_STARTD, "QUERY: Looking for pid %d.\n", pid);
                    // No step is found by process id on this platform.
                    if (StartdNode* d = StartdNode::theNode) (void)d->getStepFromPID(pid);
                }
            }
        }
    }

    // Let the reply go even when the request was not read whole: the
    // client waits for the ending integer.
    stream_->skiprecord();
    stream_->encode();
    int ok = 1;
    for (StartdStep* step : answer) {
        if (ok && step->job()) {
            stream_->set_route_flag(kQueryJobRouteFlag);
            Element* job = step->job();
            ok = job->route(*stream_);
            stream_->set_route_flag(0);
        }
        step_job_rel_ref(step, who, __LINE__);
    }
    Element* end = Element::allocate_int(kQueryJobEnd);
    ok = ok && end->route(*stream_) && stream_->endofrecord(1);
    end->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, decoded ? "Cannot send ending integer indicator, errno=%d.\n"
                                   : " Cannot send ending integer indicator, errno=%d.\n",
                 errno);
        status_ = 0;
    }
}
