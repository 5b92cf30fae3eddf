/*
 * Looks up the torus machine and a step's torus partition, giving null when the cluster
 * configuration, torus support or central state is absent.
 */
#include "torus/cmVxMachine.h"

#include "state/cmState.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/VxPartition.h"

cmVxMachine* torus_machine() {
    const QwCluster* c = QwConfig::this_cluster;
    cmState* cm = cmState::thecm;
    if (!c || !c->vx_enabled || !cm) return nullptr;
    return static_cast<cmVxMachine*>(cm->vx_machine);
}

VxPartition* torus_partition_of(cmStep* step) {
    if (!step || !torus_machine()) return nullptr;
    // A partition of another type also gives null.
    return dynamic_cast<VxPartition*>(step->torus_partition);
}
