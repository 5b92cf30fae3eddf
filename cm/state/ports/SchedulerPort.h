// The scheduler as the state calls it: its type, its dispatch cycle, a
// machine's change, the wall-clock filing of a step, new jobs, and the
// count of idle machines.  The schedulers of sched/ implement it; the state
// holds the active one (cmState::scheduler) and asks a SchedulerMaker for
// it at the first configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "model/RecordEnv.h"
#include "util/ResourceAmount.h"

class QwCluster;
class cmJob;
class cmMachine;
class cmState;
class cmStep;

class SchedulerPort {
public:
    static constexpr int32_t HOLD_AND_DEFER = scheduler_kind::HOLD_AND_DEFER;
    static constexpr int32_t BACKFILL = scheduler_kind::BACKFILL;
    static constexpr int32_t API = scheduler_kind::API;

    virtual ~SchedulerPort() = default;

    virtual int32_t type() const = 0;
    virtual int32_t bitmap_length() const = 0;
    virtual void scheduler_init() = 0;
    virtual void do_dispatching() = 0;
    // The machine's state changed (the server path tells each change).
    virtual void inform_changes(cmMachine* machine) = 0;
    // Files the step on the wall-clock queues as the scheduler keeps them.
    virtual void manage_wallclockqueue(cmStep* step) = 0;
    // New jobs arrived (null: the state's intake filed them).
    virtual void processNewJobs(std::vector<cmJob*>* jobs) = 0;
    virtual ResourceAmount<int>& idle_machines() = 0;
    // Places the step (locked by the caller) on the candidates of the last
    // reservation gathering (the state's RESserverpath), as a reservation
    // made by job step needs it: machines gets every machine given to a
    // node, in the nodes' order.  False when it cannot be placed; a
    // scheduler that cannot place for reservations places nothing.
    virtual bool place_for_reservation(cmStep*, std::vector<cmMachine*>&) { return false; }
    // Starts a pass as the dispatch cycle starts one (the real use, the
    // torus machine's included, loaded into V0), for a choice of torus
    // resources for a reservation.  Nothing for a scheduler without passes.
    virtual void begin_reservation_pass() {}
};

// Makes the scheduler the cluster's configuration names, logging its
// choice; the daemon and the replay install theirs
// (cmState::scheduler_maker).
class SchedulerMaker {
public:
    virtual ~SchedulerMaker() = default;
    virtual SchedulerPort* make_scheduler(cmState& state, const QwCluster& cluster) = 0;
};
