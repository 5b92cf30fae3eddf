// What the starter runs for a step, and running it.
//
// StepSpec is the step as the program sees it: the owner, the program with
// its arguments, its initial directory, its standard input, output and
// error files, its environment and its resource limits.  StepRunner::start
// forks the program in a process group of its own: as root the child
// becomes the owner (initgroups, setgid, setuid, each checked) before it
// touches a file; then it enters the initial directory, opens its files
// (created as the owner, output and error truncated), sets the limits and
// executes the program.  Whatever fails in the child comes back to the
// parent as the reason, and the program is not run.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include <string>
#include <utility>
#include <vector>

#include "model/Step.h"

struct StepSpec {
    std::string stepId;
    std::string owner;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
    std::string executable;
    // The job command file's text when the step names no program: the
    // starter writes it to a file of the owner's and runs that.
    std::string script;
    std::vector<std::string> args;  // after the program's name
    std::string initialDir;
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    std::string error = "/dev/null";
    std::vector<std::string> env;
    std::vector<std::pair<int, struct rlimit>> limits;
    // Where the program makes and joins a cgroup of its own (empty: none).
    std::string cgroupBase;
    // The task instances of the step on this machine: one process each,
    // all in the first one's process group and cgroup.
    int tasks = 1;
    // The step's index of the first of them, and the step's tasks on all
    // its machines: each task finds its own index (firstTask plus its
    // place here) and the count in its environment.
    int firstTask = 0;
    int totalTasks = 1;
    // With a task geometry: the step's index of each task here, in order
    // (empty: firstTask and on).
    std::vector<int> taskIds;
    // A task started for a program of the step (a task spawner): its
    // standard output and error go to this descriptor rather than the
    // step's files, and with stdinFromFd its standard input comes from it.
    int stdioFd = -1;
    bool stdinFromFd = false;
    // Whether this is the step's first machine, whose first task empties
    // the step's output and error files of an earlier run's lines, and the
    // step's dispatch time on a step of several machines, which tells the
    // two apart (0: the files are emptied whatever their age).
    bool firstMachine = true;
    int32_t dispatch = 0;
    // The owner's groups, looked up with the owner before any fork: a
    // forked child of this threaded program sets them without the name
    // service (empty: the child looks them up itself).
    std::vector<gid_t> groups;
};

// In a forked child running as root: takes the owner's groups (the ones
// looked up beforehand, else looks them up); 0 or -1 with errno, as
// initgroups.
int set_owner_groups(const StepSpec& spec);

// How many task instances of the step run on the named machine.
int task_instances(Step* step, const std::string& machine);

// Splits a step's argument text into words: blanks separate them, quotes
// ('...' or "...") and a backslash keep blanks in a word.  False when a
// quote is not closed.
bool split_arguments(const std::string& text, std::vector<std::string>& out);

// Fills spec from the job's step as it runs on the named machine (empty:
// the first); false with reason when the step cannot be run by this
// starter: an owner unknown here, a step of another user when the starter
// does not run as root, no program.  The program's shell is the step's
// (its shell keyword), else the owner's login shell, else /bin/sh; with
// env_copy = master only the first machine's tasks get the job's
// environment.
bool describe_step(Job* job, Step* step, StepSpec& spec, std::string& reason,
                   const std::string& machine = std::string());

// The limit a program is given for a step's limit: a value the job command
// file gave as unlimited (a time of QW_WALL_CLOCK_UNLIMITED seconds or
// more, any other limit at the largest value) is RLIM_INFINITY, but the
// open files are at most the system's nr_open.  False when the step gives
// neither value.
bool step_rlimit(int resource, int64_t hard, int64_t soft, rlim_t nr_open, struct rlimit& out);

class StepRunner {
public:
    // Starts the program as task instance task of the step on this machine
    // (its environment says QW_TASK_ID, spec.firstTask plus task, and
    // QW_TOTAL_TASKS, spec.totalTasks; the first one
    // makes the process group, a later one joins group, truncating no
    // output file); false with the reason when it could not be run (the
    // child has then been reaped).
    bool start(const StepSpec& spec, std::string& reason, int task = 0, pid_t group = 0);
    // A flag that, once set (by a signal handler), ends a start still
    // waiting for its child (one opening a FIFO as its output, say): the
    // child is killed and the start fails.
    static void set_stop_flag(const volatile sig_atomic_t* flag) { stop_flag_ = flag; }
    pid_t pid() const { return pid_; }
    // Reaps the program when it has ended: true with its wait status and
    // usage.  With block, waits for it.
    bool reap(bool block, int& status, struct rusage& usage);
    // After a failed start: whether the program itself could not be run
    // (its files, directory or identity, found by the child) rather than
    // this process failing to start it.
    bool program_failed() const { return program_failed_; }

private:
    static const volatile sig_atomic_t* stop_flag_;
    pid_t pid_ = -1;
    bool program_failed_ = false;
};
