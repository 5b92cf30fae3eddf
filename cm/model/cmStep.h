// The central manager's step: the library's step with the central
// manager's bookkeeping (its records, queues, machines, placement data,
// preemption and torus state, the values of its expression variables and
// the outbound transactions that refer to it).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/AdapterUsage.h"
#include "model/RSet.h"
#include "model/Step.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "trans/TransAction.h"
#include "util/BitArray.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class ClassRec;
class cmState;
class QwConfig;
class StepStanzaCache;
class AuxClassRec;
class UserRec;
class GroupRec;
class cmJob;
class RecordEnv;
class cmMachine;
class TopDog;
class RejectedStepMach;
class cmReservation;
class Accumulator;
class VxPartition;
class VxBP;

class cmStep : public Step {
public:
    // Bits of the library flags word that the central manager reads.
    enum : int32_t { FAVOURED = 0x4, SYSPRIO_FIXED = 0x200000, HAS_DEPENDENCY = 0x40000000 };
    // The central manager's marks in the library's flags word _flags: the
    // hold bits (a step with any of them is held; 0x10 the user's hold,
    // 0x8 the system's), the held-back marks (the user's, the group's and
    // the user's per-class max-queued limit held the step back) and the
    // mark of a step whose scheduling daemon went down.
    enum : int32_t {
        HOLD_OTHER = 0x2,
        HOLD_SYSTEM = 0x8,
        HOLD_USER = 0x10,
        // The job is on its way to another cluster: the step is held until
        // its scheduling daemon has moved it or given the move up.
        BEING_MOVED = 0x8000000,
        HOLD_BITS = HOLD_OTHER | HOLD_SYSTEM | HOLD_USER | BEING_MOVED,
        HELD_BACK_USER = 0x20,
        HELD_BACK_GROUP = 0x40,
        HELD_BACK_CLASS = 0x80,
        HELD_BACK_MARKS = HELD_BACK_USER | HELD_BACK_GROUP | HELD_BACK_CLASS,
        SCHEDD_DOWN_MARK = 0x2000000
    };
    // Bits of step_flags.
    enum : uint32_t {
        SF_VERIFY = 0x1,
        SF_RESCAN = 0x2,
        SF_JUST_ARRIVED = 0x4,
        QUEUED_STEP = 0x8,
        SF_COUNTED_IN_JOB = 0x10,
        SF_REAL_CHARGED = 0x20,
        // The preemption tracker's real move has taken the step's amounts
        // (the next increment_count then only does its bookkeeping).
        SF_TRACKER_COUNTED = 0x40,
    };

    // Why the hold-and-defer cycle last skipped the step for a limit
    // (limit_reasons: one of them, or 0 once the limits passed).
    enum : uint32_t { LIMIT_USER = 1u << 27, LIMIT_GROUP = 1u << 28, LIMIT_SCHEDD = 1u << 31 };
    // Set once a preemption gave the step's preemptable resources back.
    // (Declared first: it takes a byte of the library step's tail, so that
    // the record ends on a smaller heap chunk.)
    bool resources_preempted = false;
    uint32_t limit_reasons = 0;
    // ---- the quota checks' further limit marks (in limit_reasons) ----
    // The running-step limits of the class and of the user in the class,
    // and the task limits of the user, group, class and user in the class.
    enum : uint32_t {
        LIMIT_CLASS = 1u << 26,
        LIMIT_CLASS_USER = 1u << 13,
        LIMIT_TASKS_CLASS_USER = 1u << 11,
        LIMIT_TASKS_CLASS = 1u << 10,
        LIMIT_TASKS_GROUP = 1u << 9,
        LIMIT_TASKS_USER = 1u << 8,
        LIMIT_RUNNING_MARKS = LIMIT_SCHEDD | LIMIT_GROUP | LIMIT_USER | LIMIT_CLASS | LIMIT_CLASS_USER,
        LIMIT_TASKS_MARKS = LIMIT_TASKS_CLASS_USER | LIMIT_TASKS_CLASS | LIMIT_TASKS_GROUP | LIMIT_TASKS_USER,
    };
    // ---- end of the quota marks ----

    cmStep();
    // The environment of the state the step lives in: its job's.
    RecordEnv& env() const;
    // change_step_state on this step.
    void change_state(int32_t to);
    ~cmStep() override;

    // Completes a newly received step under its write lock: its records,
    // machine slots, dates, context, job counts, sequence number, normalised
    // state, dependency and geometry marks and its SYSPRIO.  Answers 1; 0
    // (after a D_ALWAYS line, nothing changed) when the step's user, group
    // or class has neither a stanza of its own nor a "default" stanza, or
    // the machine of its scheduling daemon is not known.  With a cache, the
    // stanzas are those the cache holds for the names.
    int initialize(StepStanzaCache* cache = nullptr);

    Element* fetch(QW_Specification spec) override;
    // The fields this kind fetches itself go through fetch.
    bool plain_field(QW_Specification spec) override {
        return typeid(*this) == typeid(cmStep) && spec != QW_StepDispatchTime && spec != QW_StepPreemptWaitList &&
               !under_messages_lock(spec);
    }
    Element* fetch(const char* name) override;
    int insert(QW_Specification spec, Element* value) override;
    int verify_content() override;
    int32_t updateWallClockUsed() override;

    // Refreshes the expression variables and answers the step's SYSPRIO;
    // stores nothing in sysprio or q_sysprio.  The caller holds the step's
    // lock exclusively (the variables are written here).
    int calculate_sysprio();
    // calculate_sysprio with the step's lock taken exclusively around it,
    // for callers that do not hold the lock.
    int calculate_sysprio_locked();
    void get_fair_share_values();
    int AnyStartExprSteps(Accumulator* acc, int n);

    // Records, for a parallel step of the checkpoint/restart technology
    // (checkpointing not "no", the checkpoint-grid flag of its variables),
    // the machine that hosts its parallel launcher (an interactive job's
    // submitting host, else the first machine of its first node) with that
    // machine's primary adapter, network and physical network (the
    // cluster's CKPTGRID_PHYSNET when the adapter has no name or no
    // network), and each assigned machine's primary adapter and network in
    // its node usage (cmStepCkptgrid.cpp).  0 when the step does not
    // qualify or all was recorded; -1 when something was not to be had
    // (what was recorded before stays).  Called while the start order is
    // built, under the step's lock.
    int ckptgridAddPrxPmdAdapterInfo();

    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount() { return schedView().activeTransactions.get_count(); }

    // Gives the job key back; a non-zero t also becomes the dispatch time.
    void dispatched(long t);
    int get_maximum_nodes();
    // Charge the step's resources to its machines, class, user and group
    // when it becomes active in the queues, and give them back when it
    // leaves them (StepCharging.cpp), in the state whose scheduler decides
    // how they are charged.
    void increment_count(cmState& state);
    void decrement_count(cmState& state);
    // The tasks the step's placement puts on each machine of run_mach, in
    // its order: per machine the instances each node has there times the
    // node's tasks per instance, summed over the nodes (a machine listed
    // twice in run_mach counts at its first entry, 0 at the later ones).  A
    // step whose nodes list no machine (placed one instance per machine)
    // holds its first node's tasks per instance on each machine.
    std::vector<int32_t> placed_tasks();
    // The tasks the step holds on each machine of run_mach: what the
    // charge took while it stands for these same machines, else what the
    // placement puts there.  Every charge and give-back counts by it.
    std::vector<int32_t> machine_tasks();

    // Preemption (StepPreempt.cpp), in the queues of the state given (null:
    // none, the step alone changes).  The callers hold "Update Queues".
    // Orders the step's scheduling daemon to preempt it.
    void preempt(cmState* state);
    // preempt() and the move to Preempt Pending (the two are the same).
    void preempt_hold(cmState* state);
    void preempt_nohold(cmState* state);
    // Moves a user-preempted step to the system-preempted queue, from which
    // the scheduler may resume it.
    void preempt_unhold(cmState* state);
    // Gives back what a preempted step no longer holds on its machines
    // (state: whose scheduler decides the give-back; null: none).
    void preempt_used_resources(const cmState* state);
    // 1 when this step's class rule allows preempting target, with the
    // entry's type (0 ALL, 1 ENOUGH) and method; else 0, both untouched.
    int getPreemptRuleForSingleStep(cmStep* target, int& type, int& method);
    // The same over the coscheduled steps of both sides: every pair must
    // match; the strongest type and method win.
    int getPreemptRuleForStep(cmStep* target, int& type, int& method);
    int getPreemptRuleForStep(cmStep* target, int& type);
    int canPreemptStep(cmStep* target);
    // 1 when a machine of other is also a machine of this step.
    int sharesMachinesWithStep(cmStep* other);

    // The reservation the step is bound to, looked up by reservation_id in
    // the reservation index, with a reference for the caller; null when the
    // step is bound to none or the reservation is not known
    // (MachineReservations.cpp).
    cmReservation* getReservation();
    // The wall-clock seconds the step is expected to run still: for a
    // Preempted or Resume Pending step the time it had left when it was
    // preempted, otherwise its hard wall-clock limit.
    int32_t expectedWallClockRemaining();

    // ---- members (the narrow ones placed where they leave no padding) ----
    Machine* schedd_machine = nullptr;
    cmMachine* first_machine = nullptr;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    ClassRec* class_rec = nullptr;
    AuxClassRec* uclass_rec = nullptr;
    AuxClassRec* gclass_rec = nullptr;
    cmJob* cm_job = nullptr;
    // The environment of the state that took the step in (its job's).
    RecordEnv* env_ = nullptr;
    // The machines the step runs on, run_mach_slots of them; a step of one
    // slot keeps it in run_mach_one_ (see replace_run_mach).
    cmMachine** run_mach = nullptr;
    cmMachine* run_mach_one_ = nullptr;
    int32_t run_mach_slots = 0;
    int32_t total_tasks = 0;
    int32_t queue_date = 0;
    int32_t order_date = 0;
    int32_t recreate_step_vector = 0;
    unsigned int sequence_number = 0;
    int64_t disk_needed = 0;
    int32_t last_queued_state = 0;
    // The state slot the step is counted under on its scheduling daemon's
    // machine while it is in that machine's schedd_steppath; -1 when it is
    // not counted (cmMachine::schedd_step_entered and its kin).
    int32_t schedd_count_slot = -1;
    timeval queued_time{0, 0};
    double step_stamp = 0.0;
    int32_t run_mach_count = 0;
    uint32_t step_flags = 0;
    int32_t starting = 0;
    int32_t end_time = 0;
    int32_t soft_end_time = 0;
    int32_t GroupQueuedJobs = 0;
    int32_t GroupRunningJobs = 0;
    int32_t GroupTotalJobs = 0;
    int32_t GroupTotalShares = 0;
    int32_t GroupUsedShares = 0;
    int32_t GroupUsedVxShares = 0;
    int32_t UserQueuedJobs = 0;
    int32_t UserRunningJobs = 0;
    int32_t UserTotalJobs = 0;
    int32_t UserTotalShares = 0;
    int32_t UserUsedShares = 0;
    int32_t UserUsedVxShares = 0;
    int32_t JobIsVexmesh = 0;
    int32_t QDate = -1;
    int32_t dispatch_time = 0;
    bool preempt_dependency = false;
    bool preempt_marked = false;
    bool preemptable = true;
    bool isPreemptable() const override { return preemptable; }
    bool cosched_mark = false;
    bool tracker_charged = false;
    // Set while the preemption tracker holds the step's resources: its
    // adapters are not asked again.
    bool resources_held = false;
    bool vx_charged = false;
    bool fast_path = false;
    // The node's reason for the latest rejection, kept in the step's
    // messages (through every rewrite of them) until the step starts
    // (rejection_note_ in sched()); an empty text drops it.
    void rejection_note(const std::string& text);
    std::shared_ptr<const std::string> rejection_note() const;
    // The step's messages are replaced or cleared with the rejection note
    // kept at their end.
    void setMessages(const string& text);
    void clearMessages();
    // Frees the run-machine array (unless it is the step's own slot) and
    // puts grown, of slots entries, in its place.
    void replace_run_mach(cmMachine** grown, int32_t slots);

    // What increment_count raised the class, user and group task totals by
    // (given back by decrement_count).
    int32_t charged_tasks = 0;
    // Whether the preempted filing raised the scheduled and running counts
    // (lowered again only then when the step is taken off).
    bool preempt_counts_raised = false;

    // Set by the decoding transaction of a scheduling daemon's report.
    bool from_schedd = false;
    // Whether the job key in jobKey is held for this step in the process
    // object's allocator (issued to it, or recorded when it was entered).
    // Only a holder gives its key back: a decoded copy that carries the
    // same key must not free it for the step that holds it.
    bool job_key_held = false;
    std::atomic<bool> not_waiting_for_preempt{true};

    // ---- dispatch bookkeeping (StepDispatch.cpp) ----
    // Lowers the step's oldest protocol version to the smallest version
    // its machines last reported.
    void updateOldestQWVersion();
    // Moves the hard (soft) wall-clock end time by seconds; an end past
    // 0x7fffffff is held there.
    void adj_expected_end_time(int seconds);
    void adj_soft_limit_end_time(int seconds);
    // ---- end of the dispatch bookkeeping ----

    // ---- consumable resources charged by the assignments ----
    // One machine's amount of one resource that an assignment of the step
    // took; given back (and the entry dropped) on every road out.
    struct ConsumableCharge {
        cmMachine* machine;
        std::string resource;
        uint64_t amount;
        // Taken from the cluster's floating resource of that name, for
        // the step's node on this machine.
        bool floating = false;
    };
    // ---- end of the consumable charges ----

    // ---- what the step carries once it is considered for scheduling ----
    // Its placement (machine maps, geometry, host list, processor sets),
    // the torus partitions found interfering, the rejections and down
    // machines met, the charges its assignments took, and what a step under
    // way keeps (its assignment and dispatch-end times, its reports waiting
    // to be applied, its top-dog and torus-partition links, its
    // transactions).  A held or waiting step never considered carries none
    // of it: the part is made on first use (by exchange, so two first users
    // make one) and stays until the step goes.  Every member keeps the lock
    // discipline it had as a member of the step; a writer of a member's
    // default value goes through schedMade(), so that it leaves an unmade
    // part unmade.
    struct Scheduling {
        // Why machines cannot be used by the step (the vector maps' text).
        string static_reasons;
        Vector<string> down_machine_names;
        UiList<RejectedStepMach> rejected_step_machs;
        Vector<int> geometry_order;
        Vector<int> node_qualified;
        Vector<int> max_machine_tasks;
        std::vector<string> interfering_partitions;
        // Why the partition could not be written or booted at the last
        // dispatch (empty when it was); the negotiator thread's own.
        string vx_dispatch_error;
        string rejecting_machine;
        // With the rejection waiting to be applied (rejecting_cause on the
        // step): the node's reason.
        string rejecting_reason;
        // The machines on which the step's program could not be run since
        // it last started.  A machine that cannot run it a second time ends
        // the step (not run).
        std::vector<std::string> program_rejected_on;
        // What the step asks of a machine's processor sets (the resource
        // checks read it, with the step's adapter requirements); no
        // processor set unless the job asked for one.
        RSetReq rset_req;
        // The tasks the charge took on each machine, in run_mach order;
        // cleared when the charge is given back.
        std::vector<std::pair<cmMachine*, int32_t>> charged_machine_tasks;
        // The consumable charges of the assignments.
        std::vector<ConsumableCharge> consumable_charges;
        // The machines the step names itself, one entry per node (empty: it
        // names none); node i's entry is at host_index[i], or at i when
        // host_index has no entry for it.
        Vector<string> host_list;
        Vector<int> host_index;
        // The decimal text of the job key, set when the start order is sent.
        string job_key_text;
        // The outbound transactions that refer to the step, under
        // activeTransactionsLock.
        UiList<OutboundTransAction> activeTransactions;
        Semaphore activeTransactionsLock{1, 0, Semaphore::ON_FIRST_USE};

        // The machines each node may use, one bit vector a node, built by
        // the scheduler (empty, or a null first entry: not built yet); the
        // bits they hold and when they were built.
        SimpleVector<BitVector*> vector_map{0, 5};
        int32_t vector_map_bits = -1;
        int32_t vector_map_time = 0;
        // When the step was last given machines (the assigned queue's order).
        timeval assigned_time{0, 0};
        // The hard wall-clock end of the current dispatch, and whether the
        // soft limit was signalled.
        int32_t dispatch_end_time = 0;
        int32_t soft_limit_signalled = 0;
        // With the rejection waiting to be applied: whether the step's
        // program cannot be run on the rejecting machine (1) rather than the
        // machine refusing the step (0).
        int32_t rejecting_cause = 0;
        // The completion code of a completed report, kept until the report
        // is applied (it becomes the completion code only then).
        int32_t reported_completion_code = 0;
        // Set when a report sends the step back to Idle; its next idle
        // filing consumes the mark.
        int32_t keep_machines = 0;
        // The tasks the cluster lets the step have (the vector maps' cap),
        // the machines that qualified for it at its last trial, and the size
        // of the placement accumulator its trials build (0: not known yet).
        int32_t max_cluster_tasks = 0;
        int32_t qualified_machine_count = 0;
        int32_t accumulator_size = 0;
        // How often the step was preempted.
        int32_t preempt_count = 0;
        // The top-dog record the step stands for (null: none).
        TopDog* top_dog = nullptr;
        // The torus partition record, with the step's reference on it.
        Context* torus_partition = nullptr;
        // The rejection note (see cmStep::rejection_note), read and replaced
        // as a whole by atomic loads and stores: every rewrite of the
        // messages reads it, on whichever thread makes it.
        std::shared_ptr<const std::string> rejection_note_;
    };
    // The part, made on first use.
    Scheduling& sched();
    // The part as it stands, without making it: empty members while it was
    // never made.
    const Scheduling& schedView() const;
    // The part when it was made; null otherwise (a writer of a default
    // value leaves an unmade part unmade).
    Scheduling* schedMade() const;

    // ---- host-list placement ----
    int host_list_index(int node) const {
        const Vector<int>& index = schedView().host_index;
        return node < index.size() ? index[node] : node;
    }

    // ---- reservations, placement, torus partition, preemptability and
    // top-dog data (cmStepPlacement.cpp) ----
    // Whether the running step, run add_time seconds longer than expected,
    // would meet a reservation (neither active-and-shared, cancelled,
    // complete nor its own) that starts before its end on one of its
    // machines or its torus partition.  Takes "global_reservation_path.lock"
    // for reading.  False for a step that is not running.
    bool overlapWithReservation(int add_time);
    // The same test against one reservation, whether or not the step runs;
    // a reservation starting exactly at the step's end counts.  Takes no
    // lock: the caller holds the reservation.
    bool overlapWith(cmReservation* reservation, int add_time);
    // Takes every machine off every node.
    void removeMachines();
    // A parallel step without network statements talks over IP: on the
    // machine, the adapter named by the node's host-list entry (the
    // machine's name when the step has no host list) gets one usage per
    // task of the node in the machine's usage record.  False, with nothing
    // added, when the machine has no adapter of that name.
    bool addIPAdapter(Node* node, cmMachine* machine, NodeMachineUsage* usage);
    // Takes every adapter usage off every node's machines (the machines
    // stay).
    void removeAdapters();
    // The number of machine entries over the nodes.
    int totalMachines();
    // Binds the step to p (null: none), holding one reference on it.
    void vxPartition(VxPartition* p);
    // The partition the step was given, as the job query shows it (size,
    // shape, wiring, state, BPs, I/O nodes per BP); null clears it.  Under
    // the step's write lock.
    void vxAllocation(VxPartition* p);
    // False as soon as a partition the torus placement found interfering is
    // known and busy; ids the registry does not know count as free.
    bool interferingPartitionsAreFree();
    // Whether the base partition meets the step's torus requirements (true
    // when the step states none; false when they cannot be evaluated yet).
    bool vxRequirementsSatisfied(VxBP* bp);
    // Puts the step's nodes back as submitted; when that changed its shape,
    // its machine maps and cached placement size are rebuilt at its next
    // scheduling.
    void transformStep();
    // Idle or Preempted, and not held as a starting step.
    bool isSchedulable();
    // Whether the step's class (every coscheduled step's class) has a
    // preempt rule.
    bool canPreempt();
    // The step's top-dog data: cleared (mark, record link, estimated start
    // time 0), set from a record (mark on, link cleared, estimated start
    // the record's start), or traced against the data it has.
    void clearTopDogData();
    void setTopDogData(TopDog* td);
    void printTopDogData(TopDog* td);
    // Whether the step's variables carry the coschedule flag.
    bool isCoscheduled();
    // The coscheduled steps of the step's job in coschedule order for a
    // coscheduled step, else the step alone.
    std::vector<cmStep*> coscheduleSet();
    // Whether the step, started at the instant of the current virtual
    // space, has ended by t (its expected remaining wall-clock time).
    bool willEndBy(long t);

private:
    std::atomic<Scheduling*> sched_{nullptr};
};

// Fills the step's disk need, its user, group and class priorities and its
// QDate.  Answers 1, or 0 (after a D_ALWAYS line) when a stanza is missing
// with no "default" of its type.
int build_step_context(cmStep* step);
int64_t calc_disk_needed(cmStep* step);

// The orderings of steps (-1 first before second, 1 after, 0 equal).
int step_compare(void* a, void* b);
int step_id_compare(void* step, void* key);
int step_prio_compare(void* a, void* b);
int step_uprio_compare(void* a, void* b);
int step_preempted_prio_compare(void* a, void* b);
int step_preempt_prio_compare(void* a, void* b);

// Microseconds from the central manager's start to now.
double cm_now_stamp(const RecordEnv& env);

// The one change of a step's state: the previous state, the time of the
// change and the scheduling daemon's copy follow, with one D_ALWAYS line.
// Nothing happens when the state is already `to`.
void change_step_state(Step* step, int32_t to);

// The user, group and class stanzas that the steps of one intake pass (or of
// one received list) take, each looked up once a name for the whole of it
// (every look-up locks the configuration's records) and held until the cache
// goes.
class StepStanzaCache {
public:
    StepStanzaCache() = default;
    ~StepStanzaCache();
    StepStanzaCache(const StepStanzaCache&) = delete;
    StepStanzaCache& operator=(const StepStanzaCache&) = delete;

    // The stanza of that type named name, else its "default" stanza, with a
    // reference for the caller; null when there is neither.
    QwConfig* find(const char* name, QW_Type type);

private:
    std::unordered_map<std::string, QwConfig*> found_[3];
};
