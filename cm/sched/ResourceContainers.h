// The elements of an availability space: each holds something that gives
// resources back at a known instant (a running step, a step being started
// after a preemption, a top dog, a reservation's end, or several of these
// sharing one end).  Raising a space's index over a container gives its
// resources back in the virtual spaces (increaseVirtualResources); lowering
// it again takes them (decreaseVirtualResources).  A container that is not
// active moves nothing.
//
// Type codes: 0 list, 1 step, 2 starting step, 3 top dog, 4 reservation.
#pragma once

#include <vector>

#include "sched/JobStartPreempt.h"
#include "sched/PreemptResourcesTracker.h"
#include "util/QwString.h"

class cmReservation;
class cmStep;
class TopDog;


// The last space position whose instant is earlier than t: 0 when position
// 0 is not earlier, count - 1 when every position is.
int computeLastInterferingVirtualSpace(long t);

class ResourceUpdatingContainer {
public:
    ResourceUpdatingContainer() = default;
    virtual ~ResourceUpdatingContainer() {}
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

    virtual long getExpectedEndTime() = 0;
    virtual void increaseVirtualResources() = 0;
    virtual void decreaseVirtualResources() = 0;
    virtual string name() = 0;
    virtual int type() = 0;
    // One D_NEGOTIATE line with the container's end time.
    virtual void dprintfMe() = 0;

    int active = 1;
};

class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMStepContainer(cmStep* s, long end, PreemptResourcesTracker::_backfill_preempt_method m)
        : step(s), endTime(end), method(m) {}
    ~ResourceUpdatingCMStepContainer() override {}

    long getExpectedEndTime() override { return endTime; }
    // Give back / take the step in the spaces from the current one to the
    // last one before its end.
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    string name() override;
    int type() override { return 1; }
    void dprintfMe() override;

    cmStep* step;
    long endTime;
    PreemptResourcesTracker::_backfill_preempt_method method;
};

class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* s, long end)
        : starting(s), endTime(end), method(s ? s->method : PreemptResourcesTracker::TERMINATE) {}
    ~ResourceUpdatingStartingCMStepContainer() override {}

    long getExpectedEndTime() override { return endTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    string name() override;
    int type() override { return 2; }
    void dprintfMe() override;

    StartingCMStepContainer* starting;
    long endTime;
    PreemptResourcesTracker::_backfill_preempt_method method;
};

class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingTopDogContainer(TopDog* t, PreemptResourcesTracker::_backfill_preempt_method m)
        : topDog(t), method(m) {}
    ~ResourceUpdatingTopDogContainer() override {}

    // The top dog's start time plus its step's expected remaining
    // wall-clock time, 0x7fffffff when the sum does not fit.
    long getExpectedEndTime() override;
    // The same end for one of the top dog's (coscheduled) steps.
    virtual long getExpectedEndTime(cmStep* step);
    // Give back / take the top dog's set-aside resources: from its own
    // space to the last space before its end (each coscheduled step with
    // its own end).
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    string name() override;
    int type() override { return 3; }
    void dprintfMe() override;

    TopDog* topDog;
    PreemptResourcesTracker::_backfill_preempt_method method;

private:
    void move(bool give);
};

class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMReservationContainer(cmReservation* r, long end) : reservation(r), endTime(end) {}
    ~ResourceUpdatingCMReservationContainer() override {}

    long getExpectedEndTime() override { return endTime; }
    // A reservation's end is only a candidate instant: nothing moves.
    void increaseVirtualResources() override {}
    void decreaseVirtualResources() override {}
    string name() override;
    int type() override { return 4; }
    void dprintfMe() override;

    cmReservation* reservation;
    long endTime;
};

// Containers sharing one end time; the list owns its members.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    explicit ResourceUpdatingContainerList(long end) : endTime(end) {}
    // Deletes every member (null entries skipped) and empties the list.
    ~ResourceUpdatingContainerList() override;

    long getExpectedEndTime() override { return endTime; }
    // The members' operation, in list order.
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    string name() override { return string("ResourceUpdatingContainerList"); }
    int type() override { return 0; }
    // Each member's line, in list order; none of the list's own.
    void dprintfMe() override;

    std::vector<ResourceUpdatingContainer*> members;
    long endTime;
};
