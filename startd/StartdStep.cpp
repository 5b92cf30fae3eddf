/*
 * Counts references on a step's job on behalf of the step's holders and traces each change with
 * the holder's name. Each get must be paired with one release.
 */
#include "StartdStep.h"

#include "log/Debug.h"

void step_job_get_ref(StartdStep* step, const char* who, int line) {
    Job* job = step ? step->job() : nullptr;
    if (!job) {
        dprintfx(D_LOCKING, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 who, line);
        return;
    }
    const int count = job->get_ref(who);
    // The reference just taken keeps the step alive, so its id can be read here without a copy.
    dprintfx(D_LOCKING, "%s: Step %s reference count incremented to %d\n", who, step->id().chars(), count);
}

void step_job_rel_ref(StartdStep* step, const char* who, int line) {
    Job* job = step ? step->job() : nullptr;
    if (!job) {
        dprintfx(D_LOCKING,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n", who,
                 line);
        return;
    }
    // The id is copied first: the release may delete the job and its steps.
    const string id = step->id();
    const int count = job->rel_ref(who);
    dprintfx(D_LOCKING, "%s: Step %s reference count decremented to %d\n", who, id.chars(), count);
}
