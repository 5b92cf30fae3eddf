#include "StartdControl.h"

#include <cerrno>
#include <mutex>

#include "Startd.h"
#include "config/Keywords.h"
#include "daemon/LocalMailer.h"
#include "ProcessTracking.h"
#include "StartdCommands.h"
#include "StartdMachine.h"
#include "StartdMachineLink.h"
#include "model/AdapterUsage.h"
#include "StartdJob.h"
#include "StartdOutbound.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/RequestParms.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

string terminated_path(const string& id) { return Startd::theStartd->terminatedDir() + "/job_status." + id; }

void resend_status(StartdStep* step) {
    step->statusLock().p();
    step->processStatus();
    step->statusLock().v();
}

namespace {

StarterTable* table() {
    Startd* d = Startd::theStartd;
    return d ? &d->starters() : nullptr;
}

// The step of that id with a reference on its job, released at the end of
// the request.
class HeldStep {
public:
    HeldStep(const string& id, const char* who) : who_(who), step_(table() ? table()->getEntry(id) : nullptr) {}
    ~HeldStep() {
        if (step_) step_job_rel_ref(step_, who_, __LINE__);
    }
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    StartdStep* operator->() const { return step_; }
    StartdStep* get() const { return step_; }
    explicit operator bool() const { return step_ != nullptr; }

private:
    const char* who_;
    StartdStep* step_;
};

// Preempt and resume share their reading and lookup; order answers the
// step's result (non-zero: it failed).
void preemption(InboundTransAction& t, int32_t& status, const char* tag, const char* verb, bool stop) {
    static const char* const who = "preemption order";
    QwStream& s = *t.stream();
    string id;
    char failure[64];
    std::snprintf(failure, sizeof failure, "%s: Cannot read step_id\n", tag);
    if (!read_step_id(s, id, failure, status)) return;
    dprintfx(D_PERF, stop ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", id.chars());
    HeldStep step(id, who);
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.chars());
        return;
    }
    dprintfx(D_STARTD, "%s: received %s order for %s\n", tag, verb, id.chars());
    std::lock_guard<std::mutex> in_order(table()->preemptionOrderLock());
    step->lockStep();
    const int rc = stop ? step->preempt() : step->unpreempt();
    step->unlockStep();
    char event[16];
    std::snprintf(event, sizeof event, "%s", stop ? "preempt_start" : "preempt_end");
    table()->recordAcctingEvent(step.get(), string(event));
    // A resume that failed leaves the step stopped: it is vacated.  A
    // failed stop is vacated only where the adapter cannot hold the step.
    if (rc != 0 && (!stop || step->adapterType() == 32)) table()->vacate_order(step.get());
}

}  // namespace

// ---- 95, 96: preempt and resume ----

void JobPreemptCommand::do_command() {
    if (refused_peer(*this, "JOB_PREEMPT", status_)) return;
    preemption(*this, status_, "JOB_PREEMPT", "preemption", true);
}

void JobResumeCommand::do_command() {
    if (refused_peer(*this, "JOB_RESUME", status_)) return;
    preemption(*this, status_, "JOB_RESUME", "resume", false);
}

// ---- 16: purge ----

void PurgeJobInboundTransaction::do_command() {
    static const char* const who = "virtual void PurgeJobInboundTransaction::do_command()";
    // The purge command acts for a scheduling daemon that is gone: only an
    // administrator or the cluster's daemons may give it.
    if (!peer_may_administer(*this) && refused_peer(*this, "PURGE_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "PURGE_JOB: Cannot read sid\n", status_, false)) return;
    dprintfx(D_PERF, "@@@ PurgeJobCmd stepid %s\n", id.chars());
    int port = 0;
    if (!s.route(port)) {
        dprintfx(D_ALWAYS, "PURGE_JOB: Cannot read port\n");
        status_ = 0;
        return;
    }
    s.skiprecord();
    HeldStep step(id, who);
    if (!answer_int(s, step ? 1 : 0))
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
    if (!step) return;
    step->lockStep();
    step->purge_port = port;
    step->purge_host = is_machine(machine()) ? machine()->name() : string();
    const bool ended = step->isTerminated();
    step->unlockStep();
    if (ended) {
        resend_status(step.get());
    } else {
        table()->terminate_job(1, id);
    }
}

// ---- 55: verify ----

void VerifyJobCommand::do_command() {
    static const char* const who = "virtual void VerifyJobCommand::do_command()";
    if (refused_peer(*this, "VERIFY_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "VERIFY_JOB: Cannot read step id\n", status_, false)) return;
    dprintfx(D_PERF, "@@@ VerifyJob stepid %s\n", id.chars());
    int dispatch = 0;
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.chars());
        status_ = 0;
        return;
    }
    s.skiprecord();
    HeldStep step(id, who);
    int reply = 0;
    bool other_dispatch = false;
    if (step) {
        if (step->dispatchTime == dispatch) reply = 1;
        else other_dispatch = true;
    } else if (terminated_file_exists(id)) {
        RecoveredStep saved;
        if (read_status_file(terminated_path(id), saved)) {
            if (saved.step->dispatchTime == dispatch) reply = 2;
            saved.release();
        }
    }
    if (!answer_int(s, reply)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
        return;
    }
    if (reply == 1) {
        resend_status(step.get());
    } else if (reply == 2) {
        Startd::theStartd->reconstruct_terminated_step(terminated_path(id));
    } else {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.chars(),
                 dispatch_time_text(dispatch).chars());
        // The step that runs here under this id is not the one the
        // scheduling daemon knows.
        if (other_dispatch) table()->terminate_job(0, id);
    }
}

// ---- 89: complete ----

void InitiateExecInboundCommand::do_command() {
    static const char* const who = "virtual void InitiateExecInboundCommand::do_command()";
    if (refused_peer(*this, "EXEC_START", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "EXEC_START: Cannot read Step id. errno = %d\n", status_)) return;
    dprintfx(D_PERF, "@@@ InitiateExec stepid %s\n", id.chars());
    dprintfx(D_STARTD, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", id.chars());
    HeldStep step(id, who);
    int reply = -1;
    if (step) {
        reply = 1;
        step->lockStep();
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new InitiateExecOutboundTransaction(step.get()), nullptr);
        step->unlockStep();
        // Without a starter the order cannot be passed: as when passing fails.
        if (!q) table()->vacate_order(step.get());
    } else {
        dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n", id.chars());
    }
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
}

void CompleteJobInboundCommand::do_command() {
    static const char* const who = "virtual void CompleteJobInboundCommand::do_command()";
    if (refused_peer(*this, "COMPLETE_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", status_)) return;
    dprintfx(D_PERF, "@@@ CompleteJob stepid %s\n", id.chars());
    dprintfx(D_STARTD, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.chars());
    HeldStep step(id, who);
    int reply = 1;
    if (!step) {
        if (terminated_file_exists(id)) {
            reply = 2;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.chars());
        } else {
            reply = 0;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.chars());
        }
    }
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    if (reply == 1) {
        step->lockStep();
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new CompleteJobOutboundTransaction(step.get()), nullptr);
        step->unlockStep();
        if (!q) table()->terminate_job(0, id);
    } else if (reply == 2) {
        Startd::theStartd->reconstruct_terminated_step(terminated_path(id));
    }
}

// ---- 35: the wall-clock extension ----

void ExtendWallClockLimitsInboundTransaction::do_command() {
    static const char* const who = "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";
    if (refused_peer(*this, "EXTEND_WALLCLOCK_LIMIT", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n", status_, false)) return;
    dprintfx(D_PERF, "@@@ ExtendWallClockLimits stepid %s\n", id.chars());
    int64_t inc_sec = 0;
    int inc_hard = 0, inc_soft = 0;
    const char* failure = nullptr;
    if (!s.route(inc_sec)) failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n";
    else if (!s.route(inc_hard)) failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n";
    else if (!s.route(inc_soft)) failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n";
    if (failure) {
        dprintfx(D_ALWAYS, failure);
        status_ = 0;
        return;
    }
    s.skiprecord();
    HeldStep step(id, who);
    if (!step) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", id.chars());
        return;
    }
    dprintfx(D_STARTD, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.chars());
    step->adjustWallClock(inc_sec, inc_hard, inc_soft);
}

// ---- 90: the wall-clock limit order ----

void StepLimitCommand::do_command() {
    static const char* const who = "virtual void StepLimitCommand::do_command()";
    if (refused_peer(*this, "StepLimit", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "StepLimit: Cannot read Step id. errno = %d\n", status_, false)) return;
    dprintfx(D_PERF, "@@@ StepLimitCmd stepid %s\n", id.chars());
    int type = 0;
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    const string name(type == 2 ? "Hard Wall Clock" : "Soft Wall Clock");
    dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", name.chars(),
             id.chars());
    HeldStep step(id, who);
    if (step) {
        step->lockStep();
        QwLimit limit(QW_LIMIT_WALL_CLOCK);
        if (const StepVars* v = step->stepVars()) {
            limit.type = v->wallClockLimit.type;
            limit.hard = v->wallClockLimit.hard;
            limit.soft = v->wallClockLimit.soft;
        }
        if (type != 2 && (step->Flags & StartdStep::F_SOFT_WALL_CLOCK_SENT)) {
            dprintfx(D_ALWAYS, "StepLimit: the soft wall-clock limit of step %s was passed on already; ignored.\n",
                     id.chars());
        } else if (type != 2 && limit.hard > 0 && limit.hard < QW_WALL_CLOCK_UNLIMITED && limit.hard <= limit.soft) {
            // The hard limit runs out with the soft one (or before it): its
            // order ends the step over its limit, and a SIGXCPU sent now
            // could end the program first, as if it had completed.
            step->Flags |= StartdStep::F_SOFT_WALL_CLOCK_SENT;
            dprintfx(D_ALWAYS, "StepLimit: the soft wall-clock limit of step %s is not passed on: its hard limit "
                               "ends it.\n", id.chars());
        } else {
            if (type != 2) step->Flags |= StartdStep::F_SOFT_WALL_CLOCK_SENT;
            step->redline_cpu(type, name, type == 2 ? limit.hard : limit.soft, limit);
        }
        if (type == 2) step->change_state(StartdStep::STEP_TASKS_ENDED);
        step->unlockStep();
    } else {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.chars());
    }
    if (!answer_int(s, step ? 1 : 0)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
}

// ---- 61: an accounting event for every step ----

void AcctEventCommand::do_command() {
    dprintfx(D_PERF, "@@@ AcctEventStartd\n");
    if (!peer_may_administer(*this) && refused_peer(*this, "AcctEventStartd", status_)) return;
    QwStream& s = *stream_;
    CtlParms* parms = new CtlParms(0);
    parms->get_ref(nullptr);
    s.decode();
    Element* e = parms;
    if (!Element::route_decode(s, e) || e != parms) {
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        status_ = 0;
    } else if (parms->strList.size() == 0) {
        dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
    } else {
        std::vector<char> name(parms->strList[0].chars(), parms->strList[0].chars() + parms->strList[0].length() + 1);
        table()->job_usage(2, name.data());
    }
    s.skiprecord();
    parms->rel_ref(nullptr);
}

// ---- 92: a switch-table error from a starter ----

void SwitchTableFailureInboundTransaction::do_command() {
    static const char* const who = "SwitchTableFailureInboundTransaction";
    dprintfx(D_PERF, "@@@ SwitchTableFailureCmd\n");
    if (refused_peer(*this, "SWITCHTABLEFAILURE", status_)) return;
    QwStream& s = *stream_;
    s.decode();
    string adapter;
    Vector<int> windows(0, 5);
    if (!s.route(adapter) || !windows.route(s)) {
        dprintfx(D_ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno = "
                 "%d\n",
                 errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    string text;
    for (int i = 0; i < windows.size(); ++i) text += string(std::to_string(windows[i]).c_str()) + " ";
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter.chars(),
             text.chars());
    if (!answer_int(s, 0)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", who);
    // A switch adapter of this machine marks the windows bad and reports
    // its failure; an adapter that is not one of its switch adapters is
    // left alone.
    StartdMachine* m = node_machine(Startd::theStartd ? Startd::theStartd->machine() : nullptr);
    if (!m) return;
    QwSwitchAdapter* sw = nullptr;
    m->readLock(who);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cursor)) {
        if (sw || a->adapterName() != adapter || !a->isType(QW_SWITCH_ADAPTER)) continue;
        sw = static_cast<QwSwitchAdapter*>(a);
        sw->get_ref(who);
    }
    m->unlock(who);
    if (!sw) return;
    sw->windowError(windows, string());
    sw->rel_ref(who);
}

// ---- 156: the step's spool moves to another scheduling daemon ----

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const who = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    static const char* const tag = "(MOVE_SPOOL_JOBS) MoveSpoolJobsInboundTransaction";
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", who);
    if (refused_peer(*this, "MOVE_SPOOL_JOBS", status_)) return;
    QwStream& s = *stream_;
    string id, host;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", tag, errno);
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd stepid %s\n", id.chars());
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", tag, errno);
        status_ = 0;
        return;
    }
    const bool current = is_machine(machine()) && machine()->getLastKnownVersion() > 159;
    int dispatch = 0;
    if (current && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", tag, errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    int reply = 1;
    bool in_table = false;
    {
        HeldStep step(id, who);
        in_table = static_cast<bool>(step);
        if (step) {
            if (dispatch != 0 && dispatch != step->dispatchTime) {
                dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", tag, id.chars(),
                         dispatch_time_text(dispatch).chars());
                table()->terminate_job(0, id);
                reply = 2;
            } else {
                step->lockStep();
                if (step->isTerminated()) {
                    dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", tag, id.chars());
                    reply = 3;
                }
                if (Job* j = step->job()) j->scheddHost = host;
                step->saveToFile();
                MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
                if (q) q->enQueue(new MoveSpoolJobsOutboundTransaction(host), nullptr);
                step->unlockStep();
            }
        } else {
            reply = 2;
            RecoveredStep saved;
            if (current && terminated_file_exists(id) && read_status_file(terminated_path(id), saved)) {
                if (saved.step->dispatchTime == dispatch) {
                    dprintfx(D_STARTD, "%s: step %s is in terminated state.\n", tag, id.chars());
                    reply = 3;
                }
                saved.release();
            }
            if (reply == 2) dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.chars());
        }
    }
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "%s: Can't send ack.\n", tag);
    // A step still in the table sends its end itself, to the new host.
    if (reply == 3 && !in_table) Startd::theStartd->reconstruct_terminated_step(terminated_path(id), 0, host);
}

// ---- stop and resume of a preempted step ----
//
// Three layers stop a step: its processes (through the process-tracking
// module where PROCESS_TRACKING is on; the starter freezes the step's
// whole tree itself on the preempt order that follows in every case), its
// adapter windows (disabled, then for adapters other than type 32 given
// back clean for the next time slice, and loaded again on resume), and
// its timers.  A cluster whose preemption support type is 3 leaves the
// windows alone.

namespace {

const char* const kStopWho = "StartdStep::rc_stop_resume StartdStep::stop(int)";
const char* const kResumeWho = "StartdStep::rc_stop_resume StartdStep::resume()";
constexpr int kAdapterType32 = 32;

int preempt_support_type() {
    Startd* d = Startd::theStartd;
    return d && d->cluster() ? d->cluster()->PmptSupType : 0;
}

// The window control of the step's first switch table on its adapter.
class FirstTableControl : public StepSwitchTableFunctor {
public:
    FirstTableControl(const string& name, int code) : StepSwitchTableFunctor(name), code_(code) {}
    int operator()(NodeSwitchAdapter* adapter, Step*, QwSwitchTable* table) override {
        result = adapter->controlWindows(table, code_);
        return 0;
    }
    int result = -1;

private:
    int code_;
};

int control_first_table(StartdStep& step, const char* who, int code) {
    FirstTableControl f(string(who), code);
    step.traverse_switch_tables(f);
    return f.result;
}

}  // namespace

StartdStep::rc_stop_resume StartdStep::stop(int) {
    const int pid = starter_pid.load();
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", pid, id().chars());
    stop_rc = RC_OK;
    if (stopped) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", kStopWho, id().chars());
        return RC_OK;
    }
    Startd* d = Startd::theStartd;
    const int32_t state = nodeState();
    bool deferred = false;
    if (state == STEP_KILLING || state == STEP_VACATING) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is being terminated, process tracking state will not be changed.\n",
                 kStopWho, id().chars());
        deferred = true;
    } else if (d) {
        d->process_tracking_set_state(pid, ProcessTracking::kStopped);
    }
    const bool manage_windows = preempt_support_type() != 3 && step_has_switch_tables();
    if (!manage_windows) {
        windows_kept = 1;
    } else {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", pid, id().chars());
        int failed = 0;
        if (adapterType() == kAdapterType32) {
            control_first_table(*this, kStopWho, NodeSwitchAdapter::DISABLE);
            failed = control_first_table(*this, kStopWho, NodeSwitchAdapter::CHECK_FOR_DISABLE);
        } else {
            DisableSWT disable{string(kStopWho)};
            traverse_switch_tables(disable);
            CheckForDisableSWT check{string(kStopWho)};
            traverse_switch_tables(check);
            failed = check.result;
        }
        if (failed != 0) {
            stop_rc = RC_WINDOWS;
            stopErrorMail();
        }
        windows_kept = 0;
    }
    if (deferred) {
        dprintfx(D_FULLDEBUG,
                 "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
                 "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
                 kStopWho, id().chars());
        deferred_stop = 1;
        stopped = true;
    } else if (suspend_job() != 0) {
        stop_rc = RC_PROCESSES;
        stopErrorMail();
    }
    if (manage_windows && adapterType() != kAdapterType32) {
        dprintfx(D_ALWAYS, "stop: enable and unload switchtable for %d %s \n", pid, id().chars());
        PreVireoEnableSWT enable{string(kStopWho)};
        traverse_switch_tables(enable);
        CleanSWT clean{string(kStopWho)};
        traverse_switch_tables(clean);
    }
    ignoreWallClock();
    suspendCkptInterval();
    ++stop_count;
    stopped = true;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", pid, id().chars());
    return stop_rc;
}

int StartdStep::suspend_job() {
    Startd* d = Startd::theStartd;
    if (!d) return -1;
    const int pid = starter_pid.load();
    if (d->process_tracking_suspend_job(pid, 0) != 0 && d->process_tracking_suspend_job(pid, 1) != 0) return -1;
    stopped = true;
    return 0;
}

StartdStep::rc_stop_resume StartdStep::resume() {
    resume_rc = RC_OK;
    if (!stopped) return RC_OK;
    if (isTerminated()) {
        resume_rc = RC_TERMINATED;
        return RC_TERMINATED;
    }
    Startd* d = Startd::theStartd;
    const int pid = starter_pid.load();
    const bool keep_stopped = deferred_stop != 0;
    if (keep_stopped) {
        dprintfx(D_FULLDEBUG, "resume: Job is checkpointing; load windows but don't resume processes\n");
    } else if (d && d->process_tracking_set_state(pid, ProcessTracking::kResumed) != 0) {
        resume_rc = RC_PROCESSES;
        resumeErrorMail();
        return resume_rc;
    }
    const bool windows_back = windows_kept == 0 && step_has_switch_tables();
    if (windows_back && adapterType() != kAdapterType32) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start loading  windows\n", pid, id().chars());
        LoadSWT load{string(kResumeWho) + ": Load Switch Table"};
        traverse_switch_tables(load);
        if (load.status() != 0) {
            // What the failed load left goes, and the load is tried once more.
            CleanSWT clean{string(kResumeWho)};
            traverse_switch_tables(clean);
            load.protocols.clear();
            load.loaded.clear();
            load.error = string();
            traverse_switch_tables(load);
            if (load.status() != 0) {
                dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", id().chars(),
                         load.error.chars());
                resume_rc = RC_WINDOWS;
                resumeErrorMail();
                return resume_rc;
            }
        }
    }
    if (!keep_stopped && d && d->process_tracking_resume_job(pid, 0) != 0) {
        resume_rc = RC_PROCESSES;
        resumeErrorMail();
        return resume_rc;
    }
    if (windows_back && adapterType() == kAdapterType32) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start enabling windows\n", pid, id().chars());
        if (control_first_table(*this, kResumeWho, NodeSwitchAdapter::ENABLE) != 0) {
            resume_rc = RC_WINDOWS;
            resumeErrorMail();
            return resume_rc;
        }
    }
    monitorWallClock();
    resumeCkptInterval();
    stopped = false;
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", pid, id().chars());
    return resume_rc;
}

void StartdStep::explainStopResumeRC(rc_stop_resume rc) {
    switch (rc) {
    case RC_OK: dprintfx(D_ALWAYS, "Operation successful for step %s\n", id().chars()); break;
    case RC_WINDOWS:
        dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n",
                 id().chars());
        break;
    case RC_PROCESSES:
        dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure to change the processes' state.\n",
                 id().chars());
        break;
    case RC_TERMINATED: dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", id().chars()); break;
    default: dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", id().chars()); break;
    }
}

void StartdStep::update_stop() {
    lockStep();
    stopped = true;
    unlockStep();
}

namespace {

void stop_resume_mail(StartdStep& step, bool stopping, StartdStep::rc_stop_resume kind) {
    Startd* d = Startd::theStartd;
    const string host = d ? d->myHostName() : string();
    char first[1024];
    if (stopping)
        std::snprintf(first, sizeof first,
                      "Step %s encountered an error during suspension on machine %s. Depending on the severity of "
                      "this error the step may fail to restart during resume.\n",
                      step.id().chars(), host.chars());
    else
        std::snprintf(first, sizeof first, "Step %s encountered an error during resume on machine %s.\n",
                      step.id().chars(), host.chars());
    dprintfx(D_STARTD, "%s", first);
    dprintfx(D_STARTD, stopping ? "Reporting job suspension error to administrators.\n"
                                : "Reporting job resumption failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(), string("Queuewright Problem\n"));
    mail.append_line("%s", first);
    if (kind == StartdStep::RC_PROCESSES)
        mail.append_line(stopping ? "The process tracking kernel extension was unable to stop\nthe job step's "
                                    "processes.\n"
                                  : "The process tracking kernel extension was unable to continue\nthe job step's "
                                    "processes.\n");
    else if (kind == StartdStep::RC_WINDOWS)
        mail.append_line(stopping ? "The job step's adapter windows could not be disabled.\n"
                                  : "The job step's adapter windows could not be enabled.\n");
    if (d) d->tailLogIntoMail(mail, 20);
    mail.send();
}

}  // namespace

void StartdStep::stopErrorMail() { stop_resume_mail(*this, true, stop_rc); }
void StartdStep::resumeErrorMail() { stop_resume_mail(*this, false, resume_rc); }

// ---- the poll's evaluation of the machine's expressions ----

namespace {

// The expression's value for the step; an expression that cannot be
// evaluated ends the evaluation.
bool policy_true(StartdMachine* m, int which, StartdStep& step) {
    if (!m) return false;
    int result = 0;
    if (m->evaluate_policy(which, &step, result) != 0)
        throw MachineExpressionError{string::format("Can't evaluate machine boolean \"%s\"\n",
                                                    StartdMachine::policy_name(which))};
    return result != 0;
}

}  // namespace

int StartdStep::evaluate_situation(StartdMachine* m, int32_t now) {
    if (nodeState() == STEP_VACATING && policy_true(m, StartdMachine::POLICY_KILL, *this)) {
        Flags |= F_KILL_EXPRESSION;
        return 1;
    }
    if (nodeState() == STEP_SUSPENDED && policy_true(m, StartdMachine::POLICY_VACATE, *this)) {
        Flags |= F_VACATE_EXPRESSION;
        return 1;
    }
    if (nodeState() == STEP_RUNNING && policy_true(m, StartdMachine::POLICY_SUSPEND, *this)) {
        suspend_order();
        return 0;
    }
    if (nodeState() == STEP_SUSPENDED && policy_true(m, StartdMachine::POLICY_CONTINUE, *this)) {
        resume_order();
        return 0;
    }
    if (nodeState() == STEP_KILLING) force_overdue_kill(now);
    return 0;
}

int StartdStep::stopStepProcesses() {
    Startd* d = Startd::theStartd;
    if (d && d->process_tracking_set_state(starter_pid.load(), ProcessTracking::kStopped) == 0 && suspend_job() == 0)
        deferred_stop = 0;
    else
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", "int StartdStep::stopStepProcesses()", id().chars());
    return 0;
}
