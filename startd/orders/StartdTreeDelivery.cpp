#include "orders/StartdTreeDelivery.h"
#include "trans/Commands.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <mutex>

#include "steps/StartdNode.h"
#include "orders/StartdControl.h"
#include "steps/StartdJob.h"
#include "steps/StartdMachine.h"
#include "steps/StartdOutbound.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "trans/MachineQueue.h"

namespace {


// The delivery status of a start order.
constexpr int kStarting = 1;
constexpr int kJobTrouble = 4;
constexpr int kNotAccepted = 128;
constexpr int kOtherDispatch = 256;

string local_machine_name() {
    StartdNode* d = StartdNode::theNode;
    return d && d->machine() ? d->machine()->name() : string();
}

// The queue on which the tree's local starts run, one after another.
std::mutex local_mutex;
MachineQueue* local_queue = nullptr;
bool local_closed = false;

int queue_local(OutboundTransAction* t) {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lk(local_mutex);
        if (!local_closed) {
            if (!local_queue) local_queue = new MachineQueue(MachineQueue::Local{}, "tree starts");
            q = local_queue;
            q->get_ref("queue_local");
        }
    }
    if (!q) {
        t->get_ref(nullptr);
        t->cancel();
        t->rel_ref(nullptr);
        return 0;
    }
    const int ok = q->enQueue(t, StartdNode::theNode ? StartdNode::theNode->machine() : nullptr);
    q->rel_ref("queue_local");
    return ok;
}

// A copy of a communique to a child node daemon, with the cluster
// handshake, on the queue the node keeps for that host.
int send_to_node(const string& host, OutboundTransAction* t) {
    StartdNode* d = StartdNode::theNode;
    if (!d) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    return d->queueSchedd(host, t, d->netprocessStreamPort());
}

}  // namespace

void install_tree_delivery() {
    JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
    HierarchicalCommunique::_sendFcn = &send_to_node;
}

void shutdown_tree_delivery() {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> lk(local_mutex);
        local_closed = true;
        q = local_queue;
        local_queue = nullptr;
    }
    if (q) {
        q->shutdown();
        q->rel_ref("shutdown_tree_delivery");
    }
}

// ---- 103 on the node ----

int StartdHierarchicalMessageIn::commandFilter() {
    return StartdNode::theNode ? StartdNode::theNode->shuttingDown() : 0;
}

int StartdHierarchicalMessageIn::mayReceive() { return refused_peer(*this, "HIERARCHICAL_MESSAGE", status_) ? 0 : 1; }

string StartdHierarchicalMessageIn::localName() { return local_machine_name(); }

// ---- the start order ----

void StartdJobStartOrder::deliver(Semaphore* done, int& status, HierarchicalCommunique& communique) {
    auto* t = new LocalJobStartTransaction(job(), done, status, communique);
    queue_local(t);
}

void StartdJobStartOrder::reportFailure(HierarchicalCommunique& communique) {
    static const char* const who = "virtual void StartdJobStartOrder::reportFailure(HierarchicalCommunique&)";
    Step* full = job() ? first_step(job()) : nullptr;
    StartdNode* d = StartdNode::theNode;
    if (!full || !d) return;
    StartdStep* step = d->starters().getEntry(full->id());
    if (!step) return;
    Vector<string> failed;
    for (const string& f : communique.failed) failed.insert(f);
    {
        std::lock_guard<std::mutex> lk(step->hier.lock);
        anyChildrenFailed(*step, &failed);
    }
    step_job_rel_ref(step, who, __LINE__);
}

LocalJobStartTransaction::LocalJobStartTransaction(Job* job, Semaphore* done, int& status,
                                                   HierarchicalCommunique& communique)
    : OutboundTransAction(157, SOCKET_STREAM), done_(done), job_(job), status_cell_(status), communique_(communique) {
    status_cell_ = kStarting;
    if (job_) job_->get_ref("LocalJobStartTransaction::LocalJobStartTransaction(Job*, Semaphore*, int&, HierarchicalCommunique&)");
}

LocalJobStartTransaction::~LocalJobStartTransaction() {
    if (trimmed_) trimmed_->rel_ref("LocalJobStartTransaction::do_command");
    if (job_) job_->rel_ref("LocalJobStartTransaction::~LocalJobStartTransaction()");
    if (done_) done_->v();
}

int LocalJobStartTransaction::set_thread_control() { return Thread::loseControl(); }

void LocalJobStartTransaction::do_command() {
    static const char* const who = "virtual void LocalJobStartTransaction::do_command()";
    status_ = 1;
    dprintfx(D_ALWAYS, "JOB_START: Received start order using Hierarchical Communication.\n");
    Step* full = job_ ? first_step(job_) : nullptr;
    if (!full) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        status_cell_ = kJobTrouble;
        return;
    }
    dprintfx(D_HIERARCHICAL, "The Step node count in full Job is %d.\n", full->nodes.count());
    StartdNode* d = StartdNode::theNode;
    if (!d) {
        status_cell_ = kJobTrouble;
        return;
    }
    QwStream out(new MemoryFileDesc());
    out.encode();
    out.set_route_flag(JOB_START_ROUTE_FLAG);
    read_lock(d->starters().hicLock(), who, "HIC");
    Element* whole = job_;
    const int buffered = whole->route(out) && out.endofrecord(1);
    if (!buffered) {
        dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
        status_cell_ = kJobTrouble;
    } else {
        dprintfx(D_HIERARCHICAL, "Buffering the Job Object is completed successfully.\n");
        const MemoryFileDesc* mem = static_cast<const MemoryFileDesc*>(out.file_desc());
        const std::vector<uint8_t> bytes = mem->written();
        QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
        in.decode();
        in.set_route_flag(JOB_START_ROUTE_FLAG);
        trimmed_ = decode_new_job(in, "LocalJobStartTransaction::do_command");
        step_ = trimmed_ ? first_step(trimmed_) : nullptr;
        if (!step_) {
            dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
            status_cell_ = kJobTrouble;
        } else {
            dprintfx(D_HIERARCHICAL, "Rebuild the trimmed Job Object  from buffer Stream.\n");
            start_step();
        }
    }
    release_lock(d->starters().hicLock(), who, "HIC");
    if (step_) {
        StartdStep* s = step_;
        step_ = nullptr;
        if (accepted_) d->starters().start_job_request(s);
        step_job_rel_ref(s, who, __LINE__);
    }
}

void LocalJobStartTransaction::start_step() {
    static const char* const who = "void LocalJobStartTransaction::start_step()";
    StartdStep* step = step_;
    step_job_get_ref(step, who, __LINE__);
    dprintfx(D_HIERARCHICAL, "The Step node count in trimmed Job is %d.\n", step->nodes.count());
    if (!StartdNode::safeStepId(step->id())) {
        dprintfx(D_ALWAYS, "JOB_START: \"%s\" is not a step id this node can keep files for; start order refused.\n",
                 step->id().chars());
        status_cell_ = kNotAccepted;
        return;
    }
    dprintfx(D_STARTD, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().chars(),
             dispatch_time_text(step->dispatchTime).chars());
    if (step->jobKey != -1)
        dprintfx(D_STARTD, "JOB_START: Step %s, is assigned job key %d.\n", step->id().chars(), step->jobKey);
    {
        HierarchicalCollection& h = step->hier;
        std::lock_guard<std::mutex> lk(h.lock);
        h.parent = communique_.sender;
        h.children = communique_.children();
        h.level = communique_.level;
        dprintfx(D_HIERARCHICAL, "The Step is received from node (%s) Hierarchically.\n", h.parent.chars());
        dprintfx(D_HIERARCHICAL, "The Job is sent to  (%d) children  Hierarchically.\n", h.children);
        dprintfx(D_HIERARCHICAL, "My current level in Hierarchical Tree is (%d).\n", h.level);
        for (const string& dest : communique_.destinations) {
            allChildren(*step, dest);
            dprintfx(D_HIERARCHICAL, "The children (%s) is added to children list.\n", dest.chars());
        }
    }
    int result = 0;
    if (step->initialize() == 0) result = StartdNode::theNode->starters().accept(step);
    if (result == 1) result = StartdNode::theNode->starters().addEntry(step);
    switch (result) {
        case 1: accepted_ = true; break;
        case -1: status_cell_ = kOtherDispatch; break;
        case 0: status_cell_ = kNotAccepted; break;
        default: break;  // 2 ignored, -2 refused by the table (it rejected the step)
    }
}

// ---- job commands ----

namespace {

constexpr int kKnown = 3;
constexpr int kNoData = 8;
constexpr int kEndedHere = 16;
constexpr int kEndedSameDispatch = 17;

// The step among the active ones, else among those the node relays for;
// with a reference on its job.
StartdStep* find_step(const string& id, const char* who) {
    StarterTable& t = StartdNode::theNode->starters();
    write_lock(t.hicLock(), who, "HIC");
    StartdStep* s = t.getEntry(id);
    if (!s) s = t.getHicEntry(id);
    release_lock(t.hicLock(), who, "HIC");
    return s;
}

}  // namespace

bool StartdJobCmd::mark_step() {
    HierarchicalCollection& h = step->hier;
    switch (command) {
        case 17:
            dprintfx(D_HIERARCHICAL,
                     "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                     stepId.chars());
            cleanHierarchicalStatus(*step);
            return true;
        case 53:
            if (h.expectedState == Status::LIMIT_EXCEEDED || step->isTerminated()) return false;
            cleanHierarchicalStatus(*step);
            h.expectedState = Status::LIMIT_EXCEEDED;
            return true;
        case 55:
            if (h.verify == 1) return false;
            cleanHierarchicalStatus(*step);
            h.expectedState = HierarchicalCollection::NO_STATE;
            h.verify = 1;
            return true;
        case 56:
            if (step->isTerminated()) return false;
            cleanHierarchicalStatus(*step);
            h.expectedState = Status::VACATED;
            return true;
        case 89:
            if (h.expectedState == Status::COMPLETED) return false;
            cleanHierarchicalStatus(*step);
            h.expectedState = Status::COMPLETED;
            return true;
        case 95: {
            Job* j = step->job();
            const bool top = step->mode == 1 && j && j->jobType == 0 && h.level == 0 && h.children > 0;
            cleanHierarchicalStatus(*step);
            if (top) {
                // The top of a batch parallel step's tree only marks it.
                ++h.reportCount;
                h.expectedState = HierarchicalCollection::NO_STATE;
                return false;
            }
            h.expectedState = Status::PREEMPTED;
            return true;
        }
        case 96:
            cleanHierarchicalStatus(*step);
            h.expectedState = HierarchicalCollection::NO_STATE;
            return true;
        case 161: cleanHierarchicalStatus(*step); return true;
        default: return false;
    }
}

void StartdJobCmd::prepare(HierarchicalCommunique&) {
    static const char* const who = "virtual void StartdJobCmd::prepare(HierarchicalCommunique&)";
    prepared_ = true;
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: received transaction from schedd for step %s.\n", stepId.chars());
    step = find_step(stepId, who);
    switch (command) {
        case 17: trace_ = "H_RMFILES"; break;
        case 53: trace_ = "H_KILL"; break;
        case 55: trace_ = "H_VERIFY"; break;
        case 56: trace_ = "H_VACATE"; break;
        case 89: trace_ = "H_COMPLETE"; break;
        case 95: trace_ = "H_PREEMPT"; break;
        case 96: trace_ = "H_RESUME"; break;
        case 161: trace_ = "H_REMOVE"; break;
        default: break;
    }
    if (!trace_) {
        dprintfx(D_HIERARCHICAL, "H_JOBCMD: received unknown command code from schedd for step %s.\n", stepId.chars());
        runs_ = false;
        return;
    }
    dprintfx(D_HIERARCHICAL, "%s: received transaction from schedd for step %s.\n", trace_, stepId.chars());
    if (step) {
        std::lock_guard<std::mutex> lk(step->hier.lock);
        if (command == 95 || command == 96) preemptTicket_ = ++step->hier.preemptTickets;
        runs_ = mark_step();
    } else {
        rebuilt_ = rebuild_ended_step();
    }
}

int StartdJobCmd::rebuild_ended_step() {
    if (command != 55 && command != 56 && command != 89) return 0;
    if (!terminated_file_exists(stepId)) return 0;
    const string path = terminated_path(stepId);
    int answer = kKnown;
    if (command == 55) {
        RecoveredStep saved;
        if (!read_status_file(path, saved)) return 0;
        const bool same = saved.step->dispatchTime == dispatchTime;
        saved.release();
        if (!same) return 0;
        answer = kEndedSameDispatch;
    } else if (command == 89) {
        dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId.chars());
        answer = kEndedHere;
    } else {
        dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId.chars());
    }
    return StartdNode::theNode->reconstruct_terminated_step(path, 1) ? answer : 0;
}

void StartdJobCmd::deliver(Semaphore* done, int& status, HierarchicalCommunique& communique) {
    static const char* const who = "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    if (!prepared_) prepare(communique);
    status = kKnown;
    wait_preemption_turn();
    if (rebuilt_) {
        status = rebuilt_;
    } else if (runs_) {
        switch (command) {
            case 17: rmStartdFiles(); break;
            case 53: killJob(status); break;
            case 55: verifyJob(status); break;
            case 56: vacateJob(status); break;
            case 89: completeJob(status); break;
            case 95: preemptJob(); break;
            case 96: resumeJob(); break;
            case 161: removeStep(); break;
            default: break;
        }
    }
    end_preemption_turn();
    if (!step) step = find_step(stepId, who);
    if (step) {
        if (failedDestinations()) {
            std::lock_guard<std::mutex> lk(step->hier.lock);
            anyChildrenFailed(*step, failedDestinations());
        }
        step_job_rel_ref(step, who, __LINE__);
        step = nullptr;
    }
    if (done) done->v();
}

void StartdJobCmd::wait_preemption_turn() {
    if (!preemptTicket_ || !step) return;
    HierarchicalCollection& h = step->hier;
    std::unique_lock<std::mutex> lk(h.lock);
    if (h.preemptServed + 1 == preemptTicket_) return;
    dprintfx(D_HIERARCHICAL, "%s: step %s waits for the preempt or resume order received before it.\n", trace_,
             stepId.chars());
    // The earlier order is carried out once its children took it or were
    // given up; the bound only keeps a lost order from holding this one.
    if (!h.preemptTurn.wait_for(lk, std::chrono::seconds(600),
                                [&] { return h.preemptServed + 1 >= preemptTicket_; }))
        dprintfx(D_ALWAYS, "%s: the order received before this one for step %s was not carried out; going on.\n",
                 trace_, stepId.chars());
}

void StartdJobCmd::end_preemption_turn() {
    if (!preemptTicket_ || !step) return;
    HierarchicalCollection& h = step->hier;
    {
        std::lock_guard<std::mutex> lk(h.lock);
        if (h.preemptServed < preemptTicket_) h.preemptServed = preemptTicket_;
    }
    h.preemptTurn.notify_all();
    preemptTicket_ = 0;
}

void StartdJobCmd::completeJob(int& status) {
    const string path = terminated_path(stepId);
    if (!step) {
        if (terminated_file_exists(stepId)) {
            status = kEndedHere;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId.chars());
        } else {
            status = kNoData;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId.chars());
        }
    }
    if (status & 2) {
        step->lockStep();
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new CompleteJobOutboundTransaction(step), nullptr);
        step->unlockStep();
        if (!q) StartdNode::theNode->starters().terminate_job(0, stepId);
    } else if (status & kEndedHere) {
        StartdNode::theNode->reconstruct_terminated_step(path, 1);
    }
}

void StartdJobCmd::killJob(int& status) {
    dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Received remove order for step %s.\n", stepId.chars());
    struct stat st;
    const string active = StartdNode::theNode->executeDir() + "/job_status." + stepId;
    if (::stat(active.chars(), &st) != 0) {
        status = kNoData;
        dprintfx(D_HIERARCHICAL, "H_KILL_JOB: Startd has no info on step %s.\n", stepId.chars());
    }
    StartdNode::theNode->starters().terminate_job(1, stepId);
}

void StartdJobCmd::vacateJob(int& status) {
    dprintfx(D_HIERARCHICAL, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId.chars());
    if (step) {
        StartdNode::theNode->starters().vacate_order(step);
        return;
    }
    dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId.chars());
    if (terminated_file_exists(stepId))
        StartdNode::theNode->reconstruct_terminated_step(terminated_path(stepId), 1);
    else
        status = kNoData;
}

void StartdJobCmd::verifyJob(int& status) {
    status = kNoData;
    bool mismatch = false;
    if (step) {
        if (step->dispatchTime == dispatchTime) status = kKnown;
        else mismatch = true;
    } else if (terminated_file_exists(stepId)) {
        RecoveredStep saved;
        if (read_status_file(terminated_path(stepId), saved)) {
            if (saved.step->dispatchTime == dispatchTime) status = kEndedSameDispatch;
            saved.release();
        }
    }
    if (status & 2) {
        resend_status(step);
    } else if (status & kEndedHere) {
        StartdNode::theNode->reconstruct_terminated_step(terminated_path(stepId), 1);
    } else {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.chars(),
                 dispatch_time_text(dispatchTime).chars());
        if (mismatch) StartdNode::theNode->starters().terminate_job(0, stepId);
    }
}

void StartdJobCmd::rmStartdFiles() {
    dprintfx(D_HIERARCHICAL, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", stepId.chars());
    if (step && step->dispatchTime == dispatchTime) {
        dprintfx(D_HIERARCHICAL,
                 "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will be "
                 "removed from this node.\n",
                 stepId.chars(), dispatch_time_text(dispatchTime).chars());
        StartdNode::theNode->starters().vacate_order(step);
    }
    string id = stepId;
    StartdNode::theNode->delete_status_files(id);
}

void StartdJobCmd::preemptJob() {
    dprintfx(D_HIERARCHICAL, "H_PREEMPT_JOB: Received preempt order for step %s.\n", stepId.chars());
    if (!step) {
        dprintfx(D_ALWAYS, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n", stepId.chars());
        return;
    }
    dprintfx(D_STARTD, "H_PREEMPT_JOB: received preemption order for %s\n", stepId.chars());
    std::lock_guard<std::mutex> in_order(StartdNode::theNode->starters().preemptionOrderLock());
    step->lockStep();
    step->preempt();
    step->unlockStep();
    StartdNode::theNode->starters().recordAcctingEvent(step, string("preempt_start"));
}

void StartdJobCmd::resumeJob() {
    dprintfx(D_HIERARCHICAL, "H_RESUME_JOB: Received resume order for step %s.\n", stepId.chars());
    if (!step) {
        dprintfx(D_ALWAYS, "H_RESUME_JOB: Unable to locate job data for step %s.\n", stepId.chars());
        return;
    }
    dprintfx(D_STARTD, "H_RESUME_JOB: received resume order for %s\n", stepId.chars());
    std::lock_guard<std::mutex> in_order(StartdNode::theNode->starters().preemptionOrderLock());
    step->lockStep();
    const int rc = step->unpreempt();
    step->unlockStep();
    StartdNode::theNode->starters().recordAcctingEvent(step, string("preempt_end"));
    if (rc != 0) StartdNode::theNode->starters().vacate_order(step);
}

void StartdJobCmd::removeStep() {
    dprintfx(D_HIERARCHICAL, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n", stepId.chars());
    if (!step || step->dispatchTime != dispatchTime) {
        dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n", stepId.chars(),
                 dispatch_time_text(dispatchTime).chars());
        return;
    }
    if (!step->machine_status) return;
    string id = stepId;
    if (step->isTerminated()) {
        dprintfx(D_HIERARCHICAL,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job step will "
                 "be removed from the Queuewright execute directory.\n",
                 stepId.chars());
        StartdNode::theNode->delete_status_files(id);
        return;
    }
    dprintfx(D_HIERARCHICAL,
             "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from this node.\n",
             stepId.chars());
    StartdNode::theNode->starters().terminate_job(0, id);
}

// ---- the master's port ----

void StartdMasterPort::deliver(Semaphore* done, int& status, HierarchicalCommunique&) {
    static const char* const who = "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_STARTD, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    StartdStep* step = StartdNode::theNode->starters().getEntry(stepId);
    status = kKnown;
    if (step) {
        step->lockStep();
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new SendMasterPortOutboundTransaction(step, port, host), nullptr);
        step->unlockStep();
        if (!q) {
            dprintfx(D_STARTD, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
                     stepId.chars());
            StartdNode::theNode->starters().vacate_order(step);
        }
        step_job_rel_ref(step, who, __LINE__);
    } else {
        dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepId.chars());
    }
    if (done) done->v();
}
