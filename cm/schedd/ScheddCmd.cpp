#include "ScheddCmd.h"
#include "CmClock.h"

#include <ctime>
#include <new>

#include "CentralManager.h"
#include "CollectorCmd.h"
#include "Intake.h"
#include "Queues.h"
#include "UserQueues.h"
#include "NegotiatorCmd.h"
#include "PendingUpdates.h"
#include "RejectedStepMach.h"
#include "RecordEnv.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

cm& the_cm() { return *cm::thecm; }

int scheduler_type() {
    cm* c = cm::thecm;
    return c && c->scheduler ? c->scheduler->type() : record_env().scheduler_type;
}

void answer(QwStream& s, int value) {
    s.encode();
    s.route(value);
    s.endofrecord(1);
}

void change_state(cmStep* s, int to) {
    if (s->state == to) return;
    dprintfx(D_ALWAYS, "QW: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->id().chars(),
             Step::stateName(s->previousState), Step::stateName(s->state), Step::stateName(to));
    s->previousState = s->state;
    s->state = to;
    s->stateChangeTime = cmclock::now();
    s->scheddState = to;
}

string time_text(int32_t t) {
    if (t == 0) return string("UNKNOWN");
    time_t v = t;
    struct tm tmv;
    char buf[64];
    localtime_r(&v, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return string(buf);
}

// What distinguishes the reports in the common frame.
struct Report {
    int code;
    const char* name;        // JobStarted ...
    bool dispatch_time;      // reads a dispatch time (above version 5)
    bool stale_check;
    bool empty_id_line;      // logs "Got %s command for %s" with the empty id on a failed read
    const int* accepted;     // null: any state
    int accepted_count;
    const char* refusal;
    int new_state;
};

const int kStartedStates[] = {Step::PENDING, Step::STARTING};
const int kRunStates[] = {Step::PENDING,         Step::STARTING,  Step::RUNNING,       Step::VACATE_PENDING,
                          Step::PREEMPT_PENDING, Step::PREEMPTED, Step::RESUME_PENDING};

bool accepted(const int* states, int n, int state) {
    for (int i = 0; i < n; ++i)
        if (states[i] == state) return true;
    return false;
}

// The connection-thread half of every report.
void receive_report(InboundTransAction& t, const Report& r, const char* fn) {
    QwStream& s = *t.stream();
    dprintfx(D_XDR, "Got %s command\n", r.name);
    s.decode();
    string id;
    if (!s.route(id)) {
        if (r.empty_id_line) dprintfx(D_ALWAYS, "Got %s command for %s\n", r.name, "");
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", r.name);
        return;
    }
    if (r.code == 9) dprintfx(D_PERF, "@@@ RemoteJobStarted stepid %s\n", id.chars());
    int dispatch = 0;
    const bool with_time = r.dispatch_time && peer_version_above(t.remoteVersion(), 5);
    if (with_time && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.chars(), r.name);
        return;
    }
    string rejecting;
    int completion = 0;
    if (r.code == 11 && !s.route(rejecting)) {
        dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n", id.chars());
        return;
    }
    if (r.code == 10) {
        dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", id.chars());
        dprintfx(D_PERF, "@@@ JobCompleted stepid %s\n", id.chars());
        if (!s.route(completion)) {
            dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", id.chars());
            completion = 1000;
        }
    }
    switch (r.code) {
        case 8: dprintfx(D_PERF, "@@@ JobRemoved stepid %s\n", id.chars()); break;
        case 98: dprintfx(D_PERF, "@@@ PreemptedJob stepid %s\n", id.chars()); break;
        case 99: dprintfx(D_PERF, "@@@ ResumedJob stepid %s\n", id.chars()); break;
        case 114: dprintfx(D_PERF, "@@@ RemoteStartingJob stepid %s\n", id.chars()); break;
        default: break;
    }
    answer(s, 1);
    switch (r.code) {
        case 9:
        case 98:
        case 99:
        case 114: dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", r.name, id.chars(), 1); break;
        case 11:
            dprintfx(D_JOB | D_FULLDEBUG, "Got JobRejected command for %s on machine \"%s\"\n", id.chars(),
                     rejecting.chars());
            dprintfx(D_PERF, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.chars(), rejecting.chars());
            break;
        case 8: dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", id.chars()); break;
        case 12:
            dprintfx(D_FULLDEBUG, "Got JobVacated command for %s\n", id.chars());
            dprintfx(D_PERF, "@@@ JobVacated stepid %s\n", id.chars());
            break;
        default: break;
    }

    cm& c = the_cm();
    if (r.code != 8) dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* step = c.global_steppath.find(&id);
    if (r.code != 8) dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.chars(), r.name);
        return;
    }
    step->contextLock();
    if (r.stale_check && with_time && step->dispatch_time != dispatch) {
        dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id.chars(),
                 time_text(step->dispatch_time).chars(), time_text(dispatch).chars());
        step->contextUnLock();
        step->rel_ref(fn);
        return;
    }
    if (r.accepted && !accepted(r.accepted, r.accepted_count, step->state)) {
        dprintfx(D_ALWAYS, r.refusal, id.chars());
        step->contextUnLock();
        step->rel_ref(fn);
        return;
    }
    step->scheddState = r.new_state;
    if (r.code == 11) step->rejecting_machine = rejecting;
    if (r.code == 10) step->reported_completion_code = completion;  // taken over by do_work
    dprintfx(D_ALWAYS, "QW: Step %s: %s from Schedd\n", id.chars(), Step::stateName(r.new_state));
    step->contextUnLock();
    c.pendingStatusUpdate(step, r.code);  // the reference goes with it
}

const Report kStarted{9, "JobStarted", true, true, true, kStartedStates, 2,
                      "Step %s not found in pending queue by JobStarted command.\n", Step::RUNNING};
const Report kRejected{11, "JobRejected", true, true, false, kRunStates, 7,
                       "Step %s found to be not pending or running by JobRejected command.\n", Step::IDLE};
const Report kRemoved{8, "JobRemoved", true, false, false, nullptr, 0, nullptr, Step::REMOVED};
const Report kVacated{12, "JobVacated", true, true, false, kRunStates, 7,
                      "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume "
                      "pending by JobVacated command.\n",
                      Step::IDLE};
const Report kCompleted{10, "JobCompleted", true, true, false, nullptr, 0, nullptr, Step::COMPLETED};
const Report kPreempted{98, "JobPreempted", false, false, true, nullptr, 0, nullptr, Step::PREEMPTED};
const Report kResumed{99, "JobResumed", false, false, true, nullptr, 0, nullptr, Step::RUNNING};
const Report kStarting{114, "JobStarting", false, false, true, nullptr, 0, nullptr, Step::STARTING};

// The preempt-then-start coordinator, made on first use; null unless the
// backfill scheduler is active.
JobStartPreemptCollection* coordinator() {
    if (scheduler_type() != Scheduler::BACKFILL) return nullptr;
    if (!JobStartPreemptCollection::me) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    return JobStartPreemptCollection::me;
}

// The tail of every report that ends a run; the step is locked, off its
// queues and in its new state.
void end_run(cm& c, cmStep* s) {
    if (queue_manage_wallclock) queue_manage_wallclock(s);
    for (int i = c.immediate_steps_list.size() - 1; i >= 0; --i)
        if (c.immediate_steps_list[i] == s) c.immediate_steps_list.remove(i);
    JobStartPreemptCollection* coll = coordinator();
    const int position = coll ? coll->terminateSuccessEventHandler(s) : -1;
    c.enqueue_step(s);
    if (coll) coll->postTerminateSuccessEventHandler(s, position);
    s->dispatched(0);
    c.cycle_requested = 1;
}

// Remembers the machine that rejected the step, so that the scheduler
// leaves it out for the step until the reject queue forgets it.  The step is
// locked and off its queues, with its machines still recorded.
void record_rejection(cm& c, cmStep* s) {
    static const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    string name = s->rejecting_machine;
    if (name.length() == 0) return;
    const int assigned = s->run_mach ? s->run_mach_count : 0;
    bool listed = false;
    for (int i = 0; i < assigned; ++i)
        if (s->run_mach[i] && s->run_mach[i]->name() == name) listed = true;
    if (!listed) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 name.chars(), s->id().chars());
        // A step that ran on one machine was rejected by that machine.
        if (assigned == 1 && s->run_mach[0]) name = s->run_mach[0]->name();
    }
    Machine* found = Machine::find_machine(name.chars());
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    if (found && !m) found->rel_ref(fn);
    if (!m) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.chars());
        if (assigned != 1 || !s->run_mach[0]) return;
        m = s->run_mach[0];
        m->get_ref(fn);
    }
    dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", s->id().chars(),
             m->name().chars());
    RejectedStepMach* r = new (std::nothrow) RejectedStepMach(s, m);
    if (!r) {
        QWEXCEPT("No storage for creation of rejected_step_mach.");
        m->rel_ref(fn);
        return;
    }
    if (!c.rejectqueue.enqueue(r)) {
        QWEXCEPT("Job %s for machine %s already in reject queue.", s->id().chars(), m->name().chars());
        r->get_ref(fn);
        r->rel_ref(fn);  // the record nobody took goes
        m->rel_ref(fn);
        return;
    }
    s->rejected_step_machs.insert_first(r);
    m->rel_ref(fn);
}

// A started step no longer counts as idle: a user or group held at its idle
// limit may have room again, and its held-back steps are let in.
void retest_limits(cmStep* s) {
    if (UserRec* u = s->user_rec) {
        if (u->flags & UserRec::AT_MAX_QUEUED) {
            const int idle = u->queued - u->sys_preempted_steps_queued - u->user_preempted_steps_queued - u->running;
            dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", u->recName(),
                     1, u->queued, u->max_steps_queued, idle, u->max_steps_idle);
            if ((u->max_steps_queued < 0 || u->queued < u->max_steps_queued) &&
                (u->max_steps_idle < 0 || idle < u->max_steps_idle))
                check_maxqueued_user(u);
        }
    }
    if (GroupRec* g = s->group_rec) {
        if (g->flags & GroupRec::AT_MAX_QUEUED) {
            const int idle = g->queued - g->sys_preempted_steps_queued - g->user_preempted_steps_queued - g->running;
            dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n", g->recName(),
                     1, g->queued, g->max_steps_queued, idle, g->max_steps_idle);
            if ((g->max_steps_queued < 0 || g->queued < g->max_steps_queued) &&
                (g->max_steps_idle < 0 || idle < g->max_steps_idle))
                check_maxqueued_group(g);
        }
    }
    if (AuxClassRec* a = s->uclass_rec) {
        if (a->at_max && a->test_maxqueued()) a->check_maxqueued();
    }
}

}  // namespace

// ---- the family ----

InboundScheddTransAction::~InboundScheddTransAction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

const char* InboundScheddTransAction::sender_name() {
    if (NetConnection* c = NetConnection::current()) {
        if (!c->peer_host.empty()) return c->peer_host.chars();
    }
    return is_machine(machine()) ? machine()->name().chars() : "";
}

Machine* InboundScheddTransAction::sender_record() {
    const char* name = sender_name();
    if (!name || !*name) return nullptr;
    return Machine::get_machine(name);
}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    Machine* m = sender_record();
    if (cmMachine* cmm = dynamic_cast<cmMachine*>(m)) {
        if (!cmm->schedd_fenced) cmm->schedd_up();
    }
    if (m) m->rel_ref("virtual void InboundScheddTransAction::log_trans_start()");
}

void InboundScheddTransAction::receive_steps() {
    static const char* const fn = "void InboundScheddTransAction::receive_steps()";
    cm& c = the_cm();
    QwStream& s = *stream();
    string reason;
    write_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
    const int ok = ::receive_steps(c, s, c.new_jobs_list, sender_name(), reason);
    release_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
    set_status(ok);
    if (!ok) {
        // The sender learns that none of its list was taken, and why.
        s.encode();
        int zero = 0;
        if (s.route(zero)) s.route(reason);
        s.endofrecord(1);
        return;
    }
    if (scheduler_type() == Scheduler::API) {
        lock_queues(c, "InboundScheddTransAction::receive_steps");
        write_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
        process_received_steps(c, c.new_jobs_list);
        for (int i = 0; i < c.new_jobs_list.size(); ++i) c.new_jobs_list[i]->rel_ref(fn);
        c.new_jobs_list.clear();
        release_lock(c.new_jobs_list_lock, fn, "new_jobs_list");
        unlock_queues(c, "InboundScheddTransAction::receive_steps");
    }
    answer(s, 1);
}

int JobNewCommand::set_thread_control() { return negotiator_give_up_control(); }

void JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", sender_name());
    receive_steps();
}

// ---- the reports ----

#define QW_REPORT_FRAME(Name, R)                                                   \
    int Name::set_thread_control() { return negotiator_give_up_control(); }        \
    void Name::do_command() { receive_report(*this, R, __PRETTY_FUNCTION__); }

QW_REPORT_FRAME(JobStartedCommand, kStarted)
QW_REPORT_FRAME(JobRejectedCommand, kRejected)
QW_REPORT_FRAME(JobRemovedCommand, kRemoved)
QW_REPORT_FRAME(JobVacatedCommand, kVacated)
QW_REPORT_FRAME(JobCompletedCommand, kCompleted)
QW_REPORT_FRAME(JobPreemptedInboundTransaction, kPreempted)
QW_REPORT_FRAME(JobResumedInboundTransaction, kResumed)
QW_REPORT_FRAME(JobStartingInboundTransaction, kStarting)

#undef QW_REPORT_FRAME

void JobStartedCommand::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    if (s->state != Step::PENDING && s->state != Step::STARTING) {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    change_state(s, Step::RUNNING);
    c.enqueue_step(s);
    s->contextUnLock();
    if (JobStartPreemptCollection* coll = coordinator()) coll->startSuccessEventHandler(s);
    retest_limits(s);
    c.cycle_requested = 1;
}

void JobRejectedCommand::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    if (!accepted(kRunStates, 7, s->state)) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    if (scheduler_type() != Scheduler::API) record_rejection(c, s);
    change_state(s, Step::IDLE);
    end_run(c, s);
    s->rejecting_machine = "";
    s->contextUnLock();
}

void JobRemovedCommand::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    const int st = s->state;
    if (st == Step::NOTRUN || st == Step::CANCELED || st == Step::COMPLETED || st == Step::TERMINATED) {
        dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    if (st == Step::REMOVED) {
        change_state(s, Step::CANCELED);
        s->contextUnLock();
        return;
    }
    const bool was_remove_pending = st == Step::REMOVE_PENDING;
    c.dequeue_step(s);
    if (s->completionDate == 0) s->completionDate = cmclock::now();
    change_state(s, Step::REMOVED);
    end_run(c, s);
    if (was_remove_pending && s->state != Step::CANCELED) change_state(s, Step::CANCELED);
    s->contextUnLock();
}

void JobVacatedCommand::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    if (!accepted(kRunStates, 7, s->state)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
                 "JobVacated command.\n",
                 s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    // The next idle filing of the step consumes the mark.
    s->keep_machines = 1;
    change_state(s, Step::IDLE);
    end_run(c, s);
    s->contextUnLock();
}

void JobCompletedCommand::do_work(cmStep* s) {
    static const int kStates[] = {Step::PENDING,   Step::STARTING,        Step::RUNNING,       Step::REMOVE_PENDING,
                                  Step::VACATE_PENDING, Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING};
    cm& c = the_cm();
    s->contextLock();
    if (!accepted(kStates, 8, s->state)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 s->id().chars());
        s->contextUnLock();
        return;
    }
    s->completionCode = s->reported_completion_code;
    s->reported_completion_code = 0;
    dprintfx(D_QUEUE, "Completing step %s\n", s->id().chars());
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues before completing step\n");
    if (dprintf_flag_is_set(D_QUEUE)) cm::show_queues(s);
    dprintfx(D_QUEUE, "\n");
    c.dequeue_step(s);
    change_state(s, Step::COMPLETED);
    end_run(c, s);
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues after completing step\n");
    if (dprintf_flag_is_set(D_QUEUE)) cm::show_queues(s);
    dprintfx(D_QUEUE, "\n");
    s->contextUnLock();
}

void JobPreemptedInboundTransaction::do_work(cmStep* s) {
    s->contextLock();
    if (s->state != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    change_state(s, Step::PREEMPTED);
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", s->id().chars());
    if (scheduler_type() == Scheduler::BACKFILL) {
        // A suspended step keeps only what it holds while suspended.
        s->preempt_used_resources();
        coordinator()->preemptSuccessEventHandler(s);
        s->preemptTime = cmclock::now();
        cm& c = the_cm();
        c.wallclockhardqueue.dequeue(s);
        c.wallclocksoftqueue.dequeue(s);
    }
    s->contextUnLock();
}

void JobResumedInboundTransaction::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    if (s->state != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", s->id().chars());
        s->contextUnLock();
        return;
    }
    c.dequeue_step(s);
    change_state(s, Step::RUNNING);
    c.enqueue_step(s);
    if (scheduler_type() == Scheduler::BACKFILL) {
        const int64_t d = static_cast<int64_t>(cmclock::now()) - s->preemptTime;
        if (d > 0) {
            auto add = [d](int32_t& v) {
                const int64_t n = static_cast<int64_t>(v) + d;
                v = n > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(n);
            };
            add(s->end_time);
            add(s->soft_end_time);
        }
        // Back on the wall-clock queues by the moved end times.
        if (queue_manage_wallclock) queue_manage_wallclock(s);
    }
    s->contextUnLock();
    if (JobStartPreemptCollection* coll = coordinator()) coll->startSuccessEventHandler(s);
}

void JobStartingInboundTransaction::do_work(cmStep* s) {
    cm& c = the_cm();
    s->contextLock();
    if (s->state == Step::RESUME_PENDING) {
        c.dequeue_step(s);
        change_state(s, Step::STARTING);
        c.enqueue_step(s);
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobStarting command.\n", s->id().chars());
    }
    s->contextUnLock();
}

void install_schedd_handlers() {
    queue_add_to_user = [](cmStep* s) { add_to_user(*cm::thecm, s); };
    queue_job_attribute = &set_job_attribute;
    AuxClassRec::readmit = &readmit_held_back_step;
    set_status_update_handler(8, &JobRemovedCommand::do_work);
    set_status_update_handler(9, &JobStartedCommand::do_work);
    set_status_update_handler(10, &JobCompletedCommand::do_work);
    set_status_update_handler(11, &JobRejectedCommand::do_work);
    set_status_update_handler(12, &JobVacatedCommand::do_work);
    set_status_update_handler(98, &JobPreemptedInboundTransaction::do_work);
    set_status_update_handler(99, &JobResumedInboundTransaction::do_work);
    set_status_update_handler(114, &JobStartingInboundTransaction::do_work);
    install_intake();
}
