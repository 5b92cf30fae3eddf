// ckrt_restarter: restarts the tasks of a parallel checkpointed step on all
// its machines.  It runs the insertion command CKRT_INSERT names (a
// program, optionally followed by a blank and its arguments) once here as
// the step's master task and once on each other machine of the step
// through the node daemons' task spawn, and relays what they all write to
// its standard output, each chunk labelled with the descriptor it came
// from ("qw_ckrt-restarter: <fd N>: ..."), until every one of them has
// ended; then it waits for the master task.  Exit 0 then, 1 on a failure
// before the relay.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CkrtGlue.h"
#include "cmd/Spawn.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "submit/Submit.h"

namespace {

// The descriptors still being relayed: watch adds them, relay removes each one when it closes it.
fd_set read_fds;
// One past the highest watched descriptor, as select wants it, not the highest itself. Watching 5
// makes it 6; watching 3 next leaves it at 6.
int max_fd = -1;

void watch(int fd) {
    FD_SET(fd, &read_fds);
    if (fd >= max_fd) max_fd = fd + 1;
}

// The master task: the insertion command run here, its standard output
// and error on pipes of this program.
struct MasterTask {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    // 0, or -1 when it could not be started.
    int open(const std::string& path, const std::string& command) {
        // Splits at blanks only, with no quoting; runs of blanks count as one. "/x/ins  -r 3"
        // gives "/x/ins", "-r" and "3".
        std::vector<std::string> words;
        std::string w;
        for (char c : command) {
            if (c == ' ') {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(w);
        if (words.empty()) return -1;
        // The pointers lead into the strings of words, so words must not change from here until
        // the exec.
        std::vector<char*> argv;
        for (std::string& a : words) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int o[2], e[2];
        // Close-on-exec keeps the spare pipe ends out of any program started later. The copies
        // dup2 puts on 1 and 2 do not have the flag, so they survive the exec.
        if (::pipe2(o, O_CLOEXEC) != 0) return -1;
        if (::pipe2(e, O_CLOEXEC) != 0) {
            ::close(o[0]);
            ::close(o[1]);
            return -1;
        }
        pid = ::fork();
        if (pid < 0) {
            for (int fd : {o[0], o[1], e[0], e[1]}) ::close(fd);
            return -1;
        }
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(o[1], 1) < 0 || ::dup2(e[1], 2) < 0) _exit(127);
            ::execv(path.c_str(), argv.data());
            // Standard error is already the pipe, so this message reaches the parent and is
            // relayed. A failed exec shows up this way and not in the result of open, which has
            // returned 0 by then.
            std::fprintf(stderr, "%s: cannot run %s: %s\n", cmdName, path.c_str(), std::strerror(errno));
            // _exit leaves the stdio buffers copied from the parent unflushed, so its pending
            // output is not written twice.
            _exit(127);
        }
        ::close(o[1]);
        ::close(e[1]);
        // The parent has just closed its write ends. If it kept them, these read ends would not
        // reach end of file when the child ends, and relay would not finish.
        out = o[0];
        err = e[0];
        return 0;
    }
    // Returns the raw wait status, not the exit code. Interrupted waits are repeated; with no
    // child started it returns 0 at once.
    int wait_for_child() {
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
};

// Starts the command on one machine and completes the exchange before returning, so machines are
// started one after another. An error object filled in by a spawn call is thrown as it is;
// otherwise a message with the return value is made.
void startRemoteTask(void* handle, Step* step, QwMachine* machine, char* command) {
    if (!step) throw ckrt_error("startRemoteTask does not have a Step object.\n");
    if (!machine) throw ckrt_error("startRemoteTask does not have a Machine object.\n");
    const std::string label = std::string("startRemoteTask(") + machine->name().chars() + ")";
    const char* l = label.c_str();
    QwError* error = nullptr;
    dprintfx(D_ALWAYS, "%s: Calling qw_spawn_connect.\n", l);
    const int fd = qw_spawn_connect(340, handle, step, machine, command, &error);
    dprintfx(D_ALWAYS, "%s: qw_spawn_connect returns fd=%d.\n", l, fd);
    if (fd <= 0) {
        if (error) throw error;
        throw ckrt_error("%s: Unable to start remote task. qw_spawn_connect returns %d.\n", l, fd);
    }
    dprintfx(D_ALWAYS, "%s: Calling qw_spawn_write.\n", l);
    int rc = qw_spawn_write(340, fd, handle, &error);
    dprintfx(D_ALWAYS, "%s: qw_spawn_write returns %d.\n", l, rc);
    if (rc != 0 && rc != 1) {
        if (error) throw error;
        throw ckrt_error("%s: Unable to start remote task. qw_spawn_write returns %d.\n", l, rc);
    }
    // 0 means more to read and 1 means complete; anything else is a failure. If the write already
    // returned 1, this loop is skipped.
    while (rc == 0) {
        dprintfx(D_ALWAYS, "%s: Calling qw_spawn_read.\n", l);
        rc = qw_spawn_read(340, fd, handle, &error);
        dprintfx(D_ALWAYS, "%s: qw_spawn_read returns %d.\n", l, rc);
    }
    if (rc != 1) {
        if (error) throw error;
        throw ckrt_error("%s: Unable to start remote task. qw_spawn_read returns %d.\n", l, rc);
    }
    dprintfx(D_ALWAYS, "%s: IO is complete.\n", l);
    // The connection stays open and now carries the task's output, which relay reads.
    watch(fd);
}

void relay() {
    dprintfx(D_ALWAYS, "Entering select loop with max_fd=%d.\n", max_fd);
    // select overwrites the set it is given, so each round starts with a fresh copy of read_fds in
    // this one.
    fd_set* working = static_cast<fd_set*>(std::malloc(sizeof(fd_set)));
    if (!working) {
        error_line("Unable to allocate fd_set for select call.\n");
        return;
    }
    for (;;) {
        *working = read_fds;
        const int n = ::select(max_fd, working, nullptr, nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            error_line("Call to select failed with rc=%d, errno=%d (%s).\n", n, err, std::strerror(err));
            break;
        }
        int highest = -1;
        for (int fd = 0; fd < max_fd; ++fd) {
            if (!FD_ISSET(fd, &read_fds)) continue;
            if (FD_ISSET(fd, working)) {
                // The extra byte holds the terminator after a full read of 8192. The label goes
                // before each chunk, not each line, so a line that arrives in two reads is
                // labelled twice.
                char buf[8192 + 1];
                const ssize_t got = ::read(fd, buf, 8192);
                if (got > 0) {
                    buf[got] = '\0';
                    std::printf("%s: <fd %d>: %s", cmdName, fd, buf);
                    std::fflush(stdout);
                } else {
                    // End of file and a read error both end this descriptor; the error is reported
                    // first. The continue keeps it out of highest.
                    if (got < 0) {
                        const int err = errno;
                        error_line("Call to read on fd %d failed. errno=%d (%s).\n", fd, err, std::strerror(err));
                    }
                    ::close(fd);
                    FD_CLR(fd, &read_fds);
                    continue;
                }
            }
            // Reached by every descriptor still watched, ready or not, so highest is right at the
            // end of the scan. With 5 and 8 watched, closing 8 leaves highest at 5 and max_fd
            // drops from 9 to 6.
            highest = fd;
        }
        if (highest < 0) break;
        if (highest + 1 < max_fd) {
            max_fd = highest + 1;
            dprintfx(D_ALWAYS, "max_fd is now %d.\n", max_fd);
        }
    }
    std::free(working);
}

}  // namespace

int main() {
    cmdName = "qw_ckrt-restarter";
    // Must come before the first watch, which adds to this set.
    FD_ZERO(&read_fds);
    setupPrinters();
    Job* job = nullptr;
    try {
        job = getJobInfo();
    } catch (QwError* e) {
        report_error(e);
        return 1;
    }
    JobManagement* handle = nullptr;
    const int rc = qw_init_job(&handle);
    if (rc != 0 || !handle) {
        error_line("Unable to obtain the JobManagement object. rc=%d.\n", rc);
        job->rel_ref("qw_get_job_info");
        return 1;
    }
    // Common exit for failures once the handle exists: reports e, or text when e is null, then
    // frees the handle and drops the job reference. The step belongs to the job, so it must not be
    // used afterwards.
    auto fail = [&](QwError* e, const char* text) {
        if (e) report_error(e);
        else error_line("%s", text);
        delete handle;
        job->rel_ref("qw_get_job_info");
        return 1;
    };
    ContextList<JobStep>::cursor_t c = nullptr;
    Step* step = dynamic_cast<Step*>(job->steps().list().next(c));
    if (!step) return fail(nullptr, "Unable to obtain the Step object.\n");
    if (step->ckpt().ckptJobId.empty()) return fail(nullptr, "Unable to obtain the jobid.\n");
    dprintfx(D_ALWAYS, "jobid is %s\n", step->ckpt().ckptJobId.chars());
    const char* insert = std::getenv("CKRT_INSERT");
    if (!insert || !*insert) return fail(nullptr, "Unable to obtain CKRT_INSERT executable string.\n");
    dprintfx(D_ALWAYS, "CKRT_INSERT string is %s.\n", insert);
    const std::string value = insert;
    // Without a blank, find returns npos and substr takes the whole value. "/x/ins -r 3" gives
    // "/x/ins"; open still gets the full value for the arguments.
    const std::string path = value.substr(0, value.find(' '));
    dprintfx(D_ALWAYS, "Path from CKRT_INSERT is %s.\n", path.c_str());
    MasterTask master;
    if (master.open(path, value) != 0) {
        error_line("Unable to restart master task. rc=%d.\n", -1);
        delete handle;
        job->rel_ref("qw_get_job_info");
        return 1;
    }
    watch(master.out);
    dprintfx(D_ALWAYS, "master task stdout is on fd %d.\n", master.out);
    watch(master.err);
    dprintfx(D_ALWAYS, "master task stderr is on fd %d.\n", master.err);
    try {
        // qw_spawn_connect takes a non-const char*, so it gets this copy, shared by all the
        // machines, and not the const value.
        std::string command = value;
        for (QwMachine* m : restarter_machines(step)) startRemoteTask(handle, step, m, &command[0]);
    } catch (QwError* e) {
        report_error(e);
        delete handle;
        job->rel_ref("qw_get_job_info");
        return 1;
    }
    // Must come before the wait: a master task that fills a pipe nobody reads would block and not
    // end.
    relay();
    dprintfx(D_ALWAYS, "Wait for master task to terminate.\n");
    master.wait_for_child();
    dprintfx(D_ALWAYS, "Master task has terminated. Exiting.\n");
    delete handle;
    job->rel_ref("qw_get_job_info");
    return 0;
}
