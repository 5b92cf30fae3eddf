// The torus machine's records as the common library holds them: the
// machine, its base partitions (BPs), switches with their port connections,
// wires, node cards, I/O nodes, and partitions.  The central manager
// derives its scheduling records from these (cm/model/cmVxMachine.h).
//
// Lists inside these records take a reference on each element and release
// it when the element leaves the list: an element is deleted when its last
// reference goes.  The one list that owns its elements is a partition's
// switchList (a partition's switch settings are its own copies).
#pragma once

#include <cstdint>

#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "util/QwString.h"
#include "util/Hashtable.h"
#include "stream/Vector.h"

constexpr QW_Type QW_VX_BP = static_cast<QW_Type>(129);
constexpr QW_Type QW_VX_MACHINE = static_cast<QW_Type>(130);
constexpr QW_Type QW_VX_SWITCH = static_cast<QW_Type>(131);
constexpr QW_Type QW_VX_WIRE = static_cast<QW_Type>(133);
constexpr QW_Type QW_VX_PARTITION = static_cast<QW_Type>(135);
constexpr QW_Type QW_VX_NODE_CARD = static_cast<QW_Type>(136);

enum vx_switch_dimension_t : int32_t { VX_DIM_X = 0, VX_DIM_Y = 1, VX_DIM_Z = 2, VX_DIM_NONE = 3 };
enum vx_connection_t : int32_t { VX_MESH = 0, VX_TORUS = 1, VX_NAV = 2, VX_PREFER_TORUS = 3 };
// 0 is up for every component; the other values are the control system's.
// Every enumeration is 32 bits wide, so any value a record carries is one.
enum vx_bp_state_t : int32_t { VX_BP_UP = 0, VX_BP_DOWN = 1, VX_BP_MISSING = 2, VX_BP_ERROR = 3, VX_BP_NAV = 4 };
enum vx_switch_state_t : int32_t { VX_SWITCH_UP = 0, VX_SWITCH_DOWN = 1, VX_SWITCH_MISSING = 2, VX_SWITCH_ERROR = 3,
                         VX_SWITCH_NAV = 4 };
enum vx_wire_state_t : int32_t { VX_WIRE_UP = 0, VX_WIRE_DOWN = 1, VX_WIRE_MISSING = 2, VX_WIRE_ERROR = 3, VX_WIRE_NAV = 4 };
enum vx_node_card_state_t : int32_t { VX_NODE_CARD_UP = 0, VX_NODE_CARD_DOWN = 1, VX_NODE_CARD_MISSING = 2,
                            VX_NODE_CARD_ERROR = 3, VX_NODE_CARD_NAV = 4 };
enum vx_partition_state_t : int32_t { VX_PARTITION_FREE = 0, VX_PARTITION_CONFIGURING = 1, VX_PARTITION_READY = 2,
                            VX_PARTITION_BUSY = 3, VX_PARTITION_DEALLOCATING = 4, VX_PARTITION_ERROR = 5,
                            VX_PARTITION_NAV = 6 };
enum vx_quarter_t : int32_t { VX_Q1 = 0, VX_Q2 = 1, VX_Q3 = 2, VX_Q4 = 3, VX_QUARTER_NONE = 4 };
enum vx_node_mode_t : int32_t { VX_COPROCESSOR = 0, VX_VIRTUAL_NODE = 1, VX_NODE_MODE_NAV = 2 };
// A torus job's state in the control system (the bridge's job states).
enum vx_job_state_t : int32_t { VX_JOB_IDLE = 0, VX_JOB_STARTING = 1, VX_JOB_RUNNING = 2, VX_JOB_TERMINATED = 3,
                      VX_JOB_KILLED = 4, VX_JOB_ERROR = 5, VX_JOB_DYING = 6, VX_JOB_NAV = 7 };
// Ports are stored, compared and printed; the values are the control
// system's port numbers.
enum vx_port_t : int32_t { VX_PORT_NAV = -1 };

const char* enum_to_string(vx_switch_dimension_t v);
const char* enum_to_string(vx_connection_t v);
const char* enum_to_string(vx_partition_state_t v);
const char* enum_to_string(vx_bp_state_t v);
const char* enum_to_string(vx_switch_state_t v);
const char* enum_to_string(vx_wire_state_t v);
const char* enum_to_string(vx_node_card_state_t v);
const char* enum_to_string(vx_node_mode_t v);
const char* enum_to_string(vx_quarter_t v);
const char* enum_to_string(vx_job_state_t v);
// The port's name ("P<number>", "NAV" for none).
string enum_to_string(vx_port_t v);

// Conversions from the bridge's raw values: a value out of range becomes the
// enumeration's NAV.
vx_partition_state_t rm_to_VxPartitionState_t(int raw);
vx_connection_t rm_to_VxConnection_t(int raw);
vx_node_mode_t rm_to_VxNodeMode_t(int raw);
vx_port_t rm_to_VxPort_t(int raw);
int VxConnection_t_to_rm(vx_connection_t c);
int VxPort_t_to_rm(vx_port_t p);

// A size or coordinate in three dimensions (the value form of the step
// record Size3D).  A plain value: the scheduler
// keeps lists of them and copies them freely.
struct VxSize {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    VxSize() = default;
    VxSize(int32_t a, int32_t b, int32_t c) : x(a), y(b), z(c) {}
    bool operator==(const VxSize& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const VxSize& o) const { return !(*this == o); }
    int64_t volume() const { return int64_t(x) * y * z; }
};

// A list of records that takes a reference on each element and never
// deletes one itself.
template <class T>
class VxRefList : public ContextList<T> {
public:
    VxRefList() { this->set_ownership(0); }
    void append(T* element) {
        typename ContextList<T>::cursor_t c = nullptr;
        this->insert_last(element, c);
    }
    template <class F>
    void each(F f) {
        typename ContextList<T>::cursor_t c = nullptr;
        while (T* e = this->list().next(c)) f(e);
    }
};

class VxIONode : public Context {
public:
    const char* type_name() const override { return "VxIONode"; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    string id;
    string fullName;
    string nodeCardId;
    string ipAddress;
    string currentPartition;
    vx_partition_state_t currentPartitionState = VX_PARTITION_FREE;
};

class VxNodeCard : public Context {
public:
    QW_Type sub_type() const override { return QW_VX_NODE_CARD; }
    const char* type_name() const override { return "VxNodeCard"; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    int encode(QwStream&) override { return 0; }

    void vxNodeCardQuarter(int raw) { quarter = (raw >= 0 && raw <= 3) ? vx_quarter_t(raw) : VX_QUARTER_NONE; }
    void vxNodeCardState(int raw) { state = (raw >= 0 && raw <= 3) ? vx_node_card_state_t(raw) : VX_NODE_CARD_NAV; }
    void setCurrentPartitionState(int raw) { currentPartitionState = rm_to_VxPartitionState_t(raw); }

    string id;
    string fullName;
    string bpId;
    vx_node_card_state_t state = VX_NODE_CARD_UP;
    vx_quarter_t quarter = VX_QUARTER_NONE;
    int ioNodeCount = 0;
    string currentPartition;
    vx_partition_state_t currentPartitionState = VX_PARTITION_FREE;
    int libInteger = 0;
    // Parts of the node card are used by small partitions.
    int subDividedBusy = 0;
    VxRefList<VxIONode> ioNodeList;
};

// A base partition; a step's torus requirements name its id "Name" and the
// memory of each of its c-nodes "Memory" (megabytes).
class VxBP : public Context {
public:
    VxBP() = default;
    VxBP(const string& bp_id, int64_t memory_mb) : id(bp_id), real_memory(memory_mb) {}

    QW_Type sub_type() const override { return QW_VX_BP; }
    const char* type_name() const override { return "VxBP"; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return routeEnabled; }
    int encode(QwStream&) override { return 0; }
    Element* fetch(const char* name) override;
    using Context::fetch;

    int64_t get_real_memory() const { return real_memory; }
    void basePartitionState(int raw) { state = (raw >= 0 && raw <= 3) ? vx_bp_state_t(raw) : VX_BP_NAV; }
    void basePartitionCnodeMemory(int64_t mb) { real_memory = mb; }
    void setCurrentPartitionState(int raw) { currentPartitionState = rm_to_VxPartitionState_t(raw); }

    string id;
    vx_bp_state_t state = VX_BP_UP;
    VxSize location;
    VxSize orderedLocation;
    string currentPartition;
    vx_partition_state_t currentPartitionState = VX_PARTITION_FREE;
    int subDividedBusy = 0;
    int secondFlag = 0;
    VxRefList<VxNodeCard> nodeCardList;
    int routeEnabled = 1;
    int ioNodeCount = 0;
    int minPartitionSize = 0;
    int64_t real_memory = 0;
};

// One connection through a switch: the port a wire enters by and the port
// the next wire leaves by.
class VxPortConnection : public Context {
public:
    const char* type_name() const override { return "VxPortConnection"; }
    virtual Element* key() { return Element::allocate_string(partition); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    void fromSwitchPort(int raw) { fromPort = rm_to_VxPort_t(raw); }
    void toSwitchPort(int raw) { toPort = rm_to_VxPort_t(raw); }
    void setCurrentPartitionState(int raw) { partitionState = rm_to_VxPartitionState_t(raw); }

    vx_port_t toPort = VX_PORT_NAV;
    vx_port_t fromPort = VX_PORT_NAV;
    string partition;
    vx_partition_state_t partitionState = VX_PARTITION_FREE;
};

class VxSwitch : public Context {
public:
    QW_Type sub_type() const override { return QW_VX_SWITCH; }
    const char* type_name() const override { return "VxSwitch"; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    void vxSwitchDimension(int raw) { dimension = (raw >= 0 && raw <= 2) ? vx_switch_dimension_t(raw) : VX_DIM_NONE; }
    void vxSwitchState(int raw) { state = (raw >= 0 && raw <= 3) ? vx_switch_state_t(raw) : VX_SWITCH_NAV; }

    string id;
    vx_switch_state_t state = VX_SWITCH_UP;
    string bpId;
    vx_switch_dimension_t dimension = VX_DIM_X;
    VxRefList<VxPortConnection> connections;
};

class VxWire : public Context {
public:
    QW_Type sub_type() const override { return QW_VX_WIRE; }
    const char* type_name() const override { return "VxWire"; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    int encode(QwStream&) override { return 0; }

    void vxWireState(int raw) { state = (raw >= 0 && raw <= 3) ? vx_wire_state_t(raw) : VX_WIRE_NAV; }
    void setCurrentPartitionState(int raw) { currentPartitionState = rm_to_VxPartitionState_t(raw); }

    string id;
    vx_wire_state_t state = VX_WIRE_UP;
    string fromComponentId;
    vx_port_t fromPort = VX_PORT_NAV;
    string toComponentId;
    vx_port_t toPort = VX_PORT_NAV;
    string currentPartition;
    vx_partition_state_t currentPartitionState = VX_PARTITION_FREE;
};

// A torus partition: whole BPs joined through switch settings, or node
// cards of one BP (small).  Its reference count is traced under
// D_REFCOUNT: "+REF(VxPartition): ..." / "-REF(VxPartition): ..." with the
// identifier (copied before the change), the new count and the label or
// "NULL".  A reservation or a step that holds a partition holds one
// reference on it.
class VxPartition : public Context {
public:
    VxPartition() { switchList.set_ownership(1); }
    explicit VxPartition(const string& partition_id) : VxPartition() { id = partition_id; }
    ~VxPartition() override;

    QW_Type sub_type() const override { return QW_VX_PARTITION; }
    const char* type_name() const override { return "VxPartition"; }
    virtual Element* key() { return Element::allocate_string(id); }
    // Arriving partitions are never matched to held ones.
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    // Whether the two partitions share torus resources: here, whether they
    // are the same partition (one identifier).
    virtual bool overlapWith(VxPartition* other) const {
        return other && (other == this || (id.length() > 0 && other->id == id));
    }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    string id;
    vx_partition_state_t state = VX_PARTITION_FREE;
    Vector<string> bpIds{0, 5};
    Vector<string> wireIds{0, 5};
    Vector<string> nodeCardIds{0, 5};
    Vector<string> users{0, 5};
    ContextList<VxSwitch> switchList;
    vx_connection_t connection = VX_MESH;
    vx_node_mode_t nodeMode = VX_COPROCESSOR;
    string owner;
    string mloaderImage;
    string vxrtsImage;
    string linuxImage;
    string ramDiskImage;
    string description;
    int small = 0;
    int size = 0;
    VxSize shape;
    Hashtable<string, int>* textIndex = nullptr;
    int ioNodeCount = 0;
    string cnLoadImage;
    string ioLoadImage;
    Vector<string> ioNodeIds{0, 5};
};

class VxMachine : public Context {
public:
    VxMachine();
    ~VxMachine() override;

    const char* type_name() const override { return "VxMachine"; }
    QW_Type sub_type() const override { return QW_VX_MACHINE; }
    int encode(QwStream&) override { return 0; }
    virtual Element* key() { return Element::allocate_string(machineId); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    // The machine on the torus query's wire, written or read in the
    // stream's direction: its name, sizes, job counts and update time, the
    // BPs that are routed (enableBPRoute) with their node cards and I/O
    // nodes, the switches with their port connections, the wires and the
    // partitions with their switch settings.  Reading appends to the
    // (empty) lists; a record that breaks off or holds a count beyond
    // what a machine may have fails (0), leaving what was read.
    int routeFastPath(QwStream& stream) override;
    // Sends only the BPs named in names (null: every BP again).
    void enableBPRoute(Vector<string>* names);
    // Stamps the machine with the time now.
    void setLastUpdate();

    VxRefList<VxBP> bpList;
    VxRefList<VxSwitch> switchList;
    VxRefList<VxWire> wireList;
    VxRefList<VxPartition> partitionList;
    VxSize bpSize;
    VxSize blockSize;
    VxSize bpsPerBlock = VxSize(1, 1, 1);
    VxSize machineSize;
    VxSize machineSizeInBlocks;
    string mloaderImage;
    string vxrtsImage;
    string linuxImage;
    string ramDiskImage;
    string cnLoadImage;
    string ioLoadImage;
    string machineId;
    int totalJobCount = 0;
    int runningJobCount = 0;
    bool initialized = false;
    int lastUpdate = 0;
    int minPartitionSize = 0;
};
