// The central manager's multi-chip modules (MCMs), their manager, and the
// processor-set usage that the scheduler charges when it places a step.
//
// cmMcm counts the tasks running on one module at the real level, per
// virtual space and as the requirement of the step under test.  The
// manager applies every level operation to all of its modules and places
// the tasks of a step that asks for memory or adapter affinity: it builds
// per-module tables of what fits (CPU usages, adapter usages), tries each
// module alone, then combinations of modules where a preference allows,
// and relaxes preferences step by step when the strict form fails.
//
// No class here takes a lock: the callers hold the machine record's lock.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "model/LevelOps.h"
#include "model/CpuManager.h"
#include "model/RSet.h"
#include "util/ResourceAmount.h"

class QwAdapterUsage;
class QwSwitchAdapter;
class cmCpuManager;
class cmPCoreManager;

// The adapter name of a network statement that asks for one switch
// network: a machine that has the CPUs but not such an adapter tells the
// caller to try the next fabric.
extern const char* const kSingleSwitchNetwork;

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

class cmMcm : public QwMcm, public LevelOps<cmMcm> {
public:
    static QwMcm* allocMcm();

    cmMcm() = default;
    ~cmMcm() override = default;

    // "Tasks Running = N" when the cluster schedules by ConsumableCpus,
    // else the bit string of the module's CPUs in use at the real level.
    operator string() override;

    // A usage touches the module when one of its CPUs is the module's.
    bool touches(CpuUsage* usage) const;

    // The level operations (LevelOps) on _tasks_running, each traced: a
    // usage moves it only when it touches the module; decreaseRealResources
    // is one task more on the module, increaseRealResources one less.
    void level(LevelOp op, int space);
    void usage_level(LevelOp op, CpuUsage* usage);

    ResourceAmount<int> _tasks_running;
    // The switch adapters attached to the module (not owned).
    std::list<QwSwitchAdapter*> adapters;

private:
    void trace(const char* fn) const;
};

// The per-module tables of one placement, one entry per module in the
// manager's list order, read by module id.  Each usage in the tables holds
// one reference.
struct McmTables {
    std::vector<int> ids;
    std::map<int, int> at;  // module id -> entry
    std::vector<int> cpuTasks;
    std::vector<std::vector<CpuUsage*>> cpuUsages;
    std::vector<int> adpTasks;
    std::vector<std::vector<QwAdapterUsage*>> adpUsages;

    int entry(int id) const {
        auto it = at.find(id);
        return it == at.end() ? -1 : it->second;
    }
};

class cmMcmManager : public McmManager, public LevelOps<cmMcmManager> {
public:
    static McmManager* allocMcmMgr();

    cmMcmManager() = default;
    ~cmMcmManager() override = default;

    // Places between needed and wanted tasks on the machine's modules by
    // the request's options (mcm is not used).  Appends one record per task
    // placed when when is 0, sets tasks_met to the number placed and
    // pref_level to minus the tasks placed while a preference was relaxed.
    // 0 success (also when only a preference was missed), -1 not enough,
    // -2 no free CPU on any module, 1 CPUs enough but the single switch
    // network cannot be served here.
    int check_usage(McmReq const& req, int const& needed, int const& wanted, std::vector<RSetUsage*>& usages,
                    cmMcm const* mcm, int const& when, int& tasks_met, int& pref_level) const;

    // The next single module of the available list after the combination's
    // one; false at the end or for a combination of another size.
    bool getNextSingleMcmCombination(std::vector<int>& avail, std::vector<int>& comb) const;
    // The next combination of the same size in ascending id order, else the
    // first of one more module; false when none is left.
    bool getNextMultiMcmCombination(std::vector<int>& avail, std::vector<int>& comb) const;
    string determineLackingResource(McmReq const& req, std::vector<int> const& cpuTasks,
                                    std::vector<int> const& adpTasks) const;

    // The usage tables of one placement.
    void createSingleMcmUsages(McmTables& t, McmReq const& req, int const& tasks, int const& when) const;
    // out = the CPUs of the modules whose ids lie in [first, last).
    void mcmsCpuArray(int first, int last, BitArray& out) const;
    // out = the adapters of those modules, later modules first.
    void mcmsAdpList(int first, int last, std::list<QwSwitchAdapter*>& out) const;
    // The CPUs of the modules of a combination.
    BitArray combinationCpus(std::vector<int> const& comb) const;
    int checkSingleMcmUsages(McmTables const& t, std::vector<int> const& comb, McmReq const& req) const;
    int check_createMultiMcmsUsages(std::vector<CpuUsage*>& multi, BitArray const& used, std::vector<int> const& comb,
                                    McmReq const& req, int const& tasks, int const& when) const;
    void collectMcmUsages(std::vector<RSetUsage*>& out, McmTables& t, std::vector<CpuUsage*>& multi, BitArray& used,
                          std::vector<int> const& comb, McmReq const& req, int& n, int const& when) const;
    void deleteSingleMcmUsages(McmTables& t) const;

    // The modules whose CPUs the usage touches, in list order.
    std::vector<int> getMcmIds(CpuUsage* usage) const;
    cmMcm* getMCM(int id) const;
    std::vector<cmMcm*> mcms() const;

    // The level operations (LevelOps) on every module of the list, in
    // order.
    void level(LevelOp op, int space);
    void usage_level(LevelOp op, CpuUsage* usage);

private:
    cmCpuManager* cpu_manager() const;
    cmPCoreManager* pcore_manager() const;
    bool consumable(McmReq const& req) const;
    // The CPU or core placement of the request's tasks on mask.
    int place_cpus(McmReq const& req, int const& wanted, std::vector<CpuUsage*>& out, BitArray const* mask,
                   int const& when) const;
};
