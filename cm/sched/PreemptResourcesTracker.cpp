#include "sched/PreemptResourcesTracker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <typeinfo>
#include <vector>

#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "sched/Scheduler.h"
#include "sched/TopDog.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/AffinityChecks.h"
#include "model/Consumables.h"
#include "model/cmCpuManager.h"
#include "model/cmMcmManager.h"
#include "model/cmVxMachine.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "util/VirtualSpaces.h"
#include "sched/JobStartPreempt.h"
#include "model/StepVars.h"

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

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// The switches of a method: whether the step's running-step counts move
// (a step already counted as running keeps its count when it is assigned).
bool counts_steps(Method m) { return m == PreemptResourcesTracker::SUSPEND || m == PreemptResourcesTracker::TERMINATE; }

// dynamic_cast with the exact type asked for first: every move of the
// preemption search casts a machine's records, and they are of that type
// but where a test or a peer made them otherwise.
template <class To, class From>
To* cast_to(From* p) {
    if (!p) return nullptr;
    if (typeid(*p) == typeid(To)) return static_cast<To*>(p);
    return dynamic_cast<To*>(p);
}

cmMachine* schedd_of(cmStep* s) { return cast_to<cmMachine>(s->schedd_machine); }

template <class Fn>
void each_machine(cmStep* step, Fn fn) {
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i)
        if (cmMachine* m = step->run_mach[i]) fn(m);
}

// The same with the machine's place in run_mach.
template <class Fn>
void each_machine_at(cmStep* step, Fn fn) {
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i)
        if (cmMachine* m = step->run_mach[i]) fn(m, i);
}

// The processor managers of a machine (any of them may be missing).
struct Processors {
    explicit Processors(cmMachine* m)
        : cpu(cast_to<cmCpuManager>(m->peekCpuManager())),
          cores(cast_to<cmPCoreManager>(m->peekPCoreManager())),
          mcms(cast_to<cmMcmManager>(m->peekMcmManager())) {}
    cmCpuManager* cpu;
    cmPCoreManager* cores;
    cmMcmManager* mcms;
};

// Whether the step asks for CPU sets at all (only then do its tasks hold
// CPU usages).
bool asks_for_cpus(const cmStep* step) {
    const RSetReq& r = step->schedView().rset_req;
    return r.rset_type != RSET_NONE || r.cpu_req > 0 || r.pcore_req.affinity_kind != 0 || r.pcore_req.core_count > 0;
}

// fn(usage) for every CPU usage the step's nodes hold on the machine.
template <class Fn>
void each_cpu_usage(cmStep* step, cmMachine* m, Fn fn) {
    if (!asks_for_cpus(step)) return;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc))
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || link->elem->object != m || !link->elem->attribute) continue;
            // The managers' level operations keep the usages they are given.
            for (CpuUsage* u : link->elem->attribute->cpu_usages) fn(u);
        }
}

// ---- adapters ----
// The adapter usages of the step on a machine (a step without adapter
// requests holds none unless it is parallel).
template <class Fn>
void step_adapter_usages(cmStep* step, cmMachine* m, Fn fn) {
    if (step->extrasView().adapter_reqs.empty() && step->mode != 1) return;
    ::each_adapter_usage(step, m, fn);
}

// Whether a step moved by the method holds its adapter usages: a
// suspended step keeps them unless preemption frees adapters.
bool moves_adapter(QwAdapter* a, Method m) { return m == PreemptResourcesTracker::TERMINATE || a->isAdptPmpt(); }

// ---- machine consumables ----
// A step moved by the method holds every consumable resource when it ends
// or starts (must change), only the preemptable ones while suspended or
// resumed.
bool must_change(Method m) { return m == PreemptResourcesTracker::TERMINATE || m == PreemptResourcesTracker::ASSIGN_STEP; }

// The records whose running steps and task totals a step counts in.
enum CountRecord { USER_RECORD, GROUP_RECORD, USER_CLASS_RECORD, CLASS_RECORD, COUNT_RECORDS };

// fn(kind, record, running steps, task total) for each of them the step has.
template <class Fn>
void each_count_record(cmStep* s, Fn fn) {
    if (UserRec* u = s->user_rec) fn(USER_RECORD, static_cast<void*>(u), u->steps_running, u->cur_total_tasks);
    if (GroupRec* g = s->group_rec) fn(GROUP_RECORD, static_cast<void*>(g), g->steps_running, g->cur_total_tasks);
    if (AuxClassRec* a = s->uclass_rec)
        fn(USER_CLASS_RECORD, static_cast<void*>(a), a->steps_running, a->tasks_in_use);
    if (ClassRec* c = s->class_rec) fn(CLASS_RECORD, static_cast<void*>(c), c->steps_running, c->cur_total_tasks);
}

// The distinct records one move reaches.  A step lists few machines, so a
// linear look beats a hash table on every move of the preemption search.
struct Reached {
    ShortList<cmMachine*> machines;
    ShortList<cmMachine*> schedds;
    ShortList<QwAdapter*> adapters;
    ShortList<cmMachine*> consumables;
    // Whether the machine's consumables were moved already (and marks them).
    bool consumables_done(cmMachine* m) { return !first_time(consumables, m); }
    ShortList<void*> counts[COUNT_RECORDS];

    template <class T>
    static bool first_time(ShortList<T*>& seen, T* p) {
        if (!p || std::find(seen.begin(), seen.end(), p) != seen.end()) return false;
        seen.push_back(p);
        return true;
    }
};

// Applies the requirement levels of the steps' records to the spaces cVS ..
// liVS, each record once: give frees what they hold there, else books it.
// delta is added to (give) or taken from the virtually preempted step count
// of every machine moved.
void apply_requirements(cmStep* const* steps, size_t count, Method method, bool give, int delta) {
    Reached r;
    for (size_t k = 0; k < count; ++k) {
        cmStep* s = steps[k];
        if (!s) continue;
        each_machine(s, [&](cmMachine* m) {
            if (!Reached::first_time(r.machines, m)) return;
            if (give) {
                m->increaseVirtualResourcesByRequirements(cmMachine::EXECUTE_MACHINE);
                m->virtual_preempt_count += delta;
            } else {
                m->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTE_MACHINE);
                m->virtual_preempt_count -= delta;
            }
            Processors p(m);
            if (give) {
                if (p.mcms) p.mcms->increaseVirtualResourcesByRequirements();
                if (p.cores) p.cores->increaseVirtualResourcesByRequirements();
                if (p.cpu) p.cpu->increaseVirtualResourcesByRequirements();
            } else {
                if (p.mcms) p.mcms->decreaseVirtualResourcesByRequirements();
                if (p.cores) p.cores->decreaseVirtualResourcesByRequirements();
                if (p.cpu) p.cpu->decreaseVirtualResourcesByRequirements();
            }
        });
        // The consumable resources of each machine moved above.
        for (cmMachine* m : r.machines)
            if (!r.consumables_done(m))
                for (auto& [name, used] : m->consumable_used) {
                    if (give) used.increaseVirtualResourcesByRequirements();
                    else used.decreaseVirtualResourcesByRequirements();
                }
        // The adapters of each machine, each once.
        each_machine(s, [&](cmMachine* m) {
            step_adapter_usages(s, m, [&](QwAdapter* a, QwAdapterUsage*) {
                if (!moves_adapter(a, method) || !Reached::first_time(r.adapters, a)) return;
                if (give) a->increaseVirtualResourcesByRequirements();
                else a->decreaseVirtualResourcesByRequirements();
            });
        });
        auto move = [give](ResourceAmount<int>& a) {
            if (give) a.increaseVirtualResourcesByRequirements();
            else a.decreaseVirtualResourcesByRequirements();
        };
        each_count_record(s, [&](CountRecord kind, void* rec, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
            if (!Reached::first_time(r.counts[kind], rec)) return;
            move(running);
            move(tasks);
        });
        if (cmMachine* sd = schedd_of(s))
            if (Reached::first_time(r.schedds, sd)) {
                if (give) sd->increaseVirtualResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
                else sd->decreaseVirtualResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
            }
        if (s->schedView().top_dog) move(s->schedView().top_dog->usage);
        // The torus hardware of its partition.
        if (VxPartition* part = torus_partition_of(s)) {
            if (give) torus_machine(s->env())->increaseVirtualResourcesByRequirements(part);
            else torus_machine(s->env())->decreaseVirtualResourcesByRequirements(part);
        }
    }
    // The cluster's floating resources, once for all the steps (those of
    // their environment).
    for (size_t k = 0; k < count; ++k)
        if (steps[k]) {
            floating_move_by_requirements(steps[k]->env().floating, give);
            break;
        }
}

// Frees (give) or books (!give) what the step (with coscheduled: every
// coscheduled step of its job) holds in spaces cVS .. liVS.  A move that
// begins at space 0 counts one virtually preempted step on each machine.
void move_step(cmStep* step, Method method, bool coscheduled, bool give) {
    VirtualSpaces* vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, give ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
             vs->currentVirtualSpace, vs->lastInterferingVirtualSpace, step->id().chars(),
             PreemptResourcesTracker::toString(method));
    if (vs->currentVirtualSpace > vs->lastInterferingVirtualSpace) return;
    std::vector<cmStep*> steps;
    StepVars* v = step->stepVars();
    if (coscheduled && v && (v->flags & StepVars::coschedule)) steps = step->coscheduleSet();
    if (steps.empty()) steps.push_back(step);
    // Every requirement is reset before any is raised: coscheduled steps
    // may share records.
    for (cmStep* s : steps) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : steps) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    apply_requirements(steps.data(), steps.size(), method, give, vs->currentVirtualSpace == 0 ? 1 : 0);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    if (step) move_step(step, method, coscheduled, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method,
                                                         bool coscheduled) {
    if (step) move_step(step, method, coscheduled, false);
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
    move_step(step, method, false, give);
    for (cmMachine* m : held) unlock_machine(m, fn);
    step_context_unlock(step);
}

}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (!step) return;
    dprintfx(D_FULLDEBUG, "BF PR: VR -R(%s by %s)\n", step->id().chars(), toString(method));
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    const bool assigned = method == ASSIGN_STEP || method == ASSIGN_SUSPENDED_STEP;
    each_machine(step, [&](cmMachine* m) {
        m->decreaseRealResourcesByRequirements(cmMachine::EXECUTE_MACHINE);
        if (method == ASSIGN_STEP) m->set_flag(cmMachine::ASSIGNED);
        // The CPU sets count once the machine's node daemon has reported
        // its processors; until then the step waits on the machine's list
        // for the first update to charge them.
        charge_step_cpus_once_reported(step, m);
        // Its consumable resources: a resumed step takes back only the
        // preemptable ones its suspension gave up.
        use_step_consumables(step, m, !must_change(method));
        // The adapter windows: taken unless the step holds them already
        // (a resumed step whose preemption kept them); a resumed step's
        // usages are its own again.
        step_adapter_usages(step, m, [&](QwAdapter* a, QwAdapterUsage* u) {
            if (method == ASSIGN_STEP || !step->resources_held || method == TERMINATE) a->decreaseRealResources(u);
            if (method == ASSIGN_SUSPENDED_STEP) a->preemptUsage(u, 0);
        });
    });
    step->resources_held = true;
    each_count_record(step, [step](CountRecord kind, void*, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
        running.decreaseRealResourcesByRequirements();
        tasks.decreaseRealResourcesByRequirements();
        if (kind == USER_CLASS_RECORD) step->tracker_charged = true;
    });
    if (!assigned)
        if (cmMachine* sd = schedd_of(step)) sd->decreaseRealResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
    if (VxPartition* part = torus_partition_of(step)) torus_machine(step->env())->decreaseRealResourcesByRequirements(step, part);
    step->step_flags |= cmStep::SF_TRACKER_COUNTED;
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    locked_move(step, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
    locked_move(step, method, false);
}

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(cmState* cm, int const& p) {
    if (cm) {
        for (cmMachine* m : cm->env().numbered_machines()) {
            m->tasks_running.resetVirtual(p);
            m->steps_running.resetVirtual(p);
            m->steps_scheduled.resetVirtual(p);
            m->exclusive_use.resetVirtual(p);
            m->each_runclass([p](RunClassRec* rc) { rc->count.resetVirtual(p); });
            UiList<QwAdapter>::cursor_t ac = nullptr;
            while (QwAdapter* a = m->adapter_list().list().next(ac)) a->initializeVirtualResources(p);
            for (auto& [name, used] : m->consumable_used) used.resetVirtual(p);
            Processors procs(m);
            if (procs.cpu) procs.cpu->initializeVirtualResources(p);
            if (procs.mcms) procs.mcms->initializeVirtualResources(p);
            if (procs.cores) procs.cores->initializeVirtualResources(p);
        }
        if (cm->scheduler) cm->scheduler->idle_machines().resetVirtual(p);
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            if (TopDog* td = cm->top_dogs[i]) td->usage.resetVirtual(p);
        if (cmVxMachine* vx = torus_machine(cm->env())) vx->initializeVirtualResourcesFromVirtualSpace(p);
        floating_reset_virtual(cm->env().floating, p);
    }
    // The records are those of the state's environment.
    if (!cm) return;
    RecordEnv& env = cm->env();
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
        u.for_each_aux([p](AuxClassRec& a) {
            a.steps_running.resetVirtual(p);
            a.tasks_in_use.resetVirtual(p);
        });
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
    StepVars* v = step->stepVars();
    const std::vector<cmStep*> steps =
        coscheduled && v && (v->flags & StepVars::coschedule) ? step->coscheduleSet() : std::vector<cmStep*>{step};
    for (cmStep* s : steps)
        each_machine(s, [table](cmMachine* m) {
            if (table->find(m->name())) return;
            lock_machine(m, fn);
            table->insert(m->name(), m);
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
    each_count_record(step, [](CountRecord, void*, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
        running.resetRequirement();
        tasks.resetRequirement();
    });
    if (ClassRec* c = step->class_rec) {
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
    }
    if (cmMachine* sd = schedd_of(step)) sd->initializeRequirementsOnResources(cmMachine::SCHEDD_MACHINE, nullptr);
    each_machine(step, [step](cmMachine* m) {
        m->initializeRequirementsOnResources(cmMachine::EXECUTE_MACHINE, step);
        step_adapter_usages(step, m, [](QwAdapter* a, QwAdapterUsage*) { a->initializeRequirementsOnResources(); });
        // Every resource's use the machine keeps (an entry made later
        // starts at 0).
        for (auto& kv : m->consumable_used) kv.second.resetRequirement();
        Processors p(m);
        if (p.cpu) p.cpu->initializeRequirementsOnResources();
        if (p.mcms) p.mcms->initializeRequirementsOnResources();
        if (p.cores) p.cores->initializeRequirementsOnResources();
    });
    floating_reset_requirements(step->env().floating);
    if (step->schedView().top_dog) step->schedView().top_dog->usage.resetRequirement();
    if (VxPartition* part = torus_partition_of(step)) torus_machine(step->env())->initializeRequirementsOnResources(part);
}

namespace {

// Raises (up) or lowers the requirement of each consumable resource, the
// machine's own or the cluster's floating one, by what the step needs at
// place i of its machines.
void change_consumable_requirements(const StepNeeds& needs, int i, bool up) {
    for (const StepNeeds::Need* n = needs.begin(i); n != needs.end(i); ++n) {
        if (!n->use) floating_change_requirement(needs.floating(), n->resource, n->amount, up);
        else if (up) n->use->increaseRequirement(n->amount);
        else n->use->decreaseRequirement(n->amount);
    }
}

// Raises (up) or lowers what the step holds by the method on the
// requirement levels: per machine its running steps, tasks, exclusive use,
// the class's run-class count and the step's CPU sets; the task totals and
// running steps of the user, group, user's class and class, and the
// scheduling daemon's scheduled steps.  A step already counted as running
// (an assignment) raises only the user's class's running steps; lowering
// always lowers them all.
void change_requirements(cmStep* step, Method method, bool up) {
    const int unshared = wants_machines_alone(step) ? 1 : 0;
    const std::vector<int32_t> per = step->machine_tasks();
    const PCoreReq& pcore = step->sched().rset_req.pcoreReq();
    int64_t total = 0;
    ClassRec* cls = step->class_rec;
    // The step's consumable needs on all its machines, gathered once (a
    // step that asks for none gathers nothing).
    std::optional<StepNeeds> gathered;
    if (asks_for_consumables(step)) gathered.emplace(step, must_change(method));
    const StepNeeds* needs = gathered && !gathered->empty() ? &*gathered : nullptr;
    each_machine_at(step, [&](cmMachine* m, int i) {
        const int t = per[i];
        total += t;
        if (up) m->increaseRequirementsOnResources(cmMachine::EXECUTE_MACHINE, cls ? step : nullptr, t, unshared);
        else m->decreaseRequirementsOnResources(cmMachine::EXECUTE_MACHINE, cls ? step : nullptr, t, unshared,
                                                cls ? step : nullptr);
        // Its consumable resources on the machine, and the cluster's
        // floating ones its tasks there take.
        if (needs) change_consumable_requirements(*needs, i, up);
        // A lowering takes off what an assigned step holds too.
        step_adapter_usages(step, m, [&](QwAdapter* a, QwAdapterUsage* u) {
            if (up && moves_adapter(a, method)) a->increaseRequirementsOnResources(u);
            else if (!up && (moves_adapter(a, method) || method == PreemptResourcesTracker::ASSIGN_STEP))
                a->decreaseRequirementsOnResources(u);
        });
        Processors p(m);
        each_cpu_usage(step, m, [&](CpuUsage* u) {
            if (up) {
                if (p.mcms) p.mcms->increaseRequirementsOnResources(u);
                if (p.cores) p.cores->increaseRequirementsOnResources(u, pcore);
                if (p.cpu) p.cpu->increaseRequirementsOnResources(u);
            } else {
                if (p.mcms) p.mcms->decreaseRequirementsOnResources(u);
                if (p.cores) p.cores->decreaseRequirementsOnResources(u, pcore);
                if (p.cpu) p.cpu->decreaseRequirementsOnResources(u);
            }
        });
    });
    const int T = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    const int steps = up ? (counts_steps(method) ? 1 : 0) : 1;
    auto change = [up](ResourceAmount<int>& a, int n) {
        if (up) a.increaseRequirement(n);
        else a.decreaseRequirement(n);
    };
    each_count_record(step, [&](CountRecord kind, void*, ResourceAmount<int>& running, ResourceAmount<int>& tasks) {
        change(running, kind == USER_CLASS_RECORD ? 1 : steps);
        change(tasks, T);
    });
    if (cmMachine* sd = schedd_of(step)) {
        if (!up) sd->decreaseRequirementsOnResources(cmMachine::SCHEDD_MACHINE, nullptr, 0, 0, nullptr);
        else if (counts_steps(method)) sd->increaseRequirementsOnResources(cmMachine::SCHEDD_MACHINE, nullptr, 0, 0);
    }
    if (up && step->schedView().top_dog) step->schedView().top_dog->usage.increaseRequirement(1);
    if (VxPartition* part = torus_partition_of(step)) {
        if (up) torus_machine(step->env())->increaseRequirementsOnResourcesBy(part);
        else torus_machine(step->env())->decreaseRequirementsOnResourcesBy(part);
    }
}

}  // namespace

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (step) change_requirements(step, method, true);
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
    if (step) change_requirements(step, method, false);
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
    for (cmStep* s : own) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : own) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    // What the direct victims give back is not the starting step's to take
    // again: a requirement that falls below 0 moves nothing.
    for (PreemptPendingPosition p : c->direct)
        PreemptResourcesTracker::decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    apply_requirements(own.data(), own.size(), method, give, 0);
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
