/*
 * Collects accepted steps into a list and widens that list to whole coscheduled sets, with
 * check_step making the choice. Each listed step carries one reference, and held_jobs_ carries one
 * reference per distinct job until the visitor is destroyed. The job references therefore outlast
 * the list's step references if the visitor outlives the list.
 */
#include "model/ScanSteps.h"

#include "model/cmStep.h"
#include "model/Step.h"
#include "model/StepVars.h"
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
    // Any nonzero answer accepts here, whereas check_for_coschedule_steps demands exactly 1.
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
    // A job already in the set gives the caller's extra reference back, because the destructor
    // releases each job just once.
    if (!held_jobs_.insert(job).second) job->rel_ref("ScanSteps::hold_job");
}

namespace {

bool coschedule_flag(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags & StepVars::coschedule);
}

// The job's coscheduled steps in set order (empty when it yields none).
std::vector<cmStep*> coschedule_members(cmStep* s) {
    std::vector<cmStep*> set;
    Job* j = s->job();
    if (!j) return set;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* js = j->getFirstCoscheduleStep(cursor); js; js = j->getNextCoscheduleStep(cursor))
        if (cmStep* c = dynamic_cast<cmStep*>(js)) set.push_back(c);
    return set;
}

}  // namespace

// Works in three passes: clear marks, build a new list, swap it in. With A1, B, A2 listed and A1's
// set being A1, A2, A3, the result is A1, A2, A3, B; if A2 is refused, only B remains.
void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* list) {
    static const char* const who = "void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>*)";
    if (!list) return;
    bool any = false;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (s && coschedule_flag(s)) {
            // Marks persist on the steps between calls, so a stale one would make the next pass
            // skip its set.
            s->cosched_mark = false;
            any = true;
        }
    }
    if (!any) return;
    Vector<cmStep*> work(0, 5);
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (!s) continue;
        if (!coschedule_flag(s)) {
            s->get_ref(who);
            work.insert(s);
            continue;
        }
        if (s->cosched_mark) continue;
        const std::vector<cmStep*> set = coschedule_members(s);
        bool accepted = true;
        for (cmStep* m : set) {
            // After the first refusal check_step is not called again, but the remaining members
            // are still marked so that none reopens the set later.
            if (accepted && check_step(m) != 1) accepted = false;
            m->cosched_mark = true;
        }
        // The step itself is marked even when its job yields no set.
        s->cosched_mark = true;
        if (!accepted) continue;
        for (cmStep* m : set) {
            m->get_ref(who);
            hold_job_of(m);
            work.insert(m);
        }
    }
    // The old references go only after the new list has taken its own, so a step on both lists
    // never loses its last reference in between.
    for (int i = 0; i < list->size(); ++i)
        if ((*list)[i]) (*list)[i]->rel_ref(who);
    list->clear();
    for (int i = 0; i < work.size(); ++i) list->insert(work[i]);
}
