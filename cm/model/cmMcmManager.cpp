/*
 * Fits a step's tasks onto the modules of a machine, so that a task's CPUs and, when asked for,
 * its switch adapter come from one module or one combination of modules. The search runs in
 * check_usage: it tables what each module could hold alone, walks combinations of modules, moves
 * usages from the tables into RSetUsage objects and loosens preferences in stages until enough
 * tasks are met. The tables, the used-CPU set and the loosened request are locals of that call.
 * Usages are reference counted, and a reference moves from table to result or is released.
 * Separately, the level operations pass changes of the running-task count down to the modules.
 */
#include "model/cmMcmManager.h"

#include <algorithm>
#include <numeric>

#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/ScheduledResources.h"
#include "log/Debug.h"
#include "model/AdapterUsage.h"
#include "util/VirtualSpaces.h"

// An adapter request of this name makes check_usage answer 1 instead of -1 when the CPUs would
// suffice but the placement still fails.
const char* const kSingleSwitchNetwork = "sn_single";

// The object owns one reference on each usage it holds, and either may be null. Deleting it is
// therefore enough to give both back, which the failure path of check_usage relies on.
RSetUsage::~RSetUsage() {
    if (cpu_usage) cpu_usage->rel_ref(nullptr);
    if (adapter_usage) adapter_usage->rel_ref(nullptr);
}

namespace {

// The second array is taken by value because it is resized to the length of the first before the
// two are combined. The result has the length of a, so an empty a gives an empty result.
BitArray and_of(const BitArray& a, BitArray b) {
    b.resize(a.size());
    BitArray r(a);
    r &= b;
    return r;
}

// A preference counts as asked just like a requirement; the two are told apart later by comparing
// the option itself.
bool adapters_asked(int option) { return option != McmReq::MCM_SNI_NONE && option != McmReq::MCM_NOT_GIVEN; }

}  // namespace

// ------------------------------------------------------------ modules

QwMcm* cmMcm::allocMcm() { return new cmMcm; }

// One shared CPU is enough. A null usage touches no module.
bool cmMcm::touches(CpuUsage* usage) const { return usage && !and_of(usage->cpuBArray(), cpuBArray()).isEmpty(); }

// Gives the real task count when the machine schedules by consumable CPUs, otherwise the module's
// CPUs that are really in use. Without a CPU manager the used set has length 0, and so has the
// printed set.
cmMcm::operator string() {
    if (schedules_by_consumable_cpus())
        return string("Tasks Running = ") + string::format("%d", _tasks_running.getReal());
    const cmCpuManager* cpu = machine() ? dynamic_cast<const cmCpuManager*>(machine()->peekCpuManager()) : nullptr;
    const BitArray used = cpu ? cpu->usedCpusBArray().real : BitArray();
    return string(and_of(used, cpuBArray()));
}

// Returns before any string is built unless full debugging is on, since the level operations call
// this on each change.
void cmMcm::trace(const char* fn) const {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    const VirtualSpaces* vs = virtual_spaces();
    const int first = vs->currentVirtualSpace;
    const int last = vs->lastInterferingVirtualSpace;
    // A window of one space is read directly; a wider one, such as spaces 2 to 5, goes through the
    // range form of getVirtual.
    const int v = first == last ? _tasks_running.getVirtual(last) : _tasks_running.getVirtual(first, last);
    dprintfx(D_FULLDEBUG, "AFNT #cmMcm# %s: ptr %d _mcm_id %d _tasks_running( virtual= %s all = %s ) \n", fn,
             static_cast<int>(reinterpret_cast<uintptr_t>(this)), mcmId(), string::format("%d", v).chars(),
             string(_tasks_running).chars());
}

namespace {

// Indexed by the numeric value of LevelOp, so the entries must stay in the order of its
// enumerators; a new operation needs its text at the matching place.
const char* const kMcmLevelSignatures[] = {
    "void cmMcm::initializeVirtualResources(int)",
    "void cmMcm::initializeRequirementsOnResources()",
    "void cmMcm::increaseRequirementsOnResources(CpuUsage*)",
    "void cmMcm::decreaseRequirementsOnResources(CpuUsage*)",
    "void cmMcm::increaseVirtualResourcesByRequirements()",
    "void cmMcm::decreaseVirtualResourcesByRequirements()",
    "void cmMcm::decreaseRealResources(CpuUsage*)",
    "void cmMcm::increaseRealResources(CpuUsage*)",
};

}  // namespace

void cmMcm::level(LevelOp op, int space) {
    apply_level(_tasks_running, op, space);
    trace(kMcmLevelSignatures[static_cast<int>(op)]);
}

// The operation is applied once per usage, however many of its CPUs lie here: a usage with CPUs on
// two modules reaches the count of both, once each. The trace is written even when the module is
// not touched.
void cmMcm::usage_level(LevelOp op, CpuUsage* usage) {
    if (touches(usage)) apply_level(_tasks_running, op, 0);
    trace(kMcmLevelSignatures[static_cast<int>(op)]);
}

// ------------------------------------------------------------ manager

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

// Keeps the list's order and leaves out records that are not cmMcm. The const_cast is there
// because the list is reached through a non-const accessor; the walk changes nothing in it.
std::vector<cmMcm*> cmMcmManager::mcms() const {
    std::vector<cmMcm*> out;
    auto& list = const_cast<cmMcmManager*>(this)->mcm_list().list();
    UiList<QwMcm>::cursor_t cur = nullptr;
    for (QwMcm* m = list.next(cur); m; m = list.next(cur))
        if (cmMcm* c = dynamic_cast<cmMcm*>(m)) out.push_back(c);
    return out;
}

// Null when no module has the id, and also when the module that has it is not a cmMcm, so callers
// test the result.
cmMcm* cmMcmManager::getMCM(int id) const {
    auto& list = const_cast<cmMcmManager*>(this)->mcm_list().list();
    UiList<QwMcm>::cursor_t cur = nullptr;
    for (QwMcm* m = list.next(cur); m; m = list.next(cur))
        if (m->mcmId() == id) return dynamic_cast<cmMcm*>(m);
    return nullptr;
}

// A usage that spans modules yields several ids, in list order; a null usage yields none.
std::vector<int> cmMcmManager::getMcmIds(CpuUsage* usage) const {
    std::vector<int> ids;
    auto& list = const_cast<cmMcmManager*>(this)->mcm_list().list();
    UiList<QwMcm>::cursor_t cur = nullptr;
    for (QwMcm* m = list.next(cur); m; m = list.next(cur)) {
        const cmMcm* c = dynamic_cast<const cmMcm*>(m);
        if (c && c->touches(usage)) ids.push_back(c->mcmId());
    }
    return ids;
}

cmCpuManager* cmMcmManager::cpu_manager() const {
    return machine() ? dynamic_cast<cmCpuManager*>(machine()->peekCpuManager()) : nullptr;
}

cmPCoreManager* cmMcmManager::pcore_manager() const {
    return machine() ? dynamic_cast<cmPCoreManager*>(machine()->peekPCoreManager()) : nullptr;
}

// Decides whether CPUs are handed out exclusively. When false, collectMcmUsages lets usages
// overlap and leaves the used set alone.
bool cmMcmManager::consumable(McmReq const& req) const {
    return req.cpuReq() != 0 && machine() && machine()->isConsumableCpusEnabled();
}

void cmMcmManager::level(LevelOp op, int space) {
    for (cmMcm* m : mcms()) m->level(op, space);
}

void cmMcmManager::usage_level(LevelOp op, CpuUsage* usage) {
    for (cmMcm* m : mcms()) m->usage_level(op, usage);
}

// ------------------------------------------------------------ usage tables

void cmMcmManager::mcmsCpuArray(int first, int last, BitArray& out) const {
    // The range is half open and ids without a module are skipped. An empty range such as (0, 0)
    // gives a cleared array sized to the machine's CPU count, which combinationCpus uses as its
    // starting value.
    const cmCpuManager* cpu = cpu_manager();
    out.resize(cpu ? cpu->cpuCount() : out.size());
    out.reset(0);
    for (int id = first; id < last; ++id)
        if (cmMcm* m = getMCM(id)) out |= m->cpuBArray();
}

// Each module's adapters go in at the front, so those of the highest id in the half-open range
// come first.
void cmMcmManager::mcmsAdpList(int first, int last, std::list<QwSwitchAdapter*>& out) const {
    out.clear();
    for (int id = first; id < last; ++id)
        if (cmMcm* m = getMCM(id)) out.insert(out.begin(), m->adapters.begin(), m->adapters.end());
}

BitArray cmMcmManager::combinationCpus(std::vector<int> const& comb) const {
    BitArray out;
    mcmsCpuArray(0, 0, out);
    for (int id : comb) {
        BitArray one;
        mcmsCpuArray(id, id + 1, one);
        out |= one;
    }
    return out;
}

// Places tasks on the CPUs allowed by mask (null: no mask is given) and answers how many fit. The
// usages put into out carry a reference that the caller must release or pass on. A missing manager
// counts as no room, 0.
int cmMcmManager::place_cpus(McmReq const& req, int const& wanted, std::vector<CpuUsage*>& out,
                             BitArray const* mask, int const& when) const {
    static const int kOne = 1;
    PCoreReq pcore = req.rset ? req.rset->pcoreReq() : PCoreReq();
    // A core request that names no CPU count takes the one of the module request.
    if (pcore.cpu_req == 0) pcore.cpu_req = req.cpuReq();
    // Without a core affinity kind the CPU manager places the tasks; with one, the core manager
    // does.
    if (pcore.affinity_kind == 0) {
        const cmCpuManager* cpu = cpu_manager();
        const int cpt = req.cpuReq();
        return cpu ? cpu->check_usage(cpt, kOne, wanted, out, mask, when) : 0;
    }
    const cmPCoreManager* cores = pcore_manager();
    int placed = 0;
    return cores ? cores->check_usage(pcore, kOne, wanted, out, mask, when, placed) : 0;
}

// Asks each module on its own, as if it had to take the full number of tasks, so the counts may
// add up to far more than wanted. The vectors run parallel and t.at maps a module id to its index.
// The adapter vectors stay empty when no adapters are asked, which is why readers check their
// size.
void cmMcmManager::createSingleMcmUsages(McmTables& t, McmReq const& req, int const& tasks, int const& when) const {
    t = McmTables();
    const cmMachine* machine = dynamic_cast<const cmMachine*>(McmManager::machine());
    for (cmMcm* m : mcms()) {
        const int id = m->mcmId();
        t.at[id] = static_cast<int>(t.ids.size());
        t.ids.push_back(id);
        BitArray mask;
        mcmsCpuArray(id, id + 1, mask);
        t.cpuUsages.emplace_back();
        t.cpuTasks.push_back(place_cpus(req, tasks, t.cpuUsages.back(), &mask, when));
        if (adapters_asked(req.adapter_affinity)) {
            std::vector<QwAdapterUsage*> scratch;
            const std::list<QwSwitchAdapter*> adapters(m->adapters);
            const int n =
                machine ? machine->checkAffinityAdapterUsage(req.adpReq(), tasks, scratch, adapters, when) : 0;
            t.adpTasks.push_back(n);
            // The tables hold their own reference on each adapter usage, to be released by
            // deleteSingleMcmUsages or by whoever takes the usage out.
            for (QwAdapterUsage* a : scratch) a->get_ref(nullptr);
            t.adpUsages.push_back(scratch);
        }
    }
}

// CPUs and adapters are summed over the combination before they are compared, so a CPU of one
// module may pair with an adapter of another. With CPU counts 3 and 2 and adapter counts 4 and 0
// the answer is min(5, 4) = 4. The sums are 64 bits wide and cut to the int range at the end.
int cmMcmManager::checkSingleMcmUsages(McmTables const& t, std::vector<int> const& comb, McmReq const& req) const {
    int64_t cpu = 0;
    int64_t adp = 0;
    for (int id : comb) {
        const int e = t.entry(id);
        if (e < 0) continue;
        cpu += t.cpuTasks[static_cast<std::size_t>(e)];
        if (static_cast<std::size_t>(e) < t.adpTasks.size()) adp += t.adpTasks[static_cast<std::size_t>(e)];
    }
    int64_t n = cpu;
    if (adapters_asked(req.adapter_affinity)) n = std::min(cpu, adp);
    return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

// Finds tasks whose CPUs may straddle the modules of the combination. That is allowed only once
// neither affinity is a requirement any more and at least one is still a preference; otherwise it
// answers 0 and leaves multi as it was.
int cmMcmManager::check_createMultiMcmsUsages(std::vector<CpuUsage*>& multi, BitArray const& used,
                                              std::vector<int> const& comb, McmReq const& req, int const& tasks,
                                              int const& when) const {
    const int mem = req.mem_affinity;
    const int adp = req.adapter_affinity;
    if (mem == McmReq::MCM_MEM_REQ || adp == McmReq::MCM_SNI_REQ) return 0;
    if (mem != McmReq::MCM_MEM_PREF && adp != McmReq::MCM_SNI_PREF) return 0;
    BitArray mask = combinationCpus(comb);
    // The mask keeps the combination's CPUs not yet handed out: with CPUs 0 to 7 in the
    // combination and 0 and 1 used, 2 to 7 remain.
    BitArray free_of_used(used);
    free_of_used.resize(mask.size());
    free_of_used.complement();
    mask &= free_of_used;
    // The list is cleared without releasing anything, so it must come in empty; check_usage
    // releases and clears it after each round.
    multi.clear();
    const int count = place_cpus(req, tasks, multi, &mask, when);
    for (CpuUsage* u : multi)
        for (int id : getMcmIds(u)) u->int_list().push_back(id);
    return count;
}

// Takes up to n tasks out of the tables and multi and sets n to the number really taken. With when
// at 0 it builds an RSetUsage per task; otherwise it only counts. What it takes is gone from the
// tables, so later rounds and stages see just the rest.
void cmMcmManager::collectMcmUsages(std::vector<RSetUsage*>& out, McmTables& t, std::vector<CpuUsage*>& multi,
                                    BitArray& used, std::vector<int> const& comb, McmReq const& req, int& n,
                                    int const& when) const {
    const bool build = when == 0;
    const bool cons = consumable(req);
    const bool adapters = adapters_asked(req.adapter_affinity);
    std::vector<CpuUsage*> cpus;
    std::vector<QwAdapterUsage*> adps;

    int64_t sum_cpu = 0;
    int64_t sum_adp = 0;
    for (int id : comb) {
        const int e = t.entry(id);
        if (e < 0) continue;
        sum_cpu += t.cpuTasks[static_cast<std::size_t>(e)];
        if (static_cast<std::size_t>(e) < t.adpTasks.size()) sum_adp += t.adpTasks[static_cast<std::size_t>(e)];
    }
    // Bounds what single modules supply. For n = 4 and modules holding 3 and 2, the limit is 4:
    // the first gives 3, the second 1, and 1 stays in the table. A required adapter lowers the
    // limit further, so that no CPU is taken without one.
    int64_t limit = std::min<int64_t>(sum_cpu, n);
    if (req.adapter_affinity == McmReq::MCM_SNI_REQ) limit = std::min(limit, sum_adp);
    int cpu_taken = 0;
    int adp_taken = 0;

    for (int id : comb) {
        const int e = t.entry(id);
        if (e < 0) continue;
        std::vector<CpuUsage*>& list = t.cpuUsages[static_cast<std::size_t>(e)];
        int& count = t.cpuTasks[static_cast<std::size_t>(e)];
        while (cpu_taken < limit) {
            if (build) {
                if (list.empty()) break;
                CpuUsage* u = list.front();
                list.erase(list.begin());
                cpus.push_back(u);
                if (cons) used |= u->cpuBArray();
                // Records the module the CPUs came from; usages out of multi got their module ids
                // when they were made.
                u->int_list().push_back(id);
            } else if (count <= 0) {
                break;  // counting only: a module gives no more than it holds
            }
            --count;
            ++cpu_taken;
        }
        if (adapters && static_cast<std::size_t>(e) < t.adpUsages.size()) {
            std::vector<QwAdapterUsage*>& alist = t.adpUsages[static_cast<std::size_t>(e)];
            int& acount = t.adpTasks[static_cast<std::size_t>(e)];
            while (adp_taken < limit) {
                if (build) {
                    if (alist.empty()) break;
                    adps.push_back(alist.front());
                    alist.erase(alist.begin());
                } else if (acount <= 0) {
                    break;
                }
                --acount;
                ++adp_taken;
            }
        }
    }

    // The mask for these usages was made before the loop above took CPUs, so a usage may now clash
    // with one just taken. With consumable CPUs such a usage is dropped, as is any beyond n.
    for (CpuUsage* u : multi) {
        BitArray clash = and_of(used, u->cpuBArray());
        if (cpu_taken < n && (!cons || clash.isEmpty())) {
            cpus.push_back(u);
            if (cons) used |= u->cpuBArray();
            ++cpu_taken;
        } else {
            u->rel_ref(nullptr);
        }
    }
    // By now each reference has moved to cpus or been released, so the caller's own release loop
    // finds nothing to release twice.
    multi.clear();

    // The limit above covered only tasks held by single modules. Tasks added from multi can still
    // get an adapter from what the combination has left.
    if (adapters && adp_taken < n) {
        for (int id : comb) {
            const int e = t.entry(id);
            if (e < 0 || static_cast<std::size_t>(e) >= t.adpUsages.size()) continue;
            std::vector<QwAdapterUsage*>& alist = t.adpUsages[static_cast<std::size_t>(e)];
            while (adp_taken < n && !alist.empty()) {
                adps.push_back(alist.front());
                alist.erase(alist.begin());
                --t.adpTasks[static_cast<std::size_t>(e)];
                ++adp_taken;
            }
        }
    }

    // Where adapters are only preferred, the CPUs alone decide the number, and tasks past
    // adp_taken go without an adapter.
    n = req.adapter_affinity == McmReq::MCM_SNI_REQ ? std::min(cpu_taken, adp_taken) : cpu_taken;
    std::size_t next_cpu = 0;
    std::size_t next_adp = 0;
    if (build) {
        for (int i = 0; i < n; ++i) {
            RSetUsage* r = new RSetUsage;
            if (i < cpu_taken && next_cpu < cpus.size()) {
                // The reference passes to the new object, whose destructor releases it.
                r->cpu_usage = cpus[next_cpu++];
                if (cons) used |= r->cpu_usage->cpuBArray();
            }
            if (adapters && i < adp_taken && next_adp < adps.size()) r->adapter_usage = adps[next_adp++];
            out.push_back(r);
        }
    }
    // Releases what was taken but not paired with a task. When only counting, this covers
    // everything collected, since the indexes are still 0.
    for (; next_cpu < cpus.size(); ++next_cpu) cpus[next_cpu]->rel_ref(nullptr);
    for (; next_adp < adps.size(); ++next_adp) adps[next_adp]->rel_ref(nullptr);
}

// Releases the usages nobody took. The task counts are kept on purpose: check_usage still reads
// them to name the lacking resource.
void cmMcmManager::deleteSingleMcmUsages(McmTables& t) const {
    for (auto& list : t.cpuUsages) {
        for (CpuUsage* u : list) u->rel_ref(nullptr);
        list.clear();
    }
    for (auto& list : t.adpUsages) {
        for (QwAdapterUsage* a : list) a->rel_ref(nullptr);
        list.clear();
    }
    t.cpuUsages.clear();
    t.adpUsages.clear();
}

// ------------------------------------------------------------ search

bool cmMcmManager::getNextSingleMcmCombination(std::vector<int>& avail, std::vector<int>& comb) const {
    if (comb.size() != 1) return false;
    auto it = std::find(avail.begin(), avail.end(), comb[0]);
    if (it == avail.end() || it + 1 == avail.end()) return false;
    comb[0] = *(it + 1);
    return true;
}

// Sorts both lists by id, so avail loses its memory-node order; check_usage restores it at the
// next stage.
bool cmMcmManager::getNextMultiMcmCombination(std::vector<int>& avail, std::vector<int>& comb) const {
    std::sort(avail.begin(), avail.end());
    std::sort(comb.begin(), comb.end());
    const int k = static_cast<int>(comb.size());
    if (next_combination(avail.begin(), avail.end(), comb.begin(), comb.end(), k) != 0) return true;
    if (k < static_cast<int>(avail.size())) {
        // When no combination of this size is left, the search goes on with the first one a module
        // larger: from {1, 2} in {0, 1, 2} to {0, 1, 2}.
        comb.assign(avail.begin(), avail.begin() + k + 1);
        return true;
    }
    return false;
}

// Names a resource only when it was required and its counts are zero on all modules. The counts
// are those left after collection, and an empty vector passes as all zero. The plain text without
// brackets means neither was singled out, and check_usage compares against it.
string cmMcmManager::determineLackingResource(McmReq const& req, std::vector<int> const& cpuTasks,
                                              std::vector<int> const& adpTasks) const {
    auto all_zero = [](std::vector<int> const& v) {
        return std::all_of(v.begin(), v.end(), [](int n) { return n == 0; });
    };
    const bool cpu = req.mem_affinity == McmReq::MCM_MEM_REQ && all_zero(cpuTasks);
    const bool adp = req.adapter_affinity == McmReq::MCM_SNI_REQ && all_zero(adpTasks);
    if (cpu && adp) return string("memory/adapter affinity(cpu & adapter)");
    if (cpu) return string("memory/adapter affinity(cpu)");
    if (adp) return string("memory/adapter affinity(adp)");
    return string("memory/adapter affinity");
}

int cmMcmManager::check_usage(McmReq const& req, int const& needed, int const& wanted,
                              std::vector<RSetUsage*>& usages, cmMcm const*, int const& when, int& tasks_met,
                              int& pref_level) const {
    const int gm = req.mem_affinity;
    const int ga = req.adapter_affinity;
    const bool cons = consumable(req);
    const char* mname = machine() ? machine()->name().chars() : "";

    // With no affinity required, a check with when at 1 needs no module search: affinity cannot
    // rule the machine out. If CPUs are not consumable the wanted number is taken as met;
    // otherwise the tasks are placed once over the machine, counted, and the usages released.
    if (when == 1 && gm != McmReq::MCM_MEM_REQ && ga != McmReq::MCM_SNI_REQ) {
        if (!cons) {
            tasks_met = wanted;
        } else {
            std::vector<CpuUsage*> scratch;
            tasks_met = place_cpus(req, wanted, scratch, nullptr, when);
            for (CpuUsage* u : scratch) u->rel_ref(nullptr);
        }
        return tasks_met > 0 ? 0 : -1;
    }

    McmTables t;
    createSingleMcmUsages(t, req, wanted, when);
    // Taken before the search, because collecting lowers the counts. The failure codes at the end
    // need the original total.
    const int64_t capacity = std::accumulate(t.cpuTasks.begin(), t.cpuTasks.end(), int64_t(0));
    const cmCpuManager* cpu = cpu_manager();
    BitArray used(cpu ? cpu->cpuCount() : 0, 0);

    // The modules in the machine's module order: by memory node, then id.
    std::vector<cmMcm*> order = mcms();
    std::stable_sort(order.begin(), order.end(), [](const cmMcm* a, const cmMcm* b) {
        if (a->physical_id != b->physical_id) return a->physical_id < b->physical_id;
        return a->mcmId() < b->mcmId();
    });
    std::vector<int> sorted;
    for (const cmMcm* m : order) sorted.push_back(m->mcmId());
    std::vector<int> avail = sorted;
    std::vector<int> comb;
    // Without modules the combination stays empty and the loop is skipped; inside the loop avail
    // therefore has at least one entry.
    if (!avail.empty()) comb.push_back(avail.front());

    // The search starts strict: preferences are first tried as requirements on this copy, and only
    // the copy is loosened later. The original request still decides how far it may be loosened
    // and whether a shortage is a failure.
    McmReq work = req;
    if (adapters_asked(ga)) work.adapter_affinity = McmReq::MCM_SNI_REQ;
    const bool no_memory = (gm == McmReq::MCM_MEM_NONE && ga == McmReq::MCM_SNI_NONE) ||
                           (gm == McmReq::MCM_NOT_GIVEN && ga == McmReq::MCM_NOT_GIVEN);
    if (!no_memory) work.mem_affinity = McmReq::MCM_MEM_REQ;
    auto pref_stage = [&work]() {
        return work.mem_affinity == McmReq::MCM_MEM_PREF || work.adapter_affinity == McmReq::MCM_SNI_PREF;
    };

    int total_met = 0;
    int pref_met = 0;
    int fail_run = 0;
    bool done = false;
    const int count = static_cast<int>(t.ids.size());
    const bool distribute = work.task_placement == McmReq::MCM_DISTRIBUTE;
    std::vector<CpuUsage*> multi;
    while (!comb.empty()) {
        // Tasks met so far are kept across combinations and stages; each round looks only for the
        // remainder.
        int n = checkSingleMcmUsages(t, comb, work);
        if (pref_stage() && total_met + n < wanted && comb.size() >= 2)
            n += check_createMultiMcmsUsages(multi, used, comb, work, wanted, when);
        if (n <= 0) {
            ++fail_run;
        } else {
            // Distribution gives a module one task per round, so that tasks spread instead of
            // filling the first module.
            if (distribute && comb.size() == 1) n = std::min(n, 1);
            n = std::min(n, wanted - total_met);
            collectMcmUsages(usages, t, multi, used, comb, work, n, when);
            total_met += n;
            // Counts tasks placed only after a preference was loosened; negated, they become the
            // preference level. Three such tasks give -3, and 0 means the strict stage sufficed.
            if (pref_stage() || (ga == McmReq::MCM_SNI_PREF && work.adapter_affinity == McmReq::MCM_SNI_NONE))
                pref_met += n;
            --fail_run;
        }
        for (CpuUsage* u : multi) u->rel_ref(nullptr);
        multi.clear();
        if (total_met >= wanted) {
            done = true;
            break;
        }
        if (comb.size() == 1 && getNextSingleMcmCombination(avail, comb)) continue;
        // Starts another round as long as some module gave a task in the last one. Failures add 1
        // and successes subtract 1, so fail_run reaches the module count only if all failed. For 4
        // tasks on modules holding 3 and 1, the rounds give 1 + 1, 1 + 0 and 1.
        if (distribute && fail_run < count && comb.size() == 1) {
            comb.assign(1, avail.front());
            fail_run = 0;
            continue;
        }
        if (pref_stage() && avail.size() > 1) {
            // Singles and pairs are walked one by one. Beyond that only the first triple is tried,
            // then the full set: with eight modules, {0, 1, 2} is followed by all eight.
            if (comb.size() <= 2) {
                if (getNextMultiMcmCombination(avail, comb)) continue;
            } else if (comb.size() < avail.size()) {
                comb = avail;
                continue;
            }
        }
        // Loosens one step per stage: adapters from required to preferred, then memory, then
        // adapters dropped. With both preferred that makes four stages; with both required the
        // first stage is the last.
        if (ga == McmReq::MCM_SNI_PREF && work.adapter_affinity == McmReq::MCM_SNI_REQ)
            work.adapter_affinity = McmReq::MCM_SNI_PREF;
        else if (gm == McmReq::MCM_MEM_PREF && work.mem_affinity == McmReq::MCM_MEM_REQ)
            work.mem_affinity = McmReq::MCM_MEM_PREF;
        else if (ga == McmReq::MCM_SNI_PREF && work.adapter_affinity == McmReq::MCM_SNI_PREF)
            work.adapter_affinity = McmReq::MCM_SNI_NONE;
        else
            break;
        // Each stage starts over from the first single module, in memory-node order again.
        avail = sorted;
        comb.assign(1, avail.front());
        fail_run = 0;
    }
    deleteSingleMcmUsages(t);
    pref_level = -pref_met;

    auto success = [&]() {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n", mname,
                 total_met);
        tasks_met = total_met;
        return 0;
    };
    // The minimum is enough: a total between needed and wanted succeeds as well.
    if (done || total_met >= needed) return success();

    const string lacking = determineLackingResource(req, t.cpuTasks, t.adpTasks);
    pref_level = lacking == string("memory/adapter affinity") ? static_cast<int>(comb.size()) : 0;
    const int kind = req.rset ? req.rset->pcoreReq().affinity_kind : 0;
    // A shortage of something merely preferred, without a core affinity kind, is still a success.
    // The answer is 0 with the usages found so far, and tasks_met may be below needed.
    if ((gm == McmReq::MCM_MEM_PREF || ga == McmReq::MCM_SNI_PREF) && gm != McmReq::MCM_MEM_REQ &&
        ga != McmReq::MCM_SNI_REQ && kind == 0) {
        StepScheduleResult::storeMachineResult(
            713,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The resource "
            "preference can be satisfied for only %d of the %d tasks requested. This job step can run on this "
            "machine because the request is a preference.\n",
            lacking.chars(), total_met, needed);
        return success();
    }
    // Deletes whatever is in the vector, entries from before the call included, and with them the
    // references they own.
    for (RSetUsage* u : usages) delete u;
    usages.clear();
    StepScheduleResult::storeMachineResult(
        714,
        "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The resource requirement "
        "can be satisfied for only %d of the %d tasks requested.\n",
        lacking.chars(), total_met, needed);
    // The code tells why it failed. With needed 4 and CPU room for 6, the CPUs were not the limit:
    // 1 for the single-switch network, else -1. Room for 3 gives -1, and room for 0 gives -2.
    int rc = -1;
    if (capacity >= needed) {
        AdapterReq* adp = req.adpReq();
        if (adp && adp->name == string(kSingleSwitchNetwork)) {
            dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
                     mname);
            rc = 1;
        } else {
            dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", mname,
                     adp ? adp->name.chars() : "<NULL>");
        }
    } else if (capacity <= 0) {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", mname);
        rc = -2;
    } else {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can provid) < %d "
                 "(minimal required).\n",
                 mname, total_met, needed);
    }
    tasks_met = 0;
    return rc;
}
