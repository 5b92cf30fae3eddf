// The torus resource levels: the use of every BP, quarter, node card, I/O
// node, wire and partition, now (real), in each virtual space of the plan
// (virtual), and by the partitions being considered (requirement).
#include "log/Debug.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"

namespace {

// Gives null both for a null argument and for a partition of another type. Callers that treat null
// as "the whole machine" must test the original pointer to tell the two apart.
cmVxPartition* ours(VxPartition* p) { return dynamic_cast<cmVxPartition*>(p); }

// Compares real and virtual use but not the requirement, so counting a partition under
// consideration does not by itself cause a trace line.
bool differs(const VxLevel& a, const VxLevel& snapshot) {
    return a.getReal() != snapshot.getReal() || a.getVirtual() != snapshot.getVirtual();
}

string text_of(const VxLevel& level) { return static_cast<string>(level); }

// The cast is unchecked: nodeCardList must hold cmVxNodeCard objects and nothing else of the base
// type.
template <class F>
void each_card(cmVxBP* bp, F f) {
    bp->nodeCardList.each([&](VxNodeCard* c) { f(static_cast<cmVxNodeCard*>(c)); });
}

template <class F>
void each_io_node(cmVxNodeCard* card, F f) {
    card->ioNodeList.each([&](VxIONode* n) { f(static_cast<cmVxIONode*>(n)); });
}

// The walk of a by-requirement operation over a node card and a BP.
enum class Op { IncVirt, DecVirt, IncReal, DecReal };

// No amount is passed, so the level works from the requirement it holds itself. Requirements must
// therefore be counted before a by-requirement operation and cleared after it, not before.
void apply(VxLevel& level, Op op) {
    switch (op) {
    case Op::IncVirt: level.increaseVirtualResourcesByRequirements(); break;
    case Op::DecVirt: level.decreaseVirtualResourcesByRequirements(); break;
    case Op::IncReal: level.increaseRealResourcesByRequirements(); break;
    case Op::DecReal: level.decreaseRealResourcesByRequirements(); break;
    }
}

// Supplies the operation name for the trace. The default stands for DecReal, so a further Op needs
// a case here as well as in apply(), which would otherwise do nothing for it.
const char* card_name(Op op) {
    switch (op) {
    case Op::IncVirt: return "void cmVxNodeCard::increaseVirtualResourcesByRequirements(cmVxPartition*)";
    case Op::DecVirt: return "void cmVxNodeCard::decreaseVirtualResourcesByRequirements(cmVxPartition*)";
    case Op::IncReal: return "void cmVxNodeCard::increaseRealResourcesByRequirements(cmVxPartition*)";
    default: return "void cmVxNodeCard::decreaseRealResourcesByRequirements(cmVxPartition*)";
    }
}

const char* bp_name(Op op) {
    switch (op) {
    case Op::IncVirt: return "void cmVxBP::increaseVirtualResourcesByRequirements(cmVxPartition*)";
    case Op::DecVirt: return "void cmVxBP::decreaseVirtualResourcesByRequirements(cmVxPartition*)";
    case Op::IncReal: return "void cmVxBP::increaseRealResourcesByRequirements(cmVxPartition*)";
    default: return "void cmVxBP::decreaseRealResourcesByRequirements(cmVxPartition*)";
    }
}

// A null partition means every I/O node of the card, one of at most 31 means the nodes it lists,
// and a larger one skips the nodes. The card's own two levels are updated in each case.
void walk_card(cmVxNodeCard* card, cmVxPartition* p, Op op) {
    if (!p) {
        each_io_node(card, [&](cmVxIONode* n) {
            apply(n->exclusive, op);
            n->traceLevels(card_name(op));
        });
    } else if (p->size <= 31) {
        // The partition's whole node list is used, not just the nodes on this card. A partition
        // this small must thus list one node card: with two, each node would be updated twice.
        for (cmVxIONode* n : p->ioNodes) {
            apply(n->exclusive, op);
            n->traceLevels(card_name(op));
        }
    }
    apply(card->exclusive, op);
    apply(card->stepsRunning, op);
    card->traceLevels(card_name(op));
}

// Null covers all cards of the BP, a small partition its own cards, and a full-BP partition no
// cards at all, since its use is counted on the BP. Parts go first, the BP's levels last.
void walk_bp(cmVxBP* bp, cmVxPartition* p, Op op) {
    if (!p) {
        each_card(bp, [&](cmVxNodeCard* c) { walk_card(c, nullptr, op); });
    } else if (p->small) {
        for (cmVxNodeCard* c : p->nodeCards) walk_card(c, p, op);
    }
    // A small partition updates all quarters of the BP, not just those it lies in; which ones
    // change is left to the requirement each quarter holds.
    if (!p || p->small)
        for (cmVxQuarter& q : bp->quarters) apply(q.exclusive, op);
    apply(bp->exclusive, op);
    apply(bp->stepsRunning, op);
    bp->traceLevels(bp_name(op));
}

}  // namespace

// ---- trace of level changes ----

void cmVxIONode::traceLevels(const char* operation) {
    // The snapshot is the level as last traced. Without a difference nothing is written, so the
    // walks can call this after each operation without flooding the log.
    if (!differs(exclusive, exclusiveSnapshot)) return;
    dprintfx(D_VEXMESH, "VX: ION=%s: %s in %s\n", fullName.chars(), text_of(exclusive).chars(), operation);
    exclusiveSnapshot = exclusive;
}

void cmVxNodeCard::traceLevels(const char* operation) {
    // A change in either level writes both lines and renews both snapshots, so the two lines in
    // the log belong to the same moment.
    if (!differs(exclusive, exclusiveSnapshot) && !differs(stepsRunning, stepsRunningSnapshot)) return;
    dprintfx(D_VEXMESH, "VX: NC=%s: ex: %s in %s\n", fullName.chars(), text_of(exclusive).chars(), operation);
    dprintfx(D_VEXMESH, "VX: NC=%s: ru: %s in %s\n", fullName.chars(), text_of(stepsRunning).chars(), operation);
    exclusiveSnapshot = exclusive;
    stepsRunningSnapshot = stepsRunning;
}

void cmVxBP::traceLevels(const char* operation) {
    if (!differs(exclusive, exclusiveSnapshot) && !differs(stepsRunning, stepsRunningSnapshot)) return;
    dprintfx(D_VEXMESH, "VX: BP=%s: ex: %s in %s\n", id.chars(), text_of(exclusive).chars(), operation);
    dprintfx(D_VEXMESH, "VX: BP=%s: ru: %s in %s\n", id.chars(), text_of(stepsRunning).chars(), operation);
    exclusiveSnapshot = exclusive;
    stepsRunningSnapshot = stepsRunning;
}

// ---- node cards ----

void cmVxNodeCard::initializeRequirementsOnResources() {
    each_io_node(this, [](cmVxIONode* n) { n->initializeRequirementsOnResources(); });
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
}

// The partition must not be null. One of size 16 with one I/O node adds 1 to that node's exclusive
// and to the card's stepsRunning, leaving the card's exclusive at its old value; one of size 32
// raises exclusive and stepsRunning on the card.
void cmVxNodeCard::increaseRequirementsOnResources(cmVxPartition* p) {
    if (p->size > 31) exclusive.increaseRequirement(1);
    else
        for (cmVxIONode* n : p->ioNodes) n->exclusive.increaseRequirement(1);
    stepsRunning.increaseRequirement(1);
}

// Must mirror the increase exactly, with the same size limit. The partition's size and node list
// may not change between the two calls, or counts are left behind.
void cmVxNodeCard::decreaseRequirementsOnResources(cmVxPartition* p) {
    if (p->size > 31) exclusive.decreaseRequirement(1);
    else
        for (cmVxIONode* n : p->ioNodes) n->exclusive.decreaseRequirement(1);
    stepsRunning.decreaseRequirement(1);
}

void cmVxNodeCard::increaseVirtualResourcesByRequirements(cmVxPartition* p) { walk_card(this, p, Op::IncVirt); }
void cmVxNodeCard::decreaseVirtualResourcesByRequirements(cmVxPartition* p) { walk_card(this, p, Op::DecVirt); }
void cmVxNodeCard::increaseRealResourcesByRequirements(cmVxPartition* p) { walk_card(this, p, Op::IncReal); }
void cmVxNodeCard::decreaseRealResourcesByRequirements(cmVxPartition* p) { walk_card(this, p, Op::DecReal); }

// Loads the virtual use for space v into the I/O nodes and then the card. Tracing follows each
// reset, so the log shows the values after the load.
void cmVxNodeCard::initializeVirtualResourcesFromVirtualSpace(int const& v) {
    each_io_node(this, [&](cmVxIONode* n) {
        n->initializeVirtualResourcesFromVirtualSpace(v);
        n->traceLevels("void cmVxNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
    });
    exclusive.resetVirtual(v);
    stepsRunning.resetVirtual(v);
    traceLevels("void cmVxNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

void cmVxNodeCard::reservationExclude(bool b) {
    each_io_node(this, [&](cmVxIONode* n) { n->excluded = b; });
    excluded = b;
    // Clearing removes the partial mark too, while setting leaves it as it was: a full exclusion
    // refuses a request whatever the partial mark says.
    if (!b) partlyExcluded = false;
}

void cmVxNodeCard::reservationInclude(bool b) {
    each_io_node(this, [&](cmVxIONode* n) { n->included = b; });
    included = b;
    if (!b) partlyIncluded = false;
}

void cmVxNodeCard::initializeReservationExcludeResources() {
    reservationExclude(false);
    partlyExcluded = false;
}

void cmVxNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    partlyIncluded = false;
}

// ---- base partitions ----

void cmVxBP::initializeRequirementsOnResources() {
    each_card(this, [](cmVxNodeCard* c) { c->initializeRequirementsOnResources(); });
    for (cmVxQuarter& q : quarters) q.initializeRequirementsOnResources();
    // The trace copies follow, so clearing writes no trace line.
    exclusiveSnapshot = exclusive;
    stepsRunningSnapshot = stepsRunning;
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
}

// Counts one use of the BP. A small partition is counted on its cards and quarters, and a larger
// one on the BP's exclusive; stepsRunning rises for both. That split lets the availability test
// admit small partitions side by side and still refuse a full-BP one.
void cmVxBP::increaseRequirementsOnResources(cmVxPartition* p) {
    if (p->small) {
        for (cmVxNodeCard* c : p->nodeCards) c->increaseRequirementsOnResources(p);
        // A node card without a quarter counts no quarter.
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterRecord)
            p->nodeCards[0]->quarterRecord->increaseRequirementsOnResources();
        // Cards 0 and 4 stand for the first and second group of four. A partition of 4 cards
        // counts one quarter and one of 8 counts two, which relies on the list being ordered by
        // quarter.
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterRecord)
            p->nodeCards[4]->quarterRecord->increaseRequirementsOnResources();
    } else {
        exclusive.increaseRequirement(1);
    }
    stepsRunning.increaseRequirement(1);
}

// The counterpart of the increase: it picks the same cards and quarters from the same list
// positions, so the node card list must be unchanged since the count was raised.
void cmVxBP::decreaseRequirementsOnResources(cmVxPartition* p) {
    if (p->small) {
        for (cmVxNodeCard* c : p->nodeCards) c->decreaseRequirementsOnResources(p);
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterRecord)
            p->nodeCards[0]->quarterRecord->decreaseRequirementsOnResources();
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterRecord)
            p->nodeCards[4]->quarterRecord->decreaseRequirementsOnResources();
    } else {
        exclusive.decreaseRequirement(1);
    }
    stepsRunning.decreaseRequirement(1);
}

void cmVxBP::increaseVirtualResourcesByRequirements(cmVxPartition* p) { walk_bp(this, p, Op::IncVirt); }
void cmVxBP::decreaseVirtualResourcesByRequirements(cmVxPartition* p) { walk_bp(this, p, Op::DecVirt); }
void cmVxBP::increaseRealResourcesByRequirements(cmVxPartition* p) { walk_bp(this, p, Op::IncReal); }
void cmVxBP::decreaseRealResourcesByRequirements(cmVxPartition* p) { walk_bp(this, p, Op::DecReal); }

void cmVxBP::initializeVirtualResourcesFromVirtualSpace(int const& v) {
    each_card(this, [&](cmVxNodeCard* c) { c->initializeVirtualResourcesFromVirtualSpace(v); });
    for (cmVxQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(v);
    exclusive.resetVirtual(v);
    stepsRunning.resetVirtual(v);
    traceLevels("void cmVxBP::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

// Passes the mark down to cards, through them to I/O nodes, and to quarters, so a test at a finer
// level sees it without asking the BP. The BP's partial mark is not touched here.
void cmVxBP::reservationExclude(bool b) {
    each_card(this, [&](cmVxNodeCard* c) { c->reservationExclude(b); });
    for (cmVxQuarter& q : quarters) q.excluded = b;
    excluded = b;
}

void cmVxBP::reservationInclude(bool b) {
    each_card(this, [&](cmVxNodeCard* c) { c->reservationInclude(b); });
    for (cmVxQuarter& q : quarters) q.included = b;
    included = b;
}

void cmVxBP::initializeReservationExcludeResources() {
    reservationExclude(false);
    // Needed because clearing the BP's full mark leaves its partial one standing, unlike on a node
    // card. Without this line, a full-BP partition would still be refused after the marks were
    // cleared.
    partlyExcluded = false;
}

void cmVxBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    // Resets the partial mark separately, as for exclusion; left set, it would let a small
    // partition of a bound step past the BP's inclusion check.
    partlyIncluded = false;
}

// ---- the machine ----

int cmVxMachine::initializeRequirementsOnResources(VxPartition* given) {
    cmVxPartition* p = ours(given);
    // Null resets the whole machine, and a partition of this type just its own BPs, wires and
    // counter. A partition of another type resets no level, yet the list below is emptied in all
    // three cases.
    if (!given) {
        bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->initializeRequirementsOnResources(); });
        wireList.each([](VxWire* w) { static_cast<cmVxWire*>(w)->exclusive.resetRequirement(); });
        if (registryPartitions)
            for (cmVxPartition* r : *registryPartitions) r->exclusive.resetRequirement();
    } else if (p) {
        for (cmVxBP* b : p->bps) b->initializeRequirementsOnResources();
        for (cmVxWire* w : p->wires) w->exclusive.resetRequirement();
        p->exclusive.resetRequirement();
    }
    // Gives back the reference taken when the partition was listed. This must precede the clear,
    // which would lose the pointers.
    for (cmVxPartition* r : requirementPartitions) r->rel_ref("cmVxMachine::requirementPartitions");
    requirementPartitions.clear();
    return 0;
}

// Counts the partition as under consideration on its BPs, wires and itself, and lists it for the
// later by-requirement operations. An argument of no use here returns 0 with nothing counted, so
// the result does not show whether it took effect.
int cmVxMachine::increaseRequirementsOnResourcesBy(VxPartition* given) {
    cmVxPartition* p = ours(given);
    if (!p) return 0;
    for (cmVxBP* b : p->bps) b->increaseRequirementsOnResources(p);
    for (cmVxWire* w : p->wires) w->exclusive.increaseRequirement(1);
    p->exclusive.increaseRequirement(1);
    // The reference keeps the partition alive while it is listed. A partition added twice is
    // listed twice and holds two references, which the emptying loops release one by one.
    p->get_ref("cmVxMachine::requirementPartitions");
    requirementPartitions.push_back(p);
    return 0;
}

// Takes back the counters only. The entry in requirementPartitions and its reference stay until a
// method that empties the list runs.
int cmVxMachine::decreaseRequirementsOnResourcesBy(VxPartition* given) {
    cmVxPartition* p = ours(given);
    if (!p) return 0;
    for (cmVxBP* b : p->bps) b->decreaseRequirementsOnResources(p);
    for (cmVxWire* w : p->wires) w->exclusive.decreaseRequirement(1);
    p->exclusive.decreaseRequirement(1);
    return 0;
}

namespace {

// Shared by taking and giving back virtual use, with give_back choosing the direction. A partition
// of another type matches neither branch and changes nothing.
template <class Machine>
void virtual_walk(Machine* m, VxPartition* given, bool give_back) {
    cmVxPartition* p = ours(given);
    // Null is passed down even when one partition is given, so every card and I/O node of its BPs
    // is visited and the requirement on each level decides what changes.
    auto bp_op = [&](cmVxBP* b) {
        if (give_back) b->increaseVirtualResourcesByRequirements(nullptr);
        else b->decreaseVirtualResourcesByRequirements(nullptr);
    };
    auto level_op = [&](VxLevel& l) {
        if (give_back) l.increaseVirtualResourcesByRequirements();
        else l.decreaseVirtualResourcesByRequirements();
    };
    if (p) {
        for (cmVxBP* b : p->bps) bp_op(b);
        for (cmVxWire* w : p->wires) level_op(w->exclusive);
        level_op(p->exclusive);
    } else if (!given) {
        m->bpList.each([&](VxBP* b) { bp_op(static_cast<cmVxBP*>(b)); });
        m->wireList.each([&](VxWire* w) { level_op(static_cast<cmVxWire*>(w)->exclusive); });
        // With no partition given, the listed partitions are updated rather than the whole
        // registry, since those are the ones whose requirement was raised through this machine.
        for (cmVxPartition* r : m->requirementPartitions) level_op(r->exclusive);
    }
}

}  // namespace

int cmVxMachine::increaseVirtualResourcesByRequirements(VxPartition* p) {
    // Moves on with each change of real use, virtual use or reservation marks made through the
    // machine's methods here. The methods that change requirements alone leave it as it is.
    ++levelEpoch;
    virtual_walk(this, p, true);
    return 0;
}

int cmVxMachine::decreaseVirtualResourcesByRequirements(VxPartition* p) {
    ++levelEpoch;
    virtual_walk(this, p, false);
    return 0;
}

// Handles the real levels of the partition's BPs and wires, then of every listed partition, and
// empties the list. If the argument is null or of another type it returns early and the list keeps
// its entries and references.
int cmVxMachine::increaseRealResourcesByRequirements(VxPartition* given) {
    ++levelEpoch;
    cmVxPartition* p = ours(given);
    if (!p) return 0;
    for (cmVxBP* b : p->bps) b->increaseRealResourcesByRequirements(p);
    for (cmVxWire* w : p->wires) w->exclusive.increaseRealResourcesByRequirements();
    for (cmVxPartition* r : requirementPartitions) {
        r->exclusive.increaseRealResourcesByRequirements();
        r->rel_ref("cmVxMachine::requirementPartitions");
    }
    requirementPartitions.clear();
    return 0;
}

// Updates the real levels, records the step on the partition, and copies the listed partitions'
// switch connections, ids and states onto the machine's parts. Requirements must have been raised
// first, since both the amounts and the list come from them.
int cmVxMachine::decreaseRealResourcesByRequirements(cmStep* step, VxPartition* given) {
    ++levelEpoch;
    static const char* const name =
        "VxManager::return_codes cmVxMachine::decreaseRealResourcesByRequirements(cmStep*, cmVxPartition*)";
    cmVxPartition* p = ours(given);
    if (p) {
        for (cmVxBP* b : p->bps) b->decreaseRealResourcesByRequirements(nullptr);
        for (cmVxWire* w : p->wires) w->exclusive.decreaseRealResourcesByRequirements();
        // The availability test later reads this: for a partition in use, only the step recorded
        // here with a matching schedule view is treated as having it.
        p->step = step;
    } else if (!given) {
        bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->decreaseRealResourcesByRequirements(nullptr); });
        wireList.each([](VxWire* w) { static_cast<cmVxWire*>(w)->exclusive.decreaseRealResourcesByRequirements(); });
    }
    for (cmVxPartition* r : requirementPartitions) {
        typename ContextList<VxSwitch>::cursor_t c = nullptr;
        while (VxSwitch* s = r->switchList.list().next(c)) {
            // The partition has its own switch objects, so the machine's switch is looked up by
            // id. An unknown id is logged and skipped, and the remaining switches are still
            // handled.
            cmVxSwitch** found = switchIndex.find(s->id);
            if (!found) {
                dprintfx(D_ALWAYS, "VX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n", name,
                         s->id.chars(), r->id.chars());
                continue;
            }
            cmVxSwitch* m = *found;
            s->connections.each([&](VxPortConnection* conn) {
                bool matched = false;
                m->connections.each([&](VxPortConnection* mc) {
                    // A connection is identified by its two ports together. If the machine's
                    // switch already has 1 to 2, a new 1 to 2 overwrites its partition and state,
                    // while 1 to 3 is appended as another connection.
                    if (mc->fromPort == conn->fromPort && mc->toPort == conn->toPort) {
                        mc->partition = conn->partition;
                        mc->partitionState = conn->partitionState;
                        matched = true;
                    }
                });
                if (!matched) {
                    // A copy is appended, not the partition's own object, so the two lists share
                    // no entry and later changes to one do not show in the other.
                    VxPortConnection* added = new VxPortConnection;
                    added->fromPort = conn->fromPort;
                    added->toPort = conn->toPort;
                    added->partition = conn->partition;
                    added->partitionState = conn->partitionState;
                    m->connections.append(added);
                }
            });
        }
        for (cmVxBP* b : r->bps) {
            // The mark goes to the level the partition takes: node cards for a small one, so
            // others in the same BP keep theirs, and the BP itself for a larger one.
            if (r->small) {
                for (cmVxNodeCard* card : r->nodeCards) {
                    card->currentPartition = r->id;
                    card->currentPartitionState = r->state;
                }
            } else {
                b->currentPartition = r->id;
                b->currentPartitionState = r->state;
            }
        }
        for (cmVxWire* w : r->wires) {
            w->currentPartition = r->id;
            w->currentPartitionState = r->state;
        }
        r->exclusive.decreaseRealResourcesByRequirements();
    }
    // Released in a loop of its own after all updates, because giving up a reference may end the
    // partition's life and the loop above still reads it.
    for (cmVxPartition* r : requirementPartitions) r->rel_ref("cmVxMachine::requirementPartitions");
    requirementPartitions.clear();
    return 0;
}

// Prepares the levels for testing in space v. The registry may be null, in which case the BPs and
// wires are loaded and the partition counters are left out.
int cmVxMachine::initializeVirtualResourcesFromVirtualSpace(int const& v) {
    ++levelEpoch;
    bpList.each([&](VxBP* b) { static_cast<cmVxBP*>(b)->initializeVirtualResourcesFromVirtualSpace(v); });
    wireList.each([&](VxWire* w) { static_cast<cmVxWire*>(w)->exclusive.resetVirtual(v); });
    if (registryPartitions)
        for (cmVxPartition* r : *registryPartitions) r->exclusive.resetVirtual(v);
    return 0;
}

// Run this before adding the reservations that apply: the adding method only sets marks, so those
// of an earlier evaluation would otherwise remain and refuse free parts.
int cmVxMachine::initializeReservationExcludeResources() {
    ++levelEpoch;
    bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->initializeReservationExcludeResources(); });
    wireList.each([](VxWire* w) { static_cast<cmVxWire*>(w)->excluded = false; });
    return 0;
}

int cmVxMachine::initializeReservationIncludeResources() {
    ++levelEpoch;
    bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->initializeReservationIncludeResources(); });
    wireList.each([](VxWire* w) { static_cast<cmVxWire*>(w)->included = false; });
    return 0;
}

namespace {

// The marks of a reservation's partition: exclude (set aside for it) or
// include (offered by it).
int mark_reservation(cmVxMachine* m, cmReservation* r, bool include) {
    // Sets marks and never clears them, so several reservations add up. Returns 1 at the first
    // name it cannot find, and the marks made up to that point stay in place.
    const char* const op = include ? "addReservationToIncludeResources" : "addReservationToExcludeResources";
    VxPartition* rec = r ? r->reservationVxPartition() : nullptr;
    if (!rec) {
        // A missing partition is logged as an error for inclusion only; for exclusion the caller
        // just gets 1. The reservation itself may be null too, which is why its id is guarded.
        if (include)
            dprintfx(D_ALWAYS, "RES: %s() ERROR: invoked with reservation %s which has NULL partition object\n", op,
                     r ? r->reservation_id.chars() : "");
        return 1;
    }
    if (include) dprintfx(D_FULLDEBUG, "RES: %s(%s)\n", op, r->reservation_id.chars());
    for (int i = 0; i < rec->wireIds.size(); ++i) {
        cmVxWire** w = m->wireIndex.find(rec->wireIds[i]);
        if (!w) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in vx machine\n", op, rec->wireIds[i].chars());
            return 1;
        }
        (include ? (*w)->included : (*w)->excluded) = true;
    }
    for (int i = 0; i < rec->bpIds.size(); ++i) {
        cmVxBP** found = m->bpIndex.find(rec->bpIds[i]);
        if (!found) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in vx machine\n", op, rec->bpIds[i].chars());
            return 1;
        }
        cmVxBP* bp = *found;
        // A reservation without node cards holds whole BPs, so the mark is passed down to
        // everything inside. Otherwise the BP gets a partial mark and just the listed cards are
        // marked.
        if (rec->nodeCardIds.size() == 0) {
            if (include) bp->reservationInclude(true);
            else bp->reservationExclude(true);
            continue;
        }
        (include ? bp->partlyIncluded : bp->partlyExcluded) = true;
        cmVxNodeCard* last = nullptr;
        for (int k = 0; k < rec->nodeCardIds.size(); ++k) {
            // The full card list is looked up in each listed BP, so a card missing from one of
            // them ends the marking with 1.
            cmVxNodeCard** nc = bp->nodeCardIndex.find(rec->nodeCardIds[k]);
            if (!nc) {
                dprintfx(D_ALWAYS, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of vx machine\n", op,
                         rec->nodeCardIds[k].chars(), bp->id.chars());
                return 1;
            }
            last = *nc;
            // One card and a size of at most 31 means part of a card: the card gets a partial mark
            // and the named I/O nodes the full one. At size 32 the same single card is marked as a
            // whole with its I/O nodes.
            if (rec->nodeCardIds.size() == 1 && rec->size <= 31) {
                (include ? last->partlyIncluded : last->partlyExcluded) = true;
                for (int j = 0; j < rec->ioNodeIds.size(); ++j) {
                    cmVxIONode* hit = nullptr;
                    for (cmVxIONode* n : last->ioNodes)
                        if (!hit && n->id == rec->ioNodeIds[j]) hit = n;
                    // An I/O node is searched for in this card alone. The card's partial mark is
                    // already set when an unknown node causes the return.
                    if (!hit) {
                        dprintfx(D_ALWAYS, "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of vx machine\n", op,
                                 rec->ioNodeIds[j].chars(), last->id.chars());
                        return 1;
                    }
                    (include ? hit->included : hit->excluded) = true;
                    if (include)
                        dprintfx(D_VEXMESH,
                                 "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in "
                                 "reservation %s is included.\n",
                                 hit->id.chars(), rec->nodeCardIds[k].chars(), r->reservation_id.chars());
                }
            } else if (include) {
                last->reservationInclude(true);
            } else {
                last->reservationExclude(true);
            }
        }
        // A reservation on a single card marks no quarter, since it does not fill one.
        if (rec->nodeCardIds.size() > 1 && last && last->quarterRecord)
            (include ? last->quarterRecord->included : last->quarterRecord->excluded) = true;
    }
    return 0;
}

}  // namespace

int cmVxMachine::addReservationToExcludeResources(cmReservation* r) {
    // Advanced before the marking and whatever its result, because a call that fails halfway may
    // already have changed some marks.
    ++levelEpoch;
    return mark_reservation(this, r, false);
}
int cmVxMachine::addReservationToIncludeResources(cmReservation* r) {
    ++levelEpoch;
    return mark_reservation(this, r, true);
}
