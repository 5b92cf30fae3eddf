// The command runner: every action of the monitor runs one of the system's
// programs through /bin/sh, and its output comes back through pipes that
// the event loop reads when they are readable, in pieces of at most 8192
// bytes, so the monitor never waits for a child.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Monitor.h"

namespace {

constexpr size_t kPiece = 8192;
int running = 0;

// One watched descriptor; deletes itself at the end of its stream.
struct PipeReader {
    int fd = -1;
    XtInputId id = 0;
    std::function<void(const char*, size_t)> on_data;
    std::function<void()> on_end;
};

void pipe_ready(XtPointer p, int*, XtInputId*) {
    PipeReader* r = static_cast<PipeReader*>(p);
    char buf[kPiece + 1];
    ssize_t n;
    do n = ::read(r->fd, buf, kPiece);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        buf[n] = '\0';
        if (r->on_data) r->on_data(buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && errno == EAGAIN) return;
    XtRemoveInput(r->id);
    ::close(r->fd);
    --running;
    std::function<void()> end = std::move(r->on_end);
    delete r;
    reap_children();
    if (end) end();
}

void watch(int fd, std::function<void(const char*, size_t)> on_data, std::function<void()> on_end) {
    PipeReader* r = new PipeReader;
    r->fd = fd;
    r->on_data = std::move(on_data);
    r->on_end = std::move(on_end);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ++running;
    r->id = XtAppAddInput(AppContext, fd, reinterpret_cast<XtPointer>(XtInputReadMask), pipe_ready, r);
}

// Starts /bin/sh -c command with standard input from /dev/null; out and err
// receive the read ends of its output and error pipes (err -1: the error
// output goes where the monitor's goes).  False when it could not start;
// the reason is reported.
bool spawn(const std::string& command, int& out, int* err) {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 117, "2539-001 Could not open input file (/dev/null) for pipe input.\n");
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 118, "2539-002 %s was not executed.\n", command.c_str());
        return false;
    }
    int po[2], pe[2] = {-1, -1};
    if (::pipe(po) != 0) {
        const int e = errno;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 119, "2539-003 Could not create stdout pipe from %s, errno = %d\n",
                      command.c_str(), e);
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 118, "2539-002 %s was not executed.\n", command.c_str());
        ::close(devnull);
        return false;
    }
    if (err && ::pipe(pe) != 0) {
        const int e = errno;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 120, "2539-004 Could not create stderr pipe from %s, errno = %d\n",
                      command.c_str(), e);
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 118, "2539-002 %s was not executed.\n", command.c_str());
        ::close(po[0]);
        ::close(po[1]);
        ::close(devnull);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 121, "2539-005 Could not fork process for %s, errno = %d\n",
                      command.c_str(), e);
        ::close(po[0]);
        ::close(po[1]);
        if (err) {
            ::close(pe[0]);
            ::close(pe[1]);
        }
        ::close(devnull);
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGCHLD, SIG_DFL);
        ::dup2(devnull, 0);
        ::dup2(po[1], 1);
        if (err) ::dup2(pe[1], 2);
        for (int fd = 3; fd < 256; ++fd) ::close(fd);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        char msg[512];
        const int n = std::snprintf(msg, sizeof msg, "2539-006 Could not execute command %s. errno=%d\n",
                                    command.c_str(), errno);
        if (n > 0) (void)!::write(2, msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
        ::_exit(127);
    }
    ::close(devnull);
    ::close(po[1]);
    out = po[0];
    if (err) {
        ::close(pe[1]);
        *err = pe[0];
    }
    return true;
}

void show_piece(const char* text, size_t) { xqwrt_dprintf(D_ALWAYS | D_NOHEADER, 0, "%s", text); }

void run_completion(XtPointer p, XtIntervalId*) {
    Completion* c = static_cast<Completion*>(p);
    c->routine(c);
}

// The error output of one submission, kept for the errdetails window.
std::vector<std::string> submit_errors;

// The children the SIGCHLD handler reaped, for the trace.
struct Reaped {
    pid_t pid;
    int status;
};
Reaped reaped[64];
volatile sig_atomic_t reaped_count = 0;

// The handler's wake-up of the event loop: a child may end after its
// pipes were read to their end, so its end is traced when the loop reads
// this pipe, not only at a pipe's end.
int chld_wake[2] = {-1, -1};

void child_ended(XtPointer, int* fd, XtInputId*) {
    char drain[64];
    while (::read(*fd, drain, sizeof drain) > 0) {
    }
    reap_children();
}

}  // namespace

void watch_child_exits() {
    if (chld_wake[0] >= 0 || ::pipe2(chld_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    XtAppAddInput(AppContext, chld_wake[0], reinterpret_cast<XtPointer>(XtInputReadMask), child_ended, nullptr);
}

extern "C" void sigChldHandler(int) {
    const int saved = errno;
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        const int i = reaped_count;
        if (i < 64) {
            reaped[i].pid = pid;
            reaped[i].status = status;
            reaped_count = i + 1;
        }
    }
    if (chld_wake[1] >= 0) (void)!::write(chld_wake[1], "c", 1);
    errno = saved;
}

void reap_children() {
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    const int n = reaped_count;
    Reaped copy[64];
    for (int i = 0; i < n; ++i) copy[i] = reaped[i];
    reaped_count = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    for (int i = 0; i < n; ++i)
        xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "%s: Child with pid %d exited with status %d\n",
                      "sigChldHandler", static_cast<int>(copy[i].pid), copy[i].status);
}

int tkRunning() { return running; }

std::string shell_word(const std::string& text) {
    bool plain = !text.empty();
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/:@+=,", c))) plain = false;
    if (plain) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void tkSystem(const std::string& command, Completion* done) {
    int out = -1, err = -1;
    if (!spawn(command, out, &err)) return;
    watch(out, show_piece, [done] {
        if (done) XtAppAddTimeOut(AppContext, 0, run_completion, done);
    });
    if (command.compare(0, 8, "qwsubmit") == 0) {
        watch(
            err,
            [](const char* text, size_t) {
                show_piece(text, 0);
                if (submit_errors.size() < 10) submit_errors.emplace_back(text);
            },
            [] {
                if (!submit_errors.empty()) tkErrStringsPopup(submit_errors, "Submit Error", 0);
                submit_errors.clear();
            });
    } else {
        watch(err, show_piece, nullptr);
    }
}

void tkPopen(const std::string& command) {
    int out = -1;
    if (!spawn(command, out, nullptr)) return;
    auto pieces = std::make_shared<std::vector<std::string>>();
    watch(
        out, [pieces](const char* text, size_t) { pieces->emplace_back(text); },
        [pieces] {
            if (!pieces->empty()) tkPopenStringsPopup(*pieces, "User command output", 0);
        });
}

void tkCollect(const std::string& command, size_t piece, std::function<void(std::vector<std::string>&)> done) {
    int out = -1, err = -1;
    if (!spawn(command, out, &err)) {
        std::vector<std::string> none;
        done(none);
        return;
    }
    watch(err, show_piece, nullptr);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto partial = std::make_shared<std::string>();
    watch(
        out,
        [lines, partial, piece](const char* text, size_t n) {
            // Pieces of at most `piece` characters, cut at line ends.
            for (size_t i = 0; i < n; ++i) {
                *partial += text[i];
                if (text[i] == '\n' || partial->size() >= piece) {
                    lines->push_back(*partial);
                    partial->clear();
                }
            }
        },
        [lines, partial, done] {
            if (!partial->empty()) lines->push_back(*partial);
            done(*lines);
        });
}

// The job and machine lists read their command's output as it comes.
void tkStream(const std::string& command, std::function<void(const char*, size_t)> on_data,
              std::function<void()> on_end) {
    int out = -1, err = -1;
    if (!spawn(command, out, &err)) {
        on_end();
        return;
    }
    watch(err, show_piece, nullptr);
    watch(out, std::move(on_data), std::move(on_end));
}

void tkUserCommand(std::string line, const std::string& output) {
    line += " 2>&1 ";
    const bool window = strcasecmp(output.c_str(), "window") == 0;
    if (!output.empty() && !window) line += output;
    xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "The command to be called is %s\n", line.c_str());
    if (window) tkPopen(line);
    else tkSystem(line);
}

int user_pulldown_number(XtPointer closure) {
    const int n = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    if (n < 1 || n > 10) {
        xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, 137, "2539-021 Unknown pulldown number: %1$d.\n", n);
        return 0;
    }
    return n;
}
