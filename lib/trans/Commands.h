// The wire command codes of the whole system.
//
// Every request between the system's programs starts with an integer
// command code; the codes form one numbering.  This table is the one place
// that lists every code, the name under which the central manager and the
// node daemon register it in their command tables (with the handler class
// each daemon runs for it), and the class that sends it where a daemon of
// the system sends it.  A daemon fills its command table from here: the
// registered name is what its start line and its error messages show.
#pragma once

#include <cstddef>
#include <cstdint>

// The end-of-transmission code: a machine queue sends it when it has
// nothing more to send on a connection, and the peer then ends it.
constexpr int32_t EOT_COMMAND = 0;
// Command tables hold one slot per code from 0 up to the highest code.
constexpr int32_t MAX_COMMAND_CODE = 170;
constexpr int32_t COMMAND_TABLE_SIZE = MAX_COMMAND_CODE + 1;

// The route flag under which a start order's job travels (command 3 to a
// node, the start order down the node tree, and the node's own status
// file of the step): it selects the fields a node needs to run the step.
constexpr uint32_t JOB_START_ROUTE_FLAG = 0x24000003;

// A new-job list (command 7) from a scheduling daemon to the central
// manager.  A job whose record takes more than JOB_MAX_WIRE_BYTES is
// refused at submission, so every job a scheduling daemon acknowledged can
// be handed over; the daemon puts jobs into one request until it holds
// JOB_LIST_SOFT_BYTES, so a request holds at most the two together, and the
// central manager reads a request of that code up to JOB_LIST_MAX_REQUEST_BYTES
// (within the budget of request bytes that all its connections share).
constexpr std::size_t JOB_MAX_WIRE_BYTES = std::size_t{64} << 20;
constexpr std::size_t JOB_LIST_SOFT_BYTES = std::size_t{8} << 20;
constexpr std::size_t JOB_LIST_MAX_REQUEST_BYTES = JOB_MAX_WIRE_BYTES + JOB_LIST_SOFT_BYTES + (std::size_t{1} << 20);

// Which daemon's command table a registered name belongs to.
enum class CommandTable { CentralManager, NodeDaemon };

// One code of the numbering.  A null name or class means "none": the
// daemon does not register the code, or no daemon of the system sends it.
struct WireCommand {
    int32_t code;
    const char* cm_name;     // registered name in the central manager's table
    const char* cm_handler;  // the central manager's handler class
    const char* nd_name;     // registered name in the node daemon's table
    const char* nd_handler;  // the node daemon's handler class
    const char* sender;      // the outbound class that sends the code
};

// The whole numbering, in ascending order of code.
const WireCommand* wire_commands();
int wire_command_count();

// The row of code; null for a code outside the numbering.
const WireCommand* wire_command(int32_t code);

// The name code is registered under in the given daemon's table; null when
// that daemon does not serve the code.
const char* command_name(int32_t code, CommandTable table);
const char* command_handler(int32_t code, CommandTable table);

// A name for code in log lines: the central manager's registered name,
// else the node daemon's, else the sending class; null when the code has
// none of them (or is outside the numbering).
const char* command_name(int32_t code);
