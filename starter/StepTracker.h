// Following every process of a step, also those that leave its process
// group: a daemon that forks twice into a session of its own is still the
// step's and ends with it.
//
// Two means serve: the starter makes itself the child subreaper of its
// tree, so that an orphan of the step becomes the starter's child rather
// than init's; and where the cgroup v2 hierarchy lets it, the program runs
// in a cgroup of its own, "qwrt_step.<pgid>" beside the starter's, which
// holds every process the program makes.  Without a cgroup the step's
// processes are the starter's descendants, from a walk of /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class StepTracker {
public:
    // The cgroup directory under which steps' cgroups are made: the
    // starter's own cgroup of the v2 hierarchy; empty when there is none or
    // it may not be written.
    static std::string cgroup_base();
    // The cgroup of the program whose process group is pgid under base.
    static std::string cgroup_of(const std::string& base, pid_t pgid);
    // In the forked program, before it runs: makes and joins its cgroup
    // under base (nothing when base is empty or that fails: the walk of
    // the starter's descendants serves then).  No allocation.
    // A later task of the step joins the cgroup of process group group.
    static void join_in_child(const char* base, pid_t group = 0);

    // Makes this process the subreaper of its tree; false when refused.
    static bool become_subreaper();

    // Follows the program whose process group is pgid: its cgroup when the
    // program could join one.
    void follow(pid_t pgid, const std::string& base);
    const std::string& cgroup() const { return cgroup_; }

    // The step's processes now (never this process).
    std::vector<pid_t> processes() const;
    // Sends sig to each of them outside process group skip (0: to all);
    // the number signalled.
    int signal_all(int sig, pid_t skip = 0) const;
    // Once the program itself was reaped: SIGKILLs whatever is left, reaps
    // the orphans that came to this process, until nothing is left (at
    // most timeout_ms), and removes the cgroup.  The number killed.
    int end_all(int timeout_ms);

    // Whether the program is known to be in the cgroup.
    bool joined() const { return joined_; }

    // Freezes (on) or thaws the program's cgroup through its cgroup.freeze;
    // freezing waits up to timeout_ms for the cgroup to report itself
    // frozen.  False when the program is not in a cgroup that can be
    // frozen (the caller then stops the processes by signal) or the cgroup
    // did not freeze in time (it is thawed again).
    bool freeze(bool on, int timeout_ms = 5000);

private:
    std::string cgroup_;
    bool joined_ = false;
    bool frozen_ = false;
};

// Whether a cgroup's cgroup.events says it is frozen.
bool cgroup_frozen(const std::string& dir);

// The descendants of pid from one walk of /proc, breadth first; processes
// that end during the walk are skipped.
std::vector<pid_t> descendants_of(pid_t pid, const char* proc = "/proc");
