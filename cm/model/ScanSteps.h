// A visitor over steps: selects steps into a list and then processes the
// selected ones.
#pragma once

#include <unordered_set>

#include "stream/Vector.h"

class Job;
class cmStep;

class ScanSteps {
public:
    ScanSteps() = default;
    virtual ~ScanSteps();
    ScanSteps(const ScanSteps&) = delete;
    ScanSteps& operator=(const ScanSteps&) = delete;
    // Nonzero accepts the step.
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step with a reference to the list when the visitor accepts
    // it; answers 1 then, else 0.
    static int update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* visitor);
    // For each step of the list in order: process_step when check_step
    // accepts it and it is not Terminated; every step's reference is
    // released and the list emptied.
    void process_step_list(Vector<cmStep*>* list);
    // Widens the list to whole coscheduled sets: a coscheduled step brings
    // every step of its job's set, in set order, at the place of the set's
    // first member, when check_step answers exactly 1 for each; otherwise
    // the whole set leaves the list.  Steps without the coschedule flag
    // keep their order.  Every step in the list holds one reference
    // afterwards, as before.
    void check_for_coschedule_steps(Vector<cmStep*>* list);

    // Keeps the step's job until the visitor is gone.  A job is freed as
    // soon as its last step has terminated, while a reply may still be
    // encoding it from a step it holds; call this while the step is still
    // filed (under the index lock that found it), so that its job is alive.
    void hold_job_of(cmStep* step);
    // Keeps a job the caller found with a reference: the reference is the
    // visitor's now.
    void hold_job(Job* job);

private:
    std::unordered_set<Job*> held_jobs_;
};
