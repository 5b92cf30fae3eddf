// The torus partition manager of the central manager, as far as the
// central manager's timers reach it.
#pragma once

class cmVxPartitionManager {
public:
    // Removes the partitions this central manager made and no longer
    // knows.  The torus machine is not managed yet: there is nothing to
    // remove.
    void garbageCollector() {}
};
