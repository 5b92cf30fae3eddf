// The virtual booking of a placement: the machines of an Accumulator are
// written onto the step as a dispatch would write them (its nodes'
// machines, run_mach, the tasks' affinity usages, the adapter usages in the
// virtual space, a torus partition), for the scheduler's own bookkeeping
// during the cycle, and taken off again.  The schedulable counters are not
// moved here: the callers take the step's requirements out of the virtual
// spaces after an assignment and give them back before an unassignment.
#include <algorithm>
#include <new>
#include <vector>

#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/VxPartition.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kAssignSig = "void Hard::virtual_assign_step(cmStep*, Accumulator*, bool)";
const char* const kAssignSingleSig = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*, bool)";
const char* const kUnassignSig = "void Hard::virtual_unassign_step(cmStep*)";

// The machines of the placement in allocation order, each once: a host
// list may name one machine for two nodes, and its lock is taken once.
std::vector<cmMachine*> machines_of(cmStep* step, Accumulator* acc) {
    std::vector<cmMachine*> ms;
    const int n = std::min(step->nodes.count(), acc->max_nodes);
    for (int i = 0; i < n; ++i)
        for (UiLink<Machine_Allocation>* l = acc->run_list[i].get_head(); l; l = l->next)
            if (std::find(ms.begin(), ms.end(), l->elem->machine) == ms.end()) ms.push_back(l->elem->machine);
    return ms;
}

// One more entry in run_mach; the array grows when the step's
// initialisation made it too small for this placement.
void add_run_machine(cmStep* step, cmMachine* m) {
    if (step->run_mach_count >= step->run_mach_slots) {
        const int slots = step->run_mach_slots > 0 ? step->run_mach_slots * 2 : 4;
        cmMachine** grown = new cmMachine*[slots];
        for (int i = 0; i < slots; ++i) grown[i] = i < step->run_mach_count ? step->run_mach[i] : nullptr;
        step->replace_run_mach(grown, slots);
    }
    if (step->run_mach_count == 0) step->first_machine = m;
    step->run_mach[step->run_mach_count++] = m;
}

}  // namespace

void Hard::virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit) {
    if (!step->isCoscheduled()) {
        virtual_assign_single_step(step, acc, reinit);
        return;
    }
    placement::release_step(step, kAssignSig, 1);
    Accumulator* a = acc;
    for (cmStep* member : step->coscheduleSet()) {
        if (!a) break;
        placement::lock_step_promotable(member, kAssignSig, 2);
        virtual_assign_single_step(member, a, true);
        placement::release_step(member, kAssignSig, 3);
        a = a->next;
    }
    placement::lock_step_promotable(step, kAssignSig, 4);
}

void Hard::virtual_assign_single_step(cmStep* step, Accumulator* acc, bool reinit) {
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Entered\n");
    const char* sid = step->id().chars();
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s)\n", sid);
    virtual_spaces()->lastInterferingVirtualSpace = acc->last_interfering_space;

    const std::vector<cmMachine*> locked = machines_of(step, acc);
    for (cmMachine* m : locked) lock_machine(m, kAssignSingleSig);

    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int n = std::min(static_cast<int>(nodes.size()), acc->max_nodes);
    if (reinit) {
        dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s) will re-init adapters by invoking canService()\n",
                 sid);
        // The switch adapters answer for the placement's fabric again; they
        // keep no other service state for a step.
        for (cmMachine* m : locked) placement::tell_fabric(m, acc->fabric);
    }

    placement::promote_step(step, kAssignSingleSig, 1);
    step->run_mach_count = 0;
    placement::demote_step(step, kAssignSingleSig, 2);

    for (int i = 0; i < n; ++i) {
        Node* node = nodes[i];
        const int t = node->initiatorCount(0);
        for (UiLink<Machine_Allocation>* l = acc->run_list[i].get_head(); l; l = l->next) {
            Machine_Allocation* a = l->elem;
            placement::promote_step(step, kAssignSingleSig, 3);
            add_run_machine(step, a->machine);
            a->machine->cacheUsableWindows(VIRTUAL_SPACE);
            for (int k = 0; k < a->tasks; ++k) {
                NodeMachineUsage* usage = node->addMachine(a->machine);
                virtual_assign_cpus_adps(usage, a, t, k * t);
                if (!usage->hasAffinityUsages())
                    virtual_assign_adapters(step, node, a->machine, usage, acc->taskCount(), acc->fabric);
            }
            placement::demote_step(step, kAssignSingleSig, 4);
        }
        // The node's machine list keeps one entry per machine already.
    }

    virtual_free_res_adapters(step);
    for (cmMachine* m : locked) unlock_machine(m, kAssignSingleSig);

    if (step->mode == 4) {
        if (!acc->partition) {
            dprintfx(D_ALWAYS,
                     "VX: ERROR in %s: Accumulator object for Vexmesh step %s does not contain a pointer to partition. "
                     "Data integrity error.\n",
                     kAssignSingleSig, sid);
        } else {
            placement::promote_step(step, kAssignSingleSig, 5);
            step->startTexts().vxPartitionName = acc->partition->id;
            step->vxPartition(acc->partition);
            step->vxAllocation(acc->partition);
            placement::demote_step(step, kAssignSingleSig, 6);
            dprintfx(D_ALWAYS, "QW: VX: Step %s: assigned partition %s\n", sid, step->startTextsView().vxPartitionName.chars());
        }
    }
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Exiting(%d)\n", 1);
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int count, int first) {
    const std::vector<CpuUsage*> cpus = allocation->cpu_usages;
    const std::vector<QwAdapterUsage*> adapters = allocation->adapter_usages;
    usage->assignAffinityUsages(cpus, adapters, count, first);
}

void Hard::virtual_assign_adapters(cmStep* step, Node* node, cmMachine* machine, NodeMachineUsage* usage,
                                   int task_count, unsigned long long fabric) {
    (void)fabric;
    dprintfx(D_PERF_DETAIL, "virtual_assign_adapters: Entered\n");
    const char* sid = step->id().chars();
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n", sid,
             machine->name().chars(), task_count);
    const int t = node->initiatorCount(0);
    // Each task of the instance holds, per adapter requirement, one usage
    // of the first adapter of the machine that serves it for each instance
    // the requirement asks; without requirements a parallel step is given
    // the IP adapter its node's host (or the machine) names.
    // A usage stands for one window: an adapter is never given more usages
    // than it has windows, and one without a window limit a single usage
    // per task and requirement, whatever number of instances the step
    // asks (that number comes from the job command file, up to 2^31).
    if (!step->extrasView().adapter_reqs.empty()) {
        std::vector<std::pair<QwAdapter*, int64_t>> given;
        for (int k = 0; k < t; ++k)
            for (const AdapterReq& r : step->extrasView().adapter_reqs) {
                QwAdapter* a = machine->get_adapter(r);
                if (!a) continue;
                int64_t n = a->windowCount() < 0 ? 1 : (r.instances > 0 ? r.instances : 1);
                if (a->windowCount() >= 0) {
                    auto it = std::find_if(given.begin(), given.end(),
                                           [a](const std::pair<QwAdapter*, int64_t>& g) { return g.first == a; });
                    if (it == given.end()) it = given.insert(given.end(), {a, 0});
                    n = std::min<int64_t>(n, a->windowCount() - it->second);
                    if (n < 0) n = 0;
                    it->second += n;
                }
                for (int64_t i = 0; i < n; ++i) {
                    QwAdapterUsage* u = new QwAdapterUsage;
                    u->get_ref(nullptr);
                    u->adapter_name = a->adapterName();
                    u->protocol = r.comm;
                    u->not_user_space = r.subsystem == AdapterReq::US ? 0 : 1;
                    u->exclusive = r.sharing == AdapterReq::NOT_SHARED ? 1 : 0;
                    usage->adapters.push_back(u);
                }
                dprintfx(D_FULLDEBUG,
                         "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n", sid,
                         r.sharing == AdapterReq::NOT_SHARED ? 1 : 0, r.subsystem == AdapterReq::US ? 1 : 0,
                         r.comm.chars(), t);
            }
    } else if (step->mode == 1 && step->addIPAdapter(node, machine, usage)) {
        dprintfx(D_FULLDEBUG, "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n",
                 sid, "NOT SPECIFIED", t);
    }
    dprintfx(D_PERF_DETAIL, "virtual_assign_adapters Exiting(%d)\n", 1);
}

void Hard::virtual_free_res_adapters(cmStep*) {
    dprintfx(D_PERF_DETAIL, "virtual_free_res_adapters: Entered\n");
    // The adapters of this model keep no virtual level of their own: the
    // usages booked on the nodes are all there is to apply.
    dprintfx(D_PERF_DETAIL, "virtual_free_res_adapters: Exiting(%d)\n", 1);
}

void Hard::virtual_unassign_step(cmStep* step) {
    if (!step->isCoscheduled()) {
        virtual_unassign_single_step(step);
        return;
    }
    placement::release_step(step, kUnassignSig, 1);
    for (cmStep* member : step->coscheduleSet()) {
        placement::lock_step_write(member, kUnassignSig, 2);
        virtual_unassign_single_step(member);
        placement::release_step(member, kUnassignSig, 3);
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write_to_demote, value = %d\n", kUnassignSig, 4, step->id().chars(),
             step->stepLock().internal()->value());
    step->stepLock().pr_promote();
    step->stepLock().promote();
    dprintfx(D_LOCKING, "%s: Got demotable step write lock, value = %d\n", kUnassignSig,
             step->stepLock().internal()->value());
}

void Hard::virtual_unassign_single_step(cmStep* step) {
    dprintfx(D_PERF_DETAIL, "virtual_unassign_single_step: Entered\n");
    dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().chars());
    placement::ExclusiveHold hold(step, kUnassignSig);
    for (UiLink<Node>* l = step->nodes.list().get_head(); l; l = l->next)
        for (auto* link = l->elem->machines.list().get_head(); link; link = link->next)
            if (link->elem && link->elem->attribute) link->elem->attribute->unassignAffinityUsages();
    step->removeMachines();
    for (int i = 0; i < step->run_mach_count && i < step->run_mach_slots; ++i) step->run_mach[i] = nullptr;
    step->run_mach_count = 0;
    if (step->mode == 4 && step->schedView().torus_partition) {
        step->vxPartition(nullptr);
        if (Step::StartTexts* t = step->startTextsMade()) t->vxPartitionName = string("");
        step->vxAllocation(nullptr);
    }
    dprintfx(D_PERF_DETAIL, "virtual_unassign_single_step: Exiting(%d)\n", 1);
}
