/*
 * Opens the bridge library at run time and publishes its functions through static pointers shared
 * by the whole process. initializeVx fills the pointers and unloadBridge clears them; load_lock_
 * keeps the two from overlapping, and a non-null handle_ means that the pointers are set. Code
 * that calls through a pointer needs a successful initializeVx first, because before that, and
 * again after unloadBridge, the pointers are null.
 */
#include "vx/VxManager.h"

#include <dlfcn.h>

#include <cstdlib>

#include "log/Debug.h"
#include "vx/VxRecords.h"

// Consulted only when a load takes place and the environment names no library, so a change made
// while a bridge is loaded has no effect until unloadBridge and another initializeVx.
string VxManager::bridge_library = "libvxbridge.so";
std::mutex VxManager::load_lock_;
void* VxManager::handle_ = nullptr;

// Adding a bridge function takes four matching edits: the declaration in the class, the null
// definition here, the reset in unloadBridge and the entry in the table of initializeVx.
int (*VxManager::rm_get_VX_p)(rm_VXA**) = nullptr;
int (*VxManager::rm_free_VX_p)(rm_VXA*) = nullptr;
int (*VxManager::rm_get_data_p)(rm_element_t*, int, void*) = nullptr;
int (*VxManager::rm_set_data_p)(rm_element_t*, int, void*) = nullptr;
int (*VxManager::rm_get_partitions_p)(int, rm_partition_list**) = nullptr;
int (*VxManager::rm_get_partition_p)(const char*, rm_partition**) = nullptr;
int (*VxManager::rm_new_partition_p)(rm_partition**) = nullptr;
int (*VxManager::rm_new_BP_p)(rm_BP**) = nullptr;
int (*VxManager::rm_new_nodecard_p)(rm_nodecard**) = nullptr;
int (*VxManager::rm_new_switch_p)(rm_switch**) = nullptr;
int (*VxManager::rm_add_partition_p)(rm_partition*) = nullptr;
int (*VxManager::rm_remove_partition_p)(const char*) = nullptr;
int (*VxManager::pm_create_partition_p)(const char*) = nullptr;
int (*VxManager::pm_destroy_partition_p)(const char*) = nullptr;
int (*VxManager::rm_add_part_user_p)(const char*, const char*) = nullptr;
int (*VxManager::rm_remove_part_user_p)(const char*, const char*) = nullptr;
int (*VxManager::rm_get_nodecards_p)(const char*, rm_nodecard_list**) = nullptr;
int (*VxManager::rm_get_jobs_p)(int, rm_job_list**) = nullptr;
int (*VxManager::setSayMessageParams_p)(FILE*, int) = nullptr;
int (*VxManager::rm_free_partition_list_p)(rm_partition_list*) = nullptr;
int (*VxManager::rm_free_partition_p)(rm_partition*) = nullptr;
int (*VxManager::rm_free_nodecard_list_p)(rm_nodecard_list*) = nullptr;
int (*VxManager::rm_free_BP_p)(rm_BP*) = nullptr;
int (*VxManager::rm_free_nodecard_p)(rm_nodecard*) = nullptr;
int (*VxManager::rm_free_switch_p)(rm_switch*) = nullptr;
int (*VxManager::rm_free_job_list_p)(rm_job_list*) = nullptr;

namespace {

// Pairs an exported symbol name with the address of the static pointer that receives it.
struct Entry {
    const char* name;
    void** slot;
};

// Drops the signature of a function pointer so that one table can hold slots of different types.
// The compiler therefore cannot notice a name paired with the wrong slot.
template <class F>
void** slot_of(F& f) {
    return reinterpret_cast<void**>(&f);
}

}  // namespace

// The mutex is not recursive: code that already holds load_lock_, as initializeVx does, has to
// test handle_ directly instead of calling this.
bool VxManager::bridgeLoaded() {
    std::lock_guard<std::mutex> guard(load_lock_);
    return handle_ != nullptr;
}

// The lock covers loading and unloading, not calls made through the pointers, so callers must be
// done with the bridge before this runs. With nothing loaded it only writes nulls again.
void VxManager::unloadBridge() {
    std::lock_guard<std::mutex> guard(load_lock_);
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    // Every function of the closed library is gone, not only the first.
    rm_get_VX_p = nullptr;
    rm_free_VX_p = nullptr;
    rm_get_data_p = nullptr;
    rm_set_data_p = nullptr;
    rm_get_partitions_p = nullptr;
    rm_get_partition_p = nullptr;
    rm_new_partition_p = nullptr;
    rm_new_BP_p = nullptr;
    rm_new_nodecard_p = nullptr;
    rm_new_switch_p = nullptr;
    rm_add_partition_p = nullptr;
    rm_remove_partition_p = nullptr;
    pm_create_partition_p = nullptr;
    pm_destroy_partition_p = nullptr;
    rm_add_part_user_p = nullptr;
    rm_remove_part_user_p = nullptr;
    rm_get_nodecards_p = nullptr;
    rm_get_jobs_p = nullptr;
    setSayMessageParams_p = nullptr;
    rm_free_partition_list_p = nullptr;
    rm_free_partition_p = nullptr;
    rm_free_nodecard_list_p = nullptr;
    rm_free_BP_p = nullptr;
    rm_free_nodecard_p = nullptr;
    rm_free_switch_p = nullptr;
    rm_free_job_list_p = nullptr;
}

// The lock is held from the test of handle_ to the end, so of two threads arriving together one
// loads and the other finds the work done.
int VxManager::initializeVx(VxMachine* machine) {
    std::lock_guard<std::mutex> guard(load_lock_);
    if (!handle_) {
        const char* env = std::getenv("QW_VX_BRIDGE_LIBRARY");
        // A variable that is set but empty counts as unset.
        string path = (env && *env) ? string(env) : bridge_library;
        // RTLD_NOW makes unresolved functions fail here instead of at some later call; RTLD_LOCAL
        // keeps the bridge's symbols from resolving references in libraries loaded afterwards.
        void* h = dlopen(path.chars(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            // dlerror may return null, which must not reach the %s below.
            const char* why = dlerror();
            dprintfx(D_ALWAYS, "VX: ERROR - cannot load the bridge library %s: %s\n", path.chars(),
                     why ? why : "unknown error");
            return VX_FAIL;
        }
        const Entry entries[] = {
            {"rm_get_VX", slot_of(rm_get_VX_p)},
            {"rm_free_VX", slot_of(rm_free_VX_p)},
            {"rm_get_data", slot_of(rm_get_data_p)},
            {"rm_set_data", slot_of(rm_set_data_p)},
            {"rm_get_partitions", slot_of(rm_get_partitions_p)},
            {"rm_get_partition", slot_of(rm_get_partition_p)},
            {"rm_new_partition", slot_of(rm_new_partition_p)},
            {"rm_new_BP", slot_of(rm_new_BP_p)},
            {"rm_new_nodecard", slot_of(rm_new_nodecard_p)},
            {"rm_new_switch", slot_of(rm_new_switch_p)},
            {"rm_add_partition", slot_of(rm_add_partition_p)},
            {"rm_remove_partition", slot_of(rm_remove_partition_p)},
            {"pm_create_partition", slot_of(pm_create_partition_p)},
            {"pm_destroy_partition", slot_of(pm_destroy_partition_p)},
            {"rm_add_part_user", slot_of(rm_add_part_user_p)},
            {"rm_remove_part_user", slot_of(rm_remove_part_user_p)},
            {"rm_get_nodecards", slot_of(rm_get_nodecards_p)},
            {"rm_get_jobs", slot_of(rm_get_jobs_p)},
            {"setSayMessageParams", slot_of(setSayMessageParams_p)},
            {"rm_free_partition_list", slot_of(rm_free_partition_list_p)},
            {"rm_free_partition", slot_of(rm_free_partition_p)},
            {"rm_free_nodecard_list", slot_of(rm_free_nodecard_list_p)},
            {"rm_free_BP", slot_of(rm_free_BP_p)},
            {"rm_free_nodecard", slot_of(rm_free_nodecard_p)},
            {"rm_free_switch", slot_of(rm_free_switch_p)},
            {"rm_free_job_list", slot_of(rm_free_job_list_p)},
        };
        // Addresses are collected here first and copied to the slots only when the whole table has
        // resolved. If the fifth name, rm_get_partitions, is absent, found[0] to found[3] are
        // filled but no static pointer has changed.
        void* found[sizeof entries / sizeof entries[0]];
        size_t i = 0;
        for (const Entry& e : entries) {
            found[i] = dlsym(h, e.name);
            if (!found[i]) {
                dprintfx(D_ALWAYS, "VX: ERROR - the bridge library %s has no function %s\n", path.chars(), e.name);
                // handle_ has not been set yet, so closing the local handle is all the cleanup
                // needed.
                dlclose(h);
                return VX_FAIL;
            }
            ++i;
        }
        i = 0;
        // Second walk over the same table in the same order, so found[i] belongs to the entry at
        // hand.
        for (const Entry& e : entries) *e.slot = found[i++];
        handle_ = h;
        // D_VEXMESH is tested first and wins when both flags are set: 4 with it, 3 with
        // D_FULLDEBUG alone, 0 with neither. The flags are read only at load, so a later change
        // does not reach the bridge.
        int verbosity = dprintf_flag_is_set(D_VEXMESH) ? 4 : dprintf_flag_is_set(D_FULLDEBUG) ? 3 : 0;
        setSayMessageParams_p(stderr, verbosity);
        dprintfx(D_FULLDEBUG, "VX: loaded the bridge library %s\n", path.chars());
    }
    // Runs on each successful call, also when the bridge was loaded earlier. A null machine just
    // loads the bridge, and a machine that already has an identifier keeps it.
    if (machine && machine->machineId.length() == 0) {
        const char* name = std::getenv("VX_MACHINE_NAME");
        machine->machineId = (name && *name) ? string(name) : string("Vexmesh");
    }
    return VX_OK;
}
