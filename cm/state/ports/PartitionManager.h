// The torus partition manager as the state and the schedulers call it.
// The torus layer implements it; the state holds it
// (cmState::vx_part_manager, null while the torus is not scheduled).
#pragma once

#include "util/QwString.h"

class cmStep;

class PartitionManager {
public:
    virtual ~PartitionManager() = default;
    // Removes the partitions this central manager made and no longer knows.
    virtual void garbageCollector() = 0;
    // Marks the known partitions that the top dog's step lists as
    // interfering (every other mark cleared).
    virtual void setReusablePartitionTopDogInterference(cmStep* step) = 0;
    // The state of the partition with the identifier (0 free); -1 for one
    // the manager does not know.
    virtual int partitionState(const string& partition) const = 0;
};
