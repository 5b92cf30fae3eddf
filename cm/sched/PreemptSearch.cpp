// The candidate set of a preempting step and the order of its candidates
// (see PreemptSearch.h).
#include "sched/PreemptSearch.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "model/CmClock.h"
#include "model/Consumables.h"
#include "sched/Hard.h"
#include "sched/JobStartPreempt.h"
#include "sched/PlacementSupport.h"
#include "sched/ResourceContainers.h"
#include "sched/TopDog.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

const char* sid(cmStep* s) { return s ? s->id().chars() : ""; }

// A null step, or one without step variables, counts as not coscheduled.
bool coscheduled(cmStep* s) {
    StepVars* v = s ? s->stepVars() : nullptr;
    return v && (v->flags & StepVars::coschedule);
}

// Callers set type to 1 before they ask for the rule, so a type that the lookup leaves alone
// prints as "E".
const char* rule_kind(int type) { return type == 0 ? "A" : "E"; }

// The sum is made in 64 bits and held to the 32-bit range. With now at 2000000000 and 200000000
// seconds, the sum 2200000000 becomes 2147483647. Negative seconds make the sum smaller than now
// and give the same cap, so a negative limit reads as an end far away, not one in the past.
long capped_sum(long now, long seconds) {
    const long long e = static_cast<long long>(now) + seconds;
    return e > INT32_MAX || e < now ? INT32_MAX : static_cast<long>(e);
}

// State handed through the scan's untyped argument to collect_candidate. The set "seen" holds the
// ids of coscheduled steps already met, since the scan can reach a coscheduled set once through
// each of its members.
struct PreemptWalk {
    cmStep* step;
    JobStartPreemptCollection* coll;
    std::vector<ResourceUpdatingContainer*>* out;
    std::unordered_set<std::string> seen;
};

// Whether m may be a member candidate: eligible, and whether it may be
// suspended; false with its trace line when it is skipped.
bool member_eligible(PreemptWalk& w, cmStep* m, bool& may_suspend) {
    // The state decides which preemption list matters. Starting and resume-pending steps are
    // looked up among those chosen to be preempted, and the four ending states among those whose
    // preemption is pending. A step found there is dropped, so it is not offered as a victim a
    // second time. Steps on their way out come back with may_suspend false, which forces TERMINATE
    // in the caller.
    switch (m->state) {
        case Step::PENDING:
        case Step::RUNNING: may_suspend = true; return true;
        case Step::STARTING:
        case Step::RESUME_PENDING:
            if (w.coll->findToBePreemptedStep(m) != w.coll->toBePreempted.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", sid(m));
                return false;
            }
            may_suspend = true;
            return true;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
            if (w.coll->findPreemptPendingStep(m) != w.coll->preemptPending.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", sid(m));
                return false;
            }
            may_suspend = false;
            return true;
        default:
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s\n", Step::stateName(m->state),
                     sid(m));
            return false;
    }
}

// Called for each step of the global step path. The first loop judges the group as a whole and
// returns at the first member that fails; the second judges members singly and skips just the
// unfit one. A step that is not coscheduled goes through both as a group of one.
void collect_candidate(cmStep* s, void* a, void*) {
    PreemptWalk& w = *static_cast<PreemptWalk*>(a);
    std::vector<cmStep*> group;
    if (coscheduled(s)) {
        if (w.seen.count(std::string(sid(s)))) return;
        group = s->coscheduleSet();
        // The whole set is marked before its tests, so a set that is refused below is not tested
        // again when the scan reaches its other members.
        for (cmStep* m : group) w.seen.insert(std::string(sid(m)));
    } else {
        group.push_back(s);
    }
    // One member that has no mpl, has had its resources preempted, is not preemptable or is bound
    // to a reservation rules out the whole set.
    for (cmStep* m : group) {
        if (m->mplID() < 0 || m->resources_preempted) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                     Step::stateName(m->state), sid(m), m->mplID(), m->resources_preempted ? "T" : "F");
            return;
        }
        if (!m->preemptable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid(m));
            return;
        }
        if (m->extrasView().reservation_id.length() > 0) {
            dprintfx(D_FULLDEBUG | D_RESERVATION,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", sid(m));
            return;
        }
    }
    // Made when the first member is accepted, so a set whose members are all skipped leaves no
    // empty list among the candidates.
    ResourceUpdatingContainerList* list = nullptr;
    for (cmStep* m : group) {
        bool may_suspend = false;
        if (!member_eligible(w, m, may_suspend)) continue;
        int type = 1, method = 0;
        if (!w.step->getPreemptRuleForStep(m, type, method)) continue;
        // Suspending needs both a state that permits it and method 0 from the rule. A
        // REMOVE_PENDING step under a rule with method 0 still gets TERMINATE.
        const PreemptResourcesTracker::_backfill_preempt_method bm =
            may_suspend && method == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
        auto* c = new ResourceUpdatingCMStepContainer(m, m->end_time, bm);
        // The second test keeps a coscheduled set of one in a list as well, so coscheduled
        // candidates have the same shape whatever the size of the set.
        if (group.size() > 1 || coscheduled(m)) {
            if (!list) list = new ResourceUpdatingContainerList(0);
            list->members.push_back(c);
        } else {
            w.out->push_back(c);
        }
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", sid(m), Step::stateName(m->state),
                 rule_kind(type), PreemptResourcesTracker::toString(bm));
    }
    if (list) w.out->push_back(list);
}

// The vector owns its containers: both go together, and a null vector is accepted.
void delete_all(std::vector<ResourceUpdatingContainer*>* v) {
    if (!v) return;
    for (ResourceUpdatingContainer* c : *v) delete c;
    delete v;
}

}  // namespace

// ---- the candidate set ----

ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() {
    delete_all(containers);
    containers = nullptr;
}

// Rebuilds the candidate set in three passes: top dogs, then starting steps, then the steps of the
// global step path. The caller must hold the preempting step's lock and the start collection's
// lock on entry. Both are released and taken again midway, and both are held on return.
void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    static const char* const fn = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
    JobStartPreemptCollection* coll = &scheduler->start_graph();
    VirtualSpaces* vs = virtual_spaces();
    const long now = vs->time_at(0);
    // Frees the set of an earlier call, so container pointers taken from that set must not be used
    // after this point.
    delete_all(containers);
    containers = new std::vector<ResourceUpdatingContainer*>;
    dprintfx(D_NEGOTIATE, "BF PR: computing P_s for %s:\n", sid(step));
    cmState* cm = scheduler ? scheduler->state() : nullptr;

    for (int i = 0; cm && i < cm->top_dogs.size(); ++i) {
        TopDog* td = cm->top_dogs[i];
        if (!td || !td->step) continue;
        const int from = vs->currentVirtualSpace;
        const int to = vs->lastInterferingVirtualSpace;
        // Usage is read for one space when the range is empty or a single space, and otherwise
        // over the whole range from the current space to the last interfering one. Zero means the
        // top dog takes nothing there, so preempting it would gain nothing, and the rule is not
        // even asked.
        const int used = from >= to ? td->usage.getVirtual(from) : td->usage.getVirtual(from, to);
        int type = 1, method = 0;
        if (used == 0 || !step->getPreemptRuleForStep(td->step, type, method)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !interfere or !preempt\n",
                     sid(td->step));
            continue;
        }
        // The method the rule returned is not used for a top dog; its container is built with
        // TERMINATE.
        containers->push_back(new ResourceUpdatingTopDogContainer(td, PreemptResourcesTracker::TERMINATE));
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", sid(td->step),
                 rule_kind(type));
    }

    // This pass reads the collection under the lock the caller brought in, so it has to come
    // before that lock is released below.
    for (StartingCMStepContainer* sc : coll->starting) {
        cmStep* s = sc->step;
        if (!s) continue;
        int type = 1, method = 0;
        if (s->state == Step::REMOVE_PENDING) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", sid(s));
            continue;
        }
        if (!s->preemptable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid(s));
            continue;
        }
        if (s->extrasView().reservation_id.length() > 0) {
            dprintfx(D_FULLDEBUG | D_RESERVATION,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", sid(s));
            continue;
        }
        if (!step->getPreemptRuleForStep(s, type, method)) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n", sid(s));
            continue;
        }
        StepVars* v = s->stepVars();
        // The hard limit is narrowed to 32 bits. A value that turns negative there becomes the far
        // end in capped_sum, while a step without variables gets 0 and so ends now.
        const long hard = v ? static_cast<int32_t>(v->wallClockLimit.hard) : 0;
        containers->push_back(new ResourceUpdatingStartingCMStepContainer(sc, capped_sum(now, hard)));
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", sid(s), rule_kind(type));
    }

    // The lock order is step path, collection, step. Both held locks are given up first, because
    // waiting for the step path's lock while holding them could deadlock with a thread that takes
    // them in that order.
    placement::release_step(step, fn, __LINE__);
    release_lock(coll->lock, fn, "JobStartPreemptCollection");
    if (cm) read_lock(cm->global_steppath.lock(), fn, "global_steppath");
    read_lock(coll->lock, fn, "JobStartPreemptCollection");
    if (step) placement::lock_step_promotable(step, fn, __LINE__);
    if (cm) {
        PreemptWalk walk{step, coll, containers, {}};
        BTreeManager<cmStep, string>::path_buffer path(0, 5);
        // The walk appends to the same vector the first two passes filled, so step path candidates
        // come after the top dogs and the starting steps.
        cm->global_steppath.do_scan(path, &collect_candidate, &walk, nullptr);
        // Only the step path's lock ends here; the collection's read lock and the step's lock stay
        // held for the caller.
        release_lock(cm->global_steppath.lock(), fn, "global_steppath");
    }
    // A coscheduled list counts as one candidate. Two single steps and a set of three give a count
    // of 3, not 5.
    containerCount = static_cast<int>(containers->size());
    isEmpty = containerCount == 0 ? 1 : 0;
    dprintfx(D_NEGOTIATE, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", containerCount);
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_NEGOTIATE) || !containers) return;
    for (ResourceUpdatingContainer* c : *containers) c->dprintfMe();
}

// ---- positions and the preference tests ----

StepPosition::StepPosition(ResourceUpdatingContainer* c, int i) : container(c), index(i) {
    // Finds the one step by which the sorters judge a container. A list is judged by its first
    // member, which stands for the whole set; an empty list, or one that starts with another kind,
    // takes the error branch. The step can be null, so code that reads it must test it or rely on
    // sort() having done so.
    switch (c ? c->type() : -1) {
        case 1:
            step = static_cast<ResourceUpdatingCMStepContainer*>(c)->step;
            kind = 1;
            break;
        case 2: {
            StartingCMStepContainer* s = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->starting;
            step = s ? s->step : nullptr;
            kind = 2;
            break;
        }
        case 3: {
            TopDog* td = static_cast<ResourceUpdatingTopDogContainer*>(c)->topDog;
            step = td ? td->step : nullptr;
            kind = 3;
            break;
        }
        case 0: {
            auto* list = static_cast<ResourceUpdatingContainerList*>(c);
            ResourceUpdatingContainer* first = list->members.empty() ? nullptr : list->members.front();
            const int t = first ? first->type() : -1;
            if (t == 1) {
                step = static_cast<ResourceUpdatingCMStepContainer*>(first)->step;
                kind = 1;
            } else if (t == 2) {
                StartingCMStepContainer* s = static_cast<ResourceUpdatingStartingCMStepContainer*>(first)->starting;
                step = s ? s->step : nullptr;
                kind = 2;
            } else {
                dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
            }
            break;
        }
        default: dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
    }
}

// True when a is to come before b. Amounts that meet the need come first, smallest first, to
// preempt no more than necessary; those that fall short follow, largest first. With a need of 4,
// the amounts 1, 3, 4 and 6 are ordered 4, 6, 3, 1. Equal amounts give false both ways, as a sort
// requires.
bool greater_than_heuristic(int need, int a, int b) {
    if (a >= need && b < need) return true;
    if (a < need && b >= need) return false;
    if (a >= need) return a < b;
    return a > b;
}

// The same order for unsigned 64-bit amounts, which would not fit the int version.
bool greater_than_heuristic(uint64_t need, uint64_t a, uint64_t b) {
    if (a >= need && b < need) return true;
    if (a < need && b >= need) return false;
    if (a >= need) return a < b;
    return a > b;
}

// Breaks ties between equal weights: fewer past preemptions first, then the smaller preemptTime,
// then the id. The id makes the order repeatable for different steps. Neither step may be null.
bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
    const int32_t ca = a->schedView().preempt_count, cb = b->schedView().preempt_count;
    if (ca != cb) return ca < cb;
    if (a->extrasView().preemptTime != b->extrasView().preemptTime)
        return a->extrasView().preemptTime < b->extrasView().preemptTime;
    return strcmpx(a->id().chars(), b->id().chars()) < 0;
}

// ---- the sorters ----

namespace {

// Adds instances times initiators over the step's nodes. A node with 4 instances of 8 initiators
// and one with 1 instance of 2 give 34. The sum runs in 64 bits and is capped on return, so a huge
// request cannot wrap to a negative count.
int initiators_of(cmStep* s) {
    if (!s) return 0;
    int64_t total = 0;
    for (UiLink<Node>* l = s->nodes.list().get_head(); l; l = l->next)
        if (l->elem) total += static_cast<int64_t>(l->elem->maxInstances()) * l->elem->initiatorCount(0);
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

}  // namespace

void StepSorterImpl::sort() {
    // A merge sort stays inside the vector and ends for any relation;
    // positions without a step go last.
    std::stable_sort(positions.begin(), positions.end(), [this](StepPosition* a, StepPosition* b) {
        // This test has to come first, because the comparison operators read the step without
        // checking it. Two positions without a step compare as equal.
        if (!a->step || !b->step) return a->step && !b->step;
        return (*this)(a, b);
    });
}

void StepSorterImpl::analyze() {
    for (StepPosition* p : positions)
        if (p->step)
            dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                     sid(p->step), p->index, getWeightString(p).chars(), p->step->schedView().preempt_count,
                     p->step->extrasView().preemptTime);
    // Tests each ordered triple for transitivity, the property a strict weak ordering needs. The
    // work grows with the cube of the list: 100 positions mean a million triples.
    for (StepPosition* a : positions)
        for (StepPosition* b : positions)
            for (StepPosition* c : positions) {
                if (!a->step || !b->step || !c->step) continue;
                if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
                    dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->index, b->index,
                             c->index, a->index, c->index);
            }
}

string StepSorterImpl::sorterName() { return string::format("StepSorterImpl req_inits=%d", need); }

// Weights are looked up by the position's fixed index, not by its place in the vector, so they
// stay right while the positions are being sorted.
string StepSorterImpl::getWeightString(StepPosition* p) { return string::format("%d", weights[p->index]); }

// With fill false the weights stay 0, for sorters that set their own.
void StepSorterImpl::compute_step_inits(bool fill) {
    std::fill(weights.begin(), weights.end(), 0);
    if (!fill) return;
    for (StepPosition* p : positions) weights[p->index] = initiators_of(p->step);
}

string Global_initiators_Sorter::sorterName() { return string::format("Global_initiators_Sorter req_inits=%d", need); }

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
    const int wa = weights[a->index];
    const int wb = weights[b->index];
    // The weights must be filled before sorting; this only reads them.
    if (wa != wb) return greater_than_heuristic(need, wa, wb);
    return greater_than_heuristic_2(a->step, b->step);
}

void Global_partition_Sorter::sort() {
    // Weights are set afresh at each sort from the sorter's one-argument operator. That operator
    // reads the step unchecked, so a position without one gets 0 here instead.
    for (StepPosition* p : positions) weights[p->index] = p->step ? (*this)(p) : 0;
    StepSorterImpl::sort();
}

string Global_partition_Sorter::getWeightString(StepPosition* p) { return string::format("%d", weights[p->index]); }

string UserRec_stepsRunning_Sorter::sorterName() { return string::format("UserRec_stepsRunning_Sorter req=%d", need); }
// Weight 1 marks a candidate of the preemptor's own user, whose end frees one of that user's
// running steps. Records are compared by address. The sorter is created only when the preemptor
// has a user record, so two null records are never matched.
int UserRec_stepsRunning_Sorter::operator()(StepPosition* p) { return p->step->user_rec == step->user_rec ? 1 : 0; }

string GroupRec_stepsRunning_Sorter::sorterName() { return string::format("GroupRec_stepsRunning_Sorter req=%d", need); }
int GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    // As for the user: candidates sharing the preemptor's group record weigh 1, others 0.
    return p->step->group_rec == step->group_rec ? 1 : 0;
}

string Machine_stepsScheduled_Sorter::sorterName() { return string::format("Machine_stepsScheduled_Sorter req=%d", need); }
int Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
    // Only a step scheduled by the same machine lowers that machine's count of scheduled steps.
    return p->step->schedd_machine == step->schedd_machine ? 1 : 0;
}

string ALL_ENOUGH_Sorter::sorterName() { return string::format("ALL_ENOUGH_Sorter req=%d", need); }
int ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
    // Type starts at 1, so a lookup that leaves it alone weighs 0; only a rule of type 0 weighs 1.
    int type = 1;
    step->getPreemptRuleForStep(p->step, type);
    return type == 0 ? 1 : 0;
}

string UserRec_tasksRunning_Sorter::sorterName() { return string::format("UserRec_tasksRunning_Sorter req_inits=%d", need); }
bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // A step of another user gives back none of this user's tasks, so it is never put ahead,
    // however many initiators it holds.
    if (a->step->user_rec != step->user_rec) return false;
    return Global_initiators_Sorter::operator()(a, b);
}

string GroupRec_tasksRunning_Sorter::sorterName() {
    return string::format("GroupRec_tasksRunning_Sorter req_inits=%d", need);
}
bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // The same test by group record, for the group's task limit.
    if (a->step->group_rec != step->group_rec) return false;
    return Global_initiators_Sorter::operator()(a, b);
}

// ---- a floating resource in short supply ----

namespace {

// The task whose requests stand for the step's: the first that is not a
// master task, over the nodes in order; else the first task of the first
// node.
Task* reference_task(cmStep* s) {
    Task* first = nullptr;
    for (UiLink<Node>* l = s ? s->nodes.list().get_head() : nullptr; l; l = l->next) {
        if (!l->elem) continue;
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = l->elem->tasks.list().next(tc)) {
            if (!first) first = t;
            if (t->taskType != Task::TASK_MASTER) return t;
        }
    }
    // Null when the step is null or none of its nodes has a task; both callers test for it.
    return first;
}

// The step's per-task request of the resource; 0 without one.
uint64_t per_task_request(cmStep* s, const string& resource) {
    Task* t = reference_task(s);
    QwResourceReq* r = t ? t->getResourceReq(resource) : nullptr;
    // A negative request must be stopped before the cast, which would turn it into a huge unsigned
    // amount.
    return r && r->value > 0 ? static_cast<uint64_t>(r->value) : 0;
}

}  // namespace

QwResource_floating_Sorter::QwResource_floating_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions,
                                                       int need, const string& resource, uint64_t short_by)
    : StepSorterImpl(preemptor, positions, need), resource_name(resource), required(short_by) {
    // The order matters: compute_step_res multiplies the initiator counts that compute_step_inits
    // stores in the weights.
    compute_step_inits(true);
    compute_step_res();
}

void QwResource_floating_Sorter::compute_step_res() {
    resource_weights.assign(weights.size(), 0);
    for (StepPosition* p : positions) {
        const uint64_t per_task = p->step ? per_task_request(p->step, resource_name) : 0;
        const uint64_t held = static_cast<uint64_t>(weights[p->index] < 0 ? 0 : weights[p->index]);
        // Per-task request times initiators: 4 initiators at 500 each hold 2000. The division
        // tests for overflow beforehand and the product then sticks at the maximum; wrapped, a
        // very large holder would look like a small one. The zero test guards the division.
        resource_weights[p->index] = per_task != 0 && held > UINT64_MAX / per_task ? UINT64_MAX : per_task * held;
    }
}

string QwResource_floating_Sorter::sorterName() {
    return string("QwResource_floating_Sorter name=") + resource_name +
           string::format(" req=%llu", static_cast<unsigned long long>(required));
}

string QwResource_floating_Sorter::getWeightString(StepPosition* p) {
    // Shows the resource amount, since the inherited weights hold initiator counts here.
    return string::format("%llu", static_cast<unsigned long long>(resource_weights[p->index]));
}

bool QwResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
    const uint64_t wa = resource_weights[a->index];
    const uint64_t wb = resource_weights[b->index];
    // The target is the shortage, not the initiators needed. When 1000 units are missing, a holder
    // of 1200 comes before one of 3000, and both before one of 800.
    if (wa != wb) return greater_than_heuristic(required, wa, wb);
    return greater_than_heuristic_2(a->step, b->step);
}

// ---- end of the floating resource sorter ----

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, int need)
    : Global_initiators_Sorter(preemptor, positions, need) {
    // Machine counts go into the weights that the inherited comparison reads, so the need given to
    // this sorter is a number of nodes. The member is named through "this" because the parameter
    // has the same name.
    for (StepPosition* p : this->positions) weights[p->index] = p->step ? p->step->totalMachines() : 0;
}

string NumberNodes_Sorter::sorterName() { return string::format("NumberNodes_Sorter req_nodes=%d", need); }

// ---- the heuristic ----

int (*JobSortHeuristic::draw)(int live) = [](int live) { return rand() % live; };

JobSortHeuristic::JobSortHeuristic(cmStep* s, std::vector<ResourceUpdatingContainer*>* list)
    : step(s), containers(list) {
    // With fewer than two candidates there is nothing to order: no positions or sorters are built,
    // and sort() returns at once.
    if (!list || list->size() < 2) return;
    // The index ties a position to its weights in every sorter. The sorters order the same
    // position objects, so a mark on one is seen by all.
    for (size_t i = 0; i < list->size(); ++i) positions.push_back(new StepPosition((*list)[i], static_cast<int>(i)));
    dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", sid(step));
    // A coscheduled preemptor is served by the rule type alone; none of the limits below are
    // examined for it.
    if (coscheduled(step)) {
        sorters.push_back(new ALL_ENOUGH_Sorter(step, positions, 1));
        return;
    }
    const int needed = initiators_of(step);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", needed);
    const size_t before = sorters.size();
    UserRec* user = step->user_rec;
    GroupRec* group = step->group_rec;
    // Null when the scheduling machine is not a cmMachine, in which case its limit is left out.
    cmMachine* schedd = dynamic_cast<cmMachine*>(step->schedd_machine);
    // A negative maximum means no limit. The test is for reached, not exceeded: with a maximum of
    // 5 and 5 steps running, one must go before this step can start, hence a need of 1.
    if (user && user->max_steps_running >= 0 && user->steps_running.getVirtual() >= user->max_steps_running) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(step, positions, 1));
    }
    if (group && group->max_steps_running >= 0 && group->steps_running.getVirtual() >= group->max_steps_running) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(step, positions, 1));
    }
    if (schedd && schedd->max_jobs_scheduled >= 0 &&
        schedd->steps_scheduled.getVirtual() >= schedd->max_jobs_scheduled) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(step, positions, 1));
    }
    if (user && user->max_total_tasks >= 0) {
        // How many tasks must be given back. A step needing 8 with a maximum of 20 and 15 in use
        // is short by 8 - (20 - 15) = 3, so the sorter favours the smallest holder of at least 3.
        const int missing = needed - (user->max_total_tasks - user->cur_total_tasks.getVirtual());
        if (missing > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", missing);
            auto* s2 = new UserRec_tasksRunning_Sorter(step, positions, missing);
            s2->compute_step_inits(true);
            sorters.push_back(s2);
        }
    }
    if (group && group->max_total_tasks >= 0) {
        // The same sum against the group's maximum; user and group can both be short, and each
        // then adds its own sorter.
        const int missing = needed - (group->max_total_tasks - group->cur_total_tasks.getVirtual());
        if (missing > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", missing);
            auto* s2 = new GroupRec_tasksRunning_Sorter(step, positions, missing);
            s2->compute_step_inits(true);
            sorters.push_back(s2);
        }
    }
    // Each floating resource the step asks for that the cluster is short of.
    if (Task* ref = reference_task(step)) {
        ContextList<QwResourceReq>::cursor_t rc = nullptr;
        while (QwResourceReq* r = ref->resourceReqs.list().next(rc)) {
            const std::string name = r->name.chars();
            // Only positive requests for resources that the cluster serves as floating matter
            // here.
            if (r->value <= 0 || !serves_floating(step->env().floating, nullptr, name)) continue;
            const uint64_t per_task = static_cast<uint64_t>(r->value);
            const uint64_t inits = static_cast<uint64_t>(needed < 0 ? 0 : needed);
            // Total demand, held at the maximum on overflow. For 8 initiators at 3 each the demand
            // is 24; with 20 free, the sorter below is given a shortage of 4.
            const uint64_t want = per_task != 0 && inits > UINT64_MAX / per_task ? UINT64_MAX : per_task * inits;
            const uint64_t available = floating_free(step->env().floating, name);
            if (want <= available) continue;
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many QwResource(%s) used (need %lld, but %lld is available)\n",
                     name.c_str(), static_cast<long long>(want), static_cast<long long>(available));
            sorters.push_back(new QwResource_floating_Sorter(step, positions, needed, r->name, want - available));
        }
    }
    // Tested before the two general sorters are added, since those are there whether or not a
    // limit was hit.
    if (sorters.size() == before) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
    sorters.push_back(new ALL_ENOUGH_Sorter(step, positions, 1));
    sorters.push_back(new NumberNodes_Sorter(step, positions, step->get_maximum_nodes()));
}

JobSortHeuristic::~JobSortHeuristic() {
    // Sorters and positions belong to this object; the containers they point to belong to the
    // list's owner.
    for (StepSorter* s : sorters) delete s;
    for (StepPosition* p : positions) delete p;
}

// Each sorter makes its own full order, then the orders are merged: a drawn sorter gives its best
// candidate not yet taken, until all are placed. A candidate that ranks high for several shortages
// thus tends to come early. The list must keep the size it had at construction. The taken marks
// are not cleared, so one object serves one sort.
void JobSortHeuristic::sort() {
    if (!containers || containers->size() < 2 || positions.empty()) return;
    const int n = static_cast<int>(positions.size());
    dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", n,
             static_cast<int>(sorters.size()));
    std::vector<std::vector<StepPosition*>::iterator> cursors;
    for (StepSorter* s : sorters) {
        dprintfx(D_NEGOTIATE, "BF PR: JSH - StepSorter = %s\n", s->sorterName().chars());
        s->sort();
        // The cursor points into the sorter's own vector, which must not change from here on.
        cursors.push_back(s->begin());
    }
    // Seeded from the central manager's clock, so a replayed trace draws alike.
    srand(static_cast<unsigned>(cmclock::now()));
    int live = static_cast<int>(sorters.size());
    std::vector<StepPosition*> merged;
    merged.reserve(positions.size());
    while (live > 0 && static_cast<int>(merged.size()) < n) {
        // A draw must lie between 0 and live - 1. With one sorter left, no draw is made.
        const int k = live == 1 ? 0 : draw(live);
        auto& cur = cursors[k];
        while (cur != sorters[k]->end() && (*cur)->taken) ++cur;
        if (cur == sorters[k]->end()) {
            --live;
            // A used-up sorter trades places with the last live one, keeping the live ones in
            // slots 0 to live - 1. If slot 0 of 3 runs out, slot 2 moves there and live becomes 2.
            // Sorter and cursor move together, and the spent sorter stays in the vector for the
            // destructor to delete.
            if (k != live) {
                std::swap(sorters[k], sorters[live]);
                std::swap(cursors[k], cursors[live]);
            }
            continue;
        }
        // Taken is set on the shared position, so the other sorters' cursors pass over it.
        merged.push_back(*cur);
        (*cur)->taken = true;
        ++cur;
    }
    // Appends what no sorter delivered, in the original order, so that merged has n entries for
    // the copy below to index.
    for (StepPosition* p : positions)
        if (!p->taken) {
            p->taken = true;
            merged.push_back(p);
        }
    // The names are copied for the trace only when it is written.
    const bool trace = dprintf_flag_is_set(D_FULLDEBUG);
    // Writes the new order into the caller's own list; the containers are the same objects, only
    // rearranged.
    for (int u = 0; u < n; ++u) {
        (*containers)[u] = merged[u]->container;
        if (trace) dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", u, (*containers)[u]->name().chars());
    }
}
