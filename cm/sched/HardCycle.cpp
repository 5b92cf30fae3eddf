// The backfill dispatch cycle: the cycle's resources, the walks of the step
// queues in their fixed order with the screening of each step, the
// fast-path interrupts between steps, and the end-of-cycle work.
#include <sys/time.h>

#include <climits>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/TopDog.h"
#include "model/CmConfig.h"
#include "model/CmClock.h"
#include "sched/Hard.h"
#include "sched/HardInterim.h"
#include "sched/HardSteps.h"
#include "state/Outbound.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

const char* sid(cmStep* s) { return s->id().chars(); }

QwCluster* cluster() { return cmconfig::cluster(); }
// Zero means no limit: do_dispatching then leaves its deadline at 0, which the time checks take as
// unlimited. A missing cluster record gives the same result.
int cycle_time_limit() { return cluster() ? cluster()->negotiator_cycle_time_limit : 0; }
// The cluster's setting wins over the state's own copy. With neither at hand the limit is 0, so
// even an empty top dog list counts as full.
int global_max_top_dogs(const cmState* c) {
    if (cluster()) return cluster()->max_top_dogs;
    return c ? c->max_top_dogs : 0;
}
// INT_MIN is the neutral value here: no q_sysprio can be below it, so without a cluster record no
// step is screened out by priority.
int sysprio_threshold() { return cluster() ? cluster()->sysprio_threshold_to_ignore_step : INT_MIN; }

using hard_steps::format;

// The steps of a queue in key order (the walks run under "Update Queues",
// which every change of the step queues takes).
std::vector<cmStep*> steps_of(BTreeManager<cmStep, cmStep>& queue) {
    // The caller gets a snapshot, so steps may leave or join the queue while it is walked. The
    // pointers are put in without taking a reference, and a walk therefore asks in_queue again
    // before it works on a step.
    std::vector<cmStep*> all;
    queue.do_scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &all,
                  nullptr);
    return all;
}

// Whether s is still filed in queue.  The lookup's reference is given back
// at once: the caller holds its own.
bool in_queue(BTreeManager<cmStep, cmStep>& queue, cmStep* s) {
    // The lookup goes by key, so it can return a different step filed under an equal key.
    // Comparing the pointers makes sure that this very step is the one in the queue.
    cmStep* found = queue.do_find(s);
    if (found) found->rel_ref("Hard::in_queue");
    return found == s;
}

// The virtual spaces back to V0 alone at now, with a second slot prepared.
void reset_virtual_spaces(long now) {
    // With now = 1000 the map holds two slots, slot 0 at time 1000 and slot 1 at INT32_MAX, while
    // count = 1 says that only slot 0 is in use. The maps are cleared first, so no time point of
    // the last cycle outlives the reset.
    VirtualSpaces* vs = virtual_spaces();
    note_virtual_amount_change();
    vs->currentVirtualSpace = 0;
    vs->lastInterferingVirtualSpace = 0;
    vs->vsMap.clear();
    vs->times.clear();
    vs->vsMap[0] = 0;
    vs->vsMap[1] = 1;
    vs->times[0] = static_cast<int32_t>(now);
    vs->times[1] = INT32_MAX;
    vs->count = 1;
}

}  // namespace

bool Hard::do_dispatching_time_is_up(long deadline, const char* label) {
    // The deadline second itself still counts as within the limit. With a start at 1000 and a
    // limit of 30 the deadline is 1030: a check at 1030 lets the queue be walked, one at 1031
    // skips it. A deadline of 0 never expires.
    if (deadline == 0 || cmclock::now() <= deadline) return false;
    dprintfx(D_ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examing steps in the "
             "%s queue.\n",
             cycle_time_limit(), label);
    return true;
}

Hard::Hard(cmState* state) : Scheduler(BACKFILL, state), start_graph_(new JobStartPreemptCollection(this)) {}

Hard::~Hard() {
    // The state no longer reaches a graph that is gone.
    if (cmState* c = this->state())
        if (c->start_coordinator == &start_graph_->coordinator()) c->start_coordinator = nullptr;
}

// Runs one whole cycle: inventory, then the walks of the fast path, the preempted steps, each
// active reservation and the global wait queue, then the clean-up. An earlier walk takes resources
// before a later one sees them, so the order of the calls is the precedence of the queues. Running
// out of time skips walks but not the inventory or the end-of-cycle work.
void Hard::do_dispatching() {
    cmState* c = state();
    if (!c) return;
    dprintfx(D_PERF, "do_dispatching: Entered\n");
    dprintfx(D_ALWAYS, "QW: Hard::do_dispatching(): Cycle %d Start. NOW = %d.\n", c->dispatch_cycle_count,
             cmclock::now());
    lock_serverpath(*c, "Hard::do_dispatching");
    lock_queues(*c, "do_dispatching");
    // The clock is read after both locks are held, so time spent waiting for them counts neither
    // against the cycle limit nor in the duration reported at the end.
    long now = cmclock::now();
    const timeval begin = cmclock::time_of_day();
    long deadline = 0;
    const int limit = cycle_time_limit();
    if (limit > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
        deadline = now + limit;
    }
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching();\n");
    // The two counts are members handed over by reference. free_initiator_machines_ is refilled
    // here and read again by each queue walk when it decides whether a step is worth trying.
    initializeResources(now, free_initiator_machines_, num_domains_);

    dprintfx(D_NEGOTIATE, "BF PR: total fastpath job steps = %d\n", c->fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        // The fast path is not interrupted by its own arrivals. One that comes in during this walk
        // leaves fastpath_arrived set, and the first tried step of a later walk picks it up once
        // the flag is back on.
        c->fastpath_interrupts_allowed = false;
        do_dispatching(c->fastpath, deadline, nullptr);
        c->fastpath_interrupts_allowed = true;
    }
    // This has to come before the next walks: it numbers the preempted and the global wait steps
    // as they stand now, in the order in which those walks will reach them.
    computeStepPreemptDependencies();

    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", c->systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps")) do_dispatching(c->systempreemptedpath, deadline, nullptr);

    // The active reservations: their bound steps are placed on their
    // machines; a REMOVE_ON_IDLE one that has nothing left is cancelled, a
    // SHARED one that has nothing left to place is shared.
    bool freed = false;
    read_lock(c->active_reservation_path.lock(), "Hard::do_dispatching", "active_reservation_path.lock");
    std::vector<cmReservation*> active;
    c->active_reservation_path.do_scan(
        [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); }, &active,
        nullptr);
    // Idle reservations are only collected under the read lock. Taking them out changes the very
    // path that is being held for reading, so it waits until the lock is released.
    std::vector<cmReservation*> idle;
    for (size_t i = 0; i < active.size(); ++i) {
        // Running out of time ends only this loop. Reservations already found idle are still
        // cancelled below.
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        cmReservation* r = active[i];
        if (r->reswaitpath.count() > 0) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     r->reservation_id.chars(), r->reswaitpath.count());
            do_dispatching(r->reswaitpath, deadline, r);
        }
        // The test follows the walk, so it sees the queues as the walk left them. Removal needs
        // both the waiting and the running steps to be gone, while sharing needs only the waiting
        // ones gone. When both modes are set and the reservation is idle, removal wins. The ACTIVE
        // condition keeps a reservation that is already shared from being updated and sent again
        // every cycle.
        if ((r->mode & Reservation::MODE_REMOVE_ON_IDLE) && r->reswaitpath.count() == 0 &&
            r->resrunningstepspath.count() == 0) {
            dprintfx(D_ALWAYS, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                     r->reservation_id.chars());
            idle.push_back(r);
            freed = true;
        } else if ((r->mode & Reservation::MODE_SHARED) && r->state == Reservation::ACTIVE &&
                   r->reswaitpath.count() == 0) {
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
                     r->reservation_id.chars());
            r->setReservationStatus(Reservation::ACTIVE_SHARED);
            r->incrementReservationUpdateCount();
            sendReservationData(r);
            freed = true;
        }
    }
    release_lock(c->active_reservation_path.lock(), "Hard::do_dispatching", "active_reservation_path.lock");
    for (cmReservation* r : idle) {
        static const char* const fn = "void Hard::do_dispatching()";
        // This reference keeps the reservation alive between the two dequeues and the enqueue
        // below, when neither of the old queues holds it any more. It is given back only after the
        // data has been sent.
        r->get_ref(fn);
        c->reservationendqueue.dequeue(r);
        c->active_reservation_path.dequeue(r);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 r->reservation_id.chars());
        r->setReservationStatus(Reservation::CANCEL);
        r->incrementReservationUpdateCount();
        dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 r->reservation_id.chars());
        c->reservationremovequeue.enqueue(r);
        // Its scheduling daemon keeps the cancelled state (see
        // cancel_reservation).
        sendReservationData(r);
        r->rel_ref(fn);
    }

    // Preempted steps get their second chance before the global wait queue is walked, so they keep
    // their precedence over it for whatever the reservations gave up. Steps that became top dogs
    // in the first walk are skipped in this one.
    if (freed && c->systempreemptedpath.count() > 0 && !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
        dprintfx(D_NEGOTIATE, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", c->systempreemptedpath.count());
        do_dispatching(c->systempreemptedpath, deadline, nullptr);
    }
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(c->globalwaitpath, deadline, nullptr);
    }
    // The machines are still locked through serverpath here, because the post-processing clears
    // their top dog lists and starts steps. The interactive steps are handled after that lock is
    // gone but still under the queue locks, since refused steps are moved between queues.
    do_dispatching_post_process();
    c->serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    interactive_steps_post_process();
    unlock_queues(*c, "do_dispatching");

    const timeval end = cmclock::time_of_day();
    // Both times are taken relative to start_time, which cancels out in the difference. The
    // conversion to double comes before the multiplication, so the microseconds cannot overflow an
    // integer. A begin of 100.9 s and an end of 102.1 s give 100900000 and 102100000, hence 1.2
    // seconds.
    const double start_us = (static_cast<double>(begin.tv_sec - c->start_time) * 1000000.0) + begin.tv_usec;
    const double end_us = (static_cast<double>(end.tv_sec - c->start_time) * 1000000.0) + end.tv_usec;
    const double duration = (end_us - start_us) / 1000000.0;
    c->cumulative_dispatch_time += duration;
    dprintfx(D_ALWAYS, "QW: Hard::do_dispatching(): Cycle %d End. Time = %f seconds, cumulative = %f\n",
             c->dispatch_cycle_count, duration, c->cumulative_dispatch_time);
    // The counter goes back to 0 at INT32_MAX, as adding one there would overflow a signed
    // integer.
    c->dispatch_cycle_count = c->dispatch_cycle_count == INT32_MAX ? 0 : c->dispatch_cycle_count + 1;
    dprintfx(D_PERF, "do_dispatching: Exiting(%d)\n", __LINE__);
}

// Walks a snapshot of one queue and decides for each step whether it is tried at all; the
// placement itself is left to do_dispatching_schedule_step. A null reservation means the step is
// scheduled outside reservations. The collection's read lock is taken before a step's context
// lock, and that order is the same for every step of the walk.
void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline, cmReservation* reservation) {
    cmState* c = state();
    dprintfx(D_PERF, "do_dispatching: Entered\n");
    // Without top dogs nothing is booked for a later time, so the walk needs just the one space.
    // Slot 0 is put back if the map is empty.
    if (c->top_dogs.size() == 0) {
        VirtualSpaces* vs = virtual_spaces();
        if (vs->vsMap.size() == 0) vs->vsMap[0] = 0;
        vs->count = 1;
    }
    const std::vector<cmStep*> order = steps_of(queue);
    // Marks left by an earlier walk would make whole coschedule sets be passed over, so they are
    // cleared for the entire queue before the first step is looked at.
    for (cmStep* s : order) {
        s->contextLock();
        s->cosched_mark = false;
        s->contextUnLock();
    }
    if (reservation)
        dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", reservation->reservation_id.chars());
    else
        dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");
    // The steps bound to a torus reservation may use its torus components
    // and no others.
    cmVxMachine* vx = static_cast<cmVxMachine*>(c->vx_machine);
    if (reservation && reservation->reservationVxPartition() && vx) {
        write_lock(vx->lock, "Hard::do_dispatching", "vx_machine.lock");
        vx->initializeReservationIncludeResources();
        vx->addReservationToIncludeResources(reservation);
        release_lock(vx->lock, "Hard::do_dispatching", "vx_machine.lock");
    }

    JobStartPreemptCollection* coll = &start_graph();
    int index = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        cmStep* s = order[i];
        long now = cmclock::now();
        // The clock is checked before every step, as one walk can use up the cycle's time alone.
        // Only this walk ends here; the caller's own checks against the same deadline skip the
        // ones that follow.
        if (deadline != 0 && now > deadline) {
            dprintfx(D_ALWAYS,
                     "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d "
                     "steps\n",
                     cycle_time_limit(), index);
            break;
        }
        // The step the walk reached has left the queue (work done for the
        // previous step moved it): the walk ends here.
        if (!in_queue(queue, s)) break;
        read_lock(coll->lock, "Hard::do_dispatching", "JobStartPreemptCollection");
        s->contextLock();
        bool tried = false;
        // A step that came in during the cycle waits until initializeStepJustArrived clears its
        // flag at the next inventory. Fast-path steps are the exception: the interrupt handling
        // clears the flag and tries them at once.
        if (s->step_flags & cmStep::SF_JUST_ARRIVED) {
            dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping newly arrived step %s.\n", sid(s));
        } else if (s->schedView().top_dog) {
            dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", sid(s));
        } else {
            clearQueryData(s);
            // The reasons are shared by all steps, so what was collected for the previous step
            // must go before this one adds its own.
            SchedulingReasons::reasons.clear();
            bool give_up = false;
            // A step is given up without a search only if three things hold: no machine has a free
            // initiator, the top dog limit is reached and its class has no preempt rule. With room
            // for a top dog it could still be booked for later, and with a rule it might win its
            // resources from other steps.
            if (free_initiator_machines_ == 0) {
                SchedulingReasons::add(string("Total number of available initiators in the cluster is 0.\n"));
                if (c->top_dogs.size() >= global_max_top_dogs(c)) {
                    SchedulingReasons::add(format("Global MAX_TOP_DOGS limit of %d is reached.\n", global_max_top_dogs(c)));
                    if (!s->class_rec || !s->class_rec->preempt_rule) {
                        const string last("The step cannot preempt any other job.\nThe step cannot be run at this time.\n");
                        SchedulingReasons::add(last);
                        dprintfx(D_NEGOTIATE, "Step %s: %s", sid(s), last.chars());
                        std::string text("The available resources in the cluster is not enough to run this step.\n");
                        // The collected reasons are copied into the message first, because the
                        // list is emptied right after.
                        for (const string& r : SchedulingReasons::reasons)
                            if (r.chars()) text += r.chars();
                        string msg(text.c_str());
                        SchedulingReasons::reasons.clear();
                        addStaticReasons(s);
                        setQueryMessage(s, msg, false);
                        // The step counts as considered at the start of the virtual time line,
                        // where reset_virtual_spaces put the cycle's time. The clock is used only
                        // when there is no such entry.
                        s->consideredAt(virtual_spaces()->times.size() > 0 ? virtual_spaces()->times[0]
                                                                             : cmclock::now());
                        give_up = true;
                    }
                }
            }
            if (!give_up) {
                const int threshold = sysprio_threshold();
                // A priority equal to the threshold is still good enough: with a threshold of 10,
                // a step at 10 goes on and one at 9 is refused.
                if (s->q_sysprio < threshold) {
                    string msg = format(
                        "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by "
                        "the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                        sid(s), s->q_sysprio, threshold);
                    dprintfx(D_ALWAYS, "%s", msg.chars());
                    setQueryMessage(s, msg, true);
                    s->consideredAt(cmclock::now());
                } else if (hard_steps::is_coscheduled(s)) {
                    // A coschedule set is judged once per walk, when its first member is reached.
                    // That member marks the others, and they fall through here without being tried
                    // or given a message.
                    if (!s->cosched_mark) {
                        bool blocked = false;
                        // The loop does not stop at the first obstacle, so each blocking member is
                        // logged. The marks are set even when the set is blocked, which saves
                        // judging it again from another member.
                        for (cmStep* sib : s->coscheduleSet()) {
                            string msg;
                            const char* state = Step::stateName(sib->state);
                            if (!in_queue(queue, sib)) {
                                msg = format("Step %s cannot be scheduled because coschedule step %s(state %s) is not "
                                             "in the same queue.\n",
                                             sid(s), sid(sib), state);
                            } else if (!(sib->state == Step::IDLE || sib->state == Step::PREEMPTED) ||
                                       sib->starting) {
                                // A member can be Idle or Preempted and still block the set
                                // because its start is already under way. An Idle member with
                                // starting set gets the first wording, a Running one the second.
                                const bool waiting = sib->state == Step::IDLE || sib->state == Step::PREEMPTED;
                                msg = format(waiting ? "Step %s cannot be scheduled because coschedule step %s(state "
                                                       "%s) is waiting to be started.\n"
                                                     : "Step %s cannot be scheduled because coschedule step %s(state "
                                                       "%s) is not in Idle or Preempted state.\n",
                                             sid(s), sid(sib), state);
                            }
                            if (!msg.empty()) {
                                blocked = true;
                                dprintfx(D_ALWAYS, "%s", msg.chars());
                                setQueryMessage(s, msg, true);
                            }
                            if (sib != s) sib->cosched_mark = true;
                        }
                        if (blocked)
                            s->consideredAt(cmclock::now());
                        else
                            tried = true;
                    }
                } else {
                    tried = true;
                }
            }
        }
        // The step is scheduled under its context lock. That lock is dropped before the interrupt
        // handling, which locks other steps and may lock this one again for a new attempt. Steps
        // that were not tried do not trigger it, so arrivals wait for the next one that is.
        if (tried) do_dispatching_schedule_step(s, index, now, reservation);
        s->contextUnLock();
        if (tried) do_dispatching_process_interrupt(s, index, now, reservation);
        release_lock(coll->lock, "Hard::do_dispatching", "JobStartPreemptCollection");
        ++index;
    }
    dprintfx(D_PERF, "do_dispatching: Exiting(%d)\n", __LINE__);
}

// Lets newly arrived fast-path steps in between two steps of a walk, then tries the given step
// again if it was interrupted. It repeats while more arrive, up to MAX_INTERRUPTS rounds. The
// caller must not hold the step's context lock.
void Hard::do_dispatching_process_interrupt(cmStep* step, int& index, long& now, cmReservation* reservation) {
    cmState* c = state();
    dprintfx(D_PERF | D_PERF_DETAIL, "do_dispatching_process_interrupt: Entered\n");
    int rounds = 0;
    for (;;) {
        read_lock(c->new_jobs_list_lock, "Hard::do_dispatching_process_interrupt", "new_jobs_list");
        const int jobs = c->new_jobs_list.size();
        release_lock(c->new_jobs_list_lock, "Hard::do_dispatching_process_interrupt", "new_jobs_list");
        // New jobs are entered even while interrupts are off. Only the reaction to a fast-path
        // arrival is put off, and its flag stays set until interrupts are allowed again.
        if (jobs > 0) c->enter_new_jobs();
        if (!(c->fastpath_interrupts_allowed && c->fastpath_arrived)) break;
        // The flag is cleared before the queue is walked, so an arrival during the walk sets it
        // anew and leads to another round instead of being lost.
        c->fastpath_arrived = false;
        ++rounds;
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching processing fastpath interrupt\n");
        c->fastpath_interrupts_allowed = false;
        for (cmStep* s : steps_of(c->fastpath)) {
            if (!in_queue(c->fastpath, s)) break;
            // Fast-path steps without the flag were there when the cycle began and had their turn
            // in its first walk. Clearing the flag also counts the step as considered, so an
            // immediate step that finds no place now is refused at the end of the cycle and not
            // kept for the next.
            if (!(s->step_flags & cmStep::SF_JUST_ARRIVED)) continue;
            s->contextLock();
            s->step_flags &= ~cmStep::SF_JUST_ARRIVED;
            do_dispatching_schedule_step(s, index, now, reservation);
            s->contextUnLock();
        }
        c->fastpath_interrupts_allowed = true;
        // The interrupted step gets a fresh attempt with what the fast-path steps left over. In
        // the last permitted round interrupts stay off during this attempt, so it can finish and
        // the loop is sure to end.
        if (c->fastpath_interrupted) {
            c->fastpath_interrupted = false;
            if (rounds >= MAX_INTERRUPTS) c->fastpath_interrupts_allowed = false;
            step->contextLock();
            do_dispatching_schedule_step(step, index, now, reservation);
            step->contextUnLock();
            c->fastpath_interrupts_allowed = true;
        }
        if (rounds >= MAX_INTERRUPTS) break;
    }
    dprintfx(D_PERF | D_PERF_DETAIL, "do_dispatching_process_interrupt: Exiting\n");
}

// Takes stock before the walks. The order matters: the virtual spaces and class counters are reset
// first, the machines then add to them, and the waiting starts book on top of the result.
// do_dispatching calls it with the machines and the queues locked.
void Hard::initializeResources(long& now, int& free_initiator_machines, int& num_domains) {
    static const char* const fn = "void Hard::initializeResources(long&, int&, int&)";
    dprintfx(D_PERF_DETAIL, "initializeResources: Entered\n");
    reset_virtual_spaces(now);
    // V0 starts from the real amounts: what the last cycle booked or set
    // aside only virtually is gone.
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(state(), 0);
    // The torus machine, its partitions and jobs, booked into V0.
    initializeVexmeshResources();
    RecordEnv& env = this->env();
    write_lock(env.classpath.lock(), fn, "classpath");
    env.classpath.do_scan(
        [](ClassRec* cls, void*, void*) {
            // The counters must be zero here, as the machine loop below only adds to them.
            // preempt_dependency is cleared too, because computeStepPreemptDependencies writes it
            // just for classes that some rule names, and an old position would otherwise stay.
            cls->num_node_avail.setReal(0, 0);
            cls->num_init_avail.setReal(0, 0);
            cls->top_dog_count = 0;
            cls->preempt_dependency = 0;
        },
        nullptr, nullptr);
    release_lock(env.classpath.lock(), fn, "classpath");
    free_initiator_machines = 0;
    ResourceAmount<int>& idle = idle_machines();
    idle.setReal(0, 0);
    cmState* c = state();
    std::vector<cmMachine*> machines;
    c->serverpath.do_scan(
        [](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &machines,
        nullptr);
    for (cmMachine* m : machines) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().chars());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().chars());
        dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", m->name().chars(), m->machine_number);
        m->top_dogs.clear();
        // Free starters are worked out twice, from what really runs and from what is booked in V0.
        // The two can differ, so the idle machines are also counted separately for each view.
        const int free_r = m->max_starters - m->tasks_running.getReal();
        const int free_v = m->max_starters - m->tasks_running.getVirtual(0);
        if (m->steps_running.getReal() == 0) idle.increaseReal(1, -1);
        if (m->steps_running.getVirtual(0) == 0) idle.increaseVirtual(1, 0, 0);
        // The real count decides here. A machine without a free starter right now adds nothing to
        // its classes, even if V0 shows some as free.
        if (free_r > 0) {
            ++free_initiator_machines;
            m->each_runclass([&](RunClassRec* rc) {
                ClassRec* cls = rc->class_rec;
                if (!cls) return;
                const int class_r = rc->max - rc->count.getReal();
                const int class_v = rc->max - rc->count.getVirtual(0);
                if (class_r > 0) {
                    cls->num_node_avail.increaseReal(1, 0);
                    if (free_v <= 0 || class_v <= 0) cls->num_node_avail.decreaseVirtual(1, 0, 0);
                }
                // A class can use no more than the smaller of its own room and the machine's, and
                // an overcommitted count is cut to 0. The virtual amount is then adjusted by the
                // difference. With free_r = 3, free_v = 1, class_r = 2 and class_v = 3, a is 2 and
                // b is 1, so V0 is lowered by 1.
                const int a = std::max(0, std::min(class_r, free_r));
                cls->num_init_avail.increaseReal(a, 0);
                const int b = std::max(0, std::min(class_v, free_v));
                if (b > a) cls->num_init_avail.increaseVirtual(b - a, 0, 0);
                if (b < a) cls->num_init_avail.decreaseVirtual(a - b, 0, 0);
            });
        }
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().chars());
        m->machine_lock.v();
    }
    initializeStepJustArrived();
    dprintfx(D_NEGOTIATE, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle.getReal(), idle.getVirtual(0));
    dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", free_initiator_machines);
    dprintfx(D_ALWAYS, "QW: Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", num_domains, bitmap_length());
    // The starts waiting for their victims: those free to go are dispatched,
    // the others book again what they will take.
    start_graph().removePreemptSuccessCMSteps();
    dprintfx(D_PERF_DETAIL, "initializeResources: Exiting(%d)\n", 1);
}

// Makes every step that waits now eligible for the coming walks. What arrives later in the cycle
// keeps its flag, which is how the walks and the interactive clean-up tell the two apart.
void Hard::initializeStepJustArrived() {
    dprintfx(D_PERF_DETAIL, "initializeStepJustArrived: Entered\n");
    cmState* c = state();
    for (BTreeManager<cmStep, cmStep>* q : {&c->fastpath, &c->systempreemptedpath, &c->globalwaitpath}) {
        for (cmStep* s : steps_of(*q)) {
            s->contextLock();
            s->step_flags &= ~cmStep::SF_JUST_ARRIVED;
            s->contextUnLock();
        }
    }
    read_lock(c->active_reservation_path.lock(), "Hard::initializeStepJustArrived", "active_reservation_path.lock");
    std::vector<cmReservation*> active;
    c->active_reservation_path.do_scan(
        [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); }, &active,
        nullptr);
    for (cmReservation* r : active) {
        for (cmStep* s : steps_of(r->reswaitpath)) {
            s->contextLock();
            s->step_flags &= ~cmStep::SF_JUST_ARRIVED;
            s->contextUnLock();
        }
    }
    release_lock(c->active_reservation_path.lock(), "Hard::initializeStepJustArrived", "active_reservation_path.lock");
    dprintfx(D_PERF_DETAIL, "initializeStepJustArrived: Exiting(%d)\n", 1);
}

// Marks the steps that have a possible preemptor behind them in the walk order. The first pass
// notes for each class the last position whose rule names it, the second compares each step's own
// position with that. If the second of three steps may preempt class A and the other two are in A,
// then A gets 2: the first step is marked (1 < 2), the third is not.
void Hard::computeStepPreemptDependencies() {
    dprintfx(D_PERF_DETAIL, "computeStepPreemptDependencies: Entered\n");
    cmState* c = state();
    std::vector<cmStep*> order = steps_of(c->systempreemptedpath);
    for (cmStep* s : steps_of(c->globalwaitpath)) order.push_back(s);
    int catch_all = 0;
    // Positions start at 1, so that 0 can mean that no step may preempt the class. They only grow,
    // so a plain assignment leaves the last preemptor's position.
    for (size_t k = 1; k <= order.size(); ++k) {
        cmStep* s = order[k - 1];
        s->contextLock();
        PreemptClassRec* rule = s->class_rec ? s->class_rec->preempt_rule : nullptr;
        if (rule) {
            UiList<string>::cursor_t nc = nullptr;
            UiList<ClassRec>::cursor_t cc = nullptr;
            for (string* name = rule->names.next(nc); name; name = rule->names.next(nc)) {
                // The names and the classes of a rule are parallel lists. The class cursor has to
                // move for every name, also for "allclasses", or the names after it would be
                // paired with the wrong class.
                ClassRec* target = rule->classes.next(cc);
                if (*name == string("allclasses")) {
                    catch_all = static_cast<int>(k);
                } else if (target) {
                    target->preempt_dependency = static_cast<int>(k);
                } else {
                    dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                             sid(s), name->chars());
                }
            }
        }
        s->contextUnLock();
    }
    for (size_t k = 1; k <= order.size(); ++k) {
        cmStep* s = order[k - 1];
        s->contextLock();
        const int by_class = s->class_rec ? s->class_rec->preempt_dependency : 0;
        // The comparison is strict, so a step does not depend on itself. An "allclasses" rule at
        // position 5 marks positions 1 to 4 whatever their class.
        s->preempt_dependency = static_cast<int>(k) < by_class || static_cast<int>(k) < catch_all;
        s->contextUnLock();
    }
    dprintfx(D_PERF_DETAIL, "computeStepPreemptDependencies: Exiting(%d)\n", 1);
}

// Settles the starts, takes back what was booked for the top dogs and hands their records over for
// queries. It runs once per cycle after all the walks, and leaves top_dogs empty for the next one.
void Hard::do_dispatching_post_process() {
    static const char* const fn = "void Hard::do_dispatching_post_process()";
    dprintfx(D_PERF_DETAIL, "do_dispatching_post_process: Entered\n");
    cmState* c = state();
    start_graph().startStartableCMSteps();
    start_graph().removeStuckStartingCMSteps();
    // This cycle's top dogs give back the machines their search put on
    // them: the next cycle searches again from the real state.
    for (int i = 0; i < c->top_dogs.size(); ++i) {
        cmStep* s = c->top_dogs[i]->step;
        if (!s) continue;
        for (int k = 0; s->run_mach && k < s->run_mach_count; ++k)
            if (s->run_mach[k]) s->run_mach[k]->top_dogs.clear();
        // Only a step that is still Idle gives its virtual assignment back. One that has moved on
        // to another state keeps what it was given.
        if (s->state == Step::IDLE) {
            s->contextLock();
            virtual_unassign_step(s);
            s->contextUnLock();
        }
    }
    // The lock covers the whole exchange, so whoever reads the top dogs under it sees either the
    // old set or the new one, not a mixture.
    write_lock(c->global_steppath.lock(), fn, "global_steppath");
    dprintfx(D_NEGOTIATE, "TD: cm::thecm->top_dogs.size() = %d.\n", c->top_dogs.size());
    for (int i = 0; i < c->top_dogs.size(); ++i) printTopDogData(c->top_dogs[i]);
    SimpleVector<TopDog*>& former = c->query_top_dogs;
    // The old records are cleared before the new ones are set. A step that is a top dog again thus
    // has its topDog back by the time the next loop looks, and formerTopDog is called only for
    // steps that have lost their place.
    for (int i = 0; i < former.size(); ++i) clearTopDogData(former[i]);
    for (int i = 0; i < c->top_dogs.size(); ++i) setTopDogData(c->top_dogs[i]);
    for (int i = 0; i < former.size(); ++i) {
        TopDog* td = former[i];
        if (td->step && !td->step->topDog) formerTopDog(td);
        // The pointer in the step's scheduling part is dropped before the record is deleted, so it
        // cannot be left pointing at freed memory.
        if (cmStep::Scheduling* part = td->step ? td->step->schedMade() : nullptr) part->top_dog = nullptr;
        delete td;
    }
    former.clear();
    // The records themselves move over, not copies. From here query_top_dogs owns them, and the
    // post-processing of the next cycle deletes them.
    for (int i = 0; i < c->top_dogs.size(); ++i) former[i] = c->top_dogs[i];
    c->top_dogs.clear();
    release_lock(c->global_steppath.lock(), fn, "global_steppath");
    dprintfx(D_PERF_DETAIL, "do_dispatching_post_process: Exiting(%d)\n", 1);
}

// Sorts the immediate steps into three groups: late arrivals stay on the list, steps with a
// machine or a start under way just leave it, and the rest are refused. It must run after the
// walks, when the outcome for each step is known.
void Hard::interactive_steps_post_process() {
    static const char* const fn = "void Hard::interactive_steps_post_process()";
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Entered\n");
    cmState* c = state();
    JobStartPreemptCollection* coll = &start_graph();
    Vector<cmStep*> keep(0, 5);
    for (int i = 0; i < c->immediate_steps_list.size(); ++i) {
        cmStep* s = c->immediate_steps_list[i];
        if (!s) continue;
        if (s->step_flags & cmStep::SF_JUST_ARRIVED) {
            dprintfx(D_NEGOTIATE,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
                     "dispatching cycle.\n",
                     sid(s));
            keep.insert(s);
            continue;
        }
        if ((s->run_mach_count > 0 && s->run_mach && s->run_mach[0]) || s->starting) continue;
        // An interactive step waits for no later cycle: it is refused now.
        string msg = format("%s: 2544-870 Step %s was not considered to be run in this scheduling cycle due to its "
                            "relatively low priority or because there are not enough free resources.\n",
                            dprintf_command(), sid(s));
        s->messages(msg);
        dprintfx(D_NEGOTIATE, "%s", msg.chars());
        // The graph is changed here, so the lock is taken for writing, whereas the walks hold it
        // for reading. Both calls stay under one lock because the second works with the position
        // returned by the first.
        write_lock(coll->lock, fn, "JobStartPreemptCollection");
        const StartingPosition at = coll->terminateSuccessEventHandler(s);
        coll->postTerminateSuccessEventHandler(s, at);
        release_lock(coll->lock, fn, "JobStartPreemptCollection");
        Machine* schedd = s->schedd_machine;
        state()->outbound().not_run(s, schedd);
        dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                           "cycle\n",
                 schedd ? schedd->name().chars() : "", sid(s));
        s->contextLock();
        // The step leaves its queue before its state changes and is filed again afterwards, so it
        // is never in a queue with a state other than the one it was filed under.
        c->dequeue_step(s);
        if (s->state != Step::NOTRUN) s->change_state(Step::NOTRUN);
        c->enqueue_step(s);
        s->contextUnLock();
    }
    // The list is rebuilt from the late arrivals alone, so placed and refused steps are not looked
    // at again after the next cycle.
    c->immediate_steps_list.clear();
    for (int i = 0; i < keep.size(); ++i) c->immediate_steps_list.insert(keep[i]);
    dprintfx(D_PERF_DETAIL, "interactive_steps_post_process: Exiting(%d)\n", 1);
}
