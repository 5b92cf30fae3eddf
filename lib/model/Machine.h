// The machine record.
//
// Machine is the configuration record named after a machine: its identity,
// its traced reference count, the protocol version its daemon last
// reported, the connection and transaction counts of its peers' requests,
// and the process-wide index of all machines by name.  QwMachine adds the
// attributes that node daemons advertise, with their wire form.
//
// Identity: type() 17 like every record, sub_type() QW_MACHINE (6),
// type_name() "QwMachine".
//
// Reference counting is traced: with both D_REFCOUNT and D_MACHINE enabled,
// every change writes "+REF(MACHINE): ..." or "-REF(MACHINE): ..." with the
// machine's name (copied before the change), the new count and the label.
//
// The machine index: every machine that get_machine made, ordered by name
// (exact text), guarded by Machine::MachineSync.  Walkers go through
// Machine::for_each_by_name, which holds MachineSync shared for the walk.
//
// The index holds one reference on each machine and keeps it for the life
// of the process.  That is the process's index (MachineIndex::process());
// a program that keeps several sets of machine records apart (two central
// manager states in one process) gives each a MachineIndex of its own and
// looks its machines up there.  A machine in the index never changes its name (init and
// decoding refuse another one), so the order of the index always holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config/QwConfig.h"
#include "index/BTree.h"
#include "model/ModelRecord.h"
#include "model/Resource.h"
#include "model/TransActionCounter.h"
#include "stream/Vector.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

template <class Object>
class ContextList;
class QwAdapter;
class QwRunpolicy;
class AdapterReq;
class CpuManager;
class McmManager;
class PCoreManager;
class Machine;

// A name index of machine records, its lock and the factory of the
// records it lacks.  Machine's index functions use the process's one.
class MachineIndex {
public:
    // factory: what get() makes a missing machine with; null: the calling
    // thread's record makers (model/RecordMakers.h) at the time of the call.
    explicit MachineIndex(std::function<Machine*()> factory = nullptr);
    MachineIndex(const MachineIndex&) = delete;
    MachineIndex& operator=(const MachineIndex&) = delete;

    // As Machine::find_machine, do_find_machine, get_machine and
    // for_each_by_name, over this index.
    Machine* find(const char* name);
    Machine* do_find(const char* name);
    Machine* get(const char* name);
    template <class F>
    void for_each_by_name(const char* who, F fn);

    // The one Machine's index functions use.
    static MachineIndex& process();
    // The index of the calling thread's record makers (the bound ones, else
    // the installed ones: model/RecordMakers.h), or the process's when they
    // name none.  What the library decodes for an owner finds and enters
    // its machines here.
    static MachineIndex& current();

    Semaphore sync{1, 0};
    BTree tree;
    BT_Path path;

private:
    std::function<Machine*()> factory_;
};

class Machine : public QwConfig {
public:
    Machine();
    ~Machine() override;

    QW_Type sub_type() const override { return QW_MACHINE; }
    const char* type_name() const override { return "QwMachine"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    // A string element of the machine's name.
    Element* key() override;
    // 1 when key is a string element holding the machine's name.
    int matches(Element* key) override;
    // Sets the name; a machine in the index keeps its own (one log line).
    void init(const string& name) override;

    // The protocol version the machine last reported, read under the
    // machine's "protocol lock" held for reading.
    int getLastKnownVersion();
    // Records a newly reported version, under the protocol lock for writing.
    void setLastKnownVersion(int version);

    TransActionCounter& transaction_counter() { return counter_; }

    // The factory of a machine record the library makes (a decoder
    // allocating type code QW_MACHINE, get_machine) when no record makers
    // are bound or installed (RecordMakers.h).  By default it makes a
    // QwMachine.
    static Machine* (*_allocFcn)();

    // ---- the machine index ----

    // Guards the index; traced as "MachineSync".
    static Semaphore& MachineSync;
    // The index, in name order.
    static BT_Path& machineNamePath;

    // The machine of that name with a reference for the caller (who gives
    // it back with rel_ref), or null.  Holds MachineSync for writing.
    static Machine* find_machine(const char* name);
    // 0 when the two host names name the same machine (host names are
    // compared without regard to case), else the order of the names.
    static int nameCompare(const string& a, const string& b);
    // The same without taking MachineSync: the caller holds it.
    static Machine* do_find_machine(const char* name);
    // The machine of that name, made by the record makers (then init with the
    // name, which the index keeps) and entered into the index when there is
    // none; with a reference for the caller.  Null for a
    // null or empty name or when the factory makes nothing.  Holds
    // MachineSync for writing.
    static Machine* get_machine(const char* name);
    // The index's order: the stored machine against a name (const char*).
    static int compare_name(void* machine, void* name);
    // Calls fn(Machine*) for every machine of the index, in name order,
    // with MachineSync held shared for the whole walk (traced under who): fn
    // must not take MachineSync for writing.
    template <class F>
    static void for_each_by_name(const char* who, F fn);

    // ---- extra addresses of machines ----

    // Records address (IPv4, network order) as an extra address of the
    // machine named host (made in the index when there is none): 1, or 0
    // when there is no such machine or another machine holds the address.
    static int add_aux_in_addr(const char* host, uint32_t address);
    // Takes the extra address from the machine that holds it: 1, or 0 when
    // no machine holds it.
    static int remove_aux_in_addr(uint32_t address);
    // The name of the machine that holds the extra address; empty when none.
    static string aux_in_addr_machine(uint32_t address);

    // Whether the machine is in the index.
    bool indexed() const { return indexed_.load(std::memory_order_acquire); }

    // ---- the peer of the calling thread ----

    // The machine record of the peer that the calling thread's transaction
    // talks to (record/RouteRequest.h); null when the thread serves no
    // transaction or the transaction has no peer.  No reference is taken:
    // the transaction holds the machine while the thread serves it.
    static Machine* peer_of_calling_thread();

protected:
    // Whether the record may take that name: always, unless it is in the
    // index under another one.  Logs a refusal.
    bool may_take_name(const string& name, const char* caller) const;

private:
    friend class MachineIndex;
    Semaphore protocol_lock_;
    int32_t last_known_version_;
    TransActionCounter counter_;
    std::atomic<bool> indexed_;
};

// The attributes a node daemon sends with every machine update, in
// ascending order: the specifications of the fixed set of change bits.
inline constexpr QW_Specification QW_MACHINE_ADVERTISED[] = {
    QW_MachineAdapterList,         QW_MachineArchitecture,
    QW_MachineCpus,                QW_MachineCustomMetric,
    QW_MachineDisk,                QW_MachineFeatureList,
    QW_MachineKeyboardIdle,        QW_MachineLoadAverage,
    QW_MachineLevel,               QW_MachineRunpolicy,
    QW_MachineSpeed,               QW_MachineTmp,
    QW_MachineMasterNodeExclusive, QW_MachineOpsys,
    QW_MachinePoolList,            QW_MachineRealMemory,
    QW_MachineScheddRunsHere,      QW_MachineStartdConfigTime,
    QW_MachineStartdRunning,       QW_MachineStartdRunsHere,
    QW_MachineStartdVersion,       QW_MachineStartdCkptVersion,
    QW_MachineStartdEnteredState,  QW_MachineStartdState,
    QW_MachineSubnet,              QW_MachineSwapSpace,
    QW_MachinePagesPagedIn,        QW_MachinePagesPagedOut,
    QW_MachinePagesFreed,          QW_MachinePagesScanned,
    QW_MachineFreeRealMemory,      QW_MachineHierarchicalLevelDelay,
    QW_MachineLargePageSize,       QW_MachineLargePageCount,
    QW_MachineLargePageFree,       QW_MachineLargePageRealMemory,
    QW_MachineTotalRealMemory,     QW_MachineStartdMicrosecTime,
    QW_MachineRdmaCount,           QW_MachineRSetSupport,
    QW_MachineOperatingSystemCode,
};

// The job steps that a machine's scheduling daemon holds, by state.
struct ScheddJobCounts {
    int32_t running = 0;          // Running
    int32_t pending = 0;          // Pending
    int32_t starting = 0;         // Starting
    int32_t idle = 0;             // Idle, Deferred, Not Queued
    int32_t unexpanded = 0;
    int32_t held = 0;             // Hold
    int32_t removed = 0;
    int32_t removed_pending = 0;  // Remove Pending
    int32_t completed = 0;
    int32_t total = 0;            // every step, whatever its state
    // Counts n steps of the state.
    void add(int32_t state, int32_t n = 1);
};

// The wire protocol version of this release's daemons.
constexpr int QW_PROTOCOL_VERSION = 170;

// The machine record with its advertised attributes.
//
// Wire form: the fields of fields() in table order (ascending
// specification), each as its number and an element.  The protocol version
// (25057) is the machine's last known version: it is written from
// getLastKnownVersion and a decoded one is recorded with
// setLastKnownVersion, under the protocol lock either way.  A stream whose route
// flag carries command code 120 (the adapter report) gets the adapter list
// (25003) alone.  The adapter list, the run policy and the three processor
// managers travel as records; the policy and the managers are made on
// demand (through their registered factories) when the machine has none, so
// that decoding fills the program's own subclasses.
//
// The setters store their argument and nothing else: they take no lock and
// mark nothing; callers hold the machine's own lock where they need one.
class QwMachine : public ModelRecord<QwMachine, Machine> {
public:
    QwMachine();
    ~QwMachine() override;

    static const FieldTable<QwMachine>& fields();

    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    using ModelRecord<QwMachine, Machine>::fetch;
    Element* fetch(QW_Specification spec) override;
    int insert(QW_Specification spec, Element* value) override;
    int do_insert(QW_Specification spec, Element* value) override;

    // Decodes a record that the machine's own daemon sent about it (a
    // machine update, an adapter report) into this machine, from its type
    // code to its end.  The record must be a machine record, every field
    // must be one the machine has with a value of its kind, and a name it
    // carries must be this machine's.  1 decoded; 0 after one log line
    // naming the machine and the fault (the fields decoded before the fault
    // keep their new values).
    int decode_peer_record(QwStream& stream);

    // The answer to a machine query (command code 32) carries, after the
    // fields of the table, the job counts of the machine's scheduling
    // daemon (QW_MachineSchedd*); no other record of a machine does, and a
    // daemon's own record may not.  The counts sent are scheddJobCounts();
    // decoded ones land in schedd_jobs.
    virtual ScheddJobCounts scheddJobCounts() { return schedd_jobs; }
    ScheddJobCounts schedd_jobs;
    static bool is_schedd_count(QW_Specification spec);
    // The same answer carries the machine's consumable resources: their
    // names, the amounts free and the totals, in the machine's order.  The
    // free amounts sent are consumableFree(); decoded ones land here.
    virtual uint64_t consumableFree(const QwResource& r) { return r.total(); }
    Vector<string> consumable_names;
    Vector<long long> consumable_free_amounts, consumable_totals;
    // Whether the number is one only a query's answer may carry.
    static bool is_query_answer_only(QW_Specification spec);

    // The rest of a machine query's answer (25214 to 25219), as the central
    // manager fills it and a query command reads it: when the machine was
    // last heard of (seconds since the epoch), the steps placed on it, and
    // the SUSPEND, CONTINUE, VACATE and KILL expression texts.  The
    // defaults answer what the record holds.
    struct QueryExtras {
        int32_t time_stamp = 0;
        Vector<string> steps;
        string suspend_expr, continue_expr, vacate_expr, kill_expr;
    };
    virtual QueryExtras queryExtras();
    QueryExtras query_extras;

    // The configured machine defaults; null until they have been read.
    static QwMachine* default_values;
    // 1 when default_values is set.
    int default_is_initialized() override;
    // 1 without change for a type the configuration treats as hybrid; 0
    // without default values; otherwise init under the machine's own name
    // and 1.
    int reInit() override;

    // ---- setters of the advertised attributes ----
    virtual void set_architecture(const string& value);
    virtual void set_cpus(int value);
    virtual void set_custom_metric(int value);
    virtual void set_disk(long long value);
    virtual void set_free_real_memory(long long value);
    virtual void set_large_page_size(long long value);
    virtual void set_large_page_count(long long value);
    virtual void set_large_page_free(long long value);
    virtual void set_large_page_real_memory(long long value);
    virtual void set_total_real_memory(long long value);
    virtual void set_load_average(double value);
    virtual void set_machine_speed(double value);
    virtual void set_master_node_exclusive(int value);
    virtual void set_opsys(const string& value);
    virtual void set_mach_operating_system(int value);
    virtual void set_pages_freed(long long value);
    virtual void set_pages_paged_in(long long value);
    virtual void set_pages_paged_out(long long value);
    virtual void set_pages_scanned(long long value);
    virtual void set_real_memory(long long value);
    virtual void set_subnet(const string& value);
    virtual void set_swap_space(long long value);
    // The reservation list itself.
    virtual Vector<string>* get_reservation_list();
    virtual void set_startd_configtime(int value);
    virtual void set_startd_microsec_time(int value);
    virtual void set_startd_enteredstate(int value);
    virtual void set_startd_running(int value);
    virtual void set_startd_state(const string& value);
    virtual void set_startd_qwversion(const string& value);
    virtual void set_startd_ckptversion(int value);
    virtual void set_keyboard_idle(int value);
    virtual void set_tmp(long long value);
    // Stores a delay greater than 0.0; anything else (not a number among
    // them) stores 0.0.
    virtual void set_hierarchical_level_delay(double delay);

    // ---- lists ----
    // The feature list: set_ empties it first; both register the list's
    // names as feature stanzas (type 4) and append them.  Null: set_
    // leaves the list empty, append_ changes nothing.
    virtual void set_feature_list(Element* list);
    virtual void append_feature_list(Element* list);
    // Appends a feature that is not in the list yet and registers it.
    virtual void append_feature(const string& name);
    // The pool list, the same with pool stanzas (type 8) and their numbers.
    virtual void set_pool_list(Element* list);
    virtual void append_pool_list(Element* list);
    virtual void append_pool(int pool);
    // The run policy: the machine holds a reference on the one installed
    // (the new one is taken before the old one is released).  Null leaves
    // none until getCurrentRunpolicy makes an empty one.
    virtual void setCurrentRunpolicy(QwRunpolicy* policy);
    // The step list: set_ empties it and appends the list's names; append_
    // appends them; nothing is registered, and duplicates are kept.
    virtual void set_step_list(Element* list);
    virtual void append_step_list(Element* list);
    virtual void append_step(const string& name);
    // Overridden by the central manager's machine record.
    virtual void initAdapters() {}
    // Moves every adapter of the machine into the current configuration
    // generation.
    void makeAdaptersCurrent();
    // Tidies the adapter list after a report: an adapter named twice (a
    // list the update appended to) keeps its last record, in the place of
    // the first, every adapter left is made current and the managers are
    // linked to their adapters.  Linear in the
    // list's length.
    void scrubAdapterList();
    // Links each adapter manager of the list that came from the wire to the
    // switch adapters of the list that it names (a name the list does not hold as a switch
    // adapter is dropped, and logged); run once a list is decoded.
    void linkAdapterManagers();
    // Whether the machine's processors are scheduled as a consumable
    // resource.
    int isConsumableCpusEnabled() const { return consumable_cpus_enabled; }

    // ---- consumable resources ----
    // The machine's resource of that name (exact text) at the index, or
    // null.  The machine keeps one set of amounts: index 0 is the
    // machine's own, any other index finds nothing.  The caller holds the
    // machine's lock where other threads may change the resources.
    QwResource* getResource(const string& name, int index = 0);
    // Adds a resource (the machine owns it) and answers it; a resource of
    // that name already there is replaced.
    QwResource* addResource(const string& name, int64_t initial, uint64_t total, uint32_t flags = 0);
    // Drops every resource.
    void clearResources() { resources_.clear(); }
    int resourceCount() const { return static_cast<int>(resources_.size()); }
    // The resource at a position of the list (0 .. resourceCount()-1), in
    // the order they were added; null outside it.
    const QwResource* resource_at(int i) const {
        return i >= 0 && i < resourceCount() ? resources_[static_cast<size_t>(i)].get() : nullptr;
    }

    // The level text, advertised as 25033.
    void level(const string& text) { level_text = text; }
    const string& level() const { return level_text; }

    // ---- the records the machine holds ----

    // The adapter list.  It takes a reference on each adapter it holds and
    // releases it when the adapter leaves the list; it deletes none itself.
    ContextList<QwAdapter>& adapter_list() { return *adapters_; }
    // Readies the adapters for a new service question: every adapter's
    // requirement list is emptied.
    void initCanService();
    // The first adapter that can serve req; null when none can.
    QwAdapter* get_adapter(const AdapterReq& req);
    // The adapter of that name; null when the machine has none.
    QwAdapter* adapter_named(const string& name);
    // The run policy; an empty one (of the class the record registry makes
    // for QW_RUNPOLICY) when there is none.
    QwRunpolicy* getCurrentRunpolicy();
    // The processor managers, made through their registered factories when
    // the machine has none (null only when a factory makes nothing).
    CpuManager* getCpuManager();
    McmManager* getMcmManager();
    PCoreManager* getPCoreManager();
    // The managers the machine has, without making any.
    CpuManager* peekCpuManager() const { return cpu_manager_.load(std::memory_order_acquire); }
    McmManager* peekMcmManager() const { return mcm_manager_.load(std::memory_order_acquire); }
    PCoreManager* peekPCoreManager() const { return pcore_manager_.load(std::memory_order_acquire); }
    // Installs a manager: the machine takes a reference on it (the new one
    // before releasing the old one) and becomes its machine; null leaves
    // none.
    void setCpuManager(CpuManager* manager);
    void setMcmManager(McmManager* manager);
    void setPCoreManager(PCoreManager* manager);

    // ---- the advertised attributes ----
    string architecture;
    int32_t cpus = 0;
    int32_t custom_metric = 0;
    int64_t disk = 0;
    Vector<string> feature_list;
    int32_t keyboard_idle = 0;
    double load_average = 0.0;
    string level_text;
    double machine_speed = 0.0;
    int64_t tmp = 0;
    int32_t master_node_exclusive = 0;
    string opsys;
    Vector<int> pool_list;
    int64_t real_memory = 0;
    int32_t schedd_runs_here = 0;
    // The state code of the machine's scheduling daemon as its updates
    // report it: 0 available, 1 drained, 2 draining, 3 flushed, 4 flushing,
    // 7 down; any value but 0 means unavailable.
    int32_t schedd_state_code = 0;
    int32_t startd_configtime = 0;
    int32_t startd_running = 0;
    int32_t startd_runs_here = 0;
    string startd_qwversion;
    int32_t startd_ckptversion = 0;
    int32_t startd_enteredstate = 0;
    string startd_state;
    string subnet;
    int64_t swap_space = 0;
    int64_t pages_paged_in = 0;
    int64_t pages_paged_out = 0;
    int64_t pages_freed = 0;
    int64_t pages_scanned = 0;
    int64_t free_real_memory = 0;
    double hierarchical_level_delay = 0.0;
    int64_t large_page_size = 0;
    int64_t large_page_count = 0;
    int64_t large_page_free = 0;
    int64_t large_page_real_memory = 0;
    int64_t total_real_memory = 0;
    int32_t startd_microsec_time = 0;
    int32_t rdma_count = 0;
    Vector<string> reservation_list;
    // Whether the machine may be reserved at all (the machine listing's
    // ReservationPermitted); no daemon turns it off, and it does not travel.
    int32_t reservation_permitted = 1;
    // The kind of resource sets the machine supports.
    int32_t rset_support = 0;
    int32_t mach_operating_system = 0;
    // SMT states: 0 off, 1 on, 2 not capable.
    int32_t smt_start_state = 0;
    int32_t smt_state = 0;
    // Nonzero when the machine's processors are scheduled as a consumable
    // resource; not advertised.
    int32_t consumable_cpus_enabled = 0;
    // Set by the node daemon when its machine stanza gives ConsumableCpus
    // as ALL (25165): the amount follows the processors it reports.
    int32_t consumable_cpus_all = 0;
    // The node daemon's ENFORCE_RESOURCE_USAGE (25166): nonzero when the
    // machine enforces job steps' consumable resources.
    int32_t enforce_resource_usage = 0;

    // Not advertised: the names of the steps on the machine.
    Vector<string> step_list;

private:
    // Stores a name element; 0 for another element or a refused name.
    int take_name(Element* value, const char* caller);
    // Records an integer element as the last known protocol version; 0
    // (nothing recorded) for another element.
    int take_version(Element* value);

    ContextList<QwAdapter>* adapters_;
    QwRunpolicy* runpolicy_ = nullptr;
    // Made on first use by whichever thread asks (a query's encoding among
    // them) while others may read them: each is set once it is whole.
    std::atomic<CpuManager*> cpu_manager_{nullptr};
    std::atomic<McmManager*> mcm_manager_{nullptr};
    std::atomic<PCoreManager*> pcore_manager_{nullptr};
    std::vector<std::unique_ptr<QwResource>> resources_;
};

template <class F>
void MachineIndex::for_each_by_name(const char* who, F fn) {
    read_lock(sync, who, "MachineSync");
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = path.locate_first(walk); e; e = path.locate_next(walk)) fn(static_cast<Machine*>(e));
    release_lock(sync, who, "MachineSync");
}

template <class F>
void Machine::for_each_by_name(const char* who, F fn) {
    MachineIndex::process().for_each_by_name(who, fn);
}
