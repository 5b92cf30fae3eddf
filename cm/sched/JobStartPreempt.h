// The start-after-preemption coordinator: the steps the backfill scheduler
// decided to start (the starting set) and the steps preempted for them (the
// preempt-pending set), as a dependency graph kept between cycles.  A
// starting step waits for its direct victims (whose preemption it ordered)
// and its indirect ones (preempted for something else); once every one of
// them is gone its start or resume order goes out.
//
// Positions are iterators into the two sets; both keep the other elements'
// positions valid when one is inserted or erased, which the edges rely on.
// The collection's lock guards the whole graph; the graph operations take
// none of it themselves (their callers hold it), the passes take it.
#pragma once

#include <list>
#include <memory>
#include <set>
#include <vector>

#include "sched/PreemptResourcesTracker.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class Hard;
class Scheduler;
class cmReservation;
class cmState;
class StartCoordinator;
class cmStep;
struct StartingCMStepContainer;
class PreemptPendingCMStepContainer;
class JobStartPreemptCollection;

// The order of the preempt-pending set: by the victim step's identity.
struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

using StartingSet = std::list<StartingCMStepContainer*>;
using StartingPosition = StartingSet::iterator;
using PreemptPendingSet = std::set<PreemptPendingCMStepContainer*, lt_pp_container_p>;
using PreemptPendingPosition = PreemptPendingSet::iterator;

// One step waiting to start: its victims, the method by which its own
// holding moves (SUSPEND when it is resumed from Preempted, else
// TERMINATE) and when it was taken on.
struct StartingCMStepContainer {
    // The graph the container is in.
    JobStartPreemptCollection* graph = nullptr;
    cmStep* step = nullptr;
    std::list<PreemptPendingPosition> direct;
    std::list<PreemptPendingPosition> indirect;
    PreemptResourcesTracker::_backfill_preempt_method method = PreemptResourcesTracker::TERMINATE;
    long created = 0;

    // 1 when no direct victim is still holding on (and a torus step's
    // interfering partitions are free); the same for the indirect ones;
    // isIndependent: both, and the step is Idle or Preempted.
    int isIndependentDirectly();
    int isIndependentIndirectly();
    int isIndependent();
    // Drops and deletes the direct victims that are gone.
    void removePreemptSuccessDirectDependencies();
    // Every edge of the container (p: its own position) is undone; the
    // victims stay in the preempt-pending set without this preemptor.
    void removeAllDependencies(StartingPosition p);
    void removeIndirectDependency(PreemptPendingPosition v);
    // The ids of the direct victims still waited for.
    void buildPreemptWaitList(Vector<string>* list);
    void print();

    // Write-lock (release) every direct victim's step but except.
    void lock_p_steps(cmStep* except);
    void unlock_p_steps(cmStep* except);
    // Write-lock (release) the starting step unless it is except.
    void lock_step(cmStep* except);
    void unlock_step(cmStep* except);
};

// One victim of the graph.
class PreemptPendingCMStepContainer {
public:
    // A victim of the graph, with no direct preemptor yet.
    PreemptPendingCMStepContainer(cmStep* s, JobStartPreemptCollection& in);

    PreemptResourcesTracker::_backfill_preempt_method getPreemptMethod() const {
        return preemptMethod == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    }
    // Reported preempted or ended (or in such a state).
    bool isPreempted() const;
    // Running or Pending.
    bool isPreemptable() const;

    // Orders the victim's preemption by its method (by: the preemptor's
    // name, null for the direct preemptor's).
    void preempt(const char* by);
    void removeDirectDependency();
    void removeIndirectDependency(StartingPosition s);
    void removeIndirectDependency(std::list<StartingPosition>::iterator e);
    // Every indirect preemptor forgets this victim (v: its own position).
    void removeIndirectPreemptorDependencies(PreemptPendingPosition v);
    void print();
    void lock_step();
    void unlock_step();

    JobStartPreemptCollection* graph;
    cmStep* step;
    StartingPosition directPreemptor;
    std::list<StartingPosition> indirectPreemptors;
    bool preempted = false;
    int preemptMethod = 0;
    bool onToBePreemptedList = false;
};

class JobStartPreemptCollection {
public:
    // Seconds after which a start still waiting for its victims is given up.
    static constexpr long kStuckStartLimit = 1800;

    // The graph of a backfill scheduler (the one it places for).
    explicit JobStartPreemptCollection(Scheduler* owner = nullptr);
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;
    // The graph whose coordinator the state has installed; null: none.
    static JobStartPreemptCollection* of(const cmState& state);
    // The graph as its state reaches it (cmState::start_coordinator).
    StartCoordinator& coordinator() { return *coordinator_; }

    // Guards the graph (traced "JobStartPreemptCollection").
    Semaphore lock{1, 0};
    // Newest first.
    StartingSet starting;
    PreemptPendingSet preemptPending;
    std::vector<PreemptPendingCMStepContainer*> toBePreempted;
    // The backfill scheduler, set when it is chosen.
    Scheduler* scheduler = nullptr;

    // ---- the graph ----
    // Registers a step chosen to start with the victims whose preemption it
    // orders (direct) and those it only waits for (indirect).  A step with
    // nothing to wait for is dispatched at once.  The caller holds the
    // step's lock.
    void addStartingCMStep(cmStep* step, std::vector<cmStep*>& direct, std::vector<cmStep*>& indirect);
    void addStartingCMStep(cmStep* step);
    PreemptPendingPosition getPreemptPendingCMStepContainer(cmStep* step);
    StartingPosition insertStartingCMStepContainer(StartingCMStepContainer* c);
    StartingPosition findStartingStep(cmStep* step);
    StartingPosition findStartingStep(StartingCMStepContainer* c);
    PreemptPendingPosition findPreemptPendingStep(cmStep* step);
    PreemptPendingPosition findPreemptPendingStep(PreemptPendingCMStepContainer* c);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* step);
    std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(PreemptPendingCMStepContainer* c);
    void addToBePreemptedStep(PreemptPendingCMStepContainer* c);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* c);
    // The starting step of c is itself chosen as a victim.
    void preemptStartingCMStep(StartingCMStepContainer* c);
    void removeStartingCMStep(StartingCMStepContainer* c);
    void removeStartingCMStep(StartingCMStepContainer* c, StartingPosition p);
    int buildPreemptWaitList(cmStep* step);
    int buildPreemptWaitList(StartingCMStepContainer* c);
    void print();

    // ---- passes and events ----
    // Cycle start: dispatches what is startable, then re-books the starts
    // whose victims partly went away.
    void removePreemptSuccessCMSteps();
    // Dispatches every starting step that waits for nothing.
    void startStartableCMSteps();
    // Cycle end: gives up the starts older than the stuck limit.
    void removeStuckStartingCMSteps();
    void removeStuckStartingCMStep(StartingPosition p);
    void startStartableCMStep(StartingPosition p, cmStep* except);
    void pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* except);
    void dispatchStartableCMStep(StartingPosition p);
    // A victim was reported preempted (it is Preempted now).
    void preemptSuccessEventHandler(cmStep* step);
    // A step ended; answers the position of the starting step to finish
    // in postTerminateSuccessEventHandler once the step was queued anew
    // (the end position: none).
    StartingPosition terminateSuccessEventHandler(cmStep* step);
    void postTerminateSuccessEventHandler(cmStep* step, StartingPosition p);
    // A step started or resumed: a victim listed while it was starting is
    // preempted now.
    void startSuccessEventHandler(cmStep* step);

    // ---- the dispatch of a start ----
    void dispatchStartCMStepTransactionWithLocking(cmStep* step);
    // The caller holds the step's lock.
    void dispatchStartCMStepTransaction(cmStep* step);
    void dispatchStartSingleCMStepTransaction(cmStep* step);

    Hard* hard();
    // The state the scheduler places for; null without a scheduler.
    cmState* state();

    // ---- a reservation's setup ----
    // Preempts, with RESERVATION_PREEMPT_METHOD, the preemptable steps that
    // would still run on the reservation's machines at its start (running,
    // pending, starting or resume-pending, and those waiting here to
    // start) with the reservation as their preemptor, and answers the
    // identifiers of the nonpreemptable ones, each followed by a line end;
    // state is the one whose steps are walked.
    // Nothing when RESERVATION_PREEMPT_INVADING_STEPS is off.  Takes
    // "global_steppath" and the collection's lock itself (InvadingSteps.cpp).
    string preemptInvadingSteps(cmState& state, cmReservation* r);

private:
    std::unique_ptr<StartCoordinator> coordinator_;
};

// A backfill scheduler owns its graph (Hard::start_graph()); the scheduler
// maker installs the graph's coordinator in the state it makes the
// scheduler for (cmState::start_coordinator); a test's state may install
// one itself.
