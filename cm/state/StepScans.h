// Collecting steps for a filter (the cm::scan_steps family, declared with
// the process object in CentralManager.h) and the machine test the
// collectors and the machine walks share.
#pragma once

class cmMachine;

// Whether the machine belongs to the current configuration: its machine
// stanza exists and is of the configuration read last.  who names the
// caller in the stanza's reference trace.
bool machine_in_current_config(cmMachine* machine, const char* who);
