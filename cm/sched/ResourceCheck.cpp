// Whether a machine can take the tasks of one node of the step being
// placed, and the processor-set and adapter questions it asks on the way.
//
// The check keeps no state and takes no lock: it runs on the negotiator
// thread inside a placement, under the locks the placement holds.  Every
// limit compares the node's tasks plus an amount bounded over the virtual
// spaces under test with the limit; real amounts appear in the texts only.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "sched/Scheduler.h"
#include "sched/TopDog.h"
#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "submit/Submit.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kCheckResources = "int Scheduler::check_resources(Node*, Machine_Allocation*, bool)";

// Gives an empty string for a null step or one without a class record, so the result can go
// straight into a %s.
const char* class_name(cmStep* s) { return s && s->class_rec ? s->class_rec->className() : ""; }

// The number logged is the exit point, not the answer: exit_with(8, 1) logs 8 and returns 1. Each
// return of check_resources has its own point, so the log tells which test ended the check even
// where several share the answer -1.
int32_t exit_with(int point, int32_t rc) {
    dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", point);
    return rc;
}

// Which of the machine's counts a START_CLASS walk tests.
enum class StartClassScope { ALL_CLASSES, STEP_CLASS };

// The text refusing a machine without the starters for the node's tasks,
// with its hash for the reasons list.  Step after step of a cycle is
// refused by the same machine with the same figures, so the last text is
// kept per machine (by number) and count of tasks needed, and made again
// only when a figure or the machine's name changed: the text depends on
// nothing else.
struct StartersRefusal {
    std::string name;
    int max = -1, real = -1, reserved = -1, needed = -1;
    // Empty until the entry is first filled, which is how starters_refusal tells a new entry from
    // one whose figures still match.
    string text;
    size_t hash = 0;
};

// The reference points into storage kept for each thread. A later call on the same thread can
// rewrite the entry or move it when a vector grows, so use it before calling again.
const StartersRefusal& starters_refusal(cmMachine* machine, int real, int reserved, int needed) {
    thread_local std::vector<std::vector<StartersRefusal>> kept;
    // Machines with a negative number share slot 0 with machine number 0. The name comparison
    // below keeps one of them from getting the other's text.
    const size_t number = machine->machine_number < 0 ? 0 : static_cast<size_t>(machine->machine_number);
    if (kept.size() <= number) kept.resize(number + 1);
    std::vector<StartersRefusal>& entries = kept[number];
    StartersRefusal* e = nullptr;
    for (StartersRefusal& k : entries)
        if (k.needed == needed) e = &k;
    // The pointer is taken after emplace_back, because growing the vector can move the entries
    // that were there before.
    if (!e) {
        entries.emplace_back();
        e = &entries.back();
        e->needed = needed;
    }
    const char* m = machine->name().chars() ? machine->name().chars() : "";
    // The needed count is not compared, since it is the key the entry was found by. If the real
    // count goes from 3 to 4 while 2 tasks are needed, the entry for 2 is rewritten in place
    // rather than a second one added.
    if (e->text.empty() || e->max != machine->max_starters || e->real != real || e->reserved != reserved ||
        e->name != m) {
        e->text = string::format("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is "
                                 "needed\n",
                                 m, machine->max_starters, real, reserved, needed);
        e->hash = SchedulingReasons::hash(e->text);
        e->name = m;
        e->max = machine->max_starters;
        e->real = real;
        e->reserved = reserved;
    }
    return *e;
}

}  // namespace

// Answers 0 when every test passes, 1 when only the adapters fail, -2 when check_machine refuses,
// and otherwise a negative value for a refusal. The tests run in the order machine, starters,
// START_CLASS, class initiators, processor sets, adapters, consumables. With reused set, the
// starter, class and consumable tests are left out.
int Scheduler::check_resources(Node* node, Machine_Allocation* allocation, bool reused) {
    dprintfx(D_PERF_DETAIL, "check_resources: Entered\n");
    cmStep* step = placement::PlacingStep::current();
    cmMachine* machine = allocation ? allocation->machine : nullptr;
    if (!step || !machine || !node) return exit_with(0, -1);

    if (check_machine(step, machine, reused) == -1) return exit_with(1, -2);

    const VirtualSpaces* vs = virtual_spaces();
    const int current = vs->currentVirtualSpace;
    const int last = vs->lastInterferingVirtualSpace;
    const char* m = machine->name().chars();
    const char* sid = step->id().chars();
    dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", m, sid);
    // Held in 64 bits so that adding a task count to it in the comparisons below cannot overflow
    // an int.
    const int64_t needed = node->initiatorCount(0);

    if (!reused) {
        // The machine is full: its steps and tasks in the log, the test that
        // failed as its amount and limit.
        auto machine_busy = [&](int point, int64_t amount, int64_t limit) {
            // The tested amount is printed in the place of the virtual tasks and the failing limit
            // in the place of max_starters. After a START_CLASS refusal the last figure is
            // therefore that rule's bound, not the machine's own setting.
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d\n", m,
                     machine->steps_running.getReal(), machine->steps_running.getVirtual(),
                     machine->tasks_running.getReal(), static_cast<int>(amount), static_cast<int>(limit));
            return exit_with(point, -1);
        };

        const int reserved = machine->tasks_running.getVirtual();
        // Reaching the limit exactly is allowed. With max_starters 8 and 6 reserved, 2 tasks give
        // 8 and pass, while 3 give 9 and are refused.
        if (needed + reserved > machine->max_starters) {
            const StartersRefusal& refusal =
                starters_refusal(machine, machine->tasks_running.getReal(), reserved, static_cast<int>(needed));
            dprintfx(D_NEGOTIATE, "%s", refusal.text.chars());
            SchedulingReasons::add(refusal.text, refusal.hash);
            return machine_busy(2, reserved, machine->max_starters);
        }

        // The START_CLASS rules of the top dogs planned on the machine from
        // the current space on that hold resources in the range under test.
        // Answers the failing limit - 1 and the amount tested, or false.
        RunClassRec* rc = nullptr;
        // The lambda reads rc by reference, and only in the STEP_CLASS scope. The ALL_CLASSES walk
        // can therefore run while rc is still null, but the STEP_CLASS walk must wait until the
        // step's RunClassRec has been found. On a true answer the reason is already recorded and
        // both output arguments are set; on false they are untouched.
        auto start_class_refuses = [&](StartClassScope scope, int64_t& limit, int64_t& amount) {
            const bool all = scope == StartClassScope::ALL_CLASSES;
            for (TopDog* td : machine->top_dogs) {
                if (!td || !td->step || td->virtualSpace < current) continue;
                // A top dog with no usage on this machine between the current and the last space
                // cannot be delayed here, so its rule is not consulted.
                if (td->usage.getVirtual(current, last) == 0) continue;
                const char* tid = td->step->id().chars();
                dprintfx(D_NEGOTIATE,
                         all ? "Step %s will check START_CLASS allclass of top_dog %s\n"
                             : "Step %s will check START_CLASS of top_dog %s\n",
                         sid, tid);
                ClassRec* tcls = td->step->class_rec;
                // Both limits start at INT_MAX, so one that the rule leaves unset is too high for
                // a realistic task count to reach.
                int all_limit = INT_MAX;
                int class_limit = INT_MAX;
                if (!getStartClassConstraints(tcls ? tcls->start_rule : nullptr, step->class_rec, all_limit,
                                              class_limit))
                    continue;
                const int64_t lim = all ? all_limit : class_limit;
                // The count runs from the top dog's own space, not from the current one, so tasks
                // that matter only before the top dog's space do not count against its rule.
                const int64_t now = all ? machine->tasks_running.getVirtual(td->virtualSpace, last)
                                        : rc->count.getVirtual(td->virtualSpace, last);
                // The total has to stay below the constraint, unlike the starter and class limits,
                // which may be reached. With a constraint of 5 and 3 tasks counted, 1 more gives 4
                // and passes, while 2 more give 5 and are refused.
                if (now + needed > lim - 1) {
                    dprintfx(D_NEGOTIATE,
                             all ? "Step %s class %s delays top_dog %s class %s START_CLASS allclasses: %d "
                                   "(current_tasks) + %d (step inits) >= %d (constraint)\n"
                                 : "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d "
                                   "(step inits) >= %d (constraint)\n",
                             sid, class_name(step), tid, class_name(td->step), static_cast<int>(now),
                             static_cast<int>(needed), static_cast<int>(lim));
                    placement::reason("%s",
                                      all ? "Machine %s cannot be used due to START_CLASS allclasses constraints.\n"
                                          : "Machine %s cannot be used due to START_CLASS constraints.\n",
                                      m);
                    // The caller gets the highest total that would have passed, so a constraint of
                    // 5 is shown as 4 in the busy messages.
                    limit = lim - 1;
                    amount = now;
                    return true;
                }
            }
            return false;
        };

        int64_t limit = 0;
        int64_t amount = 0;
        // This walk needs no class record, so it also applies to steps that skip the class block
        // below.
        if (start_class_refuses(StartClassScope::ALL_CLASSES, limit, amount)) return machine_busy(3, amount, limit);

        // A step that has no class record (one made by a reservation's or a
        // test's own code, never one received) is held to the machine's
        // starters alone.
        if (step->class_rec) {
            // The walk does not stop at a match; the test on rc keeps the first one.
            machine->each_runclass([&](RunClassRec* r) {
                if (!rc && r->class_rec == step->class_rec) rc = r;
            });
            if (!rc) {
                StepVars* v = step->stepVars();
                placement::reason("%s", "Machine %s does not support job class %s.\n", m,
                                  v ? v->jobClass.chars() : class_name(step));
                dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", m, sid);
                return exit_with(4, -1);
            }
            const char* cls = class_name(step);
            dprintfx(D_NEGOTIATE, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cls, rc->max,
                     rc->count.getReal(), rc->count.getVirtual(), step->class_rec->class_queue.count());

            // The class is full on the machine: the second reason names the
            // limit that failed.
            auto class_busy = [&](int point, int64_t amount_tested, int64_t lim) {
                // Shared by the plain class limit and the START_CLASS limit, which is why the
                // limit comes in as an argument instead of being read from rc->max.
                dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cls,
                         rc->count.getReal(), static_cast<int>(amount_tested), static_cast<int>(lim));
                placement::reason("%s",
                                  "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                                  "reserved.\n",
                                  m, static_cast<int>(lim), cls, rc->count.getReal(), rc->count.getVirtual());
                return exit_with(point, -1);
            };

            const int in_class = rc->count.getVirtual();
            // As with the starters, the limit itself may be reached: with max 4 and 3 reserved, 1
            // task passes and 2 are refused.
            if (needed + in_class > rc->max) {
                placement::reason(
                    "%s",
                    "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, %d is "
                    "needed\n",
                    m, rc->max, cls, rc->count.getReal(), in_class, static_cast<int>(needed));
                return class_busy(5, in_class, rc->max);
            }
            // Runs last of the class tests, now that rc is set. A refusal here leaves two reasons,
            // the START_CLASS one from the walk and the class initiators one from class_busy.
            if (start_class_refuses(StartClassScope::STEP_CLASS, limit, amount)) return class_busy(6, amount, limit);
        }
    }

    // Processor sets: nothing to check when neither the machine nor the
    // step has a set and no processor core is asked for.
    const RSetReq& rset = step->sched().rset_req;
    const McmReq& mcm = rset.mcmReq();
    const bool no_cores = rset.pcoreReq().affinity_kind == 0;
    // A request for processor cores forces the check even when the machine and the step both have
    // RSET_NONE.
    if (!(machine->rset_support == RSET_NONE && rset.rsetType() == RSET_NONE && no_cores)) {
        int fits = 0;
        const int rc = check_rset_usage(node, allocation, QwAdapter::NOW, fits);
        if (fits == 0) {
            const bool required = mcm.mem_affinity == McmReq::MCM_MEM_REQ || mcm.adapter_affinity == McmReq::MCM_SNI_REQ;
            const bool preferred =
                mcm.mem_affinity == McmReq::MCM_MEM_PREF || mcm.adapter_affinity == McmReq::MCM_SNI_PREF;
            // A failed check is forgiven only when a preference is all there is. Preferred memory
            // affinity together with required adapter affinity still refuses the machine, as does
            // any request for cores or a request with neither a preference nor a requirement.
            if (no_cores && !required && preferred) {
                dprintfx(D_NEGOTIATE,
                         "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested "
                         "as preference\n",
                         m, sid);
            } else {
                dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", m, sid);
                placement::reason("%s", "Machine %s cannot be used: affinity requirement cannot be met.\n", m);
                // The check can return a code that is not negative while nothing fits, so that
                // case is turned into -1 to keep it from reading as success.
                return exit_with(7, rc < 0 ? rc : -1);
            }
        }
    }

    // Adapters: a refusal still lets the other checks run, and the answer
    // then says all but the adapters passed.
    bool adapters_ok = true;
    // An allocation that already carries adapter usages is not asked again. This test has to
    // follow check_rset_usage, which hands the adapters it finds to the allocation.
    if (!step->extrasView().adapter_reqs.empty() && allocation->adapter_usages.empty()) {
        if (check_adapter_usage(step, machine, node, QwAdapter::NOW, 2) == 0) {
            dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", m, sid);
            placement::reason("%s", "Machine %s cannot be used: adapter requirement cannot be met.\n", m);
            adapters_ok = false;
        }
    }
    // A reused machine leaves before the consumable test, so its answer is 0 or 1 from this point
    // on.
    if (reused) return exit_with(8, adapters_ok ? 0 : 1);

    // Consumable resources: the machine must serve at least one task of
    // the node with what it has free.
    const char* st = Step::stateName(step->state);
    dprintfx(D_RESOURCE, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             kCheckResources, sid, st, step->mplID());
    const int resolved = consumable_task_slots(machine, node) >= 1 ? 0 : -1;
    dprintfx(D_RESOURCE,
             "CONS %s: called resolveResourcesAllMpls on machine %s for step %s (STATE: %s) mpl: %d.  "
             "allResolved=%d.\n",
             kCheckResources, m, sid, st, step->mplID(), resolved);
    // A shortage here answers -1 even if the adapters had failed too, so the answer 1 also means
    // that the consumable test passed or was skipped for a reused machine.
    if (resolved < 0) {
        placement::reason("%s", "Machine %s does not have enough consumable resources.\n", m);
        return exit_with(9, -1);
    }
    return exit_with(10, adapters_ok ? 0 : 1);
}

// The verdict is in fits, where 0 means that nothing fits; the return value is a code beside it.
// When asked about NOW, the usages found are also recorded in the allocation, so the call changes
// it. For another time they are only deleted.
int Scheduler::check_rset_usage(Node* node, Machine_Allocation* allocation, QwAdapter::_can_service_when when,
                                int& fits) {
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Entered\n");
    cmStep* step = placement::PlacingStep::current();
    cmMachine* machine = allocation ? allocation->machine : nullptr;
    // Cleared before the arguments are tested, so an early return with -1 also reads as no fit.
    fits = 0;
    if (!step || !machine || !node) {
        dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 0);
        return -1;
    }
    StepVars* v = step->stepVars();
    // Such a step passes without the machine being asked: INT_MAX stands for no bound, and the
    // allocation gets no usages. A step without StepVars goes on to the real check.
    if (v && v->smt != 2) {
        fits = INT_MAX;
        dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1);
        return 0;
    }
    // Without blocking, the node's whole task count must fit, so 4 tasks ask for 4 to 4. With a
    // blockingKind other than 0 and a taskCount of 16, the range asked for is 1 to 16.
    int least = node->initiatorCount(0);
    int most = least;
    if (v && v->blockingKind != 0) {
        least = 1;
        most = v->taskCount;
    }
    const McmReq& mcm = step->sched().rset_req.mcmReq();
    std::vector<RSetUsage*> usages;
    int pref_level = 0;
    const int rc = machine->checkRSetUsage(step->sched().rset_req, least, most, usages, when, fits, pref_level);
    if (when == QwAdapter::NOW && !usages.empty()) {
        const bool adapters_too =
            mcm.adapter_affinity != McmReq::MCM_SNI_NONE && mcm.adapter_affinity != McmReq::MCM_NOT_GIVEN;
        Machine_Allocation::CpuUsages cpus;
        Machine_Allocation::AdapterUsages adapters;
        for (RSetUsage* u : usages) {
            // The references are taken before u is deleted, so that the usages can still be handed
            // to addUsages after the loop.
            if (u->cpu_usage) u->cpu_usage->get_ref(nullptr);
            // A null cpu usage is pushed as well, which keeps one entry for each usage. The size
            // comparison below relies on that, and the release loop skips the nulls.
            cpus.push_back(u->cpu_usage);
            if (adapters_too && u->adapter_usage) {
                u->adapter_usage->get_ref(nullptr);
                adapters.push_back(u->adapter_usage);
            }
            delete u;
        }
        usages.clear();
        // Adapters are passed on for all usages or for none. If 4 usages come with only 3
        // adapters, the 3 references are released and the allocation gets the cpu usages alone.
        if (static_cast<int>(adapters.size()) < least || adapters.size() != cpus.size()) {
            for (QwAdapterUsage* a : adapters) a->rel_ref(nullptr);
            adapters.clear();
        }
        // The iterators are taken only now, because clearing the adapter list above would have
        // made earlier ones invalid.
        Machine_Allocation::CpuUsages::const_iterator cf = cpus.begin();
        Machine_Allocation::CpuUsages::const_iterator cl = cpus.end();
        Machine_Allocation::AdapterUsages::const_iterator af = adapters.begin();
        Machine_Allocation::AdapterUsages::const_iterator al = adapters.end();
        allocation->addUsages(cf, cl, af, al, fits, pref_level);
        // Drops the references taken in the loop above. It has to come after addUsages, which
        // reads the usages through the iterators.
        for (CpuUsage* c : cpus)
            if (c) c->rel_ref(nullptr);
        for (QwAdapterUsage* a : adapters) a->rel_ref(nullptr);
        if ((mcm.mem_affinity == McmReq::MCM_MEM_PREF || mcm.adapter_affinity == McmReq::MCM_SNI_PREF) &&
            pref_level < -1)
            dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref_level);
    } else {
        for (RSetUsage* u : usages) delete u;
    }
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             fits < least ? "FAILS" : "PASSES", fits, rc);
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 2);
    return rc;
}

// Writes an adapter error chain to the log and frees it.
void explain_adapter_errors(QwError*& error) {
    // An empty chain logs nothing, and the delete of a null pointer below does nothing.
    for (const QwError* e = error; e; e = e->next()) dprintfx(D_NEGOTIATE, "%s\n", e->text().c_str());
    delete error;
    // The pointer is the caller's own, so clearing it keeps the caller from using or freeing the
    // chain again.
    error = nullptr;
}

// A result above 0 means the adapters can serve the step, and 0 means they cannot. The step and
// the machine must not be null, as both are used at once. The last argument is ignored, and the
// checks below are run for mpl 0.
int Scheduler::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                   int) {
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Entered\n");
    const char* m = machine->name().chars();
    const char* sid = step->id().chars();
    dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n", m, sid, 0);
    // A step whose resources the preemption tracker holds keeps its
    // adapters.
    if (step->resources_held) {
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1);
        return INT_MAX;
    }
    // The usage records are consulted only for a step that is past IDLE and asked about NOW. A
    // started step asked about another time is treated like one that has not started.
    const int r = step->state == Step::IDLE || when != QwAdapter::NOW
                      ? check_au_for_nonstarted_job(step, machine, node, when, 0)
                      : check_au_for_started_job(step, machine, node, when, 0);
    if (r > 0) {
        dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n", m, sid, 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
    } else {
        dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n", m, sid, 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
    }
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 2);
    return r;
}

// Runs serve_adapter_reqs with tracing on and owns the error chain it returns. The chain is logged
// on a refusal, dropped unread on success, and freed either way.
int Scheduler::check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node* node,
                                           QwAdapter::_can_service_when when, int mpl) {
    const char* sid = step->id().chars();
    QwError* error = nullptr;
    const int best = serve_adapter_reqs(step, machine, node, when, mpl, true, error);
    if (best == 0) {
        dprintfx(D_NEGOTIATE, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
                 sid, machine->name().chars(), mpl);
        explain_adapter_errors(error);
        return 0;
    }
    delete error;
    dprintfx(D_NEGOTIATE, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n", sid,
             machine->name().chars(), mpl);
    return best;
}

// Offers the step's requirements to the machine's adapters in turn and answers the smallest count
// among those that served, or 0 when some requirement is left over. The caller must free the error
// chain.
int Scheduler::serve_adapter_reqs(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                  int mpl, bool trace, QwError*& error) {
    // The adapters and the served counts keep marks from an earlier call, so both are reset before
    // the first canService.
    machine->initCanService();
    if (Step::Extras* x = step->extrasMade())
        for (AdapterReq& r : x->adapter_reqs) r.served = 0;
    const int needed = static_cast<int>(step->extrasView().adapter_reqs.size());
    int satisfied = 0;
    int best = INT_MAX;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = machine->adapter_list().list().next(cursor)) {
        // The loop goes on after the last requirement is met so that the remaining adapters have
        // their requirements cleared. A step without requirements clears them all and gets
        // INT_MAX.
        if (satisfied >= needed) {
            a->clearReqs();
            continue;
        }
        if (trace)
            dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n", step->id().chars(),
                     a->adapterName().chars(), mpl);
        QwError* mine = nullptr;
        // Without a node no adapter is asked and each counts as unable to serve. With tracing the
        // errors go straight to the caller's chain; otherwise they are collected in mine and
        // joined to it below.
        const int n = node ? a->canService(*node, step->extras().adapter_reqs, 1, when, trace ? &error : &mine) : 0;
        // The negotiation's chain: the newest record first.
        if (mine) error = mine->chain(error);
        if (n > 0) {
            satisfied += a->reqCount();
            // The weakest adapter sets the answer. For 2 requirements, one adapter serving 1 with
            // a count of 4 and another serving 1 with a count of 2 give 2; the first adapter alone
            // would give 0.
            if (n < best) best = n;
        }
    }
    return satisfied < needed ? 0 : best;
}

// Checks the adapters the step already holds on this machine rather than searching for free ones.
// The first that cannot go on serving ends the walk with 0.
int Scheduler::check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                        int mpl) {
    const char* sid = step->id().chars();
    const char* m = machine->name().chars();
    if (!node) return 0;
    Node::MachineList::cursor_t c = nullptr;
    // A started step holds a usage record on each of its machines; without
    // one nothing shows what the step holds there, and the machine is
    // refused.
    if (!node->machines.find(*machine, c) || !c) return 0;
    NodeMachineUsage* usage = c->elem ? c->elem->attribute : nullptr;
    if (!usage) return 0;
    int r = 0;
    for (QwAdapterUsage* u : usage->adapters) {
        // A null record, or one naming an adapter the machine does not have, is passed over. If
        // that leaves no adapter to ask, r is still 0 and the machine is refused.
        QwAdapter* a = u ? machine->adapter_named(u->adapter_name) : nullptr;
        if (!a) continue;
        dprintfx(D_NEGOTIATE, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n", sid, m,
                 a->adapterName().chars(), mpl);
        r = a->canServiceStartedJob(u, when, mpl);
        if (r == 0) {
            dprintfx(D_FULLDEBUG, " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n", sid,
                     m, a->adapterName().chars(), mpl);
            return 0;
        }
    }
    // This is the answer of the last adapter asked, not the smallest, so it serves as a yes or no
    // rather than as a count of tasks.
    return r;
}
