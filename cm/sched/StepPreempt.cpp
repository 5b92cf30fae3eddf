// Step preemption: the preempt order handed to the outbound side, the move
// to Preempt Pending, the release of a user's preemption, the give-back of what a
// preempted step no longer holds, and the reading of class preempt rules
// for a pair of steps (and of their coscheduled siblings).
#include "sched/StepPreempt.h"
#include "model/CmConfig.h"

#include <climits>
#include <ctime>
#include <vector>

#include "model/AffinityChecks.h"
#include "model/Consumables.h"
#include "state/cmState.h"
#include "model/CmClock.h"
#include "model/ClassRec.h"
#include "state/Outbound.h"
#include "state/Queues.h"
#include "sched/Scheduler.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/StepVars.h"

namespace {

// The preemption-support value that keeps a preempted step's adapter
// windows (and its charge by the preemption tracker).
constexpr int32_t SUPPORT_KEEPS_WINDOWS = 3;

const char* const kUnpreempted = "user-initiated-unpreempted";

int32_t preemption_support() {
    QwCluster* c = cmconfig::cluster();
    return c ? c->PmptSupType : 0;
}

bool not_shared(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

bool coscheduled(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags & StepVars::coschedule);
}

// The coscheduled steps of the step's job in job order when the step is
// coscheduled (possibly none), else the step alone.
std::vector<cmStep*> cosched_group(cmStep* s) {
    std::vector<cmStep*> out;
    if (!coscheduled(s)) {
        out.push_back(s);
        return out;
    }
    Job* job = s->job();
    if (!job) return out;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* js = job->getFirstCoscheduleStep(cursor); js; js = job->getNextCoscheduleStep(cursor)) {
        if (cmStep* c = dynamic_cast<cmStep*>(js)) out.push_back(c);
    }
    return out;
}

void combine(int t, int m, int& type, int& method) {
    if (preempt_type_rank(t) > preempt_type_rank(type)) type = t;
    if (preempt_method_rank(m) > preempt_method_rank(method)) method = m;
}

template <class F>
void each_machine(cmStep* s, F f) {
    for (int i = 0; s->run_mach && i < s->run_mach_count && i < s->run_mach_slots; ++i)
        if (cmMachine* m = s->run_mach[i]) f(m);
}

// preempt() and the move to Preempt Pending; the state before the
// preemption becomes the last queued state.
void preempt_to_pending(cmState* c, cmStep* s) {
    s->preempt(c);
    const int32_t before = s->state;
    if (c) c->dequeue_step(s);
    change_step_state(s, Step::PREEMPT_PENDING);
    if (c) c->enqueue_step(s);
    s->last_queued_state = before;
}

}  // namespace

int preempt_type_rank(int type) {
    switch (type) {
        case PREEMPT_ALL: return 1;
        case PREEMPT_ENOUGH: return 0;
        default: return -1;
    }
}

int preempt_method_rank(int method) {
    switch (method) {
        case PREEMPT_SUSPEND: return 0;
        case PREEMPT_VACATE: return 3;
        case PREEMPT_REMOVE: return 4;
        case PREEMPT_SYSTEM_HOLD: return 2;
        case PREEMPT_USER_HOLD: return 1;
        default: return -1;
    }
}

// ---- machine marks ----

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    each_machine(step, [](cmMachine* m) { m->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    each_machine(step, [](cmMachine* m) { m->preempt_mark = 0; });
}

// ---- the step's operations ----

void cmStep::preempt(cmState* state) {
    cmMachine* sd = dynamic_cast<cmMachine*>(schedd_machine);
    if (!sd)
        dprintfx(D_ALWAYS, "Step %s has no scheduling daemon to send its preempt order to.\n", id().chars());
    else
        (state ? state->outbound() : outbound()).preempt(sd, this);

    if (state) state->request_cycle(CycleRequest::mark);
    if (!state || !state->backfill_active()) preempt_used_resources(state);
    ++sched().preempt_count;
    extras().preemptTime = cmclock::now();
    mplID(-1);
}

void cmStep::preempt_hold(cmState* state) { preempt_to_pending(state, this); }

void cmStep::preempt_nohold(cmState* state) { preempt_to_pending(state, this); }

void cmStep::preempt_unhold(cmState* c) {
    if (!c || c->dequeue_userpreempted(this) != 1) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().chars());
        return;
    }
    extras().preemptingStepId = string(kUnpreempted);
    c->enqueue_step_system_preempted(this);
    c->request_cycle(CycleRequest::mark);
}

void cmStep::preempt_used_resources(const cmState* c) {
    static const char* const fn = "void cmStep::preempt_used_resources()";
    // The consumable resources, the cluster's floating ones among them,
    // are given back per machine below.
    dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s\n", fn, id().chars());

    // Only what the charge raised is given back, and only once: the charge
    // is cleared here, so the later release of the step does not give the
    // same counts back a second time.
    const bool charged = charged_tasks > 0;
    const std::vector<int32_t> per = machine_tasks();
    int64_t total = 0;
    auto give_back = [&](cmMachine* m, int32_t t) {
        const char* mname = m->name().chars();
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, mname);
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, mname);
        RunClassRec* rc = m->find_runclass(class_rec);
        if (charged && !rc) {
            m->machine_lock.v();
            QWEXCEPT("Server run class record not found for class %s on machine %s, for step %s",
                     class_rec ? class_rec->name : "", mname, id().chars());
            return;
        }
        total += t;
        if (charged) {
            rc->count.decreaseReal(t);
            rc->preempted_tasks += t;
            m->tasks_running.decreaseReal(t);
            if (not_shared(this)) m->exclusive_use.setReal(0);
            m->steps_running.decreaseReal(1);
            // The step's CPU sets and preemptable consumable resources are
            // free for its preemptor; it keeps the sets and takes both again
            // when it resumes.
            if (!m->take_unaccounted(this)) charge_step_cpus(this, m, false);
            // A suspended step keeps the resources it is not preemptable
            // on (its memory ...) until it ends.
            release_consumables(this, m, true);
        }
        // Its adapter windows go too, unless the cluster's preemption keeps
        // them; the usages stay on the step, marked preempted.
        release_step_windows(this, m, true, preemption_support() == SUPPORT_KEEPS_WINDOWS);
        dprintfx(D_NEGOTIATE, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 fn, mname, m->tasks_running.getReal(), m->steps_running.getReal(), rc ? rc->count.getReal() : 0);
        // The advertised step list follows the steps still using the machine.
        m->machine_steppath.remove(this);
        m->set_step_list(nullptr);
        m->machine_steppath.for_each([m](cmStep* s) { m->append_step(s->id()); });
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, mname);
        m->machine_lock.v();
    };
    for (int i = 0; run_mach && i < run_mach_count && i < run_mach_slots; ++i)
        if (cmMachine* m = run_mach[i]) give_back(m, per[i]);

    if (charged) {
        if (class_rec) class_rec->cur_total_tasks.decreaseReal(charged_tasks);
        if (user_rec) user_rec->cur_total_tasks.decreaseReal(charged_tasks);
        if (group_rec) group_rec->cur_total_tasks.decreaseReal(charged_tasks);
        charged_tasks = 0;
    }
    sched().charged_machine_tasks.clear();
    if (c && c->backfill_active()) {
        // The running counts the Preempt Pending filing raised.
        if (preempt_counts_raised) {
            if (cmMachine* sd = dynamic_cast<cmMachine*>(schedd_machine)) sd->steps_scheduled.decreaseReal(1);
            if (user_rec) user_rec->steps_running.decreaseReal(1);
            if (group_rec) group_rec->steps_running.decreaseReal(1);
            if (class_rec) class_rec->steps_running.decreaseReal(1);
            preempt_counts_raised = false;
        }
        // The user's class record is charged by the preemption tracker.
        if (tracker_charged && uclass_rec) {
            uclass_rec->steps_running.decreaseReal(1);
            uclass_rec->tasks_in_use.decreaseReal(total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total));
        }
    }
    preempt_marked = true;
    resources_held = false;
    if (preemption_support() != SUPPORT_KEEPS_WINDOWS) tracker_charged = false;
}

int cmStep::getPreemptRuleForSingleStep(cmStep* target, int& type, int& method) {
    if (!target || class_rec == target->class_rec) return 0;
    PreemptClassRec* rule = class_rec ? class_rec->preempt_rule : nullptr;
    if (!rule) return 0;
    UiLink<string>* name = rule->names.get_head();
    UiLink<ClassRec>* cls = rule->classes.get_head();
    for (int i = 0; name && cls; ++i, name = name->next, cls = cls->next) {
        const bool all = name->elem && *name->elem == "allclasses";
        if (cls->elem == target->class_rec || all) {
            type = rule->types[i];
            method = rule->methods[i];
            return 1;
        }
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep* target, int& type, int& method) {
    type = PREEMPT_ENOUGH;
    method = PREEMPT_SUSPEND;
    if (!target) return 0;
    const bool target_cosched = coscheduled(target);
    // The usual case, asked once per candidate: two plain steps, one rule.
    if (!target_cosched && !coscheduled(this)) {
        int t = PREEMPT_ENOUGH;
        int m = PREEMPT_SUSPEND;
        const int r = getPreemptRuleForSingleStep(target, t, m);
        if (r != 1) return r;
        combine(t, m, type, method);
        return 1;
    }
    const std::vector<cmStep*> preemptors = cosched_group(this);
    const std::vector<cmStep*> victims = target_cosched ? cosched_group(target) : std::vector<cmStep*>();
    for (cmStep* p : preemptors) {
        int t = PREEMPT_ENOUGH;
        int m = PREEMPT_SUSPEND;
        const int r = p->getPreemptRuleForSingleStep(target, t, m);
        if (r != 1) return r;
        if (!target_cosched) {
            combine(t, m, type, method);
            continue;
        }
        for (cmStep* v : victims) {
            const int rv = p->getPreemptRuleForSingleStep(v, t, m);
            if (rv != 1) return rv;
            combine(t, m, type, method);
        }
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* target, int& type) {
    int method = PREEMPT_SUSPEND;
    return getPreemptRuleForStep(target, type, method);
}

int cmStep::canPreemptStep(cmStep* target) {
    int type = PREEMPT_ENOUGH;
    return getPreemptRuleForStep(target, type);
}

int cmStep::sharesMachinesWithStep(cmStep* other) {
    if (!other) return 0;
    PreemptResourcesTracker::unmarkMachinesOf(other);
    PreemptResourcesTracker::markMachinesOf(this);
    int shared = 0;
    each_machine(other, [&](cmMachine* m) {
        if (!shared && m->preempt_mark) shared = 1;
    });
    PreemptResourcesTracker::unmarkMachinesOf(this);
    return shared;
}
