// The server path: the machines that may receive work, in MACHPRIO order
// (the highest priority first, equal priorities by name).
//
// A machine enters, moves on or leaves the server path only on the short
// server-path thread (cmMachine::do_update_serverpath), which takes
// "serverpath" exclusively and then the machine's lock; the machine's
// machprio changes only while it is off the path, so the index's order
// always holds.
#pragma once

class cmMachine;
class cmState;
class EXPR;
class MachineEvents;

// The machines' answers to the state (a silent machine goes down, a
// server-path update on a thread of its own, a started step's load
// average); whoever builds a state installs them (cmState::machine_events).
// They hold nothing of their own: every state may share them.
MachineEvents& server_path_events();

// A MACHPRIO that cannot be evaluated.
constexpr float MACHPRIO_UNEVALUABLE = -1000000000.0f;

// Orderings of two machines for the machine indexes (negative: the first
// sorts earlier).
int machine_prio_compare(void* a, void* b);
// (The order of reservation candidates, RESmachine_prio_compare, is the
// reservation record's: model/cmReservation.h.)
int machine_index_compare(void* a, void* b);

// The cluster's MACHPRIO expression: the configured one, else the default
// "MACHPRIO = 0 - (LoadAvg)" of the state; null when there is none.
EXPR* machprio_expression(const cmState& state);
// The state's load average increment of one started step.
double loadavg_increment(const cmState& state);

// Tells the state's scheduler that the machine changed in a way that
// obliges it to rebuild its view of the machine.
void inform_changes(cmState& state, cmMachine* machine);
