// The central manager's interval timers.  Each is built stopped; the
// configuration sets the intervals (milliseconds).
#pragma once

#include "model/ScanSteps.h"
#include "state/StateOwned.h"
#include "thread/Timer.h"

class cmStep;

// Logs the connection and transaction totals over all machines.
class ShowThreadCount : public IntervalTimer, public StateOwned {
public:
    ~ShowThreadCount() override;
    void IntervalAction() override;
};

// Machine monitoring: machines that stopped reporting are taken down
// (cm::monitor_machines with the interval in whole seconds).
class MonitorMachines : public IntervalTimer, public StateOwned {
public:
    ~MonitorMachines() override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

// SYSPRIO recalculation of the queued steps: the steps whose SYSPRIO
// changed are collected first and only those are filed again.
class Rebalance : public ScanSteps, public IntervalTimer, public StateOwned {
public:
    ~Rebalance() override;
    // 0 for a step whose state keeps it out of the priority queues; while
    // collecting (compute flag 1) also 0 for a step whose SYSPRIO is
    // unchanged.
    int check_step(cmStep* step) override;
    // Files the step again under its new SYSPRIO.  The caller holds
    // "Update Queues".
    void process_step(cmStep* step) override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;

    // 1 while steps are being collected, else 0.
    int compute = 0;
};

// The fair-share table written to the central manager's save file
// (cmState::fair_share_save_path) through the fair-share port.
class FairShareSave : public IntervalTimer, public StateOwned {
public:
    ~FairShareSave() override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

// Garbage collection of torus partitions, while torus support is active.
class CleanVxPartitions : public IntervalTimer, public StateOwned {
public:
    ~CleanVxPartitions() override;
    void IntervalAction() override;
};
