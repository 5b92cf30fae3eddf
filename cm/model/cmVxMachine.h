// The torus machine as the central manager schedules it: base partitions
// (BPs) in a grid, with their quarters and node cards, switches, wires,
// the tables of shapes and wirings per size, and the partitions built on
// them.  The records derive from the common library's (vx/VxRecords.h).
//
// Ownership: the machine's lists hold references on the components (a
// component dies with its last reference); every vector and name index
// below holds plain pointers.  A partition's component vectors point into
// its machine and are valid only while the machine's components are.
//
// The record operations, navigation and the table look-ups are here; the
// loading, ordering and table builders are the torus layer's (cm/torus/),
// which is the only caller of those members.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"
#include "vx/VxBridgeApi.h"
#include "vx/VxRecords.h"

class cmReservation;
class cmStep;
class cmVxBP;
class cmVxSwitch;
class cmVxWire;
class cmVxNodeCard;
class cmVxMachine;
class cmVxPartition;

using VxLevel = ResourceAmount<int>;

class cmVxQuarter {
public:
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    bool excluded = false;
    bool included = false;
    std::vector<cmVxNodeCard*> nodeCards;

    void addNodeCard(cmVxNodeCard* card) { nodeCards.push_back(card); }
    void cleanPartitionData();
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void initializeVirtualResourcesFromVirtualSpace(int const& v) { exclusive.resetVirtual(v); }
};

// The central manager's view of an I/O node record of a node card.
class cmVxIONode : public VxIONode {
public:
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    VxLevel exclusiveSnapshot{VxLevel::AMOUNT_USED};
    bool excluded = false;
    bool included = false;
    int reuseWeight = 0;

    void cleanPartitionData();
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void initializeVirtualResourcesFromVirtualSpace(int const& v) { exclusive.resetVirtual(v); }
    // Writes the trace lines when the level moved since the last trace.
    void traceLevels(const char* operation);
    int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int mode, bool ignoreState);
};

class cmVxNodeCard : public VxNodeCard {
public:
    VxLevel exclusiveSnapshot{VxLevel::AMOUNT_USED};
    VxLevel stepsRunningSnapshot{VxLevel::AMOUNT_USED};
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    VxLevel stepsRunning{VxLevel::AMOUNT_USED};
    bool excluded = false;
    bool included = false;
    bool partlyExcluded = false;
    bool partlyIncluded = false;
    int reuseWeight = 0;
    cmVxQuarter* quarterRecord = nullptr;
    std::vector<cmVxIONode*> ioNodes;

    int initResources(cmVxBP* bp, rm_nodecard* record);
    int updateResources(rm_nodecard* record);
    void cleanPartitionData();

    // The node card's part of the levels of a partition P (null: all of
    // its own I/O nodes), as cmVxMachine's operations of the same names.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmVxPartition* p);
    void decreaseRequirementsOnResources(cmVxPartition* p);
    void increaseVirtualResourcesByRequirements(cmVxPartition* p);
    void decreaseVirtualResourcesByRequirements(cmVxPartition* p);
    void increaseRealResourcesByRequirements(cmVxPartition* p);
    void decreaseRealResourcesByRequirements(cmVxPartition* p);
    void initializeVirtualResourcesFromVirtualSpace(int const& v);
    void initializeReservationExcludeResources();
    void initializeReservationIncludeResources();
    void reservationExclude(bool b);
    void reservationInclude(bool b);
    void traceLevels(const char* operation);
    int test_schedule_with_requirements(cmVxPartition* p, bool have_this_resource, cmStep* step, int mode,
                                        bool ignoreState);
};

class cmVxBP : public VxBP {
public:
    enum availability_codes { FREE = 0, ALLOC = 1, SDB = 2, DOWN = 3, DRAINED = 4, MARKED = 5 };

    VxLevel exclusiveSnapshot{VxLevel::AMOUNT_USED};
    VxLevel stepsRunningSnapshot{VxLevel::AMOUNT_USED};
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    VxLevel stepsRunning{VxLevel::AMOUNT_USED};
    bool excluded = false;
    bool partlyExcluded = false;
    bool included = false;
    bool partlyIncluded = false;
    bool drained = false;
    std::vector<cmVxSwitch*> switches;
    std::vector<cmVxWire*> wiresFrom;
    std::vector<cmVxWire*> wiresTo;
    cmVxQuarter quarters[4];
    int reuseWeight = 0;
    Hashtable<string, cmVxNodeCard*> nodeCardIndex{19};

    // The first switch of the dimension, or null.
    cmVxSwitch* getSwitch(vx_switch_dimension_t d) const;
    // The first wire arriving at the BP from a switch of the dimension.
    cmVxWire* fromSwitchWire(vx_switch_dimension_t d) const;
    // The first wire leaving the BP into a switch of the dimension.
    cmVxWire* toSwitchWire(vx_switch_dimension_t d) const;
    static const char* availability_to_string(int code);
    // Whether the step's class may place it on the BP.  The class record
    // holds no restriction on the torus BPs yet: a class record is all it
    // takes.
    static bool classAllows(cmStep* step, const cmVxBP* bp);
    // 0 when the step may use the BP for the partition in the evaluation
    // window; 1, with the reason recorded, when not.
    int test_schedule_with_requirements(cmVxPartition* p, bool have_this_resource, cmStep* step, int mode,
                                        bool ignoreState);

    int initResources(rm_BP* record);
    int updateResources(rm_BP* record, int mode);
    void cleanPartitionData();

    // The BP's part of the levels of a partition P (null: all of its own
    // node cards and quarters), as cmVxMachine's operations.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmVxPartition* p);
    void decreaseRequirementsOnResources(cmVxPartition* p);
    void increaseVirtualResourcesByRequirements(cmVxPartition* p);
    void decreaseVirtualResourcesByRequirements(cmVxPartition* p);
    void increaseRealResourcesByRequirements(cmVxPartition* p);
    void decreaseRealResourcesByRequirements(cmVxPartition* p);
    void initializeVirtualResourcesFromVirtualSpace(int const& v);
    void initializeReservationExcludeResources();
    void initializeReservationIncludeResources();
    void reservationExclude(bool b);
    void reservationInclude(bool b);
    void traceLevels(const char* operation);

private:
    // Reads the BP's node cards again (update); 5 for a node card the model
    // lacks.
    int rereadNodeCards(int& sum);
    void setMinPartitionSize(int ioNodes);
};

class cmVxSwitch : public VxSwitch {
public:
    cmVxBP* bp = nullptr;
    std::vector<cmVxWire*> wiresFrom;
    std::vector<cmVxWire*> wiresTo;

    int initResources(rm_switch* record);
    int updateResources(rm_switch* record);
    void cleanPartitionData() { connections.clearList(); }
};

class cmVxWire : public VxWire {
public:
    Context* fromComponent = nullptr;
    Context* toComponent = nullptr;
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    bool excluded = false;
    bool included = false;
    int lineIndex = 0;
    int reuseWeight = 0;

    bool isFromBP() const { return fromComponent && fromComponent->sub_type() == QW_VX_BP; }
    bool isToBP() const { return toComponent && toComponent->sub_type() == QW_VX_BP; }
    cmVxSwitch* fromSwitch() const { return isFromBP() ? nullptr : static_cast<cmVxSwitch*>(fromComponent); }
    cmVxSwitch* toSwitch() const { return isToBP() ? nullptr : static_cast<cmVxSwitch*>(toComponent); }
    // The BP at the from end: the BP itself, or the switch's BP.
    cmVxBP* fromBP() const;
    cmVxBP* toBP() const;
    // The dimension of the switch at one end; VX_DIM_NONE (3), logged, for a
    // wire with a BP at both ends.
    vx_switch_dimension_t vxDimension() const;
    // The order of wires along a line: dimension, then the from BP's
    // coordinate along it, then the from port.
    bool operator<(const cmVxWire& other) const;

    int initResources(rm_wire* record);
    int updateResources(rm_wire* record);
    void cleanPartitionData();
    // 0 when the step may use the wire in the current range of virtual
    // spaces; 1, with the reason recorded, when it may not (the torus layer).
    int check_solution(cmStep* step, int forReservation);
    // The reason of the last refusal of check_solution.
    string lastReason;
    int test_schedule_with_requirements(bool have_this_resource, cmStep* step, int mode, bool ignoreState);
};

// One way of wiring the BPs of a line of one dimension.
struct cmVxWiring {
    std::vector<bool> bp_mask;
    std::vector<bool> wire_mask;
    std::vector<int> wireOrder;

    void setWires(const std::vector<cmVxWire*>& wires);
    string toString() const;
    // The positions the mask covers, in order; made at the first call
    // (the mask does not change once the table is built).
    const std::vector<int>& positions() const {
        if (!positionsMade_) {
            for (size_t p = 0; p < bp_mask.size(); ++p)
                if (bp_mask[p]) positions_.push_back(static_cast<int>(p));
            positionsMade_ = true;
        }
        return positions_;
    }

private:
    mutable std::vector<int> positions_;
    mutable bool positionsMade_ = false;
};

class cmVxPartition : public VxPartition {
public:
    explicit cmVxPartition(cmVxMachine* m) : machine(m) {}

    cmStep* step = nullptr;
    string bridgeJob;
    cmVxMachine* machine;
    std::vector<cmVxBP*> bps;
    std::vector<cmVxWire*> wires;
    std::vector<cmVxNodeCard*> nodeCards;
    std::vector<cmVxIONode*> ioNodes;
    bool loaded = false;
    bool inDatabase = false;
    bool createdByUs = false;
    bool available = true;
    bool topDogInterference = false;
    int reuseWeight = 0;
    bool destroyed = false;
    VxLevel exclusive{VxLevel::AMOUNT_USED};
    std::vector<int> reuseWeights;
    std::vector<string> interferingW1;
    std::vector<string> interferingW2;
    string useText;

    // The capacity rule on the partition's own level.
    int test_schedule_with_requirements(bool have_this_resource);

    // Loading from the control system (the torus layer): fill from a bridge
    // record (0, else the number of failures), fetch the record by id and
    // fill (0, else 1 or more), forget the components (always 0).
    int initResources(rm_partition* record);
    int loadResources();
    int wipeResources();
    // The ids of the BPs, node cards and I/O nodes used, each followed by a
    // blank; built once per partition.
    const string& useString();

    // Life cycle in the control system (the torus layer): 0 success, 1
    // failure.
    int addPartition(cmStep* step);
    int addPartitionBPs(rm_partition* record);
    int addPartitionSwitches(rm_partition* record);
    int createPartition();
    int removePartition();
    int destroyPartition();
    bool userExists(const string& user) const;
    bool checkUser(const string& user) const;
    int setUser(const string& user);
    int addUser(const string& user);

    // Composition (the torus layer).
    void setWiring(cmVxWiring& x, cmVxWiring& y, cmVxWiring& z, bool extraSplitWires);
    void updateSwitches(cmVxWire* incoming, cmVxWire* outgoing);
    void setDefaultParameters();
    bool initializeFromVxPartition(VxPartition* saved);

    // Reuse weights (the torus layer).
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const string& partitionId);
    bool compare_reuse_weight_vector(cmVxPartition* other) const;
    string reuse_weight_vector_string() const;
    void update_reuse_weights();
    void get_interfering_partitions(std::vector<string>& ids) const;

    // The description of every partition this central manager writes.
    static const char* const OWN_DESCRIPTION;

    // Whether a BP of the partition is drained or closed to the step's class.
    bool isOnDrain(cmStep* step);

private:
    // Adds the wires of one line in the order given, passing the signal
    // through the switches between consecutive ones.
    void addLineWires(std::vector<cmVxWire*>& line, const std::vector<int>& order);
};

class cmVxMachine : public VxMachine {
public:
    cmVxMachine() = default;
    ~cmVxMachine() override;

    // "vx_machine.lock" ("vx_query_machine.lock" for the query machine).
    Semaphore lock{1, 0};

    cmVxBP** BPs = nullptr;
    int* rmToQWloc = nullptr;
    std::vector<VxSize>* sizeToShapes = nullptr;
    // [connection MESH/TORUS][dimension X/Y/Z] -> one list per size 1..extent
    std::vector<cmVxWiring>* sizeToWirings[2][3] = {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};
    std::vector<cmVxWire*>* wireIndexToWire_X = nullptr;  // [y * Z + z]
    std::vector<cmVxWire*>* wireIndexToWire_Y = nullptr;  // [x * Z + z]
    std::vector<cmVxWire*>* wireIndexToWire_Z = nullptr;  // [x * Y + y]
    std::vector<cmVxPartition*> requirementPartitions;
    Hashtable<string, cmVxBP*> bpIndex{19};
    Hashtable<string, cmVxSwitch*> switchIndex{19};
    Hashtable<string, cmVxWire*> wireIndex{19};
    Hashtable<string, cmVxBP*> drainedBPs{19};
    // Counts the changes of the components' levels, states, drain and
    // reservation marks (every operation below that makes one, and every
    // load): a placement refused at one count is refused again at it.
    uint64_t levelEpoch = 0;
    // Where the shape tests add the texts of refused orientations (the
    // scheduler's reasons list); none when null.
    std::vector<string>* schedulingReasons = nullptr;

    int bpCount() const { return machineSize.x * machineSize.y * machineSize.z; }
    int extent(int d) const { return d == 0 ? machineSize.x : d == 1 ? machineSize.y : machineSize.z; }
    // The BP at a scheduling location; null outside the grid or before
    // loading.
    cmVxBP* bpAt(int x, int y, int z) const;
    // The BP at a position along a dimension of the line through (0, 0, 0).
    cmVxBP* bpOnAxis(int d, int position) const;
    // The line of dimension d through the other two coordinates.
    std::vector<cmVxWire*>* wireLine(int d, int a, int b) const;

    // Loading (the torus layer).
    int initResources(rm_VXA* snapshot, int mode);
    int updateResources(rm_VXA* snapshot, int mode);
    int allocDataStructures(int mode);
    int setupDataStructures(int mode);
    int wipeResources();
    int cleanPartitionData();

    // Topology (the torus layer).
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(vx_switch_dimension_t d);
    int computeBPOrderCycle(vx_switch_dimension_t d, int n, cmVxSwitch** order, int pos);
    int computeBPOrderXOrder(vx_switch_dimension_t d, int n, cmVxSwitch** order);
    static bool SWinSWs(cmVxSwitch* s, cmVxSwitch** first, cmVxSwitch** last);
    int applyBPOrder(cmVxSwitch** order, vx_switch_dimension_t d);
    void computeWireIndices();
    static void insertWireToWireIndex(cmVxWire* w, std::vector<cmVxWire*>& line);

    // Shapes (the torus layer).
    void computeSizeToShapes();
    void addValidRotationsOf(const VxSize& shape, std::vector<VxSize>& out);
    void sortShapesByRotationPreference(std::vector<VxSize>& shapes);

    // Wirings (the torus layer).
    void computeSizeToWirings();
    int findWiring(vx_switch_dimension_t d, vx_connection_t c, std::vector<bool>& bp_mask,
                   std::vector<cmVxWire*>& wires);
    int getFirstBPinMask(vx_connection_t c, const std::vector<bool>& bp_mask) const;
    bool findWiring_CheckSolution(std::vector<cmVxWire*>& path, const std::vector<bool>& bp_mask, cmVxBP* first,
                                  vx_connection_t c);
    void findWiring_PostProcess(std::vector<cmVxWire*>& path, std::vector<cmVxWire*>& wires,
                                vx_switch_dimension_t d, vx_connection_t c, std::vector<bool>& bp_mask,
                                cmVxBP* first);
    static bool findWiring_ContainsWire(std::vector<cmVxWire*>& path, const cmVxWire* w);

    // Placement (the torus layer): 0 when the box of the three wirings and
    // the cables they need are free for the step in the current range of
    // virtual spaces; 1 when not, the first reason recorded.
    int check_solution(cmVxWiring& wiringX, cmVxWiring& wiringY, cmVxWiring& wiringZ, cmStep* step,
                       int forReservation, bool extraSplitWires);
    // The X wire order of a torus set aside for a reservation: the wiring's
    // own, then every pair of cables that joins two of its X switches both
    // ways that the wiring does not use.
    void wireOrderWithExtraSplitWires(cmVxWiring& wiringX, std::vector<int>& xPositions, std::vector<int>* order);
    // Appends a reason to the scheduling reasons unless an equal one is there.
    void addReason(const string& text);
    // Points the reasons at a list (null: none), forgetting the texts known
    // to be in the one before.
    void setSchedulingReasons(std::vector<string>* reasons);

    // The torus resource levels.  Every operation walks the partition's
    // components (null: the whole machine) and moves each amount by its
    // requirement: "increase" gives use back, "decrease" takes it; the
    // virtual forms act on the evaluation window, the real forms on the
    // real amount and the spaces up to the window's last.  The caller holds
    // the machine's lock for writing.  A VxPartition that is not one of this
    // machine's partitions is ignored.
    int initializeRequirementsOnResources(VxPartition* p);
    int increaseRequirementsOnResourcesBy(VxPartition* p);
    int decreaseRequirementsOnResourcesBy(VxPartition* p);
    int increaseVirtualResourcesByRequirements(VxPartition* p);
    int decreaseVirtualResourcesByRequirements(VxPartition* p);
    int increaseRealResourcesByRequirements(VxPartition* p);
    // Also records the holders: each component's current partition and the
    // switches' port connections, and the partition's step.
    int decreaseRealResourcesByRequirements(cmStep* step, VxPartition* p);
    int initializeVirtualResourcesFromVirtualSpace(int const& v);
    // The reservation marks.
    int initializeReservationExcludeResources();
    int addReservationToExcludeResources(cmReservation* r);
    int initializeReservationIncludeResources();
    int addReservationToIncludeResources(cmReservation* r);
    // 0 when the step may use the partition in the evaluation window beside
    // the requirement level; 1, with the reasons recorded, when not.
    // mode 1 selects the resources of an advance reservation.  A
    // VxPartition that is not one of this machine's is refused.
    int test_schedule_with_requirements(cmStep* step, VxPartition* p, bool reusable, int mode, bool ignoreState);

    // The partitions of the partition registry, which the whole-machine
    // forms of the level operations walk; none while no registry is bound.
    std::vector<cmVxPartition*>* registryPartitions = nullptr;
    // The ids on the registry's terminating-and-available list; none while
    // no registry is bound.
    const std::vector<string>* terminatingAndAvailable = nullptr;

private:
    void freeTables();
    // The texts of the reasons list, so that a text is found without a walk
    // of the list; rebuilt when the list changed under it.
    const std::vector<string>* reasonsIndexed_ = nullptr;
    size_t reasonsIndexedSize_ = 0;
    std::unordered_set<std::string> reasonsIndex_;
};

// The score of an orientation: whole-machine spans in Y and Z first, then
// one-BP thickness in Y or Z, then the sum of the Y and Z extents.
struct shape_compare_rot_pref {
    const cmVxMachine* machine;
    explicit shape_compare_rot_pref(const cmVxMachine* m) : machine(m) {}
    int32_t getScore(const VxSize& s) const;
    bool operator()(const VxSize& a, const VxSize& b) const { return getScore(a) > getScore(b); }
};

// Appends the id unless it is listed already.
void insert_unique(const string& id, std::vector<string>& ids);
// A new partition id "QW" yymmddHHMMSS and a counter 01..99, on the heap
// (the caller frees it).
char* generatePartitionID();

// Mask helpers of the wiring tables.
std::vector<bool> int_to_bit_vector(int m, int n);
bool is_contiguous(const std::vector<bool>& mask);
bool is_contiguous_wrap(const std::vector<bool>& mask);
bool exception_case_wiring(int m);
string bit_vector_to_string(const std::vector<bool>& v);

class RecordEnv;

// The central manager's torus machine when the cluster schedules the
// torus (VEXMESH_SUPPORT) and holds one; null otherwise.
cmVxMachine* torus_machine(const RecordEnv& env);
// The step's torus partition when there is a torus machine; null
// otherwise, or when the step has no partition.
VxPartition* torus_partition_of(cmStep* step);
