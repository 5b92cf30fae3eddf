// The demo as make demo runs it: a one-machine cluster from the sample
// configuration started with qwctl start, the sample jobs of etc/jobs run
// to their end (one cancelled), and the cluster stopped again; and the
// form that leaves the cluster running for the user.
#include <gtest/gtest.h>

#include <string>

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
    Demo() : tree_("qw_demo", {"run"}) {
        std::string lines;
        for (const char* k : {"NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT", "STARTD_STREAM_PORT",
                              "STARTD_DGRAM_PORT", "SCHEDD_STREAM_PORT", "MASTER_STREAM_PORT"}) {
            int port = qwtest::free_port();
            while (used_.find(" " + std::to_string(port) + " ") != std::string::npos) port = qwtest::free_port();
            used_ += " " + std::to_string(port) + " ";
            lines += std::string(k) + " = " + std::to_string(port) + "\n";
        }
        ports_ = tree_.write("ports.conf", lines);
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
    // qwq and qwstatus while the jobs run; the sleeper was running when it
    // was cancelled.
    EXPECT_NE(section(r.out, "qwq, while the sleeper runs").find(" R "), std::string::npos) << r.out;
    EXPECT_NE(section(r.out, "qwstatus").find("Total Machines"), std::string::npos) << r.out;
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

}  // namespace
