#include "cmCpuManager.h"

#include "util/VirtualSpaces.h"

BitArray UsedCpus::window(int first, int last) const {
    BitArray used;
    const VirtualSpaces* vs = virtual_spaces();
    for (int64_t space = first; space <= last; ++space) {
        const int slot = vs->slot(static_cast<int>(space));
        if (slot < 0 || static_cast<std::size_t>(slot) >= spaces.size()) continue;
        used |= spaces[static_cast<std::size_t>(slot)];
    }
    return used;
}

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

int cmCpuManager::check_usage(int const& cpus_per_task, int const& min_tasks, int const& max_tasks,
                              std::vector<CpuUsage*>& list, BitArray const* mask, int const& when) const {
    const BitArray& avail = availCpusBArray();
    BitArray free_cpus(avail);
    if (when != 1) {
        const VirtualSpaces* vs = virtual_spaces();
        BitArray used = _used_cpus_ba.window(vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
        used.resize(avail.size());
        free_cpus &= ~used;
    }
    if (mask) free_cpus &= *mask;
    const int per_task = cpus_per_task < 1 ? 1 : cpus_per_task;
    std::vector<CpuUsage*> made;
    int cpu = 0;
    while (static_cast<int>(made.size()) < max_tasks) {
        BitArray task(avail.size(), 0);
        int taken = 0;
        for (; taken < per_task; ++taken) {
            cpu = free_cpus.findFirstSet(cpu);
            if (cpu < 0) break;
            task.set(cpu);
            ++cpu;
        }
        if (taken < per_task) break;
        CpuUsage* usage = new CpuUsage(task);
        usage->get_ref(nullptr);
        made.push_back(usage);
    }
    const int count = static_cast<int>(made.size());
    if (count < min_tasks || count == 0) {
        for (CpuUsage* u : made) u->rel_ref(nullptr);
        return 0;
    }
    list.insert(list.end(), made.begin(), made.end());
    return count;
}

int cmPCoreManager::check_usage(PCoreReq const&, int const&, int const&, std::vector<CpuUsage*>&, BitArray const*,
                                int const&, int&) const {
    return 0;
}
