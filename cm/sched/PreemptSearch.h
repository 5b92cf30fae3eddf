// The search for victims of a step that can start only by preempting
// others: the candidate set (an availability space whose containers are
// the steps the step's preempt rules allow it to preempt), and the order in
// which the candidates are tried (one sorter per limit that blocks the step,
// merged by drawing a sorter at random for every place).
#pragma once

#include <cstdint>
#include <vector>

#include "sched/AvailabilitySpace.h"
#include "util/QwString.h"

class ResourceUpdatingContainer;
class cmStep;

// The candidate set of a step (P_s): the top dogs, the starting steps and
// the dispatched or running steps (a coscheduled job's as one group) that
// the step may preempt and that give resources back, in that order.
class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace(cmStep* s, Hard* h) : ClusterAvailabilitySpace(s, h) {}
    // Deletes every container (a list its members) and the vector.
    ~ClusterAvailabilityPreemptSpace() override;
    // The caller holds "JobStartPreemptCollection" for reading and the
    // step's lock as a promotable read lock; both are given up and taken
    // again after "global_steppath", in the lock order.
    void retrieveResourceContainers() override;
    void printResourceContainers();
};

// One candidate: its container, the step found in it (null for a container
// of a kind no sorter reads), the container kind (1 running, 2 starting, 3
// top dog), its place in the caller's list and whether the merge took it.
class StepPosition {
public:
    StepPosition(ResourceUpdatingContainer* container, int index);

    ResourceUpdatingContainer* container;
    cmStep* step = nullptr;
    int kind = 0;
    int index;
    bool taken = false;
};

// Whether amount a is the better victim than b for a step that still needs
// need: one that suffices beats one that does not; of two that suffice the
// smaller, of two that do not the larger.  Equal amounts: false.
bool greater_than_heuristic(int need, int a, int b);
bool greater_than_heuristic(uint64_t need, uint64_t a, uint64_t b);
// The tie-break: fewer preemptions first, then the earlier last
// preemption, then the smaller step id.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

class StepSorter {
public:
    StepSorter(cmStep* preemptor, const std::vector<StepPosition*>& positions)
        : step(preemptor), positions(positions) {}
    virtual ~StepSorter() {}
    StepSorter(const StepSorter&) = delete;
    StepSorter& operator=(const StepSorter&) = delete;

    virtual void sort() = 0;
    virtual int size() { return static_cast<int>(positions.size()); }
    virtual std::vector<StepPosition*>::iterator begin() { return positions.begin(); }
    virtual std::vector<StepPosition*>::iterator end() { return positions.end(); }
    virtual void analyze() {}
    virtual string sorterName() { return string("StepSorter"); }

    cmStep* step;
    std::vector<StepPosition*> positions;
};

class StepSorterImpl : public StepSorter {
public:
    StepSorterImpl(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need_)
        : StepSorter(preemptor, positions), need(need_), weights(positions.size(), 0) {}

    // Orders the positions so that a goes before b where the comparison
    // says so (any relation ends; a strict weak one gives its order).
    void sort() override;
    // Each position's weight, then every ordered triple the comparison
    // does not chain (D_ALWAYS).
    void analyze() override;
    string sorterName() override;
    virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
    virtual string getWeightString(StepPosition* p);

    // Weights = the initiators each candidate's step holds (with fill), or
    // emptied (all 0).
    void compute_step_inits(bool fill);

    int need;
    std::vector<int> weights;
};

class Global_initiators_Sorter : public StepSorterImpl {
public:
    using StepSorterImpl::StepSorterImpl;
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class Global_partition_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    // Weights from the predicate first.
    void sort() override;
    string getWeightString(StepPosition* p) override;
    virtual int operator()(StepPosition* p) = 0;
    using Global_initiators_Sorter::operator();
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    int operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    int operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    int operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
};

class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    int operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
};

class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// ---- a floating resource in short supply ----
// Weights: the initiators each candidate's step holds; resource weights:
// what the candidate holds of the floating resource (its per-task request
// times its initiators).  need: the preemptor's initiators; required: the
// amount of the resource the cluster is short of.
class QwResource_floating_Sorter : public StepSorterImpl {
public:
    QwResource_floating_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need,
                               const string& resource, uint64_t short_by);
    void compute_step_res();
    string sorterName() override;
    string getWeightString(StepPosition* p) override;
    bool operator()(StepPosition* a, StepPosition* b) override;

    string resource_name;
    uint64_t required;
    std::vector<uint64_t> resource_weights;
};
// ---- end of the floating resource sorter ----

class NumberNodes_Sorter : public Global_initiators_Sorter {
public:
    // Weights: the machines each candidate's step uses.
    NumberNodes_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need);
    string sorterName() override;
};

// The order of a step's candidate set.
class JobSortHeuristic {
public:
    JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* containers);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Sorts with every sorter, merges, and rewrites the caller's list.
    void sort();

    cmStep* step;
    std::vector<StepPosition*> positions;
    std::vector<StepSorter*> sorters;
    std::vector<ResourceUpdatingContainer*>* containers;

    // The random draw of the merge (rand() by default; a test may make it
    // certain).  Takes the number of live sorters, answers 0 .. live - 1.
    static int (*draw)(int live);
};
