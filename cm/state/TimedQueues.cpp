/*
 * Keeps jobs, steps and rejection records on queues ordered by due time and acts on them when that
 * time comes. The base queue stamps entries with the current time plus its delay and holds the
 * stamps in a map, while the queues derived from it read the due time from the record itself. A
 * queue's process function takes the state's queue lock first and a step's context lock second,
 * and that order must be kept. Except for rejection records, an entry that its queue can no longer
 * dequeue is left alone, as it was taken off in the meantime.
 */
#include "state/TimedQueues.h"
#include "model/CmClock.h"

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "record/Context.h"

CmTimedQueue::CmTimedQueue(Compare compare) : TimeDelayQueue(compare), delay_lock_(1, 0), delay_(0) {}

CmTimedQueue::~CmTimedQueue() {
    // The interval is set to zero before the wait, so that the queue is being wound down when the
    // wait begins.
    update_interval(0);
    wait_till_inactive();
}

void CmTimedQueue::set_delay(int seconds) {
    delay_lock_.p();
    delay_ = seconds;
    delay_lock_.v();
}

int CmTimedQueue::delay() {
    delay_lock_.p();
    const int d = delay_;
    delay_lock_.v();
    return d;
}

// The sum is made in 64 bits and capped: at second 2147483000 a delay of 1000 would give
// 2147484000, so 2147483647 is returned instead of a negative time.
int CmTimedQueue::due_time() {
    const timeval now = cmclock::time_of_day();
    const int64_t due = static_cast<int64_t>(now.tv_sec) + delay();
    return due > INT32_MAX ? INT32_MAX : static_cast<int>(due);
}

void CmTimedQueue::set_timestamp(Context* record) {
    // Worked out before the mutex is taken, so that the delay's lock and the stamps' lock are not
    // held together.
    const int due = due_time();
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    stamps_[record] = due;
}

int CmTimedQueue::get_timestamp(Context* record) {
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    auto it = stamps_.find(record);
    // Zero means that the record has no stamp.
    return it == stamps_.end() ? 0 : it->second;
}

int CmTimedQueue::process(Context* record) {
    std::lock_guard<std::mutex> hold(stamps_mutex_);
    stamps_.erase(record);
    return 1;
}

// ---- the job and step queues ----

#include <sys/time.h>

#include "state/cmState.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "config/Keywords.h"
#include "model/Step.h"
#include "model/ClassRec.h"
#include "model/RejectedStepMach.h"


namespace {

// Compares instead of subtracting, because a 64-bit difference cut down to int could lose its
// sign.
int by_second(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The queues hand out pointers to the Context part, so the cast must go through Context before it
// goes to the derived type.
cmStep* as_step(void* p) { return static_cast<cmStep*>(static_cast<Context*>(p)); }
cmJob* as_job(void* p) { return static_cast<cmJob*>(static_cast<Context*>(p)); }

int step_order(void* a, void* b, int64_t ta, int64_t tb) {
    // Entries due in the same second are told apart by step_compare; by time alone, different
    // steps would compare as equal.
    const int c = by_second(ta, tb);
    return c ? c : step_compare(as_step(a), as_step(b));
}

// Stamps a (seconds, microseconds) pair with now plus the delay.
void stamp(int32_t& sec, int32_t& usec, int delay) {
    // The clock the queues' timers read, so that a due time and the
    // queue's idea of now never disagree.
    const timeval now = cmclock::time_of_day();
    // The same cap as in due_time, for records that hold their own due time.
    const int64_t due = static_cast<int64_t>(now.tv_sec) + delay;
    sec = due > INT32_MAX ? INT32_MAX : static_cast<int32_t>(due);
    usec = static_cast<int32_t>(now.tv_usec);
}

}  // namespace

int job_date_compare(void* a, void* b) {
    const int c = by_second(as_job(a)->inactive_sec(), as_job(b)->inactive_sec());
    return c ? c : job_compare(as_job(a), as_job(b));
}
int step_date_compare(void* a, void* b) {
    return step_order(a, b, as_step(a)->deferredStartTime, as_step(b)->deferredStartTime);
}
int step_assigned_date_compare(void* a, void* b) {
    return step_order(a, b, as_step(a)->schedView().assigned_time.tv_sec, as_step(b)->schedView().assigned_time.tv_sec);
}
int step_wallclock_hard_date_compare(void* a, void* b) {
    return step_order(a, b, as_step(a)->end_time, as_step(b)->end_time);
}
int step_wallclock_soft_date_compare(void* a, void* b) {
    return step_order(a, b, as_step(a)->soft_end_time, as_step(b)->soft_end_time);
}

InactiveQueue::InactiveQueue(Compare compare) : CmTimedQueue(compare ? compare : job_date_compare) {}
// Repeated in each derived destructor: once this one has finished, a virtual call to process would
// reach the base class version, so the queue must be at rest before then.
InactiveQueue::~InactiveQueue() {
    update_interval(0);
    wait_till_inactive();
}
// The due time is part of the job and is the sort key of the default comparison, so it should
// change only while the job is off this queue.
void InactiveQueue::set_timestamp(Context* job) {
    cmJob* j = static_cast<cmJob*>(job);
    JobAttributes& a = j->attributes();
    stamp(a.inactive_sec, a.inactive_usec, delay());
}
int InactiveQueue::get_timestamp(Context* job) { return static_cast<cmJob*>(job)->inactive_sec(); }

int InactiveQueue::process(Context* record) {
    cmState* c = owner();
    cmJob* job = static_cast<cmJob*>(record);
    lock_queues(*c, "InactiveQueue::process");
    // If the job was taken off before the lock was obtained, there is nothing left to terminate.
    if (!dequeue(job)) {
        unlock_queues(*c, "InactiveQueue:process");
        return 0;
    }
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->name().chars());
    // The ids are gathered first and each step is then looked up in global_steppath, which gives a
    // referenced cmStep; one that is gone is logged and the rest carry on.
    SimpleVector<string> ids(0, 5);
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) ids.insert(js->id());
    if (ids.size() < 1) {
        dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n", job->name().chars());
        unlock_queues(*c, "InactiveQueue:process");
        return 0;
    }
    static const char* const fn = "virtual int InactiveQueue::process(Context*)";
    for (int i = 0; i < ids.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = c->global_steppath.find(&ids[i]);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
                     ids[i].chars());
            continue;
        }
        s->contextLock();
        c->dequeue_step(s);
        change_step_state(s, Step::TERMINATED);
        c->enqueue_step(s);
        s->contextUnLock();
        s->rel_ref(fn);
    }
    unlock_queues(*c, "InactiveQueue:process");
    return 0;
}

DeferredQueue::DeferredQueue(Compare compare) : CmTimedQueue(compare ? compare : step_date_compare) {}
DeferredQueue::~DeferredQueue() {
    update_interval(0);
    wait_till_inactive();
}
// The step's own start date is used as it stands, without the queue's delay.
int DeferredQueue::get_timestamp(Context* step) { return static_cast<cmStep*>(step)->deferredStartTime; }

int DeferredQueue::process(Context* record) {
    cmState* c = owner();
    cmStep* s = static_cast<cmStep*>(record);
    lock_queues(*c, "DeferredQueue::process");
    s->contextLock();
    if (dequeue(s)) {
        dprintfx(D_FULLDEBUG, "Released step %s\n", s->id().chars());
        change_step_state(s, Step::IDLE);
        // The step changes from held back to counted: it leaves the user's list of steps not
        // queued, loses the marks and is added to the user before it is filed as idle.
        out_of_user_notqueued(s);
        s->_flags &= ~cmStep::HELD_BACK_MARKS;
        add_to_user(*c, s);
        c->enqueue_step(s);
    }
    s->contextUnLock();
    // The cycle is requested even if the step had already left the queue.
    c->request_cycle(CycleRequest::post, "DeferredQueue:process");
    unlock_queues(*c, "DeferredQueue:process");
    return 0;
}

AssignedQueue::AssignedQueue(Compare compare) : CmTimedQueue(compare ? compare : step_assigned_date_compare) {}
AssignedQueue::~AssignedQueue() {
    update_interval(0);
    wait_till_inactive();
}
void AssignedQueue::set_timestamp(Context* step) {
    cmStep* s = static_cast<cmStep*>(step);
    int32_t sec = 0, usec = 0;
    stamp(sec, usec, delay());
    s->sched().assigned_time.tv_sec = sec;
    s->sched().assigned_time.tv_usec = usec;
}
int AssignedQueue::get_timestamp(Context* step) {
    return static_cast<int>(static_cast<cmStep*>(step)->schedView().assigned_time.tv_sec);
}

int AssignedQueue::process(Context* record) {
    cmState* c = owner();
    cmStep* s = static_cast<cmStep*>(record);
    lock_queues(*c, "AssignedQueue::process");
    s->contextLock();
    if (dequeue(s)) {
        // The counts are given back while the step's machines are still recorded; the lines below
        // forget them.
        s->decrement_count(*c);
        // The assigned machines are forgotten with what they held.
        s->run_mach_count = 0;
        s->removeMachines();
        // The state does not change, but the step is refiled so that its place reflects the
        // machines it no longer has.
        c->dequeue_step(s);
        dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", s->id().chars());
        c->enqueue_step(s);
    }
    s->contextUnLock();
    c->request_cycle(CycleRequest::post, "AssignedQueue::process");
    unlock_queues(*c, "AssignedQueue:process");
    return 0;
}

namespace {
// Shared by the hard and the soft queue. Reaching a limit changes neither the step's state nor its
// other queues; it only leaves this queue and the limit is sent out, so one stay on the queue
// gives one notice.
int wallclock_process(CmTimedQueue& q, cmStep* s, bool hard) {
    cmState* c = q.owner();
    const char* qn = hard ? "WallClockHardQueue::process" : "WallClockSoftQueue::process";
    dprintfx(D_ALWAYS, hard ? "Step %s exceeded the hard wallclock limit\n" : "Step %s has reached soft wallclock limit\n",
             s->id().chars());
    lock_queues(*c, qn);
    s->contextLock();
    if (q.dequeue(s)) {
        dprintfx(D_FULLDEBUG, "%s: Step %s removed from the queue\n", qn, s->id().chars());
        c->step_limit_reached(s, hard ? cmState::HARD_WALL_CLOCK : cmState::SOFT_WALL_CLOCK, qn);
    }
    s->contextUnLock();
    unlock_queues(*c, qn);
    return 0;
}
}  // namespace

int cmState::step_limit_reached(cmStep* s, int32_t limit_type, const char* who) {
    // The mark is set before sending and stays even when nothing was sent; the caller learns of
    // that from the zero returned.
    if (limit_type == SOFT_WALL_CLOCK) s->sched().soft_limit_signalled = 1;
    const int sent = outbound().step_limit(s, limit_type);
    if (sent)
        dprintfx(D_FULLDEBUG, "%s: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", who,
                 s->id().chars(), s->first_machine ? s->first_machine->name().chars() : "");
    return sent;
}

WallClockHardQueue::WallClockHardQueue(Compare compare)
    : CmTimedQueue(compare ? compare : step_wallclock_hard_date_compare) {}
WallClockHardQueue::~WallClockHardQueue() {
    update_interval(0);
    wait_till_inactive();
}
// The end time is read live from the step, so whoever moves it must first take the step off the
// queue, as the preempt and resume reports do.
int WallClockHardQueue::get_timestamp(Context* step) { return static_cast<cmStep*>(step)->end_time; }
int WallClockHardQueue::process(Context* step) { return wallclock_process(*this, static_cast<cmStep*>(step), true); }

WallClockSoftQueue::WallClockSoftQueue(Compare compare)
    : CmTimedQueue(compare ? compare : step_wallclock_soft_date_compare) {}
WallClockSoftQueue::~WallClockSoftQueue() {
    update_interval(0);
    wait_till_inactive();
}
int WallClockSoftQueue::get_timestamp(Context* step) { return static_cast<cmStep*>(step)->soft_end_time; }
int WallClockSoftQueue::process(Context* step) { return wallclock_process(*this, static_cast<cmStep*>(step), false); }

RejectQueue::RejectQueue(Compare compare) : CmTimedQueue(compare ? compare : step_rejected_date_compare) {}
RejectQueue::~RejectQueue() {
    update_interval(0);
    wait_till_inactive();
}
// The time is stored in the record, so each pair of step and machine has its own period of
// exclusion.
void RejectQueue::set_timestamp(Context* record) {
    RejectedStepMach* r = static_cast<RejectedStepMach*>(record);
    int32_t sec = 0, usec = 0;
    stamp(sec, usec, delay());
    r->time.tv_sec = sec;
    r->time.tv_usec = usec;
}
int RejectQueue::get_timestamp(Context* record) {
    return static_cast<int>(static_cast<RejectedStepMach*>(record)->time.tv_sec);
}

int RejectQueue::process(Context* record) {
    static const char* const fn = "virtual int RejectQueue::process(Context*)";
    cmState* c = owner();
    RejectedStepMach* r = static_cast<RejectedStepMach*>(record);
    cmStep* s = r->step();
    const char* machine = r->machine() ? r->machine()->name().chars() : "";
    lock_queues(*c, "RejectQueue::process");
    // The dequeue may drop the queue's reference; this one keeps the record, and through it the
    // step, alive until the end of the function.
    r->get_ref(fn);
    if (!dequeue(r)) {
        QWEXCEPT("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", s->id().chars(),
                 machine);
    }
    s->contextLock();
    dprintfx(D_FULLDEBUG, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
             s->id().chars(), machine);
    // The machine is no longer excluded for the step.
    while (s->sched().rejected_step_machs.delete_elem(r)) {
    }
    // Only an idle step gains from the machine being open to it again. It gets a new stamp, its
    // class is marked for another scan and a cycle is requested; in other states the exclusion
    // simply ends.
    if (s->state == Step::IDLE) {
        s->step_stamp = cm_now_stamp(s->env());
        if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
        if (c) c->request_cycle(CycleRequest::post, "RejectQueue::process");
    }
    s->contextUnLock();
    // The last reference goes with the queue's use of the record, and the
    // record's reference on the step with it.
    r->rel_ref(fn);
    unlock_queues(*c, "RejectQueue::process");
    return 0;
}
