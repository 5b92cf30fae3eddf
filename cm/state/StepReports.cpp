// The negotiator thread's half of the scheduling daemons' step reports:
// each report's operation changes the step's state and moves it between
// the queues (the connection half that reads the report is the daemon's).
#include "state/StepReports.h"
#include "state/ports/TorusScheduling.h"

#include <algorithm>
#include <ctime>
#include <new>
#include <string>

#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "state/Intake.h"
#include "model/JobAttributes.h"
#include "state/Outbound.h"
#include "state/PendingUpdates.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "model/RejectedStepMach.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/StartCoordinator.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"

namespace {

// The preempt-then-start coordinator of the state; null unless the
// backfill scheduler is active.
StartCoordinator* coordinator(const cmState& c) {
    // Callers test the returned pointer instead of the scheduler type, so outside BACKFILL the
    // coordinator calls are skipped even when start_coordinator is set.
    return c.scheduler_type() == SchedulerPort::BACKFILL ? c.start_coordinator : nullptr;
}

// The tail of every report that ends a run; the step is locked, off its
// queues and in its new state.
void end_run(cmState& c, cmStep* s) {
    // The step already has its new state here, so manage_wallclock sees the state the run ended
    // in.
    c.manage_wallclock(s);
    // A torus step's partition is kept booted for reuse or freed.
    if (s->mode == 4 && c.vx_scheduling) c.vx_scheduling->stepEnded(s);
    // Walking down from the last index means a removal cannot move an entry that is still to be
    // looked at, so a step listed twice loses both entries.
    for (int i = c.immediate_steps_list.size() - 1; i >= 0; --i)
        if (c.immediate_steps_list[i] == s) c.immediate_steps_list.remove(i);
    // With a coordinator the filing is handed over as a callback, so step_ended decides when the
    // step goes back on a queue; without one it is filed at once.
    if (StartCoordinator* coll = coordinator(c))
        coll->step_ended(s, [&c, s] { c.enqueue_step(s); });
    else
        c.enqueue_step(s);
    s->dispatched(0);
    c.request_cycle(CycleRequest::mark);
}

// Remembers the machine that rejected the step, so that the scheduler
// leaves it out for the step until the reject queue forgets it.  The step is
// locked and off its queues, with its machines still recorded.
void record_rejection(cmState& c, cmStep* s) {
    // One label serves the references taken and released here, so that they can be matched in the
    // reference trace.
    static const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    string name = s->sched().rejecting_machine;
    if (name.length() == 0) return;
    // A null run_mach counts as no machines, which keeps the loop and both fallbacks from indexing
    // it.
    const int assigned = s->run_mach ? s->run_mach_count : 0;
    bool listed = false;
    for (int i = 0; i < assigned; ++i)
        if (s->run_mach[i] && s->run_mach[i]->name() == name) listed = true;
    // The reported name is replaced only if the step had exactly one machine. For a step on A and
    // B and a report naming C, the name stays C and the lookup below goes on with C.
    if (!listed) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 name.chars(), s->id().chars());
        // A step that ran on one machine was rejected by that machine.
        if (assigned == 1 && s->run_mach[0]) name = s->run_mach[0]->name();
    }
    // The lookup gives a referenced Machine. One that is not a cmMachine is released at once and
    // then treated like a name that was not found.
    Machine* found = c.env().machines->find(name.chars());
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    if (found && !m) found->rel_ref(fn);
    if (!m) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.chars());
        // With no machine or several it cannot be told which one rejected the step, so nothing is
        // recorded. A single machine is used directly, with a reference taken so that the releases
        // further down balance whichever way m was obtained.
        if (assigned != 1 || !s->run_mach[0]) return;
        m = s->run_mach[0];
        m->get_ref(fn);
    }
    dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", s->id().chars(),
             m->name().chars());
    RejectedStepMach* r = new (std::nothrow) RejectedStepMach(s, m);
    // The nothrow form gives null instead of throwing, so the machine's reference can still be
    // given back before leaving.
    if (!r) {
        QWEXCEPT("No storage for creation of rejected_step_mach.");
        m->rel_ref(fn);
        return;
    }
    // The queue is asked before the step's list is touched, so a refused duplicate leaves no entry
    // behind in rejected_step_machs.
    if (!c.rejectqueue.enqueue(r)) {
        QWEXCEPT("Job %s for machine %s already in reject queue.", s->id().chars(), m->name().chars());
        r->get_ref(fn);
        r->rel_ref(fn);  // the record nobody took goes
        m->rel_ref(fn);
        return;
    }
    // This entry is what excludes the machine for the step; RejectQueue::process deletes it again
    // when the record falls due.
    s->sched().rejected_step_machs.insert_first(r);
    m->rel_ref(fn);
}

// Keeps the node's reason for the rejection in the step's messages, where
// the job query shows it, and answers whether the step ends here: its
// program cannot be run on a machine that could not run it before (each
// machine gets one more try once the reject queue lets it go).  The step
// is locked.
bool note_rejection(cmStep* s) {
    // A std::string must not be built from a null pointer, so a string without characters becomes
    // an empty one.
    const std::string machine = s->sched().rejecting_machine.chars() ? s->sched().rejecting_machine.chars() : "";
    std::string reason = s->sched().rejecting_reason.chars() ? s->sched().rejecting_reason.chars() : "";
    // With no reason given and machine node7, the text becomes "node7: the node daemon rejected
    // the step."
    if (reason.empty()) reason = machine + ": the node daemon rejected the step.";
    char when[64] = {0};
    const time_t now = cmclock::now();
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::strftime(when, sizeof when, "%c", &tmv);
    s->rejection_note("Step " + std::string(s->id().chars()) + " was rejected by machine " + machine + " at " + when +
                      ":\n" + reason + "\n");
    s->setMessages(string());
    // The note is written before this test, so a rejection for another cause also leaves its text.
    // Without a machine name there is nothing to count by, and the step does not end.
    if (s->schedView().rejecting_cause != 1 || machine.empty()) return false;
    // The first program rejection by a machine only adds its name; the second one ends the step.
    // With cause 1 from A, B and A again, the list grows to A, then A and B, and the third call
    // answers true. apply_job_started empties the list, so the count begins anew after a
    // successful start.
    std::vector<std::string>& on = s->sched().program_rejected_on;
    if (std::find(on.begin(), on.end(), machine) != on.end()) return true;
    on.push_back(machine);
    return false;
}

// A started step no longer counts as idle: a user or group held at its idle
// limit may have room again, and its held-back steps are let in.
void retest_limits(cmState& c, cmStep* s) {
    // Idle is what remains of the queued steps without the preempted and running ones: 10 queued,
    // 1 preempted by the system, 2 by the user and 4 running leave 3. With max_steps_idle at 3
    // nothing is let in; one more running step makes it 2, and check_maxqueued_user is called if
    // the queued limit has room too.
    if (UserRec* u = s->user_rec) {
        if (u->flags & UserRec::AT_MAX_QUEUED) {
            const int idle = u->queued - u->sys_preempted_steps_queued - u->user_preempted_steps_queued - u->running;
            dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", u->recName(),
                     1, u->queued, u->max_steps_queued, idle, u->max_steps_idle);
            // A negative limit means no limit. Both comparisons are strict, since there must be
            // room for at least one more step.
            if ((u->max_steps_queued < 0 || u->queued < u->max_steps_queued) &&
                (u->max_steps_idle < 0 || idle < u->max_steps_idle))
                check_maxqueued_user(c, u);
        }
    }
    // The group is tested on its own counts and limits, whatever the outcome for the user.
    if (GroupRec* g = s->group_rec) {
        if (g->flags & GroupRec::AT_MAX_QUEUED) {
            const int idle = g->queued - g->sys_preempted_steps_queued - g->user_preempted_steps_queued - g->running;
            dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n", g->recName(),
                     1, g->queued, g->max_steps_queued, idle, g->max_steps_idle);
            if ((g->max_steps_queued < 0 || g->queued < g->max_steps_queued) &&
                (g->max_steps_idle < 0 || idle < g->max_steps_idle))
                check_maxqueued_group(c, g);
        }
    }
    // The class record of the user does its own arithmetic; it is asked only while it is marked as
    // being at its maximum.
    if (AuxClassRec* a = s->uclass_rec) {
        if (a->at_max && a->test_maxqueued()) a->check_maxqueued();
    }
}

// The length of this list is written out as 2 in kStarted, and apply_job_started tests the same
// two states by name, so a change here has to be made in all three places.
const int kReportStartedStates[] = {Step::PENDING, Step::STARTING};
// The length is passed by hand as 7 in kRejected, kVacated, apply_job_rejected and
// apply_job_vacated; a state added here is not seen until those numbers follow. REMOVE_PENDING is
// absent, so a step being removed takes neither report.
const int kReportRunStates[] = {Step::PENDING,         Step::STARTING,  Step::RUNNING,       Step::VACATE_PENDING,
                                Step::PREEMPT_PENDING, Step::PREEMPTED, Step::RESUME_PENDING};

bool state_in(const int* states, int n, int state) {
    for (int i = 0; i < n; ++i)
        if (states[i] == state) return true;
    return false;
}

// Zero stands for a time that was never set and is shown as UNKNOWN rather than as the start of
// the epoch.
string time_text(int32_t t) {
    if (t == 0) return string("UNKNOWN");
    time_t v = t;
    struct tm tmv;
    char buf[64];
    localtime_r(&v, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return string(buf);
}

// The three flags are dispatch_time, stale_check and empty_id_line, in that order. The refusal
// text is used as a format string, so it must take exactly one string, the step id.
const StepReport kStarted{9, "JobStarted", true, true, true, kReportStartedStates, 2,
                      "Step %s not found in pending queue by JobStarted command.\n", Step::RUNNING};
// IDLE is only the announced state; apply_job_rejected may end the step as NOTRUN instead.
const StepReport kRejected{11, "JobRejected", true, true, false, kReportRunStates, 7,
                       "Step %s found to be not pending or running by JobRejected command.\n", Step::IDLE};
// With neither a stale check nor a list of states, a removal of a known step is filed whatever its
// state; apply_job_removed sorts the cases out.
const StepReport kRemoved{8, "JobRemoved", true, false, false, nullptr, 0, nullptr, Step::REMOVED};
const StepReport kVacated{12, "JobVacated", true, true, false, kReportRunStates, 7,
                      "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume "
                      "pending by JobVacated command.\n",
                      Step::IDLE};
// The null list leaves the state test to apply_job_completed, which also takes REMOVE_PENDING.
const StepReport kCompleted{10, "JobCompleted", true, true, false, nullptr, 0, nullptr, Step::COMPLETED};
// Preempted, resumed and starting reports have no dispatch time to compare, and their state is
// tested only when they are applied.
const StepReport kPreempted{98, "JobPreempted", false, false, true, nullptr, 0, nullptr, Step::PREEMPTED};
const StepReport kResumed{99, "JobResumed", false, false, true, nullptr, 0, nullptr, Step::RUNNING};
const StepReport kStarting{114, "JobStarting", false, false, true, nullptr, 0, nullptr, Step::STARTING};

}  // namespace

const StepReport* step_report(int code) {
    // The pointers lead to constants of static lifetime, so the caller may keep the result and has
    // nothing to release.
    static const StepReport* const all[] = {&kStarted,   &kRejected, &kRemoved, &kVacated,
                                            &kCompleted, &kPreempted, &kResumed, &kStarting};
    for (const StepReport* r : all)
        if (r->code == code) return r;
    return nullptr;
}

// Leaves the step's state and its queues alone. It records what was announced and files the
// update; the apply function installed under the same code does the rest when the update is
// handled.
void file_step_report(cmState& c, const StepReport& r, const string& key, bool with_time, int dispatch,
                      const string& rejecting, int completion, const char* fn, int cause, const string& reason) {
    string id = key;
    if (r.code != 8) dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    // The step comes back with a reference. The two paths that drop the report below release it,
    // and the last line passes it on with the update.
    cmStep* step = c.global_steppath.find(&id);
    if (r.code != 8) dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.chars(), r.name);
        return;
    }
    step->contextLock();
    // Catches a late report about an earlier run: if the step was dispatched at 1000 and again at
    // 2000, a report carrying 1000 must not end the second run. A report that carries no time
    // skips the test.
    if (r.stale_check && with_time && step->dispatch_time != dispatch) {
        dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id.chars(),
                 time_text(step->dispatch_time).chars(), time_text(dispatch).chars());
        step->contextUnLock();
        step->rel_ref(fn);
        return;
    }
    // The apply functions test the state again, because it may change between the filing of the
    // update and its handling.
    if (r.accepted && !state_in(r.accepted, r.accepted_count, step->state)) {
        dprintfx(D_ALWAYS, r.refusal, id.chars());
        step->contextUnLock();
        step->rel_ref(fn);
        return;
    }
    step->scheddState = r.new_state;
    if (r.code == 11) {
        // The three rejection fields travel on the step itself, as the update carries only the
        // step and the code; apply_job_rejected reads and clears them.
        step->sched().rejecting_machine = rejecting;
        step->sched().rejecting_cause = cause;
        step->sched().rejecting_reason = reason;
    }
    if (r.code == 10) step->sched().reported_completion_code = completion;  // taken over by do_work
    dprintfx(D_ALWAYS, "QW: Step %s: %s from Schedd\n", id.chars(), Step::stateName(r.new_state));
    // The step is unlocked before the update is filed; the apply function takes the lock again for
    // itself.
    step->contextUnLock();
    c.pendingStatusUpdate(step, r.code);  // the reference goes with it
}

void apply_job_started(cmState& c, cmStep* s) {
    s->contextLock();
    if (s->state != Step::PENDING && s->state != Step::STARTING) {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    // The order matters here and in the other apply functions that move a step: it leaves its
    // queue while still in the old state and is filed again only once the new one is set.
    c.dequeue_step(s);
    s->change_state(Step::RUNNING);
    c.enqueue_step(s);
    // An earlier rejection no longer explains anything, nor counts.
    s->sched().program_rejected_on.clear();
    // The messages are cleared only if a rejection note was there, so messages of another origin
    // stay.
    if (s->rejection_note()) {
        s->rejection_note(std::string());
        s->clearMessages();
    }
    s->contextUnLock();
    // The coordinator is told after the unlock here, whereas end_run calls it with the step still
    // locked.
    if (StartCoordinator* coll = coordinator(c)) coll->step_started(s);
    // The retest has to follow the move to RUNNING, since until then the step counts as idle
    // itself.
    retest_limits(c, s);
    c.request_cycle(CycleRequest::mark);
}

void apply_job_rejected(cmState& c, cmStep* s) {
    s->contextLock();
    if (!state_in(kReportRunStates, 7, s->state)) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    // Under the API scheduler no machine is excluded for the step, but the note is still written
    // and a repeated program rejection still ends it.
    if (c.scheduler_type() != SchedulerPort::API) record_rejection(c, s);
    // Must run before change_state, as its answer chooses between NOTRUN and another wait in IDLE.
    const bool ends = note_rejection(s);
    s->change_state(ends ? Step::NOTRUN : Step::IDLE);
    end_run(c, s);
    if (ends) {
        // A step that does not run has no wall-clock limit running out.
        c.wallclockhardqueue.dequeue(s);
        c.wallclocksoftqueue.dequeue(s);
        // Its scheduling daemon ends it too, with the reason.
        c.outbound().not_run(s, s->schedd_machine);
        dprintfx(D_ALWAYS, "Step %s not run: its program cannot be run on machine %s.\n", s->id().chars(),
                 s->sched().rejecting_machine.chars());
    }
    // Cleared last, because record_rejection, note_rejection and the log line above all read these
    // fields.
    s->sched().rejecting_machine = "";
    s->sched().rejecting_cause = 0;
    s->sched().rejecting_reason = "";
    s->contextUnLock();
}

void apply_job_removed(cmState& c, cmStep* s) {
    s->contextLock();
    const int st = s->state;
    // A step that has already ended keeps its state and its queues; the report is only logged.
    if (st == Step::NOTRUN || st == Step::CANCELED || st == Step::COMPLETED || st == Step::TERMINATED ||
        st == Step::VACATED) {
        dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    // Removal ends in two stages. A running step becomes REMOVED with the first report and
    // CANCELED with the next, which changes the state alone and leaves the queues as they are.
    if (st == Step::REMOVED) {
        s->change_state(Step::CANCELED);
        s->contextUnLock();
        return;
    }
    // Remembered now because change_state below overwrites it. A step already waiting for its
    // removal passes through REMOVED, so that end_run files it, and goes on to CANCELED within
    // this one report.
    const bool was_remove_pending = st == Step::REMOVE_PENDING;
    c.dequeue_step(s);
    // A completion date that is already set is kept, so the earliest one stands.
    if (s->extrasView().completionDate == 0) s->extras().completionDate = cmclock::now();
    s->change_state(Step::REMOVED);
    end_run(c, s);
    if (was_remove_pending && s->state != Step::CANCELED) s->change_state(Step::CANCELED);
    s->contextUnLock();
}

void apply_job_vacated(cmState& c, cmStep* s) {
    s->contextLock();
    if (!state_in(kReportRunStates, 7, s->state)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
                 "JobVacated command.\n",
                 s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    const StepVars* vars = s->stepVars();
    // Without step variables the step counts as restartable and returns to IDLE.
    if (vars && !(vars->flags & StepVars::restart)) {
        // The job command file said the step may not run again: it ends
        // here, vacated.
        if (s->extrasView().completionDate == 0) s->extras().completionDate = cmclock::now();
        s->change_state(Step::VACATED);
    } else {
        // The next idle filing of the step consumes the mark.
        s->sched().keep_machines = 1;
        s->change_state(Step::IDLE);
    }
    end_run(c, s);
    s->contextUnLock();
}

void apply_job_completed(cmState& c, cmStep* s) {
    // Unlike kReportRunStates this list has REMOVE_PENDING: a step may complete before its removal
    // takes effect, and then ends as COMPLETED.
    static const int kStates[] = {Step::PENDING,   Step::STARTING,        Step::RUNNING,       Step::REMOVE_PENDING,
                                  Step::VACATE_PENDING, Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING};
    s->contextLock();
    if (!state_in(kStates, 8, s->state)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 s->id().chars());
        s->contextUnLock();
        return;
    }
    // Takes over the code that file_step_report left on the step. The zero that follows keeps it
    // from being read again for a later run; schedMade can give null, in which case there is
    // nothing to reset.
    s->extras().completionCode = s->schedView().reported_completion_code;
    if (cmStep::Scheduling* part = s->schedMade()) part->reported_completion_code = 0;
    dprintfx(D_QUEUE, "Completing step %s\n", s->id().chars());
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues before completing step\n");
    // The queues are listed only with D_QUEUE set, once before and once after the move, so that
    // the two listings can be compared.
    if (dprintf_flag_is_set(D_QUEUE)) cmState::show_queues(s);
    dprintfx(D_QUEUE, "\n");
    c.dequeue_step(s);
    s->change_state(Step::COMPLETED);
    end_run(c, s);
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues after completing step\n");
    if (dprintf_flag_is_set(D_QUEUE)) cmState::show_queues(s);
    dprintfx(D_QUEUE, "\n");
    s->contextUnLock();
}

void apply_job_preempted(cmState& c, cmStep* s) {
    s->contextLock();
    if (s->state != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    // The state changes in place, without the dequeue and enqueue that the other reports use.
    s->change_state(Step::PREEMPTED);
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", s->id().chars());
    if (c.scheduler_type() == SchedulerPort::BACKFILL) {
        // A suspended step keeps only what it holds while suspended (the
        // coordinator gives the rest back).
        if (StartCoordinator* coll = coordinator(c)) coll->step_preempted(s);
        // apply_job_resumed measures the suspension from this time. Off both wall-clock queues,
        // the step cannot reach a limit while it is suspended, and its end times can be moved
        // later without disturbing the order of those queues.
        s->extras().preemptTime = cmclock::now();
            c.wallclockhardqueue.dequeue(s);
        c.wallclocksoftqueue.dequeue(s);
    }
    s->contextUnLock();
}

void apply_job_resumed(cmState& c, cmStep* s) {
    s->contextLock();
    if (s->state != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    s->change_state(Step::RUNNING);
    c.enqueue_step(s);
    if (c.scheduler_type() == SchedulerPort::BACKFILL) {
        // The end times move by the length of the suspension: preempted at 1000 and resumed at
        // 1600, a step with end time 5000 now ends at 5600. If the clock was set back and the
        // difference is not positive, they stay as they are.
        const int64_t d = static_cast<int64_t>(cmclock::now()) - s->extrasView().preemptTime;
        if (d > 0) {
            auto add = [d](int32_t& v) {
                // Added in 64 bits and capped at the largest 32-bit value, so that a very distant
                // limit does not wrap to a negative time.
                const int64_t n = static_cast<int64_t>(v) + d;
                v = n > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(n);
            };
            add(s->end_time);
            add(s->soft_end_time);
        }
        // Back on the wall-clock queues by the moved end times.
        c.manage_wallclock(s);
    }
    s->contextUnLock();
    if (StartCoordinator* coll = coordinator(c)) coll->step_started(s);
}

void apply_job_starting(cmState& c, cmStep* s) {
    s->contextLock();
    // Only a resume passes through here; the step goes from RESUME_PENDING to STARTING, from which
    // apply_job_started can take it to RUNNING.
    if (s->state == Step::RESUME_PENDING) {
        c.dequeue_step(s);
        s->change_state(Step::STARTING);
        c.enqueue_step(s);
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobStarting command.\n", s->id().chars());
    }
    s->contextUnLock();
}

// The numbers must be the codes of the StepReport constants, since file_step_report files the
// update under r.code.
void install_report_handlers(cmState& c) {
    set_status_update_handler(c, 8, &apply_job_removed);
    set_status_update_handler(c, 9, &apply_job_started);
    set_status_update_handler(c, 10, &apply_job_completed);
    set_status_update_handler(c, 11, &apply_job_rejected);
    set_status_update_handler(c, 12, &apply_job_vacated);
    set_status_update_handler(c, 98, &apply_job_preempted);
    set_status_update_handler(c, 99, &apply_job_resumed);
    set_status_update_handler(c, 114, &apply_job_starting);
}
