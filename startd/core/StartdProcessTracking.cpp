// The node daemon's use of the process-tracking module: every operation
// does nothing and succeeds while PROCESS_TRACKING is off; with it on, a
// module that cannot be found, loaded, or is of another version ends the
// daemon.
#include <unistd.h>

#include "host/ProcessTracking.h"
#include "core/Startd.h"
#include "steps/StartdStep.h"
#include "config/Keywords.h"
#include "log/Debug.h"

// A null cluster counts as tracking off. The setting is read at each call and not cached, so every
// operation follows the cluster's current value.
bool Startd::process_tracking_enabled() const {
    QwCluster* c = cluster();
    return c && c->process_tracking;
}

// Built anew before each load, so a changed extension directory takes effect at the next one. With
// the directory /opt/ext the path is /opt/ext/proctrk.ko.
void Startd::set_process_tracking_path() {
    QwCluster* c = cluster();
    processTrackingPath_ = (c ? c->process_tracking_extension : string()) + "/proctrk.ko";
}

// Copies the load state into processTrackingLoaded_, which process_tracking_start tests to decide
// whether a load is needed. The error number is stored through cfgErrno, where the caller's
// message picks it up.
int Startd::process_tracking_query_load() {
    if (!process_tracking_enabled()) return 0;
    int err = 0;
    const int rc = tracking_.query_load(err);
    processTrackingLoaded_ = tracking_.loaded() ? 1 : 0;
    cfgErrno(err);
    return rc;
}

// With tracking on, this returns only after tracking_.load reported success; a failure ends the
// process before processTrackingLoaded_ is set.
int Startd::process_tracking_load() {
    if (!process_tracking_enabled()) return 0;
    set_process_tracking_path();
    int rc = 0, err = 0;
    if (tracking_.load(processTrackingPath_.chars(), rc, err) != 0) {
        cfgErrno(err);
        exit(1);
    }
    processTrackingLoaded_ = 1;
    return 0;
}

int Startd::process_tracking_version_check() {
    if (!process_tracking_enabled()) return 0;
    int err = 0;
    const int rc = tracking_.version_check(err);
    cfgErrno(err);
    return rc;
}

int Startd::process_tracking_register_startd() {
    if (!process_tracking_enabled()) return 0;
    int err = 0;
    if (tracking_.register_startd(static_cast<int>(::getpid()), err) != 0) {
        cfgErrno(err);
        exit(1);
    }
    return 0;
}

// The order matters: the load state is asked first so that a module already present is not loaded
// again, and the version is checked before the daemon registers, so a module that fails the check
// never gets its pid.
void Startd::process_tracking_start() {
    static const char* const who = "int Startd::process_tracking_start()";
    if (!process_tracking_enabled()) return;
    int rc = process_tracking_query_load();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "Unable to start processing tracking. process_tracking_query_load failed with rc=%i errno=%i. "
                 "Startd exiting!\n",
                 rc, cfgErrno());
        exit(1);
    }
    if (!processTrackingLoaded_ && (rc = process_tracking_load()) != 0) {
        dprintfx(D_ALWAYS, "Unable to start process tracking. process_tracking_load return rc=%i errno=%i. Startd exiting!\n",
                 rc, cfgErrno());
        exit(1);
    }
    if ((rc = process_tracking_version_check()) != 0) {
        dprintfx(D_ALWAYS,
                 "%s Unable to start process tracking. Process tracking version check failed, rc=%i errno=%i. "
                 "Startd exiting!\n",
                 who, rc, cfgErrno());
        KE_ErrorMail();
        exit(1);
    }
    process_tracking_register_startd();
}

void Startd::process_tracking_get_starter_list() {
    if (!process_tracking_enabled()) return;
    static const char* const who = "int Startd::process_tracking_get_starter_list()";
    // Runs once for each starter the module reports. A pid without a step is logged and skipped,
    // and the rest of the list is still handled.
    tracking_.read_starter_list([this](int pid, int state) {
        StartdStep* step = starterTable.getEntry(pid);
        if (!step) {
            dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", who, pid);
            return;
        }
        if (ProcessTracking::is_stopped_state(state)) step->update_stop();
        // Comes last because the step is used up to here; the early return above has no step to
        // release.
        step_job_rel_ref(step, who, __LINE__);
    });
}

// This call and the three below hand back the result of tracking_ unchanged and leave a failure to
// the caller, where load and registration exit.
int Startd::process_tracking_register_job(int starterPid) {
    return process_tracking_enabled() ? tracking_.register_job(starterPid) : 0;
}
int Startd::process_tracking_suspend_job(int starterPid, int ignoreState) {
    return process_tracking_enabled() ? tracking_.suspend_job(starterPid, ignoreState) : 0;
}
int Startd::process_tracking_resume_job(int starterPid, int ignoreState) {
    return process_tracking_enabled() ? tracking_.resume_job(starterPid, ignoreState) : 0;
}
int Startd::process_tracking_set_state(int starterPid, int state) {
    return process_tracking_enabled() ? tracking_.set_state(starterPid, state) : 0;
}
