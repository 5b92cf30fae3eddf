// The node daemon's side of the process-tracking kernel module "proctrk":
// finding and loading it, its version check, registering the daemon and
// each starter, and suspending, resuming and setting the state of a job's
// processes through <proc>/processtracking/pt_cmd; and reading back, after
// a restart, the starters the module still tracks from
// <proc>/processtracking/pt_jobs.
//
// The /proc root is a constructor argument so that tests can serve the two
// files from a directory of their own.  The module's files are reached as
// root.  None of these keep state between calls but whether the module was
// found loaded.
#pragma once

#include <functional>
#include <string>

class ProcessTracking {
public:
    static constexpr int kVersion = 1000;
    // The state words set for a job.
    static constexpr int kStopped = 0x200;
    static constexpr int kResumed = 0x100;
    static constexpr int kResumedInCheckpoint = 0x40000000;
    // A job whose state lies in this range is stopped.
    static bool is_stopped_state(int state) { return state >= 512 && state <= 767; }

    explicit ProcessTracking(std::string proc_root = "/proc");

    const std::string& proc_root() const { return root_; }
    std::string cmd_path() const;
    std::string jobs_path() const;
    bool loaded() const { return loaded_; }

    // Whether <proc>/modules lists the module (a line beginning with
    // "proctrk"): 0, or -1 when the file cannot be opened; errno_out gets
    // the error number.
    int query_load(int& errno_out);
    // Loads module_path with insmod; 0 when it loaded, 1 when the file
    // cannot be read, 2 when insmod failed (status in rc_out).
    int load(const std::string& module_path, int& rc_out, int& errno_out);
    // Writes one command up to retries + 1 times, stopping at the first
    // write that takes more than 0 bytes; the last write's result, or -1
    // when the command file cannot be opened.
    int send_cmd(const char* command, int retries, int& errno_out);

    int version_check(int& errno_out);
    int register_startd(int pid, int& errno_out);
    int register_job(int starter_pid);
    int suspend_job(int starter_pid, int ignore_state);
    int resume_job(int starter_pid, int ignore_state);
    int set_state(int starter_pid, int state);

    // Reads pt_jobs and calls found(pid, state) for each starter listed;
    // a file that cannot be opened or read, or a malformed line, is
    // logged.  The number of starters read.
    int read_starter_list(const std::function<void(int pid, int state)>& found);

private:
    std::string root_;
    bool loaded_ = false;
};
