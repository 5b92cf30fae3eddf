// The central manager's torus manager: loads the torus machine models from
// the control system's bridge (a fresh snapshot at every load), builds the
// scheduling tables of the scheduling machine, and keeps them up to date.
#pragma once

#include "model/cmVxMachine.h"
#include "thread/Semaphore.h"
#include "vx/VxManager.h"

class cmVxManager : public VxManager {
public:
    // Whether the cluster schedules the torus, and whether the bridge is
    // loaded and answering; a snapshot that cannot be fetched clears the
    // latter so that the next load loads the bridge again.
    cmVxManager(bool supported = true) : supported_(supported) {}

    // "vx_manager.lock".
    Semaphore lock{1, 0};

    // 0 loaded; 2 torus support not configured; 3 the bridge could not be
    // loaded; 1 the snapshot could not be fetched or released; otherwise
    // the failing initialisation's or update's result.  Mode 1 builds the
    // scheduling tables too; mode 2 (the query) re-reads every BP's node
    // cards.  The caller holds the machine's lock for writing.
    int loadResources(cmVxMachine* machine, int mode);
    int initResources(rm_VXA* snapshot, cmVxMachine* machine, int mode);
    int updateResources(rm_VXA* snapshot, cmVxMachine* machine, int mode);
    int wipeResources(cmVxMachine* machine);
    int free_VX(rm_VXA* snapshot);
    void cleanPartitionData(cmVxMachine* machine) const { machine->cleanPartitionData(); }

    bool vxSupported() const { return supported_; }
    bool vxActive() const { return active_; }
    void setSupported(bool on) { supported_ = on; }

private:
    bool supported_;
    bool active_ = false;
};
