// The backfill scheduler.  Its members are grouped by what they do: the
// dispatch cycle and the step trial, the placement methods with the
// virtual booking of a placement, and the top dogs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "index/BTreeManager.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/Scheduler.h"
#include "util/QwString.h"

class Accumulator;
class Machine_Allocation;
class Node;
class NodeMachineUsage;
class TopDog;
class cmJob;
class cmMachine;
class cmReservation;
class cmStep;
class JobStartPreemptCollection;
namespace placement {
struct ReasonPiece;
}

class Hard : public Scheduler {
public:
    explicit Hard(cmState* state);
    ~Hard() override;

    // The steps chosen to start after their victims' preemption, and the
    // victims (the scheduler's own).
    JobStartPreemptCollection& start_graph() { return *start_graph_; }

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
    bool place_for_reservation(cmStep* step, std::vector<cmMachine*>& machines) override;
    void begin_reservation_pass() override;
    // The placement driver: the cluster-wide checks, then a placement method
    // per network fabric.
    Accumulator* do_schedule_step(cmStep* step, int whatfor);
    // Why a step has not started: its limit flags, its message text (for
    // the step or its coscheduled set) and its static reasons.
    void clearQueryData(cmStep* step);
    void setQueryMessage(cmStep* step, string& text, bool clear_first);
    // The same with the pieces of a message, a shared block by reference.
    void setQueryMessage(cmStep* step, const std::vector<placement::ReasonPiece>& pieces);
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
    std::unique_ptr<JobStartPreemptCollection> start_graph_;
    int free_initiator_machines_ = 0;
    int num_domains_ = 0;
    uint64_t fabric_rotation_ = 0;

public:

    // ---- Placement methods and the virtual booking of a placement ----
    //
    // Every placement method takes the step, a fresh Accumulator, the
    // network fabric of this attempt (0 when the cluster has none) and
    // whatfor (1 when machines are chosen for an advance reservation: the
    // reservation's machine index, no free resources checked), and answers
    // 0 placed, 1 not placed on this fabric but another one may help, -1 no
    // fabric can help.  The caller holds the step's lock in promotable-read
    // mode and no machine lock; none is held on return.

    // One machine for every group of a task geometry, rows largest first.
    int schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    // Offers one machine to the rows; 1 when every row has a machine.
    int check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& nodes_to_go, int whatfor);
    // Records the allocation's machine as a candidate for row seq and the
    // rows after it that already have one.
    int process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* allocation, int prefer, int seq);
    // Fills rows from the top row on from their first candidates; 1 when
    // every row has a machine.
    int move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go);
    // Completes the rows from candidates and held-back machines; 0 when
    // every row reached its minimum.
    int preference_nodes_for_tg(cmStep* step, Accumulator* acc);
    // The checked-machine state of the machine for node n: -2 unusable for
    // the step, 0 first check (now marked checked), 1 checked and reusable,
    // -1 checked and not reusable.
    int reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* machine);

    // Between minInstances and maxInstances machines per node.
    int schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    // 0 when every node holds at least its minimum, else -1.
    int minimum_nodes(cmStep* step, Accumulator* acc);
    // Brings the nodes to their minimum, then towards their maximum, from
    // their held-back machines; 0 when every node reached its minimum.
    int preference_nodes(cmStep* step, Accumulator* acc, int whatfor);
    // The torus placement of a step whose machines were found.
    int schedule_vexmesh(cmStep* step, Accumulator* acc, int whatfor);
    // The torus part of a pass's start (nothing while the cluster does not
    // schedule the torus).
    void initializeVexmeshResources();

    // Tasks in blocks of the step's blocking factor over the machines in
    // turn; tasks packed onto the machines with the most free slots first.
    int schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);
    int schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);

    // Exactly the machines the step's host list names, one per node.
    int schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor);

    // Writes a placement onto the step (a coscheduled step: onto every step
    // of its set, with the chain of accumulators) for the scheduler's own
    // bookkeeping: machines on its nodes, run_mach, affinity usages,
    // adapter bookings in the virtual space, a torus partition.  reinit:
    // the adapters recompute their service state first.
    void virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit);
    void virtual_assign_single_step(cmStep* step, Accumulator* acc, bool reinit);
    void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int count, int first);
    void virtual_assign_adapters(cmStep* step, Node* node, cmMachine* machine, NodeMachineUsage* usage,
                                 int task_count, unsigned long long fabric);
    void virtual_free_res_adapters(cmStep* step);
    // Takes off the step what virtual_assign_step put on it.
    void virtual_unassign_step(cmStep* step);
    void virtual_unassign_single_step(cmStep* step);

    // ---- Placement by preemption ----
    // The step cannot be placed on what is free: finds the shortest part
    // of its candidate order whose preemption lets it start, books it
    // there (a step being resumed keeps its machines), spares the victims
    // it can do without and hands it with the rest to the coordinator.
    // False when preemption cannot help; the virtual spaces are then as
    // they were.  The caller holds the step's lock as a promotable read
    // lock and "JobStartPreemptCollection" for reading.
    bool schedule_step_using_preemption(cmStep* step);
    // Whether the step fits on the machines it has, counting the
    // requirement levels collected for the steps that stay (SUSPEND: only
    // what a suspended step gives back is compared); a coscheduled step
    // with its siblings, each tested with the earlier ones' needs added.
    bool do_test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method);
    bool test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method);
    // Whether every machine assigned to the step is still on the server
    // path (logs the first that is not).
    bool verify_assigned_resources(cmStep* step);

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
