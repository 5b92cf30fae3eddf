/*
 * Keeps the torus machine model in step with the control system. A load makes sure the bridge
 * library is present, fetches a snapshot, and then updates a built model or builds one from
 * nothing; building ends with the same update step. The snapshot is released here once the model
 * has been filled. Beside this, the code reads the list of drained BPs, ties partitions to the
 * jobs running on them, and counts torus steps under a lock of their own. The partition-to-job
 * table filled by loadJobs is what setupPartitionData reads through the registry, so the jobs must
 * be loaded first.
 */
#include "torus/cmVxManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "torus/cmVxPartitionManager.h"

namespace {

constexpr uint64_t D_VX_LOAD = 0x20000ull;
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;

}  // namespace

int cmVxManager::loadResources(cmVxMachine* machine, int mode) {
    dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() start\n");
    // Raised before any early return, so a load that fails afterwards has changed the epoch too.
    if (machine) ++machine->levelEpoch;
    if (!vxSupported()) {
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - exiting since vxSupported() returns false\n");
        return 2;
    }
    // The bridge is loaded again when this manager has not loaded it or it
    // was unloaded since.
    if (!active_ || !VxManager::bridgeLoaded()) {
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - Vexmesh is not active\n");
        if (VxManager::initializeVx(machine) != 0) return 3;
        // Set after a successful bridge load, so a failed one is tried again at the next call.
        active_ = true;
        dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - successfully loaded Vexmesh libraries\n");
    }
    rm_VXA* snapshot = nullptr;
    int rc = rm_get_VX_p(&snapshot);
    if (rc != 0 || !snapshot) {
        dprintfx(D_ALWAYS, "VX: ERROR - rm_get_VX failed (rc=%d)\n", rc);
        // Clearing the flag sends the next load through initializeVx again, even if the library
        // still counts as loaded.
        active_ = false;
        return 1;
    }
    dprintfx(D_VX_BRIDGE, "VX: BRIDGE API - read of VX/A data from DB completed. Now populating CM data.\n");
    if (machine->initialized) {
        rc = updateResources(snapshot, machine, mode);
        // Result 5 is handled here and not passed on: the old model no longer fits the snapshot,
        // so it is wiped and rebuilt from the same snapshot. The caller then sees the rebuild's
        // result.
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
    // Reached after failed builds and updates as well, so the snapshot is given back in those
    // cases too. A failed release replaces rc with 1, even when the model was filled successfully.
    if (free_VX(snapshot) != 0) return 1;
    if (rc == 0) dprintfx(D_VX_LOAD, "VX: cmVxManager::loadResources() - end successfully\n");
    return rc;
}

// Builds the model and then runs the ordinary update on the same snapshot. A failure in either
// step is returned unchanged, and the update is not tried after a failed build.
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

int cmVxManager::readBPDrainFile(cmVxMachine* machine) const {
    static const char* const name = "int cmVxManager::readBPDrainFile(cmVxMachine*) const";
    // The old drain state is dropped before the file is looked for. If the variable is unset or
    // the file cannot be opened, no BP is left drained.
    ++machine->levelEpoch;
    machine->drainedBPs.clear();
    machine->bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->drained = false; });
    const char* file = std::getenv("QW_BP_DRAIN_FILE");
    dprintfx(D_VX_LOAD, "QW_VX_DRAIN_FILE=%s\n", file ? file : "");
    if (!file) {
        dprintfx(D_VX_LOAD, "%s: Environment variable, QW_BP_DRAIN_FILE, is not set\n", name);
        return -1;
    }
    FILE* in = std::fopen(file, "r");
    if (!in) {
        // Saved at once, because the logging call may itself change errno.
        const int e = errno;
        dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", name, file, e,
                 std::strerror(e));
        return -1;
    }
    // A line holds at most 254 characters; the buffer takes one more, so a
    // longer line is seen as such and ends the reading.
    char line[257];
    while (std::fgets(line, sizeof line, in)) {
        size_t n = std::strlen(line);
        const bool ended = n > 0 && line[n - 1] == '\n';
        if (ended) line[--n] = '\0';
        // A line of 255 characters plus its newline just fits the buffer and still arrives with n
        // = 255, so it ends the reading like a longer one.
        if (n >= 255) break;
        // The last line may lack its newline. A short line without one before the end of the file,
        // for example one holding a NUL byte, ends the reading.
        if (!ended && !std::feof(in)) break;
        // Used just to recognise blank and comment lines. The lookup below takes the whole line,
        // so an id with leading blanks is searched for with them.
        const char* first = line + std::strspn(line, " \t");
        if (*first == '\0' || *first == '#') continue;
        cmVxBP** bp = machine->bpIndex.find(string(line));
        if (!bp) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: BP \"%s\" listed in drain file %s is not a valid BP\n", name, line,
                     file);
            continue;
        }
        machine->drainedBPs.insert((*bp)->id, *bp);
        (*bp)->drained = true;
        dprintfx(D_VX_LOAD, "VX: %s: BP \"%s\" added to drain list\n", name, line);
    }
    std::fclose(in);
    return 0;
}

// The three vectors run in parallel by index. Steps for which no job is found keep the values they
// came in with.
int cmVxManager::loadJobs(Vector<string>& stepIds, Vector<int>& dbJobIds, Vector<int>& jobStates) {
    static const char* const name = "int cmVxManager::loadJobs(Vector<string>&, Vector<int>&, Vector<int>&)";
    rm_job_list* jobs = nullptr;
    if (rm_get_jobs_p(0xfff, &jobs) != 0 || !jobs) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n", name);
        return 1;
    }
    // Cleared after the list has been fetched, so a failed fetch keeps the previous table. A read
    // error further on leaves the jobs stored up to that point.
    partitionJobs.clear();
    int count = 0;
    // Return codes are added up in sum, and the loop goes on while it stays 0.
    int sum = rm_get_data_p(jobs, RM_JobListSize, &count);
    int loaded = 0;
    for (int i = 0; sum == 0 && i < count; ++i) {
        rm_job* job = nullptr;
        // The list is read as a cursor: the first element is asked for once, then the next one
        // each time.
        sum += rm_get_data_p(jobs, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, &job);
        if (sum != 0 || !job) {
            // A null job with a good return code must count as a failure too, so 1 is added to
            // make sum show it.
            sum += 1;
            break;
        }
        char* job_id = nullptr;
        char* partition = nullptr;
        int db_id = -1, state = 0;
        sum += rm_get_data_p(job, RM_JobID, &job_id);
        sum += rm_get_data_p(job, RM_JobPartitionID, &partition);
        sum += rm_get_data_p(job, RM_JobDBJobID, &db_id);
        sum += rm_get_data_p(job, RM_JobState, &state);
        if (sum != 0 || !job_id) {
            // The bridge hands these strings over to the caller, so each way out of the loop body
            // after they are read must free them. Freeing a null pointer does nothing.
            std::free(job_id);
            std::free(partition);
            sum += 1;
            break;
        }
        dprintfx(D_ALWAYS, "QW: VX: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", db_id, job_id, state,
                 partition ? partition : "");
        for (int k = 0; k < stepIds.size(); ++k)
            if (stepIds[k] == job_id) {
                dbJobIds[k] = db_id;
                jobStates[k] = state;
                break;
            }
        // Jobs in states 0, 3 and 5 do not tie up their partition. A partition whose jobs are all
        // in these states therefore has no job in partitionToJob.
        if (partition && *partition && state != 0 && state != 3 && state != 5)
            partitionJobs.insert(string(partition), string(job_id));
        std::free(job_id);
        std::free(partition);
        ++loaded;
    }
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", name);
        rm_free_job_list_p(jobs);
        return 1;
    }
    dprintfx(D_VX_BRIDGE, "VX: loadJobs() retrieved %d jobs total.\n", loaded);
    rm_free_job_list_p(jobs);
    return 0;
}

string cmVxManager::partitionToJob(const string& partitionId) {
    string* job = partitionJobs.find(partitionId);
    return job ? *job : string("");
}

// Running covers RUNNING and VACATE_PENDING, as in the decrement. A step whose state moves into or
// out of this pair while queued must be taken out with the old state and put in with the new one,
// or the running count drifts.
void cmVxManager::incrementVxJobCounts(Step::state_code state) {
    static const char* const name = "void cmVxManager::incrementVxJobCounts(Step::state_code)";
    write_lock(jobCountLock, name, "vx_job_count_lock");
    if (state != Step::TERMINATED) ++totalJobCount;
    if (state == Step::RUNNING || state == Step::VACATE_PENDING) ++runningJobCount;
    release_lock(jobCountLock, name, "vx_job_count_lock");
}

void cmVxManager::decrementVxJobCounts(Step::state_code state) {
    static const char* const name = "void cmVxManager::decrementVxJobCounts(Step::state_code)";
    write_lock(jobCountLock, name, "vx_job_count_lock");
    --totalJobCount;
    if (state == Step::RUNNING || state == Step::VACATE_PENDING) --runningJobCount;
    release_lock(jobCountLock, name, "vx_job_count_lock");
}

void cmVxManager::getVxJobCounts(int& total, int& running) {
    static const char* const name = "void cmVxManager::getVxJobCounts(int&, int&)";
    // Both counts are read under one lock, so they belong to the same moment.
    read_lock(jobCountLock, name, "vx_job_count_lock");
    total = totalJobCount;
    running = runningJobCount;
    release_lock(jobCountLock, name, "vx_job_count_lock");
}

// Without a registry there is nothing to book, and 0 is returned.
int cmVxManager::setupPartitionData(cmVxPartitionManager* registry) {
    return registry ? registry->setupPartitionData(this) : 0;
}
