// The monitor in a multicluster of two demo clusters on this host, east
// (the local one of the monitor) and west, which share their cluster key:
// -X starts a monitor against the other cluster and an unknown name is
// refused; without -X the launch dialog offers the other cluster and starts
// a monitor for it; Move sends a waiting job to the other cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MonitorHarness.h"

namespace {

using namespace monitortest;
using qwtest::run_shell;
using qwtest::ShellRun;

const char* const kJobs = "*job_status*list";
const char* const kMessages = "*message_area*text";

class MonitorMulticlusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        if (::geteuid() != 0) return;
        xvfb_ = new Xvfb;
        // Each cluster names the other's scheduling daemon, so both ports
        // are known before either starts.
        const int east_port = qwtest::free_port();
        int west_port = qwtest::free_port();
        while (west_port == east_port) west_port = qwtest::free_port();
        east_ = new Cluster("SCHEDD_STREAM_PORT = " + std::to_string(east_port) +
                            "\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" + std::to_string(west_port) +
                            "\n");
        west_ = new Cluster("SCHEDD_STREAM_PORT = " + std::to_string(west_port) +
                                "\nCLUSTER_NAME = west\nMULTICLUSTER_LIST = east@localhost:" +
                                std::to_string(east_port) + "\n",
                            east_->key());
    }
    static void TearDownTestSuite() {
        delete west_;
        delete east_;
        delete xvfb_;
        west_ = east_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "moving jobs between the clusters takes their administrator, root";
        if (xvfb_->display().empty() && run_shell("command -v Xvfb").rc != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(east_->started());
        ASSERT_TRUE(west_->started());
    }
    // The launch dialog opens after the first refresh of a monitor started
    // without -X; Cancel closes it.
    static void close_launch_dialog(Monitor& m) {
        ASSERT_TRUE(m.wait_for("viewable *launch", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
        EXPECT_EQ(m.one("activate *launch*Cancel"), "ok");
        ASSERT_TRUE(m.wait_for("viewable *launch", [](const std::vector<std::string>& v) { return v != std::vector<std::string>{"1"}; }));
    }
    // The job lines of qwq -l of a cluster that name the job.
    static bool lists_job_named(const Cluster& c, const std::string& name) {
        return c.command("qwq -l").out.find("Job Name: " + name + "\n") != std::string::npos;
    }
    static Xvfb* xvfb_;
    static Cluster *east_, *west_;
};
Xvfb* MonitorMulticlusterTest::xvfb_ = nullptr;
Cluster* MonitorMulticlusterTest::east_ = nullptr;
Cluster* MonitorMulticlusterTest::west_ = nullptr;

// -X West (any case) starts the monitor on west: its title names both
// clusters as configured, the list is west's, no launch dialog opens, and
// Move is not offered.  A name that is not a cluster of the multicluster,
// or any name without a multicluster, ends the monitor with 2539-112.
TEST_F(MonitorMulticlusterTest, XStartsAgainstTheChosenClusterAndAnUnknownNameIsRefused) {
    const std::string file = west_->write(
        "jobs/westonly.cmd", "# @ job_name = westonly\n# @ class = small\n# @ executable = /bin/true\n"
                             "# @ requirements = (Memory > 999999999)\n# @ queue\n");
    const ShellRun s = west_->command("qwsubmit " + file);
    ASSERT_EQ(s.rc, 0) << s.out;
    {
        // The job name column shows which cluster's jobs the list holds.
        Monitor m(*east_, xvfb_->display(), {"-X", "West", "-xrm", "*job_name_len: 12"});
        EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) {
            return holds(v, "westonly");
        })) << m.joined(std::string("items ") + kJobs) << m.joined(std::string("text ") + kMessages);
        EXPECT_EQ(m.one("title toplevel").rfind("east->west: ", 0), 0u) << m.one("title toplevel");
        EXPECT_EQ(m.one("exists *launch"), "0");
        EXPECT_EQ(m.one("sensitive *job_status*Admin_MoveJob"), "0");
        EXPECT_EQ(m.one("sensitive *job_status*Admin_Favor_User"), "0");
    }

    // Sets a configuration copy of east's without its multicluster lines.
    const std::string single = east_->write(
        "single.conf", run_shell("grep -v -e '^CLUSTER_NAME' -e '^MULTICLUSTER_LIST' " + east_->config()).out);
    struct Refused {
        std::string config, cluster;
    };
    const Refused cases[] = {{east_->config(), "nowhere"}, {east_->config(), "eastwest"}, {single, "west"}};
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.config + " -X " + c.cluster);
        const ShellRun r = run_shell("DISPLAY=" + xvfb_->display() + " QWRT_CONFIG=" + c.config + " PATH=" +
                                     east_->commands() + ":/usr/bin:/bin " + QW_XQWRT_PATH + " -X " + c.cluster +
                                     " < /dev/null 2>&1");
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("2539-112 " + c.cluster + " is not a valid cluster name."), std::string::npos) << r.out;
    }
}

// Without -X the launch dialog lists the other cluster (the local one's
// toggle is not shown); Start runs a monitor of the same program for each
// checked cluster with -X, the arguments this one had and a place beside
// it.  xqwrt_so names itself in the dialog and starts xqwrt_so.
TEST_F(MonitorMulticlusterTest, LaunchDialogListsTheOtherClusterAndStartsAMonitorForIt) {
    // The programs the dialog starts are found on PATH: each records its
    // arguments and its process id, then becomes the real program.
    const std::string bin = east_->path("launchbin");
    ::mkdir(bin.c_str(), 0755);
    struct Variant {
        const char* driver;
        const char* program;
        const char* real;
        const char* title;
        const char* label;
    };
    const Variant variants[] = {
        {QW_MONITOR_DRIVER, "xqwrt", QW_XQWRT_PATH, "Start xqwrt for remote clusters",
         "Start xqwrt for the checked clusters"},
        {QW_MONITOR_SO_DRIVER, "xqwrt_so", QW_XQWRT_SO_PATH, "Start xqwrt_so for remote clusters",
         "Start xqwrt_so for the checked clusters"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.program);
        const std::string args = bin + "/" + v.program + ".args", pidfile = bin + "/" + v.program + ".pid";
        east_->write("launchbin/" + std::string(v.program),
                     "#!/bin/sh\necho $$ > " + pidfile + ".new && mv " + pidfile + ".new " + pidfile +
                         "\nprintf '%s\\n' \"$@\" > " + args + ".new && mv " + args + ".new " + args + "\nexec " +
                         v.real + " \"$@\"\n");
        ::chmod((bin + "/" + v.program).c_str(), 0755);
        Monitor m(*east_, xvfb_->display(), {"-job_sort", "time"}, v.driver, std::string(),
                  {"PATH=" + bin + ":" + east_->commands() + ":/usr/bin:/bin"});
        ASSERT_TRUE(m.wait_for("viewable *launch", [](const std::vector<std::string>& r) { return r == std::vector<std::string>{"1"}; }));
        EXPECT_EQ(m.one("title *launch"), v.title);
        EXPECT_EQ(m.one("label *launch*launch_label"), v.label);
        EXPECT_EQ(m.one("viewable *launch*launch_box.west"), "1");
        EXPECT_EQ(m.one("exists *launch*launch_box.east"), "1");
        EXPECT_EQ(m.one("viewable *launch*launch_box.east"), "0");
        if (std::string(v.program) == "xqwrt") {
            EXPECT_EQ(m.one("shot *launch " + shots_dir(*east_) + "/monitor-launch.png"), "ok");
        }
        EXPECT_EQ(m.one("toggle *launch*launch_box.west"), "ok");
        EXPECT_EQ(m.one("activate *launch*Start"), "ok");
        // The wrapper writes its pid, then its arguments: wait for both.
        ASSERT_TRUE(qwtest::poll_until(
            [&] { return !qwtest::read_file(pidfile).empty() && !qwtest::read_file(args).empty(); }, kWaitMs, 50))
            << m.joined(std::string("text ") + kMessages);
        const std::string pid = first_word(qwtest::read_file(pidfile));
        const std::string got = qwtest::read_file(args);
        EXPECT_EQ(got.rfind("-X\nwest\n-job_sort\ntime\n-geometry\n", 0), 0u) << got;
        EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& t) {
            return holds(t, std::string("Launching ") + v.program + " for cluster west.");
        }));
        EXPECT_EQ(m.one("viewable *launch"), "0");
        // The started monitor opens its window on west (its title names
        // both clusters); then it is stopped.
        if (run_shell("command -v xwininfo").rc == 0) {
            EXPECT_TRUE(qwtest::poll_until([&] {
                return run_shell("DISPLAY=" + xvfb_->display() + " xwininfo -root -tree | grep -q 'east->west: '").rc == 0;
            }, kWaitMs, 100)) << m.joined(std::string("text ") + kMessages);
        }
        ASSERT_FALSE(pid.empty());
        ::kill(std::stoi(pid), SIGTERM);
        EXPECT_TRUE(qwtest::poll_until([&] { return ::kill(std::stoi(pid), 0) != 0; }, kWaitMs, 50));
    }
}

// Move offers every cluster but the local one and moves the selected
// waiting job there with qwmovejob: it leaves east's list and west lists
// it.  Without a selection it says so and offers nothing.
TEST_F(MonitorMulticlusterTest, MoveSendsTheSelectedWaitingJobToTheChosenCluster) {
    const std::string file = east_->write(
        "jobs/tomove.cmd", "# @ job_name = tomove\n# @ class = small\n# @ executable = /bin/true\n"
                           "# @ requirements = (Memory > 999999999)\n# @ queue\n");
    const ShellRun s = east_->command("qwsubmit " + file);
    ASSERT_EQ(s.rc, 0) << s.out;
    ASSERT_TRUE(qwtest::poll_until([&] { return lists_job_named(*east_, "tomove"); }, kWaitMs, 100));
    std::string id;
    for (const auto& w : east_->steps())
        if (east_->command("qwq -l " + w[0]).out.find("Job Name: tomove\n") != std::string::npos) id = w[0];
    ASSERT_FALSE(id.empty()) << east_->command("qwq").out;

    Monitor m(*east_, xvfb_->display());
    close_launch_dialog(m);
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 4; }));
    EXPECT_EQ(m.one("sensitive *job_status*Admin_MoveJob"), "1");
    EXPECT_EQ(m.one(std::string("select ") + kJobs), "ok");
    EXPECT_EQ(m.one("activate *job_status*Admin_MoveJob"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "2539-009 No jobs are selected.");
    }));
    EXPECT_EQ(m.one("exists *cluster_select"), "0");

    int pos = 0;
    const std::vector<std::string> items = m.request(std::string("items ") + kJobs);
    const std::string job = id.substr(0, id.rfind('.') + 1);
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].compare(0, job.size(), job) == 0) pos = static_cast<int>(i) + 1;
    ASSERT_GT(pos, 0);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(pos)), "ok");
    EXPECT_EQ(m.one("activate *job_status*Admin_MoveJob"), "ok");
    ASSERT_TRUE(m.wait_for("viewable *cluster_select", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    EXPECT_EQ(m.one("title *cluster_select"), "Move Job to Another Cluster");
    EXPECT_EQ(m.joined("items *cluster_select*ItemsList"), "west\n");
    EXPECT_EQ(m.one("select *cluster_select*ItemsList 1"), "ok");
    EXPECT_EQ(m.one("shot *cluster_select " + shots_dir(*east_) + "/monitor-move.png"), "ok");
    EXPECT_EQ(m.one("prompt cluster_select west"), "ok");
    EXPECT_TRUE(qwtest::poll_until([&] { return lists_job_named(*west_, "tomove"); }, kWaitMs, 200))
        << m.joined(std::string("text ") + kMessages) << west_->command("qwq").out;
    EXPECT_FALSE(lists_job_named(*east_, "tomove")) << east_->command("qwq -l").out;
    // The list refreshes by itself without the job.
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }))
        << m.joined(std::string("items ") + kJobs);
}

// The builder's cluster chooser offers the clusters of the multicluster and
// "any"; the choice relabels the builder's Submit button.
TEST_F(MonitorMulticlusterTest, BuilderChooserOffersTheClustersAndAny) {
    Monitor m(*east_, xvfb_->display());
    close_launch_dialog(m);
    EXPECT_EQ(m.one("activate *job_status*File_Build_Job"), "ok");
    ASSERT_TRUE(m.wait_for("viewable @builder", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    EXPECT_EQ(m.one("activate @builder/*Tools_Set_Cluster"), "ok");
    ASSERT_TRUE(m.wait_for("exists @builder/*cluster_select_box", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    const std::string tree = m.joined("tree @builder/*cluster_select_box");
    EXPECT_NE(tree.find("  east\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("  west\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("  any\n"), std::string::npos) << tree;
    EXPECT_EQ(m.one("toggle @builder/*cluster_select_box.west"), "ok");
    EXPECT_EQ(m.one("press @builder/*launch ok"), "ok");
    EXPECT_TRUE(m.wait_for("label @builder/*action_area.Submit", [](const std::vector<std::string>& v) {
        return holds(v, "Submit to") && holds(v, "west");
    })) << m.joined("label @builder/*action_area.Submit");
}

}  // namespace
