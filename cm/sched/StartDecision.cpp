/*
 * Decides whether a requested start of a step may go ahead and, if so, places the step on its
 * machines. decide_start() finds the step, takes the queue locks and the step's context lock, and
 * lets start_found_step() check its state and admit its machines. place_started_step() then
 * verifies the request, clears the old placement, assigns node by node and hands the step to the
 * state. The lists are read by position: one machine entry stands for one task, and each task owns
 * an equal run of adapter entries. Any failure during the assignment is rolled back by
 * undo_placement().
 */
#include "sched/StartDecision.h"

#include "sched/StepRestart.h"
#include "state/Outbound.h"
#include "state/cmState.h"

#include <set>
#include <string>
#include <strings.h>

#include "model/ClassRec.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "model/AdapterManager.h"
#include "sched/Scheduler.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// The helpers pass their results as plain int, and decide_start() casts the final one back to
// StartResult, so only values made by rc_of() should travel between them.
constexpr int rc_of(StartResult r) { return static_cast<int>(r); }
constexpr int OK = rc_of(StartResult::Ok);
constexpr int kNoAdapter = rc_of(StartResult::NoAdapter);

const char* const kDo = "virtual void StartCommand::do_command()";
const char* const kVerify = "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<string>&, "
                            "Vector<string>&, Vector<string>&)";

const char* mname(const cmMachine* m) { return m ? m->name().chars() : ""; }

// The walk cannot be stopped early. A callback that fails has to keep its result in a captured
// variable and return at once on the nodes that follow, as the callers below do.
template <class F>
void each_node(cmStep* step, F fn) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes.list().next(nc)) fn(n);
}

bool has_adapter(cmMachine* m, const string& name) {
    UiList<QwAdapter>::cursor_t c = nullptr;
    while (QwAdapter* a = m->adapter_list().list().next(c))
        if (a->adapterName() == name) return true;
    return false;
}

// The adapter check of the walks: every window entry of the task is an
// adapter of the task's machine.
int check_task_adapters(cmMachine* m, int task, int per_task, Vector<string>& devices) {
    for (int j = 0; j < per_task; ++j) {
        // Task t owns the entries from t * per_task on: with two adapters per task, task 3 reads
        // entries 6 and 7.
        const int at = task * per_task + j;
        if (at >= devices.size()) break;
        if (!has_adapter(m, devices[at])) {
            dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", devices[at].chars(), mname(m));
            return kNoAdapter;
        }
    }
    return 0;
}

// The lock is not tied to a scope, so every return between this and unlock_m() must release it
// first; a path that forgets leaves the machine locked for the next caller.
void lock_m(cmMachine* m, const char* fn) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, mname(m));
    m->machine_lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, mname(m));
}

void unlock_m(cmMachine* m, const char* fn) {
    m->machine_lock.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, mname(m));
}

}  // namespace

// ---- admission ----

int admit_start_machine(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted) {
    // Both callers hold the machine's lock, which keeps the counters steady across the tests.
    // Nothing is reserved here: the function only reads, and the machine joins the accepted list
    // after every test has passed.
    if (!machine->flag(cmMachine::ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", mname(machine));
        return rc_of(StartResult::MachineUnavailable);
    }
    const char* cls = step->class_rec ? step->class_rec->className() : "";
    // A step without a class record and a machine that does not offer the class both end with a
    // null rc, and so with the same NoInitiator answer.
    RunClassRec* rc = step->class_rec ? machine->find_runclass(step->class_rec) : nullptr;
    if (!rc) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls, mname(machine));
        return rc_of(StartResult::NoInitiator);
    }
    // A count equal to the maximum already means full: with max 2 and two starters running, a
    // third is refused.
    if (rc->count.getReal() >= rc->max) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", rc->count.getReal(), rc->max);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, mname(machine));
        return rc_of(StartResult::NoInitiator);
    }
    dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", mname(machine), cls, rc->count.getReal());
    Node* first = nullptr;
    each_node(step, [&first](Node* n) {
        if (!first) first = n;
    });
    // Requirements count only for a step that names no hosts, and only those of its first node are
    // read.
    if (step->hostListCount == 0 && first && !first->requirements.empty()) {
        const std::string text = std::string("REQUIREMENTS = (") + first->requirements.chars() + ")";
        EXPR* expr = scan(text.c_str());
        dprintfx(D_NEGOTIATE, "requirement str %s \n", first->requirements.chars());
        int value = 0;
        // An expression that does not parse gives -1 and one that evaluates to false leaves value
        // at 0; both refuse the machine, so a broken requirement never admits one.
        const int r = expr ? evaluate_bool(expr, value, machine, step, step->cm_job) : -1;
        free_expr(expr);
        if (r < 0 || value <= 0) {
            dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", mname(machine));
            return rc_of(StartResult::RequirementsNotMet);
        }
    }
    // The machine has a limit of its own over all classes. With max_starters 4 and two classes
    // using 3 and 1, the sum is 4 and the machine is busy, even if the step's own class still has
    // room.
    int in_use = 0;
    machine->each_runclass([&in_use](RunClassRec* r) { in_use += r->count.getReal(); });
    if (in_use >= machine->max_starters) {
        dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", mname(machine), in_use,
                 machine->max_starters);
        return rc_of(StartResult::MachineUnavailable);
    }
    accepted->insert(machine);
    return OK;
}

// ---- the usage check ----

namespace {

// The list's length against the step's tasks and, for a step without
// blocking, its machines against the nodes' instances, each machine's
// entries together.
int verify_machine_counts(cmStep* step, Vector<cmMachine*>* machines, int n) {
    // The bounds are summed over all nodes. A node of 2 to 4 instances with 3 tasks each adds 6 to
    // 12 tasks and 2 to 4 machines.
    int min_tasks = 0, max_tasks = 0, min_nodes = 0, max_nodes = 0;
    each_node(step, [&](Node* node) {
        const int t = node->initiatorCount(0);
        min_tasks += node->minInstances() * t;
        max_tasks += node->maxInstances() * t;
        min_nodes += node->minInstances();
        max_nodes += node->maxInstances();
    });
    // A null machine list arrives as n = 0, so it fails here whenever the nodes need at least one
    // task.
    if (n < min_tasks || n > max_tasks) {
        dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", kVerify, min_tasks, n,
                 max_tasks);
        return rc_of(StartResult::BadMachineList);
    }
    StepVars* vars = step->stepVars();
    // A step without StepVars is treated as kind 0, the one for which machines are matched to
    // instances.
    const int kind = vars ? vars->blockingKind : 0;
    auto at = [machines](int i) { return (*machines)[i]; };
    if (kind == 0) {
        std::set<cmMachine*> seen;
        for (int i = 0; i < n; ++i) {
            // Coming back to a machine after leaving it is the error. A A B B passes; in A A B A
            // the last entry differs from B but was seen before, so the list is out of order.
            if (i > 0 && at(i) != at(i - 1) && seen.count(at(i))) {
                dprintfx(D_FULLDEBUG, "%s: Out of order node %s (follows %s)\n", kVerify, mname(at(i)),
                         mname(at(i - 1)));
                return rc_of(StartResult::MachineOutOfOrder);
            }
            seen.insert(at(i));
        }
        // For kind 0 each instance needs a machine of its own, so the number of different machines
        // must lie between the instance bounds: A A B B counts as 2.
        const int distinct = static_cast<int>(seen.size());
        if (distinct < min_nodes || distinct > max_nodes) {
            dprintfx(D_FULLDEBUG, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", kVerify,
                     min_nodes, distinct, max_nodes);
            return rc_of(StartResult::BadMachineList);
        }
    }
    return OK;
}

// Each instance's run of entries on one machine, each entry's adapters
// on its machine.
int verify_machine_runs(cmStep* step, Vector<cmMachine*>* machines, int n, int per_task, Vector<string>& devices) {
    StepVars* vars = step->stepVars();
    const int kind = vars ? vars->blockingKind : 0;
    auto at = [machines](int i) { return (*machines)[i]; };
    // Kind 1 has no fixed run length to compare, so neither the runs nor the adapters of its
    // entries are looked at in this function.
    if (kind != 1) {
        // pos and previous live outside the callback because they run on from node to node: the
        // second node starts at the entry where the first one stopped.
        int pos = 0;
        cmMachine* previous = nullptr;
        int result = OK;
        each_node(step, [&](Node* node) {
            if (result != OK) return;
            // The run length is the tasks per instance without blocking, and the step's blocking
            // factor otherwise.
            const int width = kind == 0 ? node->initiatorCount(0) : (vars ? vars->blocking : 1);
            for (int inst = 0; result == OK && inst < node->maxInstances() && pos < n; ++inst) {
                cmMachine* mine = at(pos);
                // Catches what the machine count lets through. With 2 tasks per instance and 1 to
                // 2 instances, A A A A has one distinct machine, which is allowed, but the second
                // run starts on A again and is refused.
                if (kind == 0 && previous && mine == previous) {
                    dprintfx(D_FULLDEBUG, "%s: Machine %s assigned to node after  %s\n", kVerify, mname(mine),
                             mname(previous));
                    result = rc_of(StartResult::BadMachineList);
                    return;
                }
                // Every entry of a run must name the machine of its first entry. The test on pos
                // ends the walk at the end of the list, since a step may get fewer instances than
                // its maximum.
                for (int k = 0; k < width && pos < n; ++k, ++pos) {
                    if (at(pos) != mine) {
                        dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", kVerify,
                                 mname(at(pos)), width, mname(mine));
                        result = rc_of(StartResult::BadMachineList);
                        return;
                    }
                    // The position in the machine list is also the task number, which is how the
                    // adapter entries of this task are found.
                    const int a = check_task_adapters(mine, pos, per_task, devices);
                    if (a != OK) {
                        result = a;
                        return;
                    }
                }
                previous = mine;
            }
        });
        if (result != OK) return result;
    }
    return OK;
}

// The protocols of the usages: the same for every task, known, each on
// one subsystem, and those that exclude the others alone.
int verify_protocols(int n, int per_task, Vector<string>& protocols, Vector<string>& subsystems) {
    // A request without protocols asks for no adapters, so the remaining rules have nothing to
    // apply to and the check succeeds.
    if (protocols.size() == 0) {
        dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", kVerify);
        return OK;
    }
    dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", kVerify, protocols.size(), n);
    // No grouping of the protocols into tasks without windows per task.
    if (per_task == 0 || protocols.size() % per_task != 0) return rc_of(StartResult::BadProtocolCount);
    // Every later group is compared with the first one, place by place. With two windows per task,
    // entry 2 must equal entry 0 and entry 3 must equal entry 1.
    for (int g = 1; g * per_task < protocols.size(); ++g)
        for (int i = 0; i < per_task; ++i) {
            const string& p = protocols[g * per_task + i];
            if (!(p == protocols[i])) {
                dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", i, g,
                         p.chars(), protocols[i].chars());
                return rc_of(StartResult::ProtocolMismatch);
            }
        }
    // The order is fixed: the exclusion rules below refer to MPI_RDMX as 2 and PVM as 3, and slot
    // and set use the same positions.
    static const char* const names[4] = {"MPI", "RDMX", "MPI_RDMX", "PVM"};
    string slot[4];
    bool set[4] = {false, false, false, false};
    for (int i = 0; i < protocols.size(); ++i) {
        int k = 0;
        while (k < 4 && strcasecmp(protocols[i].chars(), names[k]) != 0) ++k;
        // Running past the last name means the protocol matched none of the four, whatever its
        // case.
        if (k == 4) return rc_of(StartResult::UnknownProtocol);
        const string sub = i < subsystems.size() ? subsystems[i] : string();
        // The first usage of a protocol settles its subsystem and later ones must repeat it. MPI
        // over US in one window and over IP in another is refused, while MPI over US beside RDMX
        // over IP gets past this test, as each has its own slot.
        if (!set[k]) {
            slot[k] = sub;
            set[k] = true;
        } else if (!(slot[k] == sub)) {
            dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
                     protocols[i].chars());
            return rc_of(StartResult::ProtocolTwoSubsystems);
        }
    }
    // A protocol whose subsystem is empty does not count as used, so it neither triggers nor
    // breaks the exclusion rules, and the last loop passes over it too.
    auto used = [&](int k) { return set[k] && !slot[k].empty(); };
    // MPI and RDMX may appear together; only MPI_RDMX and PVM demand to be alone.
    if (used(2) && (used(0) || used(1) || used(3))) {
        dprintfx(D_ALWAYS, "MPI_RDMX cannot be specified with any other protocol\n");
        return rc_of(StartResult::ExclusiveProtocol);
    }
    if (used(3) && (used(0) || used(1) || used(2))) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return rc_of(StartResult::ExclusiveProtocol);
    }
    // The subsystem names are judged last, so a request that also breaks an earlier rule reports
    // that rule's code instead.
    for (int k = 0; k < 4; ++k) {
        if (!set[k] || slot[k].empty()) continue;
        if (strcasecmp(slot[k].chars(), "US") != 0 && strcasecmp(slot[k].chars(), "IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", slot[k].chars());
            return rc_of(StartResult::UnknownSubsystem);
        }
    }
    dprintfx(D_ALWAYS, "%s successful\n", kVerify);
    return OK;
}

// ---- placement ----


}  // namespace

int verify_start_usage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                       Vector<string>& protocols, Vector<string>& subsystems) {
    const int n = machines ? machines->size() : 0;
    // Integer division: 8 devices over 4 machine entries give 2 per task, and fewer devices than
    // entries give 0. place_started_step() works out the same number for itself, so the two
    // formulas have to change together.
    const int per_task = n > 0 ? devices.size() / n : 0;
    // The first failing check decides the code. The run check comes after the count check, which
    // has already settled that the list's length fits the step.
    int rc = verify_machine_counts(step, machines, n);
    if (rc == OK) rc = verify_machine_runs(step, machines, n, per_task, devices);
    if (rc == OK) rc = verify_protocols(n, per_task, protocols, subsystems);
    return rc;
}

namespace {

// Room for one more machine in the step's run-machine list.
void run_mach_room(cmStep* step) {
    if (step->run_mach_count < step->run_mach_slots) return;
    // Room grows from 0 to 4, then doubles to 8, 16 and so on. The new array starts out all null
    // and only the used entries are copied; run_mach_count stays as it is, for the caller to raise
    // when it writes.
    const int32_t slots = step->run_mach_slots > 0 ? step->run_mach_slots * 2 : 4;
    cmMachine** grown = new cmMachine*[slots]();
    for (int k = 0; k < step->run_mach_count; ++k) grown[k] = step->run_mach[k];
    step->replace_run_mach(grown, slots);
}

// Gives back everything a placement gave the step: the windows its adapter
// usages took on their machines, the usages, the nodes' machines and the
// run-machine list.
void undo_placement(cmStep* step) {
    // Runs both before a placement, to clear an earlier one, and after a failed one. It takes each
    // machine's lock itself, so the assigning functions release theirs before they report a
    // failure.
    static const char* const fn = "void StartCommand::undo_placement(cmStep*)";
    each_node(step, [](Node* node) {
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            cmMachine* m = link->elem ? dynamic_cast<cmMachine*>(link->elem->object) : nullptr;
            NodeMachineUsage* usage = link->elem ? link->elem->attribute : nullptr;
            if (!m || !usage) continue;
            lock_m(m, fn);
            // The windows go back first, because the usages hold the only record of which adapter
            // they were taken from. Removing usages or machines before this loop would leave those
            // windows counted as in use.
            for (QwAdapterUsage* u : usage->adapters)
                if (QwAdapter* a = u ? m->adapter_named(u->adapter_name) : nullptr) a->increaseRealResources(u);
            unlock_m(m, fn);
        }
    });
    step->removeAdapters();
    step->removeMachines();
    // The array and its slots are kept for the next placement; only the entries and the count are
    // cleared.
    for (int i = 0; step->run_mach && i < step->run_mach_count; ++i) step->run_mach[i] = nullptr;
    step->run_mach_count = 0;
    step->first_machine = nullptr;
}

const char* service_class_name(int32_t level) {
    switch (level) {
    case AdapterReq::LOW: return "Low";
    case AdapterReq::AVERAGE: return "Average";
    case AdapterReq::HIGH: return "High";
    default: return "Unknown";
    }
}


void assign_step_to_mach(cmStep* step, Node* node, int tasks, cmMachine* machine, int ordinal,
                         NodeMachineUsage* usage) {
    static const char* const fn = "void StartCommand::assign_step_to_mach(cmStep*, Node*, int, cmMachine*, int)";
    // The caller must not hold the machine's lock: assign_step() gives it up after its adapter
    // check, and it is taken afresh here for the resource changes.
    lock_m(machine, fn);
    if (step->extrasView().adapter_reqs.empty()) {
        // A parallel step talks over IP on the adapter of the machine's name.
        if (step->mode == 1) step->addIPAdapter(node, machine, usage);
    } else {
        // Each task holds, per requirement the adapter took, one usage for
        // each instance the statement asks; an adapter is never given more
        // usages than it has free windows (one without a window limit a
        // single usage per task and requirement).
        UiList<QwAdapter>::cursor_t cursor = nullptr;
        while (QwAdapter* a = machine->adapter_list().list().next(cursor)) {
            if (!a->isCurrent()) continue;
            for (AdapterReq* r : a->takenReqs()) {
                // With 3 tasks and 2 instances, an adapter with limited windows gets up to 6
                // usages, and one without a limit gets 3. An instance count of zero or less is
                // read as 1.
                const int64_t per = a->windowCount() < 0 ? 1 : (r->instances > 0 ? r->instances : 1);
                for (int task = 0; task < tasks; ++task)
                    for (int64_t i = 0; i < per; ++i) {
                        // The free windows are read again for every usage, since each one taken
                        // below lowers them. This leaves only the inner loop, but the remaining
                        // tasks meet the same test and add nothing either.
                        if (a->freeWindows(QwAdapter::NOW) <= 0) break;
                        QwAdapterUsage* au = new QwAdapterUsage;
                        au->get_ref(nullptr);
                        au->adapter_name = a->adapterName();
                        au->instance = static_cast<int32_t>(i);
                        au->protocol = r->comm;
                        au->not_user_space = r->subsystem == AdapterReq::US ? 0 : 1;
                        au->exclusive = r->sharing == AdapterReq::NOT_SHARED ? 1 : 0;
                        au->interface_address = a->interface_address;
                        // undo_placement() finds the windows to return through this list, so a
                        // usage that takes resources has to be in it.
                        usage->adapters.push_back(au);
                        a->decreaseRealResources(au);
                    }
                dprintfx(D_NEGOTIATE, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, instances %d\n",
                         step->id().chars(), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                         r->subsystem == AdapterReq::US ? 1 : 0, r->instances);
            }
        }
    }
    // Must come before the write below, which uses run_mach_count as its index and would otherwise
    // run past the end of a full array.
    run_mach_room(step);
    step->run_mach[step->run_mach_count++] = machine;
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, "Machine %s assigned to step %s as machine %d, not shared = %d\n",
             mname(machine), step->id().chars(), ordinal, step->nodeUsage == 3 ? 1 : 0);
    unlock_m(machine, fn);
}

int assign_step(cmStep* step, const std::vector<cmMachine*>& machines, Node* node) {
    static const char* const fn = "int assign_step(cmStep*, UiList<cmMachine>*, Node*)";
    // An initiator count of zero is read as one task, so an instance always asks for at least one.
    // assign_step_ext() and place_started_step() apply the same rule and need to agree with it.
    const int t = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
    // User space runs at the average service class while an external
    // scheduler places it; each statement has its own class back after.
    std::vector<int32_t> remembered;
    bool forced = false;
    // Stands in for a step that has no extras, so the loop below walks an empty list and leaves
    // that step alone.
    std::vector<AdapterReq> none;
    std::vector<AdapterReq>& reqs = step->extrasMade() ? step->extras().adapter_reqs : none;
    for (AdapterReq& r : reqs) {
        dprintfx(D_FULLDEBUG, "Service Class = %s\n", service_class_name(r.comm_level));
        // Every level is remembered, changed or not, so that the positions match when the levels
        // are put back after the machines are done.
        remembered.push_back(r.comm_level);
        if (r.subsystem == AdapterReq::US && r.comm_level != AdapterReq::AVERAGE) {
            r.comm_level = AdapterReq::AVERAGE;
            forced = true;
        }
    }
    if (forced) dprintfx(D_FULLDEBUG, "One or more network statements was changed to AVERAGE\n");
    int rc = OK;
    step->mplID(0);
    int k = 0;
    for (cmMachine* m : machines) {
        if (!step->extrasView().adapter_reqs.empty()) {
            // The machine's adapters must serve every task of the instance,
            // after what earlier instances of the start took of them.
            lock_m(m, fn);
            QwError* chain = nullptr;
            const int served = Scheduler::serve_adapter_reqs(step, m, node, QwAdapter::NOW, 0, false, chain);
            explain_adapter_errors(chain);
            // Released here because assign_step_to_mach() locks the same machine again.
            unlock_m(m, fn);
            // The adapters have to carry the whole instance: if it has 4 tasks and they serve 3,
            // the start is refused.
            if (served < t) {
                dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", fn);
                rc = rc_of(StartResult::RequirementsNotMet);
                // Leaves the loop rather than the function, so that the service classes are still
                // restored below. Machines assigned before this one stay on the step until the
                // caller undoes the placement.
                break;
            }
        }
        NodeMachineUsage* usage = node->addMachine(m);
        assign_step_to_mach(step, node, t, m, k++, usage);
    }
    if (forced) {
        dprintfx(D_ALWAYS, "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
                 step->id().chars());
        // Needed after success and failure alike: the forced level is meant for this placement,
        // and the statement would otherwise keep it.
        for (size_t i = 0; i < step->extrasView().adapter_reqs.size() && i < remembered.size(); ++i)
            step->extras().adapter_reqs[i].comm_level = remembered[i];
    }
    return rc;
}

int assign_step_ext(cmStep* step, const std::vector<cmMachine*>& machines, Node* node, int& usage_index,
                    int usages_per_task, Vector<string>& devices, Vector<string>& protocols, Vector<string>& subsystems,
                    Vector<int>& windows, Vector<unsigned long long>& memories) {
    static const char* const fn =
        "int StartCommand::assign_step_ext(cmStep*, UiList<cmMachine>*, Node*, int&, int, Vector<string>&, "
        "Vector<string>&, Vector<string>&, Vector<int>&, Vector<long long unsigned int>&)";
    // usage_index is the caller's and runs on over machines and nodes. With 2 tasks and 2 usages
    // per task, the first machine takes entries 0 to 3 and the second 4 to 7.
    const int t = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
    dprintfx(D_FULLDEBUG,
             "Processing %d node instances, %d tasks per node instance, each task using %d adapter usages, starting with %d\n",
             static_cast<int>(machines.size()), t, usages_per_task, usage_index);
    for (cmMachine* m : machines) {
        dprintfx(D_FULLDEBUG, "Locate usage for %s on %p\n", mname(m), static_cast<void*>(node));
        lock_m(m, fn);
        // The machine is recorded before its adapters are checked, so a refusal below leaves it on
        // the step; place_started_step() clears it with undo_placement().
        NodeMachineUsage* usage = node->addMachine(m);
        run_mach_room(step);
        step->run_mach[step->run_mach_count++] = m;
        for (int j = 0; j < usages_per_task * t; ++j) {
            // One index reads devices, protocols, subsystems, windows and memories, which works
            // only while the five lists are parallel; decide_start() turns away requests that fail
            // verify_content().
            const int at = usage_index;
            if (at >= devices.size()) break;
            QwAdapter* a = m->adapter_named(devices[at]);
            if (!a) {
                // Each refusal in this loop unlocks first: undo_placement() will want the lock of
                // this same machine.
                unlock_m(m, fn);
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", devices[at].chars(), mname(m));
                return rc_of(StartResult::NoAdapter);
            }
            dprintfx(D_FULLDEBUG, "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d, Memory = %llu, instance = %d\n",
                     fn, a->adapterName().chars(), devices[at].chars(), protocols[at].chars(), subsystems[at].chars(),
                     windows[at], memories[at], j % usages_per_task);
            if (a->isType(QW_ADAPTER_MANAGER)) {
                unlock_m(m, fn);
                dprintfx(D_ALWAYS,
                         "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be assigned to a step\n",
                         devices[at].chars(), mname(m));
                return rc_of(StartResult::NoAdapter);
            }
            const bool user_space = subsystems[at] == string("US");
            // User space needs a switch adapter; any other subsystem is accepted here on every
            // adapter that is not a manager.
            if (user_space && !a->isType(QW_SWITCH_ADAPTER)) {
                unlock_m(m, fn);
                dprintfx(D_ALWAYS, "Non-switch adapter requested\n");
                return rc_of(StartResult::UnknownSubsystem);
            }
            QwAdapterUsage* au = new QwAdapterUsage;
            au->get_ref(nullptr);
            // Numbers the usages within their task: with 2 per task, j = 0, 1, 2, 3 gives
            // instances 0, 1, 0, 1.
            au->instance = j % usages_per_task;
            au->adapter_name = a->adapterName();
            au->protocol = protocols[at];
            au->not_user_space = user_space ? 0 : 1;
            au->exclusive = 0;
            au->interface_address = a->interface_address;
            // Window number and memory are taken from the request for user space only; an IP usage
            // ignores the values sent with it.
            if (user_space) {
                au->window = windows[at];
                au->window_memory = memories[at];
            }
            usage->adapters.push_back(au);
            // The usage takes one of the adapter's windows.
            a->decreaseRealResources(au);
            dprintfx(D_FULLDEBUG, "%s\n", au->describe().chars());
            ++usage_index;
        }
        unlock_m(m, fn);
    }
    return OK;
}

int reassign_step(cmState& state, cmStep* step) {
    // A system-preempted step restarts on the machines it kept; its
    // scheduling daemon is then told to resume it.
    const int rc = reassign_preempted_step(state, step);
    if (rc != OK) return rc;
    // A missing daemon is logged but does not fail the start, because the step has already been
    // given its machines again by this point.
    cmMachine* sd = dynamic_cast<cmMachine*>(step->schedd_machine);
    if (!sd)
        dprintfx(D_ALWAYS, "Step %s has no scheduling daemon to send its resume order to.\n", step->id().chars());
    else
        state.outbound().resume(sd, step);
    return OK;
}

}  // namespace


int place_started_step(cmState& state, cmStep* step, Vector<cmMachine*>* mach_list, Vector<string>& devices,
                       Vector<string>& protocols, Vector<string>& subsystems, Vector<int>& windows,
                       Vector<unsigned long long>& memories) {
    static const char* const fn =
        "int StartCommand::start_step_ext(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, "
        "Vector<string>&, Vector<int>&, Vector<long long unsigned int>&)";
    dprintfx(D_FULLDEBUG, "%s: %s\n", fn, step->id().chars());
    // Has to come before undo_placement(), which would wipe the very machines a preempted step
    // restarts on. The request's lists play no part on this path.
    if (step->state == Step::PREEMPTED) return reassign_step(state, step);
    if (step->nodes.list().get_head() == nullptr) return OK;
    const int n = mach_list ? mach_list->size() : 0;
    const int per_task = n > 0 ? devices.size() / n : 0;
    // Checked before anything is changed, so a refused request leaves the step's present placement
    // untouched.
    int rc = verify_start_usage(step, mach_list, devices, protocols, subsystems);
    if (rc != OK) {
        dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", fn, step->id().chars(), rc);
        return rc;
    }
    // A placement starts from nothing: a step given back keeps no machine.
    undo_placement(step);
    // e counts machine entries and u adapter entries. Both outlive the callback, so each node goes
    // on where the one before it stopped.
    int e = 0;
    int u = 0;
    each_node(step, [&](Node* node) {
        if (rc != OK) return;
        const int t = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
        // The node's instances: the first entry of each run of t.
        std::vector<cmMachine*> instances;
        // Only the first entry of each run is kept, as the rest repeat its machine. With t = 2 and
        // A A B B C, a node of two instances takes A at 0 and B at 2, and the next node begins at
        // 4.
        for (int i = 0; i < node->maxInstances() && e < n; ++i, e += t) {
            cmMachine* m = (*mach_list)[e];
            dprintfx(D_NEGOTIATE | D_FULLDEBUG | D_NOHEADER, "mach_list[%d] = %s added to node\n", e, mname(m));
            instances.push_back(m);
        }
        // Without devices in the request the adapters are chosen from the step's own requirements;
        // with them, exactly the named ones are used.
        rc = per_task == 0 ? assign_step(step, instances, node)
                           : assign_step_ext(step, instances, node, u, per_task, devices, protocols, subsystems,
                                             windows, memories);
    });
    if (rc != OK) {
        // Nothing of the placement stays: the step is where it was.
        undo_placement(step);
        dprintfx(D_ALWAYS, "%s: Cannot start step %s.  rc = %d\n", fn, step->id().chars(), rc);
        return rc;
    }
    // Taken from the list the assignment just filled, so it has to follow the last node.
    step->first_machine = step->run_mach_count > 0 ? step->run_mach[0] : nullptr;
    state.start_step(step);
    // Pending now: the machines' and classes' counters take the step (the
    // windows its usages took stay taken once).
    step->increment_count(state);
    dprintfx(D_FULLDEBUG, "Started step %s\n", step->id().chars());
    return OK;
}


// ---- the request ----

StartResult start_permitted(const cmState& state, bool administrator) {
    // Asked before the administrator question, so under an internal scheduler everyone gets
    // InternalScheduler, administrators included. decide_start() does not repeat either test.
    if (!state.external_scheduler) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        return StartResult::InternalScheduler;
    }
    return administrator ? StartResult::Ok : StartResult::NotAdministrator;
}

namespace {

// The machines of the start, each admitted: for an Idle step those the
// request names, for a Preempted one those it kept.
int admit_machines(cmStep* step, StartParms& parms, Vector<cmMachine*>& mach_list) {
    int rc = OK;
    // The first machine that is refused ends the loop, and its code becomes the answer for the
    // whole start.
    if (step->state == Step::IDLE) {
        for (int i = 0; rc == OK && i < parms.nodeList.size(); ++i) {
            Machine* found = step->env().machines->find(parms.nodeList[i].chars());
            cmMachine* m = dynamic_cast<cmMachine*>(found);
            if (!m) {
                // The lookup's reference is given back on this path too, where the object found is
                // not a cmMachine.
                if (found) found->rel_ref(kDo);
                dprintfx(D_ALWAYS, "Cannot find machine %s.\n", parms.nodeList[i].chars());
                return rc_of(StartResult::MachineUnavailable);
            }
            lock_m(m, kDo);
            rc = admit_start_machine(step, m, &mach_list);
            unlock_m(m, kDo);
            m->rel_ref(kDo);
        }
        return rc;
    }
    // These machines come from the step itself and not from a lookup, so there is no reference to
    // release. Cleared slots are passed over.
    for (int i = 0; rc == OK && step->run_mach && i < step->run_mach_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        lock_m(m, kDo);
        rc = admit_start_machine(step, m, &mach_list);
        unlock_m(m, kDo);
    }
    return rc;
}

// The step's state, its machines, then its placement; under the locks.
int start_found_step(cmState& state, cmStep* step, StartParms& parms) {
    // Both conditions are needed: an Idle or Preempted step that is not flagged as queued is
    // refused as well. The caller's locks keep the answer true until the placement is done.
    const bool queued = (step->step_flags & cmStep::QUEUED_STEP) != 0;
    if (!queued || (step->state != Step::IDLE && step->state != Step::PREEMPTED)) {
        dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", step->id().chars());
        return rc_of(StartResult::BadState);
    }
    Vector<cmMachine*> mach_list(0, 5);
    int rc = admit_machines(step, parms, mach_list);
    if (rc != OK) return rc;
    // Empty lists lead to zero usages per task, which makes place_started_step() choose the
    // adapters itself.
    if (parms.devices.size() == 0) {
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        Vector<int> windows(0, 5);
        Vector<unsigned long long> memories(0, 5);
        return place_started_step(state, step, &mach_list, devices, protocols, subsystems, windows, memories);
    }
    for (int u = 0; u < parms.devices.size(); ++u)
        dprintfx(D_FULLDEBUG, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                 parms.devices[u].chars(), parms.protocols[u].chars(), parms.subsystems[u].chars(), parms.windows[u],
                 parms.memories[u]);
    return place_started_step(state, step, &mach_list, parms.devices, parms.protocols, parms.subsystems,
                              parms.windows, parms.memories);
}

}  // namespace

StartResult decide_start(cmState& state, StartParms& parms) {
    if (!parms.verify_content()) {
        // Adapter lists of different lengths: no usage can be read safely.
        dprintfx(D_ALWAYS, "The adapter usages of the Start command for step %s are not parallel lists.\n",
                 parms.stepId.chars());
        return StartResult::BadProtocolCount;
    }
    const string step_id = parms.stepId;
    dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", step_id.chars());
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kDo);
    string key = step_id;
    // The lookup only finds the step and holds no lock on it afterwards, so its state is judged
    // later, once the locks below are taken.
    cmStep* step = state.global_steppath.find(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kDo);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", step_id.chars());
        return StartResult::NoStep;
    }
    // Queues first, then the step's context, released in the opposite order. Other code taking
    // both should keep this order, or two threads could wait for each other.
    lock_queues(state, "StartCommand::do_command");
    step->contextLock();
    const int rc = start_found_step(state, step, parms);
    step->contextUnLock();
    unlock_queues(state, "StartCommand::do_command");
    // Gives back the reference from the lookup. It comes after the unlocking, which still uses the
    // step; nothing may touch the step from here on.
    step->rel_ref(kDo);
    return static_cast<StartResult>(rc);
}
