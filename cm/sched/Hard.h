// The backfill scheduler.  Its members are grouped by what they do: the
// dispatch cycle and the step trial, the placement methods with the
// virtual booking of a placement, and the top dogs.
#pragma once

#include <cstdint>

#include "Scheduler.h"
#include "util/BTreeManager.h"
#include "util/QwString.h"

class Accumulator;
class cmReservation;

class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL) {}

    // ---- The dispatch cycle, the queue walk and the step trial ----

    // The most fast-path rounds served after one examined step.
    static constexpr int MAX_INTERRUPTS = 2;

    // One dispatch cycle: the cycle's resources are rebuilt, then the
    // fast-path, preempted, reservation and global queues are walked in that
    // order under NEGOTIATOR_CYCLE_TIME_LIMIT, and the end-of-cycle work runs.
    // Takes "serverpath" and "Update Queues" itself.
    void do_dispatching() override;
    // Walks one queue in key order (reservation: the one the walk schedules
    // inside, else null); a deadline of 0 is none.
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline, cmReservation* reservation);
    // Whether the deadline has passed; logs the skipped queue's label.
    bool do_dispatching_time_is_up(long deadline, const char* label);
    // The trial of one screened step: placed and started now, started by
    // preemption, made a top dog, or left with its reasons.
    void do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmReservation* reservation);
    // Serves fast-path arrivals after an examined step, then tries the
    // interrupted step again.
    void do_dispatching_process_interrupt(cmStep* step, int& index, long& now, cmReservation* reservation);
    // The end-of-cycle work, under "serverpath" and after it.
    void do_dispatching_post_process();
    void interactive_steps_post_process();

    // The cycle's resources: the virtual spaces back to V0 at now, the
    // classes' free machines and initiators, idle machines, and the count of
    // machines with a free initiator (written to free_initiator_machines).
    void initializeResources(long& now, int& free_initiator_machines, int& num_domains);
    // Newly arrived steps of the walked queues become eligible.
    void initializeStepJustArrived();
    // Marks the steps that a later step of the cycle may preempt.
    void computeStepPreemptDependencies();

    // Places the step (a coscheduled step: its whole set) at the current
    // virtual space; null when it cannot start there.  The caller owns the
    // result.  whatfor 1: machines chosen for an advance reservation.
    Accumulator* schedule_step(cmStep* step, int whatfor);
    // The placement driver: the cluster-wide checks, then a placement method
    // per network fabric.
    Accumulator* do_schedule_step(cmStep* step, int whatfor);
    // Why a step has not started: its limit flags, its message text (for
    // the step or its coscheduled set) and its static reasons.
    void clearQueryData(cmStep* step);
    void setQueryMessage(cmStep* step, string& text, bool clear_first);
    void addStaticReasons(cmStep* step);

    // START_CLASS limits: -1 (with the reason recorded) when the step may
    // not start on the machine (every machine assigned to it), else 0.
    // with_requirements adds the requirement now being collected.
    int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirements) override;
    int checkStartClass(cmStep* step, bool with_requirements);

    // Machines with a free initiator at the last resource initialisation.
    int free_initiator_machines() const { return free_initiator_machines_; }
    int num_domains() const { return num_domains_; }
    uint64_t fabric_rotation() const { return fabric_rotation_; }

private:
    int free_initiator_machines_ = 0;
    int num_domains_ = 0;
    uint64_t fabric_rotation_ = 0;

public:

    // ---- Placement methods and the virtual booking of a placement ----

    // ---- Top dogs ----
};
