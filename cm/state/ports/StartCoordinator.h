// The backfill scheduler's start-after-preemption coordinator as the
// state's step reports and a machine's step verification reach it: its
// lock, a step's start, and a step that ends and is filed again (the
// coordinator keeps the step's place among those waiting on it).
// The state holds it (cmState::start_coordinator): the scheduler maker
// installs the backfill scheduler's when it makes that scheduler; with none
// installed there is nothing to coordinate.
#pragma once

#include <functional>

#include "util/QwString.h"

class cmReservation;
class cmState;
class cmStep;

class StartCoordinator {
public:
    virtual ~StartCoordinator() = default;
    // "JobStartPreemptCollection", taken for writing by fn.
    virtual void lock(const char* fn) = 0;
    virtual void unlock(const char* fn) = 0;
    virtual void step_started(cmStep* step) = 0;
    // The step reported its preemption: it gives back what a suspended
    // step does not keep, then the coordinator takes the report.
    virtual void step_preempted(cmStep* step) = 0;
    // refile files the ended step on its queues again.
    virtual void step_ended(cmStep* step, const std::function<void()>& refile) = 0;
    // A reservation being set up (or entered active): preempts, with the
    // configured method, the preemptable steps that would still run on its
    // machines at its start, and answers the identifiers of the
    // nonpreemptable ones, each followed by a line end.  Runs with "Update
    // Queues" held.
    virtual string preempt_invading_steps(cmState& state, cmReservation* reservation) = 0;
};
