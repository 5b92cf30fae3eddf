// What the external scheduler's start request decides, on the state it is
// given: whether the request may be taken (SCHEDULER_TYPE API, an
// administrator), the step's state, the admission of each machine named,
// whether the machine list and the adapter usages fit the step, and the
// placement and start of the step on them.  The handler of cm/requests
// decodes the request, calls these and replies; the trace replay calls the
// same functions.
#pragma once

#include <cstdint>

#include "util/QwString.h"
#include "stream/Vector.h"

class StartParms;
class cmMachine;
class cmState;
class cmStep;

// The answer of a start request: 0 started, else the refusal code the
// requester hears (the numbers are the wire's).
enum class StartResult : int32_t {
    Ok = 0,
    ProtocolMismatch = -1,
    NoStep = -5,
    NoIdentity = -6,
    NotAdministrator = -7,
    BadState = -9,
    MachineUnavailable = -10,
    NoInitiator = -11,
    RequirementsNotMet = -12,
    BadMachineList = -13,
    InternalScheduler = -14,
    MachineOutOfOrder = -15,
    NoAdapter = -21,
    BadProtocolCount = -22,
    ProtocolTwoSubsystems = -23,
    UnknownProtocol = -24,
    ExclusiveProtocol = -25,
    UnknownSubsystem = -26,
};

// Whether a start may be asked for at all: only while an external
// scheduler places the steps (InternalScheduler, logged), and only by an
// administrator (NotAdministrator; the caller logs how the requester was
// known).
StartResult start_permitted(const cmState& state, bool administrator);

// The request once read: its adapter usages, the step, its state, each
// machine's admission, then the placement and start.  Takes "Update
// Queues" and the step's lock for the length of the decision.
StartResult decide_start(cmState& state, StartParms& parms);

// Admission of one machine for the step (the caller holds the step's
// write lock and the machine's lock): 0 with the machine appended to
// accepted, or -10, -11 or -12.
int admit_start_machine(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted);

// Whether the machine list (one entry per task) fits the step's nodes and
// tasks and the adapter, protocol and subsystem lists are consistent; 0 or
// a refusal code.  Changes nothing.
int verify_start_usage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                       Vector<string>& protocols, Vector<string>& subsystems);

// Places and starts the step on the admitted machines, with the request's
// adapter usages (none: the step's network statements give them); a
// Preempted step restarts on its own machines.  0 or a refusal code, the
// step then where it was.  The caller holds "Update Queues" and the step's
// lock.
int place_started_step(cmState& state, cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                       Vector<string>& protocols, Vector<string>& subsystems, Vector<int>& windows,
                       Vector<unsigned long long>& memories);
