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
    // Forks; the child runs process->initialize() and then ends with the
    // status process->execIt() answers.  Answers the child's pid, or a
    // negated error number.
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

    // Run in the child by ProcessMgr::spawn.
    virtual void initialize() {}
    virtual int execIt() { return 0; }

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
