#include "PreemptResourcesTracker.h"

#include <algorithm>
#include <array>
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
#include "JobStartPreempt.h"
#include "model/StepVars.h"

thread_local bool PreemptResourcesTracker::follow_class_availability = false;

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

// A short list kept on the stack while it holds at most N elements: the
// moves of the preemption search run once per candidate and probe, and a
// step there lists one machine or a few.
template <class T, size_t N = 8>
class ShortList {
public:
    void push_back(const T& v) {
        if (spill_.empty() && n_ < N) {
            inline_[n_++] = v;
            return;
        }
        if (spill_.empty()) spill_.assign(inline_.begin(), inline_.begin() + n_);
        spill_.push_back(v);
        ++n_;
    }
    T* begin() { return spill_.empty() ? inline_.data() : spill_.data(); }
    T* end() { return begin() + n_; }
    size_t size() const { return n_; }
    // Drops the elements from first on (first within the list).
    void erase_from(T* first) {
        n_ = static_cast<size_t>(first - begin());
        if (!spill_.empty()) spill_.resize(n_);
    }

private:
    std::array<T, N> inline_{};
    std::vector<T> spill_;
    size_t n_ = 0;
};

bool wants_machines_alone(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

// fn(amount, n) for every amount a started step's real charge books, with
// what the step holds of it: per machine its running steps, its tasks, the
// class's run-class count and, for a step that wants its machines to
// itself, the exclusive use; the task totals of the class, user and group
// (once per machine) and their running steps (once).  An amount may come
// more than once.
template <class Fn>
void each_need(cmStep* step, Fn fn) {
    const int t = step_tasks_per_machine(step);
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        fn(m->tasks_running, t);
        fn(m->steps_running, 1);
        if (wants_machines_alone(step)) fn(m->exclusive_use, 1);
        if (step->class_rec)
            if (RunClassRec* rc = m->find_runclass(step->class_rec)) fn(rc->count, t);
        if (step->class_rec) fn(step->class_rec->cur_total_tasks, t);
        if (step->user_rec) fn(step->user_rec->cur_total_tasks, t);
        if (step->group_rec) fn(step->group_rec->cur_total_tasks, t);
    }
    if (step->class_rec) fn(step->class_rec->steps_running, 1);
    if (step->user_rec) fn(step->user_rec->steps_running, 1);
    if (step->group_rec) fn(step->group_rec->steps_running, 1);
}

// The distinct amounts of the steps, each once.
std::vector<ResourceAmount<int>*> amounts_of(const std::vector<cmStep*>& steps) {
    std::vector<ResourceAmount<int>*> out;
    for (cmStep* s : steps)
        if (s) each_need(s, [&out](ResourceAmount<int>& a, int) { out.push_back(&a); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Runs move, which changes what the machines hold in the current range of
// spaces, and makes the classes' free initiators and free machines follow:
// a class's free initiators on a machine are the fewer of the machine's
// free starters and the class's own, and a machine counts as free for a
// class while that is above 0.
//
// This runs on every move of a candidate in the preemption search, so it
// walks each machine's run classes once (move changes amounts, never which
// run classes a machine has) and keeps the entries in one flat list.
template <class Move>
void with_class_availability(cmStep* const* steps, size_t count, Move move) {
    if (!PreemptResourcesTracker::follow_class_availability) {
        move();
        return;
    }
    ShortList<cmMachine*> machines;
    for (size_t k = 0; k < count; ++k) {
        cmStep* s = steps[k];
        for (int i = 0; s && s->run_mach && i < s->run_mach_count; ++i)
            if (s->run_mach[i]) machines.push_back(s->run_mach[i]);
    }
    if (machines.size() > 1) {
        std::sort(machines.begin(), machines.end());
        machines.erase_from(std::unique(machines.begin(), machines.end()));
    }
    auto usable = [](cmMachine* m, RunClassRec* rc) {
        const int free = m->max_starters - m->tasks_running.getVirtual();
        const int class_free = rc->max - rc->count.getVirtual();
        return std::max(0, std::min(free, class_free));
    };
    struct Entry {
        cmMachine* machine;
        RunClassRec* rc;
        int before;
    };
    ShortList<Entry> entries;
    for (cmMachine* m : machines)
        m->each_runclass([&](RunClassRec* rc) { entries.push_back(Entry{m, rc, usable(m, rc)}); });
    move();
    for (const Entry& e : entries) {
        ClassRec* cls = e.rc->class_rec;
        const int was = e.before;
        const int now = usable(e.machine, e.rc);
        if (!cls || now == was) continue;
        if (now > was) cls->num_init_avail.increaseVirtual(now - was);
        else cls->num_init_avail.decreaseVirtual(was - now);
        if (was == 0) cls->num_node_avail.increaseVirtual(1);
        if (now == 0) cls->num_node_avail.decreaseVirtual(1);
    }
}

template <class Move>
void with_class_availability(const std::vector<cmStep*>& steps, Move move) {
    with_class_availability(steps.data(), steps.size(), move);
}

// Frees (give) or books (!give) what the step holds in spaces cVS .. liVS,
// with the same amounts as its real charge.
void move_step(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method, bool give) {
    VirtualSpaces* vs = virtual_spaces();
    if (!step || vs->currentVirtualSpace > vs->lastInterferingVirtualSpace) return;
    dprintfx(D_NEGOTIATE, give ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace, step->id().chars(),
             PreemptResourcesTracker::toString(method));
    with_class_availability(&step, 1, [&] {
        each_need(step, [give](ResourceAmount<int>& amount, int n) {
            if (give) amount.decreaseVirtual(n);
            else amount.increaseVirtual(n);
        });
    });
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
    ShortList<cmMachine*> held;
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

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
    if (!step) return;
    each_need(step, [](ResourceAmount<int>& a, int) { a.resetRequirement(); });
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method) {
    if (!step) return;
    each_need(step, [](ResourceAmount<int>& a, int n) { a.increaseRequirement(n); });
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method) {
    if (!step) return;
    each_need(step, [](ResourceAmount<int>& a, int n) { a.decreaseRequirement(n); });
}

namespace {

std::vector<cmStep*> starting_steps_of(StartingCMStepContainer* c) {
    std::vector<cmStep*> out;
    if (!c || !c->step) return out;
    StepVars* v = c->step->stepVars();
    if (v && (v->flags & StepVars::coschedule)) out = c->step->coscheduleSet();
    if (out.empty()) out.push_back(c->step);
    return out;
}

void move_extra(StartingCMStepContainer* c, PreemptResourcesTracker::_backfill_preempt_method method, bool give) {
    if (!c || !c->step) return;
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(D_FULLDEBUG, give ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace, c->step->id().chars(),
             PreemptResourcesTracker::toString(method));
    if (vs->currentVirtualSpace > vs->lastInterferingVirtualSpace) return;
    const std::vector<cmStep*> own = starting_steps_of(c);
    std::vector<cmStep*> victims;
    for (PreemptPendingPosition p : c->direct) victims.push_back((*p)->step);
    // Every level the move reads starts at 0, the victims' too (an amount
    // only a victim holds must not keep an old requirement).
    for (cmStep* s : own) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : victims) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : own) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    for (PreemptPendingPosition p : c->direct)
        PreemptResourcesTracker::decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    const bool saved = PreemptResourcesTracker::follow_class_availability;
    PreemptResourcesTracker::follow_class_availability = true;
    with_class_availability(own, [&] {
        for (ResourceAmount<int>* a : amounts_of(own)) {
            if (give) a->increaseVirtualResourcesByRequirements();
            else a->decreaseVirtualResourcesByRequirements();
        }
    });
    PreemptResourcesTracker::follow_class_availability = saved;
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    if (c) move_extra(c, c->method, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
    move_extra(c, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    if (c) move_extra(c, c->method, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              _backfill_preempt_method method) {
    move_extra(c, method, false);
}

namespace {

void locked_extra(StartingCMStepContainer* c, PreemptResourcesTracker::_backfill_preempt_method method, cmStep* held,
                  bool give) {
    if (!c || !c->step) return;
    c->lock_step(held);
    c->lock_p_steps(held);
    move_extra(c, method, give);
    c->unlock_p_steps(held);
    c->unlock_step(held);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
    if (c) locked_extra(c, c->method, held, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* held) {
    if (c) locked_extra(c, c->method, held, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
    locked_extra(c, method, held, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
    locked_extra(c, method, held, false);
}
