// The central manager's registry of the torus partitions in the control
// system's database, reloaded from the bridge at every torus pass, with the
// reuse of the partitions the central manager booted and its clean-up of
// the partitions it made and no longer knows.
#pragma once

#include <vector>

#include "model/cmVxMachine.h"
#include "state/ports/PartitionManager.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/QwString.h"
#include "vx/VxManager.h"

class cmStep;
class cmVxManager;

class cmVxPartitionManager : public PartitionManager {
public:
    // The registry resolves partitions against the scheduling machine and
    // binds itself to the machine's whole-machine level operations.
    explicit cmVxPartitionManager(cmVxMachine* m);
    ~cmVxPartitionManager() override;
    cmVxPartitionManager(const cmVxPartitionManager&) = delete;
    cmVxPartitionManager& operator=(const cmVxPartitionManager&) = delete;

    // "vx_part_manager.lock".
    Semaphore lock{1, 0};
    cmVxMachine* machine;
    Hashtable<string, cmVxPartition*> partitions{19};
    std::vector<string> terminatingAndAvailablePartitions;

    // Reloads the registry from the bridge: 0, or 1 when the list cannot be
    // read (the registry keeps what it had) or a partition cannot be filled
    // (the registry keeps those filled before it).  Lock held for write.
    VxManager::return_codes loadPartitions();
    // The registered partition, or a new empty one registered under the id
    // for the caller to load.  Lock held for write.
    cmVxPartition* getPartition(const string& id);
    // The registered partition or null; no bridge call.
    cmVxPartition* findPartition(const string& id) const;
    // 1 when the id was registered (its reference released), else 0.
    int removePartition(const string& id);
    // The torus query: the named partitions ("all" in any case: every one
    // the bridge has) appended to the target's partition list; a partition
    // that cannot be read is left out.  0, or 1 when the list read fails.
    VxManager::return_codes loadPartitions(VxMachine* target, Vector<string>& names) const;
    // Books the busy partitions into the levels and copies their bridge
    // jobs; always 0.  Lock held for write.
    int setupPartitionData(cmVxManager* manager);

    // Reuse.
    void getReusablePartitions(std::vector<cmVxPartition*>& out);
    void setReusablePartitionTopDogInterference(cmStep* topDog) override;
    void increaseVirtualByReusablePartitions();
    void decreaseVirtualByReusablePartitions();
    void addTerminatingAndAvailablePartition(const string& id);
    void reinitTerminatingAndAvailablePartitions();
    bool isOnTerminatingAndAvailablePartitions(const string& id) const;

    // Removes the free or failed partitions this central manager wrote that
    // the registry does not have.  Takes the registry's lock itself.
    void garbageCollector() override;
    // The registered partition's state (0 free); -1 for an unknown id.
    int partitionState(const string& partition) const override;

    // Whether a partition is reusable: booted, no bridge job, ours, no step,
    // still available.
    static bool isReusable(const cmVxPartition* p);

private:
    // Releases every registered partition and empties the table.
    void clearRegistry();
    // Rebuilds the machine's view of the registered partitions.
    void syncMachineView();
    // Gives back (increase) or takes (decrease) the reusable partitions'
    // components in the evaluation window.
    void moveVirtualByReusablePartitions(bool increase);

    std::vector<cmVxPartition*> machineView_;
};
