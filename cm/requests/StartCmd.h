// The external scheduler's start request (84, "Start"): with SCHEDULER_TYPE
// API the central manager places no step itself; an administrator's program
// names a step and the machines of its tasks, and the central manager admits
// every machine, checks that the list fits the step, places the step on them
// and starts it.  The answer is one integer: 0 started, or a negative code
// (see StartCommand::Reply).
#pragma once

#include "requests/UserCmd.h"
#include "stream/Vector.h"

#include <vector>

class cmMachine;
class cmStep;
class Node;
class NodeMachineUsage;

class StartCommand : public UserCommandBase {
public:
    enum Reply : int32_t {
        OK = 0,
        PROTOCOL_MISMATCH = -1,
        NO_STEP = -5,
        NO_IDENTITY = -6,
        NOT_ADMINISTRATOR = -7,
        BAD_STATE = -9,
        MACHINE_UNAVAILABLE = -10,
        NO_INITIATOR = -11,
        REQUIREMENTS_NOT_MET = -12,
        BAD_MACHINE_LIST = -13,
        INTERNAL_SCHEDULER = -14,
        MACHINE_OUT_OF_ORDER = -15,
        NO_ADAPTER = -21,
        BAD_PROTOCOL_COUNT = -22,
        PROTOCOL_TWO_SUBSYSTEMS = -23,
        UNKNOWN_PROTOCOL = -24,
        EXCLUSIVE_PROTOCOL = -25,
        UNKNOWN_SUBSYSTEM = -26,
    };

    StartCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;

    // Admission of one machine for the step (the caller holds the step's
    // write lock and the machine's lock): 0 with the machine appended to
    // accepted, or -10, -11 or -12.
    int check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted);
    // Places and starts the step on the admitted machines, one entry per
    // task; 0 or a reply code.
    int start_step(cmStep* step, Vector<cmMachine*>* mach_list);
    int start_step_ext(cmStep* step, Vector<cmMachine*>* mach_list, Vector<string>& devices, Vector<string>& protocols,
                       Vector<string>& subsystems, Vector<int>& windows, Vector<unsigned long long>& memories);
    // Places one node on the first machines of its instances: without
    // adapter usages in the request, the step's network statements give the
    // tasks their usages (each machine's adapters must serve the instance's
    // tasks: else -12); with them, usages_per_task of the request's entries
    // from usage_index on per task (-21 an adapter the machine lacks or a
    // manager, -26 user space on an adapter that is no switch adapter).
    // Every usage takes a window of its adapter.
    int assign_step(cmStep* step, const std::vector<cmMachine*>& machines, Node* node);
    int assign_step_ext(cmStep* step, const std::vector<cmMachine*>& machines, Node* node, int& usage_index,
                        int usages_per_task, Vector<string>& devices, Vector<string>& protocols,
                        Vector<string>& subsystems, Vector<int>& windows, Vector<unsigned long long>& memories);
    void assign_step_to_mach(cmStep* step, Node* node, int tasks, cmMachine* machine, int ordinal,
                             NodeMachineUsage* usage);
    // Whether the machine list fits the step's nodes and tasks and the
    // adapter, protocol and subsystem lists are consistent; changes nothing.
    static int verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                           Vector<string>& protocols, Vector<string>& subsystems);
    // Takes the step's initiators off its machines' count of initiators held
    // by preempted steps.
    static void decrement_preempted_initiators(cmStep* step);
    // Restarts a system-preempted step on its own machines.
    int reassign_step(cmStep* step);
};
