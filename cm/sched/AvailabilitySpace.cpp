/*
 * Searches for the earliest moment at which a step can be placed, by letting the present holders
 * of resources end one after another. The holders become containers sorted by end time; standing
 * at index i means that containers 0 to i have given their resources back, and -1 that none has.
 * Reading an iterator moves the space to its index and tries a placement there, and
 * availability_lower_bound bisects over these probes. The top-dog space also collects the
 * containers and keeps the virtual spaces in order of time as the index moves. initialize has to
 * run before a search, and reset takes the resources back afterwards.
 */
#include "sched/AvailabilitySpace.h"

#include <algorithm>
#include <climits>
#include <set>

#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/ResourceContainers.h"
#include "sched/TopDog.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

// The state the space's scheduler places for; null: none.
cmState* state_of(const Hard* scheduler) { return scheduler ? scheduler->state() : nullptr; }

// Polled before each costly stage of a search; without a state nothing interrupts.
bool fastpath_pending(const cmState* c) { return c && c->fastpath_interrupts_allowed && c->fastpath_arrived; }

// now + seconds, 0x7fffffff when the sum does not fit in 32 bits.
long capped_sum(long now, long seconds) {
    // Added in 64 bits so that the test sees the true sum: 2147483000 + 1000 exceeds 2147483647
    // and is capped. A negative number of seconds also gives the cap, since the sum then falls
    // below now.
    const long long e = static_cast<long long>(now) + seconds;
    return e > INT32_MAX || e < now ? INT32_MAX : static_cast<long>(e);
}

}  // namespace

// ---- the iterator and the search ----

int ClusterAvailabilitySpaceIter::operator*() const {
    // Not a plain read: it changes the virtual resources and may replace the best solution. Only
    // the index of the temporary iterator is used, hence the null space.
    space->setCurrentIndex(ClusterAvailabilitySpaceIter(index, nullptr));
    return space->solutionExistsAtCurrentIndex();
}

// Relies on a step that fits at one index also fitting at each later one. With five containers and
// the first fit at index 3, it probes 2 (no), 4 (yes) and 3 (yes) and returns 3. When no probe
// succeeds it returns last.
ClusterAvailabilitySpaceIter availability_lower_bound(ClusterAvailabilitySpaceIter first,
                                                      ClusterAvailabilitySpaceIter last) {
    int n = last - first;
    while (n > 0) {
        const int half = n / 2;
        ClusterAvailabilitySpaceIter mid = first + half;
        // A probe cut short by the fast path also reads as 0, so after an interruption the result
        // does not prove that earlier positions have no room.
        if (*mid < 1) {
            first = mid + 1;
            n = n - half - 1;
        } else {
            n = half;
        }
    }
    // The space need not stand at the returned index. With the first fit at 2 of five, the probes
    // are 2 and then 1, and the space is left at 1.
    return first;
}

// ---- the base space ----

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() { delete bestSolution; }

// Needs a finished object: the call is virtual, and from a base constructor it would not reach the
// derived class.
void ClusterAvailabilitySpace::initialize() { retrieveResourceContainers(); }

// Replays just the difference between the two positions. From 1 to 3 it gives back the resources
// of containers 2 and 3; from 3 to 1 it takes those two away again. Nothing here checks the range,
// so the index must lie between -1 and containerCount - 1.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    const int i = it.index;
    dprintfx(D_NEGOTIATE, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", i, currentIndex);
    if (i == currentIndex || isEmpty) return;
    if (currentIndex < i) {
        for (int j = currentIndex + 1; j <= i; ++j) (*containers)[j]->increaseVirtualResources();
    } else {
        for (int j = i + 1; j <= currentIndex; ++j) (*containers)[j]->decreaseVirtualResources();
    }
    currentIndex = i;
}

void ClusterAvailabilitySpace::reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }

// When set, this function replaces the scheduler's own placement in every space, because the
// member is static.
Accumulator* (*ClusterAvailabilitySpace::placement)(Hard*, cmStep*) = nullptr;

Accumulator* ClusterAvailabilitySpace::place() {
    if (placement) return placement(scheduler, step);
    return scheduler ? scheduler->schedule_step(step, 0) : nullptr;
}

// Answers 1 or 0 for the present position and keeps the solution with the lowest index seen so
// far. bestIndex must start above the positions to be probed, or the first solution would be
// thrown away.
int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (isEmpty) return 0;
    // The solution for this index is held already, so no second placement is made.
    if (currentIndex == bestIndex) return 1;
    lastProbedIndex = currentIndex;
    if (fastpath_pending(state_of(scheduler))) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
        return 0;
    }
    Accumulator* found = place();
    dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, currentIndex,
             containerCount - 1, found ? "T" : "F");
    if (!found) return 0;
    // place hands over ownership, so a solution that is no earlier than the best is deleted here,
    // and an earlier one replaces the old best.
    if (bestIndex <= currentIndex) {
        delete found;
    } else {
        delete bestSolution;
        bestIndex = currentIndex;
        bestEndTime = (*containers)[currentIndex]->getExpectedEndTime();
        bestSolution = found;
    }
    return 1;
}

// The first container from the given position on whose end plus duration goes past limit, or
// containerCount when none does. With ends 100, 200 and 300, duration 50 and limit 260, the first
// two give 150 and 250 and the third 350, so the answer is index 2.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter from,
                                                                        long duration, long limit) {
    int i = from.index;
    while (i != containerCount && (*containers)[i]->getExpectedEndTime() + duration <= limit) ++i;
    return ClusterAvailabilitySpaceIter(i, from.space);
}

// ---- the top-dog space ----

namespace {

// The end of a top dog: its start plus its step's expected remaining
// wall-clock time, 0x7fffffff when that does not fit.
long top_dog_end(TopDog* td) { return capped_sum(td->startTime, td->step->expectedWallClockRemaining()); }

// Takes the read lock that can later be promoted; unlock_step is its counterpart. Both only trace
// a null step, so callers need no test of their own.
void lock_step_promotable(cmStep* step, const char* fn) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", fn, __LINE__,
             step->id().chars(), step->stepLock().internal()->value());
    step->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn, step->stepLock().internal()->value());
}

void unlock_step(cmStep* step, const char* fn) {
    if (!step) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__, step->id().chars(),
             step->stepLock().internal()->value());
    step->stepLock().v();
}

// The pending states count too: a step on its way out, or not fully started, can still have
// machines.
bool holds_resources_state(int s) {
    return s == Step::RUNNING || s == Step::PENDING || s == Step::STARTING || s == Step::RESUME_PENDING ||
           s == Step::VACATE_PENDING || s == Step::REMOVE_PENDING;
}

// Whether the step has a node request and machines on the first one (the
// machines the step's start booked count as well).
bool holds_machines(cmStep* s) {
    UiLink<Node>* first = s->nodes.list().get_head();
    if (!first || !first->elem) return false;
    return first->elem->firstMachine() != nullptr || (s->run_mach && s->run_mach_count > 0);
}

struct StepWalk {
    std::vector<ResourceUpdatingContainer*>* collected;
    long now;
    // Victims collected with their preemptor's end already.
    const std::set<cmStep*>* victims;
};

// Scan callback that adds a container for each step holding resources, ending at the step's
// end_time.
void collect_step(cmStep* s, void* a, void*) {
    StepWalk* w = static_cast<StepWalk*>(a);
    // A second container for the same victim would give its resources back twice.
    if (w->victims && w->victims->count(s)) return;
    if (!holds_resources_state(s->state)) return;
    if (!holds_machines(s)) {
        dprintfx(D_FULLDEBUG, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                 s->id().chars(), s->stateName());
        return;
    }
    if (s->resources_preempted) return;
    long end = s->end_time;
    if (end <= w->now) {
        dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                 s->id().chars(), static_cast<int>(end), end < w->now ? "earlier than" : "equal to",
                 static_cast<int>(w->now));
        // An overdue step must still end after the present: with now 1000 and an end of 990 it is
        // entered with 1001.
        end = w->now + 1;
        dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", s->id().chars(),
                 static_cast<int>(end));
    }
    w->collected->push_back(new ResourceUpdatingCMStepContainer(s, end, PreemptResourcesTracker::TERMINATE));
}

// Takes each reservation in the path, begun or not, up to its start plus duration: 5000 and 3600
// give an end of 8600.
void collect_reservation(cmReservation* r, void* a, void*) {
    auto* collected = static_cast<std::vector<ResourceUpdatingContainer*>*>(a);
    const long end = capped_sum(r->startTime, r->duration);
    collected->push_back(new ResourceUpdatingCMReservationContainer(r, end));
}

void delete_containers(std::vector<ResourceUpdatingContainer*>* v) {
    if (!v) return;
    for (ResourceUpdatingContainer* c : *v) delete c;
    delete v;
}

}  // namespace

// The containers are freed here, because the destructor of ClusterAvailabilitySpace frees only the
// best solution.
ClusterAvailabilityTDSpace::~ClusterAvailabilityTDSpace() {
    delete_containers(containers);
    containers = nullptr;
}

// The caller must hold the step's lock and the start collection's lock. Both are given up for a
// moment in the middle and are held again on return, so what the caller read under them earlier
// may have changed.
void ClusterAvailabilityTDSpace::retrieveResourceContainers() {
    static const char* const fn = "virtual void ClusterAvailabilityTDSpace::retrieveResourceContainers()";
    JobStartPreemptCollection* jspc = &scheduler->start_graph();
    VirtualSpaces* vs = virtual_spaces();
    const long now = vs->time_at(0);
    std::vector<ResourceUpdatingContainer*> collected;
    std::set<cmStep*> victims;

    for (StartingCMStepContainer* sc : jspc->starting) {
        if (!sc || !sc->step || sc->step->state == Step::REMOVE_PENDING) continue;
        StepVars* vars = sc->step->stepVars();
        const long hard = vars ? static_cast<int32_t>(vars->wallClockLimit.hard) : 0;
        long end = now + hard;
        // The limit is read as a signed 32-bit number. A negative one puts the end before now
        // (1000 with -1 gives 999), which is taken as the latest possible time.
        if (end < now) end = INT32_MAX;
        if (end > INT32_MAX) end = INT32_MAX;
        auto* c = new ResourceUpdatingStartingCMStepContainer(sc, end);
        c->method = PreemptResourcesTracker::TERMINATE;
        collected.push_back(c);
        // A victim that has not let go yet holds its resources until they
        // pass to the starting step, and so until that step ends: the
        // starting step's own container moves only what it needs beyond
        // its victims.
        for (PreemptPendingPosition p : sc->direct) {
            PreemptPendingCMStepContainer* v = *p;
            // A victim shared by two starting steps is entered once, with the end of the first;
            // one that has been preempted already is left out.
            if (!v || !v->step || v->isPreempted() || !victims.insert(v->step).second) continue;
            collected.push_back(new ResourceUpdatingCMStepContainer(v->step, end, v->getPreemptMethod()));
        }
    }

    cmState* cm = state_of(scheduler);
    // The step tree's lock comes before the other two, so both are released first and taken again
    // after it, the step's last. Asking for the tree while holding them would reverse that order
    // and could deadlock.
    unlock_step(step, fn);
    release_lock(jspc->lock, fn, "JobStartPreemptCollection");
    if (cm) read_lock(cm->global_steppath.lock(), fn, "global_steppath");
    read_lock(jspc->lock, fn, "JobStartPreemptCollection");
    lock_step_promotable(step, fn);

    if (cm) {
        StepWalk walk{&collected, now, &victims};
        BTreeManager<cmStep, string>::path_buffer path(0, 5);
        cm->global_steppath.do_scan(path, &collect_step, &walk, nullptr);
        release_lock(cm->global_steppath.lock(), fn, "global_steppath");

        // A top dog's booked resources come free again at its own end, so that end is a position
        // to try as well.
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            collected.push_back(new ResourceUpdatingTopDogContainer(cm->top_dogs[i], PreemptResourcesTracker::TERMINATE));

        // Taken only after the step tree's lock has been released, so the two tree locks are not
        // held together.
        read_lock(cm->global_reservation_path.lock(), fn, "global_reservation_path.lock");
        BTreeManager<cmReservation, string>::path_buffer rpath(0, 5);
        cm->global_reservation_path.do_scan(rpath, &collect_reservation, &collected, nullptr);
        release_lock(cm->global_reservation_path.lock(), fn, "global_reservation_path.lock");
    }

    if (collected.empty()) {
        // With isEmpty set, the base class moves nothing and answers 0 to each probe.
        isEmpty = 1;
        uniqueEndTimes = totalContainers = containerCount = 0;
        return;
    }
    isEmpty = 0;
    // Index order has to be time order for the bisection. Being stable, the sort leaves holders
    // with equal ends in the order they were collected.
    std::stable_sort(collected.begin(), collected.end(), [](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    });
    delete_containers(containers);
    containers = new std::vector<ResourceUpdatingContainer*>;
    containers->reserve(collected.size());
    totalContainers = static_cast<int>(collected.size());
    uniqueEndTimes = 0;
    long previous = 0;
    // Holders that end together share one position. Ends 100, 200, 200 and 300 make four
    // containers but three positions, the middle one a list of two.
    for (ResourceUpdatingContainer* c : collected) {
        const long end = c->getExpectedEndTime();
        // The emptiness test keeps a first end of 0 from matching the start value of previous.
        if (end == previous && !containers->empty()) {
            ResourceUpdatingContainer*& last = containers->back();
            // Type 0 marks a list. The first duplicate wraps the single container in a list, which
            // takes over its slot through the reference; later duplicates join it.
            if (last->type() != 0) {
                auto* list = new ResourceUpdatingContainerList(last->getExpectedEndTime());
                list->members.push_back(last);
                last = list;
            }
            static_cast<ResourceUpdatingContainerList*>(last)->members.push_back(c);
        } else {
            containers->push_back(c);
            ++uniqueEndTimes;
        }
        previous = end;
    }
    containerCount = uniqueEndTimes;
    printResourceContainers();
}

void ClusterAvailabilityTDSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    if (containers)
        for (ResourceUpdatingContainer* c : *containers) c->dprintfMe();
    dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", totalContainers,
             uniqueEndTimes);
}

// Moves the index and, with it, the current virtual space to the end time of container i. The
// spaces stay sorted by time, so the current one changes places with those it passes, and each top
// dog's virtualSpace follows. Leaving early for the fast path keeps index, times and order as they
// were.
void ClusterAvailabilityTDSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    if (fastpath_pending(state_of(scheduler))) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
        return;
    }
    VirtualSpaces* vs = virtual_spaces();
    cmState* cm = state_of(scheduler);
    const int i = it.index;
    const int c = vs->currentVirtualSpace;
    const long tOld = vs->time_at(c);
    // An index without a container, such as -1, has no time of its own, so the space keeps its
    // present one.
    const long tNew = (i >= 0 && containers && i < containerCount) ? (*containers)[i]->getExpectedEndTime() : tOld;
    dprintfx(D_NEGOTIATE, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             currentIndex, i, c, static_cast<int>(tOld), static_cast<int>(tNew));
    if (i == currentIndex) return;
    int np = c;
    const int dogs = cm ? cm->top_dogs.size() : 0;
    if (currentIndex < i) {
        // The containers are replayed with space 1 as the current one; the real position is put
        // back right after.
        vs->currentVirtualSpace = 1;
        ClusterAvailabilitySpace::setCurrentIndex(it);
        vs->currentVirtualSpace = c;
        vs->set_time_at(c, static_cast<int32_t>(tNew));
        // With the current space at 2 moving from 100 to 200, and times 150 and 300 at 3 and 4, it
        // passes 150 and stops before 300. It is then at 3, and a top dog that was at 3 is at 2.
        for (int p = c + 1; p < vs->count && vs->time_at(p) <= tNew; ++p) {
            vs->swap_positions(p, p - 1);
            np = p;
            for (int k = 0; k < dogs; ++k)
                if (cm->top_dogs[k]->virtualSpace == p) --cm->top_dogs[k]->virtualSpace;
        }
        dprintfx(D_FULLDEBUG, "BF PR: moving forward in time. TD VS old=%d new=%d\n", c, np);
        vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = np;
        if (np != c) {
            for (int k = 0; k < dogs; ++k) {
                TopDog* td = cm->top_dogs[k];
                // A top dog that starts on the way and still runs at the new time holds resources
                // there. Moving from 100 to 200, one running from 150 to 260 is subtracted, while
                // one running from 150 to 180 is over and is not.
                if (tOld < td->startTime && td->startTime <= tNew && top_dog_end(td) > tNew)
                    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(td->step,
                                                                                  PreemptResourcesTracker::TERMINATE);
            }
        }
    } else {
        vs->set_time_at(c, static_cast<int32_t>(tNew));
        // Space 0 is the present and is not passed. The strict comparison leaves the space behind
        // others of equal time, where the forward loop puts it too.
        for (int p = c - 1; p > 0 && vs->time_at(p) > tNew; --p) {
            vs->swap_positions(p, p + 1);
            np = p;
            for (int k = 0; k < dogs; ++k)
                if (cm->top_dogs[k]->virtualSpace == p) ++cm->top_dogs[k]->virtualSpace;
        }
        vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = np;
        dprintfx(D_FULLDEBUG, "BF PR: moving back in time. TD VS old=%d new=%d\n", c, np);
        if (np != c) {
            for (int k = 0; k < dogs; ++k) {
                TopDog* td = cm->top_dogs[k];
                // The forward test with the two times exchanged, so a move back returns just what
                // the move forward took.
                if (tNew < td->startTime && td->startTime <= tOld && top_dog_end(td) > tOld)
                    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(td->step,
                                                                                  PreemptResourcesTracker::TERMINATE);
            }
        }
        // Going back, the containers are replayed last, the reverse of the forward order.
        vs->currentVirtualSpace = 1;
        ClusterAvailabilitySpace::setCurrentIndex(it);
        vs->currentVirtualSpace = np;
    }
    vs->currentVirtualSpace = np;
    const long d = step ? step->expectedWallClockRemaining() : 0;
    // A step placed here runs until the new time plus its remaining wall-clock time, for instance
    // 200 + 300 = 500, and spaces up to that end can interfere with it. The result is kept from
    // falling below the current space.
    vs->lastInterferingVirtualSpace = std::max(np, computeLastInterferingVirtualSpace(capped_sum(tNew, d)));
}

void ClusterAvailabilityTDSpace::reset() {
    dprintfx(D_FULLDEBUG, "BF PR: cas_td::reset()\n");
    VirtualSpaces* vs = virtual_spaces();
    const int c = vs->currentVirtualSpace;
    vs->currentVirtualSpace = 1;
    // Calls the base version directly, so a pending fast path does not stop the resources from
    // being taken back. The times and the order of the virtual spaces stay as the search left
    // them.
    ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this));
    vs->currentVirtualSpace = c;
}
