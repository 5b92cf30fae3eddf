// The common library's torus manager: it loads the control system's bridge
// library at run time and hands its functions out as pointers named after
// each bridge function with the suffix _p.
//
// The bridge library is the file named by QW_VX_BRIDGE_LIBRARY when set,
// else VxManager::bridge_library (default "libvxbridge.so", found on the
// dynamic linker's path).  The machine's name is read from the bridge's
// environment (VX_MACHINE_NAME) when set, else "Vexmesh".
#pragma once

#include <cstdio>
#include <mutex>

#include "util/QwString.h"
#include "vx/VxBridgeApi.h"

class VxMachine;

class VxManager {
public:
    enum return_codes { VX_OK = 0, VX_FAIL = 1 };

    VxManager() = default;
    virtual ~VxManager() = default;

    // Loads the bridge (once for the process; a failed load is tried again
    // at the next call), sets its message stream, and names the machine.
    // 0 on success; 1 with a logged reason otherwise.
    static int initializeVx(VxMachine* machine);
    // Whether the bridge's functions are loaded.
    static bool bridgeLoaded();
    // Forgets the loaded bridge (tests that load another one).
    static void unloadBridge();

    static string bridge_library;

    static int (*rm_get_VX_p)(rm_VXA**);
    static int (*rm_free_VX_p)(rm_VXA*);
    static int (*rm_get_data_p)(rm_element_t*, int, void*);
    static int (*rm_set_data_p)(rm_element_t*, int, void*);
    static int (*rm_get_partitions_p)(int, rm_partition_list**);
    static int (*rm_get_partition_p)(const char*, rm_partition**);
    static int (*rm_new_partition_p)(rm_partition**);
    static int (*rm_new_BP_p)(rm_BP**);
    static int (*rm_new_nodecard_p)(rm_nodecard**);
    static int (*rm_new_switch_p)(rm_switch**);
    static int (*rm_add_partition_p)(rm_partition*);
    static int (*rm_remove_partition_p)(const char*);
    static int (*pm_create_partition_p)(const char*);
    static int (*pm_destroy_partition_p)(const char*);
    static int (*rm_add_part_user_p)(const char*, const char*);
    static int (*rm_remove_part_user_p)(const char*, const char*);
    static int (*rm_get_nodecards_p)(const char*, rm_nodecard_list**);
    static int (*rm_get_jobs_p)(int, rm_job_list**);
    static int (*setSayMessageParams_p)(FILE*, int);
    static int (*rm_free_partition_list_p)(rm_partition_list*);
    static int (*rm_free_partition_p)(rm_partition*);
    static int (*rm_free_nodecard_list_p)(rm_nodecard_list*);
    static int (*rm_free_BP_p)(rm_BP*);
    static int (*rm_free_nodecard_p)(rm_nodecard*);
    static int (*rm_free_switch_p)(rm_switch*);
    static int (*rm_free_job_list_p)(rm_job_list*);

private:
    static std::mutex load_lock_;
    static void* handle_;
};
