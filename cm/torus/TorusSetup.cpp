/*
 * Builds the torus objects of a state on first use and later passes configured settings to their
 * scheduling part. Setup makes two machines, ties the registry and the scheduling part to the
 * first, files all five objects under a lock, publishes them on the state and then loads the
 * bridge. Settings travel through the pointer that setup left on the state, so they take effect
 * only after it has run.
 */
#include "torus/TorusSetup.h"

#include <mutex>
#include <vector>

#include "log/Debug.h"
#include "state/cmState.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"
#include "torus/VxScheduling.h"

namespace {

// Every torus record made for a state: never deleted (the timers and the
// negotiator thread may still reach them while the process ends), and kept
// reachable from here.
struct TorusRecords {
    cmVxManager* manager;
    cmVxMachine* scheduling;
    cmVxMachine* query;
    cmVxPartitionManager* registry;
    cmVxScheduling* scheduling_part;
};
std::mutex records_lock;
// Called with records_lock held. The vector itself is on the heap, so no static destructor empties
// it at exit.
std::vector<TorusRecords>& made() {
    static std::vector<TorusRecords>* records = new std::vector<TorusRecords>;
    return *records;
}

}  // namespace

bool setup_torus_support(cmState& st) {
    if (!st.vx_manager) {
        TorusRecords r;
        r.manager = new cmVxManager(true);
        r.scheduling = new cmVxMachine;
        r.query = new cmVxMachine;
        r.registry = new cmVxPartitionManager(r.scheduling);
        r.scheduling_part = new cmVxScheduling(&st, r.manager, r.scheduling, r.registry);
        {
            std::lock_guard<std::mutex> g(records_lock);
            made().push_back(r);
        }
        st.vx_manager = r.manager;
        st.vx_machine = r.scheduling;
        st.vx_query_machine = r.query;
        st.vx_part_manager = r.registry;
        st.vx_scheduling = r.scheduling_part;
        const int rc = VxManager::initializeVx(r.scheduling);
        // Copied after initializeVx, which is given only the scheduling machine.
        r.query->machineId = r.scheduling->machineId;
        if (rc != 0) dprintfx(D_ALWAYS, "VX: the torus support is not active: the control system's bridge did not load\n");
    }
    // A repeat call skips the creation and does not try the bridge again.
    return VxManager::bridgeLoaded();
}

void set_torus_settings(cmState& st, bool partition_boot, int min_partition_size) {
    auto* scheduling = dynamic_cast<cmVxScheduling*>(st.vx_scheduling);
    if (!scheduling) return;
    if (scheduling->partitionBoot != partition_boot || scheduling->minPartitionSize != min_partition_size)
        dprintfx(D_FULLDEBUG, "VX: partitions are %sbooted by the scheduler; the smallest partition made is %d c-nodes\n",
                 partition_boot ? "" : "not ", min_partition_size);
    scheduling->partitionBoot = partition_boot;
    scheduling->minPartitionSize = min_partition_size;
}
