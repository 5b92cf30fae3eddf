#include "torus/cmVxManager.h"

#include <cstdlib>

#include "log/Debug.h"

namespace {

constexpr uint64_t D_VX_LOAD = 0x20000ull;
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;

}  // namespace

int cmVxManager::loadResources(cmVxMachine* machine, int mode) {
    dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() start\n");
    if (!vxSupported()) {
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - exiting since vxSupported() returns false\n");
        return 2;
    }
    if (!active_) {
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - Vexmesh is not active\n");
        if (VxManager::initializeVx(machine) != 0) return 3;
        active_ = true;
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - successfully loaded Vexmesh libraries\n");
    }
    rm_VXA* snapshot = nullptr;
    int rc = rm_get_VX_p(&snapshot);
    if (rc != 0 || !snapshot) {
        dprintfx(D_ALWAYS, "VX: ERROR - rm_get_VX failed (rc=%d)\n", rc);
        active_ = false;
        return 1;
    }
    dprintfx(D_VX_BRIDGE, "VX: BRIDGE API - read of VX/A data from DB completed. Now populating CM data.\n");
    if (machine->initialized) {
        rc = updateResources(snapshot, machine, mode);
        if (rc == 5) {
            dprintfx(D_ALWAYS, "VX: cmVxManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
            wipeResources(machine);
            rc = initResources(snapshot, machine, mode);
        }
    } else {
        dprintfx(D_VX_BRIDGE, "VX: cmVxManager::loadResources() - resources not initialized; invoking initResources()\n");
        // A model that a failed build left part way is wiped first, so that
        // the next load can succeed once the control system is sound again.
        if (machine->bpList.count() || machine->switchList.count() || machine->wireList.count() || machine->BPs)
            wipeResources(machine);
        rc = initResources(snapshot, machine, mode);
    }
    if (free_VX(snapshot) != 0) return 1;
    if (rc == 0) dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - end successfully\n");
    return rc;
}

int cmVxManager::initResources(rm_VXA* snapshot, cmVxMachine* machine, int mode) {
    dprintfx(D_ALWAYS, "VX: cmVxManager::initResources() - starting initialization of VX resources\n");
    const char* server = std::getenv("VXCS_SERVER_IP");
    dprintfx(D_VX_LOAD, "VX: VXCS_SERVER_IP=%s\n", server ? server : "<NULL>");
    int rc = machine->initResources(snapshot, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR initializing VX Machine resources (rc=%d)\n", rc);
        return rc;
    }
    rc = updateResources(snapshot, machine, mode);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR updating VX Machine resources (rc=%d)\n", rc);
        return rc;
    }
    dprintfx(D_ALWAYS, "VX: cmVxManager::initResources() - initialization of VX resources completed successfully\n");
    return 0;
}

int cmVxManager::updateResources(rm_VXA* snapshot, cmVxMachine* machine, int mode) {
    dprintfx(D_VX_LOAD, "VX: cmVxManager::updateResources() - start\n");
    int rc = machine->updateResources(snapshot, mode);
    if (rc != 0) dprintfx(D_ALWAYS, "VX: ERROR updating VX Machine resources (rc=%d)\n", rc);
    else dprintfx(D_VX_LOAD, "VX: cmVxManager::updateResources() - end successfully\n");
    return rc;
}

int cmVxManager::wipeResources(cmVxMachine* machine) {
    static const char* const name = "int cmVxManager::wipeResources(cmVxMachine*)";
    dprintfx(D_ALWAYS, "VX: %s: wipeResources() start\n", name);
    machine->wipeResources();
    dprintfx(D_ALWAYS, "VX: %s: wipeResources() end\n", name);
    return 0;
}

int cmVxManager::free_VX(rm_VXA* snapshot) { return rm_free_VX_p(snapshot) == 0 ? 0 : 1; }
