// Administration requests of the central manager that act on the cluster as
// a whole: the run-scheduler request (134), the active scheduling daemons
// request (14) and the clean-machine request (21).
#pragma once

#include "requests/UserCmd.h"
#include "stream/Vector.h"

class cmMachine;
class cmStep;

// An administrator asks for a dispatch cycle now; honoured only while the
// negotiator interval is 0.  Answers 0, -7 (not an administrator) or -4
// (the interval is not 0).
class RunSchedulerInboundTransaction : public UserCommandBase {
public:
    RunSchedulerInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;
};

// Lists the machines whose scheduling daemon is active (state 0), in the
// order of the machine-name index, then the administrator integer.
class GetActiveScheddsInboundTransaction : public UserCommandBase {
public:
    GetActiveScheddsInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;
    // The per-machine callback of the walk: 1 to go on, 0 to stop.
    static int send_schedd_list(cmMachine* machine, void* transaction);
};

// A list of machines is gone: each known one is declared down, and the
// scheduling daemon of every step placed on one of them is told which.
// No reply.  A daemon holding the cluster key may send it; a local command
// only for an administrator.
class CleanMachCommand : public InboundTransAction {
public:
    CleanMachCommand(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CleanMachCommand() override;
    void do_command() override;
    // Declares the named machines down and queues the machine-down orders
    // (the body of the request once its names are decoded).
    static void clean_machines(const Vector<string>& names);
};
