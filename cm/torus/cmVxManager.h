// The central manager's torus manager: loads the torus machine models from
// the control system's bridge (a fresh snapshot at every load), builds the
// scheduling tables of the scheduling machine, and keeps them up to date.
#pragma once

#include "model/Step.h"
#include "model/cmVxMachine.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "vx/VxManager.h"

class cmVxPartitionManager;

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

    // Drains the BPs the file named by QW_BP_DRAIN_FILE lists (one id per
    // line, blanks included; blank lines and '#' comments skipped; a line
    // of 255 characters or more ends the reading); every other BP is
    // undrained.  0 read; -1 the variable is unset or the file cannot be
    // opened.  The caller holds the machine's lock for writing.
    int readBPDrainFile(cmVxMachine* machine) const;
    // Reads the control system's jobs: ties each partition to the job
    // running on it, and for each step id that a job carries gives the
    // job's database id and state at the step's index.  0, or 1 when a
    // bridge read failed.  The caller holds the manager lock for writing.
    int loadJobs(Vector<string>& stepIds, Vector<int>& dbJobIds, Vector<int>& jobStates);
    // Books the registry's busy partitions into the levels (the registry's
    // setupPartitionData with this manager); always 0.
    int setupPartitionData(cmVxPartitionManager* registry);
    // The job on the partition, "" when none.  Manager lock held for read.
    string partitionToJob(const string& partitionId);
    // Torus steps put into (increment) and taken out of (decrement) the
    // step queues, with the step's state.
    void incrementVxJobCounts(Step::state_code state);
    void decrementVxJobCounts(Step::state_code state);
    void getVxJobCounts(int& total, int& running);

    bool vxSupported() const { return supported_; }
    bool vxActive() const { return active_; }
    void setSupported(bool on) { supported_ = on; }

private:
    Hashtable<string, string> partitionJobs{19};
    int32_t totalJobCount = 0;
    int32_t runningJobCount = 0;
    // "vx_job_count_lock".
    Semaphore jobCountLock{1, 0};
    bool supported_;
    bool active_ = false;
};
