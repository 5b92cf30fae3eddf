// A preempted step's stop and resume, and the poll's evaluation of the
// machine's expressions for a step.
#include <cstdio>

#include "steps/StartdNode.h"
#include "config/Keywords.h"
#include "daemon/LocalMailer.h"
#include "host/ProcessTracking.h"
#include "host/SwitchTableFunctors.h"
#include "steps/StartdMachine.h"
#include "steps/StartdStep.h"
#include "log/Debug.h"
#include "model/Status.h"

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

// Without a node or a cluster the answer is 0, which differs from 3, so stop() then manages the
// windows.
int preempt_support_type() {
    StartdNode* d = StartdNode::theNode;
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
    // The -1 stays when the walk makes no call, so a step without a switch table reads as a
    // failure in the callers, which test for 0.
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

// Works in this order: tracking state, windows disabled, processes suspended, windows cleaned,
// timers held. A failure in one layer is mailed but does not end the stop. stop_rc keeps the last
// failure, so a window failure followed by a failed suspend answers RC_PROCESSES.
StartdStep::rc_stop_resume StartdStep::stop(int) {
    const int pid = starter_pid.load();
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", pid, id().chars());
    stop_rc = RC_OK;
    // A repeated stop changes neither stop_count nor the timers, so one resume() is enough to undo
    // it.
    if (stopped) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", kStopWho, id().chars());
        return RC_OK;
    }
    StartdNode* d = StartdNode::theNode;
    const int32_t state = nodeState();
    bool deferred = false;
    // A step being killed or vacated must go on running to finish that work, so its tracking state
    // is left alone and the suspension is put off through deferred_stop.
    if (state == STEP_KILLING || state == STEP_VACATING) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is being terminated, process tracking state will not be changed.\n",
                 kStopWho, id().chars());
        deferred = true;
    } else if (d) {
        d->process_tracking_set_state(pid, ProcessTracking::kStopped);
    }
    const bool manage_windows = preempt_support_type() != 3 && step_has_switch_tables();
    if (!manage_windows) {
        // resume() reads windows_kept: 1 tells it that there are no windows to bring back, 0 that
        // this stop took them away.
        windows_kept = 1;
    } else {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", pid, id().chars());
        int failed = 0;
        if (adapterType() == kAdapterType32) {
            control_first_table(*this, kStopWho, NodeSwitchAdapter::DISABLE);
            // Success is judged by this check, not by the answer to the disable order before it.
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
        // The processes still run although the step counts as stopped; stopStepProcesses()
        // suspends them later and clears the mark.
        deferred_stop = 1;
        stopped = true;
    } else if (suspend_job() != 0) {
        stop_rc = RC_PROCESSES;
        stopErrorMail();
    }
    if (manage_windows && adapterType() != kAdapterType32) {
        dprintfx(D_ALWAYS, "stop: enable and unload switchtable for %d %s \n", pid, id().chars());
        // For these adapters the windows disabled above are enabled again and then cleaned, so a
        // resume must load them anew. Windows of type 32 are not cleaned here and need enabling
        // alone.
        PreVireoEnableSWT enable{string(kStopWho)};
        traverse_switch_tables(enable);
        CleanSWT clean{string(kStopWho)};
        traverse_switch_tables(clean);
    }
    ignoreWallClock();
    suspendCkptInterval();
    ++stop_count;
    // Set even after a failure, since resume() returns at once for a step that is not stopped and
    // would then leave the timers and windows as this stop left them.
    stopped = true;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", pid, id().chars());
    return stop_rc;
}

// Answers -1 without a node, or when both forms of the request have failed; the form with 1 is
// tried only after the form with 0 fails.
int StartdStep::suspend_job() {
    StartdNode* d = StartdNode::theNode;
    if (!d) return -1;
    const int pid = starter_pid.load();
    if (d->process_tracking_suspend_job(pid, 0) != 0 && d->process_tracking_suspend_job(pid, 1) != 0) return -1;
    stopped = true;
    return 0;
}

// Undoes stop(). The early returns on a failure leave stopped set, so a later call goes through
// the whole sequence again, and the timers restart only when nothing before them failed.
StartdStep::rc_stop_resume StartdStep::resume() {
    resume_rc = RC_OK;
    if (!stopped) return RC_OK;
    if (isTerminated()) {
        resume_rc = RC_TERMINATED;
        return RC_TERMINATED;
    }
    StartdNode* d = StartdNode::theNode;
    const int pid = starter_pid.load();
    // With a deferred stop the processes were not suspended, so their state is not touched here
    // and the windows alone are brought back.
    const bool keep_stopped = deferred_stop != 0;
    if (keep_stopped) {
        dprintfx(D_FULLDEBUG, "resume: Job is checkpointing; load windows but don't resume processes\n");
    } else if (d && d->process_tracking_set_state(pid, ProcessTracking::kResumed) != 0) {
        resume_rc = RC_PROCESSES;
        resumeErrorMail();
        return resume_rc;
    }
    const bool windows_back = windows_kept == 0 && step_has_switch_tables();
    // Loaded before the processes continue, so that they find their windows in place when they run
    // again.
    if (windows_back && adapterType() != kAdapterType32) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start loading  windows\n", pid, id().chars());
        LoadSWT load{string(kResumeWho) + ": Load Switch Table"};
        traverse_switch_tables(load);
        if (load.status() != 0) {
            // What the failed load left goes, and the load is tried once more.
            CleanSWT clean{string(kResumeWho)};
            traverse_switch_tables(clean);
            // The records of the first try go, so that the status and the error text below speak
            // of the second alone.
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
    // stop() only disabled these windows, so enabling them is enough. Unlike the load above, this
    // comes after the processes continue.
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

// Sets the mark alone, under the step's lock; no process, window or timer is touched.
void StartdStep::update_stop() {
    lockStep();
    stopped = true;
    unlockStep();
}

namespace {

void stop_resume_mail(StartdStep& step, bool stopping, StartdStep::rc_stop_resume kind) {
    StartdNode* d = StartdNode::theNode;
    const string host = d ? d->myHostName() : string();
    // snprintf cuts the text to 1023 characters and the ending null, so a long host name cannot
    // run past the buffer.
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
    // A code other than these two adds no second paragraph.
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

// The mail takes its kind from the stored code, so stop_rc or resume_rc must be set before the
// call.
void StartdStep::stopErrorMail() { stop_resume_mail(*this, true, stop_rc); }
void StartdStep::resumeErrorMail() { stop_resume_mail(*this, false, resume_rc); }

// ---- the poll's evaluation of the machine's expressions ----

namespace {

// The expression's value for the step; an expression that cannot be
// evaluated ends the evaluation.
bool policy_true(StartdMachine* m, int which, StartdStep& step) {
    // Without a machine the answer is false, and no expression can move the step.
    if (!m) return false;
    int result = 0;
    if (m->evaluate_policy(which, &step, result) != 0)
        throw MachineExpressionError{string::format("Can't evaluate machine boolean \"%s\"\n",
                                                    StartdMachine::policy_name(which))};
    return result != 0;
}

}  // namespace

// StarterTable::evaluate_situation() calls this with the step's lock held. Suspend and resume are
// ordered here, while a kill or vacate sets a flag and answers 1, so that the caller can carry it
// out after it has let the lock go.
int StartdStep::evaluate_situation(StartdMachine* m, int32_t now) {
    if (nodeState() == STEP_VACATING && policy_true(m, StartdMachine::POLICY_KILL, *this)) {
        Flags |= F_KILL_EXPRESSION;
        return 1;
    }
    // Tested before CONTINUE, so a suspended step for which both hold is vacated and not resumed.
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

// Carries out the suspension that stop() put off. The mark is cleared only when both the state
// change and the suspension succeed. The answer is 0 either way, so a failure shows in
// deferred_stop and the log.
int StartdStep::stopStepProcesses() {
    StartdNode* d = StartdNode::theNode;
    if (d && d->process_tracking_set_state(starter_pid.load(), ProcessTracking::kStopped) == 0 && suspend_job() == 0)
        deferred_stop = 0;
    else
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", "int StartdStep::stopStepProcesses()", id().chars());
    return 0;
}
