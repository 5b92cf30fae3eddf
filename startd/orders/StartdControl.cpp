/*
 * Carries out orders from peer daemons: most concern one step, while codes 61 and 92 concern the
 * node's accounting and its switch adapter. A handler turns away an unacceptable peer before it
 * reads the request, then decodes the fields and looks the step up through a HeldStep, whose job
 * reference lasts until the end of its scope. It then acts on the step itself, on the queue to the
 * step's starter, or on the starter table. Verify, complete and move fall back on the status file
 * in the terminated directory when the step has left the table. Calls that terminate or vacate a
 * step are made without the step lock held, so keep them outside lockStep and unlockStep.
 */
#include "orders/StartdControl.h"

#include <cerrno>
#include <mutex>

#include "steps/StartdNode.h"
#include "config/Keywords.h"
#include "daemon/LocalMailer.h"
#include "host/ProcessTracking.h"
#include "orders/StartdCommands.h"
#include "steps/StartdMachine.h"
#include "orders/StartdMachineLink.h"
#include "model/AdapterUsage.h"
#include "steps/StartdJob.h"
#include "steps/StartdOutbound.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/RequestParms.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

// The id goes in unchanged: with a terminated directory of /d, the id h.5.0 gives
// /d/job_status.h.5.0. theNode is followed without a test, so the node object must exist by then.
string terminated_path(const string& id) { return StartdNode::theNode->terminatedDir() + "/job_status." + id; }

// Neither caller holds the step lock here: purge has released it and verify never took it. No
// reference is taken either, so the caller's own must last until this returns.
void resend_status(StartdStep* step) {
    step->statusLock().p();
    step->processStatus();
    step->statusLock().v();
}

namespace {

// Null until the node object exists. HeldStep tests for that; a handler that has found a step
// needs no further test, because the step can only have come from this table.
StarterTable* table() {
    StartdNode* d = StartdNode::theNode;
    return d ? &d->starters() : nullptr;
}

// The step of that id with a reference on its job, released at the end of
// the request.
class HeldStep {
public:
    // step_ stays null when there is no table or the id is unknown, so a handler must test the
    // object before it uses the arrow operator.
    HeldStep(const string& id, const char* who) : who_(who), step_(table() ? table()->getEntry(id) : nullptr) {}
    ~HeldStep() {
        if (step_) step_job_rel_ref(step_, who_, __LINE__);
    }
    // A copy would release the same job reference a second time.
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    StartdStep* operator->() const { return step_; }
    StartdStep* get() const { return step_; }
    explicit operator bool() const { return step_ != nullptr; }

private:
    // Only the pointer is kept, and the destructor reads it again, so the text must outlive the
    // object. The handlers pass static strings.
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
    // The longer of the two tags gives a text of 33 characters, which fits the buffer; snprintf
    // would cut a longer one.
    std::snprintf(failure, sizeof failure, "%s: Cannot read step_id\n", tag);
    if (!read_step_id(s, id, failure, status)) return;
    dprintfx(D_PERF, stop ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", id.chars());
    HeldStep step(id, who);
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.chars());
        return;
    }
    dprintfx(D_STARTD, "%s: received %s order for %s\n", tag, verb, id.chars());
    // Held to the end of the function, so the change of state, its accounting event and a possible
    // vacate form one unit, and a preempt and a resume handled at the same time cannot mix theirs.
    // It is taken before the step lock; keep that order, or two threads could each wait for the
    // other.
    std::lock_guard<std::mutex> in_order(table()->preemptionOrderLock());
    step->lockStep();
    // With rc 1 a resume leads to a vacate below, while a preempt does so only if adapterType() is
    // 32. With rc 0 neither does.
    const int rc = stop ? step->preempt() : step->unpreempt();
    step->unlockStep();
    char event[16];
    // The event is recorded whatever rc says, so a failed preempt still leaves a preempt_start,
    // and it comes before any vacate.
    std::snprintf(event, sizeof event, "%s", stop ? "preempt_start" : "preempt_end");
    table()->recordAcctingEvent(step.get(), string(event));
    // A resume that failed leaves the step stopped: it is vacated.  A
    // failed stop is vacated only where the adapter cannot hold the step.
    if (rc != 0 && (!stop || step->adapterType() == 32)) table()->vacate_order(step.get());
}

}  // namespace

// ---- 95, 96: preempt and resume ----

void JobPreemptCommand::do_command() {
    // A true result ends the request before the step id is read.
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
    // The last argument is false because another field follows in the record. Handlers that pass
    // it go on reading and call skiprecord themselves.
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
    // The answer says only whether the step is here and goes out before anything is done. If it
    // cannot be sent, that is logged and the purge still goes on.
    if (!answer_int(s, step ? 1 : 0))
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
    if (!step) return;
    step->lockStep();
    // Port and host are stored under the step lock and before either branch below runs, so code
    // reached from there finds both set. The host is empty when the peer has no machine record.
    step->purge_port = port;
    step->purge_host = is_machine(machine()) ? machine()->name() : string();
    // Read in the same hold of the lock as the store above, then carried out in a local so that
    // the work below runs unlocked. A step that has ended only has its status sent again; any
    // other is terminated, with 1 as first argument where the other handlers here pass 0.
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
    // Take a request with dispatch time 500. A step here with 500 gives 1. A step here with 400
    // gives 0 and sets other_dispatch, without a look at the terminated directory. With no step
    // here, a saved file holding 500 gives 2, and a missing, unreadable or different one gives 0.
    int reply = 0;
    bool other_dispatch = false;
    if (step) {
        if (step->dispatchTime == dispatch) reply = 1;
        else other_dispatch = true;
    } else if (terminated_file_exists(id)) {
        RecoveredStep saved;
        // saved holds something to release only after a successful read. It is used for the
        // comparison alone; the rebuild further down starts again from the path.
        if (read_status_file(terminated_path(id), saved)) {
            if (saved.step->dispatchTime == dispatch) reply = 2;
            saved.release();
        }
    }
    // Unlike purge, a failed answer stops the request here: no status is sent again and no step is
    // terminated.
    if (!answer_int(s, reply)) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
        return;
    }
    if (reply == 1) {
        // reply is 1 only when the lookup found a step, so the pointer is not null.
        resend_status(step.get());
    } else if (reply == 2) {
        StartdNode::theNode->reconstruct_terminated_step(terminated_path(id));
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
        // Being in the table is enough for 1. It is answered even when there is no starter and the
        // step is vacated below.
        reply = 1;
        step->lockStep();
        // The starter's pid and the queue are looked at, and the order is queued, in one hold of
        // the step lock. A pid of zero or less counts as no starter and leaves q null, as does a
        // missing queue.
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
    // Assumes the step is here; only a failed lookup changes it, to 2 or 0. The step pointer is
    // therefore good wherever reply is 1.
    int reply = 1;
    if (!step) {
        // The file's presence alone decides. This request carries no dispatch time to compare with
        // the saved one, as verify does.
        if (terminated_file_exists(id)) {
            reply = 2;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.chars());
        } else {
            reply = 0;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.chars());
        }
    }
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    // Reached also when the answer could not be sent, so the step is completed either way.
    if (reply == 1) {
        step->lockStep();
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new CompleteJobOutboundTransaction(step.get()), nullptr);
        step->unlockStep();
        // q serves only as a flag once the lock is released. With no starter to pass the order to,
        // the step is terminated at once, where the start-executable order would vacate it.
        if (!q) table()->terminate_job(0, id);
    } else if (reply == 2) {
        StartdNode::theNode->reconstruct_terminated_step(terminated_path(id));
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
    // The types must match the wire: 64 bits for the seconds, then two ints. The chain below stops
    // at the first field that fails, so the step is changed only after all three have been read.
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
    // Any type but 2 counts as soft, here and in the tests below: 0, 1 and 7 all take the soft
    // path.
    const string name(type == 2 ? "Hard Wall Clock" : "Soft Wall Clock");
    dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", name.chars(),
             id.chars());
    HeldStep step(id, who);
    if (step) {
        step->lockStep();
        // A local copy of the step's wall-clock limit, used for the comparisons and handed to
        // redline_cpu. Without step variables it keeps the values its constructor gave it.
        QwLimit limit(QW_LIMIT_WALL_CLOCK);
        if (const StepVars* v = step->stepVars()) {
            limit.type = v->wallClockLimit.type;
            limit.hard = v->wallClockLimit.hard;
            limit.soft = v->wallClockLimit.soft;
        }
        // A first soft order with hard 600 and soft 500 reaches redline_cpu with 500. With hard
        // 600 and soft 600 only the flag is set. A second soft order stops at this test in both
        // cases. A hard order skips both tests and passes the hard value on, whether or not a soft
        // one went before.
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
            // Test and set happen under one hold of the step lock, so two soft orders handled at
            // once cannot both be passed on.
            if (type != 2) step->Flags |= StartdStep::F_SOFT_WALL_CLOCK_SENT;
            step->redline_cpu(type, name, type == 2 ? limit.hard : limit.soft, limit);
        }
        // Only a hard order moves the state, after redline_cpu and still under the lock, so nobody
        // who takes the step lock sees the one without the other.
        if (type == 2) step->change_state(StartdStep::STEP_TASKS_ENDED);
        step->unlockStep();
    } else {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.chars());
    }
    // The answer reports that the step was found, not that the limit was passed on: an ignored
    // soft order is answered 1 as well.
    if (!answer_int(s, step ? 1 : 0)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
}

// ---- 61: an accounting event for every step ----

void AcctEventCommand::do_command() {
    dprintfx(D_PERF, "@@@ AcctEventStartd\n");
    // An administrator passes on the first test, and refused_peer is then not called. For others
    // its result decides.
    if (!peer_may_administer(*this) && refused_peer(*this, "AcctEventStartd", status_)) return;
    QwStream& s = *stream_;
    // The record is reference counted and released on the last line. Each path after this point
    // has to get there, which is why the failures below do not return early.
    CtlParms* parms = new CtlParms(0);
    parms->get_ref(nullptr);
    s.decode();
    // Decoding is meant to fill the record made above. If e comes back pointing elsewhere, parms
    // does not hold the data and the request counts as unreadable.
    Element* e = parms;
    if (!Element::route_decode(s, e) || e != parms) {
        dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
        status_ = 0;
    } else if (parms->strList.size() == 0) {
        dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
    } else {
        // job_usage gets a writable buffer, so the name is copied with its closing zero: a name of
        // 3 characters makes a vector of 4.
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
    // Windows 3 and 7 give "3 7 "; an empty list gives an empty text.
    for (int i = 0; i < windows.size(); ++i) text += string(std::to_string(windows[i]).c_str()) + " ";
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter.chars(),
             text.chars());
    // The 0 acknowledges receipt only. It is sent before the adapter is looked up, and also when
    // none matches.
    if (!answer_int(s, 0)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", who);
    // A switch adapter of this machine marks the windows bad and reports
    // its failure; an adapter that is not one of its switch adapters is
    // left alone.
    StartdMachine* m = node_machine(StartdNode::theNode ? StartdNode::theNode->machine() : nullptr);
    if (!m) return;
    QwSwitchAdapter* sw = nullptr;
    m->readLock(who);
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(cursor)) {
        // The first match wins: once sw is set, the rest of the list is walked without effect. The
        // type test must stay ahead of the static_cast, which checks nothing itself.
        if (sw || a->adapterName() != adapter || !a->isType(QW_SWITCH_ADAPTER)) continue;
        sw = static_cast<QwSwitchAdapter*>(a);
        // Taken while the read lock still protects the list, so the adapter stays alive after the
        // unlock and windowError can run without the machine lock.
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
    // A peer of version 159 sends no dispatch time and one of 160 does. Reading it from the older
    // peer would fail the request. A peer without a machine record is treated as older, and
    // dispatch stays 0.
    const bool current = is_machine(machine()) && machine()->getLastKnownVersion() > 159;
    int dispatch = 0;
    if (current && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", tag, errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    int reply = 1;
    // Remembers the lookup's result beyond the block below, at whose end the step's job reference
    // is dropped, before the answer and any rebuild.
    bool in_table = false;
    {
        HeldStep step(id, who);
        in_table = static_cast<bool>(step);
        if (step) {
            // A dispatch time of 0 matches any step, which covers peers that send none. If 500 is
            // asked for and the step here has 400, that step is terminated and the answer is 2.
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
                // Done for a terminated step too. The host is set before saveToFile so that the
                // saved file names the new one, and the starter is told last.
                if (Job* j = step->job()) j->scheddHost = host;
                step->saveToFile();
                // With no starter the message is simply left out; the step is neither vacated nor
                // terminated, and the new host stands in the step and its file.
                MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
                if (q) q->enQueue(new MoveSpoolJobsOutboundTransaction(host), nullptr);
                step->unlockStep();
            }
        } else {
            // Becomes 3 only when a saved file shows the same dispatch time. Older peers send none
            // to compare, so for them a step outside the table stays at 2.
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
    // A failed answer is only logged; the rebuild below still runs.
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "%s: Can't send ack.\n", tag);
    // A step still in the table sends its end itself, to the new host.
    if (reply == 3 && !in_table) StartdNode::theNode->reconstruct_terminated_step(terminated_path(id), 0, host);
}
