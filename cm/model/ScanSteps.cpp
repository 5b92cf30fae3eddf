#include "model/ScanSteps.h"

#include "model/cmStep.h"
#include "model/Step.h"
#include "log/QwExcept.h"

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* visitor) {
    if (!step || !list || !visitor) {
        _qwexcept_File = "ScanSteps";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                 static_cast<void*>(list), static_cast<void*>(visitor));
        return 0;
    }
    if (!visitor->check_step(step)) return 0;
    step->get_ref("static int ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    visitor->hold_job_of(step);
    list->insert(step);
    return 1;
}

ScanSteps::~ScanSteps() {
    for (Job* job : held_jobs_) job->rel_ref("ScanSteps::hold_job");
}

void ScanSteps::hold_job_of(cmStep* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job || held_jobs_.count(job)) return;
    job->get_ref("ScanSteps::hold_job");
    held_jobs_.insert(job);
}

void ScanSteps::hold_job(Job* job) {
    if (!job) return;
    if (!held_jobs_.insert(job).second) job->rel_ref("ScanSteps::hold_job");
}
