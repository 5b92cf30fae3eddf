#include "PreemptResourcesTracker.h"

#include <algorithm>
#include <vector>

#include "ClassRec.h"
#include "Queues.h"
#include "RecordEnv.h"
#include "Scheduler.h"
#include "TopDog.h"
#include "UserRec.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmState.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "util/VirtualSpaces.h"

const char* PreemptResourcesTracker::toString(_backfill_preempt_method method) {
    switch (method) {
        case SUSPEND: return "SUSPEND";
        case TERMINATE: return "TERMINATE";
        case ASSIGN_STEP: return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    }
    return "UNDEFINED";
}

namespace {

bool wants_machines_alone(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

// Frees (give) or books (!give) what the step holds in spaces cVS .. liVS,
// with the same amounts as its real charge.
void move_step(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method, bool give) {
    VirtualSpaces* vs = virtual_spaces();
    if (!step || vs->currentVirtualSpace > vs->lastInterferingVirtualSpace) return;
    dprintfx(D_NEGOTIATE, give ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace, step->id().chars(),
             PreemptResourcesTracker::toString(method));
    const int t = step_tasks_per_machine(step);
    auto apply = [give](ResourceAmount<int>& amount, int n) {
        if (give) amount.decreaseVirtual(n);
        else amount.increaseVirtual(n);
    };
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        apply(m->tasks_running, t);
        apply(m->steps_running, 1);
        if (wants_machines_alone(step)) apply(m->exclusive_use, 1);
        if (step->class_rec)
            if (RunClassRec* rc = m->find_runclass(step->class_rec)) apply(rc->count, t);
        if (step->class_rec) apply(step->class_rec->cur_total_tasks, t);
        if (step->user_rec) apply(step->user_rec->cur_total_tasks, t);
        if (step->group_rec) apply(step->group_rec->cur_total_tasks, t);
    }
    if (step->class_rec) apply(step->class_rec->steps_running, 1);
    if (step->user_rec) apply(step->user_rec->steps_running, 1);
    if (step->group_rec) apply(step->group_rec->steps_running, 1);
}

// fn(step) for the step, or for every coscheduled step of its job.
template <class Fn>
void each_step(cmStep* step, bool coscheduled, Fn fn) {
    if (!coscheduled) {
        fn(step);
        return;
    }
    for (cmStep* s : step->coscheduleSet()) fn(s);
}

void mark_top_dog(cmStep* s, bool take) {
    if (!s->top_dog) return;
    if (take) s->top_dog->usage.increaseVirtual(1);
    else s->top_dog->usage.decreaseVirtual(1);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    if (!step) return;
    each_step(step, coscheduled, [method](cmStep* s) {
        move_step(s, method, true);
        mark_top_dog(s, false);
    });
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    if (!step) return;
    each_step(step, coscheduled, [method](cmStep* s) {
        move_step(s, method, false);
        mark_top_dog(s, true);
    });
}

namespace {

void locked_move(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method, bool give) {
    static const char* const fn =
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method)";
    if (!step) return;
    step_context_read_lock(step);
    // The step's machines, each locked once (a step lists few machines: a
    // linear look beats building a table on every move).
    std::vector<cmMachine*> held;
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m || std::find(held.begin(), held.end(), m) != held.end()) continue;
        lock_machine(m, fn);
        held.push_back(m);
    }
    move_step(step, method, give);
    for (cmMachine* m : held) unlock_machine(m, fn);
    step_context_unlock(step);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    locked_move(step, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    locked_move(step, method, false);
}

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(int const& p) {
    cmState* cm = cmState::thecm;
    if (cm) {
        for (int i = 0; i < record_env().machine_table.size(); ++i) {
            cmMachine* m = record_env().machine_table[i];
            if (!m) continue;
            m->tasks_running.resetVirtual(p);
            m->steps_running.resetVirtual(p);
            m->steps_scheduled.resetVirtual(p);
            m->exclusive_use.resetVirtual(p);
            m->each_runclass([p](RunClassRec* rc) { rc->count.resetVirtual(p); });
        }
        if (cm->scheduler) cm->scheduler->idle_machines().resetVirtual(p);
    }
    RecordEnv& env = record_env();
    BTreeManager<ClassRec, char>::path_buffer path(0, 5);
    env.classpath.do_scan(
        path,
        [](ClassRec* c, void* a, void*) {
            const int q = *static_cast<const int*>(a);
            c->steps_running.resetVirtual(q);
            c->num_node_avail.resetVirtual(q);
            c->num_init_avail.resetVirtual(q);
            c->cur_total_tasks.resetVirtual(q);
        },
        const_cast<int*>(&p), nullptr);
    env.for_each_user([p](UserRec& u) {
        u.steps_running.resetVirtual(p);
        u.cur_total_tasks.resetVirtual(p);
    });
    env.for_each_group([p](GroupRec& g) {
        g.steps_running.resetVirtual(p);
        g.cur_total_tasks.resetVirtual(p);
    });
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, Hashtable<string, cmMachine*>* table, bool coscheduled) {
    static const char* const fn =
        "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, cmMachine*>*, bool)";
    if (!step || !table) return;
    each_step(step, coscheduled, [table](cmStep* s) {
        for (int i = 0; s->run_mach && i < s->run_mach_count; ++i) {
            cmMachine* m = s->run_mach[i];
            if (!m || table->find(m->name())) continue;
            lock_machine(m, fn);
            table->insert(m->name(), m);
        }
    });
}

void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>* table) {
    static const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>*)";
    if (!table) return;
    for (auto it = table->begin(); it != table->end(); ++it) unlock_machine(it->value, fn);
    table->clear();
}
