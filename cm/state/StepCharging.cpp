// Charging a step's resources when it becomes active and giving them back
// when it leaves: per machine its running steps, tasks, exclusive use and
// the class's running amount on that machine; the class, user and group
// task totals; and the rebuilt wall-clock end times.
#include <algorithm>
#include <climits>
#include <ctime>

#include "model/AffinityChecks.h"
#include "model/Consumables.h"
#include "model/CmClock.h"
#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/ports/SchedulerPort.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

bool counted_state(int32_t s) {
    return s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::RESUME_PENDING;
}

bool not_shared(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

const char* machine_name(cmMachine* m) { return m->name().chars(); }

// A wall-clock end: dispatch time plus limit, held at the largest time when
// the sum does not fit in 32 bits.
int32_t end_of(int64_t dispatch, int64_t limit) {
    const int64_t e = dispatch + limit;
    return e > INT32_MAX ? INT32_MAX : static_cast<int32_t>(e);
}

}  // namespace

namespace {

// Tasks per instance of the step's first node.
int32_t first_node_tasks(cmStep* step) {
    UiLink<Node>* first = step->nodes.list().get_head();
    return first && first->elem ? first->elem->initiatorCount(0) : 1;
}

int32_t held(int64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

}  // namespace

std::vector<int32_t> cmStep::placed_tasks() {
    const int32_t n = run_mach ? run_mach_count : 0;
    std::vector<int32_t> out(static_cast<size_t>(n > 0 ? n : 0), 0);
    // Each machine of the nodes' lists with its tasks there, summed per
    // machine after sorting (a step lists each machine once per node).
    std::vector<std::pair<const QwMachine*, int64_t>> listed;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes.list().next(nc)) {
        const int64_t per_instance = node->initiatorCount(0);
        for (auto* link = node->machines.list().get_head(); link; link = link->next)
            if (link->elem && link->elem->object && link->elem->attribute)
                listed.emplace_back(link->elem->object, link->elem->attribute->count * per_instance);
    }
    if (listed.empty()) {
        const int32_t t = first_node_tasks(this);
        for (int32_t i = 0; i < n; ++i) out[i] = run_mach[i] ? t : 0;
        return out;
    }
    std::sort(listed.begin(), listed.end());
    size_t kept = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (kept > 0 && listed[kept - 1].first == listed[i].first) listed[kept - 1].second += listed[i].second;
        else listed[kept++] = listed[i];
    }
    listed.resize(kept);
    for (int32_t i = 0; i < n; ++i) {
        if (!run_mach[i]) continue;
        const QwMachine* m = run_mach[i];
        auto at = std::lower_bound(listed.begin(), listed.end(), std::make_pair(m, int64_t{INT64_MIN}));
        if (at == listed.end() || at->first != m) continue;
        out[i] = held(at->second);
        at->second = 0;  // a later entry of the same machine holds nothing more
    }
    return out;
}

std::vector<int32_t> cmStep::machine_tasks() {
    const int32_t n = run_mach ? run_mach_count : 0;
    bool same = static_cast<int32_t>(sched().charged_machine_tasks.size()) == n && n > 0;
    for (int32_t i = 0; same && i < n; ++i) same = sched().charged_machine_tasks[i].first == run_mach[i];
    if (!same) return placed_tasks();
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(n));
    for (const auto& c : sched().charged_machine_tasks) out.push_back(c.second);
    return out;
}

void cmStep::increment_count(cmState& c) {
    static const char* const fn = "void cmStep::increment_count()";
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", id().chars());
    first_machine = run_mach && run_mach_count > 0 ? run_mach[0] : nullptr;
    // The tasks on each machine, as the tracker's real move took them
    // when it ran; kept so that the give-back returns exactly these.
    const std::vector<int32_t> per = machine_tasks();
    sched().charged_machine_tasks.clear();
    const bool counted = counted_state(state);
    // The preemption tracker's real move took the amounts already: only the
    // bookkeeping is left, so that decrement_count gives them back.
    const bool taken = (step_flags & SF_TRACKER_COUNTED) != 0;
    step_flags &= ~SF_TRACKER_COUNTED;
    if (c.backfill_active()) step_flags |= SF_REAL_CHARGED;
    total_tasks = 0;
    charged_tasks = 0;
    for (int i = 0; run_mach && i < run_mach_count; ++i) {
        cmMachine* m = run_mach[i];
        sched().charged_machine_tasks.emplace_back(m, m ? per[i] : 0);
        if (!m) continue;
        const int32_t t = per[i];
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, machine_name(m));
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, machine_name(m));
        dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", id().chars(), machine_name(m));
        RunClassRec* rc = m->get_runclass(class_rec);
        total_tasks += t;
        if (counted && taken) {
            charged_tasks += t;
        } else if (counted) {
            if (not_shared(this)) m->exclusive_use.setReal(1);
            dprintfx(D_NEGOTIATE, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                     id().chars(), t, machine_name(m), m->exclusive_use.getReal());
            if (group_rec) group_rec->cur_total_tasks.increaseReal(t);
            if (class_rec) class_rec->cur_total_tasks.increaseReal(t);
            if (user_rec) user_rec->cur_total_tasks.increaseReal(t);
            charged_tasks += t;
            dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", fn,
                     class_rec ? class_rec->cur_total_tasks.getReal() : 0,
                     user_rec ? user_rec->cur_total_tasks.getReal() : 0,
                     group_rec ? group_rec->cur_total_tasks.getReal() : 0);
            if (rc) rc->count.increaseReal(t);
            m->tasks_running.increaseReal(t);
            m->steps_running.increaseReal(1);
            // The CPU sets the tasks were given are in use from now on.
            charge_step_cpus(this, m, true);
            // So are the consumable resources (memory ...) its tasks need,
            // until decrement_count gives them back; a charge made before
            // on the machine is replaced, never doubled.
            release_consumables(this, m);
            use_step_consumables(this, m);
            // And the adapter windows of its usages (a usage that holds its
            // window already takes no second one).
            each_adapter_usage(this, m, [](QwAdapter* a, QwAdapterUsage* u) { a->decreaseRealResources(u); });
        }
        m->machine_steppath.insert(this);
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: Resources decreased on machine %s for step %s\n", fn,
                 machine_name(m), id().chars());
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, machine_name(m));
        m->machine_lock.v();
    }
    if (!counted) charged_tasks = 0;

    const int64_t d = dispatch_time ? dispatch_time : dispatchTime;
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", id().chars(), static_cast<int32_t>(d));
    StepVars* vars = stepVars();
    const int64_t hard = vars ? static_cast<int32_t>(vars->wallClockLimit.hard) : -1;
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", id().chars(), static_cast<int32_t>(hard));
    if (hard != -1) {
        end_time = sched().dispatch_end_time = end_of(d, hard);
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", id().chars(), end_time);
    }
    const int64_t soft = vars ? static_cast<int32_t>(vars->wallClockLimit.soft) : -1;
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", id().chars(), static_cast<int32_t>(soft));
    if (soft != -1) {
        soft_end_time = end_of(d, soft);
        dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", id().chars(), soft_end_time);
        if (soft_end_time <= static_cast<int64_t>(cmclock::now())) sched().soft_limit_signalled = 1;
    }
    c.manage_wallclock(this);
}

void cmStep::decrement_count(cmState& c) {
    static const char* const fn = "void cmStep::decrement_count()";
    const bool backfill = c.backfill_active();
    const bool preempted = backfill && (previousState == PREEMPTED || preempt_marked);
    total_tasks = 0;
    if (backfill && !(step_flags & SF_REAL_CHARGED)) {
        dprintfx(D_JOB, "%s: Step %s does not consume real resources. No action taken.\n", fn, id().chars());
        return;
    }
    dprintfx(D_JOB, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn, id().chars());
    step_flags &= ~SF_REAL_CHARGED;
    const std::vector<int32_t> per = machine_tasks();
    for (int i = 0; run_mach && i < run_mach_count; ++i) {
        cmMachine* m = run_mach[i];
        if (!m) continue;
        const int32_t t = per[i];
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, machine_name(m));
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, machine_name(m));
        if (m->machine_steppath.contains(this)) m->machine_steppath.remove(this);
        // The machine advertises the steps that still use it.
        m->set_step_list(nullptr);
        m->machine_steppath.for_each([m](cmStep* other) { m->append_step(other->id()); });
        if (!preempted && charged_tasks > 0) {
            RunClassRec* rc = class_rec ? m->find_runclass(class_rec) : nullptr;
            if (class_rec && !rc)
                QWEXCEPT("Server run class record not found for class %s on machine %s, for step %s",
                         class_rec->className(), machine_name(m), id().chars());
            if (rc) rc->count.decreaseReal(t);
            m->tasks_running.decreaseReal(t);
            m->steps_running.decreaseReal(1);
            dprintfx(D_NEGOTIATE, "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
                     fn, machine_name(m), rc ? rc->count.getReal() : 0, m->tasks_running.getReal(),
                     m->steps_running.getReal());
            if (not_shared(this)) m->exclusive_use.setReal(0);
        }
        dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", fn, machine_name(m), m->exclusive_use.getReal());
        release_consumables(this, m);
        // Its adapter windows, kept by a preemption that keeps them.
        release_step_windows(this, m, false, false);
        // The tasks' CPU sets are free again (a preempted step's too; it
        // keeps them to take again when it resumes); a step still waiting
        // for the machine's first update to charge them only leaves.
        if (!m->take_unaccounted(this) && charged_tasks > 0) charge_step_cpus(this, m, false, !preempted);
        dprintfx(D_NEGOTIATE | D_RESOURCE, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn,
                 id().chars(), Step::stateName(state), mplID());
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, machine_name(m));
        m->machine_lock.v();
    }
    // The task totals go back by what the charge raised them by, so that a
    // charge and a release leave them where they were.
    if (charged_tasks > 0 && !preempted) {
        if (group_rec) group_rec->cur_total_tasks.decreaseReal(charged_tasks);
        if (class_rec) class_rec->cur_total_tasks.decreaseReal(charged_tasks);
        if (user_rec) user_rec->cur_total_tasks.decreaseReal(charged_tasks);
    }
    // The user's class record, charged by the preemption tracker's real move.
    if (tracker_charged && uclass_rec && charged_tasks > 0 && !preempted) {
        uclass_rec->steps_running.decreaseReal(1);
        uclass_rec->tasks_in_use.decreaseReal(charged_tasks);
    }
    charged_tasks = 0;
    sched().charged_machine_tasks.clear();
    for (int i = 0; run_mach && i < run_mach_count; ++i) run_mach[i] = nullptr;
    preempt_marked = false;
    tracker_charged = false;
    resources_held = false;
}
