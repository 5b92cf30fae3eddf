#include "steps/StartdJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "steps/StartdNode.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/Status.h"
#include "model/Usage.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "trans/Commands.h"
#include "trans/MachineQueue.h"

namespace {

constexpr uint32_t kJobToStarterRoute = 0x45000080;
constexpr uint32_t kJobOnRequestRoute = 0x45000058;
// Largest status buffer a starter may send.
constexpr unsigned int kMaxStatusBytes = 1u << 20;

StarterTable* table() {
    StartdNode* d = StartdNode::theNode;
    return d ? &d->starters() : nullptr;
}



}  // namespace

// The first step of a decoded job, as this daemon's step record.
StartdStep* first_step(Job* job) {
    if (!job) return nullptr;
    UiLink<JobStep>* cursor = nullptr;
    ContextList<JobStep>::cursor_t c = nullptr;
    (void)cursor;
    JobStep* js = job->steps().list().next(c);
    return dynamic_cast<StartdStep*>(js);
}

const char* peer_name(const InboundTransAction& t) {
    return is_machine(t.machine()) ? t.machine()->name().chars() : "an unknown peer";
}

int peer_is_cluster_daemon(const InboundTransAction& t) {
    const NetConnection* c = static_cast<const NetConnection*>(t.context());
    if (!c || !c->validated) return 0;
    if (c->has_peer_cred) return (c->peer_cred.uid == 0 || c->peer_cred.uid == ::geteuid()) ? 1 : 0;
    return c->kind() == Socket::STREAM_INET && !c->peer_host.empty() ? 1 : 0;
}

bool refused_peer(InboundTransAction& t, const char* what, int32_t& status) {
    if (peer_is_cluster_daemon(t)) return false;
    dprintfx(D_ALWAYS, "%s: request from %s refused: the peer is not a daemon of this cluster.\n", what,
             peer_name(t));
    status = 0;
    return true;
}

int answer_int(QwStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

bool read_step_id(QwStream& s, string& id, const char* failure, int32_t& status, bool skip) {
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, failure, errno);
        status = 0;
        return false;
    }
    if (skip) s.skiprecord();
    return true;
}

bool terminated_file_exists(const string& stepId) {
    StartdNode* d = StartdNode::theNode;
    struct stat st;
    return d && StartdNode::safeStepId(stepId) && ::stat((d->terminatedDir() + "/job_status." + stepId).chars(), &st) == 0;
}

string dispatch_time_text(int32_t when) {
    if (when == 0) return string("UNKNOWN");
    const time_t t = when;
    struct tm tmv;
    char buf[64];
    if (!::localtime_r(&t, &tmv) || !std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv))
        return string("UNKNOWN");
    return string(buf);
}

void RecoveredStep::release() {
    if (job) job->rel_ref("RecoveredStep");
    job = nullptr;
    step = nullptr;
}

int read_file_bytes(const string& path, std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.chars(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    bytes.clear();
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return 1;
}

int read_status_file(const string& path, RecoveredStep& out) {
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes)) return 0;
    QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
    in.decode();
    in.set_route_flag(JOB_START_ROUTE_FLAG);
    if (!in.route(out.dispatchTime) || !in.route(out.starterPid) || !in.route(out.flags)) return 0;
    out.job = decode_new_job(in, "decode_job");
    out.step = first_step(out.job);
    if (!out.step) {
        out.release();
        return 0;
    }
    // A file written before the wall clock's pause was kept ends here.
    int64_t paused_at = 0, paused_total = 0;
    if (in.route(paused_at) && in.route(paused_total)) {
        out.wallPausedAt = paused_at;
        out.wallPausedTotal = paused_total;
        // A file written before the step's place in the node tree was kept
        // ends here: the step reports straight to its scheduling daemon.
        if (!route_tree_place(in, out.step->hier)) {
            HierarchicalCollection& h = out.step->hier;
            h.parent = string();
            h.children = 0;
            h.level = -1;
            h.allChildren.clear();
        }
    }
    return 1;
}

// ---- 3: the start order ----

void JobStartInboundTransaction::do_command() {
    static const char* const who = "virtual void JobStartInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", peer_name(*this));
    dprintfx(D_PERF, "@@@ JobStartInboundTransaction machine %s\n", peer_name(*this));
    if (refused_peer(*this, "JOB_START", status_)) return;
    QwStream& s = *stream_;
    s.decode();
    s.set_route_flag(JOB_START_ROUTE_FLAG);
    Job* job = decode_new_job(s, "decode_job");
    s.set_route_flag(0);
    if (!job) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive the job of the start order from %s.\n", peer_name(*this));
        status_ = 0;
        return;
    }
    s.skiprecord();
    StartdStep* step = first_step(job);
    int result = 0;
    if (!step) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
    } else if (!StartdNode::safeStepId(step->id())) {
        dprintfx(D_ALWAYS, "JOB_START: \"%s\" is not a step id this node can keep files for; start order refused.\n",
                 step->id().chars());
    } else {
        dprintfx(D_STARTD, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().chars(),
                 dispatch_time_text(step->dispatchTime).chars());
        if (step->jobKey != -1)
            dprintfx(D_STARTD, "JOB_START: Step %s, is assigned job key %d.\n", step->id().chars(), step->jobKey);
        step_job_get_ref(step, who, __LINE__);
        if (step->initialize() == 0) result = table()->accept(step);
    }
    // Admitted before the answer: of two orders the one answered first is
    // admitted first (a later step with the same job key is the one
    // refused), whatever this thread does after the answer.
    const int refused = result == 1 ? table()->admit(step) : 0;
    const int sent = answer_int(s, result);
    if (!sent) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                 step ? step->id().chars() : "", errno);
        if (result == 1) {
            if (!refused) table()->withdraw(step);
            step->delete_files();
        }
    } else if (result == 1 && refused) {
        step->rejectJob(refused);
    } else if (result == 1) {
        if (const int load = table()->loadSwitchTables(step)) step->rejectJob(load);
        else table()->start_job_request(step);
    } else if (result == 2 && step->ended_here) {
        // A repeat of an order whose run has ended here is answered with
        // that run's end, so that the step ends once where it was lost.
        dprintfx(D_ALWAYS, "JOB_START: Step %s has ended on this node; its end is reported again.\n",
                 step->id().chars());
        StartdNode::theNode->reconstruct_terminated_step(step->terminatedStatusFilePath());
    }
    if (step && StartdNode::safeStepId(step->id())) step_job_rel_ref(step, who, __LINE__);
    job->rel_ref("decode_job");
}

// ---- 88: the starter asks for its step ----

void SendJobStepInboundTransaction::do_command() {
    static const char* const who = "virtual void SendJobStepInboundTransaction::do_command()";
    if (refused_peer(*this, "SEND_JOB_STEP", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", status_)) return;
    dprintfx(D_PERF, "@@@ SendJobStepCmd stepid %s\n", id.chars());
    StartdStep* step = table()->getEntry(id);
    int reply = 1;
    if (!step || step->isTerminated()) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.chars());
        reply = 0;
    }
    if (!answer_int(s, reply)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", who, id.chars());
        status_ = 0;
    } else if (reply == 1) {
        step->lockStep();
        s.encode();
        s.set_route_flag(kJobOnRequestRoute);
        Element* job = step->job();
        const int sent = job->route(s) && s.endofrecord(1);
        s.set_route_flag(0);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", who, id.chars(), errno);
            status_ = 0;
        } else {
            s.decode();
            s.skiprecord();
            int ack = 0;
            if (s.route(ack)) {
                step->Flags |= StartdStep::F_STARTER_HAS_JOB;
            } else {
                dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", who, id.chars(),
                         errno);
                status_ = 0;
            }
        }
        step->unlockStep();
    }
    if (step) step_job_rel_ref(step, who, __LINE__);
}

// ---- 129: a prestarted starter is ready ----

void AvailableStarterInboundTransaction::do_command() {
    if (refused_peer(*this, "SEND_STARTER_STATE", status_)) return;
    QwStream& s = *stream_;
    s.decode();
    int pid = 0;
    if (!s.route(pid)) {
        dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ AvailableStarterCmd starterpid %d\n", pid);
    table()->makeAvailable(pid);
}

// ---- 63: a status from the starter ----

void StatusUpdateInboundTransaction::do_command() {
    static const char* const who = "virtual void StatusUpdateInboundTransaction::do_command()";
    if (refused_peer(*this, "JOB_STATUS", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "JOB_STATUS: Error routing step id from starter.\n", status_, false)) return;
    StartdStep* step = table() ? table()->getEntry(id) : nullptr;
    int reply = 1;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", who, id.chars());
        reply = -1;
    }
    char* data = nullptr;
    unsigned int n = 0;
    if (!xdr_bytes(s.xdrs(), &data, &n, kMaxStatusBytes)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", who, id.chars());
        std::free(data);
        if (step) step_job_rel_ref(step, who, __LINE__);
        status_ = 0;
        return;
    }
    s.skiprecord();
    if (step) {
        QwStream in(new MemoryFileDesc(data, n));
        in.decode();
        step->statusLock().p();
        step->lockStep();
        Status* st = step->machine_status;
        if (!st) {
            dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", who, id.chars());
        } else {
            const int32_t before = st->state;
            st->previousState = before;
            Element* e = st;
            if (Element::route_decode(in, e) && e == st) {
                st->previousState = before;
                dprintfx(D_STARTD, "JOB_STATUS: Status %s, received from Step id %s.\n", st->stateName(), id.chars());
                dprintfx(D_STARTD, "Receive status for the step\n");
                dprintfx(D_PERF, "@@@ JobStatus %s stepid %s\n", st->stateName(), id.chars());
                step->unlockStep();
                table()->receive_status(step);
                step->lockStep();
            } else {
                dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", who, id.chars());
                st->state = before;
                st->messages.clear();
                st->exitStatus = 0;
            }
        }
        step->unlockStep();
        step->statusLock().v();
        step_job_rel_ref(step, who, __LINE__);
    }
    std::free(data);
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", who, id.chars());
}

// ---- 117: the user's tasks ended ----

void UserTasksTerminatedInboundTransaction::do_command() {
    static const char* const who = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
    if (refused_peer(*this, "USER_TASKS_TERMINATED", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "USER_TASKS_TERMINATED: Error routing step id from starter.\n", status_)) return;
    dprintfx(D_PERF, "@@@ UserTasksTerminatedTx stepid %s\n", id.chars());
    if (!answer_int(s, 1)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", who);
    if (StartdStep* step = table()->getEntry(id)) {
        dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n",
                 id.chars());
        step->lockStep();
        step->change_state(StartdStep::STEP_TASKS_ENDED);
        step->unlockStep();
        step_job_rel_ref(step, who, __LINE__);
    }
}

// ---- 53 and 56: kill and vacate ----

void KillJobCommand::do_command() {
    if (refused_peer(*this, "TERMINATE_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "TERMINATE_JOB: Cannot read sid\n", status_)) return;
    dprintfx(D_PERF, "@@@ KillJob stepid %s\n", id.chars());
    int exists = 0;
    if (StartdNode::safeStepId(id)) {
        struct stat st;
        exists = ::stat((StartdNode::theNode->executeDir() + "/job_status." + id).chars(), &st) == 0 ? 1 : 0;
    }
    if (!answer_int(s, exists)) dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
    table()->terminate_job(1, id);
}

void VacateJobCommand::do_command() {
    static const char* const who = "virtual void VacateJobCommand::do_command()";
    if (refused_peer(*this, "VACATE_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "VACATE_JOB: Can't receive sid\n", status_)) return;
    dprintfx(D_PERF, "@@@ VacateJob stepid %s\n", id.chars());
    StartdStep* step = table()->getEntry(id);
    const bool terminated = !step && terminated_file_exists(id);
    int reply = step || terminated ? 1 : -1;
    s.encode();
    if (!s.route(reply)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.chars(), errno);
    } else if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
    } else {
        dprintfx(D_STARTD, "VACATE_JOB: Received vacate order for step %s.\n", id.chars());
        if (step) {
            table()->vacate_order(step);
        } else {
            dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", id.chars());
            if (terminated) StartdNode::theNode->reconstruct_terminated_step(StartdNode::theNode->terminatedDir() +
                                                                          "/job_status." + id);
        }
    }
    if (step) step_job_rel_ref(step, who, __LINE__);
}

// ---- 128: the step to a prestarted starter ----

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(128, SOCKET_STREAM, step) {}

void JobStepOutboundTransaction::do_command() {
    static const char* const who = "virtual void JobStepOutboundTransaction::do_command()";
    QwStream& s = *stream_;
    step_->lockStep();
    s.encode();
    s.set_route_flag(kJobToStarterRoute);
    Element* job = step_->job();
    const int sent = job && job->route(s) && s.endofrecord(1);
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", who, step_->id().chars(), errno);
        status_ = 0;
    } else {
        s.decode();
        int ack = 0;
        if (s.route(ack)) {
            s.skiprecord();
            step_->Flags |= StartdStep::F_STARTER_HAS_JOB;
        } else {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", who,
                     step_->id().chars(), errno);
            status_ = 0;
        }
    }
    step_->unlockStep();
}

OutboundTransAction::_reinit_rc JobStepOutboundTransaction::reInit(int) {
    StartdNode* d = StartdNode::theNode;
    if (d && d->shuttingDown()) return REINIT_GIVE_UP;
    ++retry_count_;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retry_count_);
    return retry_count_ <= retry_limit_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---- 78: a limit order to the starter ----

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* step, int32_t type, const QwLimit& limit)
    : StartdOutboundTransaction(78, SOCKET_STREAM, step), type_(type), code_(limit.type), hard_(limit.hard),
      soft_(limit.soft) {}

void JobLimitOutboundTransaction::do_command() {
    static const char* const who = "virtual void JobLimitOutboundTransaction::do_command()";
    QwStream& s = *stream_;
    s.encode();
    if (!s.route(type_)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", who, errno);
        status_ = 0;
        return;
    }
    QwLimit limit(code_);
    limit.hard = hard_;
    limit.soft = soft_;
    Element* e = &limit;
    if (!e->route(s) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", who, errno);
        status_ = 0;
    }
}

OutboundTransAction::_reinit_rc JobLimitOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", 3 - retry_.left());
    return retry_.next();
}

// ---- 156: the new scheduling daemon to the starter ----

MoveSpoolJobsOutboundTransaction::MoveSpoolJobsOutboundTransaction(const string& host)
    : OutboundTransAction(156, SOCKET_STREAM), host_(host) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
}

void MoveSpoolJobsOutboundTransaction::do_command() {
    static const char* const who = "MoveSpoolJobsOutboundTransaction";
    QwStream& s = *stream_;
    s.encode();
    if (!s.route(host_) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", who);
        status_ = 0;
        return;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", who);
        status_ = 0;
    }
}

OutboundTransAction::_reinit_rc MoveSpoolJobsOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n", "MoveSpoolJobsOutboundTransaction");
    return REINIT_GIVE_UP;
}

// ---- 60: the step's accounting to the scheduling daemon ----

AcctUpdateCommand::AcctUpdateCommand(StartdStep* step)
    : OutboundTransAction(60, SOCKET_STREAM), step_id_(step->id()), status_copy_(step->status_with_usage()) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_SCHEDD);
}

AcctUpdateCommand::~AcctUpdateCommand() {
    if (status_copy_) status_copy_->rel_ref("Status* StartdStep::status_with_usage() const");
}

void AcctUpdateCommand::do_command() {
    static const char* const who = "AcctUpdateCommand";
    QwStream& s = *stream_;
    s.encode();
    if (!s.route(step_id_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", who, step_id_.chars());
        status_ = 0;
        return;
    }
    s.set_route_flag(0x4200003C);
    Element* st = status_copy_;
    if (st && !st->route(s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", who, step_id_.chars());
        status_ = 0;
    } else if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", who, step_id_.chars());
        status_ = 0;
    }
    s.set_route_flag(0);
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", who, step_id_.chars());
        status_ = 0;
    } else if (ack == -1) {
        dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", who, step_id_.chars());
    } else {
        dprintfx(D_STARTD, "%s: ACCT_UPDATE: %s acknowledgement received.\n", who, step_id_.chars());
    }
}

OutboundTransAction::_reinit_rc AcctUpdateCommand::reInit(int) {
    StartdNode* d = StartdNode::theNode;
    if (!d || d->shuttingDown() || !status_copy_ || !status_copy_->isTerminated()) return REINIT_GIVE_UP;
    return REINIT_RETRY;
}

// ---- 63: the status to the scheduling daemon ----

SendStatusOutboundTransaction::SendStatusOutboundTransaction(StartdStep* step, DispatchUsage* usage)
    : OutboundTransAction(63, SOCKET_STREAM), step_id_(step->id()), dispatch_time_(step->dispatchTime),
      reconstructed_((step->Flags & StartdStep::F_RECONSTRUCTED) != 0), status_copy_(nullptr), usage_(usage) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_SCHEDD);
    if (usage_) usage_->get_ref("SendStatusOutboundTransaction");
    if (step->machine_status) {
        status_copy_ = new Status;
        status_copy_->get_ref("SendStatusOutboundTransaction");
        status_copy_->copyFrom(*step->machine_status);
        if (status_copy_->state == Status::READY && step->nodeState() == StartdStep::STEP_RUNNING)
            status_copy_->state = Status::RUNNING;
    }
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    if (status_copy_) status_copy_->rel_ref("SendStatusOutboundTransaction");
    if (usage_) usage_->rel_ref("SendStatusOutboundTransaction");
}

void SendStatusOutboundTransaction::do_command() {
    static const char* const who = "virtual void SendStatusOutboundTransaction::do_command()";
    if (!status_copy_) return;
    QwStream& s = *stream_;
    const string when = dispatch_time_text(dispatch_time_);
    const string to = queue() ? queue()->name() : string();
    dprintfx(D_STARTD, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
             status_copy_->stateName(), to.chars(), step_id_.chars(), when.chars());
    s.encode();
    if (!s.route(step_id_)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", "JobStatus", step_id_.chars());
        status_ = 0;
        return;
    }
    if (!s.route(dispatch_time_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", who, step_id_.chars());
        status_ = 0;
        return;
    }
    Element* st = status_copy_;
    if (!st->route(s)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s status.\n", who, step_id_.chars());
        status_ = 0;
        return;
    }
    // The two records leave in one write: a second small write would wait
    // for the peer's acknowledgement of the first.
    if (!s.endofrecord(0)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", who, step_id_.chars());
        status_ = 0;
        return;
    }
    Element* usage = usage_;
    if ((usage && !usage->route(s)) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", who, step_id_.chars());
        status_ = 0;
        return;
    }
    s.decode();
    if (!s.route(ack_) || !s.skiprecord()) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 "JobStatus", step_id_.chars());
        status_ = 0;
        return;
    }
    dprintfx(D_STARTD, "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
             status_copy_->stateName(), to.chars(), step_id_.chars(), when.chars());
    StartdNode* d = StartdNode::theNode;
    if (status_copy_->isTerminated() && d && !reconstructed_) d->incrJobCount(status_copy_->state);
    dprintfx(D_STARTD, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", ack_,
             to.chars(), step_id_.chars());
    if (ack_ >= 0 && reconstructed_ && status_copy_->isTerminated() && d) {
        // The end of a step rebuilt from its terminated file was delivered:
        // the files have served.
        string id = step_id_;
        d->delete_status_files(id);
        return;
    }
    if (ack_ >= 0 || !d) return;
    if (status_copy_->isTerminated()) {
        dprintfx(D_STARTD,
                 "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for this job step "
                 "will be removed from the Queuewright execute directory.\n",
                 to.chars(), step_id_.chars());
        string id = step_id_;
        d->delete_status_files(id);
    } else {
        dprintfx(D_STARTD,
                 "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be removed from "
                 "this node.\n",
                 to.chars(), step_id_.chars());
        string id = step_id_;
        d->starters().terminate_job(0, id);
    }
}

OutboundTransAction::_reinit_rc SendStatusOutboundTransaction::reInit(int) {
    static const char* const who = "SendStatusOutboundTransaction::reInit";
    dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    StartdNode* d = StartdNode::theNode;
    if (!d || d->shuttingDown()) return REINIT_GIVE_UP;
    if (StartdStep* step = d->starters().getEntry(step_id_)) {
        step_job_rel_ref(step, who, __LINE__);
        return REINIT_RETRY;
    }
    struct stat st;
    if (::stat((d->terminatedDir() + "/job_status." + step_id_).chars(), &st) != 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n", step_id_.chars());
        return REINIT_GIVE_UP;
    }
    if (!status_copy_ || !status_copy_->isTerminated()) {
        dprintfx(D_STARTD, "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
                 step_id_.chars(), status_copy_ ? status_copy_->stateName() : "UNKNOWN");
        return REINIT_GIVE_UP;
    }
    return REINIT_RETRY;
}
