// The node's own machine record: the attributes advertised to the central
// manager, the change bits that say which of them a machine update carries,
// and the probes that refresh them.
//
// Bit i of the change bits stands for specification 25001 + i.  Setters
// store a value and mark its bit only when the value changed; the fixed set
// (setChangebits) is marked at construction and for every update.  Bits are
// never cleared.  Marking is one atomic bit operation, so marks made under
// the machine lock held shared are never lost.
//
// The record attributes (the adapters, the run policy, the CPU, module and
// core managers) travel as the library's records: each encoding builds them
// from the node's own state, so the receiver decodes them into its own
// records in place.
//
// The machine lock guards the record.  Setters do not lock: their callers
// hold the lock for write (reset, initState, timeStamp, the probes, class
// drain and resume); the update holds it for read while it marks the fixed
// set and encodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/StartdLinuxCpuAffinity.h"
#include "steps/StartdStep.h"
#include "model/Adapter.h"
#include "model/Machine.h"
#include "record/ContextList.h"
#include "record/Specification.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class EXPR;
struct ClusterValues;
class QwStream;
class StarterTable;
class Step;

// First advertised specification number and the number of change bits.
constexpr int STARTD_SPEC_BASE = 25001;
constexpr int STARTD_CHANGE_BITS = 166;
// The route flag of the machine update (node daemon 4 to central manager 3,
// command 20) and of the adapter report (command 120).
constexpr uint32_t MACHINE_UPDATE_ROUTE_FLAG = 0x43000014u;
constexpr uint32_t ADAPTER_REPORT_ROUTE_FLAG = 0x43000078u;

// A class of the run policy.  Flags: 2 draining, 4 removed from the
// configuration while starters of it are still in use, 8 draining
// partially (more starters in use than the configuration now offers).
struct StartdRunClass {
    static constexpr int DRAINING = 0x2;
    static constexpr int REMOVED_IN_USE = 0x4;
    static constexpr int DRAINING_PARTIALLY = 0x8;

    string name;
    int flags = 0;
    // Starters the machine offers to the class.
    int max_starters = 0;
    // Starters of the class in use, and the ids of the steps that use them.
    int starters_in_use = 0;
    std::vector<string> users{};
};

class StartdMachine : public Machine {
public:
    StartdMachine();
    explicit StartdMachine(string name);
    ~StartdMachine() override;

    static Machine* createStartdMachine();
    // The release text the node daemon advertises as its level and version.
    static const char* releaseText();

    void init(const string& name) override;
    int encode(QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;

    // ---- change bits ----
    void setChangebits();
    void setChangebit(QW_Specification spec);
    bool isChangebitSet(int spec) const;
    // The specification numbers whose bits are set, ascending.
    std::vector<int> changedSpecifications() const;
    // The 41 specifications of the fixed set, ascending.
    static const std::vector<int>& fixedSpecifications();

    // ---- the machine lock (traced) ----
    void writeLock(const char* caller);
    void readLock(const char* caller);
    void unlock(const char* caller);

    // ---- setters ----
    void set_cpus(int v);
    void set_custom_metric(int v);
    void set_disk(int64_t v);
    void set_free_real_memory(int64_t kilobytes);
    void set_large_page_size(int64_t v);
    void set_large_page_count(int64_t v);
    void set_large_page_free(int64_t v);
    void set_large_page_real_memory(int64_t v);
    void set_total_real_memory(int64_t v);
    void set_load_average(double v);
    void set_machine_speed(double v);
    void set_master_node_exclusive(int v);
    void set_mach_operating_system(int v);
    void set_pages_freed(int64_t v);
    void set_pages_paged_in(int64_t v);
    void set_pages_paged_out(int64_t v);
    void set_pages_scanned(int64_t v);
    void set_real_memory(int64_t v);
    void set_swap_space(int64_t v);
    void set_startd_configtime(int v);
    void set_startd_microsec_time(int v);
    void set_startd_enteredstate(int v);
    void set_startd_running(int v);
    void set_startd_ckptversion(int v);
    void set_keyboard_idle(int v);
    void set_tmp(int64_t v);
    void set_hierarchical_level_delay(double delay);
    void set_feature_list(const Vector<string>* features);
    void append_feature_list(const Vector<string>* features);
    void set_pool_list(const Vector<int>* pools);
    void append_pool_list(const Vector<int>* pools);
    void append_pool(int pool);
    void set_subnet(string v);
    void set_startd_state(string v);
    void set_startd_qwversion(string v);
    void set_level(string& v);
    // The machine's consumable-resource settings the update carries:
    // whether its stanza gives ConsumableCpus as ALL (25165) and its
    // ENFORCE_RESOURCE_USAGE (25166).  Each marks itself when it changes.
    void set_consumable_cpus_all(int v);
    void set_enforce_resource_usage(int v);
    // Installs the run policy's figures and marks the run policy.
    void setCurrentRunpolicy(int max_starters, int starters_in_use);
    // Takes the run policy from the machine stanza of this name: its
    // maximum starters (when the stanza sets none, the sum of the class
    // counts), its prestarted starters and one run class per "class" entry
    // with its count.  Also the machine's speed factor and whether its
    // resources give ConsumableCpus as ALL.
    void loadRunpolicy(const string& name);
    // After a re-read of the configuration: takes the new run policy from
    // the machine stanza, keeping the previous one (and the machine's
    // starters in use) for mergeRunpolicy.  Under the machine lock for write.
    void reloadRunpolicy();
    // Builds the adapter list from the adapter stanzas the machine stanza
    // of this name lists: one adapter per stanza, named by its device
    // (adapter_name, else the stanza's name), with the stanza's values; the
    // host's interface of that name gives the address and mask the stanza
    // leaves out, and the link state (a device the host lacks is down).
    // Adapters of the same name keep their record.  Marks the adapter list
    // changed when anything differs and answers 1 then, else 0.  Under the
    // machine lock for write.
    int loadAdapters(const string& name);
    // A link notice: sets the state of the adapter on that device.  1 when
    // an adapter's state changed (the adapter list is marked changed), 0
    // when none is on the device or its state stands.  An empty device
    // name reads every adapter's link again.  Takes the machine lock.
    int linkChanged(const std::string& device, bool up);
    // Calls f with the device of each adapter, outside the machine lock
    // (the devices are copied under it).
    void forEachAdapterDevice(const std::function<void(const std::string&)>& f);
    // Where the link states are read (tests lay out their own).
    void set_sys_class_net(const std::string& dir) { sys_class_net_ = dir; }
    // Where the adapters' states come from before the host's links: the
    // source answers 1 up, 0 down, or -1 when it does not know the device
    // (the link decides).  Set before the daemon's threads start.
    void set_op_state_source(std::function<int(const std::string&)> source) { op_state_source_ = std::move(source); }
    // Carries over what the previous run policy knew into the new one (see
    // merge_runpolicy) and drops the previous one; nothing without one.
    // Under the machine lock for write.
    void mergeRunpolicy();
    // The merge itself, on previous (the classes before the re-read, with
    // their starters in use) and the new classes, which it completes.
    static void merge_runpolicy(std::vector<StartdRunClass>& next, std::vector<StartdRunClass> previous,
                                int machine_max_starters);

    // ---- values ----
    int64_t int_value(int spec) const;
    double float_value(int spec) const;
    string text_value(int spec) const;
    const std::vector<string>& feature_list() const { return features_; }
    const std::vector<int>& pool_list() const { return pools_; }
    const string& startd_state() const { return text_[90]; }
    int max_starters() const { return max_starters_; }
    int starters_in_use() const { return starters_in_use_; }
    int prestarted_starters() const { return prestarted_starters_; }
    void set_prestarted_starters(int n) { prestarted_starters_ = n; }
    // The speed factor of the machine's stanza (1 without one).
    double speed_factor() const { return speed_factor_; }
    std::vector<StartdRunClass>& run_classes() { return run_classes_; }

    // ---- state ----
    void getStateInfo(string& out) const;
    // The state text: the starter state, unless the starter table's
    // node-wide order ("Suspend", "Flush", "Drain") overrides it.
    void currentState(string& out) const;
    void initState();
    void timeStamp(int when);
    // The starter table whose node-wide orders the state text follows
    // (null: none; the caller keeps it alive).
    void set_starter_table(StarterTable* table) { starters_ = table; }

    // ---- probes ----
    void reset();
    void evaluateLoad();
    void memoryRealVirtual();
    void evaluateConfig();
    void evaluateSMT();
    // Runs the custom metric command directly (never through a shell) and
    // answers its exit status; 1 when the command cannot be parsed, is not
    // an absolute path to an executable regular file, cannot be started,
    // ends by a signal or runs longer than customMetricSeconds (it is then
    // killed).
    int forkCustomMetric(const char* command);
    static int customMetricSeconds;
    int64_t calcDisk(const char* path);
    int userIdleTime();
    int ttyIdleTime(string name);
    double calc_load_avg();
    void drain_class(Vector<string> classes);
    void resume_class(Vector<string> classes);
    // 1 when the START expression lets the step start (the step and the
    // machine answer its names), else 0.  No expression: 1.
    int jobMatch(Step* step);
    // The SUSPEND, CONTINUE, VACATE and KILL expressions of the poll's
    // evaluation of each step.
    enum PolicyExpression { POLICY_SUSPEND = 0, POLICY_CONTINUE, POLICY_VACATE, POLICY_KILL, POLICY_COUNT };
    static const char* policy_name(int which);
    void set_policy_expressions(const string& suspend, const string& cont, const string& vacate,
                                const string& kill);
    // 0 with result (0 or 1) for the step and this machine; -1 when the
    // expression cannot be evaluated (or was not understood).  An empty
    // expression is false.
    int evaluate_policy(int which, Step* step, int& result);
    // Writes the processor-core manager's current SMT state; answers 0.
    int buildSmtOrigState(SmtStateType* out);
    // Reads the SMT state and stores it as the boot-time and the current
    // state (under the machine lock for write).
    void initSmtState(const char* who);
    // Stamps the configuration time (seconds and microseconds) that the
    // next update advertises.
    void calculateTime();

    // ---- configuration the probes use ----
    // Takes the probes' settings from the configuration: the custom metric
    // command, the idle devices, the RSet support type and the two
    // resource-enforcement switches.  reset() calls it with the cluster
    // record in force.  Takes the machine lock for write.
    void applySettings(const ClusterValues& values);
    void set_execute_dir(const string& dir) { execute_dir_ = dir; }
    // The custom metric command as one line (words separated by blanks,
    // quotes group, a backslash takes the next character); empty: none.
    void set_custom_metric_command(const string& cmd);
    // The same from the program and its arguments, each word kept as it
    // is.
    void set_custom_metric_command(const Vector<string>& words);
    string custom_metric_command();
    void set_idle_devices(const string& first, const string& second) {
        idle_device1_ = first;
        idle_device2_ = second;
    }
    void set_utmp_path(const string& path) { utmp_path_ = path; }
    // Also the value advertised as 25157.
    void set_rset_support_type(int type) {
        rset_support_type_ = type;
        ints_[156] = type;
    }
    void set_smt_state(int state) { current_smt_ = state; }
    int smt_state() const { return current_smt_; }
    int rset_support_type() const { return rset_support_type_; }
    // True when both the cluster and this machine enforce consumable
    // resources (RGX_ENABLEMENT and ENFORCE_RESOURCE_USAGE).
    bool resourcesEnforced() const { return cluster_enforces_.load() && machine_enforces_.load(); }
    void set_resource_enforcement(bool cluster, bool machine) {
        cluster_enforces_ = cluster;
        machine_enforces_ = machine;
    }
    const string& idle_device(int i) const { return i == 0 ? idle_device1_ : idle_device2_; }
    void set_suspend_start_check(bool on) { suspend_start_check_ = on; }
    bool suspend_start_check() const { return suspend_start_check_; }
    // The START expression's text (empty: none); parsed here once.
    void set_start_expression(const string& text);
    int last_start_result() const { return last_start_result_; }
    void set_last_keyboard_event(int when) { last_keyboard_event_ = when; }
    void setTopologyRoot(const TopologyRoot& root) { cpu_manager_.setRoot(root); }
    StartdLinuxCpuManager& cpuManager() { return cpu_manager_; }
    StartdLinuxMcmManager& mcmManager() { return mcm_manager_; }
    StartdLinuxPCoreManager& pcoreManager() { return pcore_manager_; }
    int idle_seconds() const { return idle_seconds_; }
    // The node's network adapters, advertised as 25003 (the adapter report
    // carries them alone).  The list holds a reference on each adapter.
    ContextList<QwAdapter>& adapter_list() { return adapters_; }

    // Asked for an early machine update (the process object sets its poll
    // counter to 0 and wakes the machine-update timer).
    static void (*requestEarlyUpdate)();
    // The machine speed the process advertises.
    static double (*machineSpeed)();

    // The peer an update is encoded for on this thread (overrides the
    // transaction's peer while set; see UpdatePeer).
    static thread_local Machine* encode_peer;

private:
    void mark(int bit);
    // Routes the attribute of a change bit: a record attribute as the
    // library's record, any other through route_variable.
    int route_attribute(QwStream& stream, int bit, const char* fn);
    void set_int(int bit, int64_t v);
    void set_float(int bit, double v);
    void set_text(int bit, const string& v);

    Semaphore machine_lock_;
    string idle_device1_;
    string idle_device2_;
    int first_evaluation_ = 1;
    int last_keyboard_event_ = 0;
    int idle_seconds_ = 86400;
    int idle_computed_at_ = 0;
    int last_start_result_ = 1;
    int64_t nonpinned_real_memory_ = 0;
    std::atomic<uint64_t> change_bits_[3];

    int64_t ints_[STARTD_CHANGE_BITS] = {};
    double floats_[STARTD_CHANGE_BITS] = {};
    string text_[STARTD_CHANGE_BITS];
    std::vector<string> features_;
    std::vector<int> pools_;
    int max_starters_ = 0;
    int starters_in_use_ = 0;
    std::vector<StartdRunClass> run_classes_;
    StarterTable* starters_ = nullptr;

    string execute_dir_;
    // Read by the update before it takes the machine lock; guarded by its
    // own mutex.
    std::mutex custom_metric_mutex_;
    string custom_metric_command_;
    std::atomic<bool> cluster_enforces_{false};
    std::atomic<bool> machine_enforces_{false};
    string utmp_path_ = "/var/run/utmp";
    int rset_support_type_ = 0;
    int current_smt_ = SMT_NOT_SUPPORT;
    std::atomic<bool> suspend_start_check_{false};
    std::atomic<int> config_sec_{0};
    std::atomic<int> config_usec_{0};
    int prestarted_starters_ = 0;
    bool has_previous_policy_ = false;
    std::vector<StartdRunClass> previous_classes_;
    double speed_factor_ = 1.0;
    // The START expression; replaced at a reconfiguration while evaluations
    // may hold the old one.
    std::mutex start_expr_mutex_;
    string start_expr_text_;
    std::shared_ptr<EXPR> start_expr_;
    std::shared_ptr<EXPR> start_expression();
    string policy_text_[POLICY_COUNT];
    std::shared_ptr<EXPR> policy_expr_[POLICY_COUNT];
    StartdLinuxCpuManager cpu_manager_;
    StartdLinuxMcmManager mcm_manager_;
    StartdLinuxPCoreManager pcore_manager_;
    // Puts a manager over the switch adapters of next at its end (the one
    // the list holds, or a new one): 1 when the manager is new or what it
    // reports changed.  Nothing without switch adapters.
    int manageSwitchAdapters(std::vector<QwAdapter*>& next);
    ContextList<QwAdapter> adapters_;
    std::string sys_class_net_ = "/sys/class/net";
    std::function<int(const std::string&)> op_state_source_;
};

// Sets StartdMachine::encode_peer for the life of the object and restores
// what it was.
class UpdatePeer {
public:
    explicit UpdatePeer(Machine* peer) : saved_(StartdMachine::encode_peer) { StartdMachine::encode_peer = peer; }
    ~UpdatePeer() { StartdMachine::encode_peer = saved_; }
    UpdatePeer(const UpdatePeer&) = delete;
    UpdatePeer& operator=(const UpdatePeer&) = delete;

private:
    Machine* saved_;
};

// The job keys of the steps the starter table holds, but for those whose
// status on this node is preempted (18).
class CollectJobkeys : public StepFunctor {
public:
    int operator()(StartdStep* step) override;
    std::vector<int> keys;
};

// Encodes one machine update of machine into buffer, for peer (the central
// manager's record): under the machine lock for read marks the fixed set,
// sets the route flag and routes the machine.  1 on success; on failure logs
// "SEND_CONTEXT: Failed to buffer machine context." and answers 0.
int buffer_machine_update(StartdMachine& machine, QwStream& buffer, Machine* peer);

// Reads the central manager's reply to the adapter report: specification
// and element pairs up to 4001.  Compares the scheduler type (17038) with
// the local one and, under BACKFILL (1), the preemption-support type
// (17080).  Answers 1 when they match, 0 when the node daemon must shut
// down, -1 when the reply could not be read.  A type the reply did not carry
// does not match.  The central manager's protocol version (25057), when the
// reply carries one, is recorded as cm's last known version.
int check_adapter_report_reply(QwStream& stream, int local_scheduler_type, int local_preempt_type,
                               Machine* cm = nullptr);
