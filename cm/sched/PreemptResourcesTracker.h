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

    // Sets every amount's value at space p from space p - 1 (from the real
    // amount for p = 0): machines with their run classes, the classes,
    // users and groups of the steps, and the scheduler's own amount.
    static void initializeVirtualResourcesFromVirtualSpace(int const& p);

    // Locks the machines of the step (with coscheduled: and of its
    // coscheduled steps), each once, entering them in the table by name;
    // unlockMachinesOf releases every machine of the table and empties it.
    static void lockMachinesOf(cmStep* step, Hashtable<string, cmMachine*>* table, bool coscheduled);
    static void unlockMachinesOf(Hashtable<string, cmMachine*>* table);
};
