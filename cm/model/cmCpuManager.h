// The central manager's processor managers: the CPU manager of a machine,
// which knows the processors in use by level (real, per virtual space), and
// the processor-core manager.
//
// The placements here are the plain forms the machine's processor-set check
// needs: the CPU manager hands each task the lowest free processors it
// needs; the core manager places no task.  Sharing, masks and the core
// combinations come with the processor accounting of the backfill
// scheduler.
#pragma once

#include <cstdint>
#include <vector>

#include "model/CpuManager.h"
#include "model/RSet.h"
#include "util/BitArray.h"

// Processors in use: the real set and one set per virtual space, stored at
// the slot that virtual_spaces() maps the space to.  A space whose slot has
// no set uses nothing.
class UsedCpus {
public:
    // The union of the sets of spaces first .. last.
    BitArray window(int first, int last) const;

    BitArray real;
    std::vector<BitArray> spaces;
};

class cmCpuManager : public CpuManager {
public:
    static CpuManager* allocCpuMgr();

    // How many tasks (at most max_tasks) the machine's available processors
    // can take at cpus_per_task each; with when 1 no processor counts as
    // used.  The usage of each task is appended to list with a reference
    // for the caller.  0, with nothing appended, when fewer than min_tasks
    // fit.
    int check_usage(int const& cpus_per_task, int const& min_tasks, int const& max_tasks,
                    std::vector<CpuUsage*>& list, BitArray const* mask, int const& when) const;

    UsedCpus usedCpusBArray() const { return _used_cpus_ba; }

    UsedCpus _used_cpus_ba;
    int32_t _last_released_cpu = -1;
};

class cmPCoreManager : public PCoreManager {
public:
    // How many tasks (at most max_tasks) the machine's cores can take by
    // the request; 0 when fewer than min_tasks fit.
    int check_usage(PCoreReq const& req, int const& min_tasks, int const& max_tasks, std::vector<CpuUsage*>& list,
                    BitArray const* mask, int const& when, int& pref_level) const;
};
