// The central manager's state: the records, the step, class and timed
// queues, the pending reports, the machine side and the scheduler, with
// the operations on them.  It is one plain object that knows nothing of
// the daemon around it: the daemon's process object (cm, CentralManager.h)
// derives from it, and a trace replay or a test may make one of its own.
// What it sends goes through the outbound interface (Outbound.h); its time
// comes from the library's clock (CmClock.h).
//
// Whoever builds a state wires it: the daemon's process object at start-up,
// the trace replay, a test's fixture.  Each state has its own ports (the
// scheduler, the start coordinator, the machines' events, the step reports'
// operations, fair share, the reservation book, the torus), and its timers
// and timed queues act on it; the policies and the state's free functions
// take the state they work on as an argument.  Each state works in its own
// record environment (env(): the job, class, user and group records, the
// machine numbering and machine index, the answers to the records), which
// its records reach through their owner; whoever builds the state passes
// it.  cmState::thecm is the daemon's state, which
// only the daemon names (cm::thecm).
//
// Lock order (a thread takes them in this order, never the other way):
// "serverpath", "Update Queues", machine synchronisation (MachineSync), a
// machine's lock, a step's lock.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// cmStep.h comes first: the step indexes declared by the machine record
// must see the complete step type, or they would not count references.
#include "model/RecordEnv.h"
#include "model/RecordMakers.h"
#include "model/cmStep.h"
#include "state/IntervalTimers.h"
#include "state/PendingUpdates.h"
#include "model/JobKeys.h"
#include "model/StepTree.h"
#include "state/Queues.h"
#include "state/ReservationJournal.h"
#include "model/cmJob.h"
#include "model/cmMachine.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "index/BTreeManager.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/VirtualSpaces.h"
#include "stream/Vector.h"

class ClassRec;
class RunClassRec;
class StepTree;
class Context;
class EXPR;
class GroupRec;
class Machine;
class QwCluster;
class ScanSteps;
class PartitionManager;
class TorusScheduling;
class FairSharePort;
class TimerClock;
class Configuration;
class ReservationBook;
class RecordQueries;
class StartCoordinator;
class MachineEvents;
class Reservation;
class SchedulerMaker;
class SchedulerPort;
class TopDog;
class UserCommand;
class UserRec;
class cmJob;
class cmMachine;
class cmStep;


// When a requested dispatch cycle comes (cmState::request_cycle).
enum class CycleRequest {
    // Marked only (cycle_requested): the negotiator thread's next tap
    // turns the mark into a cycle.  For work done where an immediate post
    // would start a cycle before the caller is through.
    mark,
    // Marked and the negotiator thread tapped at once: the cycle is posted
    // while there is a cycle delay, else the pending work is applied here.
    tap,
    // The dispatch event posted at once while there is a cycle delay
    // (cycle_delay() of at least 1); below 1 nothing is posted.
    post,
    // The dispatch event posted at once, whatever the delay.
    force,
};

class cmOutbound;

class cmState {
public:
    // env: the records' environment of this state (its job, class, user and
    // group records, machine numbering and index), which outlives it.
    // clock: the clock of the state's time, which outlives it; null (the
    // daemon's) for the process's, Timer::clock().
    explicit cmState(RecordEnv& env, TimerClock* clock = nullptr);
    virtual ~cmState();
    RecordEnv& env() const { return env_; }
    // The clock of the state's time, null for the process's.  Whoever runs
    // the state's work on a thread beside another state binds it there
    // (TimerClock::Use), as the state's record makers; every reading of the
    // time the engine makes on that thread (cmclock) is then the state's.
    // The state's interval timers and timed queues run on the process's
    // clock, their own threads binding none: a replay's queues thus never
    // take a record on their own threads, only when the replay runs them.
    TimerClock* clock() const { return clock_; }
    // The virtual spaces of the state's scheduling passes: a descriptor of
    // the state's own, which whoever runs the state's passes on a thread
    // binds there for the run (VirtualSpaces::Use); the daemon's state
    // takes the process's instead (use_process_spaces), the one that every
    // thread binding none reads.
    VirtualSpaces& spaces() const { return *spaces_; }
    // Stops every interval timer and timed queue of the state and waits for
    // a run under way to end; the most derived destructor calls it first.
    void stop_timers();
    cmState(const cmState&) = delete;
    cmState& operator=(const cmState&) = delete;

    static cmState* thecm;

    // The configuration lock.  A re-read changes the cluster record and the
    // stanza records in place while it holds the process's "Configuration"
    // lock exclusively; the threads of the central manager's own that read
    // them (a machine's local queue, the interval timers) hold it shared
    // meanwhile, as the framework's threads do while they serve a request.
    // The plain state has no such lock (nothing re-reads beside it); the
    // daemon's process object takes its own.  Use ConfigurationShare.
    virtual void share_configuration(const char* /*who*/) {}
    virtual void leave_configuration(const char* /*who*/) {}

    // ---- what the state asks of its neighbours ----
    // A test's own state may stand in for any of these.
    //
    // Lets the active scheduler file the step again in the wall-clock
    // queues after its state changed (Scheduler::manage_wallclockqueue);
    // nothing without a scheduler or while the outbound side sends no
    // step-limit orders (cmOutbound::sends_step_limits).
    virtual void manage_wallclock(cmStep* step);
    // Moves a step that a max-queued or max-idle limit held back from the
    // not-queued queues into the queues (addmax_step); answers 1 when the
    // step is queued afterwards.  The caller holds "Update Queues".
    virtual int readmit_held_back(cmStep* step);
    // Starts the thread that applies a machine's server-path change
    // (cmMachine::start_update_serverpath); answers the thread start's code,
    // -99 when no thread will apply it.
    virtual int serverpath_thread_start(cmMachine* machine);

    // Takes an assigned step off the assigned queue (giving back its
    // machines), files it again and stamps it for a new look; under the
    // step's lock.  The caller holds "Update Queues".
    void refile_assigned(cmStep* s);

    // A step's wall-clock limit was reached, found by the state's own
    // wall-clock queues or reported by the step's node daemon: a soft limit
    // is marked signalled, and the limit order (HARD_WALL_CLOCK or
    // SOFT_WALL_CLOCK) goes to the step's first machine; "<who>: Sent
    // StepLimitOutboundTransaction ..." when it went.  Answers what the
    // outbound side answered.  The caller holds the step's lock where it
    // needs one.
    static constexpr int32_t HARD_WALL_CLOCK = 2;
    static constexpr int32_t SOFT_WALL_CLOCK = 3;
    int step_limit_reached(cmStep* step, int32_t limit_type, const char* who);

    // The makers of the records the library creates for this state (a
    // decoder's jobs, steps and machines): each is numbered and kept in this
    // state's environment, and the machines the decoders look up by name
    // are the environment's index's.  Whoever builds the state puts them in
    // force: the daemon installs them for every thread of the process
    // (RecordMakers::install), the replay and tests bind them on the threads
    // that work for the state (RecordMakers::Use), so that making another
    // state changes nothing for this one.  The state takes them out when it
    // goes, if they are the installed ones.
    RecordMakers& record_makers() const { return *record_makers_; }

    // One machine-monitoring pass; interval (seconds) is the staleness
    // threshold (IntervalTimers.cpp).
    void monitor_machines(int interval);
    // Offers every step of the queues (the machines' running and pending
    // steps, the class queues, the deferred, hold and completed queues) to
    // the filter and appends each one it accepts to list with a reference.
    // Takes "Update Queues" itself (StepScans.cpp).
    void scan_steps(Vector<cmStep*>* list, ScanSteps* filter);
    // Every step of the scheduling daemon's step index (under its lock)
    // that the filter accepts, each with a reference.  The collectors for
    // a user's request are the daemon's (CentralManager.h).
    void scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter);

    // ---- machine walks and waiting-queue positions (QueueReports.cpp) ----
    // Calls fn(machine, arg) on every machine of the current configuration
    // that was heard from, in name order, each under its lock held shared;
    // a result of 0 ends the walk.  Answers the last result, 1 when fn was
    // not called.
    int send_status(int (*fn)(cmMachine*, void*), void* arg);
    // Calls fn(null, arg) once and answers its result.
    static int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
    // Renumbers the waiting queues whose dirty bits are set (1 the
    // system-preempted, 2 the global wait, 4 the fast-path queue), from 1
    // in queue order, and clears those bits.
    void update_queue_info();
    // Index-scan callback of update_queue_info: number and counter point at
    // int32_t values; the step gets both, the counter is raised by 1.
    static void set_queue_info(cmStep* step, void* number, void* counter);
    // Recomputes every step's system priority, taking each step out of the
    // priority-ordered indexes first and putting it back after, so that the
    // indexes stay in order.
    void reset_step_priorities();

    // ---- job keys ----
    int createJobKey();
    void recordJobKey(cmStep* step);
    void getJobKey(cmStep* step);
    JobKeys& jobKeys() { return job_keys; }

    // The active scheduler's type (Scheduler::BACKFILL, Scheduler::API, 0):
    // the scheduler's own, else the type the record environment was given
    // (a state that has no scheduler object).
    int scheduler_type() const;
    // The start coordinator while the backfill scheduler is active; null
    // otherwise or when none is installed.
    StartCoordinator* backfill_coordinator() const;
    // Whether the scheduler object is the backfill scheduler.
    bool backfill_active() const;

    // ---- cycles and pending work ----
    // The longest wait between cycles: the cluster's Max_CM_cycle_delay,
    // else the state's.  Below 1 a cycle runs only when one is posted.
    int32_t cycle_delay() const;
    // The one way to ask for a dispatch cycle.  With who, it logs "<who>
    // requests NEGOTIATOR CYCLE" (D_NEGOTIATE) first; how says when the
    // cycle comes (CycleRequest, above).
    void request_cycle(CycleRequest how, const char* who = nullptr);
    // Wakes the negotiator thread for a cycle (once: a post not yet taken
    // stands).
    void post_dispatch_event();
    // Turns a requested cycle into a post of the dispatch event, or, while
    // Max_CM_cycle_delay is below 1, applies the pending work here.
    void tapNegotiatorThread();
    // Applies new jobs and pending status updates under "Update Queues";
    // safe on a thread that already holds that lock.
    void processPendingWork();
    // Announces a new machine to the active scheduler.
    void incMachineIndex(cmMachine* m);
    // Files again, under "Update Queues", every step on the assigned queue
    // that holds the machine, which gives back what it holds there.
    void release_assigned(cmMachine* machine);
    // Enters the jobs of new_jobs_list: the active scheduler takes them in,
    // else they are entered and filed here (Intake.cpp).  Called with
    // "Update Queues" held.
    void enter_new_jobs();

    // Starts a placed step: Pending, dispatched now with a new job key, its
    // wall-clock end times set, filed on its new queues, and its start order
    // handed to the outbound side (Queues.cpp).  The caller holds
    // "Update Queues" and the step's write lock.
    void start_step(cmStep* step);

    // ---- the hold-and-defer cycle (HoldDefer.cpp) ----
    // One cycle: machines in server-path order take idle steps, first only
    // where the step prefers the machine, then anywhere it fits.  Takes
    // "serverpath" and "Update Queues" itself.
    void do_negotiations();
    // One pass (1 the preference pass, 0 the plain pass); answers 1 when a
    // machine found a step.  Machines whose load is to be raised are added
    // to changed.
    int negotiate_machs(Vector<cmMachine*>* changed, int pass);
    // The first step of steps (a class's idle queue, in dispatch order)
    // that fits the machine: 1 with pick the better of it and the earlier
    // pick; -1 when none fits and one was refused for a reason that can
    // pass by itself; 0 otherwise.
    int negotiate_steps(cmMachine* machine, RunClassRec* runclass, StepTree& steps, cmStep*& pick, int pass);
    // Gives the machine to the step; answers 1 when the step is to start now.
    int assign_step(cmMachine* machine, cmStep* step, Vector<cmMachine*>* changed);
    // The negotiation's adapter check: 0 when the machine's adapters
    // cannot serve every adapter requirement of the step (for its node),
    // else the least count an adapter answered.  level is not used.
    int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when, int level);
    // Raises each machine's adjusted load average (by its increment, 1 when
    // increments is null) and files it again in the server path.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* increments);
    // Who is told of each placement and refusal (the trace replay); null:
    // nobody.
    class DispatchListener* dispatch_listener = nullptr;
    // The pass now running (told to the listener).
    int machine_pass_ = 0;

    // ---- pending status updates (PendingUpdates.cpp) ----
    // The operation of each step report, installed by whoever builds the
    // state (install_report_handlers); a report with none is logged.
    StatusUpdateHandlers status_update_handlers;
    void pendingStatusUpdate(cmStep* step, AllCommands code);
    int pendingStatusUpdates();
    int pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& codes);
    int processPendingStatusUpdates();
    void processPendingStatusUpdate(cmStep* step, AllCommands code);

    // ---- step state queues (Queues.cpp) ----
    void enqueue_step(cmStep* step);
    void enqueue_step_idle(cmStep* step);
    int enqueue_step_running(cmStep* step);
    int enqueue_step_completed(cmStep* step, int nested);
    void enqueue_step_terminated(cmStep* step);
    void dequeue_step(cmStep* step);
    void check_maxrunning(cmStep* step);
    void addmax_step(cmStep* step);
    void unqueue_step(cmStep* step);
    void swap_key(cmStep* a, cmStep* b);
    int enqueue_hold(cmStep* step);
    int enqueue_minimum(cmStep* step);
    int enqueue_completed(cmStep* step);
    int dequeue_hold(cmStep* step);
    int dequeue_minimum(cmStep* step);
    int dequeue_completed(cmStep* step);
    void enqueue_globalwait(cmStep* step);
    void enqueue_fastpath(cmStep* step);
    void dequeue_globalwait(cmStep* step);
    void dequeue_fastpath(cmStep* step);
    void enqueue_userpreempted(cmStep* step);
    void enqueue_systempreempted(cmStep* step);
    int dequeue_userpreempted(cmStep* step);
    int dequeue_systempreempted(cmStep* step);
    void enqueue_step_preempted(cmStep* step);
    void enqueue_step_user_preempted(cmStep* step);
    void enqueue_step_system_preempted(cmStep* step);
    void dequeue_preempted(cmStep* step);
    int pendingPreempt();
    // The hold, minimum-servers and completed queues (plain step trees,
    // guarded by "Update Queues").
    // The open intake pass of the user queues (UserKeyPass, state/UserQueues.h),
    // used under "Update Queues" only.
    struct KeyPass {
        bool open = false;
        std::vector<AuxClassRec*> waiting;
    } key_pass;
    StepTree holdpath{step_compare};
    StepTree minimumpath{step_compare};
    StepTree completedpath{step_compare};
    // Marks an idle step for a new look by the next cycle (index-scan
    // callback; the third argument must be null).
    static void set_rescan_on(cmStep* step, void* skip, void* unused);
    // D_QUEUE dumps of the queues a step is filed on (its user, group and
    // class queues), and of every user and group class queue; they print
    // nothing when D_QUEUE is off and take no lock (QueueReports.cpp).
    static void show_queues(cmStep* step);
    void show_queues_usergroup();

    // The configuration the state works under, as its records' environment
    // holds it (RecordEnv::configuration), and its cluster record.
    Configuration& config() const;
    QwCluster* cluster() const;

    // Takes the scheduling settings of the cluster's configuration: the
    // cycle delays, the top-dog limit, the scheduler of SCHEDULER_TYPE (made
    // on the first call only), the rescan interval, the timed queues'
    // delays and the load-average increment, each invalid value replaced by
    // its default with a log line.
    void apply_scheduling_settings(const QwCluster& c);

    // ---- members, in declaration order ----
    int32_t start_time;
    int32_t rescan_interval;
    double loadavg_increment;
    std::atomic<int> cycle_requested;
    int32_t machine_count;
    UiList<cmMachine> machine_down_list;
    SchedulerPort* scheduler;
    // Makes the scheduler at the first configuration (the daemon's and the
    // replay's wiring install it); null: no scheduler is made.
    SchedulerMaker* scheduler_maker = nullptr;
    // The reservation book the step queues bind steps to; null: none.
    ReservationBook* reservation_book = nullptr;
    // The backfill scheduler's start coordinator and the machines' events
    // (machines/ServerPath.h), installed by whoever builds the state; null:
    // no start is coordinated, a silent machine stays as it is and no
    // server-path thread starts.
    StartCoordinator* start_coordinator = nullptr;
    MachineEvents* machine_events = nullptr;
    // What the state sends (its orders and mails), installed by whoever
    // builds it; null: the process's (set_outbound(), state/Outbound.h).
    cmOutbound* outbound_port = nullptr;
    cmOutbound& outbound() const;
    std::atomic<int32_t> Min_CM_cycle_delay;  // read by the negotiator thread
    std::atomic<int32_t> Max_CM_cycle_delay;
    double cumulative_dispatch_time;
    ShowThreadCount thread_count_timer;
    MonitorMachines monitor_timer;
    Rebalance rebalance_timer;
    CleanVxPartitions partition_cleanup_timer;
    // The fair-share save file the central manager keeps of its own, and
    // the timer that writes it; empty: none is kept.
    string fair_share_save_path;
    FairShareSave fair_share_save_timer;
    // Whether the start-up read of the reservation number file was made.
    bool reservation_numbers_read = false;
    bool reservation_journal_read = false;
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmStep, string> global_steppath;
    // The job index; it lives in the state's record environment
    // (env().jobpath), which the records reach through their job.
    BTreeManager<cmJob, string>& jobpath;
    InactiveQueue inactivequeue;
    RejectQueue rejectqueue;
    WallClockHardQueue wallclockhardqueue;
    WallClockSoftQueue wallclocksoftqueue;
    Vector<cmStep*> immediate_steps_list;
    Vector<cmJob*> new_jobs_list;
    Semaphore new_jobs_list_lock;
    Vector<cmMachine*> machine_table;
    BTreeManager<cmStep, string> userpreemptedpath;
    BTreeManager<cmStep, cmStep> systempreemptedpath;
    BTreeManager<cmStep, cmStep> marked_steppath;
    BTreeManager<cmStep, cmStep> globalwaitpath;
    BTreeManager<cmStep, cmStep> fastpath;
    std::atomic<bool> fastpath_arrived;
    SimpleVector<TopDog*> top_dogs;
    SimpleVector<TopDog*> query_top_dogs;
    int32_t max_top_dogs;
    int32_t dispatch_cycle_count;
    SimpleVector<cmStep*> pending_steps;
    SimpleVector<AllCommands> pending_commands;
    SimpleVector<cmStep*> fastpath_pending_steps;
    SimpleVector<AllCommands> fastpath_pending_commands;
    Semaphore pending_status_update_lock;
    BTreeManager<cmMachine, cmMachine> RESserverpath;
    BTreeManager<cmStep, cmStep> orphanpath;
    ReservationSetupQueue reservationsetupqueue;
    ReservationStartQueue reservationstartqueue;
    ReservationEndQueue reservationendqueue;
    ReservationRemoveQueue reservationremovequeue;
    // Fair share: the table whoever made the state installed (not owned;
    // null: none), registered in the record environment for the steps.
    FairSharePort* fair_share;
    // Installs the table (null: none) and registers it for the steps.
    void install_fair_share(FairSharePort* table);
    int32_t max_steps_running_per_machine;
    Semaphore update_queues_lock;
    Semaphore machine_number_lock;
    int32_t external_scheduler;
    AssignedQueue assignedqueue;
    DeferredQueue deferredqueue;
    Event dispatch_event;
    JobKeys job_keys;
    void* vx_manager;
    void* vx_machine;
    void* vx_query_machine;
    PartitionManager* vx_part_manager;
    // The torus part of the backfill scheduler (null: the torus is not
    // scheduled).
    TorusScheduling* vx_scheduling = nullptr;
    void* bridge_log_pipe;
    void* bridge_log_write_end;
    void* bridge_log_stream;
    int32_t bridge_log_descriptor;
    // The torus set-up of the parameters was done.
    bool torus_setup_done = false;
    int32_t queue_dirty_flags;
    Semaphore queue_dirty_flags_lock;
    std::atomic<bool> fastpath_interrupts_allowed;
    std::atomic<bool> fastpath_interrupted;
    std::atomic<bool> negotiator_quit{false};
    // The active reservations by start time, and every reservation by its
    // identifier (the index whose lock is traced as
    // "global_reservation_path.lock").  Each holds a reference on its
    // reservations.
    BTreeManager<cmReservation, cmReservation> active_reservation_path{reservation_start_time_compare};
    BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare};

    // Reservation numbering ("host.N.r").  The number given to a make
    // request that leaves it to the central manager lies above every number
    // of the host in global_reservation_path and every number the host was
    // given or had there before: an identifier is never given twice, also
    // after its reservation has left the index.  Answers 0 when the host's
    // numbers are used up, -1 when the number file (below) cannot be
    // written: a number is given only once it is on disk.
    int32_t next_reservation_number(const string& host);
    // Keeps the number of a reservation that leaves global_reservation_path
    // from being given again.
    void retire_reservation_id(const string& host, const string& id);
    // Keeps the numbers over a restart in the file path (ReservationNumberFile.h):
    // the numbers it holds are taken, and every change is written to it.
    // A damaged file is reported, moved aside to "<path>.damaged" and not
    // used.  Answers false (and keeps the numbers in memory only) when
    // the file cannot be written.
    bool keep_reservation_numbers_in(const string& path);
    // The reservation number of id when it is host's ("host.N.r" with N
    // decimal and positive), else 0.
    static int64_t reservation_number_of(const string& host, const string& id);
    // The highest number each host was given or had in the index, and the
    // file that keeps them (empty: none), both under the lock.
    std::mutex reservation_numbers_lock;
    std::map<std::string, int64_t> reservation_numbers;
    std::string reservation_numbers_path;

    // The journal of the reservations (ReservationJournal.h), opened at
    // start-up when SPOOL is set.  journal_reservation writes r's record
    // (as the wire carries it) and syncs it: true once it is on disk, or
    // when no journal is kept; a failure is logged and counted.
    // journal_reservation_end writes the end of one that its scheduling
    // daemon has removed.
    // The users an administrator favoured, kept in SPOOL's
    // "favoured_users" (FavouredUsers.h) over a restart: read at start-up,
    // written at each change under "Update Queues".
    std::set<std::string> favoured_users;
    std::string favoured_users_path;
    bool favoured_users_read = false;
    // Marks the favoured users of the file as such (start-up).
    void read_favoured_users_in(const std::string& path);
    // Writes the set: true once on disk (or when no file is kept).
    bool save_favoured_users_now();

    ReservationJournal reservation_journal;
    bool journal_reservation(cmReservation* r);
    void journal_reservation_end(const string& id);
    std::atomic<int> reservation_journal_failures{0};
    // The reservations whose cancellation or end the journal held at
    // start-up and whose removal their scheduling daemon has not yet
    // acknowledged: a copy of one sent back is never taken again.
    void note_ended_reservation(const string& id);
    bool is_ended_reservation(const string& id);
    void forget_ended_reservation(const string& id);
    // The bindings of steps the journal's reservations list, for steps
    // that come back from their scheduling daemon without their binding
    // (the daemon did not hear of it before the central manager stopped):
    // taken once, when the step is queued.
    void note_journaled_binding(const string& step, const string& reservation);
    string take_journaled_binding(const string& step);
    std::mutex reservation_memory_lock;
    std::set<std::string> ended_reservations;
    std::map<std::string, std::string> journaled_bindings;
    std::atomic<bool> any_journaled_binding{false};

    // The daemon's state works in the process's virtual spaces.
    void use_process_spaces() { spaces_ = process_virtual_spaces(); }

    // The records' environment of this state.
    RecordEnv& env_;
    // The clock of the state's time (null: the process's).
    TimerClock* const clock_;
    // The state's own virtual spaces, and those it works in (spaces()).
    VirtualSpaces own_spaces_;
    VirtualSpaces* spaces_ = &own_spaces_;
    // The answers to the records' questions this state installed in its
    // record environment.
    std::unique_ptr<RecordQueries> record_queries_;
    std::unique_ptr<RecordMakers> record_makers_;

    // The parsed default expressions supplied when the configuration gives
    // none (owned here).
    EXPR* machprio_expr;
    // The step priority expression in force: the configured one, or the
    // default (owned here), with the configured text it was read from
    // (empty for the default).  One it replaces may still be read by a
    // step on another thread and is kept until the daemon ends.
    EXPR* sysprio_expr;
};

// Told of the hold-and-defer cycle's decisions as they are made.
class DispatchListener {
public:
    virtual ~DispatchListener() = default;
    // The machine was given to the step in the pass.
    virtual void assigned(cmStep* step, cmMachine* machine, int pass) = 0;
    // The machine did not take the step, for the reason (one line of text).
    virtual void refused(cmStep* step, cmMachine* machine, const char* reason) = 0;
};

// The "serverpath" and "Update Queues" locks, taken exclusively and
// released with their traces; where names the calling function.
void lock_serverpath(cmState& c, const char* where);
void unlock_serverpath(cmState& c, const char* where);
void lock_queues(cmState& c, const char* where);
void unlock_queues(cmState& c, const char* where);
// Whether the calling thread holds "Update Queues" through lock_queues.
bool queues_held_by_this_thread();

// Copies a timed queue's records into a SimpleVector<Context*>, each with a
// reference (TimeDelayQueue::scan callback; the third argument must be
// null).  Answers the append's result.
int insert_context(Context* record, void* vector, void* extra);

// Holds the state's configuration lock shared for its scope (nothing for a
// null state).  The configuration lock comes before the control lock: a
// thread that holds the control lock gives it up while it waits for the
// configuration lock and takes it again after.
class ConfigurationShare {
public:
    ConfigurationShare(cmState* state, const char* who);
    ~ConfigurationShare();
    ConfigurationShare(const ConfigurationShare&) = delete;
    ConfigurationShare& operator=(const ConfigurationShare&) = delete;

private:
    cmState* state_;
    const char* who_;
};

