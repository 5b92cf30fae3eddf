// The node's table of active job steps and their starters.
//
// It holds the node-wide state: the drain, flush and suspend marks that the
// machine record advertises, the counts that shutdown waits for, the list of
// active steps with the lookups over it, and the pool of prestarted
// starters.  A step enters through addEntry (a start order) or insertStep
// (a step rebuilt after a restart) and leaves through removeEntry once its
// final status was sent.
//
// Admission: a start order is admitted, its refusal decided and its
// starters counted in one hold of the table, before it is answered.  The
// table also runs the reaper, the status timer's check, verifySteps (the
// node's verification 50: each running step's status sent again to its
// scheduling daemon, a step that daemon no longer runs here removed, a tree
// collection stalled for more than 30 s sent on), the limit and accounting
// passes and events, the forced kill of a step killing for more than 240 s,
// and the hand-over of a program's connection to its starter (76, 130, 167)
// over the starter's descriptor socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/ProcessTable.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class QwStream;
class StartdStep;
class StartdPerfData;
class StepFunctor;
class StarterProcess;

class StarterTable {
public:
    // Node-wide flags.
    static constexpr int32_t FLUSHED = 0x100;
    static constexpr int32_t DRAINED = 0x200;
    static constexpr int32_t SUSPENDED = 0x400;
    static constexpr int32_t DRAINED_SWITCH_TABLE = 0x2000;

    // Values posted on the prestarter event.
    static constexpr int POST_RECONFIG = 1;
    static constexpr int POST_UPDATE = 2;
    static constexpr int POST_KILL = 3;

    StarterTable();
    ~StarterTable();
    StarterTable(const StarterTable&) = delete;
    StarterTable& operator=(const StarterTable&) = delete;

    // drain_type 0: an administrator's (or the node's own) drain; 1: a
    // switch-table error, which also marks the adapter error.
    void drain(int drain_type);
    void flush();
    void suspend();
    void resume();
    void vacateAll();
    // With the backfill scheduler a preempted step's starters are given
    // back to the run policy's count of starters in use, and taken again
    // when it runs again.
    void preemptEntry(StartdStep* step);
    void unpreemptEntry(StartdStep* step);
    // Vacates every step that is not being ended already; answers how many.
    int endStepsGivenUp();
    void kill_starters(int sig);
    // Waits (at most 60 s) for the active starters to end; while it waits
    // the caller's hold of shutdown_lock is given up and taken back.
    void active_starters_wait();
    void cleanPrestarters();
    // Starts the thread that keeps the prestarted starters; answers the
    // thread start's result (negative: no thread).
    int startPrestartersThread();

    // Looks the step up and kills its job with how.
    void terminate_job(int how, string& stepId);
    // Vacates the step with SIGTSTP.
    void vacate_order(StartdStep* step);
    void verifySteps();
    int reconstruct_step(char* fileName);

    // Enters a step unless shutdown has begun; the table takes a reference
    // on the step's job (a step without a job is not entered).  1 when
    // entered, 0 otherwise.
    int insertStep(StartdStep* step);
    // Enters a started step: 1, or -2 when refused (the step is rejected:
    // 14 a duplicate job key, 6 no starter left under MAX_STARTERS).
    int addEntry(StartdStep* step);
    // Under the BACKFILL and API schedulers the step's switch tables are
    // loaded (and under API its wall-clock limits set up): 0, or the
    // rejection reason 10 when the load failed.
    int loadSwitchTables(StartdStep* step);
    // addEntry's admission alone: the refusal is decided and the step's
    // starters counted in one hold of the table, so start orders are
    // admitted in the order they come.  0 when entered, else the refusal
    // (14, 6) for the caller to reject the step with.
    int admit(StartdStep* step);
    // Takes an admitted step out as if it never came (its start order's
    // answer did not go through): no files move, nothing is reported.
    void withdraw(StartdStep* step);
    // Takes a finished step out of the table and moves its files to the
    // terminated directory.
    void removeEntry(StartdStep* step);
    // 0 started, else the reject code used.
    int start_job_request(StartdStep* step);
    int startdStateOk();
    int jobStarts(StartdStep* step);
    // A starter ended with the wait status (its reaper thread); stepId is
    // the step it was spawned or assigned for (empty for an idle
    // prestarted starter).
    void reaper(int pid, int status, const string& stepId);
    // The admission of a start order under the table's lock
    // (StartdStep::accept_start_job_request).
    int accept(StartdStep* step);
    // The step of that id; the caller holds the table's lock.
    StartdStep* findLocked(const string& stepId);
    // Takes an announced prestarted starter, or null.
    StarterProcess* getAvailableStarterProcess();
    bool removeStarterProcess(int pid);
    void updatePrestarters(int code);
    int prestartedCount();
    // A starter of step ended (its step's end was reported, or it died): it
    // is no longer counted, unless the step never had a starter.  During
    // shutdown the last one to go ends the shutdown's wait.
    void decrShutdownActiveCount(StartdStep* step);
    int shutdownActiveCount() const { return shutdown_active_count_.load(); }
    // Number of steps in the table.
    int size();

    // Lookups take a reference on the step's job, which the caller releases
    // (step_job_rel_ref); null when absent.
    StartdStep* getEntry(const string& stepId);
    StartdStep* getEntry(int starterPid);
    StartdStep* getHicEntry(const string& stepId);
    // The Hic list: steps rebuilt from their terminated status files that
    // go on reporting up the node tree.  Each holds a reference on its job
    // while listed.  addHicEntry answers 1; removeHicEntry unlinks that
    // step (when listed) and drops its reference.
    int addHicEntry(StartdStep* step);
    void removeHicEntry(StartdStep* step);

    void receive_status(StartdStep* step);
    void job_usage(int mode, char* event);
    void makeAvailable(int starterPid);
    // Passes the connection to a step's starter; -8 for an unknown step
    // (the rest of the request is skipped).
    int pass_open_socket(QwStream& stream, string& stepId, int command);
    void incrShutdownActiveCount();
    void evaluate_situation();
    void resumeStartdOnAdapterRecovery();
    void display_table();
    // Calls f on every step held now (each with a reference on its job for
    // the call, outside the table's lock) until f answers 0.
    void traverse(StepFunctor& f);

    // SIGKILLs what a dead starter left: its children in the last snapshot
    // of the processes (at most capacity of them).
    void kill_left_behind(int starterPid, int capacity);
    ProcessTable& processTable() { return process_table_; }

    // Refreshes the CPU usage of the steps from their processes, recording
    // an event of kind 1 or 2 named name on each step with a starter (kind
    // 0: none); -1 when the processes could not be read.  No step lock is
    // held by the caller.
    int calc_job_usage(const std::vector<StartdStep*>& steps, int kind = 0, const string& name = string());
    // An accounting event of one step (preempt, resume): with accounting
    // on its figures are refreshed and kept with the event, else the event
    // is kept without figures.  0, or -1 when the refresh failed.
    int recordAcctingEvent(StartdStep* step, const string& name);
    // The workload statistics of the step of that id on this machine, from
    // a fresh snapshot of the processes: RGX_STAT_OK with out filled, or
    // RGX_STAT_NOT_RUNNING when the step is not held here, has no starter
    // or is not running (RgxStat.h).
    int workload(const string& stepId, struct RgxStat& out);
    // Held by a preempt or resume order, direct or down the node tree,
    // from its stop or resume of the step to its accounting event: each
    // order runs in a transaction thread of its own, and the events are
    // recorded in the order the orders were carried out.
    std::mutex& preemptionOrderLock() { return preemption_order_lock_; }
    // The periodic work of the accounting, status and limit timers.
    void acct_totals();
    // The status timer's check: a step whose collection of its subtree's
    // status has waited more than kHierarchicalStatusWait seconds since
    // its last report sends what it holds straight to the scheduling
    // daemon (sendHierarchicalStatus forced).
    static constexpr int32_t kHierarchicalStatusWait = 30;
    void checkStatusUpdates();
    void check_job_limits();

    // Stores the counts of the steps held now: running, starting,
    // suspended, and those with a starter process.
    void setCurrentJobCounts(StartdPerfData& perf);

    // Overrides the machine's state text with "Suspend", "Flush" or "Drain"
    // when the node is in that state; otherwise leaves it.
    void getGlobalStateInfo(string& state);

    int32_t flags() const { return flags_.load(); }
    int activeStarters() const { return active_starters_.load(); }

    Event& prestarterEvent() { return prestarter_event_; }
    Semaphore& hicLock() { return hic_lock_; }

private:
    std::mutex preemption_order_lock_;
    void held_steps(std::vector<StartdStep*>& held, const char* who);
    void order_started_steps(const std::vector<StartdStep*>& held, void (StartdStep::*order)(), const char* who);
    static void prestarter_thread(void* self);
    // The steps held now, each with a reference on its job.
    std::vector<StartdStep*> held_steps(const char* who);
    // The pids of the starters of the steps held now, and of extra: the
    // processes a snapshot reads, so that every starter's tree is in each.
    std::vector<int> starter_pids(const std::vector<StartdStep*>& extra, const char* who);
    void add_starters_in_use(int n);
    void preemption_count(StartdStep* step, int sign, const char* who);
    // Takes step off the list of active steps; whether it was on it.
    bool take_out(StartdStep* step, const char* who);
    // Gives back the starters a step that leaves the table counted.
    void release_counts(StartdStep* step, const char* who);

    std::atomic<int32_t> flags_;
    std::atomic<int> active_starters_;
    std::atomic<int> shutdown_active_count_;
    // "shutdown_count_lock": orders the count's changes and their lines.
    std::mutex shutdown_count_lock_;
    // Posted when the last counted starter ends during shutdown.
    Event shutdown_wait_event_;
    Semaphore table_lock_;
    std::vector<StartdStep*> steps_;  // under table_lock_; a job reference each
    Semaphore hic_lock_;
    Semaphore hic_table_lock_;
    std::vector<StartdStep*> hic_steps_;  // under hic_table_lock_; a job reference each
    Event prestarter_event_;
    ProcessTable process_table_;
    // The prestarted starters spawned and not yet announced, and those
    // that announced themselves and wait for a step (plain pointers: each
    // belongs to its reaper thread).
    std::mutex pool_mutex_;
    std::vector<StarterProcess*> spawned_;
    std::vector<StarterProcess*> available_;
};

