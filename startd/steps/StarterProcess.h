// StarterProcess: one Qwrt_starter process of the node daemon, spawned in
// one of three modes: a new starter for a step (it asks the daemon for the
// step), a prestarted starter that does not yet know its step (it announces
// itself and is given a step later), or a recovering starter for a step
// whose starter died.  Its reaper thread waits for the starter's end, tells
// the starter table and deletes the object.
//
// The starter's sockets are "<comm>/.<pid>_startd_sun" (transactions) and
// "<comm>/.<pid>_pos_sun" (passed descriptors); the starter creates both.
#pragma once

#include <vector>

#include "thread/ProcessMgr.h"
#include "util/QwString.h"

class StarterProcess : public Process {
public:
    StarterProcess() = default;

    // Each answers the starter's pid, or -1 when it could not be spawned.
    int exec_starter(const string& stepId);
    int exec_starter();
    int exec_recover_starter(const string& stepId);
    // Gives a prestarted starter its step; answers the pid.
    int assignJobStep(const string& stepId);
    // Starts the reaper thread, which owns the object from then on.
    void starterWait();
    static void reaper(void* self);
    void deleteStarterUnixPath();

    ExecPlan* exec_plan() override { return &plan_; }

    // The program's arguments for a mode: "" new, "-r" recovering, and an
    // empty step id for a prestarted starter.
    static std::vector<std::string> command_line(const string& stepId, bool recovery, const string& comm,
                                                 const string& options);

    string stepId;
    int checkpointEnv = 0;

private:
    int spawn(const string& stepId, bool recovery);
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    std::string path_;
    ExecPlan plan_;
};
