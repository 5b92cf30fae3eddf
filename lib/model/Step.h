// Jobs and job steps.
//
// A Job holds its steps (JobStep records; a Step is one job step) and a
// step points back at its job.  Every step carries its step variables
// (StepVars), made with their defaults when the step is made.
//
// Identity: type() 17 like every record; sub_type() 30 for a job and 50
// for a step.  The jobs and steps the library creates (decoders among
// them) are made by the calling thread's record makers (RecordMakers.h);
// Job::_allocFcn and Step::_allocFcn are the last resort of a process that
// installs none.
//
// Reference counting is traced: with D_REFCOUNT enabled every change writes,
// under D_REFCOUNT, "+REF(STEP): ..." / "-REF(STEP): ..." with the step's
// identifier, or "+REF(JOB): ..." / "-REF(JOB): ..." with the job's name
// followed by its address in parentheses; the name is copied before the
// change, so a release that deletes the record still names it.
//
// The step's own lock is a read/write Semaphore taken by contextLock
// (write), contextReadLock (read) and released by contextUnLock, each traced
// under D_LOCKING.  A caller whose step pointer may be null uses the
// step_context_* helpers below, which trace the null step instead of
// locking.
//
// Wire form: every field by its specification number
// (record/spec/StepSpecs.h); a job's steps and a step's nodes travel as
// context lists, a step's variables as a nested record.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <cstdint>
#include <vector>

#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/SparseText.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "record/LazyContextList.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"
#include "util/UiList.h"

constexpr QW_Type QW_JOB = static_cast<QW_Type>(30);
constexpr QW_Type QW_STEP = static_cast<QW_Type>(50);

class Job;
class Step;

// The common base of a job's steps.  It holds the step variables (with a
// reference on them), the job it belongs to (a plain pointer: the job holds
// its steps, the steps do not hold the job) and the list of its successor
// steps (plain pointers).
class JobStep : public Context {
public:
    JobStep();
    ~JobStep() override;

    virtual const string& id() = 0;
    // A walk over the steps that make up this job step.
    virtual JobStep* getFirstJobStep(UiLink<JobStep>*& cursor) = 0;
    virtual JobStep* getNextJobStep(UiLink<JobStep>*& cursor) = 0;
    virtual int size() = 0;
    // Appends the step to the successor list / removes it from the list.
    virtual void addSucc(Step* step);
    virtual void removeSucc(Step* step);
    virtual Job* job() { return job_; }
    virtual Element* key() = 0;
    // Writes the key() element's bytes, as a list of job steps sends it.
    virtual int route_key(QwStream& stream) {
        Element* k = key();
        const int result = k ? k->route(stream) : 0;
        if (k) k->deallocate();
        return result;
    }
    virtual int matches(Element* key) = 0;
    // Whether the step travels with its job: the transaction the calling
    // thread runs decides (a query sends only the steps it selected); 1
    // outside a transaction.
    virtual int enableRoute();

    // The step variables; never null unless a caller attached null.
    StepVars* stepVars() { return step_vars_; }
    // Attaches vars (taking a reference on it) in place of the variables
    // held (releasing the reference on them).
    void stepVars(StepVars* vars);

    // Sets the job this step belongs to; Job::addStep and the job's
    // decoding call it.
    void setJob(Job* job) { job_ = job; }
    UiChain<Step>& successors() { return successors_; }

protected:
    StepVars* step_vars_;
    Job* job_;
    UiChain<Step> successors_;
};

class JobQueue;
class Step : public FieldRecord<Step, JobStep> {
public:
    // Step states, one numbering in every program.
    enum state_code : int32_t {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOTRUN = 13,
        TERMINATED = 14,
        UNEXPANDED = 15,  // no name of its own; shown as Idle
        SUBMISSION_ERR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOTQUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };

    // Line numbers that the lock traces carry.
    static constexpr int LOCK_LINE = 1408;
    static constexpr int READ_LOCK_LINE = 1411;
    static constexpr int UNLOCK_LINE = 1414;

    Step();
    ~Step() override;

    QW_Type sub_type() const override { return QW_STEP; }
    const char* type_name() const override { return "Step"; }
    static const FieldTable<Step>& fields();

    // ---- job step ----
    const string& id() override { return _id; }
    void setId(const string& id) { _id = id; }
    // A step is its own only job step: the first is the step itself (the
    // cursor is left alone), there is no next.
    JobStep* getFirstJobStep(UiLink<JobStep>*&) override { return this; }
    JobStep* getNextJobStep(UiLink<JobStep>*&) override { return nullptr; }
    int size() override { return 1; }
    // A string element of the identifier; matches answers 1 for a string
    // element holding it.
    Element* key() override;
    // The key's bytes without making the element.
    int route_key(QwStream& stream) override { return plain_wire::encode(stream, _id); }
    int matches(Element* key) override;
    // The step's record in the queue that keeps it (model/JobQueue.h):
    // handed to JobQueue::store, read back by JobQueue::fetch; each
    // answers the queue's result.
    virtual int addToQueue(JobQueue& queue);
    virtual int getFromQueue(JobQueue& queue);
    // The wall-clock seconds used as the step last reported them.
    virtual int32_t updateWallClockUsed() { return wallClockUsed; }
    // Whether the step may be preempted (qwmodify -p); the central
    // manager keeps its own answer.
    virtual bool isPreemptable() const { return extrasView().preemptable != 0; }

    // ---- the step's lock ----
    void contextLock() override;
    void contextReadLock() override;
    void contextUnLock() override;
    // The lock itself, for promotable reads, promote and demote.
    Semaphore& stepLock() { return step_lock_; }

    // ---- references ----
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // ---- state ----
    // The printable name of a state ("Idle", "Pending" ...); "Unknown" for
    // a code outside the numbering.
    static const char* stateName(int32_t code);
    const char* stateName() const { return stateName(state); }

    // ---- messages and the fields kept under the messages lock ----
    // Appends text to the messages.
    void messages(const string& text);
    // Appends a block of text that the messages of many steps share (the
    // same refusals met by each): kept by reference, read as part of the
    // messages by getMessages, fetch and the encoders.
    void messages(const std::shared_ptr<const std::string>& block);
    void setMessages(const string& text);
    void clearMessages();
    string getMessages();
    // The messages lock's value, as its lock traces show it.
    int messagesLockValue() const { return messages_lock_.internal()->value(); }
    void consideredAt(int32_t when);
    int32_t consideredAt();
    void estimatedStartTime(int32_t when);
    int32_t estimatedStartTime();

    // The waiting queue the step was last numbered in (1 system-preempted,
    // 2 global wait, 4 fast-path; 0 none) and its position there, counted
    // from 1 in queue order; both guarded by the "waitingqueue" lock.
    Semaphore& waitingQueueLock() { return waiting_queue_lock_; }
    int32_t waitingQueue = 0;
    int32_t waitingQueuePosition = 0;

    int32_t mplID() const { return mpl_id; }
    void mplID(int32_t id) { mpl_id = id; }
    int64_t execSize() const { return exec_size; }

    // The fields under the messages lock are fetched and decoded under it.
    Element* fetch(QW_Specification spec) override;
    using FieldRecord<Step, JobStep>::fetch;
    int decode(QW_Specification spec, QwStream& stream) override;
    // ... and stored under it.
    int insert(QW_Specification spec, Element* value) override;
    int do_insert(QW_Specification spec, Element* value) override;
    // The table's fields, then the adapter requirements when the step has
    // any (a step without them is sent as it always was).
    int encode(QwStream& stream) override;
    // Each decode reads the adapter requirements afresh.
    int route(QwStream& stream) override;
    // A step's own fields are fetched plainly except those under the
    // messages lock; a subclass answers for itself.
    bool plain_field(QW_Specification spec) override {
        return typeid(*this) == typeid(Step) && !under_messages_lock(spec);
    }

    // The factory of a step the library makes when no record makers are
    // bound or installed (RecordMakers.h).  By default it makes a Step.
    static Step* (*_allocFcn)();

    // ---- fields ----
    string _id;                        // the step's identifier
    string name;
    int32_t number = 0;
    int32_t state = IDLE;
    int32_t previousState = IDLE;
    int32_t stateChangeTime = 0;       // seconds since the epoch
    int32_t scheddState = IDLE;        // the state as last recorded
    int32_t _flags = 0;
    int32_t mode = 0;                  // job type: 0 serial, 1 parallel, 2 PVM, 3 NQS, 4 torus
    int32_t prio = 0;                  // the user's priority
    int32_t sysprio = 0;
    int32_t q_sysprio = 0;
    int32_t prev_q_sysprio = 0;
    int32_t classSysprio = 0;
    int32_t groupSysprio = 0;
    int32_t userSysprio = 0;
    int32_t dispatchTime = 0;          // 0 when not dispatched
    int32_t jobKey = -1;               // -1 when the step holds none
    int64_t accountingKey = 0;         // queue date (high word), job key (low word)
    int32_t oldestProtocolVersion = 0;
    // The checkpoint texts: what the checkpoint library knows the step by
    // (carried in the step's job information file, model/JobInfo.h, not on
    // the wire): its job identifier, the physical network, the
    // virtual-address server's netmask, and the step's own host and virtual
    // address.  Then the machine that hosts the parallel launcher of a step
    // of the checkpoint/restart technology, its primary adapter, that
    // adapter's network and physical network (filled by the central
    // manager before it sends the step's start order; empty for other
    // steps), and the primary adapter and network of each machine entry of
    // the step's nodes, in node order, as a received step carries them (a
    // step whose nodes hold their machines sends what the entries hold).
    // Most steps carry none of them: the block is made when one is first
    // set, and stays until the step goes.
    struct CkptgridMachine {
        string machine, adapter, network;
    };
    struct CkptTexts {
        string ckptJobId;
        string ckptPhysnet;
        string ckptVmask;
        string ckptHost;
        string ckptVip;
        string prxHost;
        string prxAdapter;
        string prxNetwork;
        string prxPhysnet;
        std::vector<CkptgridMachine> ckptgridMachines;
    };
    // The block, made on first use; to be written (or read and written)
    // under whatever guards the texts themselves.
    CkptTexts& ckpt();
    // The texts as they stand, without making the block: empty while none
    // was set.
    const CkptTexts& ckptView() const;
    int32_t wallClockUsed = 0;         // seconds
    int32_t userHoldStart = 0;
    int32_t systemHoldStart = 0;
    int32_t userHoldTime = 0;          // accumulated seconds
    int32_t deferredStartTime = 0;
    SparseText dependency;  // most steps depend on none: a pointer while empty
    int32_t mpl_id = 0;
    int32_t topDog = 0;                // 1 while the step has a reserved start time
    int32_t nodeUsage = 0;             // 3 not_shared
    int32_t hostListCount = 0;         // machines the step names itself (0: none)
    // The texts, lists and numbers the central manager fills once it tries
    // to start the step: the partition it was dispatched to, the
    // partition's BPs and I/O nodes per BP, the text of the last torus
    // failure (empty when none), and the steps it waits on to be preempted
    // (its answer to a query); the partition it was given (allocated size,
    // shape, wiring, state; state and wiring -1 while it has none) and its
    // job in the control system (state and id, -1 while none).  A queued
    // step carries none of them: the block is made when one is first set
    // (or a received step brings one), stays until the step goes, and an
    // unmade block reads and travels as the defaults below do.
    struct StartTexts {
        string vxPartitionName;
        Vector<string> vxBPList;
        Vector<string> vxIONodesPerBP;
        string vxErrorText;
        Vector<string> preempt_wait_list;
        int32_t vxJobState = -1;
        int32_t vxJobId = -1;
        int32_t vxPartitionState = -1;
        int32_t vxSize = 0;
        int32_t vxShapeX = 0, vxShapeY = 0, vxShapeZ = 0;
        int32_t vxConnection = -1;
    };
    // The block, made on first use; to be written (or read and written)
    // under whatever guards the members themselves.
    StartTexts& startTexts();
    // The members as they stand, without making the block: the defaults
    // while none was set.
    const StartTexts& startTextsView() const;
    // The block when it was made; null otherwise.
    StartTexts* startTextsMade() const;
    // Empties the preemption wait list; makes no block.
    void clearPreemptWaitList() {
        if (StartTexts* t = startTextsMade()) t->preempt_wait_list.clear();
    }
    // Shared blocks appended after the messages, each followed by the text
    // appended after it; folded into the messages when the field is read.
    struct SharedMessage {
        std::shared_ptr<const std::string> block;
        std::string after;
    };
    // The members a queued step leaves at their defaults: the step that
    // preempts it (empty while none), the task geometry and the
    // reservations it asks for or is bound to (from the job command file;
    // most steps name none), what it asks of a machine's network adapters
    // in the order of its network statements, the time it was last
    // preempted, its checkpoint in progress and that checkpoint's start, the
    // times it was dispatched, its completion code and date; then the
    // members kept under the messages lock: the messages (with their shared
    // blocks), when the scheduler last considered the step and the start it
    // estimated.  The block is made when one is first set to other than its
    // default (or a received step brings one), stays until the step goes,
    // and an unmade block reads and travels as the defaults do.
    // One switch table of a started step: the windows of an adapter of one
    // of its machines that its tasks use for a protocol (-1: a window the
    // adapter picks when it loads the table).
    struct SwitchTableEntry {
        string machine;
        string adapter;
        string protocol;
        std::vector<int32_t> windows;
    };
    struct Extras {
        string preemptingStepId;
        string taskGeometry;
        string reservation_id;            // the reservation the step is bound to
        string requested_reservation_id;  // the reservation the step asks for
        std::vector<AdapterReq> adapter_reqs;
        int32_t preemptTime = 0;
        int32_t ckptInProgress = 0;
        int32_t ckptStartTime = 0;
        int32_t dispatchCount = 0;  // times the step was dispatched
        int32_t completionCode = 0;
        int32_t completionDate = 0;
        int32_t considered_at_ = 0;
        int32_t estimated_start_time_ = 0;
        int32_t preemptable = 1;  // 0: the step may not be preempted
        // The processor set the step asks for (rset): its kind (an
        // RSetSupportType, RSET_NONE when it asks for none) and the name
        // of a user-defined set; the multi-chip-module options
        // (mcm_affinity_options: memory, adapter and task placement, the
        // McmReq codes, MCM_NOT_GIVEN for one not given).
        int32_t rsetType = RSET_NONE;
        string rsetName;
        int32_t mcmMem = McmReq::MCM_NOT_GIVEN;
        int32_t mcmSni = McmReq::MCM_NOT_GIVEN;
        int32_t mcmAlloc = McmReq::MCM_NOT_GIVEN;
        string messages_;
        std::vector<SharedMessage> shared_messages_;
        // The switch tables of the step's start: per machine, adapter and
        // protocol, the windows the step's tasks use there.
        std::vector<SwitchTableEntry> switch_tables;
    };
    // The block, made on first use; to be written (or read and written)
    // under whatever guards the members themselves.
    Extras& extras();
    // The members as they stand, without making the block: the defaults
    // while none was set.
    const Extras& extrasView() const;
    // The block when it was made; null otherwise.
    Extras* extrasMade() const;
    // The step's switch tables as they stand (none while none was set).
    const std::vector<SwitchTableEntry>& switchTables() const { return extrasView().switch_tables; }
    // Logs the step's switch tables, one line each (D_SWITCH).
    void displaySwitchTable() const;
    int64_t exec_size = 0;
    // The node requests (folded while they are one plain node: StepNodeList).
    StepNodeList nodes;
    // Replaces the step's consumable-resource requirements with wanted:
    // each node's own list (per_node), or each task's but the master task
    // of a parallel step.
    void replaceResourceReqs(bool per_node, const std::vector<ConsumableResourceEntry>& wanted);
    // The step's status on each machine that runs it (made with the first:
    // a queued step holds none).
    LazyContextList<Status> machineStatus;
    // The status of the named machine; null when the step holds none.
    Status* getMachineStatus(const string& machine);

protected:
    static bool under_messages_lock(QW_Specification spec);

private:
    int decode_adapter_reqs(QW_Specification spec, QwStream& stream);
    // The processor-set request: sent only by a step that makes one.
    int encode_rset(QwStream& stream);
    int decode_rset(QW_Specification spec, QwStream& stream);
    // The launcher and machine adapters of a checkpoint/restart step: sent
    // only when the step has some.
    int encode_ckptgrid(QwStream& stream);
    int decode_ckptgrid(QW_Specification spec, QwStream& stream);
    // The switch tables: sent only when the step has some.
    int encode_switch_tables(QwStream& stream);
    int decode_switch_tables(QwStream& stream);
    // The machine entries to send: the nodes' own, else as received.
    std::vector<CkptgridMachine> ckptgrid_entries();

    // The checkpoint texts once made (null before); set once, by exchange,
    // so that two first users do not both make it.
    std::atomic<CkptTexts*> ckpt_{nullptr};
    // The start texts once made (null before), set the same way.
    std::atomic<StartTexts*> start_texts_{nullptr};
    // The extras once made (null before), set the same way.
    std::atomic<Extras*> extras_{nullptr};
    Semaphore step_lock_;
    Semaphore messages_lock_;
    Semaphore waiting_queue_lock_{1, 0, Semaphore::ON_FIRST_USE};
    // The messages and the shared blocks as one text; under the messages
    // lock.
    string joined_messages() const;
    // Whether a decode has sized adapter_reqs (the other vectors must agree).
    bool adapter_reqs_read_ = false;
};

// Locks the step for writing / for reading, or releases its lock.  A null
// step is not locked: the line "%s: Attempt to lock null Step exclusive at
// line %d\n" (shared, release: their own wordings) is written under
// D_LOCKING instead, with the member's name and line.
void step_context_lock(Step* step);
// The groups of task numbers of a task geometry "{(0,1) (2)}" in order;
// false when the text holds none (the job command file has checked it).
bool task_geometry_groups(const char* text, std::vector<std::vector<int>>& groups);
// The task numbers that machine index of a step's machines runs: the
// index-th group, and the last machine every group left over (the groups
// of one machine stand for it once in the machine list).
std::vector<int> task_geometry_tasks(const std::vector<std::vector<int>>& groups, int index, int machines);

// Where the step's tasks fall on the named machine.
struct TaskPlacement {
    int here = 1;   // the task instances on this machine
    int first = 0;  // the step's index of the first of them
    int total = 1;  // the step's tasks on all its machines
    std::vector<int> ids;  // with a task geometry: the index of each
};

// With a task geometry the groups in the machines' order (the first
// machine the first group, and so on; a last machine that stands for
// several groups takes them all), each task's index as the geometry
// names it.  Else, where the placement gave each machine a count of its
// own (blocking, packing), the machine's count, the indexes following the
// machines' order.  Else the step's total tasks shared out over its machines in
// their order (the first ones take one more when it does not divide, and
// the indexes follow the machines' order), else the instances of its first
// node's tasks on each machine; at least 1 here.
TaskPlacement task_placement(Step* step, const std::string& machine);
// The same for each machine of the step in their order, in one pass.
std::vector<TaskPlacement> task_placements(Step* step);

class QwStream;
// Decodes one job record from the stream into a new job and takes one
// reference on it (labelled label); null, with nothing left behind, when
// the record is not a job or cannot be read whole.
Job* decode_new_job(QwStream& stream, const char* label);
void step_context_read_lock(Step* step);
void step_context_unlock(Step* step);

class Job : public FieldRecord<Job> {
public:
    Job();
    ~Job() override;

    QW_Type sub_type() const override { return QW_JOB; }
    const char* type_name() const override { return "Job"; }
    static const FieldTable<Job>& fields();

    // The coscheduled steps of the job in step order (those whose step
    // variables carry the coschedule flag); first resets the cursor; null
    // after the last.
    virtual JobStep* getFirstCoscheduleStep(UiLink<JobStep>*& cursor);
    virtual JobStep* getNextCoscheduleStep(UiLink<JobStep>*& cursor);
    virtual int enableRoute() { return 1; }
    // A string element of the name; matches answers 1 for a string element
    // holding it.
    virtual Element* key();
    virtual int matches(Element* key);

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // After the step list arrives, every step points at this job.
    int decode(QW_Specification spec, QwStream& stream) override;
    // The table's fields, then the job command file when the job carries
    // one (only a scheduling daemon's answer to its owner does).
    int encode(QwStream& stream) override;

    const string& name() const { return _name; }
    void name(const string& text) { _name = text; }
    // Appends the step to the job's steps (the list takes a reference) and
    // points it at the job.
    void addStep(JobStep* step);
    ContextList<JobStep>& steps() { return steps_; }
    // The job's own lock ("job lock").
    Semaphore& jobLock() { return job_lock_; }

    // The same for a job: the last resort after the record makers.
    static Job* (*_allocFcn)();

    // (The whole numbers are declared in pairs: a number alone between
    // texts leaves a hole of its size.)
    string _name;          // the job's identifier
    int32_t number = 0;
    int32_t queueDate = 0; // seconds since the epoch
    string scheddHost;     // host of the job's scheduling daemon
    string submitHost;
    string owner;          // the owner's user name
    SparseText jobName;    // the name the job command file gives (job_name); most give none
    // The owner's Unix group (its primary group where the scheduling
    // daemon runs); empty when not known.
    string unixGroup;
    // The name a user sees: the job command file's job_name, else the
    // job's identifier.
    const string& displayName() const { return jobName.empty() ? _name : jobName.text(); }
    // The job command file's text; empty (a pointer) unless asked for.
    SparseText commandFile;
    int32_t jobType = 0;   // 0 batch, 1 interactive
    // A job submitted through the library's interface by a program that
    // listens for its events: the flag 1 and that program's port.
    int32_t apiFlag = 0;
    int32_t apiPort = 0;

    // The clusters a job of a multicluster installation asks for
    // (cluster_list) and the files copied to the cluster that runs it and
    // back (cluster_input_file, cluster_output_file: "local remote" each,
    // in the file's order).  Most jobs name none: the block is made when
    // one is first set and travels only then.
    struct ClusterRequest {
        string list;
        Vector<string> inputFiles;
        Vector<string> outputFiles;
    };
    ClusterRequest& cluster();
    // The request as it stands, without making the block: null while
    // none was set.
    const ClusterRequest* clusterView() const { return cluster_.get(); }

    // The job's multicluster record: where a job submitted on another
    // cluster of the multicluster came from and went.  A job of this
    // cluster has none: the record is made when one is first set and
    // travels only then.
    struct MClusterRecord {
        int32_t remote = 0;           // the remote marker: taken from another cluster
        string schedulingCluster;     // the cluster that schedules the job
        string submittingCluster;     // the cluster the job was submitted on
        string sendingCluster;        // the cluster that sent it here
        string requestedCluster;      // what the user asked for (qwsubmit -X)
        string submittingUser;
        Vector<string> scheddHistory{0, 2};   // the scheduling daemons that held it
        Vector<string> outboundSchedds{0, 2}; // those that sent it on
    };
    MClusterRecord& mcluster();
    // The record as it stands: null for a job of this cluster.
    const MClusterRecord* mclusterView() const { return mcluster_.get(); }

private:
    void adopt_steps();
    std::unique_ptr<ClusterRequest> cluster_;
    std::unique_ptr<MClusterRecord> mcluster_;

    ContextList<JobStep> steps_;
    Semaphore job_lock_;
};
