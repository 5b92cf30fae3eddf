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
// The classes are the node's own kinds of the library's processor records
// (model/CpuManager.h): install_processor_factories makes the library make
// them wherever it makes a manager, module or core.
//
// None of these classes takes a lock: the machine record's write lock,
// held by the caller, serialises the evaluations.
#pragma once

#include <vector>

#include "model/CpuManager.h"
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

// While one lives on a thread (the outermost counts), the evaluations
// below read each topology file and directory of the host once on that
// thread: a machine update's processor, module, core and SMT evaluations
// share one reading of the host, and the next update reads it afresh.
class TopologySnapshot {
public:
    TopologySnapshot();
    ~TopologySnapshot();
    TopologySnapshot(const TopologySnapshot&) = delete;
    TopologySnapshot& operator=(const TopologySnapshot&) = delete;

private:
    bool owner_ = false;
};

// Points the library's factories of the processor records at the node's
// kinds below.
void install_processor_factories();

class StartdLinuxCpuManager : public CpuManager {
public:
    StartdLinuxCpuManager() = default;
    ~StartdLinuxCpuManager() override = default;
    static CpuManager* allocCpuMgr() { return new StartdLinuxCpuManager; }

    void setRoot(const TopologyRoot& root) { root_ = root; }
    const TopologyRoot& root() const { return root_; }

    // Re-reads the online processors; true when the available set changed.
    Boolean evaluate();

    void setAvailCpus(const BitArray& cpus) { setAvailCpusBArray(cpus); }
    // A processor limit (0 or -1: none) and the processor set kept with it.
    void setCpuLimit(int limit, const BitArray& kept) {
        cpu_limit = limit;
        kept_cpus = kept;
    }

private:
    TopologyRoot root_;
};

class StartdLinuxMcm : public QwMcm {
public:
    StartdLinuxMcm(int mcm_id, StartdLinuxCpuManager* machine);
    ~StartdLinuxMcm() override = default;
    static QwMcm* allocMcm() { return new StartdLinuxMcm(0, nullptr); }

    // Re-reads the node's memory and processors; true when its processors
    // changed.  A node without memory gives its processors up: they leave
    // the machine's available processors and the module keeps its set.
    Boolean evaluate();

    int physicalId() const { return physical_id; }
    void setPhysicalId(int id) { physical_id = id; }
    const BitArray& cpus() const { return QwMcm::cpus; }
    int64_t memTotal() const { return mem_total_; }
    bool fresh() const { return QwMcm::fresh != 0; }
    void setFresh(bool on) { QwMcm::fresh = on ? 1 : 0; }

private:
    int64_t mem_total_ = 0;
    StartdLinuxCpuManager* machine_;
};

class StartdLinuxMcmManager : public McmManager {
public:
    explicit StartdLinuxMcmManager(StartdLinuxCpuManager* machine = nullptr) : machine_(machine) {}
    ~StartdLinuxMcmManager() override;
    static McmManager* allocMcmMgr() { return new StartdLinuxMcmManager; }

    void setMachine(StartdLinuxCpuManager* machine) { machine_ = machine; }
    // Re-reads the memory nodes; true when a module was dropped or a
    // module's processors changed.
    Boolean evaluate();
    // Takes the module of that id or makes one (kept sorted by module id),
    // marks it fresh and sets its physical id; 1 when a module was made.
    int addMCM(int physical_id, int mcm_id);
    // The memory node of a network device, from its device-tree
    // associativity; -1 when it cannot be found.
    int getDeviceMcmId(const char* device) const override;

    const std::vector<StartdLinuxMcm*>& mcms() const { return mcms_; }

private:
    StartdLinuxCpuManager* machine_;
    std::vector<StartdLinuxMcm*> mcms_;  // owned, sorted by module id
};

class StartdLinuxPCore : public QwPCore {
public:
    StartdLinuxPCore(int core_id, int threads_per_core, StartdLinuxCpuManager* machine);
    // A core whose hardware threads are the processors listed (the
    // kernel's CPU topology names them; they need not be consecutive).
    StartdLinuxPCore(int core_id, std::vector<int> threads, StartdLinuxCpuManager* machine);
    ~StartdLinuxPCore() override = default;
    static QwPCore* allocPCore() { return new StartdLinuxPCore(0, 0, nullptr); }

    // Adds the core's online hardware threads; true when its processors
    // (within the available ones) changed.
    Boolean evaluate();

    int coreId() const { return core_id; }
    int threadsPerCore() const { return threads_per_core_; }
    const BitArray& cpus() const { return QwPCore::cpus; }
    bool fresh() const { return QwPCore::fresh != 0; }
    void setFresh(bool on) { QwPCore::fresh = on ? 1 : 0; }

private:
    int threads_per_core_ = 0;
    std::vector<int> threads_;  // empty: core_id * threads_per_core onwards
    StartdLinuxCpuManager* machine_;
};

class StartdLinuxPCoreManager : public PCoreManager {
public:
    explicit StartdLinuxPCoreManager(StartdLinuxCpuManager* machine = nullptr) : machine_(machine) {}
    ~StartdLinuxPCoreManager() override;
    static PCoreManager* allocPCoreMgr() { return new StartdLinuxPCoreManager; }

    void setMachine(StartdLinuxCpuManager* machine) { machine_ = machine; }
    Boolean evaluate();
    int addPCore(int core_id, int threads_per_core);
    int addPCore(int core_id, const std::vector<int>& threads);
    // The processor cores: the processor nodes of the device tree, or,
    // where the node has no device tree, the distinct (physical package,
    // core) pairs of the kernel's CPU topology.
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
    // The hardware threads of each core, the primary one first.
    std::vector<std::vector<int>> coreThreads();
    StartdLinuxCpuManager* machine_;
    std::vector<StartdLinuxPCore*> pcores_;  // owned, in creation order
    // The cores found in the CPU topology by the last findNumCores, when
    // the device tree is missing; the missing tree is logged once.
    bool from_topology_ = false;
    bool missing_tree_logged_ = false;
    std::vector<std::vector<int>> topology_cores_;
};

// ---------------------------------------------------------------- affinity
//
// The node's CPU affinity table: with the machine's CPU_AFFINITY set to
// "LOGICAL" one row per logical processor, with "PHYSICAL" one row per
// processor package (its processors together).  A step admitted reserves
// one unit of the available count; its starter, once started, is bound to
// the processors of the first free row (its tasks inherit the binding);
// the row is freed when the step leaves or the starter is reaped.  The
// rows are built on the first reservation.  Every operation takes the
// table's lock itself.
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <shared_mutex>

#include "util/QwString.h"

class StartdLinuxCpuAffinity {
public:
    struct Row {
        int lcpu = 0;
        int pcpu = -1;
        int pid = 0;
        cpu_set_t mask;
    };
    // setting answers the machine's CPU_AFFINITY text at each call (null:
    // the node daemon's configuration).
    explicit StartdLinuxCpuAffinity(std::function<string()> setting = nullptr);
    virtual ~StartdLinuxCpuAffinity() = default;

    int reserveCpu(const char* stepId);
    int releaseCpu(const char* stepId);
    int setAffinity(const char* stepId, int pid);
    int recoverCpu(const char* stepId, int pid);
    int clearAffinity(const char* stepId, int pid);
    cpu_set_t getAffinity(const char* stepId, int pid);
    void showAffinityTable(const char* title);
    string printCpuMask(const cpu_set_t& mask);

    // Whether the setting is "PHYSICAL" or "LOGICAL".
    bool enabled();
    int totalCount() const { return total_; }
    int availableCount() const { return available_; }
    std::vector<Row> rows();

    // The processor identification: the APIC id of the processor the
    // calling thread runs on (logical count in nlogical), or -1; the
    // physical package number, or -1.
    static int getAPIC(int& nlogical);
    virtual int discoverPhysicalCpu();
    // Package number from a logical count and an APIC id (-1 stays -1).
    static int physicalFromApic(int nlogical, int apic, int* logical_out = nullptr);

protected:
    // The online processors (sysconf).
    virtual int onlineCount();

private:
    // Both expect the write lock held.
    int initialize();
    int initAffinityTable();
    cpu_set_t findNextAvailableCpu(int pid);

    std::function<string()> setting_;
    std::shared_mutex lock_;
    std::vector<Row> table_;
    std::atomic<int> total_{-1};
    std::atomic<int> available_{-1};
};
