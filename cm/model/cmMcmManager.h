// The central manager's multi-chip-module manager and the processor-set
// usage that the scheduler charges when it places a step.
//
// The module placement here answers that no task fits; placing tasks on
// modules by their options comes with the processor accounting of the
// backfill scheduler.
#pragma once

#include <vector>

#include "model/CpuManager.h"
#include "model/RSet.h"

class QwAdapterUsage;
class cmMcm;

// The processors and the adapter usage of one task.  Each part that is set
// holds one reference, which the record gives back when it is deleted.
class RSetUsage {
public:
    explicit RSetUsage(CpuUsage* cpu = nullptr, QwAdapterUsage* adapter = nullptr)
        : cpu_usage(cpu), adapter_usage(adapter) {}
    ~RSetUsage();
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;

    CpuUsage* cpu_usage;
    QwAdapterUsage* adapter_usage;
};

class cmMcmManager : public McmManager {
public:
    static McmManager* allocMcmMgr();

    // Places between min_tasks and max_tasks tasks on the machine's modules
    // (on mcm alone when given) by the request's options; appends a usage
    // per task placed, sets rc_usage to the number placed and may set
    // pref_level.  Answers a reason code.
    int check_usage(McmReq const& req, int const& min_tasks, int const& max_tasks, std::vector<RSetUsage*>& usages,
                    cmMcm const* mcm, int const& when, int& rc_usage, int& pref_level) const;
};
