// Moving a step's resources between the virtual spaces of a backfill pass,
// and taking them for real when the step starts.
//
// A move first builds the step's requirement on every amount it touches
// (reset, then raised by what it holds; for a starting step lowered again
// by what its victims give back), then applies it: giving back (increase)
// frees it in the spaces from the descriptor's current space to its last
// interfering one (VirtualSpaces), taking (decrease) books it there, and
// the real move takes it now and in every space up to the last interfering
// one.  What a step holds: per machine its running steps, its tasks, its
// class's run-class count, the exclusive use for a step that wants its
// machines to itself and its tasks' CPU sets (the CPU, core and module
// managers), all moved through the machine's own requirement moves, which
// keep the classes' free machines and initiators and the scheduler's idle
// machines in step; the task totals and running steps of its user, group,
// user's class and class; its scheduling daemon's scheduled steps; the
// usage of its top-dog record; the windows its adapter usages hold; the
// consumable resources its tasks use on each machine; and the torus
// hardware of its partition.  Each record is moved once per move, however
// many steps of a coscheduled set share it.  A move that starts at space 0
// counts one virtually preempted step on each machine it moves.
//
// The preempt method says how the step holds: SUSPEND and TERMINATE count
// its running steps, ASSIGN_STEP and ASSIGN_SUSPENDED_STEP (a step being
// started or resumed, counted as running by the queues already) count only
// the user's class's.  A step ended or started (TERMINATE, ASSIGN_STEP)
// holds every consumable resource; a suspended or resumed one only the
// preemptable ones, and its adapter windows only where preemption frees
// them (QwAdapter::isAdptPmpt).
#pragma once

#include <cstdint>

#include "util/Hashtable.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"

class cmMachine;
class cmState;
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
    // initiators follow), its CPU sets (deferred to the machine's first
    // report when its node daemon has not reported yet), its consumable
    // resources and its adapter windows; the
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
    static void initializeVirtualResourcesFromVirtualSpace(cmState* state, int const& p);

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

    // ---- the inventory (PreemptInventory.cpp) ----
    // Writes every amount the moves keep (D_ALWAYS, "BF PR: inventory, "
    // lines): the classes, groups and users; each machine of the server
    // path with its run classes, its consumable resources and its top
    // dogs; the cluster's floating resources; the virtual spaces, the
    // cycle's top dogs and the range of spaces.  Reads without locks.
    static void printInventory(cmState* state);
    // Checks every machine's running steps, tasks and "nsws", "nsw0" and
    // "en0" window use against what the steps of the global step path hold
    // there (D_ALWAYS "BF PR: " lines); true when a count differs.
    static bool printAnalysis(cmState* state);
    // Every step of the global step path with its role in the
    // start-after-preemption collection: s starting, p a victim waiting to
    // be preempted, r any other; with D_NEGOTIATE its machines too.
    static void printGlobalStepPath(cmState* state);
    // With D_NEGOTIATE: each machine of the step's nodes, its task count
    // and the windows its adapter usages hold.
    static void printMachineList(cmStep* step);
    // One line per machine of the server path: its virtually preempted
    // step count.
    static void printVirtuallyPreemptedStepCounts(cmState* state);
};

// An amount as text: its real level, then its level in each virtual space;
// aligned (1): "%2d" and ", %2d" for each space, else "%d" and ",%d".
string resourceAmountToString(ResourceAmount<int>& amount, int aligned);
// The same for an unsigned amount, aligned.
string resourceAmountToString(ResourceAmount<uint64_t>& amount);
