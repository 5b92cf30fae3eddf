#include "StepCheckpoint.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Starter.h"
#include "model/JobInfo.h"
#include "model/Step.h"
#include "model/StepVars.h"

extern char** environ;

namespace {

bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool library_variable(const char* entry) {
    return std::strncmp(entry, "CKRT_", 5) == 0 || std::strncmp(entry, "QW_CKRT_", 8) == 0 ||
           std::strncmp(entry, "CKE_", 4) == 0;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// This host's first IPv4 address, else the loopback address.
std::string host_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    std::string out = "127.0.0.1";
    if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
    }
    if (res) ::freeaddrinfo(res);
    return out;
}

// Becomes the step's owner in a forked child (as root); false when it
// could not.  No allocation.
bool become_owner(const StepSpec& spec) {
    if (::geteuid() != 0) return true;
    return set_owner_groups(spec) == 0 && ::setgid(spec.gid) == 0 && ::setuid(spec.uid) == 0 &&
           ::getuid() == spec.uid && ::geteuid() == spec.uid;
}

// Makes the directory and the levels above it that are missing (mode
// 0700) as the step's owner; true when it is there afterwards.
bool make_owner_dir(const StepSpec& spec, const std::string& dir) {
    std::vector<std::string> levels;
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        levels.push_back(dir.substr(0, at));
    levels.push_back(dir);
    auto make_all = [&levels] {
        for (const std::string& d : levels)
            if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
        return true;
    };
    if (::geteuid() != 0) return make_all();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!become_owner(spec)) _exit(1);
        _exit(make_all() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool step_is_checkpointable(Step* step) {
    const StepVars* v = step ? step->stepVars() : nullptr;
    return v && v->checkpoint != StepVars::CHECKPOINT_NO;
}

std::string ckpt_home(Step* step, const StepSpec& spec) {
    const StepVars* v = step->stepVars();
    std::string dir = v && !v->ckptDir.empty() ? v->ckptDir.chars() : "";
    if (dir.empty()) dir = spec.initialDir;
    else if (dir[0] != '/') dir = spec.initialDir + "/" + dir;
    const std::string file = v && !v->ckptFile.empty() ? v->ckptFile.chars() : spec.stepId + ".ckpt";
    return dir + "/" + file;
}

bool find_ckpt_tools(const std::string& self, CkptTools& tools, std::string& reason) {
    const std::size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    for (const std::string& place : {dir, dir + "/ckrt"}) {
        if (!is_file(place + "/ckrt_execute")) continue;
        tools.execute = place + "/ckrt_execute";
        tools.checkpoint = place + "/ckrt_checkpoint";
        tools.restart = place + "/ckrt_restart";
        return true;
    }
    reason = "the checkpoint tools are not installed beside the starter (" + dir + ")";
    return false;
}

int ToolResult::code() const {
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string ToolResult::text() const {
    const std::string e = one_line(err);
    return e.empty() ? reason : e;
}

std::vector<std::string> tool_environment(const std::vector<std::string>& step_env,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e)
        if (library_variable(*e)) {
            env.emplace_back(*e);
            names.push_back(name_of(*e));
        }
    for (const std::string& x : extra) names.push_back(name_of(x));
    for (const std::string& e : step_env) {
        const std::string n = name_of(e);
        bool taken = false;
        for (const std::string& m : names) taken = taken || m == n;
        if (!taken) env.push_back(e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ToolResult run_tool(const StepSpec& spec, const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int timeout_ms, std::atomic<pid_t>* running) {
    ToolResult r;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        r.reason = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return r;
    }
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        r.reason = std::string("fork: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        return r;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD, SIGPIPE, SIGCONT})
            ::signal(sig, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(126);
        if (!become_owner(spec)) {
            static const char text[] = "Qwrt_starter: cannot run the checkpoint tool as the step's owner\n";
            ssize_t rc = ::write(2, text, sizeof text - 1);
            (void)rc;
            _exit(126);
        }
        if (::chdir(spec.initialDir.c_str()) != 0 && ::chdir("/") != 0) _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        static const char text[] = "Qwrt_starter: cannot run the checkpoint tool\n";
        ssize_t rc = ::write(2, text, sizeof text - 1);
        (void)rc;
        _exit(127);
    }
    ::setpgid(pid, pid);
    if (running) running->store(pid);
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    bool killed = false;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        int wait_ms = -1;
        if (timeout_ms >= 0 && !killed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        const int n = ::poll(p, 2, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            r.reason = "the checkpoint tool " + path + " did not end in time and was killed";
            continue;
        }
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& into = i == 0 ? r.out : r.err;
                // A tool says a line or two; more is not kept.
                if (into.size() < 65536) into.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            ::close(p[i].fd);
            p[i].fd = -1;
            --open_fds;
        }
    }
    for (const pollfd& q : p)
        if (q.fd >= 0) ::close(q.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    if (running) running->store(0);
    r.status = status;
    return r;
}

std::vector<std::string> server_words(const std::string& out) {
    std::vector<std::string> words;
    std::string line = out.substr(0, out.find('\n'));
    std::string w;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

StepCheckpoint::~StepCheckpoint() {
    if (thread_.joinable()) {
        abort("the step ended");
        thread_.join();
    }
    cleanup();
}

void StepCheckpoint::cleanup() {
    if (!jobinfo_.empty()) ::unlink(jobinfo_.c_str());
    jobinfo_.clear();
}

bool StepCheckpoint::launch(const StarterOptions& o, const std::string& self, Job* job, Step* step, StepSpec& spec,
                            bool& restarted, std::string& note, std::string& reason) {
    restarted = false;
    if (!find_ckpt_tools(self, tools_, reason)) return false;
    if (o.execute.empty()) {
        reason = "there is no execute directory for the step's job information file";
        return false;
    }
    // The file is named by the step id inside the execute directory.
    if (spec.stepId.empty() || spec.stepId == "." || spec.stepId == ".." ||
        spec.stepId.find('/') != std::string::npos) {
        reason = "the step id cannot name its job information file";
        return false;
    }
    home_ = ckpt_home(step, spec);
    jobid_ = spec.stepId;
    // The home may be missing and cannot always be made: a checkpoint
    // into it then fails with the tool's reason, and the step runs on.
    make_owner_dir(spec, home_);
    step->ckpt().ckptJobId = jobid_.c_str();
    step->ckpt().ckptPhysnet = "ip";
    step->ckpt().ckptVmask = "255.255.255.255";
    const std::string host = o.machine.empty() ? std::string() : o.machine;
    step->ckpt().ckptHost = host.c_str();
    step->ckpt().ckptVip = host_address(host).c_str();
    if (StepVars* v = step->stepVars()) v->ckptDir = home_.c_str();
    jobinfo_ = o.execute + "/" + spec.stepId + ".jobinfo";
    std::string why;
    if (qw_put_job_info(QW_JOB_INFO_VERSION, jobinfo_.c_str(), job, &why) != 0) {
        reason = "cannot write the job information file: " + why;
        jobinfo_.clear();
        return false;
    }
    if (::geteuid() == 0 && ::chown(jobinfo_.c_str(), spec.uid, spec.gid) != 0) {
        reason = "cannot give the job information file to the step's owner: " + std::string(std::strerror(errno));
        cleanup();
        return false;
    }
    const std::vector<std::string> env = tool_environment(spec.env, {"QWRT_JOBINFO_FILE=" + jobinfo_});
    struct stat st;
    std::vector<std::string> words;
    if (::lstat((home_ + "/ckpt_current").c_str(), &st) == 0) {
        const ToolResult r = run_tool(spec, tools_.restart, {}, env, 60000);
        words = server_words(r.out);
        if (r.code() == 0 && !words.empty()) {
            restarted = true;
        } else {
            note = "the step cannot restart from its checkpoint in " + home_ + " (" + r.text() +
                   "); it starts from its beginning";
            words.clear();
        }
    }
    if (!restarted) {
        const ToolResult r = run_tool(spec, tools_.execute, {}, env, 60000);
        words = server_words(r.out);
        if (r.code() != 0 || words.empty()) {
            reason = "the checkpoint library does not run the step (" + r.text() + ")";
            cleanup();
            return false;
        }
        words.push_back("--");
        words.push_back(spec.executable);
        words.insert(words.end(), spec.args.begin(), spec.args.end());
    }
    spec.executable = words[0];
    spec.args.assign(words.begin() + 1, words.end());
    spec_ = spec;
    active_ = true;
    return true;
}

bool StepCheckpoint::begin(bool kill_after) {
    if (!active_ || thread_.joinable()) return false;
    char link[4096];
    const ssize_t n = ::readlink((home_ + "/ckpt_current").c_str(), link, sizeof link - 1);
    const std::string current = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    target_ = home_ + (current == "ckpt.0" ? "/ckpt.1" : "/ckpt.0");
    kill_after_ = kill_after;
    started_ = static_cast<int32_t>(std::time(nullptr));
    {
        std::lock_guard<std::mutex> lk(m_);
        aborted_.clear();
        result_ = ToolResult();
    }
    done_ = false;
    std::vector<std::string> args{jobid_, target_};
    if (kill_after) args.push_back("-k");
    const std::vector<std::string> env = tool_environment(spec_.env, {"QWRT_JOBINFO_FILE=" + jobinfo_});
    // The starter's signals stay with its own thread.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        thread_ = std::thread([this, args, env] {
            ToolResult r = run_tool(spec_, tools_.checkpoint, args, env, -1, &tool_pid_);
            std::lock_guard<std::mutex> lk(m_);
            result_ = r;
            ended_ = static_cast<int32_t>(std::time(nullptr));
            done_ = true;
        });
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

void StepCheckpoint::abort(const std::string& why) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (aborted_.empty()) aborted_ = why;
    }
    const pid_t pid = tool_pid_.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
}

bool StepCheckpoint::finished(bool wait, int& code, std::string& message, int32_t& ended, bool& kill_after) {
    if (!thread_.joinable()) return false;
    if (!wait && !done_) return false;
    // The tool may start after an abort was asked for: it is ended too.
    while (wait && !done_) {
        bool aborted = false;
        {
            std::lock_guard<std::mutex> lk(m_);
            aborted = !aborted_.empty();
        }
        if (aborted && tool_pid_.load() > 0) ::kill(-tool_pid_.load(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread_.join();
    std::lock_guard<std::mutex> lk(m_);
    code = result_.code();
    if (!aborted_.empty()) {
        if (code == 0) code = 1;
        message = aborted_;
    } else {
        message = code == 0 ? std::string() : result_.text();
    }
    if (code < 0) code = 1;
    ended = ended_;
    kill_after = kill_after_;
    return true;
}
