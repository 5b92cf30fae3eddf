// The harness of the monitor's process tests: an X server of their own, the
// demo's one-machine cluster left running, and the monitor with the test
// driver attached (MonitorDriver.cpp), which reads the widget tree and
// texts back through Xt and presses buttons as a user would.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "../support/ShellRun.h"

namespace monitortest {

using qwtest::run_shell;
using qwtest::ShellRun;
using Clock = std::chrono::steady_clock;

// Upper limit in milliseconds, one minute, for the server's start, the cluster's changes of state
// and a request's answer. The waits end as soon as their condition holds, so only a failing test
// takes the full time.
constexpr int kWaitMs = 60000;

// Runs child in cwd with pipes on its standard input and output; its
// standard error goes to err_path.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& to, int& from,
            const std::string& err_path, const std::string& cwd) {
    // O_CLOEXEC closes these four descriptors at exec, while the dup2 copies on 0 and 1 stay open.
    // A monitor spawned later thus can't hold a write end of this one's input, which would keep it
    // from seeing end of file.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A blocked signal mask survives fork and exec, so the child clears whatever the test
        // process had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) ::dup2(e, 2);
        // Exit status 126 means cwd could not be entered, 127 that execve failed. The parent still
        // gets a valid pid either way and notices only by end of file on the pipe.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> a, v;
        // execve takes pointers to writable strings, so they point into these copies, which must
        // not change once a and v are filled. It searches no PATH: argv[0] has to be a path, and a
        // relative one would be resolved from cwd.
        std::vector<std::string> args = argv, envs = env;
        for (std::string& s : args) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (std::string& s : envs) v.push_back(&s[0]);
        v.push_back(nullptr);
        ::execve(a[0], a.data(), v.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The caller owns both descriptors and closes them. When spawn returns -1, to and from keep
    // their earlier values.
    to = in[1];
    from = out[0];
    return pid;
}

// An X server of its own on a display number it picks itself.
class Xvfb {
public:
    Xvfb() {
        // Unlike in spawn, there is no O_CLOEXEC here: the write end must stay open across exec,
        // because the server gets it by number through -displayfd.
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
        // Ends at a newline, at the deadline or at end of file. The parent has closed its write
        // end, so a server that dies early, or was never found, ends the loop at once. The number
        // may come in pieces, such as "4" and then "2\n".
        while (Clock::now() < end && number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        // "42\n" becomes ":42". Without a complete line display_ stays empty, which is how a test
        // can tell that no server came up.
        if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        // The guard matters: pid_ is -1 when pipe or fork failed, and kill with -1 would signal
        // every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The demo's cluster, left running, with three queued jobs; extra lines
// are added to its configuration (a port they set is not picked), and the
// cluster key can be another cluster's (key_from, the path of its key), as
// the clusters of a multicluster share theirs.
class Cluster {
public:
    explicit Cluster(const std::string& extra_config = std::string(), const std::string& key_from = std::string())
        : tree_("qw_monitor", {"run", "jobs"}) {
        std::string lines, used;
        // The shared key must be in place before demo.sh runs below, since the daemons start
        // there.
        if (!key_from.empty()) {
            EXPECT_EQ(run_shell("mkdir -p " + dir() + "/etc && install -m 600 " + key_from + " " + dir() +
                                "/etc/cluster.key").rc, 0);
        }
        for (const char* k : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "STARTD_STREAM_PORT",
                              "STARTD_DGRAM_PORT", "SCHEDD_STREAM_PORT", "MASTER_STREAM_PORT"}) {
            // The added newline and the blank after the name match whole names at the start of a
            // line only. "SCHEDD_STREAM_PORT = 9000" suppresses the pick; the same name inside a
            // longer one or after "# " does not.
            if (("\n" + extra_config).find("\n" + std::string(k) + " ") != std::string::npos) continue;
            int port = qwtest::free_port();
            while (used.find(" " + std::to_string(port) + " ") != std::string::npos) port = qwtest::free_port();
            // Nothing is bound to a picked port yet, so free_port may return it again. The blanks
            // on both sides keep 4000 from being found within 40001.
            used += " " + std::to_string(port) + " ";
            lines += std::string(k) + " = " + std::to_string(port) + "\n";
        }
        const std::string ports = tree_.write("ports.conf", lines + extra_config);
        const std::string out = tree_.path("demo.out");
        const ShellRun r = run_shell("QW_DEMO_KEEP=1 QW_DEMO_DIR=" + dir() + " QW_DEMO_CONFIG=" + ports +
                                     " timeout 300 " + QW_SOURCE_DIR + "/scripts/demo.sh " + QW_BUILD_DIR + " > " +
                                     out + " 2>&1 < /dev/null");
        // After a failed start the constructor returns with no jobs submitted, so a test has to
        // check started() before it relies on the cluster.
        started_ = r.rc == 0;
        if (!started_) {
            ADD_FAILURE() << "the demo's cluster did not start:\n" << qwtest::read_file(out);
            return;
        }
        // Queued jobs: no machine has that much memory.
        for (int prio : {10, 90, 50}) {
            // The jobs go in as 10, 90, 50, so the order of submission differs from the order by
            // priority, rising or falling.
            const std::string file = tree_.write(
                "jobs/queued" + std::to_string(prio) + ".cmd",
                "# @ job_name = queued" + std::to_string(prio) +
                    "\n# @ class = small\n# @ executable = /bin/true\n# @ requirements = (Memory > 999999999)\n"
                    "# @ user_priority = " +
                    std::to_string(prio) + "\n# @ queue\n");
            const ShellRun s = command("qwsubmit " + file);
            EXPECT_EQ(s.rc, 0) << s.out;
        }
        EXPECT_TRUE(qwtest::poll_until([&] { return steps().size() == 3; }, kWaitMs, 100)) << command("qwq").out;
    }
    ~Cluster() {
        // This runs before tree_ is destroyed, so the reports can still be read. The daemons are
        // stopped first because a sanitizer may write its report only as the process exits.
        if (qwtest::processes_with(dir()) > 0) {
            run_shell("QWRT_CONFIG=" + config() + " " + dir() + "/bin/qwctl stop");
            qwtest::poll_until([&] { return qwtest::processes_with(dir()) == 0; }, kWaitMs, 100);
        }
        const std::string reports = qwtest::sanitizer_reports_under(tree_.dir());
        EXPECT_TRUE(reports.empty()) << reports;
    }
    bool started() const { return started_; }
    // Stops every daemon of the cluster with qwctl stop and waits until
    // none runs; start brings them back with qwctl start.
    bool stop() {
        run_shell("QWRT_CONFIG=" + config() + " " + dir() + "/bin/qwctl stop");
        // The result comes from the processes being gone, not from the exit status of qwctl.
        return qwtest::poll_until([&] { return qwtest::processes_with(dir() + "/") == 0; }, kWaitMs, 100);
    }
    bool start() {
        // True means only that qwctl start returned 0; a test that needs the daemons to answer has
        // to poll for that.
        return run_shell("PATH=" + dir() + "/bin:/usr/bin:/bin QWRT_CONFIG=" + config() + " " + dir() +
                         "/bin/qwctl start < /dev/null > " + path("start.out") + " 2>&1").rc == 0;
    }
    std::string dir() const { return tree_.path("run"); }
    std::string config() const { return dir() + "/etc/Qwrt_config"; }
    std::string key() const { return dir() + "/etc/cluster.key"; }
    std::string path(const std::string& name) const { return tree_.path(name); }
    std::string write(const std::string& name, const std::string& text) { return tree_.write(name, text); }
    std::string commands() const { return std::string(QW_BUILD_DIR) + "/commands"; }
    ShellRun command(const std::string& line) const {
        // line goes to the shell as it stands, so quoting and redirections work in it. The build's
        // own commands come first in PATH.
        return run_shell("PATH=" + commands() + ":/usr/bin:/bin QWRT_CONFIG=" + config() + " " + line);
    }
    // The lines of qwq's standard listing that name a step: id, owner ...
    std::vector<std::vector<std::string>> steps() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(command("qwq").out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            std::string x;
            while (words >> x) w.push_back(x);
            // A first word such as "host.12.0" with its two dots marks a step; headings and
            // summary lines fall out. Callers may index w[0] to w[4], but a column that contains a
            // blank takes up several words.
            if (w.size() >= 5 && std::count(w[0].begin(), w[0].end(), '.') >= 2 && w[0] != "Id") out.push_back(w);
        }
        return out;
    }

private:
    qwtest::ScratchTree tree_;
    bool started_ = false;
};

// The monitor with its driver, on the display.
class Monitor {
public:
    // extra_env: more NAME=value settings of the monitor's environment.
    Monitor(const Cluster& c, const std::string& display, const std::vector<std::string>& args = {},
            const char* driver = QW_MONITOR_DRIVER, const std::string& config = std::string(),
            const std::vector<std::string>& extra_env = {})
        : err_(c.path("monitor" + std::to_string(++count_) + ".err")) {
        std::vector<std::string> argv{driver};
        argv.insert(argv.end(), args.begin(), args.end());
        // The environment is built from nothing, so the test's own settings don't leak into the
        // monitor. An empty config selects the cluster's file.
        std::vector<std::string> env{"DISPLAY=" + display, "QWRT_CONFIG=" + (config.empty() ? c.config() : config),
                                     "PATH=" + c.commands() + ":/usr/bin:/bin", "HOME=" + c.dir(), "LANG=C"};
        // Sanitizer options are the exception and are passed on, since the monitor would otherwise
        // run with the defaults.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        // These are appended, not merged: a name already set above would then be there twice.
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        pid_ = spawn(argv, env, to_, from_, err_, c.dir());
    }
    ~Monitor() {
        if (pid_ > 0) {
            // The driver exits on quit without an answer, so request returns at end of file,
            // normally long before the 5 seconds are over. A monitor that hangs gets 30 more
            // seconds and is then killed and reaped.
            request("quit", 5000);
            int status = 0;
            if (!qwtest::poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30000, 20)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        ::close(to_);
        ::close(from_);
        // Read only after the process is gone, so that a report written at its exit is included.
        const std::string err = qwtest::read_file(err_);
        EXPECT_FALSE(qwtest::has_sanitizer_report(err)) << err;
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "monitor's standard error:\n%s\n", err.c_str());
    }
    // The answer's lines; empty when none came in time.
    std::vector<std::string> request(const std::string& line, int timeout_ms = kWaitMs) {
        const std::string l = line + "\n";
        // line must hold no newline of its own: the driver would answer twice, and the second
        // answer would be taken for that of the next request.
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
        std::vector<std::string> out;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            // Lines without the "=> " prefix are the monitor's own output and are dropped:
            // "note\n=> 1\n=> .\n" gives just "1". An answer without lines, as for an empty list,
            // is also an empty vector.
            if (nl != std::string::npos) {
                const std::string got = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (got == "=> .") return out;
                if (got.compare(0, 3, "=> ") == 0) out.push_back(got.substr(3));
                continue;
            }
            // Computed anew on each pass, so timeout_ms bounds the whole answer and not each read.
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string one(const std::string& line) {
        // An empty string can mean no answer as well as an empty first line.
        const std::vector<std::string> r = request(line);
        return r.empty() ? std::string() : r[0];
    }
    std::string joined(const std::string& line) {
        std::string all;
        for (const std::string& l : request(line)) all += l + "\n";
        return all;
    }
    // Waits until pred holds for the answer to line.
    bool wait_for(const std::string& line, const std::function<bool(const std::vector<std::string>&)>& pred) {
        // Each try sends the request again. pred also sees the empty vector of a failed request,
        // so it must check the size before it indexes.
        return qwtest::poll_until([&] { return pred(request(line)); }, kWaitMs, 50);
    }
    std::string err() const { return qwtest::read_file(err_); }

private:
    // Counts over all monitors of the test process, so a second one on the same cluster writes
    // monitor2.err and doesn't truncate the first one's file.
    static inline int count_ = 0;
    // The file lies in the cluster's tree and is read in the destructor, so declare the Cluster
    // before the Monitor.
    std::string err_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    // Bytes read but not yet used, kept between calls because a read may end in the middle of a
    // line.
    std::string buffer_;
};

inline std::string first_word(const std::string& s) {
    std::istringstream in(s);
    std::string w;
    in >> w;
    return w;
}

// Whether one of the lines holds text.
inline bool holds(const std::vector<std::string>& lines, const std::string& text) {
    // A plain substring search that minds case: "Run" is found in "Running" but not in "running".
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

inline std::string shots_dir(const Cluster& c) {
    const char* d = std::getenv("QW_MONITOR_SHOTS");
    // A variable that is set but empty counts as unset.
    return d && *d ? d : c.path("");
}

}  // namespace monitortest
