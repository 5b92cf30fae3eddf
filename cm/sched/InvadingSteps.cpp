// The steps that invade a reservation at its setup: every step that would
// still run on one of its machines (or its torus c-nodes) when it starts,
// and is not bound to it.  The preemptable ones are preempted through the
// coordinator, with the method the configuration gives; the nonpreemptable
// ones are named for the setup's mail.
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "sched/Hard.h"
#include "sched/JobStartPreempt.h"
#include "sched/ResourceContainers.h"
#include "state/cmState.h"
#include "thread/LockTrace.h"

namespace {

const char* const kFn = "string cmReservation::preemptInvadingSteps()";

// Scan callback: it only notes the pointer and takes no reference, so the list it fills is good
// only while the step path lock is held.
void collect_step(cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }

// PENDING and RUNNING steps are examined whatever the collection holds. STARTING and
// RESUME_PENDING ones are examined only when findToBePreemptedStep gives the end of toBePreempted,
// its answer for a step not in that list. An IDLE step, for example, falls to the default and is
// passed over.
bool examined_state(JobStartPreemptCollection* coll, cmStep* s) {
    switch (s->state) {
        case Step::PENDING:
        case Step::RUNNING: return true;
        case Step::STARTING:
        case Step::RESUME_PENDING:
            // A step already chosen as a victim of a starting step is left
            // to that preemption.
            return coll->findToBePreemptedStep(s) == coll->toBePreempted.end();
        default: return false;
    }
}

}  // namespace

// Gathers first and preempts later: the scan of the step path and the pass over starting only fill
// victims, and the last loop acts on them. The result holds the ids of nonpreemptable steps, one
// to a line, and stays empty for a null reservation, a missing cluster or the setting turned off.
string JobStartPreemptCollection::preemptInvadingSteps(cmState& state, cmReservation* r) {
    string invading;
    QwCluster* cluster = state.cluster();
    if (!r || !cluster) return invading;
    if (!cluster->reservation_preempt_invading) {
        dprintfx(D_RESERVATION, "RES: %s: RESERVATION_PREEMPT_INVADING_STEPS is false: steps invading reservation %s "
                 "are not preempted.\n", kFn, r->reservation_id.chars());
        return invading;
    }
    const int method = cluster->reservation_preempt_method;
    // Only PREEMPT_SUSPEND maps to SUSPEND; other methods count as TERMINATE here. The configured
    // value itself stays in method and goes to the pending containers below.
    const PreemptResourcesTracker::_backfill_preempt_method how =
        method == PREEMPT_SUSPEND ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    cmState* c = &state;

    std::vector<ResourceUpdatingContainer*> victims;
    write_lock(c->global_steppath.lock(), kFn, "global_steppath");
    read_lock(lock, kFn, "JobStartPreemptCollection");
    std::vector<cmStep*> all;
    c->global_steppath.do_scan(&collect_step, &all, nullptr);
    for (cmStep* s : all) {
        s->contextReadLock();
        if (examined_state(this, s) && s->overlapWith(r, 0)) {
            if (!s->preemptable) {
                invading += s->id() + "\n";
                dprintfx(D_RESERVATION, "RES: Nonpreemptable step %s overlaps with reservation %s.\n", s->id().chars(),
                         r->reservation_id.chars());
            } else {
                // The reference keeps the step alive once the step path lock is released. The last
                // loop gives it back with rel_ref after the preemption, so each push into victims
                // needs its own get_ref.
                s->get_ref(kFn);
                dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Step %s in state %s will be preempted.\n", s->id().chars(),
                         Step::stateName(s->state));
                victims.push_back(new ResourceUpdatingCMStepContainer(s, s->end_time, how));
            }
        }
        s->contextUnLock();
    }
    release_lock(lock, kFn, "JobStartPreemptCollection");
    release_lock(c->global_steppath.lock(), kFn, "global_steppath");

    // The collection is held for writing while starting is walked and the victims are preempted.
    // The collection lock comes before a step's context lock, the same order as in preempt_step.
    write_lock(lock, kFn, "JobStartPreemptCollection");
    for (StartingCMStepContainer* sc : starting) {
        cmStep* s = sc ? sc->step : nullptr;
        if (!s) continue;
        s->contextReadLock();
        if (s->preemptable && s->overlapWith(r, 0)) {
            s->get_ref(kFn);
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                     s->id().chars());
            victims.push_back(new ResourceUpdatingStartingCMStepContainer(sc, s->end_time));
        }
        s->contextUnLock();
    }
    for (ResourceUpdatingContainer* item : victims) {
        if (item->type() == 1) {
            cmStep* s = static_cast<ResourceUpdatingCMStepContainer*>(item)->step;
            PreemptPendingCMStepContainer* victim = *getPreemptPendingCMStepContainer(s);
            victim->preemptMethod = method;
            victim->preempt(r->reservation_id.chars());
            s->rel_ref(kFn);
        } else {
            StartingCMStepContainer* sc = static_cast<ResourceUpdatingStartingCMStepContainer*>(item)->starting;
            cmStep* s = sc->step;
            item->increaseVirtualResources();
            preemptStartingCMStep(sc);
            // A step found IDLE after the preemption of its start has its virtual assignment taken
            // back, under its context lock; without a Hard object this is skipped.
            if (s->state == Step::IDLE) {
                s->contextLock();
                if (Hard* h = hard()) h->virtual_unassign_step(s);
                s->contextUnLock();
            }
            s->rel_ref(kFn);
        }
        delete item;
    }
    release_lock(lock, kFn, "JobStartPreemptCollection");
    return invading;
}
