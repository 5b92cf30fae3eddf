#include "Starter.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "StarterLink.h"
#include "StepCheckpoint.h"
#include "StepTracker.h"
#include "StepRunner.h"
#include "model/CkptRecords.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

// ---- the log ----

FILE* g_log = nullptr;
// The log is written by the starter's thread and by the one serving the
// node daemon's connections; a line is written whole under this lock, and
// the log is changed under it.
std::mutex g_log_lock;
// The step's log is kept below this size: at it the log becomes
// <log>.old (the node daemon merges both into the node's starter log once
// the starter has ended, and removes the .old one).
constexpr long kStepLogMost = 1L << 20;
std::string g_log_path;

// Under g_log_lock: moves a full log aside and starts a new one.
void rotate_full_log() {
    if (!g_log || g_log_path.empty()) return;
    const long size = std::ftell(g_log);
    if (size < kStepLogMost) return;
    const std::string old = g_log_path + ".old";
    if (std::rename(g_log_path.c_str(), old.c_str()) != 0) return;
    const int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    std::fclose(g_log);
    g_log = ::fdopen(fd, "a");
}

void slog(const char* fmt, ...) {
    char stamp[32];
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    const time_t now = tv.tv_sec;
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    std::strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &tmv);
    std::lock_guard<std::mutex> lk(g_log_lock);
    FILE* out = g_log ? g_log : stderr;
    std::fprintf(out, "%s.%06ld Qwrt_starter[%d]: ", stamp, static_cast<long>(tv.tv_usec), static_cast<int>(::getpid()));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    std::fputc('\n', out);
    std::fflush(out);
    rotate_full_log();
}

bool plain_file_part(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

void open_step_log(const StarterOptions& o, const std::string& stepId) {
    if (o.execute.empty() || !plain_file_part(stepId)) return;
    const std::string path = o.execute + "/StarterLog." + stepId;
    // A starter's log holds its own lines only: what an earlier starter of
    // the step wrote went into the node's starter log when it ended (a
    // recovering starter keeps what the one before it left).
    static std::string opened_before;
    const int fresh = o.recovery || opened_before == path ? 0 : O_TRUNC;
    opened_before = path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | fresh, 0644);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lk(g_log_lock);
    if (g_log) std::fclose(g_log);
    g_log = ::fdopen(fd, "a");
    g_log_path = path;
    if (g_log) std::fseek(g_log, 0, SEEK_END);
    rotate_full_log();
}

void close_log() {
    std::lock_guard<std::mutex> lk(g_log_lock);
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
    g_log_path.clear();
}

// ---- signals ----

int g_sigpipe[2] = {-1, -1};
// Set by an order to end (SIGTERM, SIGINT, SIGQUIT): what the starter does
// before its step's program runs stops at the next task.
volatile sig_atomic_t g_end_asked = 0;

void on_signal(int sig) {
    const int saved = errno;
    if (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) g_end_asked = sig;
    const unsigned char c = static_cast<unsigned char>(sig);
    ssize_t rc = ::write(g_sigpipe[1], &c, 1);
    (void)rc;
    errno = saved;
}

void install_signals() {
    if (::pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Reads the signals that arrived; answers the last order to end the step
// among them (0 none), whether a child ended, and the stop (SIGUSR1) and
// continue (SIGCONT) orders in the order they came.
int drain_signals(bool& child, std::vector<int>* holds = nullptr) {
    int order = 0;
    unsigned char c;
    while (::read(g_sigpipe[0], &c, 1) == 1) {
        if (c == SIGCHLD) child = true;
        else if (c == SIGUSR1 || c == SIGCONT) {
            if (holds) holds->push_back(c);
        } else if (c != SIGHUP) order = c;
    }
    return order;
}

int64_t micros(const struct timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

void add_time(struct timeval& into, const struct timeval& t) {
    into.tv_sec += t.tv_sec;
    into.tv_usec += t.tv_usec;
    if (into.tv_usec >= 1000000) {
        into.tv_usec -= 1000000;
        ++into.tv_sec;
    }
}

// The tasks' usage together: their times summed, the largest resident size.
void add_usage(struct rusage& into, const struct rusage& u) {
    add_time(into.ru_utime, u.ru_utime);
    add_time(into.ru_stime, u.ru_stime);
    if (u.ru_maxrss > into.ru_maxrss) into.ru_maxrss = u.ru_maxrss;
}

// ---- reports ----

// Sends the status; a terminal one is tried again while the daemon cannot
// be reached (it may be restarting), for at most an hour.
bool report(StarterLink& link, const std::string& stepId, Status& status) {
    const bool terminal = status.isTerminated();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(terminal ? 3600 : 5);
    for (int attempt = 1;; ++attempt) {
        std::string reason;
        const int answer = link.sendStatus(stepId, status, reason);
        if (answer >= 0) {
            slog("Status %s of step %s sent to the node daemon.", status.stateName(), stepId.c_str());
            return true;
        }
        if (answer == -1) {
            slog("The node daemon does not know step %s; status %s dropped.", stepId.c_str(), status.stateName());
            return false;
        }
        if (attempt == 1 || attempt % 60 == 0)
            slog("Cannot send status %s of step %s: %s; trying again.", status.stateName(), stepId.c_str(),
                 reason.c_str());
        if (std::chrono::steady_clock::now() > give_up) {
            slog("Giving up sending status %s of step %s.", status.stateName(), stepId.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 100 : 1000));
    }
}

void set_starter_usage(Status& st) {
    struct rusage self;
    if (::getrusage(RUSAGE_SELF, &self) == 0) {
        st.starterUtime = micros(self.ru_utime);
        st.starterStime = micros(self.ru_stime);
    }
}

void end_step(StarterLink& link, const std::string& stepId, Status& st, int code, const std::string& message) {
    st.previousState = st.state;
    st.state = code;
    if (!message.empty()) st.setMessage(string(message.c_str()), 2);
    st.endTime = static_cast<int32_t>(std::time(nullptr));
    set_starter_usage(st);
    slog("Step %s ends with status %s%s%s.", stepId.c_str(), st.stateName(), message.empty() ? "" : ": ",
         message.c_str());
    report(link, stepId, st);
}

// The step's program cannot be run here (its owner, program, files or
// initial directory): the step is rejected with the reason and the wait
// status of a program that could not be run (it exited with 127, as a
// shell reports a command it cannot run), by which the scheduling daemon
// tells this from a node that refused the step.
void cannot_run(StarterLink& link, const std::string& stepId, Status& st, const std::string& reason) {
    st.exitStatus = 127 << 8;
    end_step(link, stepId, st, Status::REJECTED, "Qwrt_starter: step " + stepId + " not run: " + reason + ".");
}

Step* first_step(Job* job) {
    ContextList<JobStep>::cursor_t c = nullptr;
    return dynamic_cast<Step*>(job->steps().list().next(c));
}

// Serves the node daemon's connections on the starter's two sockets on a
// thread of its own, so that the daemon's transactions are answered
// whatever the starter does meanwhile: waiting for its program, or sending
// a report or trying it again while the daemon is away.  A job (128) and
// the orders on the running step are handed to the starter's thread,
// which is woken through a pipe.
class LinkServer {
public:
    explicit LinkServer(StarterLink& link) : link_(link) {}
    ~LinkServer() {
        stop();
        for (int fd : {wake_[0], wake_[1], stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        if (job_) job_->rel_ref("Qwrt_starter");
    }
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    bool start(std::string& reason) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
            reason = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        // Signals stay with the starter's own thread.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            reason = std::string("cannot start the thread serving the node daemon: ") + e.what();
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread_.joinable();
    }

    // Ends the connection being served and the thread.  Idempotent.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lk(m_);
            stopping_ = true;
            if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
        }
        const char c = 1;
        ssize_t rc = ::write(stop_[1], &c, 1);
        (void)rc;
        thread_.join();
    }

    // From now on the first job a 128 brings is kept for take_job; any
    // other is let go.
    void want_job() {
        std::lock_guard<std::mutex> lk(m_);
        want_job_ = true;
    }
    // The job kept (one reference, the caller's), or null.
    Job* take_job() {
        std::lock_guard<std::mutex> lk(m_);
        Job* j = job_;
        job_ = nullptr;
        return j;
    }
    // Adds the orders that came since the last call.
    void take_orders(std::vector<StarterOrder>& into) {
        std::lock_guard<std::mutex> lk(m_);
        into.insert(into.end(), orders_.begin(), orders_.end());
        orders_.clear();
    }
    // Waits at most timeout_ms for a signal, a job or an order.
    void wait(int timeout_ms) {
        pollfd p[2] = {{g_sigpipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) <= 0 || !(p[1].revents & POLLIN)) return;
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
    }

private:
    void run() {
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0},
                           {link_.transactionSocket(), POLLIN, 0},
                           {link_.descriptorSocket(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                slog("Cannot wait for the node daemon's connections: %s", std::strerror(errno));
                return;
            }
            if (p[0].revents) return;
            if (p[1].revents & POLLIN) serve_transactions();
            if (p[2].revents & POLLIN) take_handover();
        }
    }

    void serve_transactions() {
        const int fd = ::accept4(link_.transactionSocket(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            // A second descriptor of the connection, for stop() to end it
            // by: the one served is closed when its stream ends.
            std::lock_guard<std::mutex> lk(m_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            serving_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        Job* received = nullptr;
        std::vector<StarterOrder> orders;
        link_.serve(fd, &received, &orders);
        {
            std::lock_guard<std::mutex> lk(m_);
            if (serving_ >= 0) ::close(serving_);
            serving_ = -1;
            if (received && want_job_ && !job_) {
                job_ = received;
                want_job_ = false;
                received = nullptr;
            }
            orders_.insert(orders_.end(), orders.begin(), orders.end());
        }
        if (received) received->rel_ref("Qwrt_starter");
        const char c = 1;
        ssize_t rc = ::write(wake_[1], &c, 1);
        (void)rc;
    }

    void take_handover() {
        const int fd = ::accept4(link_.descriptorSocket(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int command = 0;
        std::string reason;
        const int passed = StarterLink::receivePassed(fd, command, reason);
        ::close(fd);
        if (passed < 0) {
            slog("A hand-over from the node daemon failed: %s.", reason.c_str());
            return;
        }
        ::fcntl(passed, F_SETFD, FD_CLOEXEC);
        if (command == 167) {
            take_task_request(passed);
            return;
        }
        // The connection of a program of the step, handed over by the node
        // daemon.  This starter runs no parallel task manager: the
        // connection is closed, which the peer reads as the end.
        const char* what = command == 76 ? "an open connection" : command == 130 ? "a parallel task manager request"
                                                                                : "an unknown request";
        slog("The node daemon handed over %s (command %d); this starter serves no such request and closes it.", what,
             command);
        ::close(passed);
    }

    // A task spawner asks for one more task of the step: it is answered
    // here (1 ready, -7 every task of this machine has started, -8 the
    // step does not run yet or the asker may not add to it, -9 the step
    // has ended), and a task taken goes to the starter's thread, which
    // starts it.
    void take_task_request(int passed) {
        int answer = 1;
        uid_t owner = 0;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (tasks_state_ == kTasksEnded) answer = -9;
            else if (tasks_state_ == kTasksNotYet) answer = -8;
            else if (task_slots_ <= 0) answer = -7;
            owner = task_owner_;
        }
        // Over the node's Unix socket the kernel names the asker: only the
        // step's owner (or root) adds a task to it, and another user learns
        // nothing of the step.  A connection over the network passed the
        // node daemon's cluster key check.
        sockaddr_storage where{};
        socklen_t len = sizeof where;
        if (answer != -8 && ::getsockname(passed, reinterpret_cast<sockaddr*>(&where), &len) == 0 &&
            where.ss_family == AF_UNIX) {
            ucred cred{};
            socklen_t cl = sizeof cred;
            if (::getsockopt(passed, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
                (cred.uid != 0 && cred.uid != owner)) {
                slog("A task request from uid %d for a step of uid %d is refused.", static_cast<int>(cred.uid),
                     static_cast<int>(owner));
                answer = -8;
            }
        }
        const int copy = ::fcntl(passed, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            ::close(passed);
            return;
        }
        QwStream s(new FileDesc(copy));
        s.set_timeout(10);
        s.encode();
        if (!(s.route(answer) && s.endofrecord(1)) || answer != 1) {
            if (answer != 1) slog("A task request was answered %d.", answer);
            ::close(passed);
            return;
        }
        s.decode();
        string command;
        int mode = 0;
        if (!(s.route(command) && s.route(mode) && s.skiprecord()) || command.length() <= 0 ||
            command.length() > 8191 || (mode != 0 && mode != 1)) {
            slog("A task request broke off or was not understood; it is dropped.");
            ::close(passed);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            if (tasks_state_ != kTasksRunning || task_slots_ <= 0) {
                ::close(passed);
                return;
            }
            --task_slots_;
            StarterOrder od;
            od.code = 167;
            od.host = command.chars();
            od.limit = mode;
            od.fd = passed;
            orders_.push_back(od);
        }
        const char c = 1;
        ssize_t rc = ::write(wake_[1], &c, 1);
        (void)rc;
    }

public:
    // The step runs: slots more tasks may be added to it, by programs of
    // the given owner.
    void tasks_open(int slots, uid_t owner) {
        std::lock_guard<std::mutex> lk(m_);
        tasks_state_ = kTasksRunning;
        task_slots_ = slots;
        task_owner_ = owner;
    }
    // The step has ended: no task is added any more, and a task order not
    // yet taken is let go.
    void tasks_closed() {
        std::lock_guard<std::mutex> lk(m_);
        tasks_state_ = kTasksEnded;
        for (auto it = orders_.begin(); it != orders_.end();) {
            if (it->code == 167) {
                ::close(it->fd);
                it = orders_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    enum { kTasksNotYet, kTasksRunning, kTasksEnded };
    int tasks_state_ = kTasksNotYet;
    int task_slots_ = 0;
    uid_t task_owner_ = 0;

    StarterLink& link_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    std::mutex m_;
    bool stopping_ = false;
    int serving_ = -1;
    bool want_job_ = false;
    Job* job_ = nullptr;
    std::vector<StarterOrder> orders_;
};

// The job command file of a step that names no program: written to
// "<execute>/<step id>.cmd", the owner's and executable by the owner only,
// and removed when the step ends.
class ScriptFile {
public:
    ~ScriptFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool write(const StarterOptions& o, StepSpec& spec, std::string& reason) {
        if (o.execute.empty() || !plain_file_part(spec.stepId)) {
            reason = "there is no execute directory for the step's job command file";
            return false;
        }
        const std::string path = o.execute + "/" + spec.stepId + ".cmd";
        ::unlink(path.c_str());  // left by an earlier run of the step
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0) {
            reason = "cannot write the job command file " + path + ": " + std::strerror(errno);
            return false;
        }
        path_ = path;
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < spec.script.size()) {
            const ssize_t n = ::write(fd, spec.script.data() + done, spec.script.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
        if (ok && ::geteuid() == 0 && ::fchown(fd, spec.uid, spec.gid) != 0) ok = false;
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            reason = "cannot write the job command file " + path + ": " + std::strerror(errno);
            return false;
        }
        spec.executable = path;
        return true;
    }

private:
    std::string path_;
};

// Starts a task that a program of the step asked for (a task spawner):
// the command is run by /bin/sh as the step's owner, in its directory,
// environment, process group and cgroup, its output on the connection
// that brought the request.  A task that cannot start says why there.
void start_added_task(const StepSpec& step, const StarterOrder& od, pid_t pgid, std::vector<StepRunner>& added,
                      std::vector<bool>& reaped) {
    StepSpec spec = step;
    spec.script.clear();
    spec.executable = "/bin/sh";
    spec.args = {"-c", od.host};
    spec.stdioFd = od.fd;
    spec.stdinFromFd = od.limit == 1;
    const int index = spec.tasks + static_cast<int>(added.size());
    added.emplace_back();
    reaped.push_back(false);
    std::string reason;
    if (added.back().start(spec, reason, index, pgid)) {
        slog("Step %s: task spawner's task %d started (pid %d): %s", spec.stepId.c_str(), index,
             static_cast<int>(added.back().pid()), od.host.c_str());
        return;
    }
    reaped.back() = true;
    slog("Step %s: the task spawner's task cannot start: %s", spec.stepId.c_str(), reason.c_str());
    const std::string text = "Qwrt_starter: the task cannot start: " + reason + "\n";
    ssize_t rc = ::write(od.fd, text.data(), text.size());
    (void)rc;
}

// Reaps the added tasks that have ended; their usage is the step's.
void reap_added(std::vector<StepRunner>& added, std::vector<bool>& reaped, struct rusage& usage) {
    for (std::size_t t = 0; t < added.size(); ++t) {
        int ts = 0;
        struct rusage ru{};
        if (reaped[t] || !added[t].reap(false, ts, ru)) continue;
        reaped[t] = true;
        add_usage(usage, ru);
    }
}

// The starter's own path, beside which the checkpoint tools lie.
std::string own_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Tells the node daemon how a checkpoint goes (93).
void ckpt_update(StarterLink& link, const std::string& stepId, int32_t kind, int32_t start, int32_t end,
                 int32_t completion, const std::string& message) {
    CkptUpdateData* u = new CkptUpdateData;
    u->get_ref("Qwrt_starter");
    u->stepId = stepId.c_str();
    u->kind = kind;
    u->value = start;
    u->endTime = end;
    u->completion = completion;
    u->message = message.c_str();
    std::string reason;
    if (!link.sendCkptUpdate(*u, reason)) slog("Step %s: %s.", stepId.c_str(), reason.c_str());
    u->rel_ref("Qwrt_starter");
}

// A checkpoint that ended: its end goes to the node daemon.  True when a
// checkpoint and flush was taken (the library has ended the program).
bool ckpt_ended(StarterLink& link, const std::string& stepId, StepCheckpoint& ckpt, bool wait) {
    int code = 0;
    int32_t ended = 0;
    bool flush = false;
    std::string message;
    if (!ckpt.finished(wait, code, message, ended, flush)) return false;
    if (code == 0)
        slog("Step %s: checkpoint %s taken (%d seconds).", stepId.c_str(), ckpt.target().c_str(),
             static_cast<int>(ended - ckpt.started_at()));
    else
        slog("Step %s: the checkpoint into %s failed (%d): %s", stepId.c_str(), ckpt.target().c_str(), code,
             message.c_str());
    ckpt_update(link, stepId, CkptUpdateData::END, ckpt.started_at(), ended, code, message);
    return code == 0 && flush;
}

int run_step(const StarterOptions& o, StarterLink& link, LinkServer& server, Job* job) {
    Step* step = first_step(job);
    if (!step) {
        slog("The job %s holds no step.", job->name().chars());
        return 1;
    }
    const std::string stepId = step->id().chars();
    open_step_log(o, stepId);
    slog("Step %s of job %s, owner %s: the starter has the step.", stepId.c_str(), job->name().chars(),
         job->owner.chars());
    Status* st = machine_status(step, o.machine);
    if (!st) {
        slog("Step %s carries no status for this machine.", stepId.c_str());
        return 1;
    }
    if (o.recovery) {
        if (st->taskPgid > 1 && ::kill(-st->taskPgid, SIGKILL) == 0)
            slog("Ended what was left of process group %d of step %s.", st->taskPgid, stepId.c_str());
        // Processes that left the group are found in the step's cgroup.
        StepTracker tracker;
        tracker.follow(st->taskPgid, StepTracker::cgroup_base());
        if (!tracker.cgroup().empty()) {
            const int n = tracker.end_all(10000);
            if (n) slog("Ended %d process(es) of step %s outside its process group.", n, stepId.c_str());
        }
        // A starter that ended before the program ran could not start the
        // step here: the step is rejected, so that this machine is not
        // chosen for it again at once.
        if (st->taskPgid <= 1 && st->state != Status::RUNNING)
            end_step(link, stepId, *st, Status::REJECTED,
                     "Qwrt_starter: step " + stepId + " not started: its starter ended before the step's program ran.");
        else
            end_step(link, stepId, *st, Status::VACATED,
                     "The step's starter ended before the step did; the step was ended.");
        return 0;
    }

    StepSpec spec;
    std::string reason;
    if (!describe_step(job, step, spec, reason, o.machine)) {
        cannot_run(link, stepId, *st, reason);
        return 0;
    }
    ScriptFile script;
    if (!spec.script.empty() && !script.write(o, spec, reason)) {
        end_step(link, stepId, *st, Status::REJECTED, "Qwrt_starter: step " + stepId + " not started: " + reason + ".");
        return 0;
    }
    // The job command file is a script of the step's shell, which reads
    // it whatever its first line names.
    if (!spec.script.empty()) {
        spec.args.insert(spec.args.begin(), spec.executable);
        spec.executable = spec.shell;
    }
    slog("Step %s runs %s in %s as %s.", stepId.c_str(), spec.executable.c_str(), spec.initialDir.c_str(),
         spec.owner.c_str());
    // A checkpointable step runs under the checkpoint library, restarted
    // from its checkpoint when it has one.
    StepCheckpoint ckpt;
    if (step_is_checkpointable(step)) {
        bool restarted = false;
        std::string note;
        if (ckpt.launch(o, own_path(), job, step, spec, restarted, note, reason)) {
            if (!note.empty()) slog("Step %s: %s.", stepId.c_str(), note.c_str());
            slog("Step %s %s under the checkpoint library (checkpoints in %s).", stepId.c_str(),
                 restarted ? "restarts from its checkpoint" : "starts", ckpt.home().c_str());
        } else {
            slog("Step %s runs without checkpoints: %s.", stepId.c_str(), reason.c_str());
        }
    }
    // Whatever the program starts, even outside its process group, stays
    // under this process and ends with the step.
    if (!StepTracker::become_subreaper()) slog("Cannot become the subreaper of the step's processes: %s", std::strerror(errno));
    spec.cgroupBase = StepTracker::cgroup_base();
    const TaskPlacement placed = task_placement(step, o.machine);
    if (placed.here > QW_MOST_TASKS_ON_A_MACHINE) {
        end_step(link, stepId, *st, Status::REJECTED,
                 "Qwrt_starter: step " + stepId + " not started: it has " + std::to_string(placed.here) +
                     " tasks on this machine, more than " + std::to_string(QW_MOST_TASKS_ON_A_MACHINE) + ".");
        return 0;
    }
    spec.tasks = placed.here;
    spec.firstTask = placed.first;
    spec.totalTasks = placed.total;
    spec.taskIds = placed.ids;
    // One process per task instance on this machine, all in one group.  An
    // order to end that comes meanwhile stops the starting: the tasks begun
    // are ended below as the order says.
    std::vector<StepRunner> runners(static_cast<std::size_t>(spec.tasks));
    StepRunner::set_stop_flag(&g_end_asked);
    for (int t = 0; t < spec.tasks; ++t) {
        if (!g_end_asked && runners[t].start(spec, reason, t, t == 0 ? 0 : runners[0].pid())) continue;
        if (g_end_asked) {
            if (t == 0) {
                // Ended before anything ran: a cancel as a cancel, any
                // other order as a vacate.
                const bool cancelled = g_end_asked == SIGINT || g_end_asked == SIGQUIT;
                end_step(link, stepId, *st, cancelled ? Status::COMPLETED : Status::VACATED,
                         cancelled ? "The step was cancelled."
                                   : "Qwrt_starter: step " + stepId + " not started: the node daemon ended it first.");
                return 0;
            }
            slog("Step %s: ended while its tasks were started; %d of %d run.", stepId.c_str(), t, spec.tasks);
            runners.resize(static_cast<std::size_t>(t));
            spec.tasks = t;
            break;
        }
        if (t > 0) {
            ::kill(-runners[0].pid(), SIGKILL);
            int ignored = 0;
            struct rusage ru;
            for (int k = 0; k < t; ++k) runners[k].reap(true, ignored, ru);
            StepTracker left;
            left.follow(runners[0].pid(), spec.cgroupBase);
            left.end_all(10000);
            reason = "task " + std::to_string(t) + " of " + std::to_string(spec.tasks) + ": " + reason;
        }
        if (runners[t].program_failed()) {
            cannot_run(link, stepId, *st, reason);
        } else {
            end_step(link, stepId, *st, Status::REJECTED,
                     "Qwrt_starter: step " + stepId + " not started: " + reason + ".");
        }
        return 0;
    }
    const pid_t pgid = runners[0].pid();
    StepTracker tracker;
    tracker.follow(pgid, spec.cgroupBase);
    if (!tracker.cgroup().empty()) slog("Step %s: the program's processes are kept in %s.", stepId.c_str(), tracker.cgroup().c_str());
    st->previousState = st->state;
    st->state = Status::RUNNING;
    st->taskPgid = pgid;
    st->startTime = static_cast<int32_t>(std::time(nullptr));
    slog("Step %s: program started, %d task(s), process group %d.", stepId.c_str(), spec.tasks,
         static_cast<int>(pgid));
    report(link, stepId, *st);
    link.acceptCheckpoints(ckpt.active());
    // A task spawner of the step may add as many tasks as the step has
    // instances on this machine.
    server.tasks_open(spec.tasks, spec.uid);
    std::vector<StepRunner> added;
    std::vector<bool> added_reaped;

    int order = 0;
    // Set when a hard limit order ended the step.
    std::string limit_message;
    bool killed_hard = false;
    bool held = false;       // the group is stopped
    bool preempted = false;  // stopped by a preempt order, reported so
    auto deadline = std::chrono::steady_clock::time_point::max();
    int status = 0;
    struct rusage usage{};
    std::vector<StarterOrder> orders;
    std::vector<int> holds;
    // Stops or continues the program's group.
    // The program's cgroup is frozen where it has one that can be; else
    // the group and whatever left it are stopped by signal.
    bool frozen = false;
    auto hold = [&](bool stop, const char* why) {
        if (stop == held) return;
        held = stop;
        if (stop) {
            frozen = tracker.freeze(true);
        } else if (frozen) {
            tracker.freeze(false);
        }
        if (!frozen) {
            ::kill(-pgid, stop ? SIGSTOP : SIGCONT);
            tracker.signal_all(stop ? SIGSTOP : SIGCONT, pgid);
        }
        if (frozen)
            slog("Step %s: %s; cgroup %s %s.", stepId.c_str(), why, tracker.cgroup().c_str(),
                 stop ? "frozen" : "thawed");
        else
            slog("Step %s: %s; process group %d %s.", stepId.c_str(), why, static_cast<int>(pgid),
                 stop ? "stopped" : "continued");
        if (!stop) frozen = false;
    };
    auto end_order = [&](int sig, const char* why) {
        if (order) return;
        order = sig;
        slog("Step %s: %s; sending SIGTERM to process group %d.", stepId.c_str(), why, static_cast<int>(pgid));
        ::kill(-pgid, SIGTERM);
        const int others = tracker.signal_all(SIGTERM, pgid);
        if (others) slog("Step %s: sent SIGTERM to %d process(es) outside the group.", stepId.c_str(), others);
        // A stopped program must run to see its signal.
        if (held) {
            if (frozen) tracker.freeze(false);
            ::kill(-pgid, SIGCONT);
            tracker.signal_all(SIGCONT, pgid);
        }
        held = false;
        frozen = false;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.grace);
    };
    // The step ends as ordered, its program already ended (a checkpoint
    // and flush).
    auto end_order_taken = [&](int sig, const char* why) {
        if (order) return;
        order = sig;
        slog("Step %s: %s.", stepId.c_str(), why);
    };
    // The step's wait status is its first task's, unless a later task
    // failed where the first did not; the usage is the tasks' sum.
    int running = spec.tasks;
    std::vector<bool> reaped(runners.size(), false);
    bool have_status = false;
    auto reap_tasks = [&] {
        for (std::size_t t = 0; t < runners.size(); ++t) {
            int ts = 0;
            struct rusage ru{};
            if (reaped[t] || !runners[t].reap(false, ts, ru)) continue;
            reaped[t] = true;
            --running;
            add_usage(usage, ru);
            const bool failed = !(WIFEXITED(ts) && WEXITSTATUS(ts) == 0);
            const bool had_failed = have_status && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (!have_status || (failed && !had_failed)) status = ts;
            have_status = true;
        }
    };
    for (;;) {
        reap_tasks();
        reap_added(added, added_reaped, usage);
        if (running == 0) break;
        bool child = false;
        holds.clear();
        const int sig = drain_signals(child, &holds);
        for (int h : holds) {
            if (order) break;
            hold(h == SIGUSR1, h == SIGUSR1 ? "suspended by the node daemon" : "resumed by the node daemon");
        }
        if (sig && !order) {
            char why[64];
            std::snprintf(why, sizeof why, "signal %d from the node daemon", sig);
            end_order(sig, why);
        }
        for (StarterOrder& od : orders) {
            if (od.code != 167) continue;
            if (!order) start_added_task(spec, od, pgid, added, added_reaped);
            if (od.fd >= 0) ::close(od.fd);
            od.fd = -1;
        }
        if (ckpt_ended(link, stepId, ckpt, false)) end_order_taken(SIGUSR2, "checkpointed and flushed");
        for (const StarterOrder& od : orders) {
            if (order) break;
            if (od.code == 167) continue;
            if (od.code == 94) {
                if (od.limitType == CkptOrderParms::KIND_ABORT) {
                    if (ckpt.running()) {
                        slog("Step %s: the checkpoint under way is aborted.", stepId.c_str());
                        ckpt.abort("The checkpoint was aborted.");
                    }
                } else if (ckpt.running()) {
                    slog("Step %s: a checkpoint order while a checkpoint is under way is ignored.", stepId.c_str());
                } else if (ckpt.begin(od.limitType == CkptOrderParms::KIND_CKPT_AND_FLUSH)) {
                    slog("Step %s: checkpoint into %s begins.", stepId.c_str(), ckpt.target().c_str());
                    ckpt_update(link, stepId, CkptUpdateData::START, ckpt.started_at(), 0, 0, std::string());
                } else {
                    const int32_t now = static_cast<int32_t>(std::time(nullptr));
                    ckpt_update(link, stepId, CkptUpdateData::START_ERROR, now, now, 1,
                                "Qwrt_starter: the checkpoint of step " + stepId + " cannot be started.");
                }
                continue;
            }
            if (od.code == 78 && od.limitType == 4) {
                // A checkpoint over its hard time limit is ended; the step
                // runs on from where it is, its last checkpoint current.
                char text[160];
                std::snprintf(text, sizeof text, "The checkpoint exceeded its hard checkpoint time limit of %lld seconds.",
                              od.limit);
                if (ckpt.running()) {
                    slog("Step %s: %s It is ended.", stepId.c_str(), text);
                    ckpt.abort(text);
                } else {
                    slog("Step %s: the hard checkpoint time limit passed, but no checkpoint is under way.",
                         stepId.c_str());
                }
                continue;
            }
            if (od.code == 95 || od.code == 96) {
                const bool stop = od.code == 95;
                if (stop == preempted) continue;
                preempted = stop;
                hold(stop, stop ? "preempted" : "preemption lifted");
                st->previousState = st->state;
                st->state = stop ? Status::PREEMPTED : Status::RUNNING;
                report(link, stepId, *st);
            } else if (od.code == 163) {
                // Where the step's master daemon listens; a port or host
                // that cannot name one is refused.
                if (od.limit > 0 && od.limit <= 65535 && !od.host.empty() && od.host.size() <= 255) {
                    slog("Step %s: the master daemon is at port %d on %s.", stepId.c_str(), static_cast<int>(od.limit),
                         od.host.c_str());
                } else {
                    slog("Step %s: the node daemon passed no usable master port and host (port %lld); ignored.",
                         stepId.c_str(), od.limit);
                }
            } else if (od.code == 64) {
                slog("Step %s: the scheduling daemon's start order for the program came; it runs already.",
                     stepId.c_str());
            } else if (od.code == 89) {
                end_order(SIGINT, "the scheduling daemon completed the step");
            } else if (od.code == 78 && (od.limitType == 0 || od.limitType == 2)) {
                end_order(SIGQUIT, od.limitType == 0 ? "the step's CPU limit was passed"
                                                     : "the hard wall-clock limit was passed");
                // The step ends over its limit, not as cancelled.
                char text[160];
                std::snprintf(text, sizeof text, "The step exceeded its %s limit of %lld seconds.",
                              od.limitType == 0 ? "CPU" : "hard wall-clock", od.limit);
                limit_message = text;
            } else if (od.code == 78) {
                slog("Step %s: the %s limit of %lld seconds was passed; sending SIGXCPU to process group %d.",
                     stepId.c_str(),
                     od.limitType == 1 ? "soft CPU" : od.limitType == 5 ? "soft checkpoint time" : "soft wall-clock",
                     od.limit,
                     static_cast<int>(pgid));
                ::kill(-pgid, SIGXCPU);
            }
        }
        orders.clear();
        if (order && !killed_hard && std::chrono::steady_clock::now() >= deadline) {
            slog("Step %s: the grace of %d seconds is over; sending SIGKILL to process group %d.", stepId.c_str(),
                 o.grace, static_cast<int>(pgid));
            ::kill(-pgid, SIGKILL);
            tracker.signal_all(SIGKILL, pgid);
            killed_hard = true;
        }
        int wait_ms = 200;
        if (order && !killed_hard) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count() < 200 ? left.count() : 200);
        }
        server.wait(wait_ms);
        server.take_orders(orders);
    }
    server.tasks_closed();
    link.acceptCheckpoints(false);
    // A checkpoint under way ends with the program (the library answers
    // that it is gone), unless it was the flush that ended the program.
    if (ckpt_ended(link, stepId, ckpt, true)) end_order_taken(SIGUSR2, "checkpointed and flushed");
    ckpt.cleanup();
    server.take_orders(orders);
    for (StarterOrder& od : orders)
        if (od.code == 167 && od.fd >= 0) ::close(od.fd);
    orders.clear();
    // Whatever the program left in its group goes with it.
    if (::kill(-pgid, SIGKILL) == 0) slog("Step %s: ended what was left in process group %d.", stepId.c_str(), pgid);
    // And so does whatever it started outside the group.
    if (const int n = tracker.end_all(10000))
        slog("Step %s: ended %d process(es) the program left behind.", stepId.c_str(), n);

    st->exitStatus = status;
    st->jobUtime = micros(usage.ru_utime);
    st->jobStime = micros(usage.ru_stime);
    st->jobMaxrss = usage.ru_maxrss;
    std::string how;
    if (WIFEXITED(status)) how = "exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) how = "ended by signal " + std::to_string(WTERMSIG(status));
    slog("Step %s: program %s (user %.3f s, system %.3f s, max rss %ld kB).", stepId.c_str(), how.c_str(),
         st->jobUtime / 1e6, st->jobStime / 1e6, static_cast<long>(usage.ru_maxrss));
    std::string reason2;
    if (!link.tasksEnded(stepId, reason2)) slog("Cannot tell the node daemon the tasks ended: %s", reason2.c_str());
    const bool vacated = order == SIGTSTP || order == SIGUSR2 || order == SIGTERM;
    std::string message;
    if (!limit_message.empty()) {
        end_step(link, stepId, *st, Status::LIMIT_EXCEEDED, limit_message);
        return 0;
    }
    if (order == SIGINT || order == SIGQUIT) message = "The step was cancelled.";
    end_step(link, stepId, *st, vacated ? Status::VACATED : Status::COMPLETED, message);
    return 0;
}

}  // namespace

bool parse_starter_options(int argc, char** argv, StarterOptions& out, std::string& reason) {
    bool version = false;
    std::string text;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-r") out.recovery = true;
        else if (a == "-p" && value(v)) version = true;
        else if (a == "-s" && value(out.stepId)) continue;
        else if (a == "-c" && value(out.comm)) continue;
        else if (a == "-C" && value(text)) continue;
        else {
            reason = "unknown or incomplete option " + a;
            return false;
        }
    }
    if (!version || out.comm.empty()) {
        reason = "-p and -c are required";
        return false;
    }
    if (out.recovery && out.stepId.empty()) {
        reason = "-r needs -s";
        return false;
    }
    std::istringstream parts(text);
    for (std::string kv; std::getline(parts, kv, ';');) {
        const std::size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
        if (k == "execute") out.execute = val;
        else if (k == "grace") out.grace = std::atoi(val.c_str()) >= 0 ? std::atoi(val.c_str()) : 10;
        else if (k == "machine") out.machine = val;
    }
    return true;
}

// A step that runs on several machines carries a record for each: the
// starter reports on its own machine's alone.
Status* machine_status(Step* step, const std::string& machine) {
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* s = step->machineStatus.list().next(c))
        if (machine.empty() || s->machineName == machine.c_str()) return s;
    return nullptr;
}

int run_starter(const StarterOptions& o) {
    // Nothing of the daemon's descriptors stays open in the starter.
    if (::close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    install_signals();
    const int me = static_cast<int>(::getpid());
    StarterLink link(o.comm, me);
    std::string reason;
    if (!link.listen(reason)) {
        slog("Cannot create the starter's sockets: %s", reason.c_str());
        return 1;
    }
    int rc = 1;
    {
        LinkServer server(link);
        if (!o.stepId.empty()) open_step_log(o, o.stepId);
        if (!server.start(reason)) {
            slog("%s", reason.c_str());
            close_log();
            return 1;
        }
        Job* job = nullptr;
        if (!o.stepId.empty()) {
            slog("Starting for step %s%s.", o.stepId.c_str(), o.recovery ? " in recovery mode" : "");
            job = link.fetchJob(o.stepId, reason);
            if (!job) slog("Cannot get step %s: %s", o.stepId.c_str(), reason.c_str());
        } else {
            // An idle starter does not outlive the daemon that started it;
            // one that runs a step does (the daemon finds it again when it
            // starts).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            server.want_job();
            if (::getppid() == 1) {
                rc = 0;
            } else if (!link.announce(reason)) {
                slog("%s", reason.c_str());
            } else {
                // A prestarted starter waits for its step; SIGTERM ends it.
                while (!(job = server.take_job())) {
                    bool child = false;
                    const int sig = drain_signals(child);
                    if (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) break;
                    server.wait(1000);
                }
                if (!job) rc = 0;
                ::prctl(PR_SET_PDEATHSIG, 0);
            }
        }
        if (job) {
            rc = run_step(o, link, server, job);
            server.stop();
            job->rel_ref("Qwrt_starter");
        }
    }
    close_log();
    return rc;
}
