// What the backfill scheduler's placement methods share: the step's nodes
// by index, the machine walk in two passes, preference evaluation, the
// reasons they record, the fabric told to switch adapters and the step-lock
// traces of a promotion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/BitArray.h"

#include "index/BTreeManager.h"
#include "model/cmMachine.h"
#include "util/QwString.h"

class RecordEnv;

class Accumulator;
class cmState;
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

// A line for each machine whose node daemon is draining or drained, for a
// waiting step's reasons: such machines are on no list a step is weighed
// against.  Takes the machine table's lock, then each machine's.
string drained_machines_text(RecordEnv& env);

// Whether the step asks for affinity only as a preference.
bool affinity_as_preference(cmStep* step);

// Formats a reason text (without a log header), logs it under D_NEGOTIATE
// through log_format (one %s: the text) and adds it once to the
// scheduling reasons.
void reason(const char* log_format, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The state's machine index of the placement: the reservation index for
// whatfor 1, else the server path.
BTreeManager<cmMachine, cmMachine>& machine_index(cmState& state, int whatfor);
// Whether the state knows any reservation (none without a state).
bool any_reservation(const cmState* state);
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

// A placed or started step's fields change under its exclusive hold: a
// query may be encoding it under a shared one.  The pass holds each step it
// places shared (promotable); this turns that hold exclusive for the scope
// of the change.  A step this thread holds exclusively already (a start
// that waited for preemption, a coscheduled member) keeps its hold as it is.
class ExclusiveHold {
public:
    ExclusiveHold(cmStep* step, const char* signature);
    ~ExclusiveHold();
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    cmStep* step_;
    const char* signature_;
    bool promoted_ = false;
};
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

namespace placement {

// ---- refusals kept within a cycle ----
// A machine walk in which every machine refused the step leaves nothing but
// its reasons and the attempt's bit maps.  While no schedulable amount
// changes (virtual_amount_changes), another step of the same shape meets
// the same machines in the same state and so the same refusals: the walk is
// kept and its reasons shared.  The texts of a kept walk are one block that
// stands in the reasons list as a single entry and goes into the steps'
// messages by reference, so a refusal by every machine costs each further
// step neither the walk nor a copy of its texts.

struct SharedReasons {
    std::shared_ptr<const std::string> text;  // the texts one after another
    std::vector<uint32_t> ends;               // where each text ends in it
};

// Adds the block to the reasons list as one entry.
void add_shared_reasons(const std::shared_ptr<const SharedReasons>& block);
// The block a reasons entry stands for; null for a plain text.
const SharedReasons* shared_reasons_of(const string& entry);
// Replaces every block in the reasons list by its texts, each added once
// (a walk that may add the same texts again calls it first).
void expand_shared_reasons();

// The reasons list as the pieces of a message: plain text, then a shared
// block, in list order.
struct ReasonPiece {
    std::string text;
    std::shared_ptr<const std::string> block;
};
std::vector<ReasonPiece> reason_pieces(const char* heading);
// The pieces as one text.
string joined(const std::vector<ReasonPiece>& pieces);

class KeptWalks {
public:
    struct Walk {
        std::string key;               // the scalar part of the step's shape
        std::vector<BitVector> usable;  // the nodes' usable machines
        std::vector<BitVector> reusable;
        std::vector<BitVector> checked;
        std::shared_ptr<BitVector> unusable;
        std::shared_ptr<const SharedReasons> reasons;
    };
    // The walk kept for this shape, or null; everything kept is dropped
    // first when any amount changed since it was kept.
    const Walk* find(const std::string& key, const std::vector<const BitVector*>& usable);
    void keep(Walk walk);
    void clear();
    // The calling thread's walks for the scheduler of that serial number
    // (Scheduler::serial()): a thread keeps the walks of one scheduler at a
    // time, and those of another are dropped when it asks for its own.
    static KeptWalks& of(uint64_t scheduler);

private:
    uint64_t changes_ = 0;
    std::vector<Walk> walks_;
};

// Whether a walk may be kept or taken from KeptWalks: no trace of the walk
// is asked for (the lines each machine would log) and no per-machine
// schedule result is being recorded.
bool walks_may_be_kept();

}  // namespace placement
