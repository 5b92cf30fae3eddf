// What the backfill scheduler's placement methods share: the step's nodes
// by index, the machine walk in two passes, preference evaluation, the
// reasons they record, the fabric told to switch adapters and the step-lock
// traces of a promotion.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "cmMachine.h"
#include "util/BTreeManager.h"
#include "util/QwString.h"

class Accumulator;
class Machine_Allocation;
class Machine_Tasks;
class BitVector;
class Node;
class cmReservation;
class cmStep;

namespace placement {

// A new allocation of the machine; a placement cannot go on without one:
// running out of storage ends the process ("No storage for a
// Machine_Allocation.").
Machine_Allocation* new_allocation(cmMachine* machine);
// The same for a free-slot entry and for blocking's per-machine table.
Machine_Tasks* new_machine_tasks(int slots, Machine_Allocation* allocation);
Machine_Allocation* new_allocation_table(int entries);

// The step's nodes in node-list order.
std::vector<Node*> nodes_of(cmStep* step);

// The usable-machine vector of node i of the step's vector map; null when
// none was built.
BitVector* usable(cmStep* step, int i);
bool usable_for(cmStep* step, int i, const cmMachine* machine);

// The width of the step's machine bit maps: the widest of its vector map,
// and never less than the central manager's machine table.
int bit_width(cmStep* step);

// Gives the attempt the bit maps it lacks: checkHistory and reusable for
// each node below nodes and unusable (the driver hands them from one
// attempt to the next; a fresh attempt starts with empty ones).  False,
// after a D_ALWAYS line, when the attempt has fewer per-node entries than
// the step has nodes: such a step cannot be placed in it.
bool ensure_bit_maps(Accumulator* acc, cmStep* step, int nodes, int bits);

// Tells every switch adapter of the machine the fabric being tried.
void tell_fabric(cmMachine* machine, uint64_t fabric);

// Evaluates "PREFERENCES = (text)" against the machine, the step and its
// job into statement's text; 1 satisfied, 0 not, -1 cannot be determined.
int evaluate_preferences(const string& text, cmMachine* machine, cmStep* step, string& statement);
// The same for "keyword = (text)" (REQUIREMENTS, PREFERENCES ...).
int evaluate_statement(const char* keyword, const string& text, cmMachine* machine, cmStep* step, string& statement);

// Whether the step asks for affinity only as a preference.
bool affinity_as_preference(cmStep* step);

// Formats a reason text (without a log header), logs it under D_NEGOTIATE
// through log_format (one %s: the text) and adds it once to the
// scheduling reasons.
void reason(const char* log_format, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The machine index of the placement: the reservation index for whatfor 1,
// else the server path.
BTreeManager<cmMachine, cmMachine>& machine_index(int whatfor);
// Whether the central manager knows any reservation.
bool any_reservation();
// Whether the machine is one of the reservation's machines.
bool in_reservation(cmReservation* reservation, const cmMachine* machine);

// The machines of the index in key order, and as a set.  The copy is
// taken again whenever the index changed since; the caller keeps the index
// unchanged while it uses it (the dispatch cycle holds "serverpath").  One
// copy per thread and index.
struct IndexCopy {
    uint64_t identity = 0;
    uint64_t changes = 0;
    std::vector<cmMachine*> order;
    std::unordered_set<const cmMachine*> members;
};
const IndexCopy& index_copy(BTreeManager<cmMachine, cmMachine>& index);

// The placement walk over the index: a first pass over the machines whose
// virtual-preemption count is not 0, a second over those whose count is 0,
// each in key order.  Each machine taken is locked exclusively (the lock of
// the one before released first) and offered to take(machine), which
// answers false to end the walk.  meet(machine), when given, sees every
// machine of both passes before the pass filter.  The lock still held is
// released after each pass.
class MachineWalk {
public:
    MachineWalk(BTreeManager<cmMachine, cmMachine>& index, const char* signature)
        : index_(index), signature_(signature) {}

    template <class Take, class Meet>
    void run(Take take, Meet meet) {
        const std::vector<cmMachine*>& order = index_copy(index_).order;
        bool ended = false;
        for (int pass = 0; pass < 2 && !ended; ++pass) {
            for (cmMachine* m : order) {
                meet(m);
                if (!in_pass(m, pass)) continue;
                hold(m);
                if (!take(m)) {
                    ended = true;
                    break;
                }
            }
            drop();
        }
    }
    template <class Take>
    void run(Take take) {
        run(take, [](cmMachine*) {});
    }

private:
    static bool in_pass(const cmMachine* m, int pass);
    void hold(cmMachine* m);
    void drop();

    BTreeManager<cmMachine, cmMachine>& index_;
    const char* signature_;
    cmMachine* held_ = nullptr;
};

// The step's lock moves with their traces; place tells the call sites
// apart.
void promote_step(cmStep* step, const char* signature, int place);
void demote_step(cmStep* step, const char* signature, int place);
void lock_step_promotable(cmStep* step, const char* signature, int place);
void lock_step_write(cmStep* step, const char* signature, int place);
void release_step(cmStep* step, const char* signature, int place);

// The step placed on this thread, for the checks that are handed only its
// node; set for the life of one placement call.
class PlacingStep {
public:
    explicit PlacingStep(cmStep* step);
    ~PlacingStep();
    PlacingStep(const PlacingStep&) = delete;
    PlacingStep& operator=(const PlacingStep&) = delete;
    static cmStep* current();

private:
    cmStep* previous_;
};

}  // namespace placement
