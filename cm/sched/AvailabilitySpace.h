// Availability spaces: an ordered vector of resource containers that the
// backfill scheduler positions to ask whether a step would fit.  Being
// positioned at index i means containers 0 .. i have given their resources
// back to the virtual spaces and every later container holds its own; at
// -1 none has given back.  Whether the step fits there is asked of the
// scheduler's ordinary placement (Hard::schedule_step), which works on what
// the virtual spaces hold at the time.
//
// The containers are ordered so that the answer is no for low indexes and
// yes from some index on; the lowest index with a yes is found by a
// lower-bound search (bisection) over the iterators, whose dereference
// positions the space and runs the placement.  The space remembers the
// lowest index at which a placement was found, with that placement.
//
// A space belongs to one question about one step on the negotiator thread
// and is destroyed when the answer is known.  It takes no lock of its own
// (the top-dog space's collection of containers excepted).
#pragma once

#include <iterator>
#include <vector>

class Accumulator;
class Hard;
class ResourceUpdatingContainer;
class cmStep;
class ClusterAvailabilitySpace;

// A position in a space: only the index takes part in the arithmetic and
// the comparisons; the space pointer says whom the probe asks.
class ClusterAvailabilitySpaceIter {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = int;
    using difference_type = int;
    using pointer = void;
    using reference = int;

    ClusterAvailabilitySpaceIter(int i = 0, ClusterAvailabilitySpace* s = nullptr) : index(i), space(s) {}

    // The probe: positions the space at this index (through its virtual
    // setCurrentIndex) and answers whether the step fits there (1) or not.
    int operator*() const;

    ClusterAvailabilitySpaceIter& operator++() { ++index; return *this; }
    ClusterAvailabilitySpaceIter operator++(int) { ClusterAvailabilitySpaceIter was = *this; ++index; return was; }
    ClusterAvailabilitySpaceIter& operator+=(int n) { index += n; return *this; }
    ClusterAvailabilitySpaceIter operator+(int n) const { return ClusterAvailabilitySpaceIter(index + n, space); }
    int operator-(const ClusterAvailabilitySpaceIter& o) const { return index - o.index; }
    bool operator==(const ClusterAvailabilitySpaceIter& o) const { return index == o.index; }
    bool operator!=(const ClusterAvailabilitySpaceIter& o) const { return index != o.index; }
    bool operator<(const ClusterAvailabilitySpaceIter& o) const { return index < o.index; }

    int index;
    ClusterAvailabilitySpace* space;
};

// The lowest index in [first, last) whose probe answers 1, by bisection:
// probe first + n/2; a 0 continues after it, a 1 before it.  last when
// no probe answered 1.
ClusterAvailabilitySpaceIter availability_lower_bound(ClusterAvailabilitySpaceIter first,
                                                      ClusterAvailabilitySpaceIter last);

class ClusterAvailabilitySpace {
public:
    ClusterAvailabilitySpace(cmStep* s, Hard* h) : step(s), scheduler(h) {}
    // Deletes the best placement; the containers are the subclass's.
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // Fills the containers (retrieveResourceContainers); called once.
    virtual void initialize();
    // Moves to the iterator's index: forward, containers currentIndex + 1
    // .. i give their resources back in ascending order; back, containers
    // i + 1 .. currentIndex take them again, also in ascending order.
    // Nothing moves at the current index or while the space is empty.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    // Back to -1: every container that gave its resources back takes them.
    virtual void reset();
    // 1 when the step can be placed at the current index, recording the
    // lowest such index with its placement; 0 otherwise, also when a
    // fast-path arrival interrupts the cycle (the placement is not run).
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;

    // The first index from from's on whose container's end plus duration
    // is later than limit; containerCount when there is none.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter from, long duration, long limit);

    // The placement a probe asks when set (a driver that places steps by
    // its own rules); null: the scheduler's Hard::schedule_step(step, 0).
    static Accumulator* (*placement)(Hard* scheduler, cmStep* step);

    ClusterAvailabilitySpaceIter begin() { return ClusterAvailabilitySpaceIter(0, this); }
    ClusterAvailabilitySpaceIter end() { return ClusterAvailabilitySpaceIter(containerCount, this); }

    std::vector<ResourceUpdatingContainer*>* containers = nullptr;
    int isEmpty = 0;
    cmStep* step;
    int currentIndex = -1;
    int lastProbedIndex = -1;
    int bestIndex = 100000000;
    long bestEndTime = 0;
    Accumulator* bestSolution = nullptr;
    Hard* scheduler;
    int containerCount = 0;

protected:
    // The placement asked at a probe: Hard::schedule_step(step, 0).
    virtual Accumulator* place();
};

// The space of the top-dog search: everything that gives resources back at
// a known future instant (dispatched steps, steps started after a
// preemption, earlier top dogs, reservation ends) in ascending end time,
// equal end times merged into one index.  Positioning it at index i moves
// the search's own virtual space (the TD VS, which the caller has made the
// descriptor's current space) to the end time of container i, keeping the
// positions in time order: every container ending by then has given back in
// it, and every earlier top dog that has started by then and not yet ended
// holds its set-aside resources in it.
class ClusterAvailabilityTDSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityTDSpace(cmStep* s, Hard* h) : ClusterAvailabilitySpace(s, h) {}
    // Deletes the containers (a list deletes its members) and the vector.
    ~ClusterAvailabilityTDSpace() override;

    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override;
    // Every container that gave back takes again, in the spaces before its
    // end; the TD VS keeps its instant and position (and so keeps the
    // cluster state at its instant).
    void reset() override;
    // Collects, orders and merges the containers.  The caller holds
    // "JobStartPreemptCollection" for reading and the step's lock (given up
    // and taken again here in the lock order).
    void retrieveResourceContainers() override;
    // Each container's line, then the totals (only under D_NEGOTIATE).
    void printResourceContainers();

    int uniqueEndTimes = 0;
    int totalContainers = 0;
};
