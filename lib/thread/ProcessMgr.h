// Child processes.
//
// A Process stands for one child.  The process manager starts it (fork or
// spawn) and keeps track of it; when a child ends, SIGCHLD makes
// Process::handle() reap it, and the manager's post() records its wait
// status, wakes the threads waiting in Process::wait() and posts the
// process's end event, if it has one.
//
// The manager installs Process::handle() as the SIGCHLD handler on first use
// (init(), which lock() calls) and never again.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

class Process;
class SynchronizationEvent;

// How a child that runs a program is started without a copy of its
// parent's memory (vfork): the child shares the parent's memory until it
// runs the program, so it does only what this plan says, with system calls
// that are safe there (no allocation, no lock).  Everything it needs is
// made by the parent before the start.  A fork of a daemon with many
// threads and a large heap copies its page tables; this start does not.
struct ExecPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    // Null: the parent's environment.
    char* const* envp = nullptr;
    // Taken on as the effective user before the program runs, when >= 0;
    // a failure is noted below and the program still runs.
    int effective_uid = -1;
    // Descriptors 0-2 put onto /dev/null.
    bool std_onto_null = false;
    // Every descriptor from this one on is closed, report_fd excepted
    // (-1: none is closed).
    int close_from = -1;
    // A failed exec writes its error number (an int) here.
    int report_fd = -1;

    // Noted by the child for the parent, which reads them once spawn() has
    // answered (a child that got a copy of the memory leaves them 0).
    int effective_uid_error = 0;
    int exec_error = 0;
};

class ProcessMgr {
public:
    ProcessMgr() = default;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    // Registers Process::handle() for SIGCHLD, the first time only.
    virtual void init();
    // Calls init().
    virtual void lock();
    virtual void unlock() {}
    virtual void ready() {}
    // The interrupt code a new Process starts with.
    virtual int initial_code() { return 0; }
    // Starts a child.  A process with an exec plan (Process::exec_plan())
    // is started as the plan says, without a copy of this process's memory;
    // any other is forked, and the child runs process->initialize() and
    // then ends with the status process->execIt() answers.  Either way the
    // child's signals are reset first (SignalShield::reset_for_child).
    // Answers the child's pid, or a negated error number.
    virtual int spawn(Process* process);
    // Forks.  Answers the child's pid in the parent and 0 in the child, or a
    // negated error number.
    virtual int fork(Process* process);
    // Tells the process's waiters that its child has ended (its wait status
    // is recorded by then) and posts its end event.
    virtual void post(Process* process);

    // The initialised flag: 0 until init() has run.
    int initialized() const;

    // The process-wide manager.
    static ProcessMgr& instance();

private:
    int start(Process* process, bool run_child);
    static int start_shared(ExecPlan& plan);
    int initialized_ = 0;
};

class Process {
public:
    // An optional end event, posted when the child has ended.
    explicit Process(SynchronizationEvent* end_event = nullptr);
    // Stops tracking the child (it is then no longer reaped through this object).
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Run in the child by ProcessMgr::spawn when there is no exec plan.
    virtual void initialize() {}
    virtual int execIt() { return 0; }
    // The plan of a child that only runs a program, or null.  The plan is
    // the Process's own and lives as long as it does.
    virtual ExecPlan* exec_plan() { return nullptr; }

    // -1 until the child is started.
    pid_t pid() const;
    // The wait status once the child has ended, -1 before.
    int status() const;
    // The interrupt code (the manager's initial code at construction).
    int code() const { return code_; }
    // Blocks until the child has ended; answers its wait status.
    int wait();

    // The SIGCHLD handler: reaps every tracked child that has ended and
    // hands it to its manager's post().
    static void handle();

private:
    friend class ProcessMgr;

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    pid_t pid_ = -1;
    int status_ = -1;
    int code_;
    SynchronizationEvent* end_event_;
    ProcessMgr* manager_ = nullptr;
};
