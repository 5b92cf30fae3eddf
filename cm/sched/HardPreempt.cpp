// Placement by preemption: the victims of a step that cannot start on what
// is free, the keep test that spares the victims the step can do without,
// and the hand-over to the start-after-preemption coordinator.
#include <algorithm>
#include <climits>
#include <optional>

#include "model/AffinityChecks.h"
#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "sched/Hard.h"
#include "sched/JobStartPreempt.h"
#include "sched/PlacementSupport.h"
#include "sched/PreemptSearch.h"
#include "sched/ResourceContainers.h"
#include "sched/Placement.h"
#include "sched/TopDog.h"
#include "model/UserRec.h"
#include "model/cmJob.h"
#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "util/Hashtable.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kSig = "bool Hard::schedule_step_using_preemption(cmStep*)";

bool coscheduled(cmStep* s) {
    StepVars* v = s ? s->stepVars() : nullptr;
    return v && (v->flags & StepVars::coschedule);
}

// The machine's server-path flag, kept by the machine-path update (read
// without a lock).
bool on_serverpath(cmMachine* m) { return m && m->flag(cmMachine::ON_SERVERPATH); }

int total_initiators(cmStep* s) {
    int64_t total = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
        if (l->elem) total += static_cast<int64_t>(l->elem->maxInstances()) * l->elem->initiatorCount(0);
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

// Whether need more of the amount stays within limit, counting the
// collected requirement and the virtual use.  A limit below 0 is none.
bool over(ResourceAmount<int>& a, int need, int limit) {
    return limit >= 0 && static_cast<int64_t>(a.getAmountRequirement()) + a.getVirtual() + need > limit;
}

// Whether the machine's CPU manager takes every CPU set the step's tasks
// hold on it beside what is in use in the window and the collected needs.
bool cpus_fit(cmStep* step, cmMachine* m) {
    cmCpuManager* cpu = dynamic_cast<cmCpuManager*>(m->peekCpuManager());
    if (!cpu) return true;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc))
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || link->elem->object != m || !link->elem->attribute) continue;
            for (CpuUsage* u : link->elem->attribute->cpu_usages)
                if (!cpu->test_schedule_with_requirements(u)) return false;
        }
    return true;
}

// Whether every adapter usage the step's tasks hold on the machine still
// finds its window beside the window use of the range and the collected
// needs.
bool adapters_fit(cmStep* step, cmMachine* m) {
    bool fits = true;
    each_adapter_usage(step, m, [&](QwAdapter* a, QwAdapterUsage* u) {
        if (fits && !a->test_schedule_with_requirements(u)) fits = false;
    });
    return fits;
}

// Whether the machine's consumable resources (under SUSPEND only the
// preemptable ones) have room for the step's own need beside the use of
// the range and the collected needs; a use above the total leaves 0 free.
// needs: the step's own at position i of its machines (null: none).
bool consumables_fit(const StepNeeds* needs, int i, cmMachine* m,
                     PreemptResourcesTracker::_backfill_preempt_method method) {
    for (int k = 0; k < m->resourceCount(); ++k) {
        const QwResource* r = m->resource_at(k);
        if (!r || (method == PreemptResourcesTracker::SUSPEND && !r->preemptable())) continue;
        const std::string name = r->name().chars();
        cmMachine::ConsumableUse& use = m->consumable_used[name];
        const uint64_t v = use.getVirtual();
        int64_t free = v > r->total() ? 0 : static_cast<int64_t>(r->total() - v);
        free -= static_cast<int64_t>(use.getAmountRequirement());
        if (needs)
            for (const StepNeeds::Need* n = needs->begin(i); n != needs->end(i); ++n)
                if (n->use && name == n->resource) free -= static_cast<int64_t>(n->amount);
        if (free < 0) return false;
    }
    return true;
}

// Whether the cluster's floating resources have room for what the step
// takes of them on all its machines beside the use of the range and the
// collected needs.  None has a preemptable kind: a step tested by SUSPEND
// (one resumed on the machines it holds) holds its licences already.
bool floating_room(const StepNeeds* needs, cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
    if (method == PreemptResourcesTracker::SUSPEND) return true;
    std::vector<FloatingResource> all = floating_resources(step->env().floating);
    for (FloatingResource& f : all) {
        const uint64_t v = f.levels.getVirtual();
        int64_t free = v > f.total ? 0 : static_cast<int64_t>(f.total - v);
        free -= static_cast<int64_t>(f.levels.getAmountRequirement());
        for (int i = 0; needs && i < step->run_mach_count; ++i)
            for (const StepNeeds::Need* n = needs->begin(i); n != needs->end(i); ++n)
                if (!n->use && f.name == n->resource) free -= static_cast<int64_t>(n->amount);
        if (free < 0) return false;
    }
    return true;
}

// The steps of a running-step container or a group of them; false with
// the error line when a member is of another kind.
bool victims_of(ResourceUpdatingContainer* c, std::vector<ResourceUpdatingCMStepContainer*>& out,
                const char* error) {
    if (c->type() == 1) {
        out.push_back(static_cast<ResourceUpdatingCMStepContainer*>(c));
        return true;
    }
    bool whole = true;
    for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->members) {
        if (m->type() != 1) {
            dprintfx(D_ALWAYS, "%s", error);
            whole = false;
            continue;
        }
        out.push_back(static_cast<ResourceUpdatingCMStepContainer*>(m));
    }
    return whole;
}

}  // namespace

// ---- the requirement tests ----

bool Hard::verify_assigned_resources(cmStep* step) {
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (m && !on_serverpath(m)) {
            dprintfx(D_NEGOTIATE, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                     m->name().chars());
            return false;
        }
    }
    return true;
}

bool Hard::do_test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
    if (checkStartClass(step, true) != 0) return false;
    const char* pre = "BF PR: test_schedule_with_requirements() - ";
    auto one = [&](ResourceAmount<int>& a, int limit, const char* what) {
        if (!over(a, 1, limit)) return false;
        dprintfx(D_NEGOTIATE, "%s%s overbooked (step needs 1 req=%d virt=%d max=%d)\n", pre, what,
                 a.getAmountRequirement(), a.getVirtual(), limit);
        return true;
    };
    if (cmMachine* sd = dynamic_cast<cmMachine*>(step->schedd_machine))
        if (one(sd->steps_scheduled, sd->max_jobs_scheduled, "cmMachine::steps_scheduled")) return false;
    if (step->user_rec && one(step->user_rec->steps_running, step->user_rec->max_steps_running, "UserRec::steps_running"))
        return false;
    if (step->group_rec &&
        one(step->group_rec->steps_running, step->group_rec->max_steps_running, "GroupRec::steps_running"))
        return false;
    if (step->uclass_rec && one(step->uclass_rec->steps_running, step->uclass_rec->max_steps_running,
                                "AuxClassRec::steps_running (user)"))
        return false;
    if (step->class_rec && one(step->class_rec->steps_running, step->class_rec->maxjobs, "ClassRec::steps_running"))
        return false;
    const int need = total_initiators(step);
    auto many = [&](ResourceAmount<int>& a, int limit, const char* what) {
        if (!over(a, need, limit)) return false;
        dprintfx(D_NEGOTIATE, "%s%s overbooked (step needs %d req=%d virt=%d max=%d)\n", pre, what, need,
                 a.getAmountRequirement(), a.getVirtual(), limit);
        return true;
    };
    if (step->user_rec && many(step->user_rec->cur_total_tasks, step->user_rec->max_total_tasks, "UserRec::cur_total_steps"))
        return false;
    if (step->group_rec &&
        many(step->group_rec->cur_total_tasks, step->group_rec->max_total_tasks, "GroupRec::cur_total_steps"))
        return false;
    if (step->uclass_rec && many(step->uclass_rec->tasks_in_use, step->uclass_rec->max_total_tasks,
                                 "AuxClassRec::cur_total_tasks (user)"))
        return false;
    if (step->class_rec &&
        many(step->class_rec->cur_total_tasks, step->class_rec->max_total_tasks, "ClassRec::cur_total_steps"))
        return false;
    if (ClassRec* cls = step->class_rec) {
        const int v = cls->num_init_avail.getVirtual();
        const int req = cls->num_init_avail.getAmountRequirement();
        if (v >= 0 && static_cast<int64_t>(need) + req > v) {
            dprintfx(D_NEGOTIATE, "%sClassRec::num_init_avail overbooked (step needs %d req=%d max=%d)\n", pre, need,
                     req, v);
            return false;
        }
    }
    const bool exclusive = step->nodeUsage == 3 || step->nodeUsage == 4;
    const std::vector<int32_t> per = step->machine_tasks();
    // The step's own consumable needs on all its machines, gathered once.
    std::optional<StepNeeds> gathered;
    if (asks_for_consumables(step)) gathered.emplace(step, true);
    const StepNeeds* needs = gathered && !gathered->empty() ? &*gathered : nullptr;
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        const int t = per[i];
        const char* name = m->name().chars();
        if (!on_serverpath(m)) {
            dprintfx(D_NEGOTIATE, "%smachine %s is not on serverpath\n", pre, name);
            return false;
        }
        ResourceAmount<int>& ex = m->exclusive_use;
        ResourceAmount<int>& sr = m->steps_running;
        // A machine that enforces its resource usage runs at most the
        // central manager's number of steps at once.
        const int per_machine = state() ? state()->max_steps_running_per_machine : -1;
        if (m->enforce_resource_usage != 0 && over(sr, 1, per_machine)) {
            dprintfx(D_NEGOTIATE,
                     "%smachine::steps_running overbooked (mach=%s step needs 1 req=%d virt=%d max=%d)\n", pre, name,
                     sr.getAmountRequirement(), sr.getVirtual(), per_machine);
            return false;
        }
        if (ex.getAmountRequirement() > 0 || (exclusive && sr.getAmountRequirement() + sr.getVirtual() > 0) ||
            ex.getVirtual() > 0) {
            dprintfx(D_NEGOTIATE,
                     "%smachine::exclusive overbooked (mach=%s step needs exclusive=%s req=%d virt=%d "
                     "step_running_req=%d steps_running_virtual=%d)\n",
                     pre, name, exclusive ? "TRUE" : "FALSE", ex.getAmountRequirement(), ex.getVirtual(),
                     sr.getAmountRequirement(), sr.getVirtual());
            return false;
        }
        if (over(m->tasks_running, t, m->max_starters)) {
            dprintfx(D_NEGOTIATE, "%smachine::tasks_running overbooked (mach=%s step needs %d req=%d virt=%d max=%d)\n",
                     pre, name, t, m->tasks_running.getAmountRequirement(), m->tasks_running.getVirtual(),
                     m->max_starters);
            return false;
        }
        if (RunClassRec* rc = step->class_rec ? m->get_runclass(step->class_rec) : nullptr) {
            if (over(rc->count, t, rc->max)) {
                dprintfx(D_NEGOTIATE,
                         "%smach->rcr::count overbooked (mach=%s rcr=%s step needs %d req=%d virt=%d max=%d)\n", pre,
                         name, step->class_rec->name, t, rc->count.getAmountRequirement(), rc->count.getVirtual(),
                         rc->max);
                return false;
            }
        }
        if (m->overlapWithReservation(step, 0)) {
            dprintfx(D_NEGOTIATE, "%soverlap with reservation.\n", pre);
            return false;
        }
        if (!step->resources_held && !adapters_fit(step, m)) {
            dprintfx(D_NEGOTIATE, "%smach->adapters overbooked\n", pre);
            return false;
        }
        if (!cpus_fit(step, m)) {
            dprintfx(D_NEGOTIATE, "%smach->cpus overbooked\n", pre);
            return false;
        }
        if (!consumables_fit(needs, i, m, method)) {
            dprintfx(D_NEGOTIATE, "%smach->qwres overbooked\n", pre);
            return false;
        }
    }
    if (!floating_room(needs, step, method)) {
        dprintfx(D_NEGOTIATE, "%sqwres overbooked\n", pre);
        return false;
    }
    // The torus hardware of a torus step's partition.
    if (step->mode == 4)
        if (VxPartition* part = torus_partition_of(step)) {
            static const char* const fn =
                "bool Hard::do_test_schedule_with_requirements(cmStep*, PreemptResourcesTracker::_backfill_preempt_method)";
            cmVxMachine* vx = torus_machine(step->env());
            write_lock(vx->lock, fn, "vx_machine.lock");
            const int busy = vx->test_schedule_with_requirements(step, part, false, 0, false);
            release_lock(vx->lock, fn, "vx_machine.lock");
            if (busy) {
                dprintfx(D_NEGOTIATE, "VX: test_schedule_with_requirements() - Vexmesh resources overbooked\n");
                return false;
            }
        }
    dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements(%s) - There is solution.\n", step->id().chars());
    return true;
}

bool Hard::test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
    dprintfx(D_PERF_DETAIL, "test_schedule_with_requirements: Entered\n");
    if (!coscheduled(step)) {
        const bool fits = do_test_schedule_with_requirements(step, method);
        dprintfx(D_PERF_DETAIL, "test_schedule_with_requirements: Exiting(%d)\n", 1);
        return fits;
    }
    std::vector<cmStep*> set = step->coscheduleSet();
    std::stable_sort(set.begin(), set.end(), [](cmStep* a, cmStep* b) { return a->end_time < b->end_time; });
    bool fits = true;
    for (cmStep* s : set) {
        fits = do_test_schedule_with_requirements(s, method);
        if (!fits) break;
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    }
    dprintfx(D_PERF_DETAIL, "test_schedule_with_requirements: Exiting(%d)\n", 2);
    return fits;
}

// ---- placement by preemption ----

bool Hard::schedule_step_using_preemption(cmStep* step) {
    JobStartPreemptCollection* coll = &start_graph();
    VirtualSpaces* vs = virtual_spaces();
    const int saved = vs->lastInterferingVirtualSpace;
    const char* id = step->id().chars();
    dprintfx(D_PERF_DETAIL, "(%s)schedule_step_using_preemption: Entered\n", id);
    dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", id);
    auto leave = [&](int where, bool result) {
        vs->lastInterferingVirtualSpace = saved;
        dprintfx(D_PERF_DETAIL, "(%s)schedule_step_using_preemption: Exiting(%d)\n", id, where);
        return result;
    };
    if (step->extrasView().reservation_id.length() > 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", id);
        return leave(1, false);
    }
    if (!step->canPreempt()) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        return leave(2, false);
    }
    if (StepScheduleResult::current())
        StepScheduleResult::_current_schedule_phase = vs->currentVirtualSpace == 0 ? 3 : 4;
    const bool resuming = step->state == Step::PREEMPTED;
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
    cmJob* job = step->cm_job;
    vs->lastInterferingVirtualSpace = coscheduled(step) && job ? compute_top_dog_interference_coschedule(job)
                                                               : compute_top_dog_interference(step);

    ClusterAvailabilityPreemptSpace space(step, this);
    space.retrieveResourceContainers();
    const int n = space.containerCount;
    if (n == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        return leave(3, false);
    }
    std::vector<ResourceUpdatingContainer*>& ps = *space.containers;
    JobSortHeuristic heuristic(step, space.containers);
    if (!*ClusterAvailabilitySpaceIter(n - 1, &space)) {
        dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.reset();
        return leave(4, false);
    }
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();
    int f = n - 1;
    if (n >= 2) f = availability_lower_bound(space.begin(), ClusterAvailabilitySpaceIter(n - 1, &space)).index;
    if (!space.bestSolution) {
        dprintfx(D_ALWAYS, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
        space.reset();
        return leave(5, false);
    }
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(f, &space));
    if (!resuming) virtual_assign_step(step, space.bestSolution, f != space.lastProbedIndex);
    for (int i = f + 1; i < n; ++i) ps[i]->active = 0;

    std::vector<cmStep*> victims;
    std::vector<cmStep*> waited;
    std::vector<cmStep*> preempted_top_dogs;
    int still = f + 1;
    const PreemptResourcesTracker::_backfill_preempt_method own =
        resuming ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    for (int i = 0; i <= f; ++i) {
        ResourceUpdatingContainer* c = ps[i];
        const int kind = c->type();
        if (kind == 0 || kind == 1) {
            cmStep* v = nullptr;
            if (kind == 1) {
                v = static_cast<ResourceUpdatingCMStepContainer*>(c)->step;
            } else {
                auto* list = static_cast<ResourceUpdatingContainerList*>(c);
                ResourceUpdatingContainer* first = list->members.empty() ? nullptr : list->members.front();
                if (!first || first->type() != 1) {
                    dprintfx(D_ALWAYS,
                             "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported "
                             "type=%d!\n",
                             first ? first->type() : -1);
                    continue;
                }
                v = static_cast<ResourceUpdatingCMStepContainer*>(first)->step;
            }
            int rule = 1;
            step->getPreemptRuleForStep(v, rule);
            bool may_keep = true;
            if (rule == 0) {
                if (kind == 1) {
                    may_keep = !step->sharesMachinesWithStep(v);
                } else {
                    for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->members) {
                        if (m->type() != 1) {
                            dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
                            may_keep = false;
                            break;
                        }
                        if (step->sharesMachinesWithStep(static_cast<ResourceUpdatingCMStepContainer*>(m)->step)) {
                            may_keep = false;
                            break;
                        }
                    }
                }
            }
            // The keep test: does the step fit with c running on while every
            // other victim of the chosen part not spared is preempted?
            if (may_keep && still > 1) {
                Hashtable<string, cmMachine*> table(19);
                const std::vector<cmStep*> own_steps =
                    coscheduled(step) ? step->coscheduleSet() : std::vector<cmStep*>{step};
                for (cmStep* s : own_steps) {
                    PreemptResourcesTracker::lockMachinesOf(s, &table, false);
                    PreemptResourcesTracker::initializeRequirementsOnResources(s, PreemptResourcesTracker::SUSPEND);
                }
                std::vector<ResourceUpdatingCMStepContainer*> members;
                victims_of(c, members,
                           "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (1)!\n");
                for (ResourceUpdatingCMStepContainer* m : members) {
                    PreemptResourcesTracker::lockMachinesOf(m->step, &table, false);
                    PreemptResourcesTracker::initializeRequirementsOnResources(m->step, m->method);
                }
                for (ResourceUpdatingCMStepContainer* m : members) {
                    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m->step, m->method);
                    dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", m->step->id().chars(), id);
                }
                const bool fits = test_schedule_with_requirements(step, own);
                // Leave no requirement behind for the next test.
                for (ResourceUpdatingCMStepContainer* m : members)
                    PreemptResourcesTracker::initializeRequirementsOnResources(m->step, m->method);
                for (cmStep* s : own_steps)
                    PreemptResourcesTracker::initializeRequirementsOnResources(s, PreemptResourcesTracker::SUSPEND);
                PreemptResourcesTracker::unlockMachinesOf(&table);
                if (fits) {
                    // Spared: it takes its resources back and is not touched again.
                    c->decreaseVirtualResources();
                    c->active = 0;
                    --still;
                    continue;
                }
            }
            if (kind == 1) {
                victims.push_back(v);
            } else {
                std::vector<ResourceUpdatingCMStepContainer*> members;
                victims_of(c, members, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
                for (ResourceUpdatingCMStepContainer* m : members) victims.push_back(m->step);
            }
        } else if (kind == 2) {
            StartingCMStepContainer* sc = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->starting;
            cmStep* s = sc ? sc->step : nullptr;
            c->active = 0;
            if (!s) continue;
            const bool idle = s->state == Step::IDLE;
            coll->preemptStartingCMStep(sc);
            if (idle) {
                placement::lock_step_write(s, kSig, 11);
                virtual_unassign_step(s);
                placement::release_step(s, kSig, 12);
            }
        } else if (kind == 3) {
            TopDog* td = static_cast<ResourceUpdatingTopDogContainer*>(c)->topDog;
            c->active = 0;
            if (!td || !td->step) continue;
            cmStep* d = td->step;
            placement::release_step(step, kSig, 1);
            placement::lock_step_promotable(d, kSig, 2);
            td->preempt(state());
            if (cmStep::Scheduling* part = d->schedMade()) part->top_dog = nullptr;
            if (d->state == Step::IDLE) {
                placement::promote_step(d, kSig, 3);
                virtual_unassign_step(d);
                placement::demote_step(d, kSig, 4);
            }
            placement::release_step(d, kSig, 5);
            placement::lock_step_promotable(step, kSig, 6);
            delete td;
            preempted_top_dogs.push_back(d);
        }
    }
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             still, f + 1, (f + 1) - still, n - still);
    vs->lastInterferingVirtualSpace = saved;
    for (int i = 0; i < n; ++i) ps[i]->decreaseVirtualResources();
    coll->addStartingCMStep(step, victims, waited);
    for (cmStep* d : preempted_top_dogs) {
        placement::release_step(step, kSig, 7);
        placement::lock_step_promotable(d, kSig, 8);
        if (compute_top_dog_start_time(d))
            dprintfx(D_NEGOTIATE, "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     d->id().chars());
        else
            dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     d->id().chars());
        placement::release_step(d, kSig, 9);
        placement::lock_step_promotable(step, kSig, 10);
    }
    return leave(6, true);
}
