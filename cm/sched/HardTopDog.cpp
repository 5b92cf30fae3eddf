// The backfill scheduler's top dogs: the search for a blocked step's
// earliest start, how far a step placed at the current space reaches, and
// the top-dog data written onto steps at the end of a cycle.
#include <algorithm>
#include <climits>
#include <vector>

#include "sched/AvailabilitySpace.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/ResourceContainers.h"
#include "sched/TopDog.h"
#include "model/cmJob.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "state/ports/PartitionManager.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

// True only when interrupts are allowed and one has arrived; a null state counts as no interrupt.
bool fastpath_pending(cmState* cm) { return cm && cm->fastpath_interrupts_allowed && cm->fastpath_arrived; }

// Passed through the void pointer of the reservation scan. added counts reservations only, for the
// trace; top dog start times join the same vector later without being counted.
struct Boundaries {
    std::vector<long>* instants;
    int added;
};

void add_reservation_setup(cmReservation* r, void* a, void*) {
    Boundaries* b = static_cast<Boundaries*>(a);
    dprintfx(D_RESERVATION, "RES: Adding reservation %s start time %d.\n", r->reservation_id.chars(), r->setupTime);
    b->instants->push_back(r->setupTime);
    ++b->added;
}

// Takes the space at position p out of the descriptor: the top dogs after
// it move down one, the position goes to the end and count drops by one
// (its slot stays in the map beyond count).
void remove_space(VirtualSpaces* vs, cmState* cm, int p) {
    // Done before the positions move, so each top dog's index keeps naming the space it was given.
    // A top dog at p itself would not be adjusted.
    if (cm)
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            if (cm->top_dogs[i]->virtualSpace > p) --cm->top_dogs[i]->virtualSpace;
    // Neighbour swaps carry the space to the end while keeping the others in order. With count 5
    // and p 1, the spaces at 2, 3 and 4 end up at 1, 2 and 3, and count becomes 4.
    for (int q = p; q + 1 < vs->count; ++q) vs->swap_positions(q, q + 1);
    vs->set_count(vs->count - 1);
}

}  // namespace

// Inserts a working space at position 1, then searches the availability containers in
// sub-intervals, earliest first, for a point where the step fits. On success the working space
// stays in the descriptor and the returned TopDog refers to it. When nothing fits or a fastpath
// interrupt arrives, the space is taken out again and the result is null.
TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
    static const char* const fn = "TopDog* Hard::compute_top_dog_start_time(cmStep*)";
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Entered\n");
    cmState* cm = state();
    VirtualSpaces* vs = virtual_spaces();
    ClusterAvailabilityTDSpace space(step, this);
    // The search points both indexes at its own space, so the caller's values are saved here and
    // put back before any return.
    const int savedL = vs->lastInterferingVirtualSpace;
    const int savedC = vs->currentVirtualSpace;

    // The search's own space at position 1, holding what position 0 holds.
    const int n = vs->count + 1;
    vs->set_count(n);
    // Moves the new last slot down to position 1. With 3 spaces growing to 4, the swaps 3-2 and
    // 2-1 put the new slot at 1 and shift the old 1 and 2 to 2 and 3.
    for (int p = n - 1; p >= 2; --p) vs->swap_positions(p, p - 1);
    if (cm)
        for (int i = 0; i < cm->top_dogs.size(); ++i) ++cm->top_dogs[i]->virtualSpace;
    const int one = 1;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(cm, one);
    vs->currentVirtualSpace = vs->lastInterferingVirtualSpace = 1;
    vs->set_time_at(1, vs->time_at(0));

    const bool preempted = step->state == Step::PREEMPTED;
    const long now = vs->time_at(0);
    dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) now = %d\n", step->id().chars(),
             static_cast<int>(now));
    space.initialize();

    // Sub-intervals end where a reservation sets up or an earlier top dog
    // starts: a step started inside one ends before its boundary.
    std::vector<long> bounds;
    if (cm) {
        Boundaries b{&bounds, 0};
        // The read lock covers just the scan; the setup times are copied into bounds, so the
        // search runs without holding it.
        read_lock(cm->global_reservation_path.lock(), fn, "global_reservation_path.lock");
        BTreeManager<cmReservation, string>::path_buffer path(0, 5);
        cm->global_reservation_path.do_scan(path, &add_reservation_setup, &b, nullptr);
        release_lock(cm->global_reservation_path.lock(), fn, "global_reservation_path.lock");
        dprintfx(D_RESERVATION, "RES: %d reservations in the system.\n", b.added);
        for (int i = 0; i < cm->top_dogs.size(); ++i) bounds.push_back(cm->top_dogs[i]->startTime);
    }
    // The search walks bounds with an index that only moves forward, so they must be in ascending
    // order.
    std::sort(bounds.begin(), bounds.end());
    size_t k = 0;
    const long d = step->expectedWallClockRemaining();

    int start = 0;
    while (start != space.containerCount) {
        const int lo = start;
        // Boundaries at or before t0 + d are skipped, as a step started at t0 could not end ahead
        // of them. With t0 = 50, d = 100 and boundaries 120 and 300, 120 is passed over and 300
        // limits this sub-interval.
        const long t0 = (*space.containers)[lo]->getExpectedEndTime();
        dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t0));
        while (k < bounds.size() && bounds[k] <= t0 + d) ++k;
        int hi;
        if (k == bounds.size()) {
            hi = space.containerCount;
            dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
        } else {
            // The index found here ends this sub-interval and starts the next one, so it has to
            // lie past lo for the loop to advance.
            hi = space.nextInterference(ClusterAvailabilitySpaceIter(lo, &space), d, bounds[k]).index;
            dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(k),
                     static_cast<int>(bounds[k]));
        }
        dprintfx(D_NEGOTIATE, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        // The result comes back through space.bestSolution and space.bestIndex. Sub-intervals are
        // searched in order, so the first one with a solution ends the loop.
        availability_lower_bound(ClusterAvailabilitySpaceIter(lo, &space), ClusterAvailabilitySpaceIter(hi, &space));
        if (space.bestSolution) break;
        start = hi;
    }

    bool found = space.bestSolution != nullptr;
    // Checked after the search, so an interrupt discards even a solution already found and the
    // working space is removed below.
    if (fastpath_pending(cm)) {
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after "
                              "schedule_step, before virtual_assign)\n");
        cm->fastpath_interrupted = true;
        found = false;
    }

    TopDog* td = nullptr;
    if (!found) {
        space.reset();
        remove_space(vs, cm, vs->currentVirtualSpace);
    } else {
        const int r = space.bestIndex;
        // The best index need not be the last one probed, so the space is set back to it before
        // the assignment and before the start time is read.
        space.setCurrentIndex(ClusterAvailabilitySpaceIter(r, &space));
        space.reset();
        // A preempted step skips the new assignment, and its resources are later taken with
        // SUSPEND instead of TERMINATE.
        if (!preempted) {
            virtual_assign_step(step, space.bestSolution, r != space.lastProbedIndex);
            QwCluster* cl = cm ? cm->cluster() : nullptr;
            if (step->mode == 4 && cl && cl->vx_enabled && cm->vx_part_manager)
                cm->vx_part_manager->setReusablePartitionTopDogInterference(step);
        }
        td = new TopDog(step);
        step->sched().top_dog = td;
        // Read before the saved indexes are restored below, while currentVirtualSpace still names
        // the space the search settled on.
        td->virtualSpace = vs->currentVirtualSpace;
        td->startTime = vs->time_at(td->virtualSpace);
        td->recordUsage(cm);
        Hashtable<string, cmMachine*> machines;
        // The table collects the machines locked for this step, so the unlock after the decrease
        // releases that same set.
        PreemptResourcesTracker::lockMachinesOf(step, &machines, true);
        PreemptResourcesTracker::decreaseVirtualResourcesBy(
            step, preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE, true);
        PreemptResourcesTracker::unlockMachinesOf(&machines);
    }
    vs->lastInterferingVirtualSpace = savedL;
    vs->currentVirtualSpace = savedC;

    if (cm && cm->fastpath_interrupted) {
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    if (td) {
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", step->id().chars(),
                 static_cast<int>(now), static_cast<int>(td->startTime), td->virtualSpace);
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return td;
    }
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", step->id().chars(), static_cast<int>(now));
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
    return nullptr;
}

// Scans from the last space back towards the current one and stops at the first whose time the
// step would run past. With the current space at 0, times of 100, 200 and 300 at 1 to 3 and a step
// ending at 250, the result is 2. If the step ends in time for each later space, the current
// position is returned.
int Hard::compute_top_dog_interference(cmStep* step) {
    dprintfx(D_PERF_DETAIL, "compute_top_dog_interference: Entered\n");
    VirtualSpaces* vs = virtual_spaces();
    int last = vs->currentVirtualSpace;
    for (int p = vs->count - 1; p > vs->currentVirtualSpace; --p) {
        if (!step->willEndBy(vs->time_at(p))) {
            last = p;
            break;
        }
    }
    dprintfx(D_FULLDEBUG, "BF PR: compute_top_dog_interference(%s) cVS=%d liVS=%d\n", step->id().chars(),
             vs->currentVirtualSpace, last);
    dprintfx(D_PERF_DETAIL, "compute_top_dog_interference: Exiting(%d)\n", __LINE__);
    return last;
}

// Takes the furthest reach among the job's coscheduled steps. A null job, or one without such
// steps, gives 0.
int Hard::compute_top_dog_interference_coschedule(cmJob* job) {
    int last = 0;
    if (!job) return last;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* js = job->getFirstCoscheduleStep(cursor); js; js = job->getNextCoscheduleStep(cursor))
        if (cmStep* s = dynamic_cast<cmStep*>(js)) last = std::max(last, compute_top_dog_interference(s));
    return last;
}

void Hard::clearTopDogData(TopDog* td) {
    if (!td || !td->step) return;
    // Each step of the set is locked, changed and unlocked before the next, so no two of these
    // locks are held together by this loop.
    for (cmStep* s : td->step->coscheduleSet()) {
        step_context_lock(s);
        s->clearTopDogData();
        step_context_unlock(s);
    }
}

void Hard::setTopDogData(TopDog* td) {
    if (!td || !td->step) return;
    // The same top dog is written onto each step of the coscheduled set, not only onto td->step.
    for (cmStep* s : td->step->coscheduleSet()) {
        step_context_lock(s);
        s->setTopDogData(td);
        step_context_unlock(s);
    }
}

void Hard::printTopDogData(TopDog* td) {
    if (!td || !td->step) return;
    for (cmStep* s : td->step->coscheduleSet()) {
        // Printing only reads the steps, so a read lock is enough here.
        step_context_read_lock(s);
        s->printTopDogData(td);
        step_context_unlock(s);
    }
}

// Only traces the change; removing the data from the steps is left to clearTopDogData.
void Hard::formerTopDog(TopDog* td) {
    if (!td || !td->step) return;
    for (cmStep* s : td->step->coscheduleSet())
        dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n", s->id().chars());
}
