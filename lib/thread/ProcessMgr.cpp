#include "thread/ProcessMgr.h"

#include <signal.h>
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

int ProcessMgr::start(Process* process, bool run_child) {
    lock();
    // The child is entered in the table before SIGCHLD can be handled for it.
    std::lock_guard<std::mutex> lk(table_mutex());
    pid_t pid = ::fork();
    if (pid < 0) return -errno;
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
