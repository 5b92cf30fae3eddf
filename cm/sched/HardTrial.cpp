// The trial of one step in the backfill cycle: the scheduling entry with the
// step's interference range, the placement driver's cluster-wide checks and
// fabric loop, the START_CLASS limits, and the texts that tell the job query
// why a step did not start.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/ClassRec.h"
#include "model/CmConfig.h"
#include "model/CmClock.h"
#include "model/Consumables.h"
#include "sched/Hard.h"
#include "sched/PlacementSupport.h"
#include "util/Hashtable.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/HardInterim.h"
#include "sched/HardSteps.h"
#include "sched/Placement.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/StepVars.h"
#include "util/VirtualSpaces.h"

namespace {

const char* sid(cmStep* s) { return s->id().chars(); }

using hard_steps::format;

// Logs a reason (D_NEGOTIATE) and keeps it once.
void reason(const string& text, const char* prefix = "") {
    dprintfx(D_NEGOTIATE, "%s%s", prefix, text.chars());
    SchedulingReasons::add(text);
}

// The collected reasons after a heading, in one text (built in one buffer:
// a step refused by thousands of machines has thousands of reasons).
// The heading and the reasons list, as pieces of a message (a shared block
// of refusals stays shared).
using Reasons = std::vector<placement::ReasonPiece>;
Reasons with_reasons(const char* heading) { return placement::reason_pieces(heading); }

QwCluster* cluster() { return cmconfig::cluster(); }

// A placement made now takes the cluster's floating resources once per
// instance it places (each machine's instances take their node's request of
// a resource the machine does not have itself): the whole placement must
// fit in what the cluster has free, else the step cannot start now.
bool floating_resources_left(cmStep* step, Accumulator* acc) {
    // Without run lists there are no allocations to add up, so the check has nothing to refuse.
    if (!acc->run_list) return true;
    std::vector<std::pair<Node*, int64_t>> placed;
    int i = 0;
    // The i-th node requirement of the step belongs to run_list[i], so the list and the index must
    // advance together, and max_nodes keeps the index inside the array.
    for (UiLink<Node>* l = step->nodes.list().get_head(); l && i < acc->max_nodes; l = l->next, ++i) {
        int64_t instances = 0;
        for (UiLink<Machine_Allocation>* a = acc->run_list[i].get_head(); a; a = a->next)
            if (a->elem && a->elem->tasks > 0) instances += a->elem->tasks;
        // The pair holds the node's instances summed over its machines: 2 tasks on one machine and
        // 3 on another give 5. A node with nothing placed is still listed, with 0.
        placed.emplace_back(l->elem, instances);
    }
    std::string why;
    if (floating_fit(step->env().floating, placed, why)) return true;
    dprintfx(D_NEGOTIATE, "Step %s cannot start now: floating consumable resource %s\n", step->id().chars(),
             why.c_str());
    // The detailed text in why goes to the log only; the job query gets this general sentence.
    SchedulingReasons::add(string("Floating consumable resources are not sufficient.\n"));
    return false;
}

// The cluster's limit wins over the state's own. With neither the result is 0, which the
// dispatching code reads as a limit already reached.
int global_max_top_dogs(const cmState* c) {
    if (cluster()) return cluster()->max_top_dogs;
    return c ? c->max_top_dogs : 0;
}

// Stamps the step with the time of the first virtual space, so steps looked at against the same
// spaces carry the same time; the clock serves only when there are no spaces.
void record_considered(cmStep* s) {
    const VirtualSpaces* vs = virtual_spaces();
    s->consideredAt(vs->times.size() > 0 ? vs->times[0] : cmclock::now());
}

// The limit flags a fit test sets for the job query.
constexpr int32_t kLimitFlags = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000;

// Finds a machine's record of a class by name, or null when it has none. The walk does not stop at
// a match, so the test on found makes the first match win; records without a class or a name are
// passed over.
RunClassRec* runclass_named(cmMachine* m, const char* name) {
    RunClassRec* found = nullptr;
    m->each_runclass([&](RunClassRec* rc) {
        if (!found && rc->class_rec && rc->class_rec->name && std::strcmp(rc->class_rec->name, name) == 0) found = rc;
    });
    return found;
}

}  // namespace

namespace hard_steps {

// A step without StepVars counts as not coscheduled, so callers need no null test of their own.
bool is_coscheduled(cmStep* s) { return s->stepVars() && (s->stepVars()->flags & StepVars::coschedule); }

// The text is cut at 2047 characters, since vsnprintf keeps the last byte of the buffer for the
// terminator. The string is built from the buffer before the buffer goes out of scope.
string format(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}

}  // namespace hard_steps

// Drops the limit flags left by an earlier trial from every member of the set, so that the query
// shows only what the coming trial finds. The other bits of _flags are kept.
void Hard::clearQueryData(cmStep* step) {
    for (cmStep* s : step->coscheduleSet()) s->_flags &= ~kLimitFlags;
}

// Gives the same text to every member of the set, so a query about one of them shows why the whole
// set waits. With clear_first the older messages go first; otherwise the text is added to them.
void Hard::setQueryMessage(cmStep* step, string& text, bool clear_first) {
    for (cmStep* s : step->coscheduleSet()) {
        if (clear_first) s->clearMessages();
        s->messages(text);
    }
}

// Adds the pieces without clearing older messages. A lone step with several pieces gets them one
// by one, so a shared block is passed on by its pointer; a coscheduled set or a single piece goes
// the simpler way, through one joined text.
void Hard::setQueryMessage(cmStep* step, const std::vector<placement::ReasonPiece>& pieces) {
    const bool shared = pieces.size() > 1;
    if (!shared || hard_steps::is_coscheduled(step)) {
        string text = placement::joined(pieces);
        setQueryMessage(step, text, false);
        return;
    }
    for (const placement::ReasonPiece& p : pieces) {
        // A piece may carry a block, a text or both; the block goes first.
        if (p.block) step->messages(p.block);
        if (!p.text.empty()) step->messages(string(p.text.c_str(), static_cast<int>(p.text.size())));
    }
}

// Each member gets its own static reasons, not those of the step passed in. The dispatching code
// calls this before it adds the texts of the trial.
void Hard::addStaticReasons(cmStep* step) {
    for (cmStep* s : step->coscheduleSet()) s->setMessages(s->sched().static_reasons);
}

// Runs the trial with whatfor 1, for which do_schedule_step skips the reservation window, the
// class counts, the quotas and the floating resources. Machines are appended once per allocation,
// so one that serves two node requirements appears twice; on failure the vector is left as it was.
bool Hard::place_for_reservation(cmStep* step, std::vector<cmMachine*>& machines) {
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: call create_vector_map for step %s\n", sid(step));
    create_vector_map(step);
    Accumulator* acc = schedule_step(step, 1);
    if (!acc) return false;
    const std::vector<Node*> nodes = placement::nodes_of(step);
    // The index serves both the node vector and run_list, so both must follow the order of the
    // step's node requirements.
    for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
        for (UiList<Machine_Allocation>::cursor_t c = acc->run_list[i].get_head(); c; c = c->next) {
            cmMachine* m = c->elem->machine;
            if (!m) continue;
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                     m->name().chars(), i);
            machines.push_back(m);
        }
    }
    // schedule_step hands the accumulator over to its caller. Only machine pointers were taken
    // from it, so it can go before the caller uses the vector.
    delete acc;
    return true;
}

void Hard::begin_reservation_pass() {
    long now = cmclock::now();
    initializeResources(now, free_initiator_machines_, num_domains_);
}

// Returns a placement the caller must delete, or null when the step cannot be placed. For a
// coscheduled set it is a chain through next, one accumulator per member in the order of
// coscheduleSet(). The interference range is shared state in the virtual spaces: it is set for
// each trial and put back before every return.
Accumulator* Hard::schedule_step(cmStep* step, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_step: Entered\n");
    VirtualSpaces* vs = virtual_spaces();
    const int32_t saved = vs->lastInterferingVirtualSpace;
    if (!hard_steps::is_coscheduled(step)) {
        const int last = compute_top_dog_interference(step);
        vs->lastInterferingVirtualSpace = last;
        Accumulator* acc = do_schedule_step(step, whatfor);
        // The range is kept in the placement as well, because the shared value is restored on the
        // next line and a later user of the placement could not read it there.
        if (acc) acc->last_interfering_space = last;
        vs->lastInterferingVirtualSpace = saved;
        dprintfx(D_PERF_DETAIL, "schedule_step: Exiting(%d)\n", 1);
        return acc;
    }
    // A coscheduled set is placed as a whole: every member must fit.  The
    // members are placed in turn; while no booking of a member is carried
    // into the next one's view, each sees the machines the start of the
    // earlier ones will take only once they are started together.
    Accumulator* head = nullptr;
    Accumulator* tail = nullptr;
    bool ok = true;
    for (cmStep* member : step->coscheduleSet()) {
        dprintfx(D_NEGOTIATE, "schedule_step: looking at coschedule step %s\n", sid(member));
        // The range is computed anew for each member, since it belongs to the step and not to the
        // set.
        const int last = compute_top_dog_interference(member);
        vs->lastInterferingVirtualSpace = last;
        Accumulator* acc = do_schedule_step(member, whatfor);
        if (!acc) {
            const string text = format("coschedule step %s can not be scheduled.\n", sid(member));
            dprintfx(D_NEGOTIATE, "schedule_step: %s", text.chars());
            SchedulingReasons::add(text);
            ok = false;
            break;
        }
        acc->last_interfering_space = last;
        // Appending at the tail keeps the chain in member order, which
        // do_dispatching_schedule_step relies on when it walks the set and the chain side by side.
        if (tail)
            tail->next = acc;
        else
            head = acc;
        tail = acc;
    }
    vs->lastInterferingVirtualSpace = saved;
    if (!ok) {
        // The reasons of the single members, including the one just added for the member that
        // failed, give way to one sentence about the set; the details stay in the log.
        SchedulingReasons::reasons.clear();
        SchedulingReasons::add(
            string("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
        // When the first member already failed, head is still null, and deleting null does
        // nothing.
        delete head;
        dprintfx(D_PERF_DETAIL, "schedule_step: Exiting(%d)\n", 2);
        return nullptr;
    }
    dprintfx(D_PERF_DETAIL, "schedule_step: Exiting(%d)\n", 3);
    return head;
}

// Places one step at the current virtual space, or returns null with the reasons collected. The
// cheap cluster-wide checks come first, and an accumulator for placing is allocated only when they
// pass. The number given to fail() appears in the trace and tells which check refused.
Accumulator* Hard::do_schedule_step(cmStep* step, int whatfor) {
    const char* name = sid(step);
    dprintfx(D_PERF_DETAIL, "(%s)do_schedule_step: Entered\n", name);
    // Forgets the top-dog link of an earlier trial, so a refusal below does not leave it behind.
    if (cmStep::Scheduling* part = step->schedMade()) part->top_dog = nullptr;
    auto fail = [&](int exit) -> Accumulator* {
        dprintfx(D_PERF_DETAIL, "(%s)do_schedule_step: Exiting(%d)\n", name, exit);
        return nullptr;
    };
    // A preempted step is not placed anew: it resumes on its own machines
    // when what it holds fits there beside what the others hold now.
    if (step->state == Step::PREEMPTED) {
        Hashtable<string, cmMachine*> machines(19);
        // The machines are locked before the requirements are set and stay locked through the
        // test. They are unlocked before the result is looked at, so both outcomes release them.
        PreemptResourcesTracker::lockMachinesOf(step, &machines, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(step, PreemptResourcesTracker::SUSPEND);
        const bool fits = do_test_schedule_with_requirements(step, PreemptResourcesTracker::SUSPEND);
        PreemptResourcesTracker::unlockMachinesOf(&machines);
        if (!fits) return fail(1);
        dprintfx(D_PERF_DETAIL, "(%s)do_schedule_step: Exiting(%d)\n", name, 0);
        // This accumulator only says yes: it carries no placement, and the dispatching code does
        // not assign a PREEMPTED member from it. It must still be non-null, as null means refusal.
        return new Accumulator(1);
    }
    StepVars* vars = step->stepVars();
    // A step without StepVars is treated as blocking kind 0, the plain placement by nodes.
    const int32_t blocking = vars ? vars->blockingKind : 0;
    if (whatfor != 1) {
        if (cmReservation* r = step->getReservation()) {
            const int32_t end = reservation_end_time(r);
            const VirtualSpaces* vs = virtual_spaces();
            // The start is judged by the time of the space being tried, not by the clock, so a
            // top-dog search at a later space is held to the reservation's end as well.
            const int32_t at = vs->times.size() > 0 ? vs->times[vs->slot(vs->currentVirtualSpace)] : cmclock::now();
            // The end time was copied out above, and r is not used after its reference is
            // released.
            r->rel_ref("Hard::do_schedule_step");
            if (at > end) {
                reason(format("Step %s cannot be scheduled to start beyond its reservation's end time (%d)\n", name, end),
                       "RES: ");
                return fail(2);
            }
            // The sum is made in 64 bits because a start time plus a long wall clock can pass the
            // 32-bit range. With a start at 1000, 600 seconds remaining and an end at 1500, finish
            // is 1600 and the step is refused; an end at 1600 would be accepted.
            const int64_t finish = static_cast<int64_t>(at) + step->expectedWallClockRemaining();
            if (finish > end) {
                reason(format("RES: Step %s end time is beyond its reservation's end time (%d)\n", name, end), "RES: ");
                return fail(3);
            }
        }
        // The class-wide counts hold for now: a placement probed at a
        // later space (the top-dog search) is left to the machines' own
        // checks, which see what the running steps give back there.
        const bool now = virtual_spaces()->currentVirtualSpace == 0;
        // The job's counts may be as large as it likes: the sums are made in
        // 64 bits and held at the largest 32-bit figure.
        int64_t machines64 = 0;
        int64_t inits64 = 0;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = step->nodes.list().next(nc)) {
            machines64 += std::max(n->minInstances(), 0);
            // A node requirement with 4 instances of 2 initiators adds 4 to the machines and 8 to
            // the initiators. Negative counts are taken as 0, so they cannot lower the need of the
            // other nodes.
            inits64 += static_cast<int64_t>(std::max(n->minInstances(), 0)) * std::max(n->initiatorCount(0), 0);
        }
        const int needed_machines = static_cast<int>(std::min<int64_t>(machines64, 0x7fffffff));
        const int needed_inits = static_cast<int>(std::min<int64_t>(inits64, 0x7fffffff));
        // The idle count matters only to a step that shares its machines with no other; the
        // remaining steps go on to the class counts.
        if (now && blocking == 0 && step->nodeUsage == 3) {
            const int available = idle_machines().getVirtual();
            if (available < needed_machines) {
                reason(format("Not enough %s to start step %s which specified \"node_usage = not_shared\", available = "
                              "%d, needed = %d\n",
                              "idle machines", name, available, needed_machines),
                       "do_schedule_step: ");
                StepScheduleResult::storeGlobalScheduleResult(
                    709, "Not enough %s to start step %s, available = %d, needed = %d\n", "idle machines", name,
                    available, needed_machines);
                return fail(4);
            }
        }
        ClassRec* cls = step->class_rec;
        if (now && cls && blocking == 0) {
            const int available = cls->num_node_avail.getVirtual();
            if (available < needed_machines) {
                reason(format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", name,
                              available, needed_machines),
                       "do_schedule_step: ");
                StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, "
                                                              "needed = %d\n",
                                                              "machines", name, available, needed_machines);
                return fail(5);
            }
        }
        // Unlike the two machine counts above, the initiator count is also tested for steps with a
        // blocking kind.
        if (now && cls) {
            const int available = cls->num_init_avail.getVirtual();
            if (available < needed_inits) {
                reason(format("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                              "class initiators", name, available, needed_inits),
                       "do_schedule_step: ");
                StepScheduleResult::storeGlobalScheduleResult(
                    709, "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                    "class initiators", name, available, needed_inits);
                return fail(6);
            }
        }
    }
    if (whatfor != 1) {
        // A negative result from either check refuses the step. No accumulator exists yet, so
        // there is nothing to release on these exits.
        if (check_global_quotas(step) < 0) {
            StepScheduleResult::storeGlobalScheduleResult(711, "User, group or schedd limits exceeded for step %s\n",
                                                          name);
            return fail(9);
        }
        if (check_max_limit(step) < 0) {
            StepScheduleResult::storeGlobalScheduleResult(
                712, "User, group class max_task limits exceeded for step %s \n", name);
            return fail(10);
        }
    }
    // A step that asks for more machines than the cluster has ever known
    // cannot start at any time: it is not placed (nor searched for as a
    // top dog at a later space), and keeps its reason.
    if (whatfor != 1) {
        int64_t needed = 0;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = step->nodes.list().next(nc)) needed += std::max(n->minInstances(), 0);
        RecordEnv& env = step->env();
        env.machine_number_lock.p();
        // The counter is copied under its lock, so the test and both messages use one figure and
        // the lock is not held while texts are built.
        const int64_t known = env.next_machine_number;
        env.machine_number_lock.v();
        // Asking for exactly as many machines as are known still goes on: with 100 known, 100
        // passes and 101 is refused.
        if (blocking == 0 && needed > known) {
            reason(format("Not enough %s to start step %s, available = %lld, needed = %lld\n", "machines in the cluster",
                          name, static_cast<long long>(known), static_cast<long long>(needed)),
                   "do_schedule_step: ");
            StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, "
                                                          "needed = %d\n",
                                                          "machines in the cluster", name,
                                                          static_cast<int>(known),
                                                          static_cast<int>(std::min<int64_t>(needed, 0x7fffffff)));
            return fail(11);
        }
    }
    // A step tried outside a cycle's trial (the top-dog search, a
    // reservation's machine selection) may not have its usable-machine map.
    if (step->schedView().vector_map.size() == 0) hard_interim::create_vector_map(state(), step, this);
    // One attempt per network fabric; steps in this model ask for none.
    const int attempts = 1;
    dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", attempts);
    ++fabric_rotation_;
    // The placement's per-node arrays are indexed by the step's node
    // requirements.  The step's total task count bounds their number, but
    // its counts are the job's own (a job may ask for 999999999 machines):
    // the arrays hold one entry per node requirement, never more.
    int32_t& accumulator_size = step->sched().accumulator_size;
    // Zero means not yet computed. The size is stored with the step, so later trials of the same
    // step skip the walk over its nodes.
    if (accumulator_size == 0) {
        int64_t tasks = 0;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = step->nodes.list().next(nc))
            tasks += static_cast<int64_t>(std::max(n->maxInstances(), 0)) * std::max(n->initiatorCount(0), 0);
        const int64_t nodes = std::max(step->nodes.count(), 1);
        // Both bounds are at least 1, so the arrays are never empty. Three node requirements with
        // 999999999 tasks give 3, and the same three with no tasks give 1.
        accumulator_size = static_cast<int32_t>(std::min(std::max(tasks, int64_t{1}), nodes));
    }
    Accumulator* acc = nullptr;
    for (int i = 0; i < attempts; ++i) {
        delete acc;
        acc = new Accumulator(accumulator_size);
        acc->fabric = 0;
        dprintfx(D_NEGOTIATE, "Trying fabric %llu (attempt %d) for step %s\n",
                 static_cast<unsigned long long>(acc->fabric), i, name);
        int rc = -1;
        const char* method = "schedule_by_nodes";
        // The first match decides: a host list wins over a task geometry, and a geometry over the
        // blocking kind. Kind 0 places by nodes, 1 by packing, and other values by blocking.
        if (step->hostListCount > 0) {
            method = "schedule_by_hostlist";
            rc = schedule_by_hostlist(step, acc, acc->fabric, whatfor);
        } else if (step->extrasView().taskGeometry.length() > 0) {
            method = "schedule_by_task_geometry";
            rc = schedule_by_task_geometry(step, acc, acc->fabric, whatfor);
        } else if (blocking == 0) {
            rc = schedule_by_nodes(step, acc, acc->fabric, whatfor);
        } else if (blocking == 1) {
            method = "schedule_by_packing";
            rc = schedule_by_packing(step, acc, acc->fabric, whatfor);
        } else {
            method = "schedule_by_blocking";
            rc = schedule_by_blocking(step, acc, acc->fabric, whatfor);
        }
        dprintfx(D_FULLDEBUG, "%s: %s returns %d.\n", name, method, rc);
        // This check needs the instances in the run lists, so it can only follow a successful
        // placement. Its refusal becomes -1, which ends the loop below instead of asking for
        // another attempt.
        if (rc == 0 && whatfor != 1 && !floating_resources_left(step, acc)) rc = -1;
        if (rc == 0) {
            if (whatfor == 1) {
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n",
                         name);
            } else {
                dprintfx(D_NEGOTIATE, "Step %s can start\n", name);
                // A step that can start loses the refusal texts of earlier trials. A reservation's
                // trial leaves them, since it starts nothing.
                step->clearMessages();
            }
            dprintfx(D_PERF_DETAIL, "(%s)do_schedule_step: Exiting(%d)\n", name, 7);
            return acc;
        }
        // Only a result of 1 lets the loop go on to another attempt; other failures are final for
        // this trial.
        if (rc != 1) break;
    }
    delete acc;
    return fail(8);
}

// Returns 0 when the machine may take the step and -1 with a reason when a limit is reached. The
// rule of the step's own class is tested first, then the cluster's rule for all classes. A limit
// is reached when running plus req equals it: with a limit of 3, 2 running and req 0 pass, while 2
// running and req 1 are refused.
int Hard::checkStartClass(cmStep* step, cmMachine* m, bool with_requirements) {
    ClassRec* cls = step->class_rec;
    const char* cname = cls && cls->name ? cls->name : "";
    const char* mname = m->name().chars();
    const char* sname = step->name.chars();
    auto violated = [&](const string& text) {
        dprintfx(D_NEGOTIATE, "%s", text.chars());
        SchedulingReasons::add(text);
        return -1;
    };
    if (cls && cls->start_rule) {
        StartClassRec* rule = cls->start_rule;
        UiList<string>::cursor_t nc = nullptr;
        int i = 0;
        for (string* entry = rule->names.next(nc); entry; entry = rule->names.next(nc), ++i) {
            // counts runs parallel to names, so i must advance with the cursor; the loop header
            // does both, also after a continue.
            const int limit = rule->counts[i];
            if (std::strcmp(entry->chars(), "allclasses") == 0) {
                int excluded = 0;
                UiList<string>::cursor_t ec = nullptr;
                for (string* ex = rule->excluded.next(ec); ex; ex = rule->excluded.next(ec))
                    if (RunClassRec* rc = runclass_named(m, ex->chars())) excluded += rc->count.getVirtual();
                // The total covers all tasks on the machine, and those of the excluded classes are
                // taken off: 10 running with 4 in excluded classes leave 6 to compare with the
                // limit.
                const int running = m->tasks_running.getVirtual() - excluded;
                const int req = with_requirements ? m->tasks_running.getAmountRequirement() : 0;
                if (running + req >= limit)
                    return violated(format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint "
                                           "of %d for \"allclasses\". Total tasks running = %d, req = %d.\n",
                                           sname, mname, cname, limit, running, req));
                continue;
            }
            RunClassRec* rc = runclass_named(m, entry->chars());
            // A machine without a record of the named class has no count to hold against the
            // limit, so the entry does not apply there.
            if (!rc) continue;
            const int running = rc->count.getVirtual();
            const int req = with_requirements ? rc->count.getAmountRequirement() : 0;
            if (running + req >= limit)
                return violated(format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of "
                                       "%d for class %s. Class %s tasks running = %d, req = %d.\n",
                                       sname, mname, cname, limit, entry->chars(), entry->chars(), running, req));
        }
    }
    // Without a cluster record there is no common rule, and passing the class's own rule is
    // enough.
    if (!cluster()) return 0;
    auto all = cluster()->start_rules.find("allclasses");
    if (all == cluster()->start_rules.end()) return 0;
    const StartClassRule& rule = all->second;
    for (int i = 0; i < rule.names.size(); ++i) {
        const char* entry = rule.names[i].chars();
        // The common rule limits the step by the tasks of other classes, so the entry for its own
        // class is passed over.
        if (std::strcmp(entry, cname) == 0) continue;
        RunClassRec* rc = runclass_named(m, entry);
        if (!rc) continue;
        const int limit = rule.counts[i];
        const int running = rc->count.getVirtual();
        const int req = with_requirements ? rc->count.getAmountRequirement() : 0;
        if (running + req >= limit)
            return violated(format("Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] "
                                   "constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                                   sname, mname, limit, entry, entry, running, req));
    }
    return 0;
}

// Tests the machines already chosen for the step, and the first one that refuses decides. Empty
// slots are skipped, and a step without a machine array passes.
int Hard::checkStartClass(cmStep* step, bool with_requirements) {
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i)
        if (step->run_mach[i] && checkStartClass(step, step->run_mach[i], with_requirements) != 0) return -1;
    return 0;
}

// Tries to start one step now, then by preemption, then as a top dog, and stops at the first that
// works. If none does, the query messages tell why. An interrupt or an unsuitable state ends the
// attempt early without new messages. index is used for the trace only.
void Hard::do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmReservation* reservation) {
    (void)now;
    cmState* c = state();
    const char* name = sid(step);
    dprintfx(D_PERF, "do_dispatching_schedule_step(%s): Entered\n", name);
    auto done = [&](int exit) { dprintfx(D_PERF, "do_dispatching_schedule_step(%s): Exiting(%d)\n", name, exit); };
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", name);
    // The flags are read anew at each call, so an arrival during the placement is seen by the
    // second test. While interrupts are not allowed, an arrival does not count.
    auto interrupt_pending = [c] { return c->fastpath_interrupts_allowed && c->fastpath_arrived; };
    if (interrupt_pending()) {
        c->fastpath_interrupted = true;
        dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return done(1);
    }
    // A step already chosen to start must not be placed a second time.
    if (step->starting) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", name);
        return done(2);
    }
    if (step->state == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", name);
        return done(3);
    }
    if (step->state != Step::IDLE && step->state != Step::PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
                 "this step\n",
                 Step::stateName(step->state));
        return done(4);
    }
    if (c->top_dogs.size() == 0)
        dprintfx(D_NEGOTIATE, "BF PR: There are no top_dogs yet.\n");
    else
        dprintfx(D_NEGOTIATE, "BF PR: there are %d total top-dogs active.\n", c->top_dogs.size());
    // The reasons list is shared by all trials; without this, refusals of the step before would
    // show up in this step's messages.
    SchedulingReasons::reasons.clear();
    dprintfx(D_NEGOTIATE, "Looking at step %s\n", name);
    dprintfx(D_NEGOTIATE, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", name,
             step->schedView().qualified_machine_count, c->machine_count, step->schedView().vector_map_time, domain_changed());
    // The map is rebuilt for idle steps only, and only when it may be out of date. Equal times
    // count as out of date: a map made at 500 and a domain change at 500 cannot be put in order,
    // so the map is made again.
    if (step->state == Step::IDLE &&
        (step->schedView().qualified_machine_count < c->machine_count || step->recreate_step_vector > 0 ||
         step->schedView().vector_map_time <= domain_changed() || step->schedView().vector_map.size() == 0))
        hard_interim::create_vector_map(state(), step, this);
    clearQueryData(step);
    dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", name, index, bitmap_length());
    // Space 0 stands for now. It must be set before the trial, as do_schedule_step applies the
    // class-wide counts only there.
    virtual_spaces()->currentVirtualSpace = 0;

    Accumulator* acc = schedule_step(step, 0);
    if (interrupt_pending()) {
        // Nothing has been assigned yet, so dropping the placement is all there is to undo; acc
        // may also be null here.
        delete acc;
        c->fastpath_interrupted = true;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before virtual_assign)\n");
        return done(5);
    }
    if (acc) {
        // Each member of a coscheduled set carries its own placement.
        Accumulator* a = acc;
        for (cmStep* member : step->coscheduleSet()) {
            if (!a) break;
            // A PREEMPTED member keeps the machines it has and its accumulator holds no placement,
            // so it is not assigned, but it joins the start graph like the others.
            if (member->state != Step::PREEMPTED) virtual_assign_step(member, a, false);
            start_graph().addStartingCMStep(member);
            a = a->next;
        }
        delete acc;
        return done(6);
    }
    // The refusals are gathered now, because the list is emptied next and filled again by the
    // searches that follow.
    const Reasons m1 = with_reasons("Not enough resources to start now.\n");
    SchedulingReasons::reasons.clear();
    const int pmpt = cluster() ? cluster()->PmptSupType : 0;
    // Types 0 and 1 go straight to the top-dog search; a missing cluster record counts as 0.
    if (pmpt == 0 || pmpt == 1) {
        dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n", "Preemption not enabled. Trying top-dog");
    } else {
        dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n", "Trying preemption, then top-dog");
        const bool interrupts = c->fastpath_interrupts_allowed;
        // Interrupts are held off while preemption is worked out, so the tests on this flag do not
        // cut it short. The former value is put back rather than true, since they may have been
        // off before.
        c->fastpath_interrupts_allowed = false;
        const bool started = schedule_step_using_preemption(step);
        c->fastpath_interrupts_allowed = interrupts;
        if (started) {
            record_considered(step);
            return done(10);
        }
    }
    ClassRec* cls = step->class_rec;
    const int global = global_max_top_dogs(c);
    // The limits are reached at equality: with a limit of 4, the fifth top dog is the first one
    // refused.
    const bool global_full = c->top_dogs.size() >= global;
    const bool class_full = cls && cls->top_dog_count >= cls->max_top_dogs;
    // A step bound to a reservation is not searched for a later start, even when both limits leave
    // room.
    if (!reservation && !global_full && !class_full) {
        if (compute_top_dog_start_time(step)) {
            string t = format("This%s step is a top-dog.\n", hard_steps::is_coscheduled(step) ? " coschedule" : "");
            addStaticReasons(step);
            // The order of the calls is the order in which the texts are added: static reasons,
            // why the step cannot start now, then its standing as a top dog.
            setQueryMessage(step, m1);
            setQueryMessage(step, t, false);
            record_considered(step);
            return done(7);
        }
        // An interrupted search has not shown that the step does not fit, so no refusal is written
        // and the step is not marked as considered.
        if (c->fastpath_interrupted) return done(8);
        // By now the list holds only what the top-dog search added, so the two headings each get
        // their own reasons.
        const Reasons m3 = with_reasons("Not enough resources for this step as top-dog.\n");
        SchedulingReasons::reasons.clear();
        record_considered(step);
        addStaticReasons(step);
        setQueryMessage(step, m1);
        setQueryMessage(step, m3);
        return done(9);
    }
    string r;
    // The global limit is named first when both are reached. The last branch can only mean a
    // reservation, as the search above was skipped for one of these three causes.
    if (global_full)
        r = format("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", global);
    else if (class_full)
        r = format("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                   cls->max_top_dogs, cls->name ? cls->name : "");
    else
        r = string("This step can not become a top-dog. No top-dogs are allowed for reservation-bound steps.\n");
    dprintfx(D_NEGOTIATE, "BF PR: %s", r.chars());
    dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", name);
    string m2("Not enough resources for this step to be backfilled.\n");
    record_considered(step);
    addStaticReasons(step);
    // The reasons against starting now come first, then that the step was not backfilled, and last
    // what kept it from becoming a top dog.
    setQueryMessage(step, m1);
    setQueryMessage(step, m2, false);
    setQueryMessage(step, r, false);
    done(10);
}
