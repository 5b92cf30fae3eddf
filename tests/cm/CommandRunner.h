// Runs one command program to its end with a given configuration, as the
// invoking user or (when the test runs as root) as another uid, and keeps
// what it wrote and its exit code.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"

namespace qwtest {

struct CommandResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Waits up to timeout_ms for the child pid to end and reaps it (status
// set); false when it still runs.  The wait is woken by the end itself
// (a process descriptor), so the time measured around a command is its own;
// where the kernel has no process descriptors it polls instead.
inline bool wait_child(pid_t pid, int& status, int timeout_ms) {
#ifdef SYS_pidfd_open
    const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool ended = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{pfd, POLLIN, 0};
            const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (r > 0) ended = true;
            if (r >= 0 || errno != EINTR) break;
        }
        ::close(pfd);
        return ended && ::waitpid(pid, &status, 0) == pid;
    }
#endif
    return poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 5);
}

// Runs program with args in a plain environment (extra_env added to it),
// as uid (-1: the test itself).  The program's output goes to the files
// dir/<files>.out and .err, read back after it ended; its standard input is
// the file stdin_path (none: /dev/null).
inline CommandResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env, const std::string& dir, int uid = -1,
                                 int timeout_ms = 60000, const std::string& stdin_path = "",
                                 const std::string& files = "cmd") {
    CommandResult r;
    const std::string out_path = dir + "/" + files + ".out";
    const std::string err_path = dir + "/" + files + ".err";
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = extra_env;
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "LANG=C", "TMPDIR=" + dir});
    // A sanitizer build's settings reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int i = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        if (i >= 0) ::dup2(i, 0);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        if (uid >= 0) {
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return r;
    int status = 0;
    const bool ended = wait_child(pid, status, timeout_ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end";
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    EXPECT_FALSE(has_sanitizer_report(r.err)) << program << ":\n" << r.err;
    return r;
}

// A command with the cluster's configuration (config).
inline CommandResult run_command(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& config, const std::string& dir, int uid = -1,
                                 int timeout_ms = 60000, const std::string& stdin_path = "") {
    return run_program(program, args, {"QWRT_CONFIG=" + config}, dir, uid, timeout_ms, stdin_path);
}

}  // namespace qwtest
