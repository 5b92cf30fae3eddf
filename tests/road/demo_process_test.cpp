// The demo as make demo runs it: a one-machine cluster from the sample
// configuration started with qwctl start, the sample jobs of etc/jobs run
// to their end (one cancelled), and the cluster stopped again; and the
// form that leaves the cluster running for the user.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "../support/ShellRun.h"

namespace {

using qwtest::count_of;

using qwtest::processes_with;
using qwtest::run_shell;
using qwtest::ShellRun;

// The demo's directory and a configuration of ports of its own.
class Demo {
public:
    // extra: configuration lines after the ports.
    explicit Demo(const std::string& extra = std::string()) : tree_("qw_demo", {"run"}) {
        std::string lines;
        for (const char* k : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "STARTD_STREAM_PORT",
                              "STARTD_DGRAM_PORT", "SCHEDD_STREAM_PORT", "MASTER_STREAM_PORT"}) {
            int port = qwtest::free_port();
            while (used_.find(" " + std::to_string(port) + " ") != std::string::npos) port = qwtest::free_port();
            used_ += " " + std::to_string(port) + " ";
            lines += std::string(k) + " = " + std::to_string(port) + "\n";
        }
        ports_ = tree_.write("ports.conf", lines + extra);
    }
    ~Demo() {
        // Whatever the demo left running is stopped.
        if (processes_with(dir()) > 0) {
            run_shell("QWRT_CONFIG=" + dir() + "/etc/Qwrt_config " + dir() + "/bin/qwctl stop");
            qwtest::poll_until([&] { return processes_with(dir()) == 0; }, 60000, 100);
        }
        // The demo's output and the daemons' logs hold no sanitizer report.
        const std::string reports = qwtest::sanitizer_reports_under(tree_.dir());
        EXPECT_TRUE(reports.empty()) << reports;
    }
    std::string dir() const { return tree_.path("run"); }
    const qwtest::ScratchTree& tree() const { return tree_; }
    // The demo's output goes to a file: the daemons it leaves running
    // inherit the descriptor, and a pipe would stay open while they run.
    ShellRun run(bool keep) const {
        const std::string out = tree_.path("demo.out");
        ShellRun r = run_shell(std::string(keep ? "QW_DEMO_KEEP=1 " : "") + "QW_DEMO_DIR=" + dir() +
                               " QW_DEMO_CONFIG=" + ports_ + " timeout 300 " + QW_SOURCE_DIR + "/scripts/demo.sh " +
                               QW_BUILD_DIR + " > " + out + " 2>&1 < /dev/null");
        r.out = qwtest::read_file(out);
        return r;
    }
    std::string history() const { return qwtest::read_file(dir() + "/spool/history"); }

private:
    qwtest::ScratchTree tree_;
    std::string ports_, used_;
};

// The text of the section "== name" of the demo's output.
std::string section(const std::string& out, const std::string& name) {
    const std::string head = "== " + name + "\n";
    const std::string::size_type a = out.find(head);
    if (a == std::string::npos) return std::string();
    const std::string::size_type b = out.find("\n== ", a + head.size());
    return out.substr(a + head.size(), b == std::string::npos ? std::string::npos : b + 1 - a - head.size());
}

TEST(Demo, RunsTheSampleJobsToTheirEndAndStopsTheCluster) {
    Demo demo;
    const ShellRun r = demo.run(false);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("\" has been submitted."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\" with 3 job steps has been submitted."), std::string::npos) << r.out;
    // qwq, qwstatus and qwclass while the jobs run; the sleeper was running when it
    // was cancelled.
    EXPECT_NE(section(r.out, "qwq, while the sleeper runs").find(" R "), std::string::npos) << r.out;
    EXPECT_NE(section(r.out, "qwstatus").find("Total Machines"), std::string::npos) << r.out;
    EXPECT_NE(section(r.out, "qwclass").find("\nsmall "), std::string::npos) << r.out;
    // Every job's output, the dependent steps' in order.
    EXPECT_EQ(section(r.out, "hello.out").rfind("hello from ", 0), 0u) << r.out;
    EXPECT_EQ(section(r.out, "pipeline.make.out"), "made 10 numbers\n") << r.out;
    EXPECT_EQ(section(r.out, "pipeline.sum.out"), "sum 55\n") << r.out;
    EXPECT_EQ(section(r.out, "pipeline.report.out"), "report: sum 55\n") << r.out;
    EXPECT_EQ(section(r.out, "sleeper.out"), "sleeper starts\n") << r.out;
    EXPECT_EQ(section(r.out, "qwq, once every job has ended"), "qwq: There is currently no job status to report.\n")
        << r.out;
    const std::string history = demo.history();
    EXPECT_EQ(count_of(history, " Completed\n"), 2) << history;
    EXPECT_EQ(count_of(history, " Removed\n"), 1) << history;
    // The cluster is stopped: nothing of it runs any more.
    EXPECT_NE(qwtest::read_file(demo.dir() + "/log/MasterLog").find("Qwrt_master ends."), std::string::npos);
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

TEST(Demo, KeptRunningSaysHowToUseAndStopTheCluster) {
    Demo demo;
    const ShellRun r = demo.run(true);
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string config = demo.dir() + "/etc/Qwrt_config";
    EXPECT_NE(r.out.find("export QWRT_CONFIG=" + config), std::string::npos) << r.out;
    const std::string stop = "QWRT_CONFIG=" + config + " " + demo.dir() + "/bin/qwctl stop";
    EXPECT_NE(r.out.find(stop), std::string::npos) << r.out;
    // The cluster still answers, and the printed command stops it.
    const ShellRun q = run_shell("QWRT_CONFIG=" + config + " " + QW_BUILD_DIR + "/commands/qwq");
    EXPECT_EQ(q.rc, 0) << q.out;
    EXPECT_NE(q.out.find("There is currently no job status to report."), std::string::npos) << q.out;
    EXPECT_GT(processes_with(demo.dir()), 0);
    const ShellRun s = run_shell(stop);
    EXPECT_EQ(s.rc, 0) << s.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

// The two lines a kept demo tells its users to run first, joined by "; ".
std::string printed_exports(const std::string& out) {
    static const std::regex re("\\n *(export (PATH|QWRT_CONFIG)=[^\\n]*)");
    std::string lines;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        lines += (*it)[1].str() + "; ";
    return lines;
}

// A command line run as another user (nobody) with nothing of the test's
// environment: a plain PATH, then the demo's two lines.
std::string as_other_user(const std::string& exports, const std::string& dir, const std::string& line) {
    return "cd " + dir + " && runuser -u nobody -- env -i PATH=/usr/bin:/bin HOME=" + dir + " sh -c " +
           qwtest::shell_quoted(exports + line);
}

// Another user than the one who ran the demo submits, lists and cancels a
// job of their own with nothing but the PATH and QWRT_CONFIG the demo
// printed; their step runs as them and writes its output where they
// submitted it.
TEST(Demo, KeptRunningServesEveryUserOfTheMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a command as another user needs root (runuser)";
    Demo demo;
    ::chmod(demo.tree().dir().c_str(), 0755);
    const ShellRun r = demo.run(true);
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string exports = printed_exports(r.out);
    ASSERT_NE(exports.find("export PATH=" + demo.dir() + "/bin:$PATH; "), std::string::npos) << r.out;
    ASSERT_NE(exports.find("export QWRT_CONFIG=" + demo.dir() + "/etc/Qwrt_config; "), std::string::npos) << r.out;

    // The configuration is everyone's to read; the key and the spool are not.
    struct stat st;
    ASSERT_EQ(::stat((demo.dir() + "/etc/Qwrt_config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((demo.dir() + "/etc/cluster.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((demo.dir() + "/spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The other user's own directory, with two jobs: one that ends by
    // itself and one that the user cancels.
    const std::string home = demo.tree().path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    demo.tree().write("home/quick.cmd",
                      "# @ class = small\n# @ executable = /usr/bin/id\n# @ arguments = -un\n"
                      "# @ output = quick.out\n# @ error = quick.err\n# @ queue\n");
    demo.tree().write("home/long.cmd",
                      "# @ class = small\n# @ executable = /bin/sleep\n# @ arguments = 600\n"
                      "# @ output = long.out\n# @ error = long.err\n# @ queue\n");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const auto run = [&](const std::string& line) { return run_shell(as_other_user(exports, home, line)); };

    const ShellRun quick = run("qwsubmit quick.cmd");
    ASSERT_EQ(quick.rc, 0) << quick.out;
    EXPECT_NE(quick.out.find("\" has been submitted."), std::string::npos) << quick.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(home + "/quick.out") == "nobody\n"; }, 120000, 200))
        << qwtest::read_file(home + "/quick.out") << qwtest::read_file(home + "/quick.err");

    const ShellRun submitted = run("qwsubmit long.cmd");
    ASSERT_EQ(submitted.rc, 0) << submitted.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(submitted.out, m, std::regex("The job \"([^\"]+)\""))) << submitted.out;
    const std::string job = m[1];
    // qwq shows the job as the user's, running once it has started.
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            const ShellRun q = run("qwq");
            return q.rc == 0 && std::regex_search(q.out, std::regex("(^|\n)" + job + "\\.0 +nobody .* R "));
        },
        120000, 250))
        << run("qwq").out;
    const ShellRun cancel = run("qwcancel " + job);
    EXPECT_EQ(cancel.rc, 0) << cancel.out;
    EXPECT_NE(cancel.out.find("qwcancel: Cancel command has been sent to the central manager."), std::string::npos)
        << cancel.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return run("qwq").out.find(job + ".0 ") == std::string::npos; }, 120000, 250))
        << run("qwq").out;

    const ShellRun s = run_shell("QWRT_CONFIG=" + demo.dir() + "/etc/Qwrt_config " + demo.dir() + "/bin/qwctl stop");
    EXPECT_EQ(s.rc, 0) << s.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

// The commands of the README's first job, as they stand there, on a kept
// demo cluster: the README cannot drift from what the system does.
TEST(Demo, TheReadmeFirstJobRunsAsWritten) {
    const std::string readme = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/README.md");
    const std::string::size_type head = readme.find("\n## A first job");
    ASSERT_NE(head, std::string::npos) << "the README has no \"## A first job\" section";
    const std::string::size_type open = readme.find("\n```sh\n", head);
    ASSERT_NE(open, std::string::npos);
    const std::string::size_type close = readme.find("\n```\n", open + 7);
    ASSERT_NE(close, std::string::npos);
    const std::string block = readme.substr(open + 7, close + 1 - (open + 7));
    EXPECT_NE(block.find("qwsubmit"), std::string::npos) << block;

    Demo demo;
    const ShellRun r = demo.run(true);
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string exports = printed_exports(r.out);
    ASSERT_FALSE(exports.empty()) << r.out;
    const std::string work = demo.tree().path("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const std::string script = demo.tree().write("first-job.sh", "set -e\n" + exports + "\n" + block);
    const ShellRun job = run_shell("cd " + work + " && timeout 180 env -i PATH=/usr/bin:/bin HOME=" + work +
                                   " bash " + script + " < /dev/null");
    EXPECT_EQ(job.rc, 0) << block << "\n----\n" << job.out;
    EXPECT_NE(job.out.find("\" has been submitted."), std::string::npos) << job.out;

    const ShellRun s = run_shell("QWRT_CONFIG=" + demo.dir() + "/etc/Qwrt_config " + demo.dir() + "/bin/qwctl stop");
    EXPECT_EQ(s.rc, 0) << s.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

// The programs the README's table names (its first column, the scripts
// aside).
std::vector<std::string> readme_programs() {
    const std::string readme = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/README.md");
    const std::string::size_type head = readme.find("\n## The programs");
    std::vector<std::string> out;
    if (head == std::string::npos) return out;
    const std::string::size_type end = readme.find("\n## ", head + 1);
    std::istringstream lines(readme.substr(head, end == std::string::npos ? std::string::npos : end - head));
    static const std::regex name("`([^`/]+)`");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::string first = line.substr(0, line.find(" |", 2));
        for (auto it = std::sregex_iterator(first.begin(), first.end(), name); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str());
    }
    return out;
}

// Every program a user or an administrator runs is on the PATH the kept
// demo prints.
TEST(Demo, KeptRunningPutsEveryProgramOfTheReadmeOnThePath) {
    const std::vector<std::string> programs = readme_programs();
    ASSERT_GT(programs.size(), 40u);
    Demo demo;
    const ShellRun r = demo.run(true);
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string exports = printed_exports(r.out);
    ASSERT_FALSE(exports.empty()) << r.out;
    std::string missing;
    for (const std::string& p : programs) {
        // The monitor is built only where Motif is installed.
        if (p.rfind("xqwrt", 0) == 0 && ::access((std::string(QW_BUILD_DIR) + "/qwrt_monitor/xqwrt").c_str(), X_OK) != 0)
            continue;
        const ShellRun w = run_shell("env -i PATH=/usr/bin:/bin sh -c " +
                                     qwtest::shell_quoted(exports + "command -v " + p));
        if (w.rc != 0 || w.out.find(demo.dir() + "/bin/" + p + "\n") == std::string::npos) missing += " " + p;
    }
    EXPECT_EQ(missing, "") << "not on the printed PATH";
    const ShellRun s = run_shell("QWRT_CONFIG=" + demo.dir() + "/etc/Qwrt_config " + demo.dir() + "/bin/qwctl stop");
    EXPECT_EQ(s.rc, 0) << s.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

// A user who did not start the cluster learns how each of their ended jobs
// ended, with its reason, from qwsummary: a program that does not exist, a
// job they cancelled, a job past its wall-clock limit; the records of the
// other users' jobs (the demo's, root's) are not shown to them.
TEST(Demo, AUserReadsTheirOwnEndedJobsWithTheirReasons) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a command as another user needs root (runuser)";
    // A rejected step is offered again after a second, not two minutes.
    Demo demo("NEGOTIATOR_REJECT_DEFER = 1\n");
    ::chmod(demo.tree().dir().c_str(), 0755);
    const ShellRun r = demo.run(true);
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string exports = printed_exports(r.out);
    const std::string home = demo.tree().path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    demo.tree().write("home/missing.cmd", "# @ class = small\n# @ executable = /no/such/program\n# @ queue\n");
    demo.tree().write("home/long.cmd", "# @ class = small\n# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n");
    demo.tree().write("home/wall.cmd",
                      "# @ class = small\n# @ executable = /bin/sleep\n# @ arguments = 300\n"
                      "# @ wall_clock_limit = 2\n# @ queue\n");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const auto run = [&](const std::string& line) { return run_shell(as_other_user(exports, home, line)); };
    const auto submit = [&](const char* file) {
        const ShellRun s = run(std::string("qwsubmit ") + file);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(s.out, m, std::regex("The job \"([^\"]+)\""))) << s.out;
        return m.empty() ? std::string() : m[1].str();
    };
    const std::string missing = submit("missing.cmd"), wall = submit("wall.cmd"), cancelled = submit("long.cmd");
    ASSERT_FALSE(missing.empty() || wall.empty() || cancelled.empty());
    ASSERT_TRUE(qwtest::poll_until(
        [&] { return std::regex_search(run("qwq").out, std::regex("(^|\n)" + cancelled + "\\.0 .* R ")); }, 120000,
        250))
        << run("qwq").out;
    EXPECT_EQ(run("qwcancel " + cancelled).rc, 0);
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            const std::string h = demo.history();
            return h.find(missing + " ") != std::string::npos && h.find(wall + " ") != std::string::npos &&
                   h.find(cancelled + " ") != std::string::npos;
        },
        240000, 250))
        << demo.history();

    // The long form: each job with how it ended and why.
    const ShellRun l = run("qwsummary -l");
    ASSERT_EQ(l.rc, 0) << l.out;
    const auto step_of = [&](const std::string& job) {
        const std::string::size_type at = l.out.find("---- Step " + job + ".0 ");
        if (at == std::string::npos) return std::string();
        const std::string::size_type next = l.out.find("\n=====", at);
        return l.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    };
    const std::string m = step_of(missing), w = step_of(wall), c = step_of(cancelled);
    EXPECT_NE(m.find("Ended How: not_run"), std::string::npos) << l.out;
    EXPECT_NE(m.find("Reason: "), std::string::npos) << m;
    EXPECT_NE(m.find("/no/such/program"), std::string::npos) << m;
    EXPECT_NE(w.find("Ended How: limit"), std::string::npos) << l.out;
    EXPECT_NE(w.find("wall_clock_limit of 2 seconds exceeded"), std::string::npos) << w;
    EXPECT_NE(c.find("Ended How: removed by nobody"), std::string::npos) << l.out;
    // Only their own jobs: none of root's (the demo's sample jobs).
    const std::string history = demo.history();
    int others = 0;
    for (std::string::size_type at = 0; (at = history.find(" owner=root ", at)) != std::string::npos; ++at) {
        const std::string::size_type line = history.rfind('\n', at);
        const std::string id = history.substr(line == std::string::npos ? 0 : line + 1,
                                              history.find(' ', line == std::string::npos ? 0 : line + 1) -
                                                  (line == std::string::npos ? 0 : line + 1));
        ++others;
        EXPECT_EQ(l.out.find(id + ".0 "), std::string::npos) << id << " is root's\n" << l.out;
    }
    EXPECT_GT(others, 0) << history;
    // The summary counts their three jobs, under their name alone.
    const ShellRun sum = run("qwsummary");
    ASSERT_EQ(sum.rc, 0) << sum.out;
    EXPECT_TRUE(std::regex_search(sum.out, std::regex("\nnobody +3 +3 "))) << sum.out;
    EXPECT_EQ(sum.out.find("\nroot "), std::string::npos) << sum.out;

    const ShellRun s = run_shell("QWRT_CONFIG=" + demo.dir() + "/etc/Qwrt_config " + demo.dir() + "/bin/qwctl stop");
    EXPECT_EQ(s.rc, 0) << s.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(demo.dir()) == 0; }, 60000, 100));
}

// The shell blocks ("```sh") of a page, in order.
std::vector<std::string> shell_blocks(const std::string& page) {
    std::vector<std::string> out;
    for (std::string::size_type at = 0; (at = page.find("\n```sh\n", at)) != std::string::npos;) {
        const std::string::size_type from = at + 7;
        const std::string::size_type close = page.find("\n```\n", from - 1);
        if (close == std::string::npos) break;
        out.push_back(page.substr(from, close + 1 - from));
        at = close + 4;
    }
    return out;
}

// Whether nothing listens on the sample configuration's ports.
bool sample_ports_free() {
    for (int port = 9611; port <= 9616; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // As the daemons bind: a port another one left in TIME-WAIT is free.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(fd);
        if (taken) return false;
    }
    return true;
}

// What make deps would install here.
std::string missing_packages() {
    const std::string makefile = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/Makefile");
    const std::string::size_type at = makefile.find("\nPACKAGES = ");
    if (at == std::string::npos) return "(no PACKAGES in the Makefile)";
    std::istringstream words(makefile.substr(at + 12, makefile.find('\n', at + 1) - at - 12));
    std::string missing;
    for (std::string p; words >> p;)
        if (run_shell("dpkg -s " + p + " > /dev/null").rc != 0) missing += " " + p;
    return missing;
}

// Every shell block of the README and of docs/running.md, run as written
// from the top of the source tree with nothing of the test's environment:
// the README's set-up (make deps, a kept demo) and its first job after the
// two lines the demo printed, then the cluster by hand with make install.
// The pages cannot drift from what the system does.
TEST(Docs, EveryShellBlockOfTheReadmeAndOfRunningRunsAsWritten) {
    if (std::string(QW_BUILD_DIR) != std::string(QW_SOURCE_DIR) + "/build")
        GTEST_SKIP() << "make builds in " << QW_SOURCE_DIR << "/build, and this test runs from another build";
    if (!sample_ports_free()) GTEST_SKIP() << "the sample configuration's ports 9611 to 9616 are in use here";
    const std::string missing = missing_packages();
    if (!missing.empty()) GTEST_SKIP() << "make deps would install" << missing;
    const std::vector<std::string> readme = shell_blocks(qwtest::read_file(std::string(QW_SOURCE_DIR) + "/README.md"));
    const std::vector<std::string> running =
        shell_blocks(qwtest::read_file(std::string(QW_SOURCE_DIR) + "/docs/running.md"));
    ASSERT_EQ(readme.size(), 2u) << "the README's set-up and first job";
    ASSERT_EQ(running.size(), 1u) << "running.md's cluster by hand";
    ASSERT_NE(readme[0].find("make demo"), std::string::npos) << readme[0];
    ASSERT_NE(running[0].find("make install"), std::string::npos) << running[0];

    qwtest::ScratchTree tree("qw_docs", {"home", "work"});
    const std::string clean_env = "env -i PATH=/usr/bin:/bin HOME=" + tree.path("home") + " ";
    // Output to files: the daemons a block leaves running inherit them.
    const auto run_block = [&](const std::string& name, const std::string& dir, const std::string& text) {
        const std::string script = tree.write(name + ".sh", "set -e\n" + text);
        ShellRun r = run_shell("cd " + dir + " && timeout 500 " + clean_env + "bash " + script + " > " +
                               tree.path(name + ".out") + " 2>&1 < /dev/null");
        r.out = qwtest::read_file(tree.path(name + ".out"));
        return r;
    };
    std::string demo_dir;
    const auto stop = [&](const std::string& config, const std::string& dir) {
        if (dir.empty() || processes_with(dir) == 0) return;
        run_shell("QWRT_CONFIG=" + config + " " + dir + "/bin/qwctl stop");
        EXPECT_TRUE(qwtest::poll_until([&] { return processes_with(dir) == 0; }, 60000, 100)) << dir;
    };

    const ShellRun setup = run_block("setup", QW_SOURCE_DIR, readme[0]);
    std::smatch m;
    if (std::regex_search(setup.out, m, std::regex("export QWRT_CONFIG=(/tmp/qwrt-demo\\.[A-Za-z0-9]+)/etc/Qwrt_config")))
        demo_dir = m[1];
    EXPECT_EQ(setup.rc, 0) << setup.out;
    ASSERT_FALSE(demo_dir.empty()) << setup.out;
    const ShellRun first = run_block("first", tree.path("work"), printed_exports(setup.out) + "\n" + readme[1]);
    EXPECT_EQ(first.rc, 0) << first.out;
    EXPECT_NE(first.out.find("my first job ran"), std::string::npos) << first.out;
    stop(demo_dir + "/etc/Qwrt_config", demo_dir);
    run_shell("rm -rf " + demo_dir);

    const ShellRun by_hand = run_block("by_hand", QW_SOURCE_DIR, running[0]);
    EXPECT_EQ(by_hand.rc, 0) << by_hand.out;
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    EXPECT_NE(by_hand.out.find(std::string("\n") + host), std::string::npos) << by_hand.out;
    const std::string prefix = tree.path("home/qwrt");
    stop(prefix + "/etc/Qwrt_config", prefix);
    // Every program is in the one directory.
    for (const char* p : {"Qwrt_master", "Qwrt_negotiator", "Qwrt_schedd", "Qwrt_startd", "Qwrt_starter", "qwuserproxy",
                          "qwsummary", "qwmodify", "qwprio", "qwpreempt", "qwmkres", "qwdbconvert", "qwpurgeschedd"})
        EXPECT_EQ(::access((prefix + "/bin/" + p).c_str(), X_OK), 0) << p;
}

// The README is a newcomer's page: short enough to read in minutes.
TEST(Readme, IsAShortPage) {
    const std::string readme = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/README.md");
    EXPECT_LT(qwtest::count_of(readme, "\n"), 200) << "README.md has grown past 200 lines";
}

}  // namespace
