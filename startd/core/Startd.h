// Startd: the node daemon's process object.
//
// One instance (Startd::theStartd) runs the node daemon on the daemon
// framework: NetProcess::main calls initialize (options and the command
// table), config (factories, configuration, banner, execute directory),
// set_sigs and startThreads (adapter report, the five interval timers, the
// first machine update, listeners, prestarter thread).  The object owns the
// node's machine record, its starter table and its timers, and holds the
// shutting-down mark that the timers, the poll and the inbound filters test.
// The shutdown waits up to 60 s for the active starters.  Once the central
// manager cannot be reached for longer than MACHINE_UPDATE_INTERVAL (a
// refused connection keeps the steps), the steps are vacated.  Below it,
// the node's records and orders see it as a StartdNode.
//
// Configuration: the file named by -C, else /etc/Qwrt_config.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/LocalMailer.h"
#include "host/ProcessTable.h"
#include "host/ProcessTracking.h"
#include "host/StartdAdapters.h"
#include "host/StartdHmn.h"
#include "steps/StarterTable.h"
#include "steps/StartdNode.h"
#include "daemon/NetProcess.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/QwString.h"

class Startd;
class StartdMachine;
class StartdLinuxCpuAffinity;
class QwCluster;
class MachineQueue;
class OutboundTransAction;



// Interval timers of the process object; each action does nothing once
// shutdown has begun.
class ContextTimer : public IntervalTimer {
public:
    ~ContextTimer() override;
    void IntervalAction() override;
};
class AcctTimer : public IntervalTimer {
public:
    ~AcctTimer() override;
    void IntervalAction() override;
};
class StatusTimer : public IntervalTimer {
public:
    ~StatusTimer() override;
    void IntervalAction() override;
};
class LimitTimer : public IntervalTimer {
public:
    ~LimitTimer() override;
    void IntervalAction() override;
};
class TerminatedJobTimer : public IntervalTimer {
public:
    ~TerminatedJobTimer() override;
    void IntervalAction() override;
};

class Startd : public StartdNode {
public:
    explicit Startd(int kind);
    ~Startd() override;

    static Startd* theStartd;

    // ---- framework hooks ----
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    // -c directory, -d, -i word, -v, beside the options every daemon takes;
    // words that follow no option are passed over.
    std::vector<OptionRow> optionRows() override;
    void takeOption(OptionHit& hit) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    const char* myName() override;
    const char* myDebugName() override;
    void init_printer(int kind) override;
    void form_logfilename(string& name) override;
    uint64_t* get_debugflags() override;
    int64_t get_max_log_size() override;
    int64_t get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_params() override;
    void cmRecovery(string name, int seconds) override;
    void check_orphan() override;
    const char* myDCEName() override;
    QwConfig* allocateConfig() override;
    void set_reconfig_adapters() override;
    int get_reconfig_adapters() override;
    void clear_reconfig_adapters() override;
    void set_dynamic_adapters() override;
    int get_dynamic_adapters() override;
    void clear_dynamic_adapters() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // ---- the node daemon's own operations ----
    // Counts one step in the counter of its status code (1, 11, 13, 15,
    // 12 or 5; other codes change nothing).
    void incrJobCount(int32_t state) override;
    int jobCount(int32_t state);
    // The six job counters (codes 1, 11, 13, 15, 12, 5, in that order),
    // read together under count_lock held shared.
    void jobCounts(int32_t out[6]) override;
    // Removes the step's status and usage files from the terminated
    // directory.  A step id that is not a plain file-name part (empty, ".",
    // "..", or holding a '/') removes nothing.
    void delete_status_files(string& stepId) override;
    void reconfig();
    void do_reconfig();
    void merge_runpolicy();
    void xEvent() override;
    int limitsUnFactor(int value);
    void cpuscaleTimeval(struct timeval* tv);
    void cpuscaleRusage(rusage64* ru) override;
    int cfgErrno();
    void cfgErrno(int value);
    static void drainStartd();
    static void drainStartdOnSWTBLerror();
    static void removeJob(void* stepId);

    void init_wakeup_timers();
    void cancelAllTimers();
    // Wakes the machine-update timer unless the timers are closed.
    void wakeContextTimer();
    void init_environ();
    void cleanup_execute_dir();
    // Removes what an earlier run left in the execute directory and no
    // step found again needs.
    void remove_stale_entries();
    // Remove a step's directory tree, a file, as their owner (uid -1: the
    // owner from stat); a file named core stays.
    void cleanup_dir(const char* path, unsigned uid);
    void cleanup_file(const char* path, unsigned uid);
    // Once a step's starter ended: its own log (StarterLog.<step id> in the
    // execute directory, and a .old one) is appended to STARTER_LOG.
    void clean_starter_log(const string& stepId) override;
    void clean_starter_pid(const string& file, int tries);
    // The terminated directory's walk: ended steps whose end was not taken
    // are reported again (all of them at start-up, when the report may have
    // died with the previous process; later those older than an hour).
    void check_terminated_dir(bool at_start = false);
    void process_tracking_start();
    void process_tracking_get_starter_list();
    // ---- switch adapters (the bad-adapter list) ----
    //
    // adapterFailure lists a switch adapter whose switch table could not
    // be unloaded (with a reference; once) and handles the error;
    // adapterRecovery takes it off the list, and once none is left (or
    // without an adapter) the node resumes when it was drained for a
    // switch-table error alone.  restoreWindows (every poll) lets each
    // listed adapter try its bad windows again; reviewWindows (after a
    // reconfiguration) resets the bad windows of the adapters the new
    // configuration no longer holds and takes them off the list.
    void adapterFailure(QwSwitchAdapter* adapter) override;
    void adapterRecovery(QwSwitchAdapter* adapter) override;
    void restoreWindows();
    void reviewWindows();
    int get_bad_adapters_size() override;
    // Once until the node is resumed: mails the administrators (with an
    // adapter), runs ACTION_ON_SWITCH_TABLE_ERROR and, with
    // DRAIN_ON_SWITCH_TABLE_ERROR, drains the node on a thread of its own.
    void handleSWTBLerror(QwSwitchAdapter* adapter);
    void swtblErrorMail(QwSwitchAdapter* adapter);
    // Every poll: an adapter change noted (reconfigAdaptersFlag) on a node
    // with dynamic adapters re-reads the configuration for it.
    void checkReconfigAdapters();
    void reconfigAdapters();

    // ---- adapter events of the cluster services ----
    //
    // With the cluster services' library (CSVK) the node has a dynamic
    // machine, whose raw adapter table gives its adapters' states, and
    // keeps a subscription to the service's adapter events: every poll
    // starts the subscription thread when none runs.  An adapter change
    // starts one thread (changes that come meanwhile fold into it) that
    // refreshes the table and asks the next poll for an adapter-only
    // reconfiguration; an OpState change sets the interface's state in
    // the table and in the machine's adapters on it, and asks for an early
    // machine update.  Without the library the kernel's link notices keep
    // the adapters' states (startLinkMonitor).
    void setup_hmn_subscription();
    static void hmn_subscription(void* self);
    void do_hmn_subscription();
    static void hmn_callback_adapter_changed(void* session, hmn_event_2_t* event, void* self);
    static void process_adapter_events(void* self);
    static void hmn_callback_opstate_changed(void* session, hmn_event_2_t* event, void* self);
    QwDynamicMachine* dynamicMachine() const { return dynamicMachine_.load(std::memory_order_acquire); }
    int hmnSubscriptionActive() const { return hmnSubscriptionActive_.load(); }

    // The poll of the machine-update timer and the update it sends.
    void updateContext();
    // A machine update reached the central manager (or it spoke to us).
    void noteCmContact() override;
    // Once no machine update has reached the central manager for longer
    // than the machine-update interval, while its host cannot be reached
    // (a central manager that is down refuses the connection and gives
    // nothing up), the central manager has taken this machine as down and
    // given up its steps: the steps still running here are ended, so that
    // none runs here while it is started elsewhere.
    void check_cm_contact();
    void evaluate_situation();
    void update_central_manager();
    // Asks for a machine update at the next poll and, unless shutting down,
    // wakes the machine-update timer.
    void requestUpdate() override;

    void sigShutdown() override;
    static void startShutdown(void* self);
    void shutdown() override;

    // ---- state ----
    StartdMachine* machine() const override;
    QwCluster* cluster() const override;
    StarterTable& starters() override { return starterTable; }
    int shuttingDown() const override { return shuttingDown_.load(); }
    int pollCount() const { return pollCount_.load(); }
    void setPollCount(int n) override { pollCount_.store(n); }
    int pollsPerUpdate() const { return pollsPerUpdate_.load(); }
    const string& starterPath() const override { return starterPath_; }
    const string& terminatedDir() const override { return terminatedDir_; }
    const string& executeDir() const override { return executeDir_; }
    float machineFactor() const override { return machineFactor_; }
    void setMachineFactor(float f) { machineFactor_ = f; }
    Semaphore& shutdownLock() override { return shutdown_lock_; }
    // The text after the starter's "-C": what a starter needs of this
    // node's configuration, "execute=<dir>;grace=<seconds>".
    string starterOptions() override;
    // Queues t to the scheduling daemon on host (its stream port, with the
    // cluster handshake); 0 when there is no queue for it (t is dropped).
    // A port other than 0 sends to that port of host instead (a purge
    // command that took over a step's reports).
    int queueSchedd(const string& host, OutboundTransAction* t, int port = 0) override;
    // Rebuilds an ended step from its terminated status file and delivers
    // its final status again (its files go once it is delivered); 1 when
    // done, 0 when the file holds no ended step (its files are removed).
    // A new host given becomes the job's scheduling-daemon host.
    // fromHic: a tree order found the step only by its file (it enters the
    // Hic list and reports up the tree); otherwise a collection the step
    // had under way is asked of its subtree again first.
    int reconstruct_terminated_step(const string& statusFile, int fromHic = 0,
                                    const string& newScheddHost = string()) override;
    // Stops the queues to the scheduling daemons after at most timeout_ms
    // spent letting what they hold go out.
    void shutdownScheddQueues(int timeout_ms);
    // A status file could not be written: the node is drained.
    void handleIOerror() override;
    // Rebuilds the steps whose status files the execute directory holds
    // (a daemon that stopped while they ran) and enters them.
    void recover_steps();
    // Removes the master virtual addresses this host holds (platform/vipaddr)
    // but those kept: the addresses of the running steps found again.
    void sweep_virtual_masters(const std::set<std::string>& kept);
    const string& actionOnSwitchTableError() const { return actionOnSwitchTableError_; }

    // The CPU affinity table (null before the configuration was read).
    StartdLinuxCpuAffinity* cpuAffinity() const override { return cpuAffinity_; }

    // ---- process tracking (every call answers 0 and does nothing while
    // PROCESS_TRACKING is off) ----
    int process_tracking_query_load();
    int process_tracking_load();
    int process_tracking_version_check();
    int process_tracking_register_startd();
    int process_tracking_register_job(int starterPid) override;
    int process_tracking_suspend_job(int starterPid, int ignoreState) override;
    int process_tracking_resume_job(int starterPid, int ignoreState) override;
    int process_tracking_set_state(int starterPid, int state) override;
    void set_process_tracking_path();
    bool process_tracking_enabled() const;
    ProcessTracking& processTracking() { return tracking_; }

    // ---- administrator mails ----
    void PrologErrorMail(const char* kind, const char* path);
    void ioErrorMail(int);
    void KE_ErrorMail();
    // Appends the last lines of the daemon's log to a mail.
    void tailLogIntoMail(LocalMailer& mail, int lines = 20) override;

private:
    static void drain_thread(void*);
    static void swtbl_drain_thread(void*);
    // Runs ACTION_ON_SWITCH_TABLE_ERROR's program with its arguments and
    // waits for it.
    void run_action_on_switch_table_error();
    std::vector<QwSwitchAdapter*> badAdapters_;
    Semaphore bad_adapters_lock_{1, 0};
    // Set around the re-read of an adapter-only reconfiguration.
    std::atomic<int32_t> adapterOnlyReconfig_{0};
    // A new adapter report (code 120) with the local scheduler and
    // preemption-support types.
    OutboundTransAction* adapter_report();
    // Listens for the kernel's link notices: a link of one of the machine's
    // adapters going down or up changes its state and asks for an early
    // machine update.
    void startLinkMonitor();
    LinkMonitor linkMonitor_;
    // At start-up: the dynamic machine and its adapter events when the
    // cluster services' library is there, else the link monitor.
    void startAdapterEvents();
    void read_configuration(const char* who);
    void apply_settings();

    string processTrackingPath_;
    ProcessTracking tracking_;
    Semaphore adapter_event_lock_;
    Semaphore count_lock_;
    StarterTable starterTable;
    string starterPath_;
    string unixDgramPath_;
    string unixStreamPath_;
    std::atomic<int32_t> pollsPerUpdate_;
    std::atomic<int32_t> machineUpdateInterval_{0};
    std::atomic<int32_t> pollCount_;
    // An update asked for (requestUpdate) that the poll has not yet sent: a
    // request that arrives while a poll is under way is not lost when that
    // poll advances the count.
    std::atomic<bool> updateRequested_{false};
    // When a machine update last reached the central manager (seconds; 0
    // until the first poll), and whether the steps were ended for the lost
    // contact (the context timer's thread only).
    std::atomic<int64_t> lastCmContact_{0};
    bool cmContactLost_ = false;
    std::atomic<int32_t> reconfigAdaptersFlag_;
    std::atomic<int32_t> dynamicAdaptersFlag_;
    // The five interval timers.  The shutdown closes them (under
    // timers_mutex_, so no wake-up or new interval is under way), stops
    // them and destroys them, which ends their threads before the process
    // ends.  Every use goes through timers_mutex_ and tests timers_closed_.
    std::mutex timers_mutex_;
    bool timers_closed_;
    std::unique_ptr<ContextTimer> contextTimer_;
    std::unique_ptr<AcctTimer> acctTimer_;
    std::unique_ptr<StatusTimer> statusTimer_;
    std::unique_ptr<LimitTimer> limitTimer_;
    std::unique_ptr<TerminatedJobTimer> terminatedJobTimer_;
    float machineFactor_;
    string terminatedDir_;
    string executeDir_;
    // The dynamic machine (made at start-up when the cluster services'
    // library is there), and the subscription's and the adapter-change
    // thread's flags.
    // The poll's timer runs before the machine is made: the timer and the
    // callbacks read it through dynamicMachine_, published once it is
    // whole; dynamicMachineOwner_ holds it.
    std::unique_ptr<QwDynamicMachine> dynamicMachineOwner_;
    std::atomic<QwDynamicMachine*> dynamicMachine_{nullptr};
    std::atomic<int32_t> hmnSubscriptionActive_{0};
    std::atomic<int32_t> adapterEventsPending_{0};
    string actionOnSwitchTableError_;
    Semaphore shutdown_lock_;
    std::atomic<int32_t> shuttingDown_;
    int32_t jobCounts_[6];
    StartdLinuxCpuAffinity* cpuAffinity_;
    uint8_t processTrackingLoaded_;
    std::mutex schedd_mutex_;
    std::map<std::string, MachineQueue*> schedd_queues_;
    bool schedd_queues_closed_ = false;
    // Written by each reconfiguration, read by the job path's threads.
    std::atomic<int32_t> scheddPort_{0};
    std::atomic<int32_t> killGrace_{10};

    // Option values.
    string config_file_;     // -C
    int32_t f_flag_;         // -f
    int32_t drain_at_start_;  // -d
    uint64_t debug_flags_;
    string log_file_;
    int64_t max_log_size_;
    int trunc_on_open_;
};
