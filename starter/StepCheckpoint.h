// A checkpointable step under the checkpoint library, as the starter runs
// it.
//
// A step whose job command file asks for checkpoints (checkpoint = yes or
// interval) is started through the checkpoint tools that lie beside the
// starter ("ckrt_execute", "ckrt_checkpoint", "ckrt_restart" in the
// starter's directory or its "ckrt" folder), each run as the step's owner
// in the step's environment, with the checkpoint library's variables of
// the starter's own environment (CKRT_*, QW_CKRT_*, CKE_*) put first:
//
// - The step's checkpoint home is "<ckpt_dir>/<ckpt_file>", or
//   "<ckpt_dir>/<step id>.ckpt" when the step names no file (a relative
//   ckpt_dir is taken under the initial directory, none is the initial
//   directory).  It holds the checkpoints "ckpt.0" and "ckpt.1", taken in
//   turn, and the link "ckpt_current" to the last one that completed.
// - The job information file "<execute>/<step id>.jobinfo" carries the job
//   and the step's checkpoint identifiers (the step id is the library's job
//   identifier) for the tools (QWRT_JOBINFO_FILE).
// - When the home holds "ckpt_current" the step is restarted from it
//   (ckrt_restart), else started (ckrt_execute).  A restart that fails
//   starts the step from its beginning; a start the library refuses runs
//   the step without checkpoints.  Either way the tool's line on standard
//   output is the per-node server's command line, which the starter runs
//   as the step's program (followed by "--" and the program for a start).
// - A checkpoint runs ckrt_checkpoint into the checkpoint not current, on
//   a thread of its own, while the starter goes on serving the step; a
//   hard checkpoint time limit ends it, and the previous checkpoint stays
//   current.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StepRunner.h"

class Job;
class Step;
struct StarterOptions;

// Whether the step asks to be checkpointable (its checkpoint setting is
// not "no").
bool step_is_checkpointable(Step* step);

// The step's checkpoint home (above).
std::string ckpt_home(Step* step, const StepSpec& spec);

// The checkpoint tools beside the program at self (the starter's own
// path); false with reason when ckrt_execute is not there.
struct CkptTools {
    std::string execute, checkpoint, restart;
};
bool find_ckpt_tools(const std::string& self, CkptTools& tools, std::string& reason);

// What a tool said: its wait status (-1 when it did not run, reason then
// says why), its standard output and its standard error.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string reason;
    // The exit code, 128 + the signal that ended it, or -1.
    int code() const;
    // The error text in one line (the tool's standard error, else reason).
    std::string text() const;
};

// The environment a tool runs in: the checkpoint library's variables of
// this process's environment, then the step's (those names left out),
// then extra.
std::vector<std::string> tool_environment(const std::vector<std::string>& step_env,
                                          const std::vector<std::string>& extra);

// Runs path with args as the step's owner (a process group of its own,
// standard input /dev/null) in env, collecting both outputs; ended with
// SIGKILL after timeout_ms (-1: no time-out).  While it runs its pid is in
// *running when given.
ToolResult run_tool(const StepSpec& spec, const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int timeout_ms, std::atomic<pid_t>* running = nullptr);

// The per-node server's command line that a tool wrote: its words.
std::vector<std::string> server_words(const std::string& out);

class StepCheckpoint {
public:
    StepCheckpoint() = default;
    ~StepCheckpoint();
    StepCheckpoint(const StepCheckpoint&) = delete;
    StepCheckpoint& operator=(const StepCheckpoint&) = delete;

    // Starts the step under the library: the home, the job information
    // file, then ckrt_restart or ckrt_execute; spec is changed to run the
    // per-node server.  False with reason when the step runs as it is
    // (without checkpoints).  restarted says whether it goes on from a
    // checkpoint; note a line for the log about a failed restart.
    bool launch(const StarterOptions& o, const std::string& self, Job* job, Step* step, StepSpec& spec,
                bool& restarted, std::string& note, std::string& reason);
    // Whether the step runs under the library.
    bool active() const { return active_; }
    const std::string& home() const { return home_; }
    const std::string& jobinfo() const { return jobinfo_; }

    // Starts a checkpoint into the checkpoint not current (with kill_after
    // the library ends the program once it is taken); false when one is
    // under way or the step does not run under the library.  The start
    // time is started_at().
    bool begin(bool kill_after);
    bool running() const { return thread_.joinable(); }
    int32_t started_at() const { return started_; }
    const std::string& target() const { return target_; }
    // Ends the checkpoint under way; why becomes its message.
    void abort(const std::string& why);
    // When the checkpoint under way has ended (with wait, once it has):
    // true with its exit code (0 taken), its message and its end time.
    bool finished(bool wait, int& code, std::string& message, int32_t& ended, bool& kill_after);

    // Removes the job information file.
    void cleanup();

private:
    StepSpec spec_;
    CkptTools tools_;
    std::string home_;
    std::string jobinfo_;
    std::string jobid_;
    bool active_ = false;

    std::thread thread_;
    std::atomic<pid_t> tool_pid_{0};
    std::atomic<bool> done_{false};
    std::mutex m_;
    ToolResult result_;
    std::string aborted_;
    std::string target_;
    bool kill_after_ = false;
    int32_t started_ = 0;
    int32_t ended_ = 0;
};
