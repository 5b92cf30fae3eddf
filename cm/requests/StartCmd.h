// The external scheduler's start request (84, "Start"): with SCHEDULER_TYPE
// API the central manager places no step itself; an administrator's program
// names a step and the machines of its tasks, and the central manager admits
// every machine, checks that the list fits the step, places the step on them
// and starts it.  The answer is one integer: 0 started, or a negative code
// (see StartCommand::Reply).
#pragma once

#include "requests/UserCmd.h"
#include "sched/StartDecision.h"
#include "stream/Vector.h"

class cmMachine;
class cmStep;

class StartCommand : public UserCommandBase {
public:
    // The answers, as the decision names them (sched/StartDecision.h).
    enum Reply : int32_t {
        OK = static_cast<int32_t>(StartResult::Ok),
        PROTOCOL_MISMATCH = static_cast<int32_t>(StartResult::ProtocolMismatch),
        NO_STEP = static_cast<int32_t>(StartResult::NoStep),
        NO_IDENTITY = static_cast<int32_t>(StartResult::NoIdentity),
        NOT_ADMINISTRATOR = static_cast<int32_t>(StartResult::NotAdministrator),
        BAD_STATE = static_cast<int32_t>(StartResult::BadState),
        MACHINE_UNAVAILABLE = static_cast<int32_t>(StartResult::MachineUnavailable),
        NO_INITIATOR = static_cast<int32_t>(StartResult::NoInitiator),
        REQUIREMENTS_NOT_MET = static_cast<int32_t>(StartResult::RequirementsNotMet),
        BAD_MACHINE_LIST = static_cast<int32_t>(StartResult::BadMachineList),
        INTERNAL_SCHEDULER = static_cast<int32_t>(StartResult::InternalScheduler),
        MACHINE_OUT_OF_ORDER = static_cast<int32_t>(StartResult::MachineOutOfOrder),
        NO_ADAPTER = static_cast<int32_t>(StartResult::NoAdapter),
        BAD_PROTOCOL_COUNT = static_cast<int32_t>(StartResult::BadProtocolCount),
        PROTOCOL_TWO_SUBSYSTEMS = static_cast<int32_t>(StartResult::ProtocolTwoSubsystems),
        UNKNOWN_PROTOCOL = static_cast<int32_t>(StartResult::UnknownProtocol),
        EXCLUSIVE_PROTOCOL = static_cast<int32_t>(StartResult::ExclusiveProtocol),
        UNKNOWN_SUBSYSTEM = static_cast<int32_t>(StartResult::UnknownSubsystem),
    };

    StartCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;

    // The decision's steps, for the tests of each (sched/StartDecision.h):
    // the usage check, the placement and start on the daemon's state.
    static int verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                           Vector<string>& protocols, Vector<string>& subsystems);
    int start_step_ext(cmStep* step, Vector<cmMachine*>* mach_list, Vector<string>& devices, Vector<string>& protocols,
                       Vector<string>& subsystems, Vector<int>& windows, Vector<unsigned long long>& memories);
};
