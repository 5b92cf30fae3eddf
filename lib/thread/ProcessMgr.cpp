#include "thread/ProcessMgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "util/QwString.h"

namespace {

// The children being tracked, by pid.
std::mutex& table_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed
    return *m;
}
std::unordered_map<pid_t, Process*>& table() {
    static auto* t = new std::unordered_map<pid_t, Process*>;
    return *t;
}

// The child of ProcessMgr::start_shared, in the parent's memory: only
// system calls, on what the parent made.
[[noreturn]] void run_plan(ExecPlan& plan) {
    // No handler of the parent's may run here, on memory the parent still
    // uses: a caught signal goes back to its default action before any is
    // let through (an exec would reset it anyway; an ignored one stays).
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction sa;
        if (sigaction(signo, nullptr, &sa) != 0) continue;
        if (!(sa.sa_flags & SA_SIGINFO) && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        sigaction(signo, &sa, nullptr);
    }
    SignalShield::reset_for_child();
    // The library's seteuid would ask the parent's threads to change too:
    // the system call changes this process alone.
    if (plan.effective_uid >= 0 && syscall(SYS_setresuid, -1, plan.effective_uid, -1) != 0)
        plan.effective_uid_error = errno;
    if (plan.std_onto_null) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int fd = 0; fd <= 2; ++fd)
                if (fd != null_fd) ::dup2(null_fd, fd);
            if (null_fd > 2) ::close(null_fd);
        }
    }
    if (plan.close_from >= 0) {
        const int keep = plan.report_fd >= plan.close_from ? plan.report_fd : -1;
        bool closed;
        if (keep < 0) {
            closed = ::close_range(plan.close_from, ~0U, 0) == 0;
        } else {
            closed = (keep == plan.close_from || ::close_range(plan.close_from, keep - 1, 0) == 0) &&
                     ::close_range(keep + 1, ~0U, 0) == 0;
        }
        if (!closed)
            for (int fd = plan.close_from; fd < 1024; ++fd)
                if (fd != keep) ::close(fd);
    }
    ::execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    const int err = errno;
    plan.exec_error = err;
    if (plan.report_fd >= 0 && ::write(plan.report_fd, &err, sizeof err) < 0) _exit(127);
    _exit(127);
}

}  // namespace

ProcessMgr& ProcessMgr::instance() {
    static ProcessMgr* manager = new ProcessMgr;  // never destroyed
    return *manager;
}

void ProcessMgr::init() {
    // Two threads may race here; only the one that sets the flag registers.
    int expected = 0;
    if (compare_and_swap(&initialized_, &expected, 1))
        Thread::register_signal_handler(SIGCHLD, &Process::handle);
}

int ProcessMgr::initialized() const { return __atomic_load_n(&initialized_, __ATOMIC_SEQ_CST); }

void ProcessMgr::lock() { init(); }

int ProcessMgr::spawn(Process* process) { return start(process, true); }

int ProcessMgr::fork(Process* process) { return start(process, false); }

int ProcessMgr::start_shared(ExecPlan& plan) {
    plan.effective_uid_error = 0;
    plan.exec_error = 0;
    // Every signal stays blocked until the child has put the handlers it
    // shares with this process back to their defaults.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // This thread waits here until the child has run its program or ended;
    // the others go on.
    const pid_t pid = ::vfork();
    if (pid == 0) run_plan(plan);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return pid < 0 ? -err : pid;
}

int ProcessMgr::start(Process* process, bool run_child) {
    lock();
    ExecPlan* plan = run_child ? process->exec_plan() : nullptr;
    // The child is entered in the table before SIGCHLD can be handled for it.
    std::lock_guard<std::mutex> lk(table_mutex());
    pid_t pid;
    if (plan) {
        pid = start_shared(*plan);
        if (pid < 0) return pid;
    } else {
        pid = ::fork();
        if (pid < 0) return -errno;
    }
    if (pid == 0) {
        if (!run_child) return 0;
        SignalShield::reset_for_child();
        process->initialize();
        _exit(process->execIt());
    }
    {
        std::lock_guard<std::mutex> plk(process->mutex_);
        process->pid_ = pid;
        process->status_ = -1;
        process->manager_ = this;
    }
    table()[pid] = process;
    return pid;
}

void ProcessMgr::post(Process* process) {
    {
        std::lock_guard<std::mutex> lk(process->mutex_);
        process->condition_.notify_all();
    }
    if (process->end_event_) process->end_event_->post_ready();
}

Process::Process(SynchronizationEvent* end_event)
    : code_(ProcessMgr::instance().initial_code()), end_event_(end_event) {}

Process::~Process() {
    std::lock_guard<std::mutex> lk(table_mutex());
    auto it = table().find(pid_);
    if (it != table().end() && it->second == this) table().erase(it);
}

pid_t Process::pid() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return pid_;
}

int Process::status() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return status_;
}

int Process::wait() {
    std::unique_lock<std::mutex> lk(mutex_);
    condition_.wait(lk, [this] { return status_ != -1; });
    return status_;
}

void Process::handle() {
    std::vector<Process*> ended;
    {
        std::lock_guard<std::mutex> lk(table_mutex());
        for (auto it = table().begin(); it != table().end();) {
            int status = 0;
            pid_t got = waitpid(it->first, &status, WNOHANG);
            if (got == it->first || (got < 0 && errno == ECHILD)) {
                // A child reaped elsewhere counts as ended with status 255:
                // its real status is lost, and it must not pass for success.
                Process* p = it->second;
                {
                    std::lock_guard<std::mutex> plk(p->mutex_);
                    p->status_ = got == it->first ? status : (255 << 8);
                }
                ended.push_back(p);
                it = table().erase(it);
            } else {
                ++it;
            }
        }
        // Handing the processes on under the table's lock keeps a Process
        // from being destroyed half-way through.
        for (Process* p : ended) p->manager_->post(p);
    }
}
