// StartdStep: the node's record of one job step: the library step that
// arrived in the start order (its id, its job, its variables and this
// machine's status) with what only the node knows: the starter process
// that runs it, the step's state on this node, its status file and the
// queue of transactions to its starter.  Its files in the execute directory
// are job_status.<id> and job_usage.<id>; its wall clock stands still while
// it is preempted, and on its primary node each wall-clock limit set has a
// timer that reports the limit run out to the central manager (90).  The
// table of active steps (StarterTable) holds these; every holder of a step
// pointer beyond one call holds a reference on the step's job.
//
// Locks: the step lock (Step::stepLock) guards the node fields; the status
// lock serialises the handling and sending of the step's status.  Where
// both are held the status lock is taken first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "steps/StartdCheckpoint.h"
#include "steps/StartdHierarchy.h"
#include "host/SwitchTableFunctors.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

class DispatchUsage;
class MachineQueue;
class QwStream;
class Rusage;

class StartdMachine;

// A machine policy expression the poll could not evaluate.
struct MachineExpressionError {
    string text;
};

class StartdStep : public Step {
public:
    // Node states.
    static constexpr int32_t STEP_NEW = 1;
    static constexpr int32_t STEP_RUNNING = 2;
    static constexpr int32_t STEP_KILLING = 4;
    static constexpr int32_t STEP_VACATING = 8;
    static constexpr int32_t STEP_SUSPENDED = 16;
    static constexpr int32_t STEP_RECOVERING = 128;
    static constexpr int32_t STEP_PENDING = 2048;
    static constexpr int32_t STEP_ENDED = 4096;
    static constexpr int32_t STEP_TASKS_ENDED = 16384;

    // Flag bits.
    static constexpr int32_t F_STARTED = 0x4;
    static constexpr int32_t F_SOFT_CPU_EXCEEDED = 0x20;
    static constexpr int32_t F_HARD_CPU_EXCEEDED = 0x40;
    static constexpr int32_t F_TERMINATION_SENT = 0x100;
    // The machine's KILL, VACATE expression is true for the step (from the
    // poll's evaluation to its action).
    static constexpr int32_t F_KILL_EXPRESSION = 0x800;
    static constexpr int32_t F_VACATE_EXPRESSION = 0x1000;
    static constexpr int32_t F_STARTER_HAS_JOB = 0x2000;
    static constexpr int32_t F_RECOVERY = 0x4000;
    static constexpr int32_t F_RECONSTRUCTED = 0x8000;
    // The step is kept on the list of steps the node only relays for.
    static constexpr int32_t F_HIC_LIST = 0x10000;
    static constexpr int32_t F_SCHEDD_MOVED = 0x20000;
    // The soft wall-clock limit was passed to the starter: it is signalled
    // once a dispatch, whichever of the central manager's timer and this
    // node's own report ordered it first.
    static constexpr int32_t F_SOFT_WALL_CLOCK_SENT = 0x40000;

    // flags 0x8000 marks a step built for reconstruction.
    explicit StartdStep(int flags = 0);
    ~StartdStep() override;
    // The library's step factory in this daemon (Step::_allocFcn).
    static Step* createStartdStep() { return new StartdStep(); }

    int32_t nodeState() const { return node_state; }
    void change_state(int32_t state);

    // The record's context locks do nothing here: encoding the step's job
    // (into its status file, to the starter) must not wait for the lock
    // the caller holds.  The node's own lock is the step lock below.
    void contextLock() override {}
    void contextReadLock() override {}
    void contextUnLock() override {}
    void lockStep();
    void unlockStep();

    // ---- admission and start ----
    // 0 ready, 1 the job holds no status for this machine.
    int initialize();
    // 1 accepted, 2 ignored, -1 rejected, 0 the status file was not set up.
    // Called under the starter table's lock.  An order ignored because this
    // very dispatch of the step has already ended here sets ended_here.
    int accept_start_job_request(class StarterTable& table);
    // The order repeats a dispatch whose run ended on this node: the end is
    // in the terminated directory, to be reported again.
    bool ended_here = false;
    // The starter's pid; -1 no starter; 0 the start was undone.
    int start_job();
    void rejectJob(int code);
    // The caller holds the step lock.
    void doRejectJob(int code);
    static const char* rejectReason(int code);

    // ---- status ----
    // The status code of this machine's status (1 when none).
    int32_t statusCode();
    bool isTerminated();
    // Routes the current status to the job's scheduling daemon; a terminal
    // status also takes the step out of the table.  Caller holds the status
    // lock.
    void processStatus();
    // A report of the starter was decoded into this machine's status.
    void receive_status();
    void handle_state_change(int32_t code);
    // A silent end: codes 1, 2 become 12; 3, 4, 18 become 15.
    void validateStatus();
    void step_dies();
    // The step's starter ended with the wait status.
    void reaper(int status);
    Semaphore& statusLock() { return status_lock_; }

    // ---- orders ----
    // Sends sig to the step's starter (root for the call); nothing when no
    // starter runs.
    void kill_starter(int sig);
    // The caller holds no step lock: vacates the step with sig, or, when no
    // starter runs, reports it vacated.
    void vacate_order(int sig);
    // Checkpoint jobs do not run on this platform: always a vacate with
    // SIGUSR2.
    void ckpt_and_vacate_order();
    // The caller holds the step lock.  how 1: an ordinary end (SIGINT), any
    // other: abnormal (SIGQUIT); a step without a starter is rejected.
    void kill_job(int how);
    // The caller holds the step lock: the step's processes are stopped
    // (SIGUSR1 to the starter) or continued (SIGCONT).
    void suspend_order();
    void resume_order();
    // A step in STEP_KILLING for more than kForceKillSeconds gets SIGKILL
    // on its starter; 1 when it was forced.  The caller holds the step lock.
    static constexpr int32_t kForceKillSeconds = 240;
    int force_overdue_kill(int32_t now);
    // The poll's evaluation of the machine's KILL, VACATE, SUSPEND and
    // CONTINUE expressions for the step (the caller holds the step lock, a
    // starter runs and the step is not pending): 1 when the starter table
    // must kill or vacate it (F_KILL_EXPRESSION, F_VACATE_EXPRESSION).
    // Throws QwError when an expression cannot be evaluated.
    int evaluate_situation(StartdMachine* machine, int32_t now);
    // When the step's pending state was last checked with its schedd.
    int32_t pending_state_timer = 0;
    // Preemption: 0 when the step was stopped (or the order kept until the
    // step is ready), 1 when it was skipped.  The caller holds the step
    // lock.
    int preempt();
    // The result of a stop or a resume.
    enum rc_stop_resume { RC_OK = 0, RC_WINDOWS = 1, RC_PROCESSES = 2, RC_TERMINATED = 3 };
    // Stops the step's processes (process tracking where it is on; the
    // starter's freeze on the preempt order in any case) and its timers;
    // the argument is not used.
    rc_stop_resume stop(int);
    rc_stop_resume resume();
    void explainStopResumeRC(rc_stop_resume rc);
    // Freezes the step's processes through process tracking: 0, or -1.
    int suspend_job();
    // Process tracking lists the starter as stopped; takes the step lock.
    void update_stop();
    void stopErrorMail();
    void resumeErrorMail();
    // A checkpoint that goes with a preemption is not available here.
    int can_checkpoint_with_preemption(int) { return 2; }
    void checkpoint_done_with_preemption() {}
    // 0 when the step was continued (or a pending order dropped), 1 when
    // skipped.
    int unpreempt();
    // The type of the switch adapter serving the step (the adapter
    // stanza's adapter_type as a number); -1 while none serves it.  Once
    // known it is kept.
    int adapterType();
    // ---- switch tables ----
    // The step's switch tables on this machine (those of its start order
    // that name this machine), made on first use.
    std::vector<QwSwitchTable>& switchTables();
    bool step_has_switch_tables() { return !switchTables().empty(); }
    // Walks the step's switch tables with f, each with the machine's
    // switch adapter the table names (an adapter the machine lacks
    // handles no window); answers the calls made.
    int traverse_switch_tables(StepSwitchTableFunctor& f);
    // The windows the adapters picked for the tables' -1 windows go into
    // the step's own tables, so that its status file keeps them.
    void keepPickedWindows();
    // ---- wall-clock limits ----
    // On the step's primary node each wall-clock limit that is set has a
    // timer and a waiter thread; when the timer runs out the waiter reports
    // the limit to the central manager (90), whose relayed order ends or
    // warns the step (redline_cpu).  Calling it again arms nothing new.
    // A step rebuilt after a restart arms its timers for the time left.
    void setupWallClock();
    // The waiter thread: argv is the block {step, kind, timer, event}.
    static void waitForWallClock(int argc, char** argv);
    // Whether this node is the first machine of the step.
    bool isPrimaryNode() const;
    // The step's wall clock stops while the step is held (suspended,
    // preempted) and goes on when it is let go; the pause is kept in the
    // status file.  Each answers the seconds left of the hard limit when
    // the clock changed, else of the soft limit, else 0.  The caller holds
    // the step lock.
    int ignoreWallClock();
    int monitorWallClock();
    // Workload-manager class hooks: this platform has no such classes.
    int createRGXClass(int) { return -1; }
    int deleteRGXClass() { return -1; }
    // The wall-clock seconds the step has run by now: since its start, less
    // the time it was held.
    int64_t wallClockRun(int64_t now) const;
    // Moves the hard (inc_hard non-zero) and soft (inc_soft non-zero)
    // wall-clock limits by inc_sec seconds.
    void adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft);
    // A limit of the step was passed: the limit order goes to the starter
    // (78); a hard wall-clock limit also ends the step reported as 13.  The
    // caller holds the step lock.
    void redline_cpu(int type, const string& name, int64_t value, const QwLimit& limit);
    // A step rebuilt from a terminated status file has delivered its final
    // status: its files are removed.
    void reconstructed_delivered();
    void recover_starter();
    // Asks the step's starter (75) after a restart of the node daemon and
    // returns at once: the ask waits on the step's starter queue, and what
    // its answer leads to (the step's status sent on again, or a recovery
    // starter) runs on a thread of its own.
    void queueDeferredStatus();
    // A rebuilt step whose starter cannot be reached: it ends with status
    // 15 and its reason.
    void failedRecovery();

    // ---- files and the starter link ----
    // The step's status file in the execute directory ("job_status.<id>").
    string statusFilePath() const;
    string terminatedStatusFilePath() const;
    // Writes the step (its job) and the starter pid into the status file;
    // 1 when written.
    int saveToFile();
    void delete_files();
    void move_files();
    void finish();
    const string& starterUnixPath();
    // A connection to the starter's descriptor socket; -1 when it cannot
    // be reached.
    int contact_starter();
    // Hands the connection behind stream to the starter, announced by the
    // command word; the daemon's stream then reads its end.
    void pass_open_socket(QwStream& stream, int command);
    MachineQueue* unixStreamQueue();
    // Hands the queue to the caller (who releases it), leaving none.
    MachineQueue* takeStarterQueue();

    int32_t build_flags;
    // Read without the step lock (reports, counts, the table display):
    // atomic; written under the step lock.
    std::atomic<int32_t> node_state{STEP_NEW};
    std::atomic<int32_t> Flags{0};
    // The step's starter process; 0 before one is started.
    std::atomic<int32_t> starter_pid{0};
    int32_t last_vacate_signal = -1;
    int32_t last_kill = -1;
    // The key of the step's job; -1 when it has none.
    int32_t job_key = -1;
    // The state code of the step's status on this node (18: preempted).
    std::atomic<int32_t> status_code{1};
    std::atomic<int32_t> state_timer{0};
    int32_t start_time = 0;
    // What the last workload query saw of the step (under the step lock):
    // its CPU milliseconds and when (milliseconds since the epoch; 0 before
    // the first), and the most resident memory seen, in kilobytes.
    int64_t workload_cpu_ms = 0;
    int64_t workload_at_ms = 0;
    int64_t workload_rss_high_kb = 0;
    // When the wall clock was stopped (0: it runs) and the seconds it stood
    // still before (both under the step lock).
    int64_t wall_paused_at = 0;
    int64_t wall_paused_total = 0;
    int32_t owner_uid = -1;
    string owner_name;
    string step_class;
    int32_t initiators = 1;
    // This machine's status inside the step's list; not owned.
    Status* machine_status = nullptr;
    // A limit the node enforced: the end is reported as status 13.
    string limit_message;
    // The larger of the reported and the node's own figures of the job's
    // CPU time go into st (the record with the larger user time wins).
    void best_usage(Status& st) const;
    // The starter reports the machine's own seconds: its figures in st are
    // scaled by the machine's speed, as the node's are.
    void scale_reported_usage(Status& st);

    // ---- usage records and accounting events ----
    // The usage of this dispatch: the figures the node collects from the
    // step's process tree (they never go down, and stay as they were once
    // a termination was ordered, F_TERMINATION_SENT) and the step's
    // accounting events.  Under the step lock.
    DispatchUsage& dispatchUsage() { return *dispatch_usage_; }
    const DispatchUsage& dispatchUsage() const { return *dispatch_usage_; }
    // The figures kept at a kill, vacate or limit order; null before one.
    const DispatchUsage* savedUsage() const { return saved_usage_; }
    // A refresh with the figures collected (null: none); kind 1 (this step)
    // or 2 (every step) also records the event name, kind 0 (a plain
    // refresh) none.  The caller holds the step lock.
    void update_usage(int kind, const string& name, const Rusage* starter, const Rusage* job);
    // Keeps a copy of the current figures (kill, vacate and limit orders);
    // 0.
    int save_usage();
    // At the step's end: the figures with the largest job user time among
    // the current, the saved and the starter-reported ones become the
    // current figures and go into this machine's status (a tie keeps the
    // current ones).  The caller holds the step lock.
    void set_best_usage();
    // Records the step's final event, named after its status.
    void last_acct_event();
    static std::string last_event_name(int32_t state);
    // The job's CPU seconds for its limits: user plus system seconds, one
    // more when the microseconds add up to a second, plus its checkpoint
    // seconds.
    int64_t job_cpu_seconds() const;
    // A copy of this machine's status that carries a copy of the dispatch
    // usage, with one reference for the caller; null when the step has no
    // status here.  The caller holds the step lock.
    Status* status_with_usage() const;
    // Writes this machine's status with the node's figures and the
    // dispatch usage into the step's usage file ("job_usage.<id>"); 1 when
    // written.
    int writeUsageFile();
    string usageFilePath() const;
    // A step rebuilt from its status file takes its usage back from the
    // usage file at path (its figures and accounting events); 1 when read,
    // 0 when there is none or it cannot be read (the usage starts afresh).
    int readUsageFile(const string& path);
    // Checks the step-wide CPU limit, hard then soft, against the usage;
    // each fires once.  The caller holds the step lock.
    void job_limit_check();
    // A preempt order that came before the step was ready.
    int32_t pending_preempt = 0;
    // The step's processes were stopped by a preempt order.
    bool stopped = false;
    // The last stop left the adapter windows as they were.
    int32_t windows_kept = 1;
    // The stop found the step being ended and left its processes running.
    int32_t deferred_stop = 0;
    rc_stop_resume stop_rc = RC_OK;
    rc_stop_resume resume_rc = RC_OK;
    int32_t stop_count = 0;
    int32_t running_reports = 0;
    // The cached adapter type (-1 not known) and the adapter (not owned).
    int32_t adapter_type = -1;
    NodeSwitchAdapter* switch_adapter = nullptr;
    // Stops the processes of a step whose stop was deferred (process
    // tracking's stopped state, then suspend_job); the deferred mark goes
    // once both succeeded.  Answers 0.
    int stopStepProcesses();
    // The admission reserved a unit of the CPU affinity table for it.
    bool cpu_reserved = false;
    // A purge command took over the step's reports: its host and port.
    string purge_host;
    int32_t purge_port = 0;
    // The starter was started by an earlier run of the daemon: its end is
    // not reaped here but seen by a probe.
    bool adopted = false;

    // ---- the master virtual address ----
    // Whether the step has a master virtual address to set up: a parallel
    // checkpoint-grid step that is not MPICH and names one.
    bool wantsVirtualMaster();
    // Records the master virtual address as an extra address of the
    // launcher's host and, on the launcher's own node, adds it to the host
    // (platform/vipaddr).  Empty when done, else the 2512-020 text of the
    // failure.
    std::string setupVirtualMaster();
    // Takes the address away again; failures are logged.
    void removeVirtualMaster();
    // The host of the step's parallel launcher: the one the central manager
    // named, else, as it names one, the submitting host of an interactive
    // job or the first machine of the step (the scheduling daemon's start
    // order does not carry the central manager's launcher).
    string launcherHost();
    // The address was set up for this step (at its start, or found again by
    // the recovery).
    bool master_vip_set = false;
    // Counts the terminal statuses sent on (processStatus): an ask of the
    // starter made before the count changed finds the step's end reported.
    std::atomic<int32_t> ends_reported{0};

    // ---- the node tree ----
    // The collection of the subtree's status and accounting reports.
    HierarchicalCollection hier;
    // The checkpoint time limits settled when a checkpoint order was taken
    // and the step's checkpoint timing (under the step lock).
    CheckpointLimits ckpt_limits;
    // ---- checkpoint timing (StartdCkptTimers.cpp) ----
    // On the primary node only.  The interval (checkpoint = interval
    // steps): the next, doubled interval started; taken off its queue;
    // moved aside with the rest kept, and back.  The checkpoint time
    // limits while a checkpoint runs: started; moved aside and back (or
    // started when they never were); stopped, the limits taken again from
    // the step's settings.  The caller holds the step lock.
    void startCkptInterval();
    void stopCkptInterval();
    void suspendCkptInterval();
    void resumeCkptInterval();
    void startCkptTimers();
    void suspendCkptTimers();
    void resumeCkptTimers();
    void stopCkptTimers();

    // The wall-clock timers and their events (null until armed).  Their
    // waiter threads own and free them once the step posts 1 on the event
    // as it goes away.
    Timer* _soft_wall_clock_timer = nullptr;
    Timer* _hard_wall_clock_timer = nullptr;
    Event* soft_wall_clock_event_ = nullptr;
    Event* hard_wall_clock_event_ = nullptr;

private:
    // The caller holds the step lock: it is given up while the status is
    // reported (under the status lock) and an early poll asked for.
    void report_with_step_unlocked();
    // Signals the starter and enters state, or logs idle when none runs.
    void hold_order(const char* called, const char* idle, int sig, int32_t state);
    DispatchUsage* dispatch_usage_;
    DispatchUsage* saved_usage_ = nullptr;
    Semaphore status_lock_;
    string starter_path_;
    MachineQueue* starter_queue_ = nullptr;
    void make_switch_tables();
    // This machine's switch tables, once made.
    std::vector<QwSwitchTable> switch_tables_;
    // For each of them, its entry among the step's tables.
    std::vector<std::size_t> switch_table_sources_;
    std::once_flag switch_tables_made_;
    // Stand-ins of the adapters a table names that the machine lacks.
    std::vector<std::unique_ptr<NodeSwitchAdapter>> absent_adapters_;
};

// A function object the starter table calls on every step it holds; a
// result of 0 ends the walk.
class StepFunctor {
public:
    virtual ~StepFunctor() = default;
    virtual int operator()(StartdStep* step) = 0;
};

// Takes (get) or drops (release) a reference on the step's job, traced
// "%s: Step %s reference count incremented to %d" (or decremented) under
// D_LOCKING; a null step or a step without a job traces "%s: Attempt to
// get (release) a reference on a NULL step or a step with a NULL job at
// line %d" instead.
void step_job_get_ref(StartdStep* step, const char* who, int line);
void step_job_rel_ref(StartdStep* step, const char* who, int line);
