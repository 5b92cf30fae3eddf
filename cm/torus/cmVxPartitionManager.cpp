/*
 * Holds the registry of known partitions and turns it into bookings on the torus machine. The
 * table owns one reference to each partition; a plain vector beside it gives the machine the same
 * pointers and must change together with the table. A reload replaces the registry from the
 * bridge, and setupPartitionData then books the busy partitions as real use. Idle partitions that
 * can be used again are booked in and out of the virtual resources instead. The clean-up compares
 * the control system's list with the registry and removes the leftovers from the control system.
 */
#include "torus/cmVxPartitionManager.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "log/Debug.h"
#include "model/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "torus/cmVxManager.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t D_VX_PART = 0x20000ull;
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;
constexpr int RELOAD_STATES = 0x3e;
constexpr int EVERY_STATE = 0xff;
const char* const LOCK_NAME = "vx_part_manager.lock";

int get(rm_element_t* h, int code, void* out) { return VxManager::rm_get_data_p(h, code, out); }

}  // namespace

// The machine gets the addresses of two members of this object, so it sees later changes without
// being told. It also means the registry must not move in memory while it is attached.
cmVxPartitionManager::cmVxPartitionManager(cmVxMachine* m) : machine(m) {
    if (machine) {
        machine->registryPartitions = &machineView_;
        machine->terminatingAndAvailable = &terminatingAndAvailablePartitions;
    }
}

cmVxPartitionManager::~cmVxPartitionManager() {
    clearRegistry();
    if (machine) {
        // Each pointer is cleared just when it still leads here, so a registry attached to the
        // same machine later keeps its place.
        if (machine->registryPartitions == &machineView_) machine->registryPartitions = nullptr;
        if (machine->terminatingAndAvailable == &terminatingAndAvailablePartitions)
            machine->terminatingAndAvailable = nullptr;
    }
}

// The pointers are copied out first and released last. Giving up a reference may destroy the
// partition, and by then neither the table nor the machine's view refers to it.
void cmVxPartitionManager::clearRegistry() {
    static const char* label = "void cmVxPartitionManager::clearRegistry()";
    std::vector<cmVxPartition*> held;
    held.reserve(partitions.size());
    for (auto it = partitions.begin(); it != partitions.end(); ++it) held.push_back(it->value);
    partitions.clear();
    machineView_.clear();
    for (cmVxPartition* p : held) p->rel_ref(label);
}

// Rebuilds the view after bulk changes to the table. getPartition and removePartition change one
// entry and adjust the view themselves.
void cmVxPartitionManager::syncMachineView() {
    machineView_.clear();
    machineView_.reserve(partitions.size());
    for (auto it = partitions.begin(); it != partitions.end(); ++it) machineView_.push_back(it->value);
}

// Replaces the registry with the bridge's current list. If the list cannot be fetched, the old
// registry stays as it was; if a record fails to initialise, the ones before it remain.
VxManager::return_codes cmVxPartitionManager::loadPartitions() {
    static const char* fn = "VxManager::return_codes cmVxPartitionManager::loadPartitions()";
    dprintfx(D_VX_BRIDGE, "VX: %s begin\n", fn);
    rm_partition_list* list = nullptr;
    const int rc = VxManager::bridgeLoaded() ? VxManager::rm_get_partitions_p(RELOAD_STATES, &list) : -1;
    if (rc != 0 || !list) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        return VxManager::VX_FAIL;
    }
    // Done after the fetch has succeeded, so a bridge failure does not empty the registry.
    clearRegistry();
    int count = 0;
    // A count that cannot be read is treated like an empty list: the registry is left empty and
    // the load reports success.
    if (get(list, RM_PartListSize, &count) != 0 || count <= 0) {
        VxManager::rm_free_partition_list_p(list);
        dprintfx(D_VX_BRIDGE, "VX: %s end successfully\n", fn);
        return VxManager::VX_OK;
    }
    for (int i = 0; i < count; ++i) {
        rm_partition* record = nullptr;
        if (get(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &record) != 0 || !record) break;
        cmVxPartition* p = new cmVxPartition(machine);
        if (p->initResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: Failed to initialize partition. Stopping partition load.\n", fn);
            // No reference has been taken yet, so the object is deleted directly instead of
            // through rel_ref.
            delete p;
            VxManager::rm_free_partition_list_p(list);
            // Partitions from earlier records are already in the table, so the view must be
            // rebuilt on this way out too.
            syncMachineView();
            return VxManager::VX_FAIL;
        }
        p->get_ref(fn);
        // For an id that occurs twice the later record wins. The old pointer is read before insert
        // can overwrite the slot, and its reference is given up once the table no longer holds it.
        if (cmVxPartition** old = partitions.find(p->id)) {
            cmVxPartition* replaced = *old;
            partitions.insert(p->id, p);
            replaced->rel_ref(fn);
        } else {
            partitions.insert(p->id, p);
        }
    }
    VxManager::rm_free_partition_list_p(list);
    syncMachineView();
    dprintfx(D_VX_BRIDGE, "VX: %s end successfully\n", fn);
    return VxManager::VX_OK;
}

cmVxPartition* cmVxPartitionManager::findPartition(const string& id) const {
    cmVxPartition* const* found = const_cast<Hashtable<string, cmVxPartition*>&>(partitions).find(id);
    return found ? *found : nullptr;
}

// Does not return null: an unknown id gets a new partition with just its id set, which the
// registry then owns. Use findPartition to ask without creating an entry.
cmVxPartition* cmVxPartitionManager::getPartition(const string& id) {
    if (cmVxPartition* p = findPartition(id)) return p;
    cmVxPartition* p = new cmVxPartition(machine);
    p->id = id;
    p->get_ref("cmVxPartition* cmVxPartitionManager::getPartition(const string&)");
    partitions.insert(id, p);
    machineView_.push_back(p);
    return p;
}

// Returns 1 when the partition was there and 0 when not. The reference goes last, after the table
// and the view have dropped the pointer.
int cmVxPartitionManager::removePartition(const string& id) {
    cmVxPartition* p = findPartition(id);
    if (!p) return 0;
    partitions.remove(id);
    machineView_.erase(std::remove(machineView_.begin(), machineView_.end(), p), machineView_.end());
    p->rel_ref("int cmVxPartitionManager::removePartition(const string&)");
    return 1;
}

// Fills the target machine's list with new objects and leaves the registry alone. An empty list of
// names adds nothing and still succeeds.
VxManager::return_codes cmVxPartitionManager::loadPartitions(VxMachine* target, Vector<string>& names) const {
    static const char* fn = "VxManager::return_codes cmVxPartitionManager::loadPartitions(VxMachine*, Vector<string>&)";
    if (!target) return VxManager::VX_FAIL;
    // Just the first name is compared, in any letter case; names after "all" are ignored.
    if (names.size() > 0 && strcasecmp(names[0].chars(), "all") == 0) {
        rm_partition_list* list = nullptr;
        const int rc = VxManager::bridgeLoaded() ? VxManager::rm_get_partitions_p(EVERY_STATE, &list) : -1;
        if (rc != 0 || !list) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
                     fn, rc);
            return VxManager::VX_FAIL;
        }
        int count = 0;
        if (get(list, RM_PartListSize, &count) != 0) count = 0;
        for (int i = 0; i < count; ++i) {
            rm_partition* record = nullptr;
            if (get(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &record) != 0 || !record) break;
            cmVxPartition* p = new cmVxPartition(machine);
            if (p->initResources(record) != 0) {
                dprintfx(D_ALWAYS, "VX: ERROR - Failed to initialize partition\n");
                delete p;
                // A record that fails is skipped and the listing goes on, while the registry's own
                // load stops at the first such record.
                continue;
            }
            target->partitionList.append(p);
        }
        VxManager::rm_free_partition_list_p(list);
        return VxManager::VX_OK;
    }
    for (int i = 0; i < names.size(); ++i) {
        cmVxPartition* p = new cmVxPartition(machine);
        p->id = names[i];
        // Each named partition is loaded on its own by id. One that cannot be loaded is left out
        // of the result without changing the return value.
        if (p->loadResources() != 0) {
            delete p;
            continue;
        }
        target->partitionList.append(p);
    }
    return VxManager::VX_OK;
}

// Starts the requirements from zero, adds up the busy partitions, and takes the sum off the real
// resources in one step.
int cmVxPartitionManager::setupPartitionData(cmVxManager* manager) {
    if (!machine) return 0;
    machine->initializeRequirementsOnResources(nullptr);
    for (cmVxPartition* p : machineView_) {
        // Relies on the order of the state enumeration: the states from CONFIGURING through NAV
        // count as busy. A partition with a step is busy in any state.
        const bool busy = (p->state >= VX_PARTITION_CONFIGURING && p->state <= VX_PARTITION_NAV) || p->step;
        // A partition whose step is still starting is not booked here, even when its state is
        // busy.
        if (busy && (!p->step || !p->step->starting)) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_VX_BRIDGE, "VX: -R(vx_part=%s)\n", p->id.chars());
        }
        if (manager) {
            string job = manager->partitionToJob(p->id);
            // An empty answer leaves the previous bridgeJob in place. This field matters later,
            // since isReusable refuses a partition that has one.
            if (job.length() > 0) p->bridgeJob = job;
        }
    }
    machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
    return 0;
}

// ---- reuse ----

bool cmVxPartitionManager::isReusable(const cmVxPartition* p) {
    // All of these must hold: ready, no job known from the bridge, created by us, no step of ours,
    // and available.
    return p && p->state == VX_PARTITION_READY && p->bridgeJob.length() == 0 && p->createdByUs && !p->step &&
           p->available;
}

// Appends the reusable partitions to out with the torus ones first. Entries already in out are not
// touched, and the order within the two groups is not kept.
void cmVxPartitionManager::getReusablePartitions(std::vector<cmVxPartition*>& out) {
    const size_t start = out.size();
    for (cmVxPartition* p : machineView_)
        if (isReusable(p)) out.push_back(p);
    // With fewer than two new entries there is nothing to arrange, and out.size() - 1 below cannot
    // wrap around for an empty list.
    if (out.size() - start < 2) return;
    size_t lo = start, hi = out.size() - 1;
    // Two indexes close in from both ends and swap misplaced pairs. Mesh, torus, mesh, torus swaps
    // the first and last entries and becomes torus, torus, mesh, mesh.
    while (lo < hi) {
        while (lo < hi && out[lo]->connection == VX_TORUS) ++lo;
        while (lo < hi && out[hi]->connection != VX_TORUS) --hi;
        if (lo < hi) std::swap(out[lo], out[hi]);
    }
}

void cmVxPartitionManager::setReusablePartitionTopDogInterference(cmStep* topDog) {
    // The marks of the previous top dog are cleared first, so passing null simply removes them.
    // Ids that are no longer in the registry are passed over.
    for (cmVxPartition* p : machineView_) p->topDogInterference = false;
    if (!topDog) return;
    for (const string& id : topDog->sched().interfering_partitions)
        if (cmVxPartition* p = findPartition(id)) p->topDogInterference = true;
}

// Adds or subtracts the reusable partitions in the virtual resources. The split depends on the
// top-dog marks and the virtual space bounds, so these must be the same for an increase and the
// decrease that undoes it.
void cmVxPartitionManager::moveVirtualByReusablePartitions(bool increase) {
    if (!machine) return;
    VirtualSpaces* vs = virtual_spaces();
    // Two separate moves are needed just when the current space is 0 and a later interfering space
    // exists. Otherwise the partitions go together in one move.
    const bool split = vs->currentVirtualSpace == 0 && vs->lastInterferingVirtualSpace > 0;
    std::vector<cmVxPartition*> reusable;
    getReusablePartitions(reusable);
    if (reusable.empty()) return;
    const char* sign = increase ? "+" : "-";
    auto move = [&] {
        if (increase)
            machine->increaseVirtualResourcesByRequirements(nullptr);
        else
            machine->decreaseVirtualResourcesByRequirements(nullptr);
    };
    std::vector<cmVxPartition*> skipped;
    machine->initializeRequirementsOnResources(nullptr);
    for (cmVxPartition* p : reusable) {
        if (split && p->topDogInterference) {
            skipped.push_back(p);
            continue;
        }
        machine->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_VX_PART, "VX: %sV(%s) (reusable)\n", sign, p->id.chars());
    }
    move();
    if (split && !skipped.empty()) {
        // The first group has already been moved, so the sums restart from zero; otherwise it
        // would be counted twice.
        machine->initializeRequirementsOnResources(nullptr);
        for (cmVxPartition* p : skipped) {
            machine->increaseRequirementsOnResourcesBy(p);
            dprintfx(D_VX_PART, "VX: %sV(%s) (reusable, interferes with top-dog)\n", sign, p->id.chars());
        }
        const int last = vs->lastInterferingVirtualSpace;
        // The move takes no range argument, so the shared upper bound is lowered for this one call
        // and restored after it. With bounds 0 and 3, the first group moves under 0 to 3 and the
        // interfering group under 0 to 0.
        vs->lastInterferingVirtualSpace = vs->currentVirtualSpace;
        move();
        vs->lastInterferingVirtualSpace = last;
    }
}

void cmVxPartitionManager::increaseVirtualByReusablePartitions() { moveVirtualByReusablePartitions(true); }

void cmVxPartitionManager::decreaseVirtualByReusablePartitions() { moveVirtualByReusablePartitions(false); }

// Empty ids and ids already present are logged and refused, so the list holds no duplicates.
void cmVxPartitionManager::addTerminatingAndAvailablePartition(const string& id) {
    if (id.length() == 0) {
        dprintfx(D_VX_PART, "VX: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
        return;
    }
    if (isOnTerminatingAndAvailablePartitions(id)) {
        dprintfx(D_VX_PART, "VX: partition \"%s\" is already on terminatingAndAvailablePartitions list\n", id.chars());
        return;
    }
    terminatingAndAvailablePartitions.push_back(id);
    dprintfx(D_VX_PART, "VX: partition \"%s\" added to terminatingAndAvailablePartitions list\n", id.chars());
}

bool cmVxPartitionManager::isOnTerminatingAndAvailablePartitions(const string& id) const {
    return std::find(terminatingAndAvailablePartitions.begin(), terminatingAndAvailablePartitions.end(), id) !=
           terminatingAndAvailablePartitions.end();
}

// Keeps the ids whose partition is known, not free and not yet reusable. The others have finished
// terminating or have left the registry.
void cmVxPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<string> kept;
    for (const string& id : terminatingAndAvailablePartitions) {
        cmVxPartition* p = findPartition(id);
        if (p && p->state != VX_PARTITION_FREE && !isReusable(p)) {
            kept.push_back(id);
        } else {
            dprintfx(D_VX_PART, "VX: partition \"%s\" removed from terminatingAndAvailablePartitions list\n",
                     id.chars());
        }
    }
    // Swapping replaces the contents but not the vector object, so the address given to the
    // machine in the constructor stays good.
    terminatingAndAvailablePartitions.swap(kept);
}

// ---- clean-up ----

void cmVxPartitionManager::garbageCollector() {
    // Removes partitions from the control system when they carry our description, are free or in
    // error, and are missing from the registry. The registry itself is not changed.
    static const char* fn = "void cmVxPartitionManager::garbageCollector()";
    dprintfx(D_VX_PART, "VX: Starting vexmesh partition cleanup\n");
    Thread::loseControl();
    rm_partition_list* list = nullptr;
    const int rc = VxManager::bridgeLoaded() ? VxManager::rm_get_partitions_p(EVERY_STATE, &list) : -1;
    if (rc != 0 || !list) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        return;
    }
    int removed = 0;
    int count = 0;
    // An unreadable count becomes 0, so nothing is removed on doubtful data.
    if (get(list, RM_PartListSize, &count) != 0) count = 0;
    for (int i = 0; i < count; ++i) {
        rm_partition* record = nullptr;
        if (get(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &record) != 0 || !record) break;
        char* id = nullptr;
        char* descr = nullptr;
        int raw_state = -1;
        // The reads stop at the first failure, which leaves the later pointers null. Such a record
        // is not considered for removal.
        const bool read = get(record, RM_PartitionID, &id) == 0 && get(record, RM_PartitionState, &raw_state) == 0 &&
                          get(record, RM_PartitionDescription, &descr) == 0 && id && descr;
        if (read && std::strcmp(descr, cmVxPartition::OWN_DESCRIPTION) == 0 &&
            (raw_state == RM_PARTITION_FREE || raw_state == RM_PARTITION_ERROR)) {
            // Locked for the lookup alone, so other threads can use the registry while the bridge
            // removes a partition. Just a yes or no is kept, because the pointer could go stale
            // once the lock is released.
            read_lock(lock, fn, LOCK_NAME);
            const bool known = findPartition(string(id)) != nullptr;
            release_lock(lock, fn, LOCK_NAME);
            if (!known) {
                const int r = VxManager::rm_remove_partition_p(id);
                if (r != 0) {
                    dprintfx(D_ALWAYS, "VX: ERROR - failed to remove partition %s (rc=%d)\n", id, r);
                } else {
                    dprintfx(D_VX_PART, "VX: partition %s removed\n", id);
                    ++removed;
                }
            }
        }
        // Runs for each record that was fetched, whether or not it was removed, since the strings
        // belong to the caller.
        std::free(id);
        std::free(descr);
    }
    VxManager::rm_free_partition_list_p(list);
    dprintfx(D_VX_PART, "VX: Partition cleanup completed, %d partitions removed.\n", removed);
}

// An unknown partition gives -1. No lock is taken here, so the caller must keep the registry from
// changing during the call.
int cmVxPartitionManager::partitionState(const string& partition) const {
    const cmVxPartition* p = findPartition(partition);
    return p ? static_cast<int>(p->state) : -1;
}
