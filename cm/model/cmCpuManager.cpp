/*
 * Tracks which CPUs and cores of a machine are taken, and finds CPUs for the tasks of a step. A
 * set bit means a used CPU, so decreasing resources sets bits and increasing them clears bits; a
 * requirement works the other way round. The level calls move whole arrays, the usage_level calls
 * apply one CpuUsage, and the real, requirement and per-space arrays must stay in step. For core
 * requests the core manager picks combinations of cores and passes their CPUs as a mask to the CPU
 * manager, which carves the usages out of them.
 */
#include "model/cmCpuManager.h"

#include <algorithm>
#include <deque>

#include "model/ScheduledResources.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "util/VirtualSpaces.h"

namespace {

// a AND NOT b, over a's size.
BitArray and_not(const BitArray& a, BitArray b) {
    // The resize must come before the complement: bits of a beyond b's end then turn into set bits
    // and survive. With a = {0,3} and b = {0} of size 1, b becomes {1,2,3} and the result is {3}.
    b.resize(a.size());
    b.complement();
    BitArray r(a);
    r &= b;
    return r;
}

// a AND b, over a's size (bits of b beyond it read as clear).
BitArray and_of(const BitArray& a, BitArray b) {
    b.resize(a.size());
    BitArray r(a);
    r &= b;
    return r;
}

// Never shrinks, so no mark is lost when a smaller usage arrives.
void grow(BitArray& a, int size) {
    if (a.size() < size) a.resize(size);
}

// The reference taken here belongs to whoever receives the pointer and must be given back with
// rel_ref, as drop_usages does.
CpuUsage* new_usage(const BitArray& cpus) {
    CpuUsage* u = new CpuUsage(cpus);
    u->get_ref(nullptr);
    return u;
}

}  // namespace

BitArray UsedCpus::window(int first, int last) const {
    BitArray used;
    const VirtualSpaces* vs = virtual_spaces();
    // The 64-bit counter can pass last even when last is the largest int. A slot without an array
    // is skipped and so counts as having no used CPUs.
    for (int64_t space = first; space <= last; ++space) {
        const int slot = vs->slot(static_cast<int>(space));
        if (slot < 0 || static_cast<std::size_t>(slot) >= spaces.size()) continue;
        used |= spaces[static_cast<std::size_t>(slot)];
    }
    return used;
}

BitArray UsedCpus::window() const {
    const VirtualSpaces* vs = virtual_spaces();
    return window(vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
}

UsedCpus::operator string() const {
    string text("real=");
    text += string(real);
    text += " req=";
    text += string(requirement);
    const VirtualSpaces* vs = virtual_spaces();
    for (int i = 0; i < vs->count; ++i) {
        const int slot = vs->slot(i);
        text += " V";
        text += slot;
        text += "=";
        // A slot that has no array yet prints nothing after its equals sign.
        if (slot >= 0 && static_cast<std::size_t>(slot) < spaces.size())
            text += string(spaces[static_cast<std::size_t>(slot)]);
    }
    return text;
}

// ------------------------------------------------------------ CPU manager

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

bool cmCpuManager::consumable() const { return machine() && machine()->isConsumableCpusEnabled(); }

void cmCpuManager::trace_levels(const char* fn) const {
    // Tested first because building the two strings below is costly compared with the flag test.
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  _used_cpus_ba( virtual= %s all = %s ) \n", fn,
             string(_used_cpus_ba.window()).chars(), string(_used_cpus_ba).chars());
}

// The space's array, the vector grown when its slot lies beyond the end.
static BitArray& space_array(UsedCpus& used, int space) {
    const int slot = std::max(0, virtual_spaces()->slot(space));
    // Growing the vector can move the arrays, so a reference from an earlier call must not be used
    // after another call to this function.
    if (static_cast<std::size_t>(slot) >= used.spaces.size()) used.spaces.resize(static_cast<std::size_t>(slot) + 1);
    return used.spaces[static_cast<std::size_t>(slot)];
}

namespace {

// Indexed by the numeric value of LevelOp, so a change to that enum's order needs the same change
// here.
const char* const kCpuLevelSignatures[] = {
    "void cmCpuManager::initializeVirtualResources(int)",
    "void cmCpuManager::initializeRequirementsOnResources()",
    "void cmCpuManager::increaseRequirementsOnResources(CpuUsage*)",
    "void cmCpuManager::decreaseRequirementsOnResources(CpuUsage*)",
    "void cmCpuManager::increaseVirtualResourcesByRequirements()",
    "void cmCpuManager::decreaseVirtualResourcesByRequirements()",
    "void cmCpuManager::decreaseRealResources(CpuUsage*)",
    "void cmCpuManager::increaseRealResources(CpuUsage*)",
};

}  // namespace

// space matters only to InitializeVirtual; the two virtual operations cover the window from the
// current to the last interfering space. Operations that need a usage fall to the default and
// change nothing.
void cmCpuManager::level(LevelOp op, int space) {
    const VirtualSpaces* vs = virtual_spaces();
    switch (op) {
        case LevelOp::InitializeVirtual: {
            // Space 0 starts from the real use and any later space from its predecessor, so spaces
            // must be initialised in ascending order. The copy is needed because the second
            // space_array call may grow the vector and move the source.
            BitArray from = space == 0 ? _used_cpus_ba.real : space_array(_used_cpus_ba, space - 1);
            space_array(_used_cpus_ba, space) = from;
            break;
        }
        case LevelOp::InitializeRequirement: _used_cpus_ba.requirement.reset(0); break;
        case LevelOp::IncreaseVirtual:
            for (int64_t s = vs->currentVirtualSpace; s <= vs->lastInterferingVirtualSpace; ++s) {
                BitArray& a = space_array(_used_cpus_ba, static_cast<int>(s));
                // The required CPUs are given back: with {0,1,2} used and {1} required, {0,2}
                // stays used.
                a = and_not(a, _used_cpus_ba.requirement);
            }
            break;
        case LevelOp::DecreaseVirtual:
            for (int64_t s = vs->currentVirtualSpace; s <= vs->lastInterferingVirtualSpace; ++s)
                space_array(_used_cpus_ba, static_cast<int>(s)) |= _used_cpus_ba.requirement;
            break;
        default: return;
    }
    trace_levels(kCpuLevelSignatures[static_cast<int>(op)]);
}

// Applies one usage to the requirement or to the real arrays. A null usage leaves a requirement
// unchanged but is still traced, while the real operations return at once.
void cmCpuManager::usage_level(LevelOp op, CpuUsage* usage) {
    const char* const fn = kCpuLevelSignatures[static_cast<int>(op)];
    switch (op) {
        case LevelOp::IncreaseRequirement:
            if (usage) {
                // The array is widened first so that CPUs beyond its present end find room.
                grow(_used_cpus_ba.requirement, usage->cpuBArray().size());
                _used_cpus_ba.requirement |= usage->cpuBArray();
            }
            break;
        case LevelOp::DecreaseRequirement:
            if (usage) {
                grow(_used_cpus_ba.requirement, usage->cpuBArray().size());
                _used_cpus_ba.requirement = and_not(_used_cpus_ba.requirement, usage->cpuBArray());
            }
            break;
        case LevelOp::DecreaseReal: {
            if (!usage) return;
            const BitArray& cpus = usage->cpuBArray();
            const int before = _used_cpus_ba.real.size();
            grow_to(cpus.size());
            dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  size %d cu_size %d new_size %d \n", fn, before,
                     cpus.size(), _used_cpus_ba.real.size());
            _used_cpus_ba.real |= cpus;
            // Real use concerns all spaces from 0 up to the last interfering one, not just the
            // current window; otherwise a space outside the window would go on showing these CPUs
            // as free.
            for (int64_t s = 0; s <= virtual_spaces()->lastInterferingVirtualSpace; ++s)
                space_array(_used_cpus_ba, static_cast<int>(s)) |= cpus;
            break;
        }
        case LevelOp::IncreaseReal: {
            if (!usage) return;
            const BitArray& cpus = usage->cpuBArray();
            const int highest = cpus.highestSet();
            // check_usage starts its search for shareable busy CPUs just after this one. A usage
            // with no CPU set keeps the former value.
            if (highest >= 0) _last_released_cpu = highest;
            grow_to(cpus.size());
            _used_cpus_ba.real = and_not(_used_cpus_ba.real, cpus);
            for (int64_t s = 0; s <= virtual_spaces()->lastInterferingVirtualSpace; ++s) {
                BitArray& a = space_array(_used_cpus_ba, static_cast<int>(s));
                a = and_not(a, cpus);
            }
            break;
        }
        default: return;
    }
    trace_levels(fn);
}

// Marks the real array alone. The virtual spaces take the mark over when InitializeVirtual next
// copies real into space 0 and from there onward.
void cmCpuManager::mark_real(CpuUsage* usage) {
    if (!usage) return;
    grow_to(usage->cpuBArray().size());
    _used_cpus_ba.real |= usage->cpuBArray();
}

void cmCpuManager::grow_to(int size) {
    // The size of real decides for all arrays: when it is already large enough, the others are not
    // looked at.
    if (size <= _used_cpus_ba.real.size()) return;
    _used_cpus_ba.real.resize(size);
    const int n = virtual_spaces()->count;
    for (int i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(i) >= _used_cpus_ba.spaces.size()) _used_cpus_ba.spaces.resize(i + 1);
        grow(_used_cpus_ba.spaces[static_cast<std::size_t>(i)], size);
    }
    grow(_used_cpus_ba.requirement, size);
}

// True when the window's used CPUs, the requirement and the usage share no CPU pairwise. With
// {0,1} used and {2} required, a usage of {3} passes and one of {2} fails. A null usage leaves
// just the used CPUs to be compared with the requirement.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* usage) {
    const BitArray w = _used_cpus_ba.window();
    const BitArray& r = _used_cpus_ba.requirement;
    const BitArray c = usage ? usage->cpuBArray() : BitArray();
    const BitArray wr = and_of(w, r);
    const BitArray cw = and_of(c, w);
    const BitArray cr = and_of(c, r);
    dprintfx(D_FULLDEBUG,
             "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
             "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", string(w).chars(),
             string(wr).chars(), string(cw).chars(), string(cr).chars());
    return wr.isEmpty() && cw.isEmpty() && cr.isEmpty();
}

// Finds CPUs for up to wanted tasks of cpt CPUs each and appends the usages made, each with a
// reference for the caller. when 1 ignores present use and when 0 takes the window's used CPUs
// into account. cpt 0 means that tasks are not limited to a number of CPUs.
int cmCpuManager::check_usage(int const& cpt, int const& needed, int const& wanted, std::vector<CpuUsage*>& usages,
                              BitArray const* mask, int const& when) const {
    const int ncpus = cpuCount();
    BitArray a = availCpusBArray();
    if (mask) a = and_of(a, *mask);
    if (a.isEmpty()) return 0;
    const bool cons = consumable();
    int count = 0;
    if (when == 1) {
        count = wanted;
        // Whole tasks only: 10 CPUs at 4 per task give 2.
        if (cons && cpt != 0) count = std::min(wanted, a.count() / cpt);
    } else if (when == 0) {
        const BitArray f = and_not(availCpusBArray(), _used_cpus_ba.window());
        if (cons) {
            if (cpt != 0) {
                // Consumable CPUs are not shared, so the set shrinks to the free ones. With 8
                // available, 2 of them used and 2 per task, 3 tasks fit.
                a = and_of(a, f);
                count = std::min(wanted, a.count() / cpt);
            } else {
                count = wanted;
            }
        } else if (cpt != 0) {
            // Tasks prefer free CPUs; when they are too few, busy CPUs are
            // shared, starting after the CPU released last.
            BitArray p = and_of(a, f);
            int tasks = p.count() / std::max(cpt, 1);
            int k = 0;
            if (tasks < wanted) {
                // The walk goes once round the CPUs and stops on reaching the last released one
                // again: with 4 CPUs and 1 released last it tries 2, 3 and 0. With -1, when
                // nothing was released yet, it runs from 0 to the end without wrapping.
                int pos = _last_released_cpu + 1;
                for (int step = 0;; ++step) {
                    if (pos == ncpus) {
                        if (_last_released_cpu == -1) break;
                        pos = 0;
                    }
                    if (pos == _last_released_cpu) break;
                    if (pos >= 0 && pos < ncpus && a.test(pos) && !p.test(pos)) {
                        p.set(pos);
                        if (++k == cpt) {
                            ++tasks;
                            k = 0;
                        }
                    }
                    ++pos;
                    // The step limit ends the walk when the last released CPU lies outside the
                    // range and neither stop is met.
                    if (step > 10000 || tasks >= wanted) break;
                }
            }
            // If even the borrowed CPUs are too few, the full masked set stays in use. The count
            // is wanted in both cases, because the carving below may give a CPU to several tasks.
            if (tasks >= needed) a = p;
            count = wanted;
        } else {
            count = wanted;
        }
    }

    if (count < needed || count <= 0) {
        // With a mask the caller is probing one set out of many and reports its own reason, so
        // none is stored here.
        if (!mask && count < needed)
            StepScheduleResult::storeMachineResult(
                714,
                "This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                "requirement = %d, needed = %d.",
                "RSet/CPU", count, needed);
        return 0;
    }
    if (cpt != 0) {
        // Positions are walked one by one (at most 10002 of them); runs of
        // CPUs outside A are skipped in one step but still counted.
        BitArray t(ncpus, 0);
        int in_t = 0;
        int made = 0;
        int pos = 0;
        int64_t guard = 0;
        // Gathers CPUs in ascending order and closes a usage whenever cpt are held. With CPUs
        // {0,1,2} of 3, cpt 2, count 3 and no consumable CPUs, the usages are {0,1}, {0,2} and
        // {1,2}.
        while (made < count && ncpus > 0) {
            if (pos < a.size() && a.test(pos)) {
                // After a wrap the same CPU can turn up again within one task; it must count once,
                // or the usage would hold fewer than cpt CPUs.
                if (!t.test(pos)) {
                    t.set(pos);
                    ++in_t;
                }
                if (in_t == cpt) {
                    usages.push_back(new_usage(t));
                    t.reset(0);
                    in_t = 0;
                    ++made;
                }
                if (made >= count) break;
                ++pos;
                ++guard;
            } else {
                int next = a.findFirstSet(pos);
                if (next < 0 || next >= ncpus) next = ncpus;
                guard += next - pos;
                pos = next;
            }
            if (guard > 10001) break;
            if (pos >= ncpus) {
                // Consumable CPUs allow a single pass, since a wrap would give one CPU to two
                // tasks.
                if (cons) break;
                pos = 0;
            }
        }
    } else {
        // Without a CPU count each task gets the entire remaining set.
        for (int i = 0; i < count; ++i) usages.push_back(new_usage(a));
    }
    return count;
}

// ------------------------------------------------------------ cores

QwPCore* cmPCore::allocPCore() { return new cmPCore; }

namespace {


}  // namespace

// With consumable CPUs the text is the core's running task count, otherwise the CPUs of this core
// in real use. Without a machine or a cmCpuManager that set is empty.
cmPCore::operator string() {
    if (schedules_by_consumable_cpus()) return string("Tasks Running = ") + string::format("%d", tasks_running.getReal());
    const cmCpuManager* cpu = nullptr;
    if (machine()) cpu = dynamic_cast<const cmCpuManager*>(machine()->peekCpuManager());
    BitArray used = cpu ? cpu->usedCpusBArray().real : BitArray();
    return string(and_of(used, cpuBArray()));
}

// Decides whether a usage also moves the core_affinity counter, next to tasks_running.
bool cmPCore::pure_core(PCoreReq const& req) { return req.affinity_kind != 0 && req.plain_cpu == 0; }

bool cmPCore::touches(CpuUsage* usage) const { return usage && !and_of(usage->cpuBArray(), cpuBArray()).isEmpty(); }

void cmPCore::level(LevelOp op, int space) {
    apply_level(tasks_running, op, space);
    apply_level(core_affinity, op, space);
}

void cmPCore::usage_level(LevelOp op, CpuUsage*, PCoreReq const& req) {
    apply_level(tasks_running, op, 0);
    if (pure_core(req)) apply_level(core_affinity, op, 0);
}

// ------------------------------------------------------------ core manager

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager; }

// The pointers come in list order and without references, so they are good only while the list
// keeps its cores. That order also sets the order in which check_usage tries them.
std::vector<QwPCore*> cmPCoreManager::cores() const {
    std::vector<QwPCore*> out;
    auto& list = const_cast<cmPCoreManager*>(this)->pcore_list().list();
    UiList<QwPCore>::cursor_t cur = nullptr;
    for (QwPCore* c = list.next(cur); c; c = list.next(cur)) out.push_back(c);
    return out;
}

// Null without a machine or when its CPU manager is of another type; callers have to test for it.
cmCpuManager* cmPCoreManager::cpu_manager() const {
    return machine() ? dynamic_cast<cmCpuManager*>(machine()->peekCpuManager()) : nullptr;
}

void cmPCoreManager::getPCoreCpuArray(std::vector<QwPCore*> const& list, BitArray& out) const {
    const cmCpuManager* cpu = cpu_manager();
    out.resize(cpu ? cpu->cpuCount() : out.size());
    // The CPUs are added to what out already holds, so pass a cleared array to get just these
    // cores.
    for (QwPCore* c : list)
        if (c) out |= c->cpuBArray();
}

// Picks from each core its lowest cpc CPUs that are available and, unless when is 1, free in the
// window. With cpc 2 and CPU 0 used, core {0,1,2,3} gives {1,2}.
BitArray cmPCoreManager::getCpusPerPCoreMask(int const& cpc, int const& when) const {
    const cmCpuManager* cpu = cpu_manager();
    const int ncpus = cpu ? cpu->cpuCount() : 0;
    BitArray v = cpu ? cpu->availCpusBArray() : BitArray();
    if (cpu && when != 1) v = and_not(v, cpu->usedCpusBArray().window());
    BitArray result(ncpus, 0);
    // The mask is empty here; check_usage applies it just for a non-zero cpus_per_core.
    if (cpc == 0) return and_of(result, v);
    for (QwPCore* c : cores()) {
        const BitArray& mine = c->cpuBArray();
        const int low = mine.lowestSet();
        if (low < 0) continue;
        BitArray picked(ncpus, 0);
        int got = 0;
        for (int i = low; i < ncpus && got < cpc; ++i) {
            if (i < mine.size() && mine.test(i) && i < v.size() && v.test(i)) {
                picked.set(i);
                ++got;
            }
        }
        // A core with fewer than cpc such CPUs adds nothing, not even the ones found.
        if (got == cpc) result |= picked;
    }
    return result;
}

void cmPCoreManager::level(LevelOp op, int space) {
    for (QwPCore* c : cores())
        if (cmPCore* core = dynamic_cast<cmPCore*>(c)) core->level(op, space);
}

void cmPCoreManager::usage_level(LevelOp op, CpuUsage* usage, PCoreReq const& req) {
    if (!usage) return;
    for (QwPCore* c : cores()) {
        cmPCore* core = dynamic_cast<cmPCore*>(c);
        // A usage that spans two cores is counted once in each of them.
        if (core && core->touches(usage)) core->usage_level(op, usage, req);
    }
}

namespace {

#define QW_CORE_REASON                                                                                      \
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following " \
    "reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n"

// Releases the usages from position from on and drops them from the vector.
void drop_usages(std::vector<CpuUsage*>& usages, std::size_t from) {
    for (std::size_t i = from; i < usages.size(); ++i) usages[i]->rel_ref(nullptr);
    // The min keeps resize from lengthening the vector with null entries when from lies past the
    // end.
    usages.resize(std::min(from, usages.size()));
}

}  // namespace

// Places tasks on whole combinations of cores: it rejects requests no core could meet, works out
// the cores per task, then tries combinations of the usable cores until wanted is reached. When
// needed is not reached, a request with plain_cpu set is tried once more on single CPUs without
// regard to cores.
int cmPCoreManager::check_usage(PCoreReq const& r, int const& needed, int const& wanted,
                                std::vector<CpuUsage*>& usages, BitArray const* mask, int const& when,
                                int& placed) const {
    static const char* const kWhat = "processor core affinity";
    const QwMachine* m = machine();
    const cmCpuManager* cpu = cpu_manager();
    if (r.plain_cpu == 0 && (!m || m->smt_state != 1)) {
        StepScheduleResult::storeMachineResult(791, QW_CORE_REASON, kWhat, "SMT is not enabled on this machine", 0,
                                               needed);
        return 0;
    }
    if (mask && mask->isEmpty()) {
        StepScheduleResult::storeMachineResult(
            714,
            "This machine cannot meet the \" %s \" request of this step. The number of tasks meeting the "
            "requirement = %d, needed = %d .\n",
            kWhat, 0, needed);
        return 0;
    }
    if (!cpu) return 0;
    const int ncpus = cpu->cpuCount();
    BitArray u = cpu->usedCpusBArray().window();
    // Sized before the complement so that CPUs beyond the window's end come out as free.
    u.resize(ncpus);
    u.complement();
    // A non-null cpu implies a machine, so m can be read here although the test above lets a null
    // m through when plain_cpu is set.
    const bool cons = m->isConsumableCpusEnabled() != 0;
    // Answers with wanted but adds no usages, so the caller must not expect one per task.
    if (when == 1 && (!cons || r.plain_cpu != 0)) return wanted;
    if (r.cpus_per_core > 2 && r.plain_cpu == 0) {
        dprintfx(D_FULLDEBUG, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(791, QW_CORE_REASON, kWhat,
                                               "The number of cpus per core requested cannot be met", 0, needed);
        return 0;
    }
    // Two threads per core is the limit: 3 cores take up to 6.
    if (r.parallel_threads > 2 * r.core_count) {
        dprintfx(D_FULLDEBUG,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel "
                 "Threads. \n");
        StepScheduleResult::storeMachineResult(
            786, QW_CORE_REASON, "Parallel Threads",
            "The number of cpus from requested Cores are not enough to bind requested Parallel Threads", 0, needed);
        return 0;
    }

    const int count1 = std::max(r.core_count, 1);
    int k = 0;
    int cpt = 0;
    if (r.affinity_kind == 1) {
        // For kind 1 core_count is a number of cores, and cpt follows later from the CPUs of the
        // chosen combination.
        k = count1;
    } else {
        cpt = count1;
        const int per = r.cpus_per_core == 0 ? 2 : std::min(r.cpus_per_core, 2);
        // For other kinds core_count is a number of CPUs, spread over cores and rounded up: 5 CPUs
        // at 2 per core need (5 + 1) / 2 = 3 cores.
        k = (cpt + per - 1) / per;
    }

    const std::size_t first_new = usages.size();
    // The cores that served a task leave the front of the candidates in the
    // common case, so a deque keeps that cheap.
    std::deque<QwPCore*> cand;
    const int least = std::max(r.cpus_per_core, 1);
    for (QwPCore* c : cores()) {
        BitArray usable = c->cpuBArray();
        if (when != 1) usable = and_of(usable, u);
        if (mask) usable = and_of(usable, *mask);
        // A core that cannot offer the CPUs asked for per core is left out before combinations are
        // formed, which keeps their number down.
        if (usable.count() >= least) cand.push_back(c);
    }

    int total = 0;
    bool done = false;
    if (static_cast<int>(cand.size()) >= k) {
        for (QwPCore* c : cand) c->setTasksRunningAcc(0);
        std::vector<QwPCore*> comb(cand.begin(), cand.begin() + k);
        const BitArray mk = getCpusPerPCoreMask(r.cpus_per_core, when);
        bool cont = true;
        for (int trials = 0; cont && !done; ++trials) {
            BitArray s(ncpus, 0);
            getPCoreCpuArray(comb, s);
            if (r.cpus_per_core != 0) s = and_of(s, mk);
            // cpt is taken before the caller's mask is applied. If the mask then hides one of
            // these CPUs, the count falls below cpt and the combination is refused instead of
            // shrinking the task.
            if (r.affinity_kind == 1) cpt = s.count();
            if (mask) s = and_of(s, *mask);
            int n = 0;
            if (s.count() >= cpt && cpt > 0) {
                static const int kOne = 1;
                // One task is enough for a combination to count. Without consumable CPUs the
                // answer is wanted at once, so the first combination that fits ends the search.
                n = cpu->check_usage(cpt, kOne, wanted, usages, &s, when);
                total += n;
            }
            if (total >= wanted) done = true;
            if (n == 0) {
                cont = next_combination(cand.begin(), cand.end(), comb.begin(), comb.end(), k) != 0;
                // When all combinations of k cores have failed, kind 2 may spread a task over one
                // more. With 4 CPUs per task and 4 cores having one free CPU each, k grows from 2
                // to 4 before a task fits.
                if (!cont && r.affinity_kind == 2 && k < static_cast<int>(cand.size())) {
                    ++k;
                    comb.assign(cand.begin(), cand.begin() + k);
                    cont = true;
                }
            } else {
                for (QwPCore* c : comb) {
                    c->setTasksRunningAcc(c->tasksRunningAcc() + 1);
                    // Cores that served a task leave the candidates, so a later one cannot get
                    // them again. comb is always drawn from cand, hence find succeeds.
                    cand.erase(std::find(cand.begin(), cand.end(), c));
                }
                if (static_cast<int>(cand.size()) < k) cont = false;
                else comb.assign(cand.begin(), cand.begin() + k);
            }
            // The number of combinations can explode, so the search is cut off; tasks placed so
            // far are still weighed against needed below.
            if (trials > 10000) {
                dprintfx(D_FULLDEBUG,
                         "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations reached. "
                         "Could not find enough processor cores.\n");
                cont = false;
            }
        }
    }
    if (done) return total;
    if (total >= needed) return total;
    // Only what this call made goes; usages the caller held before stay.
    drop_usages(usages, first_new);
    if (r.plain_cpu != 0) {
        std::vector<CpuUsage*> fresh;
        const int ppt = r.cpuReq();
        total = cpu->check_usage(ppt, needed, wanted, fresh, mask, when);
        // Added before the test so that on failure drop_usages releases these references as well.
        usages.insert(usages.end(), fresh.begin(), fresh.end());
        if (total >= needed) return total;
        drop_usages(usages, first_new);
    }
    // placed is written on this exit alone; all other returns leave the caller's value as it was.
    placed = total;
    StepScheduleResult::storeMachineResult(791, QW_CORE_REASON, kWhat,
                                           "not enough processor cores available on this machine", total, needed);
    return 0;
}
