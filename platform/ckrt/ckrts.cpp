// ckrts: the stand-in checkpoint library's per-node server.  It runs the
// step's program under the library and registers it, so that a checkpoint
// can find it:
//
//   ckrts -j <jobid> -s <state dir> -- <program> [<argument> ...]
//   ckrts -j <jobid> -s <state dir> -r <checkpoint dir>
//
// The second form restarts the program recorded in the checkpoint with
// CKRT_RESTART_DIR naming the checkpoint.  The program gets CKRT_JOBID,
// CKRT_REQUEST (the file that names the directory of a checkpoint asked
// for) and CKRT_SIGNAL (the signal that asks for it).  ckrts ends as the
// program ends: its exit code, or the signal that killed it.  Exit 2: wrong
// arguments; 3: the program cannot be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ckrt_state.h"

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

int usage(const char* why) {
    std::fprintf(stderr, "ckrts: %s\nusage: ckrts -j jobid -s statedir (-- program [args] | -r ckptdir)\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string jobid, state, restart;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            for (int k = i + 1; k < argc; ++k) program.push_back(argv[k]);
            break;
        }
        if (i + 1 >= argc) return usage("an option lacks its value");
        if (a == "-j") jobid = argv[++i];
        else if (a == "-s") state = argv[++i];
        else if (a == "-r") restart = argv[++i];
        else return usage("unknown option");
    }
    if (!ckrt::valid_jobid(jobid) || state.empty()) return usage("a job identifier and a state directory are needed");
    if (!restart.empty()) {
        std::string saved;
        if (!ckrt::read_file(restart + "/" + ckrt::kArgvFile, saved) || !ckrt::decode_args(saved, program) ||
            program.empty()) {
            std::fprintf(stderr, "ckrts: %s holds no checkpoint of a program.\n", restart.c_str());
            return 3;
        }
    }
    if (program.empty()) return usage("no program to run");

    const std::string base = state + "/" + jobid;
    setenv("CKRT_JOBID", jobid.c_str(), 1);
    setenv("CKRT_REQUEST", (base + ".req").c_str(), 1);
    setenv("CKRT_SIGNAL", std::to_string(ckrt::kCheckpointSignal).c_str(), 1);
    if (!restart.empty()) setenv("CKRT_RESTART_DIR", restart.c_str(), 1);
    else unsetenv("CKRT_RESTART_DIR");

    // The checkpoint signal is the program's; ckrts itself ignores it, and
    // passes on what ends a step.
    signal(ckrt::kCheckpointSignal, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGCONT}) sigaction(sig, &sa, nullptr);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 3;
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("ckrts: fork");
        return 3;
    }
    if (pid == 0) {
        signal(ckrt::kCheckpointSignal, SIG_DFL);
        for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGCONT}) signal(sig, SIG_DFL);
        std::vector<char*> args;
        for (std::string& a : program) args.push_back(&a[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        const int err = errno;
        if (write(ready[1], &err, sizeof err) < 0) _exit(3);
        _exit(3);
    }
    close(ready[1]);
    int err = 0;
    ssize_t got;
    while ((got = read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        std::fprintf(stderr, "ckrts: cannot run %s: %s\n", program[0].c_str(), std::strerror(err));
        waitpid(pid, nullptr, 0);
        return 3;
    }
    child_pid = pid;
    const std::string reg = "pid " + std::to_string(static_cast<long>(pid)) + "\n" + ckrt::encode_args(program);
    if (!ckrt::write_file_atomic(base + ".reg", reg))
        std::fprintf(stderr, "ckrts: cannot register job %s in %s: %s\n", jobid.c_str(), state.c_str(),
                     std::strerror(errno));

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    child_pid = 0;
    // The registration goes with the program (unless a newer run of the
    // job has taken its place).
    std::string now;
    if (ckrt::read_file(base + ".reg", now) && now == reg) unlink((base + ".reg").c_str());
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
