// The harness of the tests that start the real daemons: reading their logs,
// counting lines, finding a free loopback port and waiting for a listener,
// a scratch tree with a cluster key, a daemon run as a child process with
// its standard error in the tree, and bounded polling of a log.
//
// Whatever a daemon writes on its standard error (a sanitizer report, for
// one) is printed when a wait or a poll on it fails, and a sanitizer report
// found there when the daemon is let go fails the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/ClusterKey.h"

namespace qwtest {

using Clock = std::chrono::steady_clock;

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How often needle stands in text (without overlaps).
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Whether this process may hand out the port: the suite's processes run
// side by side, and a port that was free when one picked it stays free
// until its daemon binds it, so another test process could pick it too.
// Each pick leaves a file named after the port, holding the picker's pid,
// in a directory every test process shares; a port whose file names a
// living process other than this one is not handed out again, and the file
// of a process that has ended is taken over.
inline bool reserve_port(int port) {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/qwtest-ports";
        if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), 01777);
        return d;
    }();
    const std::string path = dir + "/" + std::to_string(port);
    const std::string me = std::to_string(::getpid());
    for (int tries = 0; tries < 2; ++tries) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool written = ::write(fd, me.data(), me.size()) == static_cast<ssize_t>(me.size());
            ::close(fd);
            return written;
        }
        if (errno != EEXIST) return true;  // no shared directory: pick as before
        std::ifstream in(path);
        long holder = 0;
        if (!(in >> holder)) return false;  // being written by its picker
        if (holder == ::getpid()) return true;
        if (holder > 0 && (::kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM)) return false;
        ::unlink(path.c_str());
    }
    return false;
}

// A loopback port that was free a moment ago, for a daemon to listen on,
// and that no other process of the suite is handed (reserve_port).
// It is taken below the system's range of ephemeral ports where that range
// leaves room: a port from that range can be handed to any outgoing
// connection (of this suite's many) before the daemon binds it.
inline int free_port() {
    auto bindable = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int got = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            socklen_t len = sizeof sin;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) got = ntohs(sin.sin_port);
        }
        ::close(fd);
        return got;
    };
    int low = 32768;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int lo = 0, hi = 0;
        if (range >> lo >> hi && lo > 0) low = lo;
    }
    constexpr int kFirst = 12000;
    if (low - kFirst >= 2000) {
        static std::atomic<unsigned> calls{0};
        std::seed_seq seed{static_cast<unsigned>(::getpid()), calls.fetch_add(1),
                           static_cast<unsigned>(Clock::now().time_since_epoch().count())};
        std::mt19937 pick(seed);
        for (int tries = 0; tries < 200; ++tries) {
            const int port = kFirst + static_cast<int>(pick() % static_cast<unsigned>(low - kFirst));
            if (bindable(port) == port && reserve_port(port)) return port;
        }
    }
    return bindable(0);
}

// Two distinct ports that were free a moment ago.
inline void two_free_ports(int& a, int& b) {
    a = free_port();
    do b = free_port();
    while (b == a);
}

// A connected socket to the loopback port; -1 when nothing accepts there.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected socket to the Unix-domain socket at path; -1 on failure.
inline int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts connections on the loopback port.
inline bool accepts(int port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Polls pred every step_ms until it holds or timeout_ms have passed; the
// last look is taken at the deadline.
template <class Pred>
bool poll_until(Pred pred, int timeout_ms, int step_ms = 20) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return pred();
}

// A TCP connection to the loopback port that is begun and never spoken on
// (the connect is not waited for); -1 when no socket could be made.
inline int silent_connection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return fd;
}

// How long a check that a client is served beside hostile peers may take:
// generous, for the sanitizer builds on a loaded machine, where a daemon
// takes milliseconds for each connection of a crowd it works through (the
// lock-outs the check guards against last a minute and more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kServedWithinMs = 30000;
#else
constexpr int kServedWithinMs = 5000;
#endif

// Whether a daemon's standard error holds a sanitizer report.
inline bool has_sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
}

// A scratch directory under /tmp with the given subdirectories and a fresh
// cluster key (cluster.key); removed with everything in it at the end.
class ScratchTree {
public:
    explicit ScratchTree(const std::string& name = "qw_test",
                         std::initializer_list<const char*> subdirs = {"log", "comm"}) {
        std::string tmpl = "/tmp/" + name + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* made = ::mkdtemp(buf.data());
        if (!made) {
            ADD_FAILURE() << "cannot make a scratch directory " << tmpl;
            return;
        }
        dir_ = made;
        for (const char* d : subdirs) ::mkdir(path(d).c_str(), 0755);
        key_path_ = path("cluster.key");
        ClusterKey::generate(key_path_.c_str());
    }
    ~ScratchTree() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    const std::string& key_path() const { return key_path_; }
    // Writes text to the file rel of the tree (replacing it); answers its path.
    std::string write(const std::string& rel, const std::string& text) const {
        const std::string p = path(rel);
        std::ofstream(p) << text;
        return p;
    }
    std::string read(const std::string& rel) const { return read_file(path(rel)); }

private:
    std::string dir_;
    std::string key_path_;
};

// What the daemons leave behind.  Every daemon of DaemonProcess leads a
// session of its own, whose id is its pid, and whatever it starts stays in
// that session (a process leaves it only by making a session of its own),
// even when the daemon is killed and its children are handed to init.  A
// starter that runs a step outlives its node daemon on purpose (a restarted
// node daemon takes the step back), so a daemon's session is not ended when
// the daemon is: once the DaemonProcess has gone, the session is handed
// over here and ended at the end of the test (or by the cluster that
// started it): every process in it, and every process below one of them,
// gets SIGKILL.
class Leftovers {
public:
    static Leftovers& get() {
        static Leftovers* one = new Leftovers;
        return *one;
    }
    // A session whose daemon's DaemonProcess has gone.
    void hand_over(pid_t session) {
        // A session of which nothing is left is not kept: its id may soon
        // be another process's pid.
        if (session <= 1 || processes_of({session}).empty()) return;
        std::lock_guard<std::mutex> hold(lock_);
        sessions_.insert(session);
        hook();
    }
    // Ends what runs of the sessions handed over: all of them, or those
    // among only.  A session of which nothing is left is forgotten (its id
    // may then be a new process's pid).
    void end(const std::vector<pid_t>* only = nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        std::set<pid_t> which;
        for (pid_t s : sessions_)
            if (!only || std::find(only->begin(), only->end(), s) != only->end()) which.insert(s);
        if (which.empty() || !end_sessions(which)) return;
        for (pid_t s : which) sessions_.erase(s);
    }

    // Sends SIGKILL to every process of the sessions and below them until
    // none is left; false when some are still there after 10 s.
    static bool end_sessions(const std::set<pid_t>& sessions) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::vector<pid_t> left = processes_of(sessions);
            if (left.empty()) return true;
            if (Clock::now() >= deadline) {
                std::fprintf(stderr, "qwtest: %zu processes of ended daemons' sessions do not go away\n", left.size());
                return false;
            }
            for (pid_t p : left) ::kill(p, SIGKILL);
            wait_for_an_end(left, deadline);
        }
    }

    // Waits until one of the processes has ended (its pidfd turns readable)
    // or the deadline passes; at once when one is gone already.
    static void wait_for_an_end(const std::vector<pid_t>& pids, Clock::time_point deadline) {
        std::vector<pollfd> fds;
        bool gone = false;
        for (pid_t p : pids) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            else if (errno == ESRCH) gone = true;
        }
        const auto left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!gone && !fds.empty() && left_ms > 0) {
            int rc;
            do rc = ::poll(fds.data(), fds.size(), static_cast<int>(left_ms));
            while (rc < 0 && errno == EINTR);
        }
        for (const pollfd& f : fds) ::close(f.fd);
    }

    // The living processes (zombies aside) whose session is one of
    // sessions, and those below them, from one look at /proc.  The daemon
    // that led a session handed over has been reaped: a living process
    // that leads a session of the same id is a new one that was given the
    // freed pid, and that session is left alone.
    static std::vector<pid_t> processes_of(const std::set<pid_t>& sessions) {
        std::multimap<pid_t, pid_t> children;
        std::vector<std::pair<pid_t, pid_t>> members;  // pid, session
        std::vector<pid_t> found;
        std::set<pid_t> zombies, reused;
        DIR* d = ::opendir("/proc");
        if (!d) return found;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream in(stat.substr(close + 1));
            char state = 0;
            long ppid = 0, pgrp = 0, session = 0;
            if (!(in >> state >> ppid >> pgrp >> session)) continue;
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid == ::getpid()) continue;
            if (state == 'Z' || state == 'X') zombies.insert(pid);
            children.emplace(static_cast<pid_t>(ppid), pid);
            if (!sessions.count(static_cast<pid_t>(session))) continue;
            members.emplace_back(pid, static_cast<pid_t>(session));
            if (pid == session && !zombies.count(pid)) reused.insert(pid);
        }
        ::closedir(d);
        for (const auto& m : members)
            if (!reused.count(m.second)) found.push_back(m.first);
        std::set<pid_t> all(found.begin(), found.end());
        for (size_t i = 0; i < found.size(); ++i) {
            auto range = children.equal_range(found[i]);
            for (auto it = range.first; it != range.second; ++it)
                if (all.insert(it->second).second) found.push_back(it->second);
        }
        std::vector<pid_t> living;
        for (pid_t p : found)
            if (!zombies.count(p)) living.push_back(p);
        return living;
    }

private:
    // Ends every session handed over when each test ends (after its
    // fixture has gone) and when the program ends.
    class AtTestEnd : public ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo&) override { Leftovers::get().end(); }
        void OnTestSuiteEnd(const ::testing::TestSuite&) override { Leftovers::get().end(); }
        void OnTestProgramEnd(const ::testing::UnitTest&) override { Leftovers::get().end(); }
    };
    void hook() {
        if (hooked_) return;
        hooked_ = true;
        ::testing::UnitTest::GetInstance()->listeners().Append(new AtTestEnd);
        std::atexit([] { Leftovers::get().end(); });
    }

    std::mutex lock_;
    std::set<pid_t> sessions_;
    bool hooked_ = false;
};

// Ends what runs of the sessions of the given daemons (their pids), once
// their DaemonProcess objects have gone.
inline void end_leftovers(const std::vector<pid_t>& daemons) { Leftovers::get().end(&daemons); }

// A daemon run as a child process: its standard error goes to err_path
// (truncated at the start), its standard output to out_path or, when that
// is empty, to /dev/null.  It is killed and reaped when the object goes,
// unless it has ended and been waited for.  It leads a session of its own,
// which is ended when the test ends (Leftovers).
class DaemonProcess {
public:
    DaemonProcess(const std::string& program, const std::vector<std::string>& args, const std::string& err_path,
                  const std::string& out_path = std::string())
        : err_path_(err_path) {
        // Everything the child needs is made before the fork: between fork
        // and exec only async-signal-safe calls are made.
        std::vector<std::string> words;
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const std::string out = out_path.empty() ? std::string("/dev/null") : out_path;
        const int out_flags = out_path.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The daemon starts with no signal blocked, whatever the test
            // process's thread keeps off.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setsid();
            const int o = ::open(out.c_str(), out_flags, 0644);
            const int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o >= 0) ::dup2(o, 1);
            if (e >= 0) ::dup2(e, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << program;
    }
    ~DaemonProcess() {
        stop();
        if (pid_ > 0) Leftovers::get().hand_over(pid_);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }

    // The exit status (128 + the signal for a daemon ended by one), or -1
    // while it still runs after timeout_ms; the daemon's standard error is
    // printed then.
    int wait(int timeout_ms) {
        if (poll_until([this] { return !alive(); }, timeout_ms, 10)) return status_;
        print_errors("still running after " + std::to_string(timeout_ms) + " ms");
        return -1;
    }
    // Whether the daemon still runs after ms (it is expected to); prints
    // its standard error when it ended.
    bool running_after(int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (alive()) return true;
        print_errors("ended with status " + std::to_string(status_));
        return false;
    }
    // Whether the daemon still runs (an ended one is reaped).
    bool alive() {
        if (!running()) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    // Kills and reaps the daemon (when it runs); a sanitizer report on its
    // standard error fails the test, and a failed test shows what it wrote.
    void stop() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = 128 + SIGKILL;
        }
        if (pid_ <= 0 || checked_) return;
        checked_ = true;
        const std::string err = errors();
        if (has_sanitizer_report(err)) {
            ADD_FAILURE() << "---- " << err_path_ << " ----\n" << err;
        } else if (::testing::Test::HasFailure() && !err.empty() && !printed_) {
            print_errors("at the end of a failed test");
        }
    }

    // Milliseconds from the start until the port accepts; -1 (and the
    // standard error printed) when it does not within timeout_ms of the start.
    long listening_after(int port, int timeout_ms) {
        const auto deadline = started_ + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline) {
            if (accepts(port))
                return static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        print_errors("not listening on port " + std::to_string(port));
        return -1;
    }
    // Waits until the port accepts; prints the standard error when not.
    bool wait_listening(int port, int timeout_ms = 30000) {
        if (poll_until([port] { return accepts(port); }, timeout_ms)) return true;
        print_errors("not listening on port " + std::to_string(port));
        return false;
    }

    // What the daemon wrote on its standard error.
    std::string errors() const { return read_file(err_path_); }
    const std::string& errors_path() const { return err_path_; }
    void print_errors(const std::string& why) {
        printed_ = true;
        std::cerr << "---- " << err_path_ << " (" << why << ") ----\n" << errors() << "\n---- end ----\n";
    }

private:
    bool running() const { return pid_ > 0 && status_ < 0; }

    std::string err_path_;
    Clock::time_point started_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool checked_ = false;
    bool printed_ = false;
};

// Waits until the file at log_path holds needle count times and answers
// its text then (or at the deadline).  When the wait fails, the standard
// error of daemon (if given) is printed.
inline std::string wait_log(const std::string& log_path, const std::string& needle, int count = 1,
                            int timeout_ms = 20000, DaemonProcess* daemon = nullptr) {
    std::string text;
    if (poll_until(
            [&] {
                text = read_file(log_path);
                return count_of(text, needle) >= count;
            },
            timeout_ms, 25))
        return text;
    if (daemon) daemon->print_errors("no \"" + needle + "\" in " + log_path);
    return text;
}

// Whether the file at log_path comes to hold needle count times.
inline bool log_shows(const std::string& log_path, const std::string& needle, int count = 1,
                      int timeout_ms = 20000, DaemonProcess* daemon = nullptr) {
    return count_of(wait_log(log_path, needle, count, timeout_ms, daemon), needle) >= count;
}

// Whether a Unix-domain socket comes to exist at path within timeout_ms.
inline bool socket_appears(const std::string& path, int timeout_ms = 20000) {
    return poll_until(
        [&] {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        timeout_ms, 5);
}

}  // namespace qwtest
