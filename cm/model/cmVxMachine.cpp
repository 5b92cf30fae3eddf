#include "model/cmVxMachine.h"

#include "model/RecordEnv.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/VxPartition.h"

cmVxMachine* torus_machine() {
    const QwCluster* c = QwConfig::this_cluster;
    RecordQueries* q = record_env().queries;
    if (!c || !c->vx_enabled || !q) return nullptr;
    return q->torus_machine();
}

VxPartition* torus_partition_of(cmStep* step) {
    if (!step || !torus_machine()) return nullptr;
    return dynamic_cast<VxPartition*>(step->torus_partition);
}
