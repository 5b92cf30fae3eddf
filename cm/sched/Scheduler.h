// The central manager's schedulers.  The process object holds the active one
// (chosen once, at the first configuration, by SCHEDULER_TYPE) and deletes
// it through the virtual destructor.
//
// The dispatching itself (do_dispatching) belongs to the scheduling engine;
// here each scheduler carries its type code and its start-up state only.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/QwString.h"

#include "model/Adapter.h"
#include "state/ports/SchedulerPort.h"
#include "thread/Semaphore.h"
#include "util/ResourceAmount.h"

class Node;
class Machine_Allocation;
class cmMachine;
class cmStep;
class QwError;
class RecordEnv;
struct FloatingTable;

// Why the step being placed could not have a machine or a limit let it
// through: one text per distinct reason, for the step's query message.
// Each thread has its own list, for the step it places: two states'
// passes on two threads never mix their reasons.
struct SchedulingReasons {
    static thread_local std::vector<string> reasons;
    // Appends the text unless an equal one is there already.
    static void add(const string& text);
    // The same with the text's hash already made.
    static void add(const string& text, size_t hash);
    static size_t hash(const string& text);
};

// Whether the step's image does not fit the machine's memory: 1 with the
// refusal's text in why, else 0.  The sum of swap, free real and free
// large-page memory counts under vm_image_algorithm
// free_paging_space_plus_free_real_memory when sum_rule_applies; otherwise
// the swap space alone, and large_page = M is refused.
int image_size_refusal(cmStep* step, cmMachine* machine, bool sum_rule_applies, string& why);

// Writes an adapter error chain to the log (D_NEGOTIATE) and frees it.
void explain_adapter_errors(QwError*& error);

class Scheduler : public SchedulerPort {
public:
    // Type codes: SchedulerPort's HOLD_AND_DEFER, BACKFILL, API.  state is
    // the state the scheduler places for (null: none, a scheduler that
    // finds no machines, steps or queues).
    Scheduler(int32_t type, cmState* state);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Numbers the classes into machine domains: the classes in index order
    // 1, 2 ..., then each machine of the server path joins the known domain
    // of its first class that has one (else the smallest number of its
    // classes becomes a new domain), and all its classes are renumbered to
    // it.
    void scheduler_init() override;
    // One dispatch cycle (the base places nothing).
    void do_dispatching() override;
    // The machine changed in a way that obliges the vector maps built
    // before now to be built again: stamps the scheduler and the machine.
    void inform_changes(cmMachine* machine) override;
    // The number of machine domains scheduler_init found; the time of the
    // last inform_changes (1 before any).
    int32_t domain_count() const { return domain_count_; }
    int32_t domain_changed() const { return domain_changed_.load(std::memory_order_relaxed); }
    // Re-files a step on the wall-clock timed queues after its state
    // changed: a step with a hard (soft) limit enters the hard (soft) queue
    // when Pending or Running and leaves it when Idle, Completed or Removed;
    // other states leave it where it is.
    void manage_wallclockqueue(class cmStep* step) override;

    // Whether the machine may take part in placing the step at all: 0 yes,
    // -1 no (its reason recorded), 1 yes though an adapter of the
    // single-switch network is not ready.  adapters_only: only the adapter
    // readiness test runs.
    int check_machine(cmStep* step, cmMachine* machine, bool adapters_only);
    // How many of the node's tasks the machine can take now (slots): 0 with
    // slots set; -2 the machine fails check_machine; -1 no free slot (no
    // run class, class initiators or starters used up); the reason is
    // recorded.
    int get_free_machine_slots(cmStep* step, Node* node, cmMachine* machine, int& slots, bool reused);
    // Whether the allocation's machine can take the tasks of the node of
    // the step being placed over the virtual spaces under test: 0 yes, 1 all
    // but the adapters, -1 refused (initiators, run class, START_CLASS,
    // consumables), -2 refused by check_machine, another negative code the
    // processor-set check's refusal.  The first refusal ends the check and
    // records its reason.  reused: the machine passed for the step before,
    // only the eligibility, processor-set and adapter tests run again.
    int check_resources(Node* node, Machine_Allocation* allocation, bool reused);
    // The node's processor-set request on the allocation's machine (the
    // step being placed): fits is how many task instances the machine's
    // processor sets can hold (INT_MAX when the step asks for an SMT state
    // and nothing is checked); answers the processor-set check's code.
    // With when NOW the usages found are attached to the allocation.
    virtual int check_rset_usage(Node* node, Machine_Allocation* allocation, QwAdapter::_can_service_when when,
                                 int& fits);
    // Whether the machine's adapters can serve the node's adapter
    // requirements: 0 no, else a positive count (INT_MAX when nothing
    // applies).  level is not used.
    virtual int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                    int level);
    // The two halves of check_adapter_usage: a step that has not run asks
    // the machine's adapters afresh; a started step's adapter usages must
    // still be served.  mpl is the step's multiprogramming level (0).
    int check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                    int mpl);
    int check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                 int mpl);
    // Asks each adapter of the machine in list order to take the step's
    // adapter requirements until all are taken (adapters after that are
    // cleared): the smallest count an asked adapter answered, or 0 when
    // some requirement was left.  trace: log each question and give every
    // adapter the same error slot; otherwise each answer's errors go in
    // front of the chain in error.
    static int serve_adapter_reqs(cmStep* step, cmMachine* machine, Node* node, QwAdapter::_can_service_when when,
                                  int mpl, bool trace, QwError*& error);
    // ---- the step's vector map (VectorMap.cpp) ----
    // Builds or refreshes the step's map of usable machines per node, the
    // tasks each machine can take and the cluster's task limit for it,
    // with the reasons why machines cannot be used in its static_reasons.
    // The caller holds "serverpath", "Update Queues" and the step's lock.
    void create_vector_map(cmStep* step);
    void do_create_vector_map(cmStep* step);
    // create_vector_map for a caller that holds no lock: takes the
    // serverpath lock around it.
    void step_init(cmStep* step);
    // ---- end of the vector map ----
    // A START_CLASS limit that keeps the step off the machine (non-zero);
    // the base has none.
    virtual int checkStartClass(cmStep*, cmMachine*, bool) { return 0; }

    // ---- cluster-wide limits of a step (Quotas.cpp) ----
    // Whether the step may run under the running-step limits: it must have
    // a wall-clock limit, and one more running step must stay within the
    // limits of its scheduling daemon's machine, user, group, user in the
    // class (backfill only) and class.  0 or -1 with the reason recorded
    // and the limit marked on the step.
    int check_global_quotas(cmStep* step);
    // Whether the step's minimum task count fits under the task limits of
    // its user, group, user in the class (backfill only) and class: 0 or -1
    // likewise.
    int check_max_limit(cmStep* step);
    // The START_CLASS rule's limits for "allclasses" and for the class,
    // each INT_MAX when the rule has no entry; true when either was found.
    bool getStartClassConstraints(class StartClassRec* rule, class ClassRec* cls, int& all_limit, int& class_limit);
    // ---- end of the limits ----

    // ---- intake and set-up of steps ----
    // Enters the jobs waiting in the process's new-jobs list (their steps
    // join the queues) and empties the list; with jobs, the jobs are
    // appended to it with the list's references, else those references
    // are released.  The caller holds "Update Queues".
    void processNewJobs(std::vector<class cmJob*>* jobs) override;
    // Placements walk the network ids from this counter (modulo their
    // number); the backfill scheduler raises it by one a placement.
    uint64_t network_rotation() const { return network_rotation_; }
    void next_network_rotation() { ++network_rotation_; }
    // The switch the backfill scheduler's queue walk reads for its
    // SYSPRIO threshold test; 0 until that scheduler sets it.
    int32_t flag_word() const { return flag_word_; }
    void flag_word(int32_t v) { flag_word_ = v; }
    // ---- end of intake and set-up ----

    // ---- the resource inventory in the log (Inventory.cpp) ----
    // What a dispatch cycle starts from, written when the log takes it:
    // per machine its adapters and consumable resources (free and total,
    // the amount in use), for the cluster its consumable resources (the
    // floating ones of the table given) and per class its node and
    // initiator counts.  They change nothing.
    static void printResourceInventoryForMachine(cmMachine* machine);
    static void consumableResourceInventoryForMachine(cmMachine* machine);
    void printResourceInventoryForCluster();
    static void consumableResourceInventoryForCluster(FloatingTable& floating);
    // ---- end of the inventory ----

    int32_t type() const override { return type_; }
    // The state the scheduler was made for; null: none.
    cmState* state() const { return state_; }
    // A number no other scheduler of the process has had.
    uint64_t serial() const { return serial_; }
    // The records' environment of that state (the process's without one).
    RecordEnv& env() const;
    int32_t bitmap_length() const override { return bitmap_length_; }
    int32_t bitmap_refresh() const { return bitmap_refresh_; }
    // Machines with no initiator in use, now and per virtual space.
    ResourceAmount<int>& idle_machines() override { return available_; }

private:
    int32_t type_;
    cmState* state_;
    uint64_t serial_;
    mutable std::unique_ptr<RecordEnv> own_env_;
    int32_t bitmap_length_;
    int32_t bitmap_refresh_;
    int32_t field4_;
    int32_t field5_;
    ResourceAmount<int> available_;
    int32_t domain_count_ = 0;
    // Set by the updates of several machines at once (each holds only its
    // machine's lock), read by the scheduler.
    std::atomic<int32_t> domain_changed_{1};
    uint64_t network_rotation_ = 0;
    int32_t flag_word_ = 0;
};

// The hold-and-defer scheduler.
class HoldandDefer : public Scheduler {
public:
    explicit HoldandDefer(cmState* state) : Scheduler(HOLD_AND_DEFER, state) {}
    void scheduler_init() override {}
    void inform_changes(cmMachine*) override {}
    // One hold-and-defer cycle (cmState::do_negotiations).
    void do_dispatching() override;
};

// The external-scheduler variant.
class API_scheduler : public Scheduler {
public:
    explicit API_scheduler(cmState* state) : Scheduler(API, state) {}
    void scheduler_init() override {}
    void inform_changes(cmMachine*) override {}
    // The external scheduler keeps the wall-clock queues itself.
    void manage_wallclockqueue(cmStep*) override {}
};

// The start-after-preemption coordinator (JobStartPreempt.h).
// The maker of the scheduler the configuration names (SCHEDULER_TYPE), for
// the daemon's and the replay's state (cmState::scheduler_maker).
SchedulerMaker& default_scheduler_maker();

#include "sched/JobStartPreempt.h"
