// Whether a machine's processors can take the tasks of a step that asks for
// a processor set: the kinds of set must fit, then the module, processor or
// processor-core manager of the machine counts the tasks.  A machine that
// lacks the manager a request needs cannot meet it.
#include "model/AffinityChecks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "log/Debug.h"
#include "model/cmStep.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/Step.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kCheckRSet =
    "int cmMachine::checkRSetUsage(const RSetReq&, int, int, std::vector<RSetUsage*>&, "
    "QwAdapter::_can_service_when, int&, int&) const";

#define QW_RSET_MISMATCH                                                                                  \
    "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with this " \
    "machine's rset support type\n"

#define QW_AFFINITY_REASON                                                                                  \
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following " \
    "reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n"

// Hands each processor usage of list to a new record of usages; the
// record takes over the list's reference.
void wrap(std::vector<CpuUsage*>& list, std::vector<RSetUsage*>& usages) {
    for (CpuUsage* u : list) usages.push_back(new RSetUsage(u, nullptr));
    list.clear();
}

// Clamps instead of wrapping, so that a count too large for an int stays large: 3000000000 becomes
// 2147483647.
int narrow(int64_t v) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX)); }

}  // namespace

// The order of the two tests matters, as the second reads what the first wrote. A request for 2
// adapter instances with adapter affinity, no memory affinity and a given task placement first
// loses its adapter affinity, then matches the second test and ends up preferring memory affinity.
void adjust_mcm_options(McmReq& req) {
    if (req.adpReq() && req.adpReq()->instances > 1) req.adapter_affinity = McmReq::MCM_SNI_NONE;
    if (req.mem_affinity == McmReq::MCM_MEM_NONE && req.adapter_affinity == McmReq::MCM_SNI_NONE &&
        req.task_placement != McmReq::MCM_NOT_GIVEN)
        req.mem_affinity = McmReq::MCM_MEM_PREF;
}

// Returns a reason code and leaves the number of tasks that fit in rc_usage. In the paths decided
// here 0 means no refusal, -1 that too little was found for the tasks, and -2 that the machine's
// kind, set-up or size rules the request out; the module manager supplies its own code. A count of
// INT_MAX means that processor sets put no limit on the tasks.
int cmMachine::checkRSetUsage(const RSetReq& req, int min_tasks, int max_tasks, std::vector<RSetUsage*>& usages,
                              QwAdapter::_can_service_when when, int& rc_usage, int& pref_level) const {
    // The adjustments below change these copies, never the step.
    McmReq mcm = req.mcmReq();
    PCoreReq pcore = req.pcoreReq();
    // The module search reaches the step's CPUs per task and core request
    // through the copy; the core fallback takes the CPUs per task.
    mcm.rset = &req;
    if (pcore.cpu_req == 0) pcore.cpu_req = req.cpuReq();
    const char* mname = name().chars();
    const int w = static_cast<int>(when);
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", mname);

    const int r = req.rsetType();
    const int m = rset_support;
    const int pc = pcore.affinity_kind;
    // A task affinity request (a nonzero kind) needs a machine set up for module affinity whatever
    // set type the step names, so it is tested before, and instead of, the comparison of the two
    // types below.
    if (pc != 0 && m != RSET_MCM_AFFINITY) {
        dprintfx(D_NEGOTIATE, QW_RSET_MISMATCH);
        StepScheduleResult::storeMachineResult(
            714, "This machine cannot not meet the %s request of this step. The number of tasks meeting the requirement = %d, needed = %d .\n",
            "Task Affinity", 0, min_tasks);
        rc_usage = 0;
        return -2;
    }
    // Past this test a step without task affinity asks either for no set type or for exactly the
    // machine's, so the switch below need not compare the two again.
    if (pc == 0 && r != m && r != RSET_NONE) {
        dprintfx(D_NEGOTIATE, QW_RSET_MISMATCH);
        StepScheduleResult::storeMachineResult(
            715, "This step cannot run on this machine since the step's rset request type %s does not match with this machine's rset support type %s\n",
            enum_to_string(static_cast<RSetSupportType>(r)), enum_to_string(static_cast<RSetSupportType>(m)));
        rc_usage = 0;
        return -2;
    }

    int usage = 0;
    int reason = 0;
    // The machine's managers; one of another class than the central
    // manager's counts as missing.
    cmCpuManager* cpu = dynamic_cast<cmCpuManager*>(peekCpuManager());
    cmMcmManager* mcm_mgr = dynamic_cast<cmMcmManager*>(peekMcmManager());
    cmPCoreManager* core_mgr = dynamic_cast<cmPCoreManager*>(peekPCoreManager());
    auto missing = [&](const char* what) {
        dprintfx(D_NEGOTIATE, "AFNT:#Machine# %s has no %s manager.\n", mname, what);
        usage = 0;
        reason = -2;
    };
    // The CPU manager's check hands back only a count, so a count of 0 is turned into -1 here. Any
    // other count leaves the reason at 0, so a caller has to compare rc_usage with its need as
    // well.
    auto processor_check = [&]() {
        if (!cpu) return missing("CPU");
        std::vector<CpuUsage*> list;
        usage = cpu->check_usage(req.cpuReq(), min_tasks, max_tasks, list, nullptr, w);
        wrap(list, usages);
        if (usage == 0) reason = -1;
    };
    auto core_check = [&]() {
        if (!core_mgr) return missing("processor core");
        std::vector<CpuUsage*> list;
        usage = core_mgr->check_usage(pcore, min_tasks, max_tasks, list, nullptr, w, pref_level);
        wrap(list, usages);
        if (usage == 0) reason = -1;
    };
    // The options are adjusted on the copy right before the module manager reads them. This
    // manager is given usages, usage and pref_level to fill and returns the reason itself, so
    // nothing is wrapped or derived here.
    auto mcm_check = [&]() {
        if (!mcm_mgr) return missing("MCM");
        adjust_mcm_options(mcm);
        reason = mcm_mgr->check_usage(mcm, min_tasks, max_tasks, usages, nullptr, w, usage, pref_level);
    };

    switch (r) {
        case RSET_MCM_AFFINITY: {
            // Without a CPU manager there are no CPUs to count, so the SMT test and the early
            // count are skipped and the module manager alone decides.
            if (!cpu) {
                mcm_check();
                break;
            }
            if (pc != 0 && smt_state != 1) {
                const string text_reason = string("SMT is not enabled on machine ") + name();
                StepScheduleResult::storeMachineResult(791, QW_AFFINITY_REASON, "processor core affinity",
                                                       text_reason.chars(), 0, min_tasks);
                const string text =
                    string::format(QW_AFFINITY_REASON, "processor core affinity", text_reason.chars(), 0, min_tasks);
                Step* step = req.step();
                if (step && step->hostListCount > 0) {
                    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", kCheckRSet,
                             step->messagesLockValue());
                    step->messages(text);
                    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", kCheckRSet, step->messagesLockValue());
                    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", kCheckRSet,
                             step->messagesLockValue());
                }
                dprintfx(D_NEGOTIATE, "%s.\n", text.chars());
                usage = 0;
                reason = -2;
                break;
            }
            int64_t total = cpu->availCpusBArray().count();
            // For a when value other than 1, the CPUs used in the window from the current virtual
            // space to the last interfering one are taken off; for 1 the machine's available set
            // counts whole, in use or not.
            if (w != 1) {
                const VirtualSpaces* vs = virtual_spaces();
                total -= cpu->usedCpusBArray().window(vs->currentVirtualSpace, vs->lastInterferingVirtualSpace).count();
            }
            const int64_t needed = static_cast<int64_t>(min_tasks) * req.cpuReq();
            dprintfx(D_NEGOTIATE, "Machine %s req_cpus %d machine_total_cpus %d.\n", mname, narrow(needed),
                     narrow(total));
            // An early test ahead of the module search. With 16 CPUs of which 6 are used, total is
            // 10: 3 tasks of 4 CPUs need 12 and give -1, since one task would still fit, while a
            // single task of 12 CPUs gives -2.
            if (total < needed) {
                usage = 0;
                reason = total >= req.cpuReq() ? -1 : -2;
                dprintfx(D_NEGOTIATE, "Machine %s has only %d cpus, needed %d, reason %d.\n", mname, narrow(total),
                         narrow(needed), reason);
                break;
            }
            mcm_check();
            break;
        }
        case RSET_CONSUMABLE_CPUS:
            processor_check();
            break;
        case RSET_USER_DEFINED:
            usage = INT_MAX;
            break;
        // A step without a set type follows the machine's. On a module-affinity machine a task
        // affinity request goes to the cores, and CPUs are counted only if they are consumable
        // there and the step asks for some; otherwise there is no limit.
        case RSET_NONE:
            if (m == RSET_USER_DEFINED) {
                usage = INT_MAX;
            } else if (m == RSET_MCM_AFFINITY) {
                if (pc != 0) core_check();
                else if (!isConsumableCpusEnabled() || req.cpuReq() <= 0) usage = INT_MAX;
                else processor_check();
            } else {
                processor_check();
            }
            break;
        default:
            usage = 0;
            reason = -2;
            break;
    }

    dprintfx(D_NEGOTIATE, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n", mname,
             usage, reason);
    rc_usage = usage;
    return reason;
}

// Adapters are asked in list order until their sum reaches the need, so the result can exceed it:
// with 4 needed and two adapters that each answer 3, the sum is 6 and a third is not asked. A
// missing request or an empty list gives 0.
int cmMachine::checkAffinityAdapterUsage(AdapterReq* req, int needed, std::vector<QwAdapterUsage*>& usages,
                                         const std::list<QwSwitchAdapter*>& adapters, int when) const {
    if (!req || adapters.empty()) return 0;
    int64_t sum = 0;
    for (QwSwitchAdapter* a : adapters) {
        if (!a) continue;
        // Each adapter is asked for the whole number, not for what is
        // still missing.
        sum += a->check_affinity_usage(req, needed, usages, when, VIRTUAL_SPACE);
        if (sum >= needed) break;
    }
    return narrow(sum);
}

namespace {

// Calls fn on the CPU usages the step's tasks were given on the machine
// (one vector per node allocation of the machine, in node order).
template <class F>
void each_cpu_allocation(cmStep* step, cmMachine* machine, F fn) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || link->elem->object != machine || !link->elem->attribute) continue;
            fn(link->elem->attribute->cpu_usages);
        }
    }
}

}  // namespace

// The managers are charged or credited on every call, whether or not the step is already in the
// list, so each take needs one matching release. The list holds plain pointers without a
// reference, and recharge_running_cpus follows them, so a step has to be released here before it
// is destroyed.
void charge_step_cpus(cmStep* step, cmMachine* machine, bool take, bool forget) {
    if (!step || !machine) return;
    // The machine remembers whom it charged, for the records a machine
    // update brings (cmMachine::recharge_running_cpus).
    std::vector<cmStep*>& charged = machine->cpu_charged_steps;
    const auto at = std::find(charged.begin(), charged.end(), step);
    if (take && at == charged.end())
        charged.push_back(step);
    else if (!take && at != charged.end())
        charged.erase(at);
    cmCpuManager* cpu = dynamic_cast<cmCpuManager*>(machine->peekCpuManager());
    cmPCoreManager* cores = dynamic_cast<cmPCoreManager*>(machine->peekPCoreManager());
    cmMcmManager* mcms = dynamic_cast<cmMcmManager*>(machine->peekMcmManager());
    const PCoreReq& pcore = step->sched().rset_req.pcoreReq();
    each_cpu_allocation(step, machine, [&](std::vector<CpuUsage*>& usages) {
        for (CpuUsage* u : usages) {
            if (take) {
                if (cpu) cpu->decreaseRealResources(u);
                if (cores) cores->decreaseRealResources(u, pcore);
                if (mcms) mcms->decreaseRealResources(u);
            } else {
                if (cpu) cpu->increaseRealResources(u);
                if (cores) cores->increaseRealResources(u, pcore);
                if (mcms) mcms->increaseRealResources(u);
            }
        }
        // Comes after the managers have read the usages. Clearing the vector drops the pointers
        // whose reference was just given up, and a later charge then finds nothing here.
        if (!take && forget) {
            for (CpuUsage* u : usages) u->rel_ref(nullptr);
            usages.clear();
        }
    });
}

void release_step_windows(cmStep* step, cmMachine* machine, bool preempt, bool keep) {
    if (!step || !machine) return;
    each_adapter_usage(step, machine, [&](QwAdapter* a, QwAdapterUsage* u) {
        if (!keep) a->increaseRealResources(u);
        if (preempt) a->preemptUsage(u, 1);
    });
}

void charge_step_cpus_once_reported(cmStep* step, cmMachine* machine) {
    if (!step || !machine) return;
    if (machine->flag(cmMachine::FIRST_UPDATE_DONE)) {
        charge_step_cpus(step, machine, true);
        return;
    }
    auto& waiting = machine->unaccounted_recovery_steps_list;
    // A step waits at most once, so a repeated call neither charges it twice later nor takes a
    // second reference.
    if (std::find(waiting.begin(), waiting.end(), step) != waiting.end()) return;
    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", step->id().chars());
    step->get_ref(nullptr);
    waiting.push_back(step);
}

// True means that the step was still waiting, its CPU sets not yet charged from this list. The
// reference goes last, as it may be the one that keeps the step alive.
bool cmMachine::take_unaccounted(cmStep* step) {
    auto at = std::find(unaccounted_recovery_steps_list.begin(), unaccounted_recovery_steps_list.end(), step);
    if (at == unaccounted_recovery_steps_list.end()) return false;
    dprintfx(D_FULLDEBUG, "Removing step %s from unaccounted_recovery_steps_list.\n", step->id().chars());
    unaccounted_recovery_steps_list.erase(at);
    step->rel_ref(nullptr);
    return true;
}

// Drains the list in arrival order. Each step is charged before its waiting reference is dropped,
// since the charge reads the step's nodes.
void cmMachine::charge_unaccounted() {
    while (!unaccounted_recovery_steps_list.empty()) {
        cmStep* step = unaccounted_recovery_steps_list.front();
        unaccounted_recovery_steps_list.pop_front();
        charge_step_cpus(step, this, true);
        step->rel_ref(nullptr);
    }
}

// Rebuilds the real task counts of cores and modules from cpu_charged_steps instead of adjusting
// them: they are set to 0, then every CPU usage of every charged step adds one to each core and
// module it touches. Two usages on one core give 2, and one usage spanning two cores counts once
// on each.
void cmMachine::recharge_running_cpus() {
    cmCpuManager* cpu = dynamic_cast<cmCpuManager*>(peekCpuManager());
    cmPCoreManager* core_manager = dynamic_cast<cmPCoreManager*>(peekPCoreManager());
    cmMcmManager* mcm_manager = dynamic_cast<cmMcmManager*>(peekMcmManager());
    std::vector<cmPCore*> cores;
    if (core_manager)
        for (QwPCore* c : core_manager->cores())
            if (cmPCore* core = dynamic_cast<cmPCore*>(c)) cores.push_back(core);
    const std::vector<cmMcm*> mcms = mcm_manager ? mcm_manager->mcms() : std::vector<cmMcm*>();
    // Only the real level is counted again: a cycle's start makes the
    // virtual spaces from it, and a cycle running beside the update keeps
    // its own.  The CPU manager's sets stay (its record is kept); it marks
    // what it lacks.
    for (cmPCore* core : cores) {
        core->tasks_running.setReal(0, -1);
        core->core_affinity.setReal(0, -1);
    }
    for (cmMcm* m : mcms) m->_tasks_running.setReal(0, -1);
    for (cmStep* step : cpu_charged_steps) {
        const bool pure = cmPCore::pure_core(step->sched().rset_req.pcoreReq());
        each_cpu_allocation(step, this, [&](std::vector<CpuUsage*>& usages) {
            for (CpuUsage* u : usages) {
                if (cpu) cpu->mark_real(u);
                for (cmPCore* core : cores) {
                    if (!core->touches(u)) continue;
                    core->tasks_running.increaseReal(1, -1);
                    if (pure) core->core_affinity.increaseReal(1, -1);
                }
                for (cmMcm* m : mcms)
                    if (m->touches(u)) m->_tasks_running.increaseReal(1, -1);
            }
        });
    }
}

// Rebuilds each module's adapter list from the machine's adapters; without a module manager
// nothing is touched. An adapter with mcm_id 2 is listed by the module whose mcmId() is 2, and one
// whose id matches no module is listed by none.
void cmMachine::attach_module_adapters() {
    cmMcmManager* mcms = dynamic_cast<cmMcmManager*>(peekMcmManager());
    if (!mcms) return;
    const std::vector<cmMcm*> modules = mcms->mcms();
    // Emptied first, so that a repeated call does not list an adapter twice.
    for (cmMcm* m : modules) m->adapters.clear();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) {
        if (a->mcm_id < 0 || !a->isType(QW_SWITCH_ADAPTER)) continue;
        QwSwitchAdapter* sw = dynamic_cast<QwSwitchAdapter*>(a);
        if (!sw) continue;
        for (cmMcm* m : modules)
            if (m->mcmId() == a->mcm_id) m->adapters.push_back(sw);
    }
}
