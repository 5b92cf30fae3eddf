#include "sched/ResourceContainers.h"

#include <climits>

#include "sched/TopDog.h"
#include "model/cmJob.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/StepVars.h"
#include "util/VirtualSpaces.h"

int computeLastInterferingVirtualSpace(long t) {
    VirtualSpaces* vs = virtual_spaces();
    // Positions are in ascending time: bisect for the first one not earlier.
    int lo = 0;
    int hi = vs->count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (vs->time_at(mid) < t) lo = mid + 1;
        else hi = mid;
    }
    return lo > 0 ? lo - 1 : 0;
}

namespace {

// Runs fn with liVS set to the last space before end, then restores it.
template <class Fn>
void within_end(long end, Fn fn) {
    VirtualSpaces* vs = virtual_spaces();
    const int saved = vs->lastInterferingVirtualSpace;
    vs->lastInterferingVirtualSpace = computeLastInterferingVirtualSpace(end);
    fn();
    vs->lastInterferingVirtualSpace = saved;
}

long capped_end(long start, long seconds) {
    const long long e = static_cast<long long>(start) + seconds;
    return e > INT32_MAX || e < start ? INT32_MAX : static_cast<long>(e);
}

}  // namespace

// ---- a dispatched step ----

void ResourceUpdatingCMStepContainer::increaseVirtualResources() {
    if (!active) return;
    within_end(endTime, [this] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step, method); });
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources() {
    if (!active) return;
    within_end(endTime, [this] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, method); });
}

string ResourceUpdatingCMStepContainer::name() { return step ? step->id() : string(""); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name().chars(),
             static_cast<int>(getExpectedEndTime()));
}

// ---- a step started after a preemption ----
// What moves is the start's extra: its needs net of what its direct
// victims still hold (the victims' own holding is theirs).

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources() {
    if (!active || !starting) return;
    within_end(endTime,
               [this] { PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(starting, method, nullptr); });
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources() {
    if (!active || !starting) return;
    within_end(endTime,
               [this] { PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(starting, method, nullptr); });
}

string ResourceUpdatingStartingCMStepContainer::name() {
    return starting && starting->step ? starting->step->id() : string("");
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name().chars(),
             static_cast<int>(getExpectedEndTime()));
}

// ---- a top dog ----

long ResourceUpdatingTopDogContainer::getExpectedEndTime() {
    return topDog ? getExpectedEndTime(topDog->step) : 0;
}

long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* s) {
    if (!topDog || !s) return 0;
    return capped_end(topDog->startTime, s->expectedWallClockRemaining());
}

namespace {

// fn(step) for the top dog's step, or for each coscheduled step of its job.
template <class Fn>
void each_top_dog_step(cmStep* step, Fn fn) {
    for (cmStep* s : step->coscheduleSet()) fn(s);
}

}  // namespace

// Gives back (give) or takes the top dog's set-aside resources, each step
// of it from the top dog's space to the last space before its own end.
void ResourceUpdatingTopDogContainer::move(bool give) {
    if (!active || !topDog || !topDog->step) return;
    VirtualSpaces* vs = virtual_spaces();
    const int savedC = vs->currentVirtualSpace;
    const int savedL = vs->lastInterferingVirtualSpace;
    each_top_dog_step(topDog->step, [&](cmStep* s) {
        vs->currentVirtualSpace = topDog->virtualSpace;
        vs->lastInterferingVirtualSpace = computeLastInterferingVirtualSpace(getExpectedEndTime(s));
        if (give) PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
        else PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
    });
    vs->currentVirtualSpace = savedC;
    vs->lastInterferingVirtualSpace = savedL;
}

void ResourceUpdatingTopDogContainer::increaseVirtualResources() { move(true); }

void ResourceUpdatingTopDogContainer::decreaseVirtualResources() { move(false); }

string ResourceUpdatingTopDogContainer::name() {
    return topDog && topDog->step ? topDog->step->id() : string("");
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name().chars(),
             static_cast<int>(getExpectedEndTime()), topDog ? static_cast<int>(topDog->startTime) : 0);
}

// ---- a reservation's end ----

string ResourceUpdatingCMReservationContainer::name() {
    return reservation ? reservation->reservation_id : string("");
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(D_NEGOTIATE, "BF PR: end time of %s (res) is at %d\n", name().chars(),
             static_cast<int>(getExpectedEndTime()));
}

// ---- containers sharing an end ----

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    for (ResourceUpdatingContainer* c : members) delete c;
    members.clear();
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer* c : members)
        if (c) c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!active) return;
    for (ResourceUpdatingContainer* c : members)
        if (c) c->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer* c : members)
        if (c) c->dprintfMe();
}
