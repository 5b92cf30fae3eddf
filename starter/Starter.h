// Qwrt_starter: the program the node daemon runs for every job step.
//
// Command lines (after the program name):
//   -p 171 -s <step id> -c <comm dir> [-C <options>]       a new starter
//   -p 171 -c <comm dir> [-C <options>]                    a prestarted one
//   -r -p 171 -s <step id> -c <comm dir> [-C <options>]    a recovering one
// The options text is "key=value" pairs separated by ';': execute (the
// node's execute directory, where each step's starter log goes: the file
// "StarterLog.<step id>"), grace (seconds between SIGTERM and SIGKILL when
// a step is cancelled or vacated), machine (the node daemon's machine
// name: the step's status record of that machine is this starter's).
//
// A new starter asks the daemon for its step (88); a prestarted one
// announces itself (129) and waits for a step (128).  It then runs the
// step's program (StepRunner), reports RUNNING and the end (63) with the
// program's exit status and usage, and tells the daemon the tasks ended
// (117).  The daemon's transactions on the starter's sockets are served on
// a thread of their own, so they are answered (75 among them) while a
// report is under way or tried again while the daemon is away.  Signals
// from the daemon: SIGINT or SIGQUIT cancel the step,
// SIGTSTP, SIGUSR2 and SIGTERM vacate it; either way the program's process
// group gets SIGTERM, then SIGKILL after the grace.  A recovering starter
// takes over a step whose starter died: the program's group is ended and
// the step reported vacated.
#pragma once

#include <string>

struct StarterOptions {
    bool recovery = false;
    std::string stepId;
    std::string comm;
    std::string execute;
    int grace = 10;
    std::string machine;
};

class Status;
class Step;

// The step's status record of this machine: the one named machine; the
// first when no machine is given.  Null when the step has none of that
// name.
Status* machine_status(Step* step, const std::string& machine);

// Reads the command line; false with reason when it is not one of the
// three forms.
bool parse_starter_options(int argc, char** argv, StarterOptions& out, std::string& reason);

// The program: answers its exit status.
int run_starter(const StarterOptions& options);
