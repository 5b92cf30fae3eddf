// The node daemon's command table: the 40 codes it serves, registered
// under the names of the system's numbering.
#pragma once

#include <cstdint>

class NetProcess;

// Registers the 40 entries, in the table's order.  Answers the number
// registered.
int register_startd_commands(NetProcess& process);

// The codes, in registration order.
extern const int32_t kStartdCommandCodes[40];
