/*
 * Implements the record side of the torus machine: clearing recorded use, following wires between
 * base partitions and switches, finding entries in the flat tables, and tearing everything down.
 * Clearing starts at the machine and descends through its BPs to their node cards, quarters and
 * I/O nodes, while switches and wires are cleared from their own lists. Wire navigation resolves
 * either end to a BP, and the ordering of wires builds on that. The tables hold plain pointers
 * into components kept by the machine's lists, so both are dropped together, and wiping or
 * clearing also moves levelEpoch on.
 */
#include "model/cmVxMachine.h"

#include "model/RecordEnv.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "model/VxPartition.h"
#include "log/Debug.h"

cmVxMachine* torus_machine(const RecordEnv& env) {
    const QwCluster* c = env.cluster();
    RecordQueries* q = env.queries;
    if (!c || !c->vx_enabled || !q) return nullptr;
    return q->torus_machine();
}

VxPartition* torus_partition_of(cmStep* step) {
    if (!step || !torus_machine(step->env())) return nullptr;
    // A null or differently typed partition gives null here, so callers need only one test.
    return dynamic_cast<VxPartition*>(step->schedView().torus_partition);
}

namespace {

void zero(VxLevel& level) {
    level.setReal(0);
}

}  // namespace

// ---- components ----

void cmVxQuarter::cleanPartitionData() { zero(exclusive); }

void cmVxIONode::cleanPartitionData() {
    zero(exclusive);
    currentPartition = "";
}

void cmVxNodeCard::cleanPartitionData() {
    // The list is typed by the base record, so the static cast holds only while every entry is a
    // cmVxIONode.
    ioNodeList.each([](VxIONode* n) { static_cast<cmVxIONode*>(n)->cleanPartitionData(); });
    zero(exclusive);
    zero(stepsRunning);
    currentPartition = "";
    currentPartitionState = rm_to_VxPartitionState_t(0);
    reuseWeight = 0;
}

// Clears who uses the BP, not what is marked on it: excluded, included and drained keep their
// values.
void cmVxBP::cleanPartitionData() {
    nodeCardList.each([](VxNodeCard* n) { static_cast<cmVxNodeCard*>(n)->cleanPartitionData(); });
    for (cmVxQuarter& q : quarters) q.cleanPartitionData();
    zero(exclusive);
    zero(stepsRunning);
    currentPartition = "";
    currentPartitionState = rm_to_VxPartitionState_t(0);
    reuseWeight = 0;
}

void cmVxWire::cleanPartitionData() {
    zero(exclusive);
    currentPartition = "";
    currentPartitionState = rm_to_VxPartitionState_t(0);
    reuseWeight = 0;
}

cmVxSwitch* cmVxBP::getSwitch(vx_switch_dimension_t d) const {
    for (cmVxSwitch* s : switches)
        if (s->dimension == d) return s;
    return nullptr;
}

cmVxWire* cmVxBP::fromSwitchWire(vx_switch_dimension_t d) const {
    for (cmVxWire* w : wiresTo)
        if (cmVxSwitch* s = w->fromSwitch())
            if (s->dimension == d) return w;
    return nullptr;
}

cmVxWire* cmVxBP::toSwitchWire(vx_switch_dimension_t d) const {
    for (cmVxWire* w : wiresFrom)
        if (cmVxSwitch* s = w->toSwitch())
            if (s->dimension == d) return w;
    return nullptr;
}

const char* cmVxBP::availability_to_string(int code) {
    // Indexed by availability_codes, so the order must follow that enum: code 3 gives "DOWN", and
    // 6 or -1 gives "(unknown)".
    static const char* const names[] = {"FREE", "ALLOC", "SDB", "DOWN", "DRAINED", "MARKED"};
    return (code >= 0 && code <= 5) ? names[code] : "(unknown)";
}

cmVxBP* cmVxWire::fromBP() const {
    if (!fromComponent) return nullptr;
    return isFromBP() ? static_cast<cmVxBP*>(fromComponent) : static_cast<cmVxSwitch*>(fromComponent)->bp;
}

cmVxBP* cmVxWire::toBP() const {
    if (!toComponent) return nullptr;
    return isToBP() ? static_cast<cmVxBP*>(toComponent) : static_cast<cmVxSwitch*>(toComponent)->bp;
}

// The from end is asked first, so a wire between two switches takes the dimension of the one it
// leaves.
vx_switch_dimension_t cmVxWire::vxDimension() const {
    if (fromComponent && !isFromBP()) return static_cast<cmVxSwitch*>(fromComponent)->dimension;
    if (toComponent && !isToBP()) return static_cast<cmVxSwitch*>(toComponent)->dimension;
    dprintfx(D_ALWAYS, "VX: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "vx_switch_dimension_t cmVxWire::vxDimension() const", id.chars());
    return VX_DIM_NONE;
}

bool cmVxWire::operator<(const cmVxWire& other) const {
    const vx_switch_dimension_t da = vxDimension();
    const vx_switch_dimension_t db = other.vxDimension();
    if (da != db) return da < db;
    const cmVxBP* a = fromBP();
    const cmVxBP* b = other.fromBP();
    // Only reached when both wires share a dimension, so da serves for both. A wire without a from
    // BP sorts as if at coordinate 0.
    auto coordinate = [da](const cmVxBP* bp) {
        if (!bp) return 0;
        return da == VX_DIM_X ? bp->orderedLocation.x : da == VX_DIM_Y ? bp->orderedLocation.y : bp->orderedLocation.z;
    };
    const int ca = coordinate(a), cb = coordinate(b);
    if (ca != cb) return ca < cb;
    return fromPort < other.fromPort;
}

// ---- wirings ----

void cmVxWiring::setWires(const std::vector<cmVxWire*>& wires) {
    for (cmVxWire* w : wires) {
        if (w->lineIndex >= 0 && static_cast<size_t>(w->lineIndex) < wire_mask.size()) wire_mask[w->lineIndex] = true;
        wireOrder.push_back(w->lineIndex);
    }
}

string bit_vector_to_string(const std::vector<bool>& v) {
    std::string text;
    text.reserve(v.size());
    for (bool b : v) text.push_back(b ? '1' : '0');
    return string(text.c_str());
}

// With bp_mask 101, wire_mask 0110 and order 2, 1 the text is "bp_mask: 101 wire_mask: 0110 2 1".
string cmVxWiring::toString() const {
    std::string text = "bp_mask: ";
    text += bit_vector_to_string(bp_mask).chars();
    text += " wire_mask: ";
    text += bit_vector_to_string(wire_mask).chars();
    for (int i : wireOrder) {
        text += ' ';
        text += std::to_string(i);
    }
    return string(text.c_str());
}

// ---- the machine ----

cmVxMachine::~cmVxMachine() {
    // The partitions of the requirement level are held by the machine.
    for (cmVxPartition* r : requirementPartitions) r->rel_ref("cmVxMachine::requirementPartitions");
    requirementPartitions.clear();
    // Runs after the requirement partitions are released, since their vectors point at the
    // components this drops.
    wipeResources();
    drainedBPs.clear();
}

cmVxBP* cmVxMachine::bpAt(int x, int y, int z) const {
    if (!BPs || x < 0 || y < 0 || z < 0 || x >= machineSize.x || y >= machineSize.y || z >= machineSize.z)
        return nullptr;
    // x varies fastest, then y, then z: in a 4 x 3 x 2 grid, (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) =
    // 21.
    return BPs[x + machineSize.x * (y + machineSize.y * z)];
}

cmVxBP* cmVxMachine::bpOnAxis(int d, int position) const {
    return d == 0 ? bpAt(position, 0, 0) : d == 1 ? bpAt(0, position, 0) : bpAt(0, 0, position);
}

// a and b are the two remaining coordinates in x, y, z order, and are not range-checked. For d = 0
// with a z extent of 4, y = 2 and z = 3 select entry 2 * 4 + 3 = 11.
std::vector<cmVxWire*>* cmVxMachine::wireLine(int d, int a, int b) const {
    switch (d) {
    case 0: return wireIndexToWire_X ? &wireIndexToWire_X[a * machineSize.z + b] : nullptr;
    case 1: return wireIndexToWire_Y ? &wireIndexToWire_Y[a * machineSize.z + b] : nullptr;
    default: return wireIndexToWire_Z ? &wireIndexToWire_Z[a * machineSize.y + b] : nullptr;
    }
}

void cmVxMachine::freeTables() {
    // Frees the array of pointers only; the BPs themselves belong to bpList. Resetting each
    // pointer to null lets this run again, as when the destructor follows an earlier wipe.
    delete[] BPs;
    BPs = nullptr;
    delete[] rmToQWloc;
    rmToQWloc = nullptr;
    delete[] sizeToShapes;
    sizeToShapes = nullptr;
    for (auto& per_connection : sizeToWirings)
        for (auto*& lists : per_connection) {
            delete[] lists;
            lists = nullptr;
        }
    delete[] wireIndexToWire_X;
    wireIndexToWire_X = nullptr;
    delete[] wireIndexToWire_Y;
    wireIndexToWire_Y = nullptr;
    delete[] wireIndexToWire_Z;
    wireIndexToWire_Z = nullptr;
}

int cmVxMachine::wipeResources() {
    ++levelEpoch;
    dprintfx(D_ALWAYS, "VX: cmVxMachine::wipeResources() of VX/A machine start\n");
    // Tables and name indexes go before the lists, so none of them is left pointing at a component
    // whose last reference the lists gave up.
    freeTables();
    bpIndex.clear();
    switchIndex.clear();
    wireIndex.clear();
    partitionList.clearList();
    wireList.clearList();
    switchList.clearList();
    bpList.clearList();
    initialized = false;
    dprintfx(D_ALWAYS, "VX: cmVxMachine::wipeResources() of VX/A machine end\n");
    return 0;
}

int cmVxMachine::cleanPartitionData() {
    // Clearing changes levels and states, so a refusal remembered at the old count must not be
    // reused.
    ++levelEpoch;
    bpList.each([](VxBP* b) { static_cast<cmVxBP*>(b)->cleanPartitionData(); });
    switchList.each([](VxSwitch* s) { static_cast<cmVxSwitch*>(s)->cleanPartitionData(); });
    wireList.each([](VxWire* w) { static_cast<cmVxWire*>(w)->cleanPartitionData(); });
    return 0;
}
