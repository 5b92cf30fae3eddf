// The central manager's machine: the library's machine record plus the
// machine's number, its lock, the central manager's view of its load and
// priority, its step and run-class indexes, its resource counters and its
// reservations.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "model/StepTree.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "model/Adapter.h"
#include "model/AdapterUsage.h"
#include "model/Machine.h"
#include "model/RSet.h"
#include "thread/Semaphore.h"
#include "index/BTree.h"
#include "index/BTreeManager.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "stream/Vector.h"

class ClassRec;
class RunClassRec;
class cmStep;
class TopDog;
class cmReservation;
class QwStream;
class RSetUsage;
class cmState;
class Configuration;
class RecordEnv;

class cmMachine : public QwMachine {
public:
    // The slots of the scheduling daemon's step counts by state
    // (scheddJobCounts): one per state, the last for a state outside the
    // list (counted in the total only).
    static constexpr int SCHEDD_COUNT_SLOTS = Step::RESUME_PENDING + 2;

    // The machine flag word.
    enum : uint32_t {
        CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_AVAIL = 0x4,
        SERVERPATH_PENDING = 0x8,
        VERIFY_JOBS = 0x10,
        SEND_ALL_ACTIVE = 0x20,
        ON_SERVERPATH = 0x40,
        ASSIGNED = 0x80,
        NOT_VERIFIED = 0x100,
        HEARD_FROM = 0x200,
        MASTER_NODE_EXCLUSIVE = 0x400,
        FIRST_UPDATE_DONE = 0x1000,
        VERIFYING_JOBS = 0x2000,
        INITIATORS_UNACCOUNTED = 0x4000,
        VERIFY_DUE = 0x8000,
    };
    // The second flag word.
    // SCHEDD_STATE_HEARD: since this central manager started, the
    // scheduling daemon has given its state (an update, a reset, a job
    // batch) or has been taken down; until then its state code is only the
    // one a new record starts with.
    enum : uint32_t { BACKLEVEL_MAILED = 0x1, SCHEDD_STATE_HEARD = 0x2 };
    // The scheduling daemon's state code of a machine just made: down.
    static constexpr int32_t SCHEDD_STATE_DOWN = 7;
    // The codes of a scheduling daemon that takes no new jobs; it is up
    // all the same and its queued steps are scheduled.
    static constexpr int32_t SCHEDD_STATE_DRAINED = 1;
    static constexpr int32_t SCHEDD_STATE_DRAINING = 2;
    // Whether a reported state code leaves the scheduling daemon available:
    // 0, or drained or draining.
    static bool schedd_state_available(int32_t code) {
        return code == 0 || code == SCHEDD_STATE_DRAINED || code == SCHEDD_STATE_DRAINING;
    }

    // Numbers the machine (dense from 0 in the order of creation, never
    // reused) and enters it in the central manager's machine table.
    // env: the environment of the state the machine is numbered in (a
    // machine the library makes is made by that state's record makers).
    explicit cmMachine(RecordEnv& env);
    // The environment the machine was numbered in.
    RecordEnv& env() const { return *env_; }
    // The configuration the machine's state works under (its environment's;
    // for a machine in none, cmconfig::current()).
    Configuration& config() const;
    ~cmMachine() override;

    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override;
    // Names the machine and takes its consumable resources from its
    // machine stanza, so that a machine first heard of after the
    // configuration was read has them too (cmInit takes them again at
    // every configuration).
    void init(const string& name) override;
    void initAdapters() override;
    // A new vector with the identifiers of the reservations on the
    // machine's reservation path, for the caller to own.
    virtual Vector<string>* build_reservation_list();

    // Step lists.  The enqueue operations are called on the step's first
    // machine and answer 1 when the step was newly entered, 0 when it was
    // there already; every machine of the step gets it in machine_steppath
    // either way.  The dequeue operations answer 1 when the step was there.
    int enqueue_pending(cmStep* step);
    int enqueue_running(cmStep* step);
    int dequeue_pending(cmStep* step);
    int dequeue_running(cmStep* step);
    // The machine's record for the class, made when missing; never null.
    // The caller holds machine_lock.
    RunClassRec* get_runclass(ClassRec* cls);
    // How many run-class records get_runclass has made on any machine so
    // far (machines never drop one): what was made from the machines' run
    // classes holds while this stays the same.
    static uint64_t runclass_additions();
    // The machine of that host name when this central manager knows it, or
    // made now when the configuration has a machine stanza for it; null
    // for any other name.  With a reference for the caller.
    // The environment's machine index is searched.
    static cmMachine* known_or_configured(RecordEnv& env, const string& host);
    // The machine's record for the class, or null; makes nothing.  The
    // caller holds machine_lock.
    RunClassRec* find_runclass(ClassRec* cls);
    int runclass_count() const { return runclass_tree_.size(); }
    // Calls fn(RunClassRec*) on each run class in class-name order.
    template <class F>
    void each_runclass(F fn) {
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
            fn(static_cast<RunClassRec*>(e));
    }
    // Evaluates the START expression of the machine's run policy with first
    // and second as its contexts into value (1 when there is none).
    // Answers 0, or -1 when it cannot be evaluated.
    int evaluate_start(Context* first, Context* second, int& value);

    // The flag word is read by the cycle (the server-path test of a start)
    // while connection threads set and clear bits: each access is atomic.
    uint32_t flags() const { return __atomic_load_n(&machine_flags, __ATOMIC_RELAXED); }
    bool flag(uint32_t bit) const { return (flags() & bit) != 0; }
    void set_flag(uint32_t bit) { __atomic_fetch_or(&machine_flags, bit, __ATOMIC_RELAXED); }
    void clear_flag(uint32_t bit) { __atomic_fetch_and(&machine_flags, ~bit, __ATOMIC_RELAXED); }

    // ---- base fields the central manager keeps on the machine ----
    uint32_t machine_flags = NOT_VERIFIED;
    uint32_t machine_flags2 = 0;
    // The scheduling daemon's state code is the base record's
    // schedd_state_code (decoded from the daemon's updates); the
    // constructor sets it to SCHEDD_STATE_DOWN.

    // ---- members, in declaration order ----
    int32_t consumable_cpus_configured = 0;
    Semaphore machine_lock{1, 0, Semaphore::ON_FIRST_USE};
    int32_t last_startd_configtime = 0;
    int32_t last_startd_microsec_time = 0;
    float adjusted_loadavg = 0.0f;
    int32_t loadavg_adjust_count = 0;
    float machprio = 0.0f;
    float new_machprio = 0.0f;
    int32_t down_count = 0;
    ResourceAmount<int> steps_scheduled{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> tasks_running{ResourceAmount<int>::AMOUNT_USED};
    ResourceAmount<int> exclusive_use{ResourceAmount<int>::AMOUNT_USED};
    std::list<TopDog*> top_dogs;
    int32_t preempt_mark = 0;
    int32_t virtual_preempt_count = 0;
    int32_t max_jobs_scheduled = -1;  // negative: no limit
    int32_t preempted_initiators = 0;
    int32_t max_starters = 0;
    int64_t last_swap_space = 0;
    int64_t last_disk = 0;
    int32_t last_change_time = 0;
    // When the machine last changed in a way that invalidates vector maps.
    int32_t bitmap_change_time = 0;
    int32_t machine_number = -1;
    StepTree pending_steppath;
    StepTree running_steppath;
    StepTree machine_steppath;
    // The steps whose CPU sets are charged on the machine's processor
    // records (charge_step_cpus), like machine_steppath without a
    // reference: a step leaves when it gives its counts back.  Guarded by
    // machine_lock.
    std::vector<cmStep*> cpu_charged_steps;
    // Steps started here before the machine's node daemon first reported,
    // whose CPU sets are not charged yet (each holds a reference): the
    // first update charges them and empties the list, a step given back
    // before it only leaves it (take_unaccounted).  Guarded by
    // machine_lock.
    std::list<cmStep*> unaccounted_recovery_steps_list;
    // Takes the step off the list and releases the list's reference: true
    // when it was there.
    bool take_unaccounted(cmStep* step);
    // Charges the CPU sets of every step of the list and empties it.
    void charge_unaccounted();
    // A machine update brings the node's modules and cores as new records:
    // their real task counts are rebuilt from the CPU sets of
    // cpu_charged_steps, and the CPU manager marks at its real level any of
    // those CPUs it does not hold.  The caller holds machine_lock.
    void recharge_running_cpus();
    // Gives each module of the machine the switch adapters of its adapter
    // list that the node found attached to it (the adapter's module id);
    // run whenever the adapters or the modules may have been replaced.  The
    // caller holds machine_lock.
    void attach_module_adapters();

private:
    BTree runclass_tree_;
    BT_Path runclass_path_;

    // Steps of schedd_steppath by state slot (SCHEDD_COUNT_SLOTS).
    int32_t schedd_counts_[SCHEDD_COUNT_SLOTS] = {};
    void schedd_count_move(int from_slot, int to_slot);

public:
    BTreeManager<cmStep, cmStep> schedd_steppath;
    // ---- reservations (MachineReservations.cpp) ----
    // The reservations that include the machine, by start time; the path
    // holds a reference on each.  Changed only by the three path
    // operations, which hold machine_lock.
    BTreeManager<cmReservation, cmReservation> reservation_path{reservation_start_time_compare};
    // The outcome of the last availability test (read when the candidate
    // machines of a reservation are ordered).
    int32_t res_availability = 0;
    int32_t running_steps_endtime = 0;
    int32_t already_reserved = 0;
    // The reservation active on the machine (empty: none) and the setup
    // time of the next one (2147483647: none); see resetReservationValues.
    string _active_reservation;
    int32_t _next_reservation_setup_begin_time = 2147483647;
    // Whether the machine may be reserved at all: the base record's
    // reservation_permitted.

    void addReservation(cmReservation* cm_res);
    void removeReservation(cmReservation* cm_res);
    void requeueReservation(cmReservation* cm_res);
    // Recomputes _active_reservation and _next_reservation_setup_begin_time
    // from the path; the caller holds machine_lock.
    void resetReservationValues();
    // The first reservation other than skip whose window (setup time to
    // start plus duration) overlaps [start_time, end_time); null when none.
    cmReservation* overlapWithReservation(int start_time, int end_time, cmReservation* skip);
    // Whether the step, started in the current virtual space, would run
    // into a reservation other than its own that is not shared.
    bool overlapWithReservation(cmStep* step, int added);
    // How well the machine can serve a reservation over [begin, end);
    // existing_res is the reservation being changed (null: a new one).
    RESPrio availableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                    RESPrio who_can_reserve);
    // The latest end_time of the machine's steps of the subset that are not
    // bound to res; the caller's locking applies.
    int runningStepsEndtime(StepSubset subset, cmReservation* res);
    // Whether a step bound to the named reservation is on the machine.
    bool runningBoundSteps(string reservation_id);
    // Whether the machine can be taken by a reservation being set up.
    RESAvailability prepareForReservationUse();
    static const char* RESAvailabilityString(RESAvailability value);

    // ---- the node daemon's machine update ----
    // Members defined by the machines' policy take the state they serve.
    //
    // Applies one update decoded from the stream; answers the decode
    // result (0: not decoded).  Runs on the machine's local queue thread.
    int startdInfo(cmState& state, QwStream& stream);
    // Decodes a machine record (its type code, then specification and
    // element pairs up to the end mark) into this machine, the adapters,
    // run policy and processor managers as the library's records.  A
    // record that is malformed or names another machine fails after one
    // log line.  1 decoded, 0 failed.
    int decode_update(QwStream& stream);
    // Rebuilds the run-class records and max_starters from the run policy;
    // the caller holds machine_lock.
    void set_initiators();
    // Compares the node daemon's starters in use with the central
    // manager's counts; the caller holds machine_lock.
    void check_initiators();
    // Nonzero when the machine changed enough for the schedulers to look
    // at it again (changed forces it); the caller holds machine_lock.
    int update_from_context(cmState& state, int changed);
    // Marks every run-class record of the machine for a new scan.
    void rescan_runclasses();
    // Holds the ConsumableCpus and ConsumableMemory resources to what the
    // node daemon reported (the update's resource checks); the caller holds
    // machine_lock.
    void check_resources(cmState& state);
    // Takes the machine's consumable resources from its machine stanza
    // ("resources"), replacing those it had; ConsumableCpus(ALL) starts at
    // the processors the machine has reported.  None without a stanza.
    // The caller holds machine_lock.
    void configure_resources();
    // configure_resources, then what the configuration makes of them: the
    // configured ConsumableCpus amount (the bound of the update's processor
    // check) and whether the processors are consumable (the cluster
    // schedules by ConsumableCpus and the machine has that resource).  The
    // caller holds machine_lock.
    void configure_consumables();

    // ---- alias names ----
    // The machine's other host names, from its machine stanza ("alias"),
    // taken again at every configuration; empty without a stanza.  The
    // stanza's schedd_fenced is taken into schedd_fenced at the same time.
    Vector<string> aliases;
    void configure_aliases();
    // Whether the host name names the machine: its own name or one of its
    // aliases, compared without regard to case.
    bool named(const string& host) const;
    // ---- end of the alias names ----

    // Starters the machine's classes are draining (set by set_initiators).
    int32_t draining_starters = 0;

    // ---- the server path and the machine priority ----
    // After n steps were started on the machine (off the server path, with
    // "serverpath" and machine_lock held).
    void adjust_loadavg(cmState& state, int n);
    // Re-evaluates availability and priority; may start the server-path
    // thread.  The caller holds machine_lock.
    void update_serverpath(cmState& state);
    // The server-path thread's start: do_update_serverpath of the machine
    // for the state, then the thread's reference on the machine released.
    static void start_update_serverpath(void* state, void* machine);
    void do_update_serverpath(cmState& state);
    bool check_server_avail();
    int check_state_avail();
    // MACHPRIO with the central manager's adjusted load average in place of
    // the reported one; 1 evaluated, 0 failed.
    int evaluate_machprio(cmState& state, float& result);
    // The server-path thread is started by the process's state
    // (cmState::serverpath_thread_start).

    // ---- the scheduling daemon and the machine as a whole ----
    void cmInit(cmState& state, const string& name);
    void machine_down(cmState& state);
    // The node daemon said it is shutting down: the node is down at once
    // (without the monitor's wait).  The caller holds machine_lock.
    void startd_shutdown(cmState& state);
    void schedd_up(cmState& state);
    // A job batch from the scheduling daemon: when the central manager has
    // had no word of the daemon's state since it started (it was restarted
    // while the daemon ran), the batch is that word: the daemon is up and
    // reset at once, so that the batch is taken instead of deleted.
    // Returns whether it reset the daemon.  Takes "Update Queues" and
    // machine_lock itself.
    bool schedd_batch_arrived(cmState& state);
    void set_connected(int on) { on ? set_flag(CONNECTED) : clear_flag(CONNECTED); }
    void schedd_reset(cmState& state);
    void schedd_down(cmState& state);
    int check_schedd();
    int scheddInfo(cmState& state, QwStream& stream);
    // The steps of schedd_steppath by state (a machine query's answer),
    // read from the counts kept as steps enter and leave the index and
    // change state, so that a query does not walk the index.
    ScheddJobCounts scheddJobCounts() override;
    // A step entered schedd_steppath, left it, or changed to the state `to`
    // (change_step_state).  Safe beside one another and beside queries.
    void schedd_step_entered(cmStep* step);
    void schedd_step_left(cmStep* step);
    static void schedd_step_changed(cmStep* step, int32_t to);
    // The rest of a machine query's answer: the time of the last update
    // (time_stamp), the ids of the steps placed here (machine_steppath, in
    // its order) and the cluster's SUSPEND, CONTINUE, VACATE and KILL
    // expressions.  Under machine_lock, shared at least.
    QueryExtras queryExtras() override;
    // What the steps placed here leave of r (the caller holds
    // machine_lock, shared at least).
    uint64_t consumableFree(const QwResource& r) override;
    // Nonzero when the scheduling daemon of the machine is fenced.
    int32_t schedd_fenced = 0;
    // Set by a reset of the scheduling daemon made before the daemon had
    // reported its protocol version (its reset notice or a job batch came
    // first): the reservation exchange was left out and follows the first
    // update that reports a version with one.  Under machine_lock.
    bool reservation_exchange_due = false;
    // Seconds of the last daemon update (0: nothing heard yet).
    int32_t time_stamp = 0;
    // Set once the steps of a machine never heard from were reported as
    // possibly lost; cleared when the node daemon reports.
    int32_t never_heard_reported = 0;
    static void set_verify_on(cmStep* step, void* a, void* b);
    static void set_verify_off(cmStep* step, void* a, void* b);
    // Scan callback: appends a marked step to the SimpleVector<cmStep*> at
    // list, with a reference.
    static void add_verify_steps(cmStep* step, void* list, void* b);
    // After the scheduling daemon's whole job list was entered: every step
    // still marked is terminated.  Runs with "Update Queues" held.
    void verify_steps(cmState& state);

    // ---- amounts by a step's requirements (MachineResources.cpp) ----
    // The machine a step's requirement is taken on: one it runs on, or the
    // one its scheduling daemon runs on.  Other values change nothing.
    enum _cm_machine_type { EXECUTE_MACHINE = 0, SCHEDD_MACHINE = 1 };
    void initializeRequirementsOnResources(_cm_machine_type kind, cmStep* step);
    void increaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int not_shared);
    void decreaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int not_shared,
                                         cmStep* other);
    // Apply the requirements: give them back in the spaces of the current
    // window, take them there, or take them now and in every space.  The
    // scheduler's idle-machine count follows the machine's changes between
    // idle and busy.  The caller holds machine_lock or runs the pass.
    void increaseVirtualResourcesByRequirements(_cm_machine_type kind);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type kind);
    void decreaseRealResourcesByRequirements(_cm_machine_type kind);
    // 1 when one of the machine's adapters matches a.
    int hasAdapter(QwAdapter* a);
    // Has every switch adapter of the machine cache its usable windows.
    void cacheUsableWindows(ResourceSpace_t space);

    // ---- processor sets (AffinityChecks.cpp) ----
    // How many of a node request's tasks (between min_tasks and max_tasks)
    // the machine's processors can take by the step's processor-set
    // request; answers a reason code (0 counted, -1 not enough, -2 not on
    // this machine, else the module manager's) and appends the usages of
    // the tasks that fit.
    int checkRSetUsage(const RSetReq& req, int min_tasks, int max_tasks, std::vector<RSetUsage*>& usages,
                       QwAdapter::_can_service_when when, int& rc_usage, int& pref_level) const;
    // How many instances of req the adapters can serve, counted until the
    // sum reaches needed.
    int checkAffinityAdapterUsage(AdapterReq* req, int needed, std::vector<QwAdapterUsage*>& usages,
                                  const std::list<QwSwitchAdapter*>& adapters, int when) const;

    // ---- consumable resources in use (Consumables.cpp) ----
    // The amount of each of the machine's consumable resources that the
    // steps placed on it use, by resource name: the real use, the use per
    // virtual space of the backfill scheduler's plan and the requirement
    // of the steps a move collects; kept apart from the resources
    // themselves, which a reconfiguration makes anew.  An entry stays once
    // made.  Changed under the machine's lock.
    using ConsumableUse = ResourceAmountUnsigned<uint64_t, int64_t>;
    // (Found by a resource's name without a copy of it: std::less<>.)
    std::map<std::string, ConsumableUse, std::less<>> consumable_used;
    // ---- end of the consumables in use ----

private:
    RecordEnv* env_ = nullptr;
    int enqueue_first(StepTree& tree, cmStep* step, const char* caller, const char* requested,
                      const char* acquired, const char* released);
    int dequeue_first(StepTree& tree, cmStep* step, const char* caller);
};

// A machine's lock (machine_lock) taken and released with its traces
// ("Requesting", "Acquired", "Released lock for machine"); fn names the
// caller.
void lock_machine(cmMachine* m, const char* fn);
void unlock_machine(cmMachine* m, const char* fn);

// The same for a scope.
class MachineLockGuard {
public:
    MachineLockGuard(cmMachine* m, const char* fn);
    ~MachineLockGuard();
    MachineLockGuard(const MachineLockGuard&) = delete;
    MachineLockGuard& operator=(const MachineLockGuard&) = delete;

private:
    cmMachine* m_;
    const char* fn_;
};
