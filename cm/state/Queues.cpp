/*
 * Files a step on the queues that match its state and takes it off again, keeping the running,
 * idle and preempted counts of machines, users, groups and classes in step. enqueue_step and
 * dequeue_step are the two dispatchers; both choose by the step's state, so a caller dequeues
 * first, changes the state next and enqueues last. Filing can itself change the state, for example
 * from IDLE to HOLD, DEFERRED or NOTQUEUED, and can end in enqueue_step_terminated, which gives up
 * the index's reference. When a queued step leaves, the max-queued checks may re-admit steps that
 * a limit held back, which runs through the same two dispatchers.
 */
#include "state/Queues.h"

#include <sys/time.h>

#include <climits>
#include <ctime>
#include <set>

#include "state/cmState.h"
#include "state/ports/TorusScheduling.h"
#include "model/ClassRec.h"
#include "model/CmClock.h"
#include "model/JobAttributes.h"
#include "state/Outbound.h"
#include "model/RecordEnv.h"
#include "state/ports/SchedulerPort.h"
#include "state/ports/ReservationBook.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "log/QwExcept.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "thread/LockTrace.h"


namespace {

#define BROKEN(...) QWEXCEPT(__VA_ARGS__)

const char* sid(cmStep* s) { return s->id().chars(); }


// enqueue_step_idle and dequeue_step both ask this to decide whether the step is on the fast path
// or global wait queue. The answer must therefore not change while an idle step is filed, or the
// removal looks in the wrong place.
bool names_reservation(cmStep* s) {
    return s->extrasView().reservation_id.length() > 0 || s->extrasView().requested_reservation_id.length() > 0;
}

// Looks at the array itself and not at run_mach_count, so it can be true while the count is 0.
// dequeue_step tests both for that reason.
bool has_machines(cmStep* s) { return s->run_mach && s->run_mach_slots > 0 && s->run_mach[0]; }

// Gives null when the step has no scheduling machine or when the machine is not a cmMachine; the
// callers then skip that machine's counts.
cmMachine* schedd_of(cmStep* s) { return dynamic_cast<cmMachine*>(s->schedd_machine); }


// The four counts a running slot takes: the scheduling daemon's scheduled
// steps and the running steps of the user, group and class.
void raise_running(cmStep* s) {
    if (cmMachine* m = schedd_of(s)) m->steps_scheduled.increaseReal(1);
    if (s->user_rec) s->user_rec->steps_running.increaseReal(1);
    if (s->group_rec) s->group_rec->steps_running.increaseReal(1);
    if (s->class_rec) s->class_rec->steps_running.increaseReal(1);
}
// Exact mirror of raise_running. It lowers the counts on the records the step points at now, so
// the user, group, class and scheduling machine of a step must stay the same between the two
// calls.
void lower_running(cmStep* s) {
    if (cmMachine* m = schedd_of(s)) m->steps_scheduled.decreaseReal(1);
    if (s->user_rec) s->user_rec->steps_running.decreaseReal(1);
    if (s->group_rec) s->group_rec->steps_running.decreaseReal(1);
    if (s->class_rec) s->class_rec->steps_running.decreaseReal(1);
}

const char* class_name(cmStep* s) { return s->class_rec ? s->class_rec->name : ""; }
const char* user_name(cmStep* s) { return s->user_rec ? s->user_rec->recName() : ""; }

// Counted per user and class for steps filed as idle, pending or starting. A change from IDLE to
// PENDING thus lowers the count in dequeue_step and raises it again in enqueue_step, with no net
// effect.
void idle_up(cmStep* s) {
    if (!s->uclass_rec) return;
    ++s->uclass_rec->steps_idle;
    dprintfx(D_QUEUE, "class-user %s-%s steps_idle incremented to %d.\n", class_name(s), user_name(s),
             s->uclass_rec->steps_idle);
}
void idle_down(cmStep* s) {
    if (!s->uclass_rec) return;
    --s->uclass_rec->steps_idle;
    dprintfx(D_QUEUE, "class-user %s-%s steps_idle decremented to %d.\n", class_name(s), user_name(s),
             s->uclass_rec->steps_idle);
}

void stamp_rescan(cmStep* s) {
    s->step_stamp = cm_now_stamp(s->env());
    if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
}

// The bits are those update_queue_info knows: 1 for the system preempted queue, 2 for global wait
// and 4 for the fast path. Callers set the bit after the insertion, so a renumbering that ran in
// between is followed by another.
void set_dirty(cmState& c, int bit, const char* fn) {
    write_lock(c.queue_dirty_flags_lock, fn, "queue_dirty_flags");
    c.queue_dirty_flags |= bit;
    release_lock(c.queue_dirty_flags_lock, fn, "queue_dirty_flags");
}

// Per machine of the step, under the machine's lock.
template <class F>
void each_machine_locked(cmStep* s, const char* fn, F f) {
    // Null entries are skipped but still use up their index. The callback gets the position in
    // run_mach, which its callers use to pick the matching entry of machine_tasks().
    for (int i = 0; s->run_mach && i < s->run_mach_count; ++i) {
        cmMachine* m = s->run_mach[i];
        if (!m) continue;
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().chars());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().chars());
        f(m, i);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().chars());
        m->machine_lock.v();
    }
}

// Ends a step that cannot be filed because no machine is known for it. The index's reference is
// given up on the way, so a caller that holds no reference of its own must not use the step
// afterwards.
void discard(cmState& c, cmStep* s) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid(s));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    change_step_state(s, Step::TERMINATED);
    c.enqueue_step_terminated(s);
}

// A step that its scheduling daemon reports active after this central
// manager started again has no machines recorded here: its machine list
// (one Status per machine, as the start order gave it) names them.  They
// go into run_mach in list order, each once and never more than the
// array holds.  A name is taken when this central manager knows the
// machine or its configuration has a machine stanza for it (as for any
// peer); other names are left out.  False when no machine is left.
cmMachine* listed_machine(RecordEnv& env, const string& name) {
    cmMachine* m = cmMachine::known_or_configured(env, name);
    // The machine index holds the record; the step's array does not.
    if (m) m->rel_ref("cmMachine* listed_machine(const string&)");
    return m;
}

// Fills run_mach from the front and sets the count to what was accepted. A list of A, B, A with
// four slots gives A, B and a count of 2; with one slot it gives A alone. Without an array or
// slots nothing is written at all.
bool take_listed_machines(RecordEnv& env, cmStep* s) {
    if (!s->run_mach || s->run_mach_slots <= 0) return false;
    // The machines join the first node as an assignment puts them there,
    // unless the node holds some already.
    UiLink<Node>* head = s->nodes.list().get_head();
    // Null when the first node already has machines, and then just run_mach is filled, so the node
    // does not receive the same machines twice.
    Node* first = head && head->elem && !head->elem->firstMachine() ? head->elem : nullptr;
    std::set<cmMachine*> taken;
    int n = 0;
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* st = s->machineStatus.list().next(c)) {
        if (n >= s->run_mach_slots) break;
        cmMachine* cmm = listed_machine(env, st->machineName);
        if (!cmm) {
            dprintfx(D_ALWAYS, "Step %s names machine %s, which is not known here.\n", sid(s), st->machineName.chars());
            continue;
        }
        // A repeated name would charge the machine twice, so the second insertion into the set is
        // passed over without taking a slot.
        if (!taken.insert(cmm).second) continue;
        s->run_mach[n++] = cmm;
        if (first) first->addMachine(cmm);
    }
    s->run_mach_count = n;
    return n > 0;
}

// Files a step without recorded machines on the machines of its list and
// charges it there; false (nothing changed) when the list names none.
bool recharge_listed(cmState& c, cmStep* s) {
    if (!take_listed_machines(c.env(), s)) return false;
    dprintfx(D_ALWAYS, "Step %s is %s on %d machine(s) of its list, first %s.\n", sid(s), s->stateName(),
             s->run_mach_count, s->run_mach[0]->name().chars());
    // The charge comes after the list is filled, since it is made for the machines the step now
    // holds. The completion fields are cleared as well, because a step that is active again has no
    // result yet; they are left alone when the step never had such a record.
    s->increment_count(c);
    if (Step::Extras* made = s->extrasMade()) {
        made->completionCode = 0;
        made->completionDate = 0;
    }
    return true;
}

// A step taken off a waiting queue has no position in one any more.
void reset_queue_position(cmStep* s, const char* fn) {
    Semaphore& lock = s->waitingQueueLock();
    dprintfx(D_LOCKING, "%s: Attempting to lock waitingqueue lock for write, value = %d\n", fn,
             lock.internal()->value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got waitingqueue write lock, value = %d\n", fn, lock.internal()->value());
    s->waitingQueue = 0;
    s->waitingQueuePosition = 0;
    dprintfx(D_LOCKING, "%s: Releasing lock on waitingqueue, value = %d\n", fn, lock.internal()->value());
    lock.v();
}

}  // namespace

// For a step that is in the queued trees of its user and group. Keys still waiting to be given out
// are settled first, because they decide the order in which the tree is searched for the step.
void out_of_user_queues(cmState& c, cmStep* s) {
    if (s->uclass_rec && s->uclass_rec->keys_deferred) settle_user_keys(c, s->uclass_rec, s);
    if (s->uclass_rec && !s->uclass_rec->queue.remove(s)) BROKEN("Step %s not in user class queue.", sid(s));
    if (s->gclass_rec && !s->gclass_rec->queue.remove(s)) BROKEN("Step %s not in group class queue.", sid(s));
}
// Counterpart for the trees of steps that are not queued. Which of the two functions applies
// follows from QUEUED_STEP, so callers use them before that flag changes.
void out_of_user_notqueued(cmStep* s) {
    if (s->uclass_rec && !s->uclass_rec->notqueued.remove(s))
        BROKEN("Step %s not in user class not queued queue.", sid(s));
    if (s->gclass_rec && !s->gclass_rec->notqueued.remove(s))
        BROKEN("Step %s not in group class not queued queue.", sid(s));
}


// ---- dispatch by state ----

void cmState::enqueue_step(cmStep* s) {
    dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", sid(s));
    const int entered_state = s->state;
    if (reservation_book) reservation_book->bind_step(s);
    if (s->mode == 4 && vx_scheduling) vx_scheduling->countQueuedStep(entered_state, true);
    switch (s->state) {
        case Step::IDLE:
            enqueue_step_idle(s);
            break;
        case Step::PENDING:
        case Step::STARTING:
            // Pending and starting steps count as idle for the user's class as well as taking a
            // running slot, so they fall through to the running case. dequeue_step lowers both in
            // the same way.
            idle_up(s);
            [[fallthrough]];
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            // An answer of 1 means the step was discarded and filed as terminated. It may no
            // longer exist, so the queue times below must not be written.
            if (enqueue_step_running(s) == 1) return;
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::NOTRUN:
            if (enqueue_step_completed(s, 0) == 1) return;
            break;
        case Step::TERMINATED:
            enqueue_step_terminated(s);
            return;
        case Step::NOTQUEUED:
            // add_to_user decides afresh which trees the step belongs in, so it has to leave its
            // present ones first.
            out_of_user_queues(*this, s);
            add_to_user(*this, s);
            if (s->class_rec && !s->class_rec->class_notqueued.insert(s))
                BROKEN("Step %s already in class not queued queue.", sid(s));
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            enqueue_step_preempted(s);
            if (s->state == Step::TERMINATED) return;
            break;
        case Step::HOLD:
            // HOLD and DEFERRED are results of filing an idle step, not states to file from.
            // dequeue_step turns both back to IDLE so that enqueue_step_idle can decide again.
            BROKEN("Step %s cannot be enqueued hold.", sid(s));
            return;
        case Step::DEFERRED:
            BROKEN("Step %s cannot be enqueued deferred.", sid(s));
            return;
        default:
            BROKEN("Step %s has been enqueued in unrecognizable state %d.", sid(s), s->state);
            return;
    }
    // The time moves just when the state differs from the previous filing, so taking a step off
    // and putting it back keeps its time. last_queued_state is updated last because
    // check_maxrunning and enqueue_step_completed, called above, still need the previous value.
    if (s->state != s->last_queued_state) s->queued_time = cmclock::time_of_day();
    s->last_queued_state = s->state;
}

// Chooses among hold, deferred, waiting and not queued, then settles the machines and the user's
// trees. Hold is tested before the start date, so a held step with a future date goes to HOLD, and
// the date is looked at again once the hold is gone.
void cmState::enqueue_step_idle(cmStep* s) {
    const int32_t now = cmclock::now();
    const int32_t start_date = s->stepVars() ? s->stepVars()->startdate : 0;
    if (s->_flags & cmStep::HOLD_BITS) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", sid(s));
        change_step_state(s, Step::HOLD);
        if (!enqueue_hold(s)) BROKEN("Step %s already in hold queue.", sid(s));
    } else if (start_date != 0 && start_date > now) {
        s->deferredStartTime = start_date;
        dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %d\n", sid(s), start_date);
        change_step_state(s, Step::DEFERRED);
        if (!deferredqueue.enqueue(s)) BROKEN("Step %s already in deferred queue.", sid(s));
    } else {
        s->deferredStartTime = 0;
        if ((s->step_flags & cmStep::QUEUED_STEP) && !(s->_flags & cmStep::SCHEDD_DOWN_MARK)) {
            // A step that was not idle at its last filing is marked for a new look and stamped;
            // one that is merely refiled as idle keeps its stamp unless the mark was already set.
            if (s->state != s->last_queued_state) s->step_flags |= cmStep::SF_RESCAN;
            if (s->step_flags & cmStep::SF_RESCAN) stamp_rescan(s);
            idle_up(s);
            // A step tied to a reservation stays off the two general waiting queues but still
            // counts as idle and still enters the class queue below. dequeue_step makes the same
            // distinction.
            if (!names_reservation(s)) {
                if (s->fast_path) {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued to fastpath\n", sid(s));
                    enqueue_fastpath(s);
                } else {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", sid(s));
                    enqueue_globalwait(s);
                }
            }
            if (s->class_rec && !s->class_rec->class_queue.insert(s))
                BROKEN("Step %s already in class queue.", sid(s));
        } else {
            if (s->step_flags & cmStep::QUEUED_STEP) {
                out_of_user_queues(*this, s);
                add_to_user(*this, s);
            }
            if (s->class_rec && !s->class_rec->class_notqueued.insert(s))
                BROKEN("Step %s already in class not queued queue.", sid(s));
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid(s));
        }
    }
    // Machines: a starting step and a top dog keep theirs.
    if (!has_machines(s)) {
        s->run_mach_count = 0;
        if (Step::Extras* made = s->extrasMade()) {
            made->completionCode = 0;
            made->completionDate = 0;
        }
    } else if (s->starting == 0 && s->schedView().top_dog == nullptr) {
        // The charge is given back while the machines are still listed; after the list and the
        // count are cleared, nothing here would tell where the step was charged.
        s->decrement_count(*this);
        if (cmStep::Scheduling* part = s->schedMade()) part->keep_machines = 0;
        // Its nodes forget the machines too: the next placement starts
        // from none, and counts only what it puts there.
        s->removeMachines();
        s->run_mach_count = 0;
    }
    s->preempt_marked = false;
    // Runs after the step has given up its old place, so that steps held up by a running limit are
    // looked at with the lowered counts.
    check_maxrunning(s);
    if (s->state == Step::IDLE) {
        if (!(s->step_flags & cmStep::QUEUED_STEP)) change_step_state(s, Step::NOTQUEUED);
        return;
    }
    // These states were set above, while the step was still in its user and group trees. It is
    // refiled here under the new state, from the queued trees or, if a limit held it back, from
    // the not-queued ones after its marks are cleared.
    if (s->state == Step::HOLD || s->state == Step::DEFERRED) {
        if (s->step_flags & cmStep::QUEUED_STEP) {
            out_of_user_queues(*this, s);
            add_to_user(*this, s);
        } else if (s->_flags & cmStep::HELD_BACK_MARKS) {
            out_of_user_notqueued(s);
            s->_flags &= ~cmStep::HELD_BACK_MARKS;
            add_to_user(*this, s);
        }
    }
}

// Answers 1 when the step had to be discarded, else 0. The step is filed on its first machine
// alone, even when it runs on several. RESUME_PENDING goes to the pending queue and VACATE_PENDING
// to the running queue, and dequeue_step relies on this split.
int cmState::enqueue_step_running(cmStep* s) {
    const bool running = s->state == Step::RUNNING || s->state == Step::VACATE_PENDING;
    dprintfx(D_FULLDEBUG, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", sid(s));
    if (!has_machines(s) && !recharge_listed(*this, s)) {
        discard(*this, s);
        return 1;
    }
    // Raised after the machine test, so a discarded step never takes these running slots.
    raise_running(s);
    s->preempt_marked = false;
    cmMachine* first = s->run_mach[0];
    s->first_machine = first;
    if (running) {
        if (!first->enqueue_running(s)) BROKEN("Step %s already in running queue.", sid(s));
        if (s->user_rec) ++s->user_rec->running;
        if (s->group_rec) ++s->group_rec->running;
        if (s->cm_job) {
            // Records where the named step runs for the rest of the job: a step named s1 sets the
            // attribute machine.s1 to the name of its first machine.
            string attr("machine.");
            attr += s->name;
            set_job_attribute(s->cm_job, attr.chars(), &first->name(), 0);
            dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.chars(), first->name().chars());
        }
    } else {
        if (!first->enqueue_pending(s)) BROKEN("Step %s already in pending queue.", sid(s));
    }
    return 0;
}

// Answers 1 when a COMPLETED step is filed as COMPLETED again, else 0. REMOVE_PENDING is an
// intermediate stop that keeps machines and the job count; the final states give them back. nested
// is 1 when called for a dependent step, which keeps that call from walking the job's steps again.
int cmState::enqueue_step_completed(cmStep* s, int nested) {
    switch (s->state) {
        case Step::REMOVE_PENDING:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVE_PENDING\n", sid(s));
            s->extras().completionCode = 1001;
            break;
        case Step::COMPLETED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", sid(s),
                     s->extrasView().completionCode);
            // Stops a repeated report before machines, user trees and the job's count are handled
            // a second time.
            if (s->last_queued_state == Step::COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid(s));
                return 1;
            }
            break;
        case Step::REMOVED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVED\n", sid(s));
            s->extras().completionCode = 1001;
            break;
        case Step::CANCELED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued CANCELED\n", sid(s));
            s->extras().completionCode = 1001;
            break;
        case Step::VACATED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued VACATED\n", sid(s));
            s->extras().completionCode = 1001;
            break;
        default:
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTRUN\n", sid(s));
            s->extras().completionCode = 1002;
            break;
    }
    // Tells whether the step still takes running slots while it waits for removal. They are raised
    // on entry to REMOVE_PENDING, and lowered when a final state follows, recognised by
    // previousState; both sides must use this same condition. A preempted step is left out.
    const bool charged = backfill_active() && (s->step_flags & cmStep::SF_REAL_CHARGED) && has_machines(s) &&
                         s->previousState != Step::PREEMPTED && !s->preempt_marked;
    // A queued step is refiled by add_to_user under its new state. One that is not queued stays in
    // the trees it is in and just loses its held-back marks.
    auto user_queues = [&] {
        if (!(s->step_flags & cmStep::QUEUED_STEP)) {
            s->_flags &= ~cmStep::HELD_BACK_MARKS;
        } else {
            out_of_user_queues(*this, s);
            add_to_user(*this, s);
        }
    };
    if (s->state == Step::REMOVE_PENDING) {
        if (!enqueue_completed(s)) BROKEN("Step %s already in completed queue.", sid(s));
        user_queues();
        if (charged) raise_running(s);
        return 0;
    }
    if (has_machines(s)) {
        if (charged && s->previousState == Step::REMOVE_PENDING) lower_running(s);
        s->decrement_count(*this);
    }
    s->run_mach_count = 0;
    if (!enqueue_completed(s)) BROKEN("Step %s already in completed queue.", sid(s));
    user_queues();
    check_maxrunning(s);
    // A date that is already set is kept, so the time first recorded for the completion is not
    // overwritten.
    if (s->extrasView().completionDate == 0) s->extras().completionDate = cmclock::now();
    int left = 0;
    // The flag makes the step count once against its job: whichever of this function and
    // enqueue_step_terminated comes first clears it and lowers the count.
    if (!(s->step_flags & cmStep::SF_COUNTED_IN_JOB)) {
        BROKEN("Step %s not active in job.", sid(s));
    } else {
        s->step_flags &= ~cmStep::SF_COUNTED_IN_JOB;
        if (s->cm_job) left = s->cm_job->job_completed();
    }
    // The name must begin with a character above 64, so A (65) or a letter after it qualifies
    // while a digit does not. Steps with other names or none set no attribute and do not look for
    // dependents here.
    if (s->name.length() > 0 && static_cast<unsigned char>(s->name.chars()[0]) > 64 && s->cm_job) {
        int32_t rc = s->extrasView().completionCode;
        // Decodes a wait status: low seven bits of zero mean a normal exit, with the exit code in
        // the next byte. 0x0300 gives 3, while 0x0009, an end by signal 9, stays 9. The codes 1001
        // and 1002 set above are not wait statuses and pass unchanged.
        if (rc != 1001 && rc != 1002 && (rc & 0x7f) == 0) rc = (rc >> 8) & 0xff;
        set_job_attribute(s->cm_job, s->name.chars(), nullptr, rc);
        dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", sid(s),
                 s->name.chars(), s->extrasView().completionCode, rc);
        if (nested == 0 && left > 0) {
            bool found = false;
            UiLink<JobStep>* cur = nullptr;
            for (JobStep* js = s->cm_job->steps().list().next(cur); js; js = s->cm_job->steps().list().next(cur)) {
                cmStep* d = dynamic_cast<cmStep*>(js);
                if (!d) continue;
                // Just the steps listed after this one are considered. The search therefore skips
                // entries up to and including the step itself.
                if (!found) {
                    found = d == s;
                    continue;
                }
                dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", sid(d));
                d->contextLock();
                dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", sid(d));
                if ((d->_flags & cmStep::HAS_DEPENDENCY) && d->state == Step::IDLE) {
                    BROKEN("Dependent step %s is IDLE and should be NOTQUEUED.", sid(d));
                } else if ((d->_flags & cmStep::HAS_DEPENDENCY) && d->state == Step::NOTQUEUED) {
                    // The dependent step is taken off under NOTQUEUED, which makes it IDLE, and
                    // add_to_user then judges it again. It may come out as NOTRUN or another final
                    // state, which is why the state is read anew before choosing how to file it.
                    // Later steps of a chain are reached by this same loop, not by the nested
                    // call.
                    dequeue_step(d);
                    out_of_user_notqueued(d);
                    d->_flags &= ~cmStep::HELD_BACK_MARKS;
                    add_to_user(*this, d);
                    if (d->state == Step::NOTRUN || d->state == Step::COMPLETED || d->state == Step::REMOVED ||
                        d->state == Step::REMOVE_PENDING)
                        enqueue_step_completed(d, 1);
                    else
                        enqueue_step(d);
                }
                d->contextUnLock();
            }
            if (!found) BROKEN("Sustaining step %s cannot be found.", sid(s));
        }
    }
    return 0;
}

// Takes the step out of the global index, wall-clock queues, user and group trees, its scheduling
// machine and its job. It does not touch the queues of its former state, so dequeue_step must have
// run for a filed step. The caller needs its own reference if it wants to use the step afterwards.
void cmState::enqueue_step_terminated(cmStep* s) {
    static const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
    dprintfx(D_FULLDEBUG | D_JOB, "Step %s enqueued TERMINATED\n", sid(s));
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from global_steppath.\n", sid(s));
    dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", fn);
    string key = s->id();
    // Hold the step while it leaves the index, which releases its reference.
    s->get_ref(fn);
    // Leaving the index succeeds once per step and so serves as the test for a first termination.
    // Everything below lowers counts and would lower them twice without it.
    const int removed = global_steppath.dequeue(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", fn);
    if (!removed) {
        // A step filed as terminated a second time has left every index
        // already: nothing more to give back.
        dprintfx(D_ALWAYS, "Step %s is not in global_steppath; it was terminated before.\n", sid(s));
        s->rel_ref(fn);
        return;
    }
    if (s->run_mach_count > 0) {
        s->decrement_count(*this);
    } else {
        s->run_mach_count = 1;
    }
    if (s->step_flags & cmStep::SF_COUNTED_IN_JOB) {
        s->step_flags &= ~cmStep::SF_COUNTED_IN_JOB;
        if (s->cm_job) s->cm_job->job_completed();
    }
    // The wall-clock queues hold no reference: a step that goes must not
    // stay on them.
    wallclockhardqueue.dequeue(s);
    wallclocksoftqueue.dequeue(s);
    dprintfx(D_JOB, "enqueue_step_terminated(%s): purging step transactions.\n", sid(s));
    s->purgeTransActions();
    if (s->step_flags & cmStep::QUEUED_STEP) {
        dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group queues.\n", sid(s));
        // The step leaves the trees before unqueue_step, which lowers the queued counts and may
        // re-admit other steps into those trees.
        out_of_user_queues(*this, s);
        unqueue_step(s);
    } else {
        dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n", sid(s));
        // Every filed step that is not queued is in the not-queued queues
        // (not only those a limit holds back): it must leave them before
        // it goes, or the trees would keep a step that no longer exists.
        if (s->uclass_rec) s->uclass_rec->notqueued.remove(s);
        if (s->gclass_rec) s->gclass_rec->notqueued.remove(s);
        s->_flags &= ~cmStep::HELD_BACK_MARKS;
    }
    if (s->user_rec) --s->user_rec->total;
    if (s->group_rec) --s->group_rec->total;
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", sid(s));
    if (cmMachine* m = schedd_of(s)) {
        if (!m->schedd_steppath.dequeue(s)) BROKEN("Step %s not in schedd queue.", sid(s));
        m->schedd_step_left(s);
    }
    if (cmJob* job = s->cm_job) {
        job->job_terminated();
        // The job's step list holds the step and the step held the job: the
        // terminated step lets go of the job, so that the job (and with it
        // its steps) is freed once its last step is gone.
        s->cm_job = nullptr;
        job->rel_ref(fn);
    }
    // Gives back the reference taken at the top, possibly the last one, so nothing may use the
    // step after this line.
    s->rel_ref(fn);
}

// The reverse of enqueue_step, chosen by the state the step was filed under; changing the state
// beforehand makes it search the wrong queue. HOLD, DEFERRED and NOTQUEUED end as IDLE, ready to
// be judged again, while the other states stay as they are. The user and group trees are left to
// the caller.
void cmState::dequeue_step(cmStep* s) {
    // Keys that wait on the step's user class are given out before the step
    // leaves the order they make.
    if (s->uclass_rec && s->uclass_rec->keys_deferred) settle_user_keys(*this, s->uclass_rec, s);
    dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", sid(s));
    if (reservation_book) reservation_book->unbind_step(s);
    if (s->mode == 4 && vx_scheduling) vx_scheduling->countQueuedStep(s->state, false);
    switch (s->state) {
        case Step::IDLE:
            if (!(s->step_flags & cmStep::QUEUED_STEP)) BROKEN("Step %s IDLE and QUEUED_STEP flag is not on.", sid(s));
            // A step that holds machines on the assigned or the minimum
            // queue gives them back when it leaves the idle queues.
            if (assignedqueue.dequeue(s) | dequeue_minimum(s)) {
                s->decrement_count(*this);
                s->run_mach_count = 0;
                s->removeMachines();
            }
            if (!names_reservation(s)) {
                if (s->fast_path) {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from fastpath\n", sid(s));
                    dequeue_fastpath(s);
                } else {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", sid(s));
                    dequeue_globalwait(s);
                }
            }
            if (s->class_rec && !s->class_rec->class_queue.remove(s)) BROKEN("Step %s not in class queue.", sid(s));
            idle_down(s);
            break;
        case Step::PENDING:
        case Step::STARTING:
            idle_down(s);
            [[fallthrough]];
        case Step::RESUME_PENDING:
            // The queue belongs to the first machine, so without one there is nothing to take the
            // step off, and the case ends before any count is lowered.
            if (s->run_mach_count <= 0 || !has_machines(s)) {
                BROKEN("No processors assigned to pending step %s", sid(s));
                break;
            }
            lower_running(s);
            if (!s->run_mach[0]->dequeue_pending(s)) BROKEN("Step %s not in pending queue.", sid(s));
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            if (s->run_mach_count <= 0 || !has_machines(s)) {
                BROKEN("No processors assigned to running step %s", sid(s));
                break;
            }
            lower_running(s);
            if (s->user_rec) --s->user_rec->running;
            if (s->group_rec) --s->group_rec->running;
            if (!s->run_mach[0]->dequeue_running(s)) BROKEN("Step %s not in running queue.", sid(s));
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::NOTRUN:
            if (!dequeue_completed(s)) BROKEN("Step %s not in completed queue.", sid(s));
            break;
        case Step::TERMINATED:
            // Filing a terminated step again must not end the daemon: it is
            // on no queue, so there is nothing to take it off.
            dprintfx(D_ALWAYS, "Step %s already terminated.\n", sid(s));
            break;
        case Step::HOLD:
            if (!dequeue_hold(s)) BROKEN("Step %s not in hold queue.", sid(s));
            change_step_state(s, Step::IDLE);
            break;
        case Step::DEFERRED:
            if (!deferredqueue.dequeue(s)) BROKEN("Step %s not in deferred queue.", sid(s));
            change_step_state(s, Step::IDLE);
            break;
        case Step::NOTQUEUED:
            if (s->step_flags & cmStep::QUEUED_STEP) {
                BROKEN("Step %s NOTQUEUED with QUEUED_STEP flag on.", sid(s));
                break;
            }
            if (s->class_rec && !s->class_rec->class_notqueued.remove(s))
                BROKEN("Step %s not in class not queued queue.", sid(s));
            // Being judged again counts as a change: the mark makes enqueue_step_idle give the
            // step a new stamp and set RESCAN on its class if it now qualifies.
            s->step_flags |= cmStep::SF_RESCAN;
            change_step_state(s, Step::IDLE);
            break;
        case Step::PREEMPT_PENDING:
        case Step::PREEMPTED:
            dequeue_preempted(s);
            break;
        default:
            break;
    }
}

// Does something just for a step whose previous filing was pending, starting, running or vacate
// pending, since those took a running slot. dequeue_step has already lowered the counts, hence the
// + 1: with a limit of 10, a count of 9 means the limit was reached until now. At 8 there was room
// before, so no rescan is needed.
void cmState::check_maxrunning(cmStep* s) {
    const int32_t lq = s->last_queued_state;
    if (lq != Step::PENDING && lq != Step::STARTING && lq != Step::RUNNING && lq != Step::VACATE_PENDING) return;
    if (cmMachine* m = schedd_of(s)) {
        if (m->steps_scheduled.getReal() + 1 == m->max_jobs_scheduled) {
            m->schedd_steppath.scan(&cmState::set_rescan_on, s, nullptr);
        }
    }
    // A user or group that was at its running limit has a slot free: its
    // queued steps get a new look.
    auto rescan_queued = [s](UserGroupRec* r) {
        if (!r || r->steps_running.getReal() + 1 != r->max_steps_running) return;
        r->for_each_aux([s](AuxClassRec& aux) {
            aux.queue.for_each([s](cmStep* q) {
                // The step that gave up the slot is passed over; the others queued under the
                // record are marked.
                if (q != s) cmState::set_rescan_on(q, s, nullptr);
            });
        });
    };
    rescan_queued(s->user_rec);
    rescan_queued(s->group_rec);
}

// The step must carry QUEUED_STEP, or the counts would drop without having been raised for it.
// They are lowered before the limit checks, which read them, and a check runs just where a record
// was marked as being at its limit.
void cmState::unqueue_step(cmStep* s) {
    s->step_flags &= ~cmStep::QUEUED_STEP;
    if (s->user_rec) --s->user_rec->queued;
    if (s->group_rec) --s->group_rec->queued;
    // Room may have opened under a limit that holds steps back.
    if (s->user_rec && (s->user_rec->flags & UserRec::AT_MAX_QUEUED)) check_maxqueued_user(*this, s->user_rec);
    if (s->group_rec && (s->group_rec->flags & GroupRec::AT_MAX_QUEUED)) check_maxqueued_group(*this, s->group_rec);
    if (s->uclass_rec && s->uclass_rec->at_max) s->uclass_rec->check_maxqueued();
}

// ---- re-admitting steps that a max-queued limit held back ----

namespace {

// Queued steps that neither run nor are preempted: 10 queued with 2 system preempted, 1 user
// preempted and 3 running leaves 4.
int idle_of(const UserGroupRec& r) {
    return r.queued - r.sys_preempted_steps_queued - r.user_preempted_steps_queued - r.running;
}

// The test line of a user or group and whether it is at one of its limits
// (a limit below 0 is none).
bool record_at_limit(UserGroupRec& r, bool group, uint32_t mark) {
    const int idle = idle_of(r);
    const int marked = (r.flags & mark) ? 1 : 0;
    if (group)
        dprintfx(D_QUEUE, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n", r.recName(),
                 marked, r.queued, r.max_steps_queued, idle, r.max_steps_idle);
    else
        dprintfx(D_QUEUE, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", r.recName(),
                 marked, r.queued, r.max_steps_queued, idle, r.max_steps_idle);
    // Reaching a limit counts as being at it. With a maximum of 5 queued, 5 answers true and 4
    // false; a maximum of 0 is true from the start. Either limit is enough.
    return (r.max_steps_queued >= 0 && r.queued >= r.max_steps_queued) ||
           (r.max_steps_idle >= 0 && idle >= r.max_steps_idle);
}

// Re-admits the record's held-back steps while it stays below its limits:
// each round takes the best candidate (one per class, by system priority)
// whose other record (the group of a user's step, the user of a group's
// step) is below its limits and whose user's class record has room.
void check_maxqueued_record(cmState& c, UserGroupRec& rec, bool group) {
    const uint32_t mark =
        group ? static_cast<uint32_t>(GroupRec::AT_MAX_QUEUED) : static_cast<uint32_t>(UserRec::AT_MAX_QUEUED);
    if (record_at_limit(rec, group, mark)) {
        rec.flags |= mark;
        return;
    }
    dprintfx(D_FULLDEBUG, group ? "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n"
                                : "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             rec.recName(), rec.queued, rec.running, rec.max_steps_queued, rec.max_steps_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             rec.sys_preempted_steps_queued, rec.user_preempted_steps_queued);
    for (;;) {
        // Tested again in each round because addmax_step, called below, can raise the counts. The
        // mark then stays on, so that unqueue_step comes back here when the next queued step
        // leaves.
        if (record_at_limit(rec, group, mark)) {
            rec.flags |= mark;
            return;
        }
        cmStep* best = nullptr;
        rec.for_each_aux([&](AuxClassRec& aux) {
            bool found = false;
            aux.notqueued.for_each([&](cmStep* s) {
                // Once a class has given its candidate, the rest of its tree is passed over. Steps
                // without a held-back mark are not queued for another reason, such as a
                // dependency, and are not for this function to admit.
                if (found || !(s->_flags & cmStep::HELD_BACK_MARKS)) return;
                UserGroupRec* other = group ? static_cast<UserGroupRec*>(s->user_rec)
                                            : static_cast<UserGroupRec*>(s->group_rec);
                const uint32_t other_mark = group ? static_cast<uint32_t>(UserRec::AT_MAX_QUEUED)
                                                  : static_cast<uint32_t>(GroupRec::AT_MAX_QUEUED);
                if (other && record_at_limit(*other, !group, other_mark)) {
                    // Marking the other record is what gets this step another chance: when that
                    // record loses a queued step, unqueue_step checks it and finds the step from
                    // there.
                    other->flags |= other_mark;
                    return;
                }
                if (!s->uclass_rec || !s->uclass_rec->test_maxqueued()) return;
                found = true;
                dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", sid(s));
                // A positive result puts s ahead of the present best; on a tie the one found first
                // stays.
                if (!best || step_prio_compare(best, s) > 0) best = s;
            });
        });
        if (!best) break;
        // The admission happens outside the walks above, since it moves the step between the very
        // trees they go through.
        c.addmax_step(best);
        // A step the filing held back again would be chosen again.
        if (!(best->step_flags & cmStep::QUEUED_STEP)) break;
    }
    // Reached when the record is below its limits and no further step could be admitted, so it no
    // longer counts as being at its maximum.
    rec.flags &= ~mark;
}

}  // namespace

void check_maxqueued_user(cmState& c, UserRec* user) {
    if (user) check_maxqueued_record(c, *user, false);
}

void check_maxqueued_group(cmState& c, GroupRec* group) {
    if (group) check_maxqueued_record(c, *group, true);
}

// Answers 1 when the step is really queued afterwards, and 0 when filing it held it back again.
int cmState::readmit_held_back(cmStep* s) {
    addmax_step(s);
    return (s->step_flags & cmStep::QUEUED_STEP) ? 1 : 0;
}

// Moves a held-back step, filed as NOTQUEUED, into the queues. dequeue_step makes it IDLE, dates
// and priority are renewed while it is off the queues, then add_to_user sorts it into the user and
// group trees, and enqueue_step files it by the state that results. The step's context lock is
// held throughout.
void cmState::addmax_step(cmStep* s) {
    s->contextLock();
    const bool listing = dprintf_flag_is_set(D_QUEUE);
    if (listing) {
        dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", sid(s));
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
        show_queues(s);
    }
    dequeue_step(s);
    if (s->state != Step::IDLE) BROKEN("Step %s at max queued and not idle.", sid(s));
    out_of_user_notqueued(s);
    s->_flags &= ~cmStep::HELD_BACK_MARKS;
    const int32_t t = cmclock::now();
    // The step queues as of now, so the time it was held back does not count towards its place.
    // QDate is relative to the environment's start time: a start at 1000 and a time of 4600 give
    // 3600.
    s->queue_date = t;
    s->order_date = t;
    s->QDate = t - env().start_time;
    const int prio = s->calculate_sysprio();
    s->sysprio = prio;
    dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", sid(s), prio);
    // The previous priority is replaced on a real change alone; an equal value would otherwise
    // overwrite it and lose the last difference.
    if (s->q_sysprio != s->sysprio) {
        s->prev_q_sysprio = s->q_sysprio;
        s->q_sysprio = s->sysprio;
    }
    add_to_user(*this, s);
    enqueue_step(s);
    if (listing) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding maxqueued step\n");
        show_queues(s);
        dprintfx(D_QUEUE, "\n");
    }
    s->contextUnLock();
}

// Exchanges the places of two steps by exchanging priority, order date and sequence number. With
// 50 for a and 80 for b, a ends with 80 and a previous value of 50, b the other way round. If
// either priority is fixed nothing changes. It refiles neither step, so a queue ordered by these
// fields is the caller's concern.
void cmState::swap_key(cmStep* a, cmStep* b) {
    if ((a->_flags & cmStep::SYSPRIO_FIXED) || (b->_flags & cmStep::SYSPRIO_FIXED)) return;
    if (a->q_sysprio != b->q_sysprio) {
        const int32_t bq = b->q_sysprio;
        b->prev_q_sysprio = bq;
        b->q_sysprio = a->q_sysprio;
        a->prev_q_sysprio = a->q_sysprio;
        a->q_sysprio = bq;
    }
    std::swap(a->order_date, b->order_date);
    std::swap(a->sequence_number, b->sequence_number);
}

// ---- the hold, minimum-servers and completed queues ----

int cmState::enqueue_hold(cmStep* s) { return holdpath.insert(s); }
int cmState::enqueue_minimum(cmStep* s) { return minimumpath.insert(s); }
int cmState::enqueue_completed(cmStep* s) { return completedpath.insert(s); }
int cmState::dequeue_hold(cmStep* s) { return holdpath.remove(s); }
int cmState::dequeue_minimum(cmStep* s) { return minimumpath.remove(s); }
int cmState::dequeue_completed(cmStep* s) { return completedpath.remove(s); }

// ---- the global wait and fast-path queues ----

void cmState::enqueue_globalwait(cmStep* s) {
    static const char* const fn = "void cm::enqueue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
    if (!globalwaitpath.enqueue(s, s)) BROKEN("Step %s already in global wait queue.", sid(s));
    // Set after the insertion, so that the next update_queue_info counts this step in.
    set_dirty(*this, 2, fn);
    dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
}

void cmState::dequeue_globalwait(cmStep* s) {
    static const char* const fn = "void cm::dequeue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
    if (!globalwaitpath.dequeue(s)) BROKEN("Step %s not in global wait queue.", sid(s));
    // Clears the queue number and position, which would otherwise still show a place in a queue
    // the step has left.
    reset_queue_position(s, fn);
    dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
}

void cmState::enqueue_fastpath(cmStep* s) {
    static const char* const fn = "void cm::enqueue_fastpath(cmStep*)";
    dprintfx(D_QUEUE, "%s: before enqueue, fastpath count is %d\n", fn, fastpath.count());
    if (!fastpath.enqueue(s, s)) BROKEN("Step %s already in fastpath queue.", sid(s));
    set_dirty(*this, 4, fn);
    dprintfx(D_QUEUE, "%s: after enqueue, fastpath count is %d\n", fn, fastpath.count());
}

void cmState::dequeue_fastpath(cmStep* s) {
    static const char* const fn = "void cm::dequeue_fastpath(cmStep*)";
    dprintfx(D_QUEUE, "%s: before dequeue, fastpath count is %d\n", fn, fastpath.count());
    if (!fastpath.dequeue(s)) BROKEN("Step %s not in fastpath queue.", sid(s));
    reset_queue_position(s, fn);
    dprintfx(D_QUEUE, "%s: after dequeue, fastpath count is %d\n", fn, fastpath.count());
}

// ---- the preempted queues ----

namespace {
void log_pre_counts(const char* what, cmStep* s, bool user) {
    const int u = s->user_rec ? (user ? s->user_rec->user_preempted_steps_queued : s->user_rec->sys_preempted_steps_queued) : 0;
    const int g = s->group_rec ? (user ? s->group_rec->user_preempted_steps_queued : s->group_rec->sys_preempted_steps_queued) : 0;
    if (user)
        dprintfx(D_FULLDEBUG, "%s: user_rec user_preempted_steps_queued = %d , group_rec user_preempted_steps_queued=%d \n", what, u, g);
    else
        dprintfx(D_FULLDEBUG, "%s: user_rec sys_preempted_steps_queued = %d , group_rec sys_preempted_steps_queued=%d \n", what, u, g);
}
}  // namespace

// This queue is keyed by the step's id, where the system preempted queue is keyed by the step
// itself. It has no dirty bit, because update_queue_info gives no positions to user preempted
// steps.
void cmState::enqueue_userpreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    string key = s->id();
    if (!userpreemptedpath.enqueue(s, &key)) BROKEN("Step %s already in user preempted queue.", sid(s));
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n", userpreemptedpath.count());
    if (s->user_rec) ++s->user_rec->user_preempted_steps_queued;
    if (s->group_rec) ++s->group_rec->user_preempted_steps_queued;
    log_pre_counts("enqueue_userpreempted", s, true);
}

void cmState::enqueue_systempreempted(cmStep* s) {
    static const char* const fn = "void cm::enqueue_systempreempted(cmStep*)";
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(s, s)) BROKEN("Step %s already in system preempted queue.", sid(s));
    set_dirty(*this, 1, fn);
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n", systempreemptedpath.count());
    if (s->user_rec) ++s->user_rec->sys_preempted_steps_queued;
    if (s->group_rec) ++s->group_rec->sys_preempted_steps_queued;
    log_pre_counts("enqueue_systempreempted", s, false);
}

int cmState::dequeue_userpreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    string key = s->id();
    const int r = userpreemptedpath.dequeue(&key);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", r);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // The counts drop just when the step was found. dequeue_preempted may call this for a step
    // that is on neither queue, and an unconditional decrease would leave them too low.
    if (r == 1) {
        if (s->user_rec) --s->user_rec->user_preempted_steps_queued;
        if (s->group_rec) --s->group_rec->user_preempted_steps_queued;
        log_pre_counts("dequeue_userpreempted", s, true);
    }
    return r;
}

// Answers 1 when the step was on the queue. dequeue_preempted tries this queue first and relies on
// a failed attempt changing neither counts nor the step's position.
int cmState::dequeue_systempreempted(cmStep* s) {
    static const char* const fn = "int cm::dequeue_systempreempted(cmStep*)";
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    const int r = systempreemptedpath.dequeue(s);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", r);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    if (r == 1) {
        if (s->user_rec) --s->user_rec->sys_preempted_steps_queued;
        if (s->group_rec) --s->group_rec->sys_preempted_steps_queued;
        log_pre_counts("dequeue_systempreempted", s, false);
        reset_queue_position(s, fn);
    }
    return r;
}

void cmState::enqueue_step_preempted(cmStep* s) {
    static const char* const fn = "void cm::enqueue_step_preempted(cmStep*)";
    // A preempted step keeps its machines, and the counts below are kept per machine, so one
    // without any must first get them from its list or be discarded.
    if (!has_machines(s) && !recharge_listed(*this, s)) {
        discard(*this, s);
        return;
    }
    const std::vector<int32_t> per = s->machine_tasks();
    each_machine_locked(s, fn, [&](cmMachine* m, int i) {
        m->preempted_initiators += per[i];
        dprintfx(D_FULLDEBUG, "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n",
                 m->preempted_initiators, m->name().chars());
    });
    // What is raised here is lowered when the step is taken off, and only
    // then, so a filing and a removal leave every count where it was.
    s->preempt_counts_raised = s->state == Step::PREEMPT_PENDING && backfill_active();
    if (s->preempt_counts_raised) raise_running(s);
    // A step that names the step preempting it goes to the system queue; one that names none
    // counts as preempted by a user.
    if (s->extrasView().preemptingStepId.length() == 0)
        enqueue_step_user_preempted(s);
    else
        enqueue_step_system_preempted(s);
}

void cmState::enqueue_step_user_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", sid(s));
    enqueue_userpreempted(s);
}

void cmState::enqueue_step_system_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", sid(s));
    enqueue_systempreempted(s);
}

// Undoes enqueue_step_preempted. The machines and their task counts must be the same as at filing,
// or preempted_initiators would not return to its former value. Both queues are tried, so the
// removal does not depend on preemptingStepId still being what it was.
void cmState::dequeue_preempted(cmStep* s) {
    static const char* const fn = "void cm::dequeue_preempted(cmStep*)";
    if (s->preempt_counts_raised) {
        lower_running(s);
        s->preempt_counts_raised = false;
    }
    const std::vector<int32_t> per = s->machine_tasks();
    each_machine_locked(s, fn, [&](cmMachine* m, int i) {
        m->preempted_initiators -= per[i];
        dprintfx(D_FULLDEBUG, "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n",
                 m->preempted_initiators, m->name().chars());
    });
    if (dequeue_systempreempted(s)) return;
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(s)) return;
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
    BROKEN("Step %s not found in systempreempted or userpreempted queues.", sid(s));
}

// Answers 1 if a step on either preempted queue is still PREEMPT_PENDING, that is, its preemption
// is not finished, else 0.
int cmState::pendingPreempt() {
    int found = 0;
    auto visit = [&](cmStep* s) {
        if (found) return;
        s->contextLock();
        if (s->state == Step::PREEMPT_PENDING) found = 1;
        s->contextUnLock();
    };
    SimpleVector<cmStep*> steps(0, 5);
    // The scans merely collect, and the steps are locked afterwards, so no context lock is
    // requested from inside a scan. The unary + below turns the lambda, which captures nothing,
    // into the plain function pointer that scan is given.
    auto collect = [](cmStep* s, void* v, void*) { static_cast<SimpleVector<cmStep*>*>(v)->insert(s); };
    systempreemptedpath.scan(+collect, &steps, nullptr);
    userpreemptedpath.scan(+collect, &steps, nullptr);
    for (int i = 0; i < steps.size() && !found; ++i) visit(steps[i]);
    return found;
}

// ---- the start of a placed step ----

namespace {

// t + limit saturated at 0x7fffffff; an unlimited (negative) limit leaves
// the old value.
int32_t end_at(int32_t t, int64_t limit, int32_t old) {
    // A limit of 0 is a real limit and ends the step at t. The sum is made in 64 bits so it cannot
    // wrap: 2000000000 + 200000000 exceeds the 32-bit range and becomes 2147483647.
    if (limit < 0) return old;
    const int64_t end = static_cast<int64_t>(t) + limit;
    return end > INT_MAX ? INT_MAX : static_cast<int32_t>(end);
}

}  // namespace

// Turns a placed step into a PENDING one and hands it to the outbound side. It must come with its
// machines, because a pending step is filed on the first of them. A null step is ignored.
void cmState::start_step(cmStep* step) {
    if (!step) return;
    // Comes before the state change, so that the step is looked for on the queues of its old
    // state. Filing it again follows below, once its times are set.
    dequeue_step(step);
    change_step_state(step, Step::PENDING);
    const int32_t now = cmclock::now();
    step->dispatched(now);
    step->sched().soft_limit_signalled = 0;
    if (StepVars* v = step->stepVars()) {
        // The hard limit sets both end times and the soft limit the soft one. They share one
        // reading of the clock, so a start at 1000 with limits of 600 and 500 gives 1600 and 1500;
        // an unlimited value keeps the earlier time.
        step->end_time = end_at(now, v->wallClockLimit.hard, step->end_time);
        step->sched().dispatch_end_time = end_at(now, v->wallClockLimit.hard, step->schedView().dispatch_end_time);
        step->soft_end_time = end_at(now, v->wallClockLimit.soft, step->soft_end_time);
    }
    manage_wallclock(step);
    enqueue_step(step);
    step->updateOldestQWVersion();
    // Sent last, after the step is filed as pending and its end times are in place.
    outbound().start(step);
}
