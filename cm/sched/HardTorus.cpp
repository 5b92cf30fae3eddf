// The torus placement entry of the backfill scheduler and the torus part
// of a pass's start; the placement itself is the torus layer's
// (state/ports/TorusScheduling.h).
#include <vector>

#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/cmStep.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/Scheduler.h"
#include "state/cmState.h"
#include "state/ports/TorusScheduling.h"
#include "vx/VxRecords.h"

// Returns -1 and leaves acc alone when the cluster has no torus ready for use; otherwise the
// result is whatever the torus layer returns. Each refusal goes both to the log and to
// SchedulingReasons, from which the job query's text is built.
int Hard::schedule_vexmesh(cmStep* step, Accumulator* acc, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_vexmesh: Entered\n");
    const char* id = step->id().chars();
    cmState* c = state();
    QwCluster* cl = c ? c->cluster() : nullptr;
    if (!cl || !cl->vx_enabled) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh(%s) - No resource available. Vexmesh is not configured.\n", id);
        SchedulingReasons::add(string("No resource available. Vexmesh is not configured.\n"));
        dprintfx(D_PERF_DETAIL, "schedule_vexmesh: Exiting(%d)\n", __LINE__);
        return -1;
    }
    if (!cl->vx_active || !c->vx_scheduling) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh(%s) - No resource available. Vexmesh is configured but not active.\n",
                 id);
        SchedulingReasons::add(string("No resource available. Vexmesh is configured but not active.\n"));
        return -1;
    }
    std::vector<string> reasons;
    VxPartition* partition = acc->partition;
    // The partition is handed over as an argument, and the accumulator does not point to it while
    // the torus layer works. The same pointer is put back whatever the result.
    acc->partition = nullptr;
    const int result = c->vx_scheduling->schedule_vexmesh(step, partition, reasons, whatfor);
    acc->partition = partition;
    // The reasons are published on success as well as on failure; the result is not consulted.
    for (const string& r : reasons) SchedulingReasons::add(r);
    dprintfx(D_PERF_DETAIL, "schedule_vexmesh: Exiting(%d)\n", __LINE__);
    return result;
}

void Hard::initializeVexmeshResources() {
    cmState* c = state();
    QwCluster* cl = c ? c->cluster() : nullptr;
    // A missing state or cluster counts as torus disabled and returns silently. Enabled without a
    // scheduling object is logged, and the pass goes on.
    if (!cl || !cl->vx_enabled) return;
    if (!c->vx_scheduling) {
        dprintfx(D_ALWAYS, "VX: ERROR - Vexmesh is enabled but not configured properly.\n");
        return;
    }
    c->vx_scheduling->initializeVexmeshResources();
}
