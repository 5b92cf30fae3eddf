// The central manager's interval timers.  Each is built stopped; the
// configuration sets the intervals (milliseconds).
#pragma once

#include "ScanSteps.h"
#include "thread/Timer.h"

// Logs the connection and transaction totals over all machines.
class ShowThreadCount : public IntervalTimer {
public:
    ~ShowThreadCount() override;
    void IntervalAction() override;
};

// Machine monitoring: machines that stopped reporting are taken down.
class MonitorMachines : public IntervalTimer {
public:
    ~MonitorMachines() override;
    void IntervalAction() override;
};

// One machine-monitoring pass; interval (seconds) is the staleness
// threshold.
void monitor_machines(int interval);

// SYSPRIO recalculation of the queued steps.
class Rebalance : public ScanSteps, public IntervalTimer {
public:
    ~Rebalance() override;
    void IntervalAction() override;
};

// Garbage collection of torus partitions, while torus support is active.
class CleanVxPartitions : public IntervalTimer {
public:
    ~CleanVxPartitions() override;
    void IntervalAction() override;
};
