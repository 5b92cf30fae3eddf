// The collectors of a user's request: the steps of the user's class queues
// and of one job that the request's command accepts.
#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "requests/NegotiatorCmd.h"
#include "model/ScanSteps.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "log/Debug.h"

void cm::scan_steps(Vector<cmStep*>* list, UserRec* user, UserCommand* command) {
    if (!list || !user || !command) return;
    ScanSteps* filter = command;
    user->for_each_aux([&](AuxClassRec& aux) {
        aux.queue.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
        aux.notqueued.for_each([&](cmStep* s) { ScanSteps::update_step_list(s, list, filter); });
    });
}

void cm::scan_steps(Vector<cmStep*>* list, string* job_id, UserCommand* command) {
    static const char* const who = "void cm::scan_steps(Vector<cmStep*>*, string*, UserCommand*)";
    if (!list || !job_id || !command) return;
    cmJob* job = jobpath.find(job_id);
    if (!job) return;
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->steps().list().next(cur); js; js = job->steps().list().next(cur)) {
        string id = js->id();
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
        cmStep* s = global_steppath.find(&id);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
        if (!s) continue;
        if (command->check_step(s))
            list->insert(s);  // keeps the lookup's reference
        else
            s->rel_ref(who);
    }
    // The request keeps the job until it ends: its reply encodes the job
    // after this scan, and the job's last step may terminate meanwhile.
    command->hold_job(job);
}
