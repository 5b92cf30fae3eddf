// The torus machine as the preemption tracker and the preemption keep test
// reach it: its levels are moved by a torus step's partition, like a
// machine's amounts by a step's usage.
//
// The torus machine model (base partitions, switches, wires, node cards)
// is not built yet: the central manager holds no torus machine
// (cmState::vx_machine stays null), so none of these is reached, and they
// keep no levels.  torus_machine() is the one way in.
#pragma once

#include "thread/Semaphore.h"

class VxPartition;
class cmStep;

class cmVxMachine {
public:
    // "vx_machine.lock": guards the torus levels.
    Semaphore lock{1, 0};

    void initializeVirtualResourcesFromVirtualSpace(int) {}
    void initializeRequirementsOnResources(VxPartition*) {}
    void increaseRequirementsOnResourcesBy(VxPartition*) {}
    void decreaseRequirementsOnResourcesBy(VxPartition*) {}
    void increaseVirtualResourcesByRequirements(VxPartition*) {}
    void decreaseVirtualResourcesByRequirements(VxPartition*) {}
    void decreaseRealResourcesByRequirements(cmStep*, VxPartition*) {}
    // 0 when the partition's hardware is free beside the collected needs.
    int test_schedule_with_requirements(cmStep*, VxPartition*, bool, int, bool) { return 0; }
};

// The central manager's torus machine when the cluster schedules the
// torus (VEXMESH_SUPPORT) and holds one; null otherwise.
cmVxMachine* torus_machine();
// The step's torus partition when there is a torus machine; null
// otherwise, or when the step has no partition.
VxPartition* torus_partition_of(cmStep* step);
