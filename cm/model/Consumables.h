// The consumable resources a step's node needs on each of its machines
// (ConsumableCpus, ConsumableMemory and the other resources of a machine
// stanza), whether a machine has them free, and the charges an assignment
// takes and gives back.
//
// A node needs on each machine, per resource name, the sum over its tasks
// of the task's instances times the task's request.  A machine counts only
// the resources it defines: a request for a resource the machine does not
// have is not counted there, nor is a request for a resource the central
// manager does not schedule by (ScheduledResources.h).  Amounts are unsigned 64-bit; a sum that
// would overflow is held at the largest amount (so it never fits).
//
// The cluster's floating resources (FLOATING_RESOURCES) serve a request that
// the machine has no resource of its own for: such a request counts against
// the cluster's amount, once per machine the node is placed on, in every
// check, charge and release below.  Each state keeps its own table of them
// in its records' environment (RecordEnv::floating): a check or charge for
// a machine uses the table of the machine's environment, one for a step
// that of the step's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/Vector.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"

struct FloatingTable;
class Node;
class QwResource;
class cmMachine;
class cmStep;

struct ConsumableNeed {
    std::string resource;
    uint64_t amount;
};

// The node's needs per machine, one entry per resource name in the order
// first requested; requests of 0 or less are left out.
std::vector<ConsumableNeed> node_consumables(Node* node);

// The node's own needs (its node_resources), taken once on each machine
// of the node whatever the instances there, one entry per resource name in
// the order first requested.  Only a machine's own resources count them.
std::vector<ConsumableNeed> node_own_consumables(Node* node);

// What the machine has free of a resource: total - used, 0 when used is
// above the total.
uint64_t consumable_free(cmMachine* machine, const std::string& resource);

// Whether the machine has every need of one instance of the node and the
// node's own needs free (and the cluster
// every floating need the machine does not serve itself): true, or false
// with the first need that does not fit described in why.  The caller
// holds the machine's lock.
bool consumables_fit(cmMachine* machine, Node* node, std::string& why);

// How many task instances of the node the machine's free consumable
// resources can serve: per resource the free amount over the largest
// request of one instance, the smallest of these, after the node's own
// needs are taken off (0 when they do not fit); INT32_MAX when the node
// asks for nothing the machine counts.  ideal: the machine's total
// amounts count instead, as if nothing were in use.
int32_t consumable_task_slots(cmMachine* machine, Node* node, bool ideal = false);

// Takes the node's needs on the machine (one instance's and the node's
// own), the floating ones from the
// cluster (with only_preemptable, those of preemptable machine resources
// only: a resumed step takes back what its
// suspension gave up) and notes them on the step; the caller holds the
// machine's lock.
void use_consumables(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable = false);

// Gives back what the step's assignments took on the machine (every
// machine when machine is null), the floating amounts taken with them
// included, and drops those charges; with
// only_preemptable only the charges of preemptable resources (a suspended
// step keeps the rest).  The caller holds the lock of each machine
// concerned.
void release_consumables(cmStep* step, cmMachine* machine, bool only_preemptable = false);

// Takes what every node of the step needs on the machine, once for each
// instance its machine list places there, and the node's own needs once; a step whose nodes list no
// machine (placed one instance per machine) takes its first node's needs
// once.  With only_preemptable only the preemptable resources.  The caller
// holds the machine's lock.
void use_step_consumables(cmStep* step, cmMachine* machine, bool only_preemptable = false);

// A step's consumable needs on every machine of its placement, gathered in
// one walk of its nodes' machine lists (what use_step_consumables takes
// on each machine: each node's needs times its instances there and its own once, the first
// node's once when no node lists a machine): per position of the step's
// run_mach, the needs of the machine's own resources a step moved by a
// preempt method holds there (every one with must_change, a step ended or
// started, else the preemptable ones, a suspended or resumed step) and,
// with must_change, those the cluster's floating resources serve there
// (they have no preemptable kind).  Names point into the step's requests.
// Read under the locks of the step's machines.
// Whether any task or node of the step asks for a consumable resource that
// its machines or the cluster may count.
bool asks_for_consumables(cmStep* step);

class StepNeeds {
public:
    struct Need {
        const char* resource;  // the request's own name
        // The machine's use of its own resource; null for a floating one.
        ResourceAmountUnsigned<uint64_t, int64_t>* use;
        uint64_t amount;
    };
    StepNeeds(cmStep* step, bool must_change);
    StepNeeds(const StepNeeds&) = delete;
    StepNeeds& operator=(const StepNeeds&) = delete;
    // The needs at run_mach[i] (those of the first place of that machine
    // when it stands there twice), unmerged: one resource may come several
    // times.
    const Need* begin(int i) const;
    const Need* end(int i) const;
    bool empty() const { return needs_.empty(); }
    // The floating resources the needs without a use are of: those of the
    // step's environment.
    FloatingTable& floating() const { return *floating_; }

private:
    FloatingTable* floating_;
    std::vector<Need> needs_;
    // Per position i: [i] the first position of its machine; [count + i]
    // its first need, [count + count] one past the last.
    std::vector<uint32_t> index_;
    uint32_t count_ = 0;
};

// ---- the cluster's floating resources ----
//
// Copied from the configuration when it is read (and read again): the
// amounts in use are kept by name across a re-read, so the steps running
// give back what they took even when the configuration changed meanwhile.
// The table has its own lock; callers hold none of it.

// A floating resource's use at every level the backfill plan keeps: the
// real use, one per virtual space and the requirement of the steps a
// preemption move collects (what the machines' consumable_used are for
// their own resources).
using FloatingLevels = ResourceAmountUnsigned<uint64_t, int64_t>;

// One state's floating resources.  An entry the configuration no longer
// names stays (not configured) while steps hold some of it, so that a
// later configuration naming it again finds what is in use.  Read and
// changed only through the functions below.
struct FloatingTable {
    struct Entry {
        std::string name;
        uint64_t total;
        // The use at every level: real, one per virtual space of a backfill
        // plan, and the requirement of the steps a move collects.
        FloatingLevels used;
        bool configured;
    };

    FloatingTable() = default;
    FloatingTable(const FloatingTable&) = delete;
    FloatingTable& operator=(const FloatingTable&) = delete;

    std::mutex lock;
    std::vector<Entry> entries;  // the configured ones first, in their order
    // Whether entries holds any, read without the lock by the moves of the
    // preemption bookkeeping (most clusters have no floating resource).
    std::atomic<bool> any{false};

    // The entry of that name; null when there is none.  The caller holds
    // the lock.
    Entry* find(const std::string& name);
};

struct FloatingResource {
    std::string name;
    uint64_t total;
    uint64_t used;  // the real use
    FloatingLevels levels;
};

// Puts the configured resources in force, in the configuration's order.
void set_floating_resources(FloatingTable& table, const std::vector<std::string>& names,
                            const std::vector<int64_t>& amounts);
void set_floating_resources_from(FloatingTable& table, const Vector<string>& names,
                                 const std::vector<int64_t>& amounts);
// The configured resources, in their order, with their amounts in use.
std::vector<FloatingResource> floating_resources(FloatingTable& table);
// The levels of every floating resource (those a re-read dropped that
// steps still hold included): the requirement set to 0; raised or lowered
// by an amount of one resource (none when the cluster has no resource of
// that name); applied to the spaces cVS .. liVS of the descriptor, give
// freeing and !give booking it (ResourceAmount's by-requirement moves);
// the value of a space made anew from the space before it (the real use
// for space 0).
bool any_floating_resources(const FloatingTable& table);  // whether it holds any (read without its lock)
void floating_reset_requirements(FloatingTable& table);
void floating_change_requirement(FloatingTable& table, const char* resource, uint64_t amount, bool up);
void floating_move_by_requirements(FloatingTable& table, bool give);
void floating_reset_virtual(FloatingTable& table, int space);

// Whether a request for the resource on the machine is the cluster's to
// serve: the cluster configures it, the central manager schedules by it,
// and the machine (when one is given) has no resource of that name.
bool serves_floating(FloatingTable& table, cmMachine* machine, const std::string& resource);
// What the cluster has free of a floating resource in the current range
// of spaces (the real amount outside a backfill cycle; 0 for one it does
// not configure).
uint64_t floating_free(FloatingTable& table, const std::string& resource);

// How many tasks of the node the cluster's floating resources can serve:
// per floating request (those the machine serves itself left out; null:
// none left out) the free amount over one task's request, the smallest of
// these; INT32_MAX when the node asks for no floating resource.  ideal:
// the configured totals count, as if nothing were in use.
int32_t floating_task_slots(FloatingTable& table, cmMachine* machine, Node* node, bool ideal = false);
// Whether the cluster has free what a whole placement takes of its
// floating resources: each node with the number of machines it is placed
// on (the needs of several nodes for one resource add up).  false with the
// first resource short described in why.  ideal: against the configured
// totals, as if nothing were in use.
bool floating_fit(FloatingTable& table, const std::vector<std::pair<Node*, int64_t>>& placed, std::string& why,
                  bool ideal = false);
