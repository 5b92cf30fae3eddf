// The torus part of the backfill scheduler as the scheduler and the
// dispatch call it: the torus resources at the start of a pass, the
// placement of one torus step, and its partition written and booted at
// its dispatch.  The torus layer implements it; the state holds it
// (cmState::vx_scheduling, null while the torus is not scheduled).
#pragma once

#include <vector>

#include "util/QwString.h"

class cmStep;
class VxPartition;

class TorusScheduling {
public:
    virtual ~TorusScheduling() = default;
    // The machine, its partitions and jobs loaded again, the steps tied
    // to their partitions, the busy partitions booked into V0 and the
    // reusable ones given back.
    virtual void initializeVexmeshResources() = 0;
    // Places the torus step in the current virtual space: 0 with the
    // partition in partition (one reference taken for the caller, label
    // null; the one held before released), -1 with the reasons added to
    // reasons (each text once).  whatfor 1 chooses torus resources for an
    // advance reservation.
    virtual int schedule_vexmesh(cmStep* step, VxPartition*& partition, std::vector<string>& reasons,
                                 int whatfor) = 0;
    // A partition the placement composed for the step and that has no id
    // yet gets a new one ("QW", the local time as yymmddHHMMSS, a counter
    // 01 to 99), logged with the components it uses.
    virtual void nameNewPartition(cmStep* step, VxPartition* partition) {
        (void)step;
        (void)partition;
    }
    // Torus resources for an advance reservation: the step placed in the
    // current virtual space with whatfor 1.  With saved (the partition an
    // existing reservation holds), that partition is rebuilt in the machine
    // under the step's requested partition name for this call only, so
    // that the step is tested on it.  0 with the partition (one reference
    // for the caller), -1 when there is no room, -2 when saved names a
    // component the machine does not have.
    virtual int schedule_for_reservation(cmStep* step, VxPartition* saved, VxPartition*& partition,
                                         std::vector<string>& reasons) {
        (void)saved;
        return schedule_vexmesh(step, partition, reasons, 1);
    }
    // At the step's dispatch: its partition written to the control system
    // and booted (or a kept one handed to the step's owner), the kept
    // partitions it breaks up removed.  0, or 1 with the step's message in
    // message (the step goes back to idle).
    virtual int dispatchPartition(cmStep* step, string& message) = 0;
    // The step ended: its partition kept booted for reuse or freed.
    virtual void stepEnded(cmStep* step) = 0;
    // A torus step was put into its queue (entered) or taken out of it,
    // in the state state: the torus job counts the torus query answers.
    virtual void countQueuedStep(int state, bool entered) = 0;
    // The torus part of the backfill inventory dump: partitions, BPs,
    // switches and wires with their levels, into the log.
    virtual void printVexmeshInventory() {}
};
