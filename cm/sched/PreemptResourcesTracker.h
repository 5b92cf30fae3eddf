// Moving a step's resources between the virtual spaces of a backfill pass.
//
// Giving back (increase) frees what the step holds, taking (decrease)
// books it again, in the spaces from the descriptor's current space to its
// last interfering one (VirtualSpaces).  What moves is what the real
// charge of a started step books (StepCharging.cpp): per machine of the
// step its running steps, its tasks, the class's run-class count and, for
// a step that wants its machines to itself, the exclusive use; and the
// task totals of the step's class, user and group.  While the step has a
// top-dog record, a take also marks the record's usage in those spaces
// (and a give-back clears it), so that later questions can see where the
// top dog holds its set-aside resources.
//
// The preempt method says how much a step gives: TERMINATE everything,
// SUSPEND only what a suspended step lets go of (the same amounts here:
// a suspended step keeps no initiator).
#pragma once

#include "util/Hashtable.h"
#include "util/QwString.h"

class cmMachine;
class cmStep;
struct StartingCMStepContainer;

class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };
    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP";
    // "UNDEFINED" for any other value.
    static const char* toString(_backfill_preempt_method method);

    // Give back / take the step's resources in spaces cVS .. liVS; nothing
    // when cVS is after liVS.  With coscheduled set, every coscheduled step
    // of the step's job instead.  The caller holds the step's machines.
    static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method, bool coscheduled);
    // The same for the step alone, under its read lock and its machines'
    // locks.
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);

    // Takes what the step holds by the method on the real amounts (and so
    // in every space up to liVS): per machine its running steps, tasks,
    // exclusive use and run-class count (the classes' free machines and
    // initiators follow), its CPU sets and its consumable resources; the
    // task totals and running steps of its user, group, user's class and
    // class; and, unless the step is assigned (ASSIGN_STEP,
    // ASSIGN_SUSPENDED_STEP: counted as running already), its scheduling
    // daemon's scheduled steps.  Marks the step counted (SF_TRACKER_COUNTED;
    // tracker_charged once the user's class record holds it).  The caller
    // holds the step's lock and its machines' locks (lockMachinesOf).
    static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);

    // Sets every amount's value at space p from space p - 1 (from the real
    // amount for p = 0): machines with their run classes, the classes,
    // users and groups of the steps, and the scheduler's own amount.
    static void initializeVirtualResourcesFromVirtualSpace(int const& p);

    // Locks the machines of the step (with coscheduled: and of its
    // coscheduled steps), each once, entering them in the table by name;
    // unlockMachinesOf releases every machine of the table and empties it.
    static void lockMachinesOf(cmStep* step, Hashtable<string, cmMachine*>* table, bool coscheduled);
    static void unlockMachinesOf(Hashtable<string, cmMachine*>* table);

    // Sets (clears) preempt_mark of every machine of the step (plain
    // values, set and read only on the negotiator thread).
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);

    // ---- requirement levels ----
    // The requirement level of every amount the step holds is set to 0;
    // raised (lowered) by what the step holds.  The amounts are those a
    // started step's real charge books (see above).
    static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
    static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);
    static void decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);

    // ---- the extra of a starting step ----
    // What the starting step of the container (with its coscheduled steps)
    // needs beyond what its direct victims still hold, given back
    // (increase) or booked (decrease) in spaces cVS .. liVS, by the
    // container's own method or the one given.  Booking the extra keeps
    // later steps of a cycle off the resources the start will take, while
    // the victims keep holding theirs until they are reported gone.
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method);
    // The same under the starting step's lock and its direct victims'
    // locks (held: a step whose lock the caller holds already).
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           _backfill_preempt_method method, cmStep* held);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           _backfill_preempt_method method, cmStep* held);
};
