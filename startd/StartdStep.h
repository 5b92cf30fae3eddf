// StartdStep: the node's record of one job step, as far as the node daemon
// needs it until the job-execution code comes: a library step (its id, its
// job) with the node state the step is in.  The table of active steps
// (StarterTable) holds these; every holder of a step pointer beyond one
// call holds a reference on the step's job.
#pragma once

#include <cstdint>

#include "model/Step.h"

class StartdStep : public Step {
public:
    // Node states.
    static constexpr int32_t STEP_NEW = 1;
    static constexpr int32_t STEP_RUNNING = 2;
    static constexpr int32_t STEP_SUSPENDED = 16;
    static constexpr int32_t STEP_PENDING = 2048;

    // flags 0x8000 marks a step built for reconstruction.
    explicit StartdStep(int flags = 0) : build_flags(flags) {}
    // The library's step factory in this daemon (Step::_allocFcn).
    static Step* createStartdStep() { return new StartdStep(); }

    int32_t nodeState() const { return node_state; }
    void change_state(int32_t state) { node_state = state; }

    // The orders on the step's starter.  Until starters are run they only
    // record the order: the last signal a vacate used and the last kill's
    // argument (-1: none yet).
    void vacate_order(int sig) { last_vacate_signal = sig; }
    void kill_job(int how) { last_kill = how; }

    int32_t build_flags;
    int32_t node_state = STEP_NEW;
    // The step's starter process; 0 before one is started.
    int32_t starter_pid = 0;
    int32_t last_vacate_signal = -1;
    int32_t last_kill = -1;
    // The key of the step's job; -1 when it has none.
    int32_t job_key = -1;
    // The state code of the step's status on this node (the library's
    // status codes; 18: preempted).
    int32_t status_code = 1;
};

// A function object the starter table calls on every step it holds; a
// result of 0 ends the walk.
class StepFunctor {
public:
    virtual ~StepFunctor() = default;
    virtual int operator()(StartdStep* step) = 0;
};

// Takes (get) or drops (release) a reference on the step's job, traced
// "%s: Step %s reference count incremented to %d" (or decremented) under
// D_LOCKING; a null step or a step without a job traces "%s: Attempt to
// get (release) a reference on a NULL step or a step with a NULL job at
// line %d" instead.
void step_job_get_ref(StartdStep* step, const char* who, int line);
void step_job_rel_ref(StartdStep* step, const char* who, int line);
