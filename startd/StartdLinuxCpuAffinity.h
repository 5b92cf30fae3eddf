// Processor topology of the node: the available processors, the memory
// nodes (multi-chip modules) with their processors, the processor cores
// with their hardware threads, and the SMT state.
//
// Everything is read from the sysfs and proc trees under a root directory
// (empty: the node's own "/"), so that the same code runs on a fixture tree.
// The cpuN/online files are written (SMT switching) only when the root was
// set up with online writes allowed; otherwise switching writes nothing and
// reports failure.
//
// None of these classes takes a lock: the machine record's write lock,
// held by the caller, serialises the evaluations.
#pragma once

#include <vector>

#include "util/BitArray.h"
#include "util/QwString.h"

#ifndef QW_BOOLEAN_DEFINED
#define QW_BOOLEAN_DEFINED
using Boolean = bool;
#endif

// SMT state of the node: 0 off (a secondary hardware thread is offline or
// cannot be read), 1 on (every secondary thread is online), 2 not applicable
// (no SMT, or no cores or no processors were counted).
enum SmtStateType_t { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2 };
using SmtStateType = SmtStateType_t;

// "SMT_DISABLED", "SMT_ENABLED", "SMT_NOT_SUPPORT"; "SMT_UNKNOWN" otherwise.
const char* smt_state_name(int state);

// Where the topology is read from, and whether online files may be written.
struct TopologyRoot {
    string root;                       // prefix of "/sys/..." and "/proc/..."
    bool allow_online_writes = false;  // SMT switching writes cpuN/online
    string path(const char* absolute) const;
};

class StartdLinuxCpuManager {
public:
    StartdLinuxCpuManager() = default;
    virtual ~StartdLinuxCpuManager() = default;
    static StartdLinuxCpuManager* allocCpuMgr() { return new StartdLinuxCpuManager; }

    void setRoot(const TopologyRoot& root) { root_ = root; }
    const TopologyRoot& root() const { return root_; }

    // Re-reads the online processors; true when the available set changed.
    Boolean evaluate();

    const BitArray& availCpusBArray() const { return avail_; }
    void setAvailCpus(const BitArray& cpus) { avail_ = cpus; }
    // A processor limit (0 or -1: none) and the processor set kept with it.
    void setCpuLimit(int limit, const BitArray& kept) {
        limit_ = limit;
        kept_ = kept;
    }

private:
    TopologyRoot root_;
    BitArray avail_;
    int limit_ = 0;
    BitArray kept_;
};

class StartdLinuxMcm {
public:
    StartdLinuxMcm(int mcm_id, StartdLinuxCpuManager* machine);
    virtual ~StartdLinuxMcm() = default;
    static StartdLinuxMcm* allocMcm() { return new StartdLinuxMcm(0, nullptr); }

    // Re-reads the node's memory and processors; true when its processors
    // changed.  A node without memory gives its processors up: they leave
    // the machine's available processors and the module keeps its set.
    Boolean evaluate();

    int mcmId() const { return mcm_id_; }
    int physicalId() const { return physical_id_; }
    void setPhysicalId(int id) { physical_id_ = id; }
    const BitArray& cpus() const { return cpus_; }
    int64_t memTotal() const { return mem_total_; }
    bool fresh() const { return fresh_; }
    void setFresh(bool fresh) { fresh_ = fresh; }

private:
    int mcm_id_;
    int physical_id_ = -1;
    BitArray cpus_;
    bool fresh_ = false;
    int64_t mem_total_ = 0;
    StartdLinuxCpuManager* machine_;
};

class StartdLinuxMcmManager {
public:
    explicit StartdLinuxMcmManager(StartdLinuxCpuManager* machine = nullptr) : machine_(machine) {}
    virtual ~StartdLinuxMcmManager();
    StartdLinuxMcmManager(const StartdLinuxMcmManager&) = delete;
    StartdLinuxMcmManager& operator=(const StartdLinuxMcmManager&) = delete;
    static StartdLinuxMcmManager* allocMcmMgr() { return new StartdLinuxMcmManager; }

    void setMachine(StartdLinuxCpuManager* machine) { machine_ = machine; }
    // Re-reads the memory nodes; true when a module was dropped or a
    // module's processors changed.
    Boolean evaluate();
    // Takes the module of that id or makes one (kept sorted by module id),
    // marks it fresh and sets its physical id; 1 when a module was made.
    int addMCM(int physical_id, int mcm_id);
    // The memory node of a network device, from its device-tree
    // associativity; -1 when it cannot be found.
    virtual int getDeviceMcmId(const char* device) const;

    const std::vector<StartdLinuxMcm*>& mcms() const { return mcms_; }

private:
    StartdLinuxCpuManager* machine_;
    std::vector<StartdLinuxMcm*> mcms_;  // owned, sorted by module id
};

class StartdLinuxPCore {
public:
    StartdLinuxPCore(int core_id, int threads_per_core, StartdLinuxCpuManager* machine);
    StartdLinuxPCore(const StartdLinuxPCore&) = default;
    StartdLinuxPCore& operator=(const StartdLinuxPCore&) = default;
    virtual ~StartdLinuxPCore() = default;
    static StartdLinuxPCore* allocPCore() { return new StartdLinuxPCore(0, 0, nullptr); }

    // Adds the core's online hardware threads; true when its processors
    // (within the available ones) changed.
    Boolean evaluate();

    int coreId() const { return core_id_; }
    int threadsPerCore() const { return threads_per_core_; }
    const BitArray& cpus() const { return cpus_; }
    bool fresh() const { return fresh_; }
    void setFresh(bool fresh) { fresh_ = fresh; }

private:
    int core_id_;
    int threads_per_core_ = 0;
    BitArray cpus_;
    bool fresh_ = false;
    StartdLinuxCpuManager* machine_;
};

class StartdLinuxPCoreManager {
public:
    explicit StartdLinuxPCoreManager(StartdLinuxCpuManager* machine = nullptr) : machine_(machine) {}
    virtual ~StartdLinuxPCoreManager();
    StartdLinuxPCoreManager(const StartdLinuxPCoreManager&) = delete;
    StartdLinuxPCoreManager& operator=(const StartdLinuxPCoreManager&) = delete;
    static StartdLinuxPCoreManager* allocPCoreMgr() { return new StartdLinuxPCoreManager; }

    void setMachine(StartdLinuxCpuManager* machine) { machine_ = machine; }
    Boolean evaluate();
    int addPCore(int core_id, int threads_per_core);
    int findNumCores();
    int findNumCpus();
    SmtStateType findSmtState();
    // Writes c to the online file of every secondary hardware thread; false
    // when one fails, or when online writes are not allowed.
    Boolean setSmtState(char c);
    Boolean enableSMT() { return setSmtState('1'); }
    Boolean disableSMT() { return setSmtState('0'); }

    const std::vector<StartdLinuxPCore*>& pcores() const { return pcores_; }

private:
    const TopologyRoot& root() const;
    StartdLinuxCpuManager* machine_;
    std::vector<StartdLinuxPCore*> pcores_;  // owned, in creation order
};
