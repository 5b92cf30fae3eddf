#include "IntervalTimers.h"

#include "log/Debug.h"
#include "model/Machine.h"
#include "model/TransActionCounter.h"
#include "thread/LockTrace.h"
#include "util/BTree.h"
#include "util/SimpleVector.h"

ShowThreadCount::~ShowThreadCount() {
    update_interval(0);
    wait_till_inactive();
}

void ShowThreadCount::IntervalAction() {
    static const char* const who = "virtual void ShowThreadCount::IntervalAction()";
    TransActionCounter total;
    read_lock(Machine::MachineSync, who, "MachineSync");
    SimpleVector<BT_Path::PList> path(0, 5);
    for (void* e = Machine::machineNamePath.locate_first(path); e; e = Machine::machineNamePath.locate_next(path)) {
        total.accumData(static_cast<Machine*>(e)->transaction_counter());
    }
    release_lock(Machine::MachineSync, who, "MachineSync");
    dprintfx(D_ALWAYS, "Total Connections = %d.\n", total.getCount(TransActionCounter::CONNECTIONS));
    dprintfx(D_ALWAYS, "Failed Connections = %d.\n", total.getCount(TransActionCounter::FAILED_CONNECTIONS));
    dprintfx(D_ALWAYS, "Total Out Transactions = %d.\n", total.getCount(TransActionCounter::OUTBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Failed Out Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Total In Transactions = %d.\n", total.getCount(TransActionCounter::INBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Failed In Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_INBOUND_TRANSACTIONS));
}

MonitorMachines::~MonitorMachines() {
    update_interval(0);
    wait_till_inactive();
}

// Machine monitoring belongs to the machine records; nothing is checked yet.
void MonitorMachines::IntervalAction() {}

Rebalance::~Rebalance() {
    update_interval(0);
    wait_till_inactive();
}

// The recalculation belongs to the step queues; nothing is recomputed yet.
void Rebalance::IntervalAction() {}

CleanVxPartitions::~CleanVxPartitions() {
    update_interval(0);
    wait_till_inactive();
}

// Torus partitions are not managed yet.
void CleanVxPartitions::IntervalAction() {}
