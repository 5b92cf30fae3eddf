// The torus partition manager of the central manager, as far as the
// central manager's timers reach it.
#pragma once

#include "state/ports/PartitionManager.h"
#include "util/QwString.h"

class cmStep;

class cmVxPartitionManager : public PartitionManager {
public:
    // Removes the partitions this central manager made and no longer
    // knows.  The torus machine is not managed yet: there is nothing to
    // remove.
    void garbageCollector() override {}
    // Marks the known partitions that the top dog's step lists as
    // interfering (every other mark cleared).  No partition is known yet.
    void setReusablePartitionTopDogInterference(cmStep*) override {}
    // The state of the partition with the identifier (0 free); -1 for one
    // the manager does not know, which is every one yet.
    int partitionState(const string&) const override { return -1; }
};
