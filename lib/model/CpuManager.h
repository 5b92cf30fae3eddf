// The processor records of a machine: the CPU manager (the machine's
// available processors), the multi-chip-module manager with one QwMcm per
// module (the operating system's memory nodes) and the processor-core
// manager with one QwPCore per core; and CpuUsage, the reference-counted set
// of CPUs that one task uses.
//
// Identity codes (sub_type()): CpuManager 123, McmManager 123 (the same
// code), QwMcm 125, PCoreManager 153, QwPCore 154.  The managers travel
// inside the machine record (25155, 25156, 25164) and are decoded in place;
// modules and cores travel in their manager's list and are made anew from
// their codes.
//
// Factories: every manager, module and core that the library makes (a
// machine making its managers, a list decoding its modules and cores) comes
// from the kind's factory; a program installs its own subclass's with
// registerAlloc (null puts the library's own back).
//
// A processor set travels as its text, one '1' or '0' per CPU, CPU 0 first
// (model/ModelRecord.h).
//
// The managers' lists take a reference on each module or core they hold and
// release it when it leaves the list, so an entry that leaves goes with its
// last reference.  To drop one entry:
//
//     UiList<QwMcm>::cursor_t cursor = nullptr;
//     manager->mcm_list().list().delete_elem(mcm, cursor);
//     mcm->rel_ref(label);
//
// None of these records takes a lock: callers hold the machine's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "config/QwConfig.h"
#include "model/ModelRecord.h"
#include "record/ContextList.h"
#include "record/RoutableContainerBase.h"
#include "thread/Semaphore.h"
#include "util/BitArray.h"
#include "util/QwString.h"

class QwMachine;

constexpr QW_Type QW_CPU_MANAGER = static_cast<QW_Type>(123);
constexpr QW_Type QW_MCM_MANAGER = static_cast<QW_Type>(123);
constexpr QW_Type QW_MCM = static_cast<QW_Type>(125);
constexpr QW_Type QW_PCORE_MANAGER = static_cast<QW_Type>(153);
constexpr QW_Type QW_PCORE = static_cast<QW_Type>(154);

class CpuManager : public ModelRecord<CpuManager, QwConfig> {
public:
    using AllocFcn = CpuManager* (*)();

    CpuManager() = default;
    ~CpuManager() override;

    QW_Type sub_type() const override { return QW_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }
    static const FieldTable<CpuManager>& fields();
    static const std::vector<BitSetField<CpuManager>>& bit_sets();

    static void registerAlloc(AllocFcn factory);
    // A new manager from the installed factory.
    static CpuManager* allocate();

    // The text of the available processors.
    virtual operator string();

    const BitArray& availCpusBArray() const { return avail_cpus_; }
    void setAvailCpusBArray(const BitArray& cpus) { avail_cpus_ = cpus; }

    QwMachine* machine() const { return machine_; }
    void set_machine(QwMachine* machine) { machine_ = machine; }

    // A limit on the processors the node offers (0 or -1: none) and the set
    // kept beside it; local to the node, not sent.
    int32_t cpu_limit = 0;
    BitArray kept_cpus;

private:
    BitArray avail_cpus_;
    QwMachine* machine_ = nullptr;  // not owned
};

class QwMcm : public ModelRecord<QwMcm, QwConfig> {
public:
    using AllocFcn = QwMcm* (*)();

    QwMcm() = default;
    ~QwMcm() override;

    QW_Type sub_type() const override { return QW_MCM; }
    const char* type_name() const override { return "QwMcm"; }
    static const FieldTable<QwMcm>& fields();
    static const std::vector<BitSetField<QwMcm>>& bit_sets();

    static void registerAlloc(AllocFcn factory);
    static QwMcm* allocate();

    // The module's text: its CPUs.
    virtual operator string();
    // Appends the module's text (operator string(), so a subclass's own) to
    // out and returns out.
    string& to_string(string& out) override;

    // For the module list: an integer element of the module id, and whether
    // key holds it.
    Element* key() override { return Element::allocate_int(mcm_id); }
    int matches(Element* key) override;

    int32_t mcmId() const { return mcm_id; }
    const BitArray& cpuBArray() const { return cpus; }
    QwMachine* machine() const { return machine_; }
    void set_machine(QwMachine* machine) { machine_ = machine; }

    int32_t mcm_id = 0;
    int32_t physical_id = 0;
    BitArray cpus;
    // Set by the evaluation that saw the module last; local.
    int32_t fresh = 0;

private:
    QwMachine* machine_ = nullptr;  // not owned
};

class McmManager : public ModelRecord<McmManager, QwConfig> {
public:
    using AllocFcn = McmManager* (*)();

    McmManager();
    ~McmManager() override;

    QW_Type sub_type() const override { return QW_MCM_MANAGER; }
    const char* type_name() const override { return "McmManager"; }
    static const FieldTable<McmManager>& fields();

    static void registerAlloc(AllocFcn factory);
    static McmManager* allocate();

    // The module that a network device is attached to; the library has no
    // way to tell and answers -1.  The node daemon's manager looks it up.
    virtual int getDeviceMcmId(const char* device) const;

    // The modules, in the manager's order.
    ContextList<QwMcm>& mcm_list() { return mcms_; }

    QwMachine* machine() const { return machine_; }
    void set_machine(QwMachine* machine) { machine_ = machine; }

private:
    ContextList<QwMcm> mcms_;
    QwMachine* machine_ = nullptr;  // not owned
};

class QwPCore : public ModelRecord<QwPCore, QwConfig> {
public:
    using AllocFcn = QwPCore* (*)();

    QwPCore() = default;
    ~QwPCore() override;

    QW_Type sub_type() const override { return QW_PCORE; }
    const char* type_name() const override { return "QwPCore"; }
    static const FieldTable<QwPCore>& fields();
    static const std::vector<BitSetField<QwPCore>>& bit_sets();

    static void registerAlloc(AllocFcn factory);
    static QwPCore* allocate();

    // Equal: the same core id and the same CPUs.  Order: by core id, then
    // by the CPUs' text.
    virtual bool operator==(const QwPCore& other) const;
    virtual bool operator<(const QwPCore& other) const;
    // The core's text: its CPUs.
    virtual operator string();

    // For the core list: an integer element of the core id, and whether key
    // holds it.
    Element* key() override { return Element::allocate_int(core_id); }
    int matches(Element* key) override;

    // The number of tasks the core placement has put on the core.
    void setTasksRunningAcc(int count) { tasks_running_acc = count; }
    int32_t tasksRunningAcc() const { return tasks_running_acc; }

    const BitArray& cpuBArray() const { return cpus; }
    QwMachine* machine() const { return machine_; }
    void set_machine(QwMachine* machine) { machine_ = machine; }

    int32_t core_id = 0;
    BitArray cpus;
    // Set by the evaluation that saw the core last; local.
    int32_t fresh = 0;

private:
    int32_t tasks_running_acc = 0;
    QwMachine* machine_ = nullptr;  // not owned
};

class PCoreManager : public ModelRecord<PCoreManager, QwConfig> {
public:
    using AllocFcn = PCoreManager* (*)();

    PCoreManager();
    ~PCoreManager() override;

    QW_Type sub_type() const override { return QW_PCORE_MANAGER; }
    const char* type_name() const override { return "PCoreManager"; }
    static const FieldTable<PCoreManager>& fields();

    static void registerAlloc(AllocFcn factory);
    static PCoreManager* allocate();

    // The cores, in the manager's order.
    ContextList<QwPCore>& pcore_list() { return pcores_; }

    QwMachine* machine() const { return machine_; }
    void set_machine(QwMachine* machine) { machine_ = machine; }

private:
    ContextList<QwPCore> pcores_;
    QwMachine* machine_ = nullptr;  // not owned
};

// The CPUs one task uses.  Reference-counted: get_ref and rel_ref change the
// count under the record's lock; rel_ref frees the record when the count
// reaches 0 and stops the process when it falls below 0.  Neither traces.
class CpuUsage {
public:
    CpuUsage();
    explicit CpuUsage(const BitArray& cpus);
    virtual ~CpuUsage();
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    BitArray& cpuBArray() { return cpus_; }
    const BitArray& cpuBArray() const { return cpus_; }
    RoutableContainerBase<std::vector<int>, int>& int_list() { return ints_; }

private:
    BitArray cpus_;
    RoutableContainerBase<std::vector<int>, int> ints_;
    int32_t ref_count_;
    Semaphore lock_;
};
