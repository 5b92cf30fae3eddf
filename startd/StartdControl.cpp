/*
 * Carries out the orders that reach this node for one job step: preempt, resume, purge, verify,
 * complete, extend the wall clock and enforce a limit. Each request first checks its peer, then
 * reads the step id and any further fields, and only then looks the step up in the daemon's
 * starter table. The lookup yields a counted reference, which a scope holder keeps until the
 * request ends, so the step stays usable after its lock is released. Verify and complete fall back
 * on the status file in the terminated directory when the table has no such step.
 */
#include "StartdControl.h"

#include <cerrno>

#include "Startd.h"
#include "StartdCommands.h"
#include "StartdJob.h"
#include "StartdOutbound.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

namespace {

// Null while there is no daemon object, which lookups then treat as a step that was not found.
StarterTable* table() {
    Startd* d = Startd::theStartd;
    return d ? &d->starters() : nullptr;
}

// Needs the daemon object to exist. The id is appended unchanged, so id "a.1.0" gives
// "job_status.a.1.0" in the terminated directory.
string terminated_path(const string& id) { return Startd::theStartd->terminatedDir() + "/job_status." + id; }

// The step of that id with a reference on its job, released at the end of
// the request.
class HeldStep {
public:
    // getEntry hands the step over with a reference already taken, so none is added here and the
    // destructor drops exactly that one. Every early return in a request therefore releases it as
    // well.
    HeldStep(const string& id, const char* who) : who_(who), step_(table() ? table()->getEntry(id) : nullptr) {}
    ~HeldStep() {
        if (step_) step_job_rel_ref(step_, who_, __LINE__);
    }
    // A copy would release the same reference a second time, so copying is ruled out.
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    StartdStep* operator->() const { return step_; }
    // The pointer is borrowed: it must not be kept beyond the life of this holder.
    StartdStep* get() const { return step_; }
    explicit operator bool() const { return step_ != nullptr; }

private:
    const char* who_;
    StartdStep* step_;
};

// Sends the step's current status again.
void resend_status(StartdStep* step) {
    step->statusLock().p();
    step->processStatus();
    step->statusLock().v();
}

// Preempt and resume share their reading and lookup; order answers the
// step's result (non-zero: it failed).
void preemption(InboundTransAction& t, int32_t& status, const char* tag, const char* verb, bool stop) {
    // The same name is used for the release of the reference whichever of the two orders is
    // running.
    static const char* const who = "preemption order";
    QwStream& s = *t.stream();
    string id;
    char failure[64];
    std::snprintf(failure, sizeof failure, "%s: Cannot read step_id\n", tag);
    if (!read_step_id(s, id, failure, status)) return;
    dprintfx(D_PERF, stop ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", id.chars());
    HeldStep step(id, who);
    // An unknown step is only logged: status_ stays as it was and no answer is sent.
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.chars());
        return;
    }
    dprintfx(D_STARTD, "%s: received %s order for %s\n", tag, verb, id.chars());
    // The lock covers the order alone. The event and a possible vacate come after it is released,
    // and the step is kept by the reference.
    step->lockStep();
    const int rc = stop ? step->preempt() : step->unpreempt();
    step->unlockStep();
    // recordAcctingEvent takes a non-const char*, so the event name is passed in a writable
    // buffer. The longer name, "preempt_start", needs 14 bytes with its terminator.
    char event[16];
    std::snprintf(event, sizeof event, "%s", stop ? "preempt_start" : "preempt_end");
    table()->recordAcctingEvent(step.get(), event);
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
    // The last argument is false in the requests that go on to read more fields; those skip the
    // rest of the record themselves once the fields are read.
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
    // The answer, 1 for a known step and 0 otherwise, goes out before the purge. If it cannot be
    // sent, that is logged and the purge still goes on.
    if (!answer_int(s, step ? 1 : 0))
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.chars(), errno);
    if (!step) return;
    step->lockStep();
    // The return port and host are stored before the step is ended or its status is sent again,
    // and under the same lock as the test for termination. The host is left empty when the peer
    // has no machine record.
    step->purge_port = port;
    step->purge_host = is_machine(machine()) ? machine()->name() : string();
    const bool ended = step->isTerminated();
    step->unlockStep();
    // A step that has already ended has nothing left to kill, so its status is sent again; a live
    // one is terminated, with 1 where verify and complete pass 0.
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
    // Reply 1: the step is here with the same dispatch time; 2: it has ended here and its file has
    // that time; 0: neither. With a held step dispatched at 1000, a request for 1000 gets 1, while
    // one for 900 gets 0 and sets other_dispatch.
    int reply = 0;
    bool other_dispatch = false;
    if (step) {
        if (step->dispatchTime == dispatch) reply = 1;
        else other_dispatch = true;
    } else if (terminated_file_exists(id)) {
        RecoveredStep saved;
        if (read_status_file(terminated_path(id), saved)) {
            if (saved.step->dispatchTime == dispatch) reply = 2;
            // The recovered step is needed only for its dispatch time. It is released here, and
            // reconstruction below starts again from the path.
            saved.release();
        }
    }
    // Without a delivered answer the request stops here: no status is sent again and no step is
    // terminated.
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

void CompleteJobInboundCommand::do_command() {
    static const char* const who = "virtual void CompleteJobInboundCommand::do_command()";
    if (refused_peer(*this, "COMPLETE_JOB", status_)) return;
    QwStream& s = *stream_;
    string id;
    if (!read_step_id(s, id, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", status_)) return;
    dprintfx(D_PERF, "@@@ CompleteJob stepid %s\n", id.chars());
    dprintfx(D_STARTD, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.chars());
    HeldStep step(id, who);
    // Starts as 1, the step is held here; a missing step changes it to 2 when its terminated file
    // exists, or to 0 when there is no trace of it.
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
    // Unlike in verify, a failed answer is only logged and the completion goes on.
    if (!answer_int(s, reply)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    if (reply == 1) {
        step->lockStep();
        // The starter's pid and its queue are read, and the transaction queued, under one hold of
        // the step lock. A null q stands for either case, no starter process or no queue to it.
        MachineQueue* q = step->starter_pid.load() > 0 ? step->unixStreamQueue() : nullptr;
        if (q) q->enQueue(new CompleteJobOutboundTransaction(step.get()), nullptr);
        step->unlockStep();
        // With no starter to tell, the step is terminated directly. This waits until the step lock
        // is released, and terminate_job finds the step again by its id.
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
    // The fields must be read in the order in which they were sent. The chain stops at the first
    // failure, so the message names the field that broke and no later read is tried.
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
    // The step lock is not taken here around the call, and no answer is sent to the peer.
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
    // Only type 2 means the hard limit; any other value is handled as the soft one, here and
    // below.
    const string name(type == 2 ? "Hard Wall Clock" : "Soft Wall Clock");
    dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", name.chars(),
             id.chars());
    HeldStep step(id, who);
    if (step) {
        step->lockStep();
        // The limit is a local copy. A step without variables leaves it with the values its
        // constructor gave.
        QwLimit limit(QW_LIMIT_WALL_CLOCK);
        if (const StepVars* v = step->stepVars()) {
            limit.type = v->wallClockLimit.type;
            limit.hard = v->wallClockLimit.hard;
            limit.soft = v->wallClockLimit.soft;
        }
        limit.setLabels();
        // With a hard limit of 3600 and a soft one of 3000, type 2 passes 3600 and type 1 passes
        // 3000. Only the hard limit also moves the step to STEP_TASKS_ENDED, within the same hold
        // of the lock.
        step->redline_cpu(type, name, type == 2 ? limit.hard : limit.soft, limit);
        if (type == 2) step->change_state(StartdStep::STEP_TASKS_ENDED);
        step->unlockStep();
    } else {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.chars());
    }
    // The answer comes last here, after the limit has been applied, and tells whether the step was
    // found.
    if (!answer_int(s, step ? 1 : 0)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
}
