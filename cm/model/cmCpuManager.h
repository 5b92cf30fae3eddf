// The central manager's processor managers and records.
//
// cmCpuManager keeps which of a machine's CPUs are in use at the three
// levels the backfill scheduler works with: the real level (CPUs of
// dispatched steps), one set per virtual space, and the requirement of the
// step under test.  Its check_usage cuts CPU sets for the tasks of a step
// out of the CPUs free in the current window (or out of the machine's
// capacity), sharing busy CPUs when the machine does not count CPUs as
// consumable.
//
// cmPCore counts the tasks bound to one processor core at the same three
// levels; cmPCoreManager fans the level operations out to its cores and
// places tasks on whole cores or on CPUs packed onto cores (check_usage),
// trying combinations of candidate cores and letting the CPU manager cut
// the task sets out of each combination's CPUs.
//
// No class here takes a lock: the callers hold the machine record's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/LevelOps.h"
#include "model/CpuManager.h"
#include "model/RSet.h"
#include "util/BitArray.h"
#include "util/ResourceAmount.h"

// Processors in use: the real set, one set per virtual space stored at the
// slot that virtual_spaces() maps the space to, and the requirement of the
// step under test.  A space whose slot has no set uses nothing.
class UsedCpus {
public:
    // The union of the sets of spaces first .. last.
    BitArray window(int first, int last) const;
    // The union over the current window of virtual_spaces().
    BitArray window() const;

    // "real=<bits> req=<bits> V<slot>=<bits> ..." for each space.
    operator string() const;

    BitArray real;
    std::vector<BitArray> spaces;
    BitArray requirement;
};

class cmCpuManager : public CpuManager, public LevelOps<cmCpuManager> {
public:
    static CpuManager* allocCpuMgr();

    cmCpuManager() = default;
    ~cmCpuManager() override = default;

    // On how many tasks (between needed and wanted) CPU sets of cpt CPUs
    // each can be placed, limited to mask when given; when 0 asks about the
    // CPUs free in the current window, 1 about the machine's capacity.  A
    // new usage per task is appended to usages with one reference for the
    // caller.  0 when fewer than needed fit (result code 714 recorded when
    // no mask was given).
    int check_usage(int const& cpt, int const& needed, int const& wanted, std::vector<CpuUsage*>& usages,
                    BitArray const* mask, int const& when) const;

    // True when the usage's CPUs collide with nothing in use in the window
    // nor with the requirement, and the requirement collides with nothing.
    bool test_schedule_with_requirements(CpuUsage* usage);

    // The level operations (LevelOps) on the CPU sets: decreaseRealResources
    // marks the usage's CPUs used and increaseRealResources releases them,
    // at the real level and in every virtual space up to the window's last.
    void level(LevelOp op, int space);
    void usage_level(LevelOp op, CpuUsage* usage);

    // Marks the usage's CPUs used at the real level alone (the virtual
    // spaces are made from it at the next cycle's start).
    void mark_real(CpuUsage* usage);

    UsedCpus usedCpusBArray() const { return _used_cpus_ba; }
    // The machine's CPU count: the size of the available set.
    int cpuCount() const { return availCpusBArray().size(); }

    UsedCpus _used_cpus_ba;
    int32_t _last_released_cpu = -1;

private:
    bool consumable() const;
    void grow_to(int size);
    void trace_levels(const char* fn) const;
};

// One processor core as the central manager counts it: the tasks bound to
// it (every request) and the tasks of pure core requests, each at the real
// level, per virtual space and as the requirement of the step under test.
class cmPCore : public QwPCore, public LevelOps<cmPCore, PCoreReq> {
public:
    static QwPCore* allocPCore();

    cmPCore() = default;
    ~cmPCore() override = default;
    cmPCore(const cmPCore& other) = default;
    cmPCore& operator=(const cmPCore& other) = default;

    // "Tasks Running = N" when the cluster schedules by ConsumableCpus,
    // else the bit string of the core's CPUs in use at the real level.
    operator string() override;

    // The level operations (LevelOps) on both counters; the core-affinity
    // counter moves by a usage only for a pure core request.
    void level(LevelOp op, int space);
    void usage_level(LevelOp op, CpuUsage* usage, PCoreReq const& req);
    // A pure core request: one whose tasks the core-affinity counter counts.
    static bool pure_core(PCoreReq const& req);
    // A usage touches the core when one of its CPUs is the core's.
    bool touches(CpuUsage* usage) const;

    ResourceAmount<int> tasks_running;
    ResourceAmount<int> core_affinity;
};

class cmPCoreManager : public PCoreManager, public LevelOps<cmPCoreManager, PCoreReq> {
public:
    static PCoreManager* allocPCoreMgr();

    cmPCoreManager() = default;
    ~cmPCoreManager() override = default;

    // Places the tasks of a core request (between needed and wanted) on the
    // machine's cores, limited to mask when given.  Appends one usage per
    // task to usages.  Answers the tasks placed, or 0; when the search ends
    // without enough cores, placed receives what it found.
    int check_usage(PCoreReq const& req, int const& needed, int const& wanted, std::vector<CpuUsage*>& usages,
                    BitArray const* mask, int const& when, int& placed) const;

    // The first cpc usable CPUs of every core that has that many (usable:
    // available, and free in the window unless when is 1).
    BitArray getCpusPerPCoreMask(int const& cpc, int const& when) const;
    // out resized to the CPU count, with the CPUs of the cores ORed in.
    void getPCoreCpuArray(std::vector<QwPCore*> const& cores, BitArray& out) const;

    // The level operations (LevelOps): those without a usage on every
    // core, those with one on every core whose CPUs it touches (none for a
    // null usage).
    void level(LevelOp op, int space);
    void usage_level(LevelOp op, CpuUsage* usage, PCoreReq const& req);

    // The cores of the list, in order (the list is not changed).
    std::vector<QwPCore*> cores() const;

private:
    cmCpuManager* cpu_manager() const;
};

// Advances the combination [rb, re) of k elements taken from the
// candidates [cb, ce) (random-access ranges) in candidate order to the next one in lexicographic
// order of positions; 0 when it already was the last (then unchanged).
template <class It, class Rt>
int next_combination(It const& cb, It const& ce, Rt const& rb, Rt const& re, int k) {
    if (k <= 0 || rb == re) return 0;
    It p = cb;
    while (p != ce && !(*p == *rb)) ++p;
    if (p == ce || (ce - p) <= k) return 0;
    if (k == 1) {
        *rb = *(p + 1);
        return 1;
    }
    Rt rest = rb + 1;
    if (next_combination(p, ce, rest, re, k - 1) == 0) {
        It src = p + 1;
        for (Rt r = rb; r != re; ++r, ++src) *r = *src;
    }
    return 1;
}
