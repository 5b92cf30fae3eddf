// The machines' policy as the state calls it: a machine that fell silent
// goes down (the machine monitor), and a machine's server-path update runs
// on a thread of its own (cmState::serverpath_thread_start).  The server
// path's code installs its answers in every program that links it; with
// none installed a machine stays as it is and no thread starts.
#pragma once

class cmMachine;

class MachineEvents {
public:
    virtual ~MachineEvents() = default;
    virtual void machine_down(cmMachine* machine) = 0;
    // Starts the machine's server-path update; the thread's start code.
    virtual int serverpath_thread_start(cmMachine* machine) = 0;
};

MachineEvents* machine_events();
void install_machine_events(MachineEvents* events);
