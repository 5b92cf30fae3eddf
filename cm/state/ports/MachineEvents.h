// The machines' policy as the state calls it, passing itself: a machine
// that fell silent goes down (the machine monitor), a machine's
// server-path update runs on a thread of its own
// (cmState::serverpath_thread_start), and a machine given steps in a cycle
// has its load average raised (cmState::adjust_loadavg_machs).  Whoever
// builds the state installs the server path's answers
// (cmState::machine_events, server_path_events() of machines/ServerPath.h);
// with none installed a machine stays as it is and no thread starts.
#pragma once

class cmMachine;
class cmState;

class MachineEvents {
public:
    virtual ~MachineEvents() = default;
    virtual void machine_down(cmState& state, cmMachine* machine) = 0;
    // Starts the machine's server-path update for the state; the thread's
    // start code.
    virtual int serverpath_thread_start(cmState& state, cmMachine* machine) = 0;
    // After n steps were started on the machine: its adjusted load average
    // and machine priority (the machine is off the server path, with
    // "serverpath" and its machine_lock held).
    virtual void adjust_loadavg(cmState& state, cmMachine* machine, int n) = 0;
};
