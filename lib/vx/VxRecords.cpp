/*
 * Turns the torus enumerations into text and the bridge's raw integers into enumerations, and
 * implements the record methods that are not inline. Values outside a name table print as
 * "(unknown)", while most raw values outside a conversion's range become NAV. The partition
 * methods trace reference counts, and the destructors release what the records hold.
 */
#include "vx/VxRecords.h"

#include <strings.h>

#include <cstdio>

#include "log/Debug.h"

namespace {

// N comes from the array itself, so the bound follows the table. The sign is tested before the
// cast, since -1 as a size_t would be huge. With the four dimension names, 3 gives "NONE" and 4
// gives "(unknown)".
template <size_t N>
const char* name_of(const char* const (&names)[N], int v) {
    return (v >= 0 && static_cast<size_t>(v) < N) ? names[v] : "(unknown)";
}

}  // namespace

const char* enum_to_string(vx_switch_dimension_t v) {
    // Here and in the tables below, a name's position is its enumerator's value; a new enumerator
    // needs its name at the same index.
    static const char* const names[] = {"X", "Y", "Z", "NONE"};
    return name_of(names, v);
}
const char* enum_to_string(vx_connection_t v) {
    static const char* const names[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
    return name_of(names, v);
}
const char* enum_to_string(vx_partition_state_t v) {
    static const char* const names[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_quarter_t v) {
    static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NONE"};
    return name_of(names, v);
}
const char* enum_to_string(vx_job_state_t v) {
    static const char* const names[] = {"IDLE", "STARTING", "RUNNING", "TERMINATED", "KILLED", "ERROR", "DYING", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_bp_state_t v) {
    static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_switch_state_t v) {
    static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_wire_state_t v) {
    static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_node_card_state_t v) {
    static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR", "NAV"};
    return name_of(names, v);
}
const char* enum_to_string(vx_node_mode_t v) {
    static const char* const names[] = {"COPROCESSOR", "VIRTUAL_NODE", "NAV"};
    return name_of(names, v);
}
// Returns a string by value because the text is built per call: port 3 gives "P3", a negative
// value "NAV". The longest result, "P2147483647", fits the buffer.
string enum_to_string(vx_port_t v) {
    if (v < 0) return string("NAV");
    char text[24];
    std::snprintf(text, sizeof text, "P%d", static_cast<int>(v));
    return string(text);
}

// Values 0 to 5 pass unchanged; 6, which is NAV itself, and anything else give NAV.
vx_partition_state_t rm_to_VxPartitionState_t(int raw) {
    return (raw >= 0 && raw <= 5) ? vx_partition_state_t(raw) : VX_PARTITION_NAV;
}
// 2 is left out of the test because it is VX_NAV already, so the fallback gives the same result.
vx_connection_t rm_to_VxConnection_t(int raw) {
    return (raw == 0 || raw == 1 || raw == 3) ? vx_connection_t(raw) : VX_NAV;
}
vx_node_mode_t rm_to_VxNodeMode_t(int raw) { return (raw == 0 || raw == 1) ? vx_node_mode_t(raw) : VX_NODE_MODE_NAV; }
// Ports have no upper bound here, only negative numbers are folded to NAV.
vx_port_t rm_to_VxPort_t(int raw) { return raw >= 0 ? vx_port_t(raw) : VX_PORT_NAV; }
// No check on the way back: VX_NAV goes out as 2.
int VxConnection_t_to_rm(vx_connection_t c) { return static_cast<int>(c); }
int VxPort_t_to_rm(vx_port_t p) { return static_cast<int>(p); }

// Names compare without regard to case, and the BP's own two are tried before the base class sees
// the rest.
Element* VxBP::fetch(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, "Memory") == 0) return Element::allocate_int64(real_memory);
    if (strcasecmp(name, "Name") == 0) return Element::allocate_string(id);
    return Context::fetch(name);
}

// The partition owns its textIndex; deleting null is harmless.
VxPartition::~VxPartition() { delete textIndex; }

int VxPartition::get_ref(const char* label) {
    string name = id;
    // The count printed is the one add_ref returned, not a second reading.
    int count = add_ref();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(VxPartition): %s: count incremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

int VxPartition::rel_ref(const char* label) {
    // The release may delete the record: the identifier is copied first.
    string name = id;
    int count = release_ref("VxPartition", name.chars());
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "-REF(VxPartition): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

VxMachine::VxMachine() = default;

// Clearing drops this machine's references; a record that is also held elsewhere outlives the
// machine.
VxMachine::~VxMachine() {
    partitionList.clearList();
    wireList.clearList();
    switchList.clearList();
    bpList.clearList();
}
