// The backfill scheduler.  Its members are grouped by what they do: the
// dispatch cycle and the step trial, the placement methods with the
// virtual booking of a placement, and the top dogs.
#pragma once

#include "Scheduler.h"

class Accumulator;
class TopDog;
class cmJob;
class cmStep;

class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL) {}

    // ---- The dispatch cycle, the queue walk and the step trial ----
    // Tries to place the step (its coscheduled set) in the spaces from cVS
    // to the step's last interfering space; a new placement owned by the
    // caller, or null.  whatfor 1: machines for a reservation.
    Accumulator* schedule_step(cmStep* step, int whatfor);

    // ---- Placement methods and the virtual booking of a placement ----
    // Writes the placement onto the step (its nodes' machines, run_mach)
    // without starting it; reinit_adapters: the machines' adapters are
    // initialised again first.  The placement stays the caller's.
    void virtual_assign_step(cmStep* step, Accumulator* placement, bool reinit_adapters);

    // ---- Top dogs ----
    // The earliest future instant at which the step, which cannot be
    // placed now, could start: the candidates are the expected ends of
    // everything that holds resources, searched by bisection in
    // sub-intervals cut at reservation set-ups and earlier top dogs'
    // starts.  A new record (already recorded, its step charged from its
    // own virtual space on), or null when no instant fits or a fast-path
    // arrival interrupted the cycle.  The caller holds
    // "JobStartPreemptCollection" for reading and the step's lock as a
    // promotable read lock.  cVS and liVS are as on entry on return.
    TopDog* compute_top_dog_start_time(cmStep* step);
    // The last space position in which the step, started at the instant
    // of cVS, would still run (cVS when it ends before every later one).
    int compute_top_dog_interference(cmStep* step);
    // The greatest of those over the job's coscheduled steps (0 for none).
    int compute_top_dog_interference_coschedule(cmJob* job);
    // Apply cmStep::clearTopDogData / setTopDogData / printTopDogData to the
    // record's step (every coscheduled step of its job for a coscheduled
    // one), each under its own lock.
    void clearTopDogData(TopDog* td);
    void setTopDogData(TopDog* td);
    void printTopDogData(TopDog* td);
    // "TD: Step %s is no longer a top dog." for the step (or each
    // coscheduled step); takes no lock.
    void formerTopDog(TopDog* td);
};
