#include "StepRunner.h"

#include "StepTracker.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>

#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

// The system's most open files a process may have (RLIMIT_NOFILE cannot be
// infinite).
rlim_t system_nr_open() {
    rlim_t n = 1048576;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0) n = static_cast<rlim_t>(v);
        std::fclose(f);
    }
    return n;
}

void add_limit(StepSpec& spec, int resource, const ProcessLimit& limit, rlim_t nr_open) {
    struct rlimit rl;
    if (step_rlimit(resource, limit.hard, limit.soft, nr_open, rl)) spec.limits.emplace_back(resource, rl);
}

// Empties a regular file last written before the step's dispatch (a
// dispatch of 0, unknown, empties it whatever its age).
void empty_if_older(int fd, int32_t dispatch) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    if (dispatch > 0 && st.st_mtim.tv_sec >= dispatch) return;
    (void)::ftruncate(fd, 0);
}

bool has_var(const std::vector<std::string>& env, const char* name) {
    const std::size_t n = std::strlen(name);
    for (const std::string& e : env)
        if (e.compare(0, n, name) == 0 && e.size() > n && e[n] == '=') return true;
    return false;
}

// A text written by the child to the parent and the child's end.
[[noreturn]] void child_fails(int fd, const std::string& text) {
    ssize_t rc = ::write(fd, text.data(), text.size());
    (void)rc;
    _exit(127);
}

std::string errtext(const std::string& what) { return what + ": " + std::strerror(errno); }

// The owner's groups (its own group first) into spec.groups; left empty
// when they cannot be read, for the child to try and report.
void lookup_owner_groups(StepSpec& spec) {
    int room = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(room));
    for (int tries = 0; tries < 3; ++tries) {
        int count = room;
        if (::getgrouplist(spec.owner.c_str(), spec.gid, groups.data(), &count) >= 0 && count > 0) {
            groups.resize(static_cast<std::size_t>(count));
            spec.groups = std::move(groups);
            return;
        }
        // A list too long for the room says how long it is.
        if (count <= room || count > 65536) return;
        room = count;
        groups.resize(static_cast<std::size_t>(room));
    }
}

}  // namespace

bool split_arguments(const std::string& text, std::vector<std::string>& out) {
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
            // As in the shell: within double quotes a backslash takes away
            // the meaning of $, `, " and \ only, and stays before any other
            // character.
            else if (c == '\\' && quote == '"' && i + 1 < text.size() && text[i + 1] != '\0' &&
                     std::strchr("$`\"\\", text[i + 1]))
                word += text[++i];
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 < text.size()) word += text[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) return false;
    if (in_word) out.push_back(word);
    return true;
}

bool step_rlimit(int resource, int64_t hard, int64_t soft, rlim_t nr_open, struct rlimit& out) {
    if (hard < 0 && soft < 0) return false;
    auto value = [&](int64_t v) -> rlim_t {
        const bool unlimited = resource == RLIMIT_CPU ? v >= QW_WALL_CLOCK_UNLIMITED : v == INT64_MAX;
        if (v < 0 || unlimited) return resource == RLIMIT_NOFILE ? nr_open : RLIM_INFINITY;
        if (resource == RLIMIT_NOFILE && static_cast<rlim_t>(v) > nr_open) return nr_open;
        return static_cast<rlim_t>(v);
    };
    out.rlim_max = value(hard);
    out.rlim_cur = soft < 0 ? out.rlim_max : value(soft);
    if (out.rlim_cur > out.rlim_max) out.rlim_cur = out.rlim_max;
    return true;
}

bool describe_step(Job* job, Step* step, StepSpec& spec, std::string& reason, const std::string& machine) {
    spec.stepId = step->id().chars();
    spec.owner = job->owner.chars();
    struct passwd pwbuf;
    struct passwd* pw = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(spec.owner.c_str(), &pwbuf, buf.data(), buf.size(), &pw) != 0 || !pw) {
        reason = "the step's owner \"" + spec.owner + "\" is not a user of this machine";
        return false;
    }
    spec.uid = pw->pw_uid;
    spec.gid = pw->pw_gid;
    if (::geteuid() == 0) lookup_owner_groups(spec);
    spec.home = pw->pw_dir ? pw->pw_dir : "/";
    spec.shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    if (StepVars* sv = step->stepVars())
        if (!sv->shell.empty()) spec.shell = sv->shell.chars();
    if (::geteuid() != 0 && spec.uid != ::geteuid()) {
        struct passwd* me = ::getpwuid(::geteuid());
        reason = std::string("this starter runs as ") + (me ? me->pw_name : std::to_string(::geteuid())) +
                 " and runs only that user's steps; the step belongs to " + spec.owner;
        return false;
    }
    Task* first = nullptr;
    Task* named = nullptr;
    ContextList<Node>::cursor_t nc = nullptr;
    while (!named) {
        Node* n = step->nodes.list().next(nc);
        if (!n) break;
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.list().next(tc)) {
            if (!first) first = t;
            if (t->executable.empty()) continue;
            named = t;
            break;
        }
    }
    // A step that names no program runs its job command file, which is a
    // shell script (written out by the caller before the start).
    Task* task = named ? named : first;
    if (named) spec.executable = named->executable.chars();
    else if (!job->commandFile.empty()) spec.script = job->commandFile.chars();
    if (spec.executable.empty() && spec.script.empty()) {
        reason = "the step names no program to run";
        return false;
    }
    if (task && !split_arguments(task->execArgs.chars() ? task->execArgs.chars() : "", spec.args)) {
        reason = "the step's arguments have an unmatched quote";
        return false;
    }
    StepVars* v = step->stepVars();
    if (v) {
        spec.initialDir = v->initialDir.chars() ? v->initialDir.chars() : "";
        if (!v->inputFile.empty()) spec.input = v->inputFile.chars();
        if (!v->outputFile.empty()) spec.output = v->outputFile.chars();
        if (!v->errorFile.empty()) spec.error = v->errorFile.chars();
        // With env_copy = master the job's environment goes to the first
        // machine's tasks only.
        bool first_machine = true;
        if (!machine.empty()) {
            ContextList<Status>::cursor_t mc = nullptr;
            Status* first = step->machineStatus.list().next(mc);
            first_machine = !first || first->machineName == machine.c_str();
        }
        spec.firstMachine = first_machine;
        // On a step of one machine no other machine's task can have
        // written yet: the files are emptied whatever their age.
        spec.dispatch = step->machineStatus.list().get_count() > 1 ? step->dispatchTime : 0;
        if (v->envRef.envStrings && (first_machine || !(v->flags & StepVars::envCopyMaster)))
            for (int i = 0; i < v->envRef.envStrings->size(); ++i)
                spec.env.push_back((*v->envRef.envStrings)[i].chars());
        const rlim_t nr_open = system_nr_open();
        const struct {
            int resource;
            const ProcessLimit& limit;
        } limits[] = {{RLIMIT_CPU, v->cpuLimit},     {RLIMIT_DATA, v->dataLimit},       {RLIMIT_CORE, v->coreLimit},
                      {RLIMIT_FSIZE, v->fileLimit},  {RLIMIT_STACK, v->stackLimit},     {RLIMIT_RSS, v->rssLimit},
                      {RLIMIT_AS, v->asLimit},       {RLIMIT_NPROC, v->nprocLimit},     {RLIMIT_NOFILE, v->nofileLimit},
                      {RLIMIT_MEMLOCK, v->memlockLimit}, {RLIMIT_LOCKS, v->locksLimit}};
        for (const auto& l : limits) add_limit(spec, l.resource, l.limit, nr_open);
    }
    if (spec.initialDir.empty()) spec.initialDir = spec.home;
    // The system's job variables, then what a login would give.
    spec.env.push_back("QW_STEP_ID=" + spec.stepId);
    // The step a task spawner (qwspawn) asks for, run from within the step.
    spec.env.push_back("QWRT_STEP_ID=" + spec.stepId);
    spec.env.push_back(std::string("QW_JOB_NAME=") + job->displayName().chars());
    spec.env.push_back("QW_STEP_OWNER=" + spec.owner);
    spec.env.push_back("QW_STEP_INITDIR=" + spec.initialDir);
    if (v && !v->jobClass.empty()) spec.env.push_back(std::string("QW_STEP_CLASS=") + v->jobClass.chars());
    if (!has_var(spec.env, "HOME")) spec.env.push_back("HOME=" + spec.home);
    if (!has_var(spec.env, "USER")) spec.env.push_back("USER=" + spec.owner);
    if (!has_var(spec.env, "LOGNAME")) spec.env.push_back("LOGNAME=" + spec.owner);
    if (!has_var(spec.env, "SHELL")) spec.env.push_back("SHELL=" + spec.shell);
    if (!has_var(spec.env, "PATH")) spec.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return true;
}

int task_instances(Step* step, const std::string& machine) { return task_placement(step, machine).here; }

int set_owner_groups(const StepSpec& spec) {
    if (spec.groups.empty()) return ::initgroups(spec.owner.c_str(), spec.gid);
    return ::setgroups(spec.groups.size(), spec.groups.data());
}

bool StepRunner::start(const StepSpec& spec, std::string& reason, int task, pid_t group) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        reason = errtext("pipe");
        return false;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_text{spec.executable};
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A file without a "#!" line is read by the step's shell.
    std::string shell_text = spec.shell.empty() ? "/bin/sh" : spec.shell;
    std::vector<char*> shell_argv{&shell_text[0]};
    shell_argv.insert(shell_argv.end(), argv.begin(), argv.end());
    // The task's own place in the step, after whatever the job gave: a job
    // variable of the same name does not hide it.
    std::vector<std::string> env;
    env.reserve(spec.env.size() + 2);
    for (const std::string& e : spec.env)
        if (e.compare(0, 11, "QW_TASK_ID=") != 0 && e.compare(0, 15, "QW_TOTAL_TASKS=") != 0) env.push_back(e);
    const int64_t task_id = task >= 0 && static_cast<std::size_t>(task) < spec.taskIds.size()
                                ? spec.taskIds[static_cast<std::size_t>(task)]
                                : static_cast<int64_t>(spec.firstTask) + task;
    env.push_back("QW_TASK_ID=" + std::to_string(task_id));
    env.push_back("QW_TOTAL_TASKS=" + std::to_string(spec.totalTasks));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool as_root = ::geteuid() == 0;

    const pid_t pid = ::fork();
    if (pid < 0) {
        reason = errtext("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::setpgid(0, group);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD, SIGPIPE})
            ::signal(sig, SIG_DFL);
        // Joined while still root: the cgroup's files belong to root.
        StepTracker::join_in_child(spec.cgroupBase.c_str(), group);
        // Hard limits above this process's are raised while still root (the
        // owner could only lower them), where this process may raise them;
        // the limits themselves are set last.
        if (as_root)
            for (const auto& l : spec.limits) {
                struct rlimit now;
                const auto r = static_cast<__rlimit_resource>(l.first);
                if (::getrlimit(r, &now) != 0 || l.second.rlim_max <= now.rlim_max) continue;
                now.rlim_max = l.second.rlim_max;
                (void)::setrlimit(r, &now);
            }
        if (as_root) {
            if (set_owner_groups(spec) != 0) child_fails(fds[1], errtext("initgroups(" + spec.owner + ")"));
            if (::setgid(spec.gid) != 0) child_fails(fds[1], errtext("setgid(" + std::to_string(spec.gid) + ")"));
            if (::setuid(spec.uid) != 0) child_fails(fds[1], errtext("setuid(" + std::to_string(spec.uid) + ")"));
            if (::getuid() != spec.uid || ::geteuid() != spec.uid)
                child_fails(fds[1], "the step's program would not run as " + spec.owner);
        }
        if (::chdir(spec.initialDir.c_str()) != 0)
            child_fails(fds[1], errtext("cannot enter the initial directory " + spec.initialDir));
        int in = -1, out = -1, err = -1;
        if (spec.stdioFd >= 0) {
            in = spec.stdinFromFd ? ::dup(spec.stdioFd) : ::open("/dev/null", O_RDONLY);
            out = ::dup(spec.stdioFd);
            err = ::dup(spec.stdioFd);
            if (in < 0 || out < 0 || err < 0) child_fails(fds[1], errtext("cannot connect the task's connection"));
        } else {
            in = ::open(spec.input.c_str(), O_RDONLY);
            if (in < 0) child_fails(fds[1], errtext("cannot open the input file " + spec.input));
            // The tasks of all the step's machines share its files, and each
            // appends so that none overwrites another's lines.  Only the
            // first task of the first machine empties them, and only of what
            // an earlier run left: a file written since this dispatch holds
            // the lines of a task of another machine that started first.
            const int mode = O_WRONLY | O_CREAT | O_APPEND;
            const bool empties = task == 0 && spec.firstMachine;
            out = ::open(spec.output.c_str(), mode, 0644);
            if (out < 0) child_fails(fds[1], errtext("cannot open the output file " + spec.output));
            if (empties) empty_if_older(out, spec.dispatch);
            if (spec.error == spec.output) {
                err = ::dup(out);
            } else {
                err = ::open(spec.error.c_str(), mode, 0644);
                if (err >= 0 && empties) empty_if_older(err, spec.dispatch);
            }
            if (err < 0) child_fails(fds[1], errtext("cannot open the error file " + spec.error));
        }
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fails(fds[1], errtext("dup2"));
        for (int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        // A limit above the most this node may give is the most it may
        // give.
        for (const auto& l : spec.limits) {
            const auto r = static_cast<__rlimit_resource>(l.first);
            struct rlimit want = l.second, now;
            if (::getrlimit(r, &now) == 0 && want.rlim_max > now.rlim_max) {
                if (::setrlimit(r, &want) == 0) continue;
                want.rlim_max = now.rlim_max;
                if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
            }
            if (::setrlimit(r, &want) != 0)
                child_fails(fds[1], errtext("cannot set resource limit " + std::to_string(l.first)));
        }
        ::execve(spec.executable.c_str(), argv.data(), envp.data());
        if (errno == ENOEXEC) ::execve(shell_argv[0], shell_argv.data(), envp.data());
        child_fails(fds[1], errtext("cannot run " + spec.executable));
    }
    ::close(fds[1]);
    pid_ = pid;
    // The parent sets the group too, so that a signal to the group cannot
    // miss a child that has not run yet.
    ::setpgid(pid, group > 0 ? group : pid);
    std::string text;
    char buf[512];
    for (;;) {
        // Waited on in slices, so that an order to end is seen however long
        // the child takes to reach its program.
        struct pollfd pfd = {fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready <= 0) {
            if (stop_flag_ && *stop_flag_) {
                ::close(fds[0]);
                ::kill(pid, SIGKILL);
                int status = 0;
                struct rusage ru;
                reap(true, status, ru);
                if (!spec.cgroupBase.empty() && group <= 0)
                    ::rmdir(StepTracker::cgroup_of(spec.cgroupBase, pid).c_str());
                reason = "ended before its program ran";
                return false;
            }
            continue;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (text.empty()) return true;
    reason = text;
    program_failed_ = true;
    int status = 0;
    struct rusage ru;
    reap(true, status, ru);
    // The cgroup the child made for itself goes with it.
    if (!spec.cgroupBase.empty() && group <= 0) ::rmdir(StepTracker::cgroup_of(spec.cgroupBase, pid).c_str());
    return false;
}

const volatile sig_atomic_t* StepRunner::stop_flag_ = nullptr;

bool StepRunner::reap(bool block, int& status, struct rusage& usage) {
    if (pid_ <= 0) return false;
    for (;;) {
        const pid_t r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}
