// The real monitor under Xvfb against a one-machine cluster: the demo's
// cluster, left running, with jobs that stay queued.  The monitor runs with
// the test driver attached (MonitorDriver.cpp), which reads the widget tree
// and texts back through Xt and presses buttons as a user would; every
// action runs the real commands.  With QW_MONITOR_SHOTS set, the main
// views are written there as PNG files (the docs' screenshots).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "../support/ShellRun.h"

namespace {

using qwtest::run_shell;
using qwtest::ShellRun;
using Clock = std::chrono::steady_clock;

const int kWaitMs = 60000;

// Runs child in cwd with pipes on its standard input and output; its
// standard error goes to err_path.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& to, int& from,
            const std::string& err_path, const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) ::dup2(e, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> a, v;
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
    to = in[1];
    from = out[0];
    return pid;
}

// An X server of its own on a display number it picks itself.
class Xvfb {
public:
    Xvfb() {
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
        while (Clock::now() < end && number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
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

// The demo's cluster, left running, with three queued jobs.
class Cluster {
public:
    Cluster() : tree_("qw_monitor", {"run", "jobs"}) {
        std::string lines, used;
        for (const char* k : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "STARTD_STREAM_PORT",
                              "STARTD_DGRAM_PORT", "SCHEDD_STREAM_PORT", "MASTER_STREAM_PORT"}) {
            int port = qwtest::free_port();
            while (used.find(" " + std::to_string(port) + " ") != std::string::npos) port = qwtest::free_port();
            used += " " + std::to_string(port) + " ";
            lines += std::string(k) + " = " + std::to_string(port) + "\n";
        }
        const std::string ports = tree_.write("ports.conf", lines);
        const std::string out = tree_.path("demo.out");
        const ShellRun r = run_shell("QW_DEMO_KEEP=1 QW_DEMO_DIR=" + dir() + " QW_DEMO_CONFIG=" + ports +
                                     " timeout 300 " + QW_SOURCE_DIR + "/scripts/demo.sh " + QW_BUILD_DIR + " > " +
                                     out + " 2>&1 < /dev/null");
        started_ = r.rc == 0;
        if (!started_) {
            ADD_FAILURE() << "the demo's cluster did not start:\n" << qwtest::read_file(out);
            return;
        }
        // Queued jobs: no machine has that much memory.
        for (int prio : {10, 90, 50}) {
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
        if (qwtest::processes_with(dir()) > 0) {
            run_shell("QWRT_CONFIG=" + config() + " " + dir() + "/bin/qwctl stop");
            qwtest::poll_until([&] { return qwtest::processes_with(dir()) == 0; }, kWaitMs, 100);
        }
        const std::string reports = qwtest::sanitizer_reports_under(tree_.dir());
        EXPECT_TRUE(reports.empty()) << reports;
    }
    bool started() const { return started_; }
    std::string dir() const { return tree_.path("run"); }
    std::string config() const { return dir() + "/etc/Qwrt_config"; }
    std::string path(const std::string& name) const { return tree_.path(name); }
    std::string write(const std::string& name, const std::string& text) { return tree_.write(name, text); }
    std::string commands() const { return std::string(QW_BUILD_DIR) + "/commands"; }
    ShellRun command(const std::string& line) const {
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
    Monitor(const Cluster& c, const std::string& display, const std::vector<std::string>& args = {},
            const char* driver = QW_MONITOR_DRIVER, const std::string& config = std::string())
        : err_(c.path("monitor" + std::to_string(++count_) + ".err")) {
        std::vector<std::string> argv{driver};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"DISPLAY=" + display, "QWRT_CONFIG=" + (config.empty() ? c.config() : config),
                                     "PATH=" + c.commands() + ":/usr/bin:/bin", "HOME=" + c.dir(), "LANG=C"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        pid_ = spawn(argv, env, to_, from_, err_, c.dir());
    }
    ~Monitor() {
        if (pid_ > 0) {
            request("quit", 5000);
            int status = 0;
            if (!qwtest::poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30000, 20)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        ::close(to_);
        ::close(from_);
        const std::string err = qwtest::read_file(err_);
        EXPECT_FALSE(qwtest::has_sanitizer_report(err)) << err;
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "monitor's standard error:\n%s\n", err.c_str());
    }
    // The answer's lines; empty when none came in time.
    std::vector<std::string> request(const std::string& line, int timeout_ms = kWaitMs) {
        const std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
        std::vector<std::string> out;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string got = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (got == "=> .") return out;
                if (got.compare(0, 3, "=> ") == 0) out.push_back(got.substr(3));
                continue;
            }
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
        return qwtest::poll_until([&] { return pred(request(line)); }, kWaitMs, 50);
    }
    std::string err() const { return qwtest::read_file(err_); }

private:
    static int count_;
    std::string err_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};
int Monitor::count_ = 0;

std::string first_word(const std::string& s) {
    std::istringstream in(s);
    std::string w;
    in >> w;
    return w;
}

// Whether one of the lines holds text.
bool holds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

std::string shots_dir(const Cluster& c) {
    const char* d = std::getenv("QW_MONITOR_SHOTS");
    return d && *d ? d : c.path("");
}

class MonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A monitor that has ended must fail the test, not end it.
        ::signal(SIGPIPE, SIG_IGN);
        xvfb_ = new Xvfb;
        cluster_ = new Cluster;
    }
    static void TearDownTestSuite() {
        delete cluster_;
        delete xvfb_;
        cluster_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_->display().empty() && run_shell("command -v Xvfb").rc != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(cluster_->started());
    }
    // The monitor's job line of the step qwq names id (host.job.step).
    static std::string line_of(const std::vector<std::string>& items, const std::string& id) {
        const std::string job = id.substr(0, id.rfind('.') + 1);
        for (const std::string& l : items)
            if (l.compare(0, job.size(), job) == 0) return l;
        return std::string();
    }
    static int position_of(const std::vector<std::string>& items, const std::string& id) {
        const std::string job = id.substr(0, id.rfind('.') + 1);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].compare(0, job.size(), job) == 0) return static_cast<int>(i) + 1;
        return 0;
    }
    static std::string state_in_qwq(const std::string& id) {
        for (const auto& w : cluster_->steps())
            if (w[0] == id) return w[4];
        return "";
    }
    static Xvfb* xvfb_;
    static Cluster* cluster_;
};
Xvfb* MonitorTest::xvfb_ = nullptr;
Cluster* MonitorTest::cluster_ = nullptr;

const char* const kJobs = "*job_status*list";
const char* const kMachines = "*machine_status*list";
const char* const kMessages = "*message_area*text";

TEST_F(MonitorTest, MainWindowShowsThreePanesWithTheJobsQwqLists) {
    Monitor m(*cluster_, xvfb_->display());
    const std::vector<std::vector<std::string>> steps = cluster_->steps();
    ASSERT_EQ(steps.size(), 3u);
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }))
        << m.joined(std::string("text ") + kMessages);
    // The panes in order, each with its title, menubar, headings and body.
    const std::string tree = m.joined("tree *toppane");
    const size_t jobs = tree.find("\n  job_status\n"), machines = tree.find("\n  machine_status\n"),
                 messages = tree.find("\n  message_area\n");
    ASSERT_NE(jobs, std::string::npos) << tree;
    ASSERT_NE(machines, std::string::npos) << tree;
    ASSERT_NE(messages, std::string::npos) << tree;
    EXPECT_LT(jobs, machines);
    EXPECT_LT(machines, messages);
    EXPECT_EQ(m.one("label *job_status.title"), "Jobs");
    EXPECT_EQ(m.one("label *machine_status.title"), "Machines");
    EXPECT_EQ(m.one("label *message_area.title"), "Messages");
    EXPECT_EQ(m.one("text *job_status*headings").substr(0, 9), "Id | Name");
    // Every step qwq lists, with its owner, state and class.
    const std::vector<std::string> items = m.request(std::string("items ") + kJobs);
    for (const auto& w : steps) {
        const std::string l = line_of(items, w[0]);
        ASSERT_FALSE(l.empty()) << w[0];
        EXPECT_NE(l.find(" " + w[1] + " "), std::string::npos) << l;
        EXPECT_NE(l.find(" " + w[4] + " "), std::string::npos) << l;
    }
    // Menu entries with their fallback labels and the administrator's menus.
    struct Label {
        const char* widget;
        const char* text;
    } labels[] = {{"*job_status*Actions_Release", "Release From Hold"},
                  {"*job_status*Actions_Modify_ConsCpus", "Consumable Cpus"},
                  {"*job_status*Select_User_Idle", "Jobs Not In Running State For..."},
                  {"*job_status*Admin_Set_SysHold", "Syshold"},
                  {"*machine_status*Admin_Drain_StartdByClass", "Startd By Class"},
                  {"*message_area*Actions_Snapshot", "Snapshot Log..."},
                  {"*File_Exit", "Exit"}};
    for (const Label& l : labels) EXPECT_EQ(m.one(std::string("label ") + l.widget), l.text) << l.widget;
    EXPECT_EQ(m.one("sensitive *job_status*menubar.Admin"), "1");
    // The sample's scheduler is BACKFILL: its Preempt submenu is there; the
    // entries of a multicluster and of the task guide are not.
    EXPECT_EQ(m.one("label *job_status*Admin_Preempt_Suspend"), "Suspend");
    EXPECT_EQ(m.one("exists *machine_status*Admin_ConfigTasks"), "0");
    EXPECT_EQ(m.one("exists *machine_status*Actions_Cluster_Status"), "0");
    EXPECT_EQ(m.one("shot toplevel " + shots_dir(*cluster_) + "/monitor-main.png"), "ok");
}

TEST_F(MonitorTest, JobListResortsByTheColumnChosenInTheSortWindow) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    auto priorities = [&] {
        std::vector<int> p;
        for (const std::string& l : m.request(std::string("items ") + kJobs)) {
            std::istringstream in(l);
            std::vector<std::string> w;
            std::string x;
            while (in >> x) w.push_back(x);
            // Id, owner, date (two words), ST, PRI, class.
            if (w.size() >= 6) p.push_back(std::atoi(w[5].c_str()));
        }
        return p;
    };
    EXPECT_EQ(m.one("activate *job_status*Sort_Set"), "ok");
    EXPECT_EQ(m.one("label *jobsort*JobSortPrimary.by_Priority"), "Sort by Priority");
    // The list is refilled in pieces after the choice: wait until it is in.
    EXPECT_EQ(m.one("toggle *jobsort*JobSortPrimary.by_Priority"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(priorities(), (std::vector<int>{10, 50, 90}));
    // Every owner is the same: the owner sort with priority second keeps it.
    EXPECT_EQ(m.one("toggle *jobsort*JobSortPrimary.by_Name"), "ok");
    EXPECT_EQ(m.one("toggle *jobsort*JobSortSecondary.by_Priority"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(priorities(), (std::vector<int>{10, 50, 90}));
    EXPECT_EQ(m.one("activate *job_status*Sort_Show"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        for (const std::string& l : v)
            if (l.find("Job Sort - Secondary:  priority") != std::string::npos) return true;
        return false;
    }));
}

TEST_F(MonitorTest, HoldAndReleaseOfASelectedJobRunQwhold) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string id = cluster_->steps()[0][0];
    const int pos = position_of(m.request(std::string("items ") + kJobs), id);
    ASSERT_GT(pos, 0);
    // Without a selection nothing runs.
    EXPECT_EQ(m.one(std::string("select ") + kJobs), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_Hold"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        for (const std::string& l : v)
            if (l.find("2539-009 No jobs are selected.") != std::string::npos) return true;
        return false;
    }));
    struct Step {
        const char* entry;
        const char* state;
    } steps[] = {{"*job_status*Actions_Hold", "H"}, {"*job_status*Actions_Release", "I"}};
    for (const Step& s : steps) {
        EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(position_of(m.request(std::string("items ") + kJobs), id))), "ok");
        EXPECT_EQ(m.one(std::string("activate ") + s.entry), "ok");
        EXPECT_EQ(m.one("answer verify yes"), "ok");
        EXPECT_TRUE(qwtest::poll_until([&] { return state_in_qwq(id) == s.state; }, kWaitMs, 100))
            << s.entry << ": " << state_in_qwq(id) << "\n" << m.joined(std::string("text ") + kMessages);
        // The list refreshes by itself and keeps the selection.
        EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) {
            return line_of(v, id).find(std::string(" ") + s.state + " ") != std::string::npos;
        })) << s.entry;
        EXPECT_EQ(m.request(std::string("selected ") + kJobs).size(), 1u);
    }
    // No at the question runs nothing.
    EXPECT_EQ(m.one("activate *job_status*Actions_Hold"), "ok");
    EXPECT_EQ(m.one("answer verify no"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(state_in_qwq(id), "I");
}

TEST_F(MonitorTest, MachineListShowsTheMachinesQwstatusLists) {
    Monitor m(*cluster_, xvfb_->display());
    std::set<std::string> listed;
    std::istringstream in(cluster_->command("qwstatus").out);
    std::string line;
    while (std::getline(in, line)) {
        const std::string w = first_word(line);
        if (!w.empty() && w != "Name" && w != "Total" && line.find("Machines") == std::string::npos &&
            line.find(" Avail ") != std::string::npos)
            listed.insert(w);
    }
    ASSERT_FALSE(listed.empty()) << cluster_->command("qwstatus").out;
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [&](const std::vector<std::string>& v) {
        std::set<std::string> shown;
        for (const std::string& l : v) shown.insert(first_word(l));
        return shown == listed;
    })) << m.joined(std::string("items ") + kMachines);
    const std::string l = m.request(std::string("items ") + kMachines)[0];
    EXPECT_NE(l.find(" Avail "), std::string::npos) << l;
    EXPECT_EQ(m.one("text *machine_status*headings").substr(0, 4), "Name");
    EXPECT_EQ(m.one("shot *machine_status " + shots_dir(*cluster_) + "/monitor-machines.png"), "ok");
    // Details of the selected machine come from qwstatus -l.
    EXPECT_EQ(m.one(std::string("select ") + kMachines + " 1"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Actions_Details"), "ok");
    EXPECT_TRUE(m.wait_for("text @details/*text", [&](const std::vector<std::string>& v) {
        for (const std::string& t : v)
            if (t.find("Name                = " + *listed.begin()) != std::string::npos) return true;
        return false;
    }));
}

TEST_F(MonitorTest, DrainAndResumeOfTheSelectedMachineRunQwctl) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [](const std::vector<std::string>& v) { return !v.empty(); }));
    const std::string name = first_word(m.request(std::string("items ") + kMachines)[0]);
    auto startd_state = [&] {
        std::istringstream in(cluster_->command("qwstatus -l " + name).out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("State ", 0) == 0) return line.substr(line.find("= ") + 2);
        return std::string();
    };
    struct Step {
        const char* entry;
        const char* shown;  // in the Startd column
    } steps[] = {{"*machine_status*Admin_Drain_Startd", "Dr"}, {"*machine_status*Admin_Resume_Startd", "Idle"}};
    for (const Step& s : steps) {
        EXPECT_EQ(m.one(std::string("select ") + kMachines + " 1"), "ok");
        EXPECT_EQ(m.one(std::string("activate ") + s.entry), "ok");
        EXPECT_EQ(m.one("answer verify yes"), "ok");
        // The list is read again 5 seconds after the command.
        EXPECT_TRUE(m.wait_for(std::string("items ") + kMachines, [&](const std::vector<std::string>& v) {
            return !v.empty() && v[0].find(std::string(" ") + s.shown) != std::string::npos;
        })) << s.entry << ": " << startd_state() << "\n" << m.joined(std::string("text ") + kMessages);
    }
    // qwstatus -l names the machine's classes: the by-class drain offers
    // them to choose from.
    EXPECT_EQ(m.one(std::string("select ") + kMachines + " 1"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Admin_Drain_StartdByClass"), "ok");
    EXPECT_TRUE(m.wait_for("exists *class_drain", [](const std::vector<std::string>& v) { return !v.empty() && v[0] == "1"; }));
    // Versions of the selected machine, from qwctl.
    EXPECT_EQ(m.one(std::string("select ") + kMachines + " 1"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Admin_Version"), "ok");
    EXPECT_TRUE(m.wait_for("exists @details", [](const std::vector<std::string>& v) { return !v.empty() && v[0] == "1"; }))
        << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, FindEntriesSayWhereTheServicesRun) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [](const std::vector<std::string>& v) { return !v.empty(); }));
    const std::string host = first_word(m.request(std::string("items ") + kMachines)[0]);
    EXPECT_EQ(m.one("activate *machine_status*Actions_Find_Central_Manager"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Actions_Find_Qwrt_Clients"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Actions_Find_Scheduler"), "ok");
    // The sample configuration names the central manager "localhost".
    const std::string want[] = {"Central manager is running on localhost.", "Queuewright Schedd hosts are defined on",
                                "\t" + host, "The BACKFILL scheduler is in use."};
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        std::string all;
        for (const std::string& l : v) all += l + "\n";
        for (const std::string& w : want)
            if (all.find(w) == std::string::npos) return false;
        return true;
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, JobDetailsViewShowsQwqLongListingOfTheSelection) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string id = cluster_->steps()[1][0];
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(position_of(m.request(std::string("items ") + kJobs), id))), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_Details"), "ok");
    ASSERT_TRUE(m.wait_for("text @details/*text", [&](const std::vector<std::string>& v) {
        for (const std::string& t : v)
            if (t.find("Job Step Id: " + id) != std::string::npos) return true;
        return false;
    })) << m.joined(std::string("text ") + kMessages);
    EXPECT_EQ(m.one("shot @details " + shots_dir(*cluster_) + "/monitor-job-details.png"), "ok");
}

TEST_F(MonitorTest, ResourceUseOffersTheMachinesAndRunsQwqForTheChosenHost) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [](const std::vector<std::string>& v) { return !v.empty(); }));
    const std::string host = first_word(m.request(std::string("items ") + kMachines)[0]);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " 1"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_ResUse"), "ok");
    EXPECT_EQ(m.request("items *mach_selection*ItemsList"), std::vector<std::string>{host});
    EXPECT_EQ(m.one("prompt mach_selection " + host), "ok");
    // What qwq -w answers: its listing in the details window, or its words
    // and the view's message in the Messages pane.
    EXPECT_TRUE(qwtest::poll_until([&] {
        if (m.one("exists @details") == "1") return true;
        const std::vector<std::string> v = m.request(std::string("text ") + kMessages);
        return holds(v, "qwq") && holds(v, "2539-012 Could not get Report for selected jobs.");
    }, kWaitMs, 50)) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, UserDefinedCommandRunsWithTheSelectedSteps) {
    Monitor m(*cluster_, xvfb_->display(),
              {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option1: True", "-xrm",
               "*userJob_Option1_command: echo picked", "-xrm", "*userJob_Option1_parameter: True", "-xrm",
               "*userJob_Option2_command: echo never"});
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    EXPECT_EQ(m.one("sensitive *job_status*menubar.userJob"), "1");
    EXPECT_EQ(m.one("sensitive *job_status*userJob_Option1"), "1");
    EXPECT_EQ(m.one("sensitive *job_status*userJob_Option2"), "0");
    const std::vector<std::vector<std::string>> steps = cluster_->steps();
    const std::vector<std::string> items = m.request(std::string("items ") + kJobs);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(position_of(items, steps[0][0])) + " " +
                    std::to_string(position_of(items, steps[2][0]))),
              "ok");
    EXPECT_EQ(m.one("activate *job_status*userJob_Option1"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        for (const std::string& l : v)
            if (l.rfind("picked ", 0) == 0 && l.find(" " + steps[0][0]) != std::string::npos &&
                l.find(" " + steps[2][0]) != std::string::npos && l.find(steps[1][0]) == std::string::npos)
                return true;
        return false;
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, CommandThatFailsShowsItsOwnErrorInTheMessages) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " 1"), "ok");
    // A sign without its number: qwprio refuses it with its own message.
    EXPECT_EQ(m.one("activate *job_status*Actions_Priority"), "ok");
    EXPECT_EQ(m.one("answer verify yes"), "ok");
    EXPECT_EQ(m.one("prompt prompt +"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        for (const std::string& l : v)
            if (l.find("qwprio") != std::string::npos && l.find("2512-244") != std::string::npos) return true;
        return false;
    })) << m.joined(std::string("text ") + kMessages);
    // The monitor stays responsive and keeps its list.
    EXPECT_EQ(m.request(std::string("items ") + kJobs).size(), 3u);
}

TEST_F(MonitorTest, ClusterThatIsDownLeavesTheListsEmptyAndSaysWhy) {
    // The cluster's configuration with a central manager nobody listens for.
    ::mkdir(cluster_->path("nocomm").c_str(), 0700);
    const std::string config = cluster_->write(
        "down.config", qwtest::read_file(cluster_->config()) + "\nCOMM = " + cluster_->path("nocomm") +
                           "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(qwtest::free_port()) + "\n");
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config);
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_TRUE(m.request(std::string("items ") + kJobs).empty());
    // qwq's and qwstatus's own words reach the Messages pane.
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        bool qwq = false, qwstatus = false;
        for (const std::string& l : v) {
            qwq = qwq || l.rfind("qwq:", 0) == 0;
            qwstatus = qwstatus || l.rfind("qwstatus:", 0) == 0;
        }
        return qwq && qwstatus;
    })) << m.joined(std::string("text ") + kMessages);
    // The configured machine is shown Down.
    const std::vector<std::string> machines = m.request(std::string("items ") + kMachines);
    ASSERT_FALSE(machines.empty());
    EXPECT_NE(machines[0].find(" Down "), std::string::npos) << machines[0];
    // The monitor still answers: a refresh runs again.
    EXPECT_EQ(m.one("activate *job_status*Refresh_Jobs"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
}

TEST_F(MonitorTest, SelectionAndAutoRefreshPromptsChangeWhatIsShown) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    // Jobs of a user who has none, then all jobs again.
    EXPECT_EQ(m.one("activate *job_status*Select_User_Jobs"), "ok");
    EXPECT_EQ(m.one("prompt prompt nobody_here"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.empty(); }));
    EXPECT_EQ(m.one("activate *job_status*Select_Show"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Select_All_Jobs"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }));
    // Running jobs only: none of the queued ones.
    EXPECT_EQ(m.one("activate *job_status*Select_All_Running"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.empty(); }));
    EXPECT_EQ(m.one("activate *job_status*Select_All_Jobs"), "ok");
    // An automatic refresh below a minute is raised to one.
    EXPECT_EQ(m.one("activate *job_status*Refresh_Auto"), "ok");
    EXPECT_EQ(m.one("prompt prompt 30"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Refresh_Auto"), "ok");
    EXPECT_EQ(m.one("prompt prompt 0"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "Show all jobs owned by nobody_here.") &&
               holds(v, "Automatic refresh is set to the minimum timeout value, 60 seconds.") &&
               holds(v, "Setting Job Status timeout to 60 seconds") &&
               holds(v, "Cancelling Automatic Job Status Refresh");
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, MessagesPaneLogsToAFileSnapshotsAndKeepsItsLimit) {
    const std::string dir = cluster_->dir();
    Monitor m(*cluster_, xvfb_->display(), {"-messageWindowMax", "300"});
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string log = dir + "/messages.log";
    EXPECT_EQ(m.one("activate *message_area*Actions_File"), "ok");
    EXPECT_EQ(m.one("prompt prompt " + log), "ok");
    EXPECT_EQ(m.one("activate *message_area*Actions_File"), "ok");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.one("activate *job_status*Sort_Show"), "ok");
    EXPECT_EQ(m.one("activate *message_area*Actions_End"), "ok");
    const std::string logged = qwtest::read_file(log);
    // The file gets what follows the start.
    EXPECT_EQ(logged.find("Logging started to "), std::string::npos) << logged;
    EXPECT_NE(logged.find("2539-008 Logging has already been started to file " + log), std::string::npos) << logged;
    EXPECT_EQ(qwtest::count_of(logged, "Job Sort - Primary:  job owner"), 10) << logged;
    // The pane keeps whole lines, about as many characters as its limit.
    const std::vector<std::string> pane = m.request(std::string("text ") + kMessages);
    std::string text;
    for (const std::string& l : pane) text += l + "\n";
    EXPECT_LE(text.size(), 300u + 80u) << text;
    ASSERT_FALSE(pane.empty());
    EXPECT_EQ(pane[0].find("/"), 2u) << pane[0];  // a time stamp: a line from its start
    // A snapshot of the pane, with a name relative to the start directory.
    EXPECT_EQ(m.one("activate *message_area*Actions_Snapshot"), "ok");
    EXPECT_EQ(m.one("prompt prompt pane.snapshot"), "ok");
    const std::string snap = qwtest::read_file(cluster_->dir() + "/pane.snapshot");
    EXPECT_NE(snap.find("Message logging to " + log + " has stopped."), std::string::npos) << snap;
    EXPECT_EQ(m.one("activate *message_area*Actions_Clear"), "ok");
    EXPECT_TRUE(m.request(std::string("text ") + kMessages).empty());
}

TEST_F(MonitorTest, AccountingReportFormRunsQwsummaryWithItsFields) {
    Monitor m(*cluster_, xvfb_->display(), {"-debug"});
    EXPECT_EQ(m.one("idle"), "idle");
    // The trace of the command line, through the debug menu.
    EXPECT_EQ(m.one("activate *message_area*Debug2_D_FULLDEBUG"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Admin_Report"), "ok");
    EXPECT_EQ(m.one("label @reporter/*options_form.User.User"), "User ID");
    EXPECT_EQ(m.one("settext @reporter/*options_form.User.input alice"), "ok");
    EXPECT_EQ(m.one("toggle @reporter/*radioform*Long"), "ok");
    EXPECT_EQ(m.one("activate @reporter/*OK"), "ok");
    // The form's fields make qwsummary's command line, which runs to its end.
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "Setting debug flag") && holds(v, "The command to be called is qwsummary -l     -u alice ") &&
               holds(v, "exited with status");
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, ReducedVariantHasTheSmallerTables) {
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_SO_DRIVER);
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    struct Entry {
        const char* widget;
        const char* exists;
    } entries[] = {{"*job_status*Actions_Cancel", "1"},       {"*job_status*Actions_Hold", "0"},
                   {"*job_status*Actions_Details", "1"},      {"*job_status*menubar.Admin", "0"},
                   {"*job_status*File_Reservations", "0"},    {"*machine_status*menubar.Actions", "0"},
                   {"*machine_status*menubar.Admin", "0"},    {"*machine_status*Help_Select", "1"},
                   {"*machine_status*Help_Actions", "0"},     {"*job_status*Help_Admin", "0"}};
    for (const Entry& e : entries) EXPECT_EQ(m.one(std::string("exists ") + e.widget), e.exists) << e.widget;
}

// The job builder filled through the driver: a two-step job saved, read
// back, submitted, and run in order.
TEST_F(MonitorTest, JobBuilderSavesRestoresAndSubmitsATwoStepJob) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string order = cluster_->path("order.txt");
    const std::string script = cluster_->write("append.sh", "#!/bin/sh\necho \"$1\" >> " + order + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    ASSERT_EQ(m.one("exists @builder"), "1");
    struct Field {
        const char* widget;
        std::string value;
    };
    auto fill = [&](const std::vector<Field>& fields) {
        for (const Field& f : fields) EXPECT_EQ(m.one(std::string("settext ") + f.widget + " " + f.value), "ok") << f.widget;
    };
    fill({{"@builder/*Executable*input", script},
          {"@builder/*Arguments*input", "one"},
          {"@builder/*Class*input", "small"},
          {"@builder/*StepName*input", "one"},
          {"@builder/*Priority*input", "150"},
          {"@limits/*wall_clock_limit*input", "00:05:00"}});
    EXPECT_EQ(m.one("shot @builder " + shots_dir(*cluster_) + "/monitor-builder.png"), "ok");
    EXPECT_EQ(m.one("activate @builder/*Edit_Add"), "ok");
    EXPECT_EQ(m.one("text @builder/*Executable*input"), "") << "a new step starts empty";
    fill({{"@builder/*Executable*input", script},
          {"@builder/*Arguments*input", "two"},
          {"@builder/*Class*input", "small"},
          {"@builder/*StepName*input", "two"},
          {"@builder/*Depend*input", "(one == 0)"}});
    // A refused value: the check's message, the value kept out.
    EXPECT_EQ(m.one("settext @nodes/*task_geometry*input {(0,2)}"), "ok");
    EXPECT_EQ(m.one("activate @nodes/*task_geometry*input"), "ok");
    EXPECT_EQ(m.one("label @nodes/*error*Message"),
              "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete.");
    EXPECT_EQ(m.one("answer @nodes/*error yes"), "ok");
    EXPECT_EQ(m.one("settext @nodes/*task_geometry*input"), "ok");

    const std::string saved = cluster_->path("built.cmd");
    EXPECT_EQ(m.one("activate @builder/*Save"), "ok");
    EXPECT_EQ(m.one("prompt @builder/*prompt " + saved), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages,
                           [&](const std::vector<std::string>& v) { return holds(v, "File " + saved + " was written."); }));
    EXPECT_TRUE(holds(m.request(std::string("text ") + kMessages),
                      "2539-069 The maximum value for user priority, 100, is used instead of 150"));
    char real[4096];
    ASSERT_NE(::realpath(cluster_->dir().c_str(), real), nullptr);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string user = ::getpwuid(::getuid())->pw_name;
    EXPECT_EQ(qwtest::read_file(saved),
              "#!/bin/ksh\n"
              "# @ job_type = serial\n"
              "# @ executable = " + script + "\n"
              "# @ arguments = one\n"
              "# @ input = /dev/null\n# @ output = /dev/null\n# @ error = /dev/null\n"
              "# @ initialdir = " + std::string(real) + "\n"
              "# @ notify_user = " + user + "@" + host + "\n"
              "# @ user_priority = 100\n"
              "# @ class = small\n"
              "# @ step_name = one\n"
              "# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n"
              "# @ wall_clock_limit = 00:05:00\n"
              "# @ queue\n\n"
              "# @ job_type = serial\n"
              "# @ executable = " + script + "\n"
              "# @ arguments = two\n"
              "# @ class = small\n"
              "# @ step_name = two\n"
              "# @ dependency = (one == 0)\n"
              "# @ notification = complete\n# @ checkpoint = no\n# @ restart = no\n# @ coschedule = no \n"
              "# @ queue\n\n\n");

    // A new job, then the saved one read back: every field returns.
    EXPECT_EQ(m.one("activate @builder/*Tools_Start_New"), "ok");
    EXPECT_EQ(m.one("answer @builder/*warning yes"), "ok");
    EXPECT_EQ(m.one("text @builder/*Executable*input"), "");
    EXPECT_EQ(m.one("activate @builder/*Tools_Restore"), "ok");
    EXPECT_EQ(m.one("prompt @builder/*prompt " + saved), "ok");
    EXPECT_EQ(m.one("text @builder/*Executable*input"), script);
    EXPECT_EQ(m.one("text @builder/*Arguments*input"), "one");
    EXPECT_EQ(m.one("text @builder/*Priority*input"), "100");
    EXPECT_EQ(m.one("text @limits/*wall_clock_limit*input"), "00:05:00");
    EXPECT_EQ(m.one("activate @builder/*Edit_Next"), "ok");
    EXPECT_EQ(m.one("text @builder/*Arguments*input"), "two");
    EXPECT_EQ(m.one("text @builder/*Depend*input"), "(one == 0)");
    EXPECT_EQ(m.one("text @limits/*wall_clock_limit*input"), "");
    EXPECT_EQ(m.one("activate @builder/*Edit_Next"), "ok");
    EXPECT_EQ(m.one("label @builder/*error*Message"), "This is the last step");
    EXPECT_EQ(m.one("answer @builder/*error yes"), "ok");

    // Submitted: both steps run, the second after the first; the
    // temporary file is gone once qwsubmit has ended.
    const std::string before = run_shell("ls /tmp/CON*.cmd 2>/dev/null | wc -l").out;
    EXPECT_EQ(m.one("activate @builder/*Submit"), "ok");
    EXPECT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(order) == "one\ntwo\n"; }, kWaitMs, 100))
        << qwtest::read_file(order) << "\n" << m.joined(std::string("text ") + kMessages) << cluster_->command("qwq").out;
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(run_shell("ls /tmp/CON*.cmd 2>/dev/null | wc -l").out, before);
    EXPECT_TRUE(qwtest::poll_until([&] { return cluster_->steps().size() == 3; }, kWaitMs, 100))
        << cluster_->command("qwq").out;
}

// A new step of the builder is in the first class of the user's stanza; the
// demo's own "default" user stanza names none, and the field is empty.
TEST_F(MonitorTest, JobBuilderStartsInTheFirstClassOfTheUsersStanza) {
    {
        Monitor m(*cluster_, xvfb_->display());
        EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
        ASSERT_EQ(m.one("exists @builder"), "1");
        EXPECT_EQ(m.one("text @builder/*Class*input"), "");
    }
    const std::string user = ::getpwuid(::getuid())->pw_name;
    const std::string admin = cluster_->write(
        "classes.admin", qwtest::read_file(cluster_->dir() + "/etc/Qwrt_admin") + "\n" + user +
                             ": type = user\n\tdefault_class = large small\n");
    const std::string config =
        cluster_->write("classes.config", qwtest::read_file(cluster_->config()) + "\nADMIN_FILE = " + admin + "\n");
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config);
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    ASSERT_EQ(m.one("exists @builder"), "1");
    EXPECT_EQ(m.one("text @builder/*Class*input"), "large");
}

// The builder's dialogs: the eight buttons, the network forms and their
// adapter check, the torus and affinity settings, the custom geometry, the
// class list and the cluster files, read back through the toolkit.
TEST_F(MonitorTest, JobBuilderDialogsHoldTheLessCommonFields) {
    Monitor m(*cluster_, xvfb_->display());
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    ASSERT_EQ(m.one("exists @builder"), "1");
    const std::string buttons = m.joined("tree @builder/*fr3");
    EXPECT_EQ(buttons, "fr3\n  Nodes\n  Network\n  Requirements\n  Resources\n  Preferences\n  Limits\n  Ckpt\n  Vexmesh\n");
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Network"), "0") << "a serial step has no network";
    EXPECT_EQ(m.one("label @builder/*fr3.Resources"), "No Resources");
    EXPECT_EQ(m.one("label @requirements/*Req_Pool_Choice"), "No Choices");

    // Network: a parallel step; the share-windows box, then an empty
    // adapter box refused at the push.
    EXPECT_EQ(m.one("toggle @builder/*JobType_Parallel"), "ok");
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Network"), "1");
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Vexmesh"), "0");
    EXPECT_EQ(m.one("activate @builder/*fr3.Network"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPICB"), "0");
    EXPECT_EQ(m.one("toggle @network/*MPICK.button_0"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPICB"), "1");
    EXPECT_EQ(m.joined("items @network/*MPICB*List"), "localhost-lo\n");
    EXPECT_EQ(m.one("label @network/*MPICBlabel"), "Adapter/Network");
    EXPECT_EQ(m.one("toggle @network/*MPICKmpi_rdmx.button_0"), "ok");
    EXPECT_EQ(m.one("label @network/*MPICK.button_0"), "MPI_RDMX");
    EXPECT_EQ(m.one("sensitive @network/*RDMX"), "0");
    EXPECT_EQ(m.one("activate @builder/*Tools_View_Job"), "ok");
    EXPECT_EQ(m.one("label @network/*error*Message"),
              "You must select or enter a value for the Adapter/Network Selection Box.");
    EXPECT_EQ(m.one("answer @network/*error yes"), "ok");
    EXPECT_EQ(m.one("settext @network/*MPICB*Text localhost-lo"), "ok");
    EXPECT_EQ(m.one("toggle @network/*MPI_US"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPI_Level"), "1") << "a level for the US mode";
    EXPECT_EQ(m.one("toggle @network/*MPI_IP"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPI_Level"), "0");

    // Custom geometry of three nodes.
    EXPECT_EQ(m.one("toggle @nodes/*NodeModel_TaskGeom"), "ok");
    EXPECT_EQ(m.one("activate @nodes/*Create_Geometry"), "ok");
    EXPECT_EQ(m.one("prompt @nodes/*prompt 3"), "ok");
    ASSERT_EQ(m.one("exists @tgeometry"), "1");
    EXPECT_EQ(m.one("settext @tgeometry/*Node%201*input 0,2"), "ok");
    EXPECT_EQ(m.one("settext @tgeometry/*Node%202*input 3"), "ok");
    EXPECT_EQ(m.one("activate @tgeometry/*Save"), "ok");
    EXPECT_EQ(m.one("label @tgeometry/*error*Message"), "2539-163 A task ID is needed for Node 3.");
    EXPECT_EQ(m.one("answer @tgeometry/*error yes"), "ok");
    EXPECT_EQ(m.one("settext @tgeometry/*Node%203*input 1"), "ok");
    EXPECT_EQ(m.one("activate @tgeometry/*Save"), "ok");
    EXPECT_EQ(m.one("text @nodes/*task_geometry*input"), "{(0,2)(3)(1)}");

    // The class list from qwclass, and the chosen class in its field.
    EXPECT_EQ(m.one("activate @builder/*Class_Choice"), "ok");
    EXPECT_EQ(m.joined("items @builder/*class_select*ItemsList"), "small\nlarge\n") << "as qwclass -l lists them";
    EXPECT_EQ(m.one("prompt @builder/*class_select large"), "ok");
    EXPECT_EQ(m.one("text @builder/*Class*input"), "large");

    // Cluster input files: a half-filled row is refused, then two rows
    // with gaps are kept and shown compacted.
    EXPECT_EQ(m.one("activate @builder/*Cluster_Input"), "ok");
    ASSERT_EQ(m.one("exists @clinfile"), "1");
    for (const char* f : {"settext @clinfile/*l2 /local/a", "settext @clinfile/*r2 /remote/a",
                          "settext @clinfile/*r4 /remote/b"})
        EXPECT_EQ(m.one(f), "ok");
    EXPECT_EQ(m.one("activate @clinfile/*Close"), "ok");
    EXPECT_EQ(m.one("label @clinfile/*error*Message"),
              "2539-128 Full path names for both local and remote files must be specified for Cluster input file or "
              "Cluster output file.");
    EXPECT_EQ(m.one("answer @clinfile/*error yes"), "ok");
    EXPECT_EQ(m.one("settext @clinfile/*l4 /local/b"), "ok");
    EXPECT_EQ(m.one("activate @clinfile/*Close"), "ok");
    EXPECT_EQ(m.one("text @builder/*ClusterInput*input"), "/local/a,/remote/a");
    EXPECT_EQ(m.one("activate @builder/*Cluster_Input"), "ok");
    EXPECT_EQ(m.one("text @clinfile/*l2"), "/local/b");
    EXPECT_EQ(m.one("text @clinfile/*r4"), "");

    // Affinity options follow the rset choice; the torus dialog follows
    // the torus job type and its request kind.
    EXPECT_EQ(m.one("sensitive @builder/*MCMopts_Choice"), "0");
    EXPECT_EQ(m.one("settext @builder/*Rset*Text rset_mcm_affinity"), "ok");
    EXPECT_EQ(m.one("activate @builder/*Tools_View_Job"), "ok");
    EXPECT_EQ(m.one("sensitive @builder/*MCMopts_Choice"), "1");
    EXPECT_EQ(m.one("activate @builder/*MCMopts_Choice"), "ok");
    EXPECT_EQ(m.one("exists @mcmopts/*MCM_SNI_PREF"), "1");
    EXPECT_EQ(m.one("toggle @builder/*JobType_Vexmesh"), "ok");
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Vexmesh"), "1");
    EXPECT_EQ(m.one("activate @builder/*fr3.Vexmesh"), "ok");
    EXPECT_EQ(m.one("sensitive @vx/*VX_Size"), "0");
    EXPECT_EQ(m.one("toggle @vx/*VX_BySize"), "ok");
    EXPECT_EQ(m.one("sensitive @vx/*VX_Size"), "1");
    EXPECT_EQ(m.one("sensitive @vx/*VX_Shape"), "0");
    EXPECT_EQ(m.one("toggle @vx/*VX_ByShape"), "ok");
    EXPECT_EQ(m.one("settext @vx/*VX_Shape*input 4x4"), "ok");
    EXPECT_EQ(m.one("activate @vx/*VX_Shape*input"), "ok");
    EXPECT_EQ(m.one("label @vx/*error*Message"), "2539-117 The Vexmesh Shape, 4x4, is not valid.");
    EXPECT_EQ(m.one("answer @vx/*error yes"), "ok");

    // The dialogs are paned: fields above, the action area below; Save asks
    // for its file in a file-selection prompt.
    EXPECT_EQ(m.joined("tree @vx/*pane.action_area"), "action_area\n  Close\n  Help\n");
    EXPECT_EQ(m.one("exists @network/*pane.work_area.mpifrm.MPI"), "1");
    EXPECT_EQ(m.one("activate @builder/*Save"), "ok");
    EXPECT_EQ(m.one("exists @builder/*prompt*FilterText"), "1");
}

// Bind to Reservation offers the reservations qwqres lists, refuses an
// identifier that is none of them, and binds the selected step with qwbind.
TEST_F(MonitorTest, BindOffersTheReservationsAndRunsQwbind) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    std::time_t t = std::time(nullptr) + 60 * 30;
    std::tm tm{};
    localtime_r(&t, &tm);
    char start[32];
    std::strftime(start, sizeof start, "%m/%d/%Y %H:%M", &tm);
    const ShellRun made = cluster_->command("qwmkres -t '" + std::string(start) + "' -d 30 -n 1");
    const std::string head = "The reservation ";
    const size_t at = made.out.find(head);
    ASSERT_NE(at, std::string::npos) << made.out;
    const std::string id = made.out.substr(at + head.size(), made.out.find(' ', at + head.size()) - at - head.size());
    const std::string step = cluster_->steps()[0][0];
    const int pos = position_of(m.request(std::string("items ") + kJobs), step);
    ASSERT_GT(pos, 0);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(pos)), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_Bind"), "ok");
    ASSERT_TRUE(m.wait_for("exists *Res_ID_selection", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    EXPECT_EQ(m.joined("items *Res_ID_selection*ItemsList"), id.substr(0, 24) + "\n");
    EXPECT_EQ(m.one("prompt Res_ID_selection no.such.reservation"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "2539-122 The value entered does not match an existing reservation ID.");
    }));
    EXPECT_EQ(m.one("activate *job_status*Actions_Bind"), "ok");
    ASSERT_TRUE(m.wait_for("exists *Res_ID_selection", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    EXPECT_EQ(m.one("prompt Res_ID_selection " + id), "ok");
    EXPECT_TRUE(qwtest::poll_until([&] { return cluster_->command("qwq -l " + step).out.find("Reservation ID: " + id) != std::string::npos; },
                                   kWaitMs, 100))
        << m.joined(std::string("text ") + kMessages) << cluster_->command("qwq -l " + step).out;
    cluster_->command("qwbind -r " + step);
    cluster_->command("qwrmres -R " + id);
}

TEST(MonitorStart, WithoutADisplayItSaysSoAndEnds) {
    qwtest::ScratchTree tree("qw_monitor_nodisplay");
    const ShellRun r = run_shell("env -u DISPLAY " + std::string(QW_XQWRT_PATH) + " < /dev/null");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Can't open display"), std::string::npos) << r.out;
    // -v needs no display, and a stray word is refused with the usage.
    const ShellRun v = run_shell("env -u DISPLAY " + std::string(QW_XQWRT_PATH) + " -v");
    EXPECT_EQ(v.rc, 0) << v.out;
    EXPECT_EQ(v.out.rfind("xqwrt ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("  170\n"), std::string::npos) << v.out;
}

}  // namespace
