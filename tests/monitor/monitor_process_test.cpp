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

#include "MonitorHarness.h"

namespace {

using namespace monitortest;
using qwtest::run_shell;
using qwtest::ShellRun;

// The X server and the cluster are started once and shared by the tests through the static
// pointers, while the tests start monitors of their own. What a test does to the cluster is
// therefore seen by the tests after it: they expect three queued steps and a machine that runs
// jobs. A test that changes this has to put it back, as the hold and release, drain and resume,
// and reservation tests do.
class MonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A monitor that has ended must fail the test, not end it.
        ::signal(SIGPIPE, SIG_IGN);
        // The display is made before the cluster, and TearDownTestSuite deletes them in the
        // opposite order. Both are plain pointers, so the deletes there are what ends them.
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
        // An empty display has two meanings. Without the Xvfb program the test is skipped; with
        // it, the assertion below fails, so a broken server is not mistaken for a missing one. A
        // skip or a failed assertion in SetUp keeps the test's body from running, so the bodies
        // can use the display and the cluster without checking them.
        if (xvfb_->display().empty() && run_shell("command -v Xvfb").rc != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(cluster_->started());
    }
    // The monitor's job line of the step qwq names id (host.job.step).
    static std::string line_of(const std::vector<std::string>& items, const std::string& id) {
        // Cuts the step number off but keeps the dot. The id "c1.1.0" gives "c1.1.", which does
        // not match the line of "c1.12.0"; without the dot it would. The id must hold a dot: with
        // none the prefix is empty and matches the first line.
        const std::string job = id.substr(0, id.rfind('.') + 1);
        for (const std::string& l : items)
            if (l.compare(0, job.size(), job) == 0) return l;
        // An empty string means that the job is not in the list. Callers that go on to search the
        // line find nothing in it, so inside a wait this reads as "not yet".
        return std::string();
    }
    // Uses the same prefix as line_of but gives the place in the list, counted from 1, in the form
    // that the driver's select command is given. That leaves 0 free for a job that is not there.
    static int position_of(const std::vector<std::string>& items, const std::string& id) {
        const std::string job = id.substr(0, id.rfind('.') + 1);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].compare(0, job.size(), job) == 0) return static_cast<int>(i) + 1;
        return 0;
    }
    // Takes a new listing on each call, so it can be polled while a command takes effect. In a
    // row, w[0] is the step id and w[4] its state. A step that is no longer listed gives "", which
    // equals no state, and a poll for a state goes on until its time is up.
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

// These patterns follow a verb and a blank in a request, as in "items *job_status*list". They are
// C strings, so one operand of the + has to be a std::string; this is why the uses wrap the verb.
const char* const kJobs = "*job_status*list";
const char* const kMachines = "*machine_status*list";
const char* const kMessages = "*message_area*text";

TEST_F(MonitorTest, MainWindowShowsThreePanesWithTheJobsQwqLists) {
    Monitor m(*cluster_, xvfb_->display());
    const std::vector<std::vector<std::string>> steps = cluster_->steps();
    // The number matters beyond this test: others wait for three lines in the job list and index
    // the steps up to 2.
    ASSERT_EQ(steps.size(), 3u);
    // The list is filled after the monitor has started, so its size is polled instead of read
    // once. On failure the Messages pane is printed, where the monitor reports what went wrong.
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }))
        << m.joined(std::string("text ") + kMessages);
    // The panes in order, each with its title, menubar, headings and body.
    const std::string tree = m.joined("tree *toppane");
    // The tree has one widget on a line, with two blanks for each level. Searching for the name
    // with exactly two blanks before it and a line end after it finds children of toppane, not a
    // deeper widget or a longer name.
    const size_t jobs = tree.find("\n  job_status\n"), machines = tree.find("\n  machine_status\n"),
                 messages = tree.find("\n  message_area\n");
    // These checks must come before the comparisons. A pane that is not found gives npos, the
    // largest value, so "jobs before machines" would hold even with the machine pane gone.
    ASSERT_NE(jobs, std::string::npos) << tree;
    ASSERT_NE(machines, std::string::npos) << tree;
    ASSERT_NE(messages, std::string::npos) << tree;
    EXPECT_LT(jobs, machines);
    EXPECT_LT(machines, messages);
    EXPECT_EQ(m.one("label *job_status.title"), "Jobs");
    EXPECT_EQ(m.one("label *machine_status.title"), "Machines");
    EXPECT_EQ(m.one("label *message_area.title"), "Messages");
    // "Id | Name" is nine characters long. Comparing just that much leaves the other column
    // headings open.
    EXPECT_EQ(m.one("text *job_status*headings").substr(0, 9), "Id | Name");
    // The headings' scroll bars are hidden: the headings are drawn alone.
    for (const char* pane : {"*job_status", "*machine_status"}) {
        EXPECT_EQ(m.one(std::string("viewable ") + pane + ".scrheadings.headings"), "1") << pane;
        const std::vector<std::string> parts = m.request(std::string("tree ") + pane + ".scrheadings");
        // Starts at 1 because the first line of a tree is the widget asked about, here scrheadings
        // itself. The children other than headings must not be viewable, which covers the scroll
        // bars without relying on their names.
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string name = first_word(parts[i]);
            if (name != "headings") {
                EXPECT_EQ(m.one(std::string("viewable ") + pane + ".scrheadings." + name), "0") << pane << " " << name;
            }
        }
    }
    // Every step qwq lists, with its owner, state and class.
    const std::vector<std::string> items = m.request(std::string("items ") + kJobs);
    for (const auto& w : steps) {
        // The step is looked up by its job, not by its row, because the monitor may list the jobs
        // in another order than qwq. An empty line stops the test here, before the searches below
        // give misleading failures.
        const std::string l = line_of(items, w[0]);
        ASSERT_FALSE(l.empty()) << w[0];
        EXPECT_NE(l.find(" " + w[1] + " "), std::string::npos) << l;
        // The blanks on both sides make the state a word of its own. A bare "I" would also be
        // found inside a name with that letter.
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
    // The administrator's menu can be used here, and the drain test further down depends on that.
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
    // Reads the list anew on each call and gives the priorities in the order shown. A line such as
    // "c1.1.0 ann 1/2 10:00 I 50 small" splits into seven words, and w[5] is "50". A line with
    // fewer than six words is left out, so it shows up as a shorter vector and not as a wrong
    // number.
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
    // The sort window has to be opened first: the toggles pressed below are widgets inside it.
    EXPECT_EQ(m.one("activate *job_status*Sort_Set"), "ok");
    EXPECT_EQ(m.one("label *jobsort*JobSortPrimary.by_Priority"), "Sort by Priority");
    // The list is refilled in pieces after the choice: wait until it is in.
    EXPECT_EQ(m.one("toggle *jobsort*JobSortPrimary.by_Priority"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    // The lowest priority comes first. The three values differ, so just one order is right and the
    // numbers alone identify the rows.
    EXPECT_EQ(priorities(), (std::vector<int>{10, 50, 90}));
    // Every owner is the same: the owner sort with priority second keeps it.
    EXPECT_EQ(m.one("toggle *jobsort*JobSortPrimary.by_Name"), "ok");
    EXPECT_EQ(m.one("toggle *jobsort*JobSortSecondary.by_Priority"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(priorities(), (std::vector<int>{10, 50, 90}));
    // The rows were in this order before the second sort, so the order cannot show that the
    // secondary key was taken. The monitor is therefore asked to state its sort, and the key is
    // looked for in its words.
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
    // One round of the loop: the menu entry to press and the state letter that must follow, both
    // in qwq and in the monitor's list.
    struct Step {
        const char* entry;
        const char* state;
    } steps[] = {{"*job_status*Actions_Hold", "H"}, {"*job_status*Actions_Release", "I"}};
    // Hold comes first, then Release, so the job ends as it began, in state I. The check after the
    // loop and the later tests on the shared cluster build on that.
    for (const Step& s : steps) {
        // The position is worked out again in each round, because a refresh may have put the job
        // in another row since the last one.
        EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(position_of(m.request(std::string("items ") + kJobs), id))), "ok");
        EXPECT_EQ(m.one(std::string("activate ") + s.entry), "ok");
        EXPECT_EQ(m.one("answer verify yes"), "ok");
        // The cluster is asked before the list is looked at. If this fails, the command did not
        // work; if just the next check fails, the command worked and the refresh did not.
        EXPECT_TRUE(qwtest::poll_until([&] { return state_in_qwq(id) == s.state; }, kWaitMs, 100))
            << s.entry << ": " << state_in_qwq(id) << "\n" << m.joined(std::string("text ") + kMessages);
        // The list refreshes by itself and keeps the selection.
        EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) {
            return line_of(v, id).find(std::string(" ") + s.state + " ") != std::string::npos;
        })) << s.entry;
        // The size is compared, so a refresh that drops the selection and one that selects more
        // rows both fail.
        EXPECT_EQ(m.request(std::string("selected ") + kJobs).size(), 1u);
    }
    // No at the question runs nothing.
    EXPECT_EQ(m.one("activate *job_status*Actions_Hold"), "ok");
    EXPECT_EQ(m.one("answer verify no"), "ok");
    EXPECT_EQ(m.one("idle"), "idle");
    // Nothing is meant to change, so there is no event to poll for. The state is read once, after
    // the monitor has reported itself idle.
    EXPECT_EQ(state_in_qwq(id), "I");
}

TEST_F(MonitorTest, MachineListShowsTheMachinesQwstatusLists) {
    Monitor m(*cluster_, xvfb_->display());
    std::set<std::string> listed;
    std::istringstream in(cluster_->command("qwstatus").out);
    std::string line;
    while (std::getline(in, line)) {
        const std::string w = first_word(line);
        // Keeps the lines that describe a machine. The heading starts with Name, the sums start
        // with Total or speak of Machines, and a machine's line must hold Avail as a word of its
        // own.
        if (!w.empty() && w != "Name" && w != "Total" && line.find("Machines") == std::string::npos &&
            line.find(" Avail ") != std::string::npos)
            listed.insert(w);
    }
    // An empty set would equal the monitor's list while that is still empty, and the wait below
    // would succeed with nothing compared. It also makes sure that the first item read afterwards
    // exists.
    ASSERT_FALSE(listed.empty()) << cluster_->command("qwstatus").out;
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [&](const std::vector<std::string>& v) {
        // Both sides are sets, so the order of the rows does not matter and a name that appears
        // twice counts once.
        std::set<std::string> shown;
        for (const std::string& l : v) shown.insert(first_word(l));
        return shown == listed;
    })) << m.joined(std::string("items ") + kMachines);
    const std::string l = m.request(std::string("items ") + kMachines)[0];
    EXPECT_NE(l.find(" Avail "), std::string::npos) << l;
    EXPECT_EQ(m.one("text *machine_status*headings").substr(0, 4), "Name");
    // Details of the selected machine come from qwstatus -l.
    EXPECT_EQ(m.one(std::string("select ") + kMachines + " 1"), "ok");
    EXPECT_EQ(m.one("activate *machine_status*Actions_Details"), "ok");
    // The text is looked for in the details window, not in the main window. Row 1 and the first
    // name of the sorted set are the same machine because the cluster has just one; with more
    // machines the two could differ.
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
    // Serves the failure message alone. Of the long listing it takes the line that starts with
    // "State " and returns what follows "= ", so "State = Idle" gives "Idle". It returns an empty
    // string if no line starts that way.
    auto startd_state = [&] {
        std::istringstream in(cluster_->command("qwstatus -l " + name).out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("State ", 0) == 0) return line.substr(line.find("= ") + 2);
        return std::string();
    };
    struct Step {
        const char* entry;
        // It is searched for with a blank in front and nothing behind, so a longer word that
        // starts with it also matches.
        const char* shown;  // in the Startd column
    } steps[] = {{"*machine_status*Admin_Drain_Startd", "Dr"}, {"*machine_status*Admin_Resume_Startd", "Idle"}};
    // Drain runs before Resume, which leaves the machine able to take jobs again. The job builder
    // test needs that, since it waits for its steps to run on this same cluster.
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
    // The dialog is waited for because the classes have to be fetched first. It is left
    // unanswered, so no class is drained.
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
    // The three entries were pressed without waiting in between, and their answers may arrive in
    // any order. The lines are therefore joined into one text and each wanted piece is looked for
    // on its own. The tab before the host name ties it to the line of the host list, since the
    // name could also stand elsewhere in the pane.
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
    // This is an assertion because the picture below is taken of the same window. It waits for the
    // text and not just for the window, so the picture shows a filled listing.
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
    // Both lists are waited for, since filling one says nothing about the other. The job to select
    // comes from the first and the host to choose from the second.
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines, [](const std::vector<std::string>& v) { return !v.empty(); }));
    const std::string host = first_word(m.request(std::string("items ") + kMachines)[0]);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " 1"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_ResUse"), "ok");
    // The whole list is compared with a single name, so an additional or repeated machine fails as
    // well as a missing one.
    EXPECT_EQ(m.request("items *mach_selection*ItemsList"), std::vector<std::string>{host});
    EXPECT_EQ(m.one("prompt mach_selection " + host), "ok");
    // What qwq -w answers: its listing in the details window, or its words
    // and the view's message in the Messages pane.
    EXPECT_TRUE(qwtest::poll_until([&] {
        if (m.one("exists @details") == "1") return true;
        const std::vector<std::string> v = m.request(std::string("text ") + kMessages);
        // Both texts are required: the command's own output alone would not show that the view
        // noticed the failure, and the view's message alone would not show that the user sees the
        // reason.
        return holds(v, "qwq") && holds(v, "2539-012 Could not get Report for selected jobs.");
    }, kWaitMs, 50)) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, UserDefinedCommandRunsWithTheSelectedSteps) {
    // Xt programs take resources on the command line with -xrm, so the menu is set up without a
    // resource file. Option 1 is switched on, has a command and is given the selected steps as
    // parameters. Option 2 has a command but is not switched on, so its entry must be there and
    // greyed.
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
    // The first and the third step are chosen and the second is left out. A monitor that passed a
    // whole range, or just one step, would not get through the check below.
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(position_of(items, steps[0][0])) + " " +
                    std::to_string(position_of(items, steps[2][0]))),
              "ok");
    EXPECT_EQ(m.one("activate *job_status*userJob_Option1"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        // The wanted line is what echo printed, for example "picked c1.1.0 c1.3.0". It must start
        // with "picked", so a line that merely quotes the command does not count. Both chosen
        // steps must be in it, and the second step must not.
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
    // The question comes before the value: verify is answered first, and then the prompt is given
    // the lone plus sign.
    EXPECT_EQ(m.one("answer verify yes"), "ok");
    EXPECT_EQ(m.one("prompt prompt +"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        // The command's name and the message number must stand on the same line, which ties the
        // number to qwprio and not to another command's output.
        for (const std::string& l : v)
            if (l.find("qwprio") != std::string::npos && l.find("2512-244") != std::string::npos) return true;
        return false;
    })) << m.joined(std::string("text ") + kMessages);
    // The monitor stays responsive and keeps its list.
    EXPECT_EQ(m.request(std::string("items ") + kJobs).size(), 3u);
}

TEST_F(MonitorTest, CentralManagerThatIsDownIsSaidSoAndAskedAgain) {
    // The cluster's configuration with a central manager nobody listens for.
    ::mkdir(cluster_->path("nocomm").c_str(), 0700);
    // The settings are added to a copy, so the running cluster keeps its own file. They come last
    // because the test relies on them taking the place of earlier settings of the same name. With
    // a free port and a fresh directory for COMM, this monitor does not reach the central manager
    // that is running.
    const std::string config = cluster_->write(
        "down.config", qwtest::read_file(cluster_->config()) + "\nCOMM = " + cluster_->path("nocomm") +
                           "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(qwtest::free_port()) + "\n");
    // The driver program is named here just to get to the argument after it, the configuration
    // this monitor reads instead of the cluster's own.
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config);
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_TRUE(m.request(std::string("items ") + kJobs).empty());
    // The first read that finds no central manager says the configuration
    // is read again; the read 5 seconds later says it will try again.
    const std::string gone = "2539-058 Error receiving machine data.";
    const std::string first = "2539-049 Could not connect to Qwrt_negotiator on localhost. Will reconfig xqwrt and retry.";
    const std::string again = "2539-050 Could not connect to Qwrt_negotiator on localhost. Will retry later.";
    // The retry message is the last of the three to appear, so the wait ends when the whole
    // sequence is in the pane. The pane is then read once, and the checks on count and order work
    // on that one text.
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        return holds(v, "Error receiving job data.") && holds(v, first) && holds(v, again);
    })) << m.joined(std::string("text ") + kMessages);
    const std::string text = m.joined(std::string("text ") + kMessages);
    // The retry message may appear again while the test goes on, but the one that announces a new
    // reading of the configuration must appear once.
    EXPECT_EQ(qwtest::count_of(text, first), 1) << text;
    // The machine data message is not among those waited for. If it is missing, find gives npos,
    // the largest value, and this comparison fails as it should.
    EXPECT_LT(text.find(gone), text.find(first)) << text;
    EXPECT_LT(text.find(first), text.find(again)) << text;
    EXPECT_EQ(text.find("2512-301"), std::string::npos) << "the monitor's words, not the commands'\n" << text;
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
    // This must be pressed while the choice by user is still in force. It writes the words "Show
    // all jobs owned by nobody_here." that the last check looks for.
    EXPECT_EQ(m.one("activate *job_status*Select_Show"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Select_All_Jobs"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }));
    // Running jobs only: none of the queued ones.
    EXPECT_EQ(m.one("activate *job_status*Select_All_Running"), "ok");
    // The list held three jobs before, so an empty list can come just from the new choice. It is
    // the reason for going back to all jobs in between.
    EXPECT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.empty(); }));
    EXPECT_EQ(m.one("activate *job_status*Select_All_Jobs"), "ok");
    // An automatic refresh below a minute is raised to one.
    EXPECT_EQ(m.one("activate *job_status*Refresh_Auto"), "ok");
    EXPECT_EQ(m.one("prompt prompt 30"), "ok");
    EXPECT_EQ(m.one("activate *job_status*Refresh_Auto"), "ok");
    // Zero is not raised to the minimum as 30 was: it switches the refresh off. The automatic
    // refresh must be on at this point for there to be something to cancel.
    EXPECT_EQ(m.one("prompt prompt 0"), "ok");
    // One wait is enough for the four messages, since the pane keeps what was written earlier.
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "Show all jobs owned by nobody_here.") &&
               holds(v, "Automatic refresh is set to the minimum timeout value, 60 seconds.") &&
               holds(v, "Setting Job Status timeout to 60 seconds") &&
               holds(v, "Cancelling Automatic Job Status Refresh");
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, MessagesPaneLogsToAFileSnapshotsAndKeepsItsLimit) {
    const std::string dir = cluster_->dir();
    // The limit is small so that a few messages overflow it. The ten reports below hold 30
    // characters each in their primary line alone, which makes 300 before time stamps and the
    // other lines are counted.
    Monitor m(*cluster_, xvfb_->display(), {"-messageWindowMax", "300"});
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string log = dir + "/messages.log";
    EXPECT_EQ(m.one("activate *message_area*Actions_File"), "ok");
    EXPECT_EQ(m.one("prompt prompt " + log), "ok");
    // Logging is already on, so no prompt is answered this time. The entry writes a message that
    // names the file in use, and this message goes into the log as well.
    EXPECT_EQ(m.one("activate *message_area*Actions_File"), "ok");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.one("activate *job_status*Sort_Show"), "ok");
    // The file is read after logging has ended, so it is complete and nothing is added while it is
    // compared.
    EXPECT_EQ(m.one("activate *message_area*Actions_End"), "ok");
    const std::string logged = qwtest::read_file(log);
    // The file gets what follows the start.
    EXPECT_EQ(logged.find("Logging started to "), std::string::npos) << logged;
    EXPECT_NE(logged.find("2539-008 Logging has already been started to file " + log), std::string::npos) << logged;
    // Exactly ten, one for each press: the limit that trims the pane must not trim the file.
    EXPECT_EQ(qwtest::count_of(logged, "Job Sort - Primary:  job owner"), 10) << logged;
    // The pane keeps whole lines, about as many characters as its limit.
    const std::vector<std::string> pane = m.request(std::string("text ") + kMessages);
    std::string text;
    for (const std::string& l : pane) text += l + "\n";
    // The text was joined again with a line end after each line, so those characters count too.
    // The additional 80 leaves room for going over the limit when whole lines are kept.
    EXPECT_LE(text.size(), 300u + 80u) << text;
    ASSERT_FALSE(pane.empty());
    // A stamp that starts like "03/14" has its first slash at index 2. A line that had lost its
    // beginning would have the slash somewhere else or not at all.
    EXPECT_EQ(pane[0].find("/"), 2u) << pane[0];  // a time stamp: a line from its start
    // A snapshot of the pane, with a name relative to the start directory.
    EXPECT_EQ(m.one("activate *message_area*Actions_Snapshot"), "ok");
    EXPECT_EQ(m.one("prompt prompt pane.snapshot"), "ok");
    const std::string snap = qwtest::read_file(cluster_->dir() + "/pane.snapshot");
    // The stop message is among the newest lines, so it has to survive the trimming of the pane.
    // Finding it also shows that the snapshot was written where the relative name was expected.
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
        // Long gives -l and the User field gives "-u alice". The run of blanks between them is
        // part of the compared text. The number after "exited with status" is left open, so the
        // test asks that the command ended, not how.
        return holds(v, "Setting debug flag") && holds(v, "The command to be called is qwsummary -l     -u alice ") &&
               holds(v, "exited with status");
    })) << m.joined(std::string("text ") + kMessages);
}

TEST_F(MonitorTest, ReducedVariantHasTheSmallerTables) {
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_SO_DRIVER);
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    struct Entry {
        const char* widget;
        // The driver answers in text, so the expected value is the string "1" or "0" and not a
        // bool.
        const char* exists;
    } entries[] = {{"*job_status*Actions_Cancel", "1"},       {"*job_status*Actions_Hold", "0"},
                   {"*job_status*Actions_Details", "1"},      {"*job_status*menubar.Admin", "0"},
                   {"*job_status*File_Reservations", "0"},    {"*machine_status*menubar.Actions", "0"},
                   {"*machine_status*menubar.Admin", "0"},    {"*machine_status*Help_Select", "1"},
                   {"*machine_status*Help_Actions", "0"},     {"*job_status*Help_Admin", "0"}};
    // The entries that must exist guard the others: they show that the menus were built and the
    // patterns work, so a "0" means that this one widget is absent.
    for (const Entry& e : entries) EXPECT_EQ(m.one(std::string("exists ") + e.widget), e.exists) << e.widget;
}

// The job builder filled through the driver: a two-step job saved, read
// back, submitted, and run in order.
TEST_F(MonitorTest, JobBuilderSavesRestoresAndSubmitsATwoStepJob) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    const std::string order = cluster_->path("order.txt");
    // The script adds its argument as a line to order.txt. After both steps have run, the file
    // records which ones ran and in what order. It is made executable below because the job names
    // it directly as its program.
    const std::string script = cluster_->write("append.sh", "#!/bin/sh\necho \"$1\" >> " + order + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    ASSERT_EQ(m.one("exists @builder"), "1");
    // The value is a std::string because some values are paths put together at run time; the
    // widget patterns are literals.
    struct Field {
        const char* widget;
        std::string value;
    };
    // The value is the rest of the request after the pattern, so it may hold blanks, as "(one ==
    // 0)" does.
    auto fill = [&](const std::vector<Field>& fields) {
        for (const Field& f : fields) EXPECT_EQ(m.one(std::string("settext ") + f.widget + " " + f.value), "ok") << f.widget;
    };
    // The priority of 150 is above the maximum on purpose. The form takes it here; it comes out as
    // 100 in the saved file, with a message that says so.
    fill({{"@builder/*Executable*input", script},
          {"@builder/*Arguments*input", "one"},
          {"@builder/*Class*input", "small"},
          {"@builder/*StepName*input", "one"},
          {"@builder/*Priority*input", "150"},
          {"@limits/*wall_clock_limit*input", "00:05:00"}});
    EXPECT_EQ(m.one("shot @builder " + shots_dir(*cluster_) + "/monitor-builder.png"), "ok");
    EXPECT_EQ(m.one("activate @builder/*Edit_Add"), "ok");
    EXPECT_EQ(m.one("text @builder/*Executable*input"), "") << "a new step starts empty";
    // The dependency names the first step and asks for exit code 0. It is what makes step two wait
    // for step one, and the order in order.txt rests on it.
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
    // A settext without a value empties the field. Otherwise the refused geometry would still
    // stand in step two when the job is saved.
    EXPECT_EQ(m.one("settext @nodes/*task_geometry*input"), "ok");

    const std::string saved = cluster_->path("built.cmd");
    EXPECT_EQ(m.one("activate @builder/*Save"), "ok");
    EXPECT_EQ(m.one("prompt @builder/*prompt " + saved), "ok");
    // The file is compared further down, so the test first waits for the message that says it was
    // written.
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages,
                           [&](const std::vector<std::string>& v) { return holds(v, "File " + saved + " was written."); }));
    EXPECT_TRUE(holds(m.request(std::string("text ") + kMessages),
                      "2539-069 The maximum value for user priority, 100, is used instead of 150"));
    char real[4096];
    // The saved initialdir has symbolic links resolved. If the scratch directory lies behind a
    // link, its plain path would not match.
    ASSERT_NE(::realpath(cluster_->dir().c_str(), real), nullptr);
    // The array starts as zeros and gethostname is told of one byte less than there is, so the
    // name ends in a null byte even if it was cut short.
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    const std::string user = ::getpwuid(::getuid())->pw_name;
    // The file is compared to the last character, including the blank after "coschedule = no". The
    // second step has no input, output, error, initialdir, notify_user or user_priority line, and
    // no wall_clock_limit, as that was filled in for the first step alone.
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
    // The empty field shows that the old job has left the form. What is read after the restore
    // must then come from the file and not from what was typed before.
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
    // The first step had a limit and the second has none. An empty field here shows that moving to
    // the next step also clears values that the new step does not set.
    EXPECT_EQ(m.one("text @limits/*wall_clock_limit*input"), "");
    EXPECT_EQ(m.one("activate @builder/*Edit_Next"), "ok");
    // Going past the end is refused, and the builder stays where it is. The box has to be answered
    // before the job can be submitted.
    EXPECT_EQ(m.one("label @builder/*error*Message"), "This is the last step");
    EXPECT_EQ(m.one("answer @builder/*error yes"), "ok");

    // Submitted: both steps run, the second after the first; the
    // temporary file is gone once qwsubmit has ended.
    const std::string before = run_shell("ls /tmp/CON*.cmd 2>/dev/null | wc -l").out;
    EXPECT_EQ(m.one("activate @builder/*Submit"), "ok");
    // The whole content is compared. Step two running first or a step running twice would not
    // produce this text, and the poll would run out of time.
    EXPECT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(order) == "one\ntwo\n"; }, kWaitMs, 100))
        << qwtest::read_file(order) << "\n" << m.joined(std::string("text ") + kMessages) << cluster_->command("qwq").out;
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(run_shell("ls /tmp/CON*.cmd 2>/dev/null | wc -l").out, before);
    // Waits until the two submitted steps have left the queue, so the tests that follow find the
    // three waiting steps again.
    EXPECT_TRUE(qwtest::poll_until([&] { return cluster_->steps().size() == 3; }, kWaitMs, 100))
        << cluster_->command("qwq").out;
}

// A new step of the builder is in the first class of the user's stanza; the
// demo's own "default" user stanza names none, and the field is empty.
TEST_F(MonitorTest, JobBuilderStartsInTheFirstClassOfTheUsersStanza) {
    {
        // The inner block ends this monitor before the second one starts with another
        // configuration.
        Monitor m(*cluster_, xvfb_->display());
        EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
        ASSERT_EQ(m.one("exists @builder"), "1");
        EXPECT_EQ(m.one("text @builder/*Class*input"), "");
    }
    const std::string user = ::getpwuid(::getuid())->pw_name;
    // A stanza for the current user is added to a copy of the administration file. The classes are
    // given as "large small", the reverse of the order in which qwclass lists them, so the check
    // for "large" cannot succeed by taking the first class of the cluster.
    const std::string admin = cluster_->write(
        "classes.admin", qwtest::read_file(cluster_->dir() + "/etc/Qwrt_admin") + "\n" + user +
                             ": type = user\n\tdefault_class = large small\n");
    // The configuration copy points to the new administration file. It is handed to the second
    // monitor alone, and the cluster goes on with its own files.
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
    // The complete text is compared, so it fixes the number, the names and the order of the
    // buttons. The checks that follow start from a new serial step.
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
    // The adapter box cannot be used until a protocol is chosen; pressing the protocol's button is
    // what enables it.
    EXPECT_EQ(m.one("sensitive @network/*MPICB"), "0");
    EXPECT_EQ(m.one("toggle @network/*MPICK.button_0"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPICB"), "1");
    // The adapter, its network type, then the switch-network words.
    EXPECT_EQ(m.joined("items @network/*MPICB*List"), "localhost-lo\nethernet\nsn_all\nsn_single\n");
    EXPECT_EQ(m.one("label @network/*MPICBlabel"), "Adapter/Network");
    EXPECT_EQ(m.one("toggle @network/*MPICKmpi_rdmx.button_0"), "ok");
    EXPECT_EQ(m.one("label @network/*MPICK.button_0"), "MPI_RDMX");
    EXPECT_EQ(m.one("sensitive @network/*RDMX"), "0");
    // Viewing the job makes the builder check its fields. The protocol is chosen and the adapter
    // box is still empty, so the view is refused with the message below.
    EXPECT_EQ(m.one("activate @builder/*Tools_View_Job"), "ok");
    EXPECT_EQ(m.one("label @network/*error*Message"),
              "You must select or enter a value for the Adapter/Network Selection Box.");
    EXPECT_EQ(m.one("answer @network/*error yes"), "ok");
    // The box is filled now because the job is viewed again further down, and an empty box would
    // be refused there too.
    EXPECT_EQ(m.one("settext @network/*MPICB*Text localhost-lo"), "ok");
    EXPECT_EQ(m.one("toggle @network/*MPI_US"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPI_Level"), "1") << "a level for the US mode";
    EXPECT_EQ(m.one("toggle @network/*MPI_IP"), "ok");
    EXPECT_EQ(m.one("sensitive @network/*MPI_Level"), "0");

    // Custom geometry of three nodes.
    EXPECT_EQ(m.one("toggle @nodes/*NodeModel_TaskGeom"), "ok");
    EXPECT_EQ(m.one("activate @nodes/*Create_Geometry"), "ok");
    // The number sets how many node rows the geometry window offers, here Node 1 to Node 3.
    EXPECT_EQ(m.one("prompt @nodes/*prompt 3"), "ok");
    ASSERT_EQ(m.one("exists @tgeometry"), "1");
    // A blank ends the pattern in a request, so a blank inside a widget's name is written as %20.
    // "Node%201" is therefore the widget "Node 1": the final 1 belongs to the name and not to the
    // code.
    EXPECT_EQ(m.one("settext @tgeometry/*Node%201*input 0,2"), "ok");
    EXPECT_EQ(m.one("settext @tgeometry/*Node%202*input 3"), "ok");
    // Node 3 is left empty to get the refusal. The window keeps the other two rows, so just the
    // missing one is filled in before the second Save.
    EXPECT_EQ(m.one("activate @tgeometry/*Save"), "ok");
    EXPECT_EQ(m.one("label @tgeometry/*error*Message"), "2539-163 A task ID is needed for Node 3.");
    EXPECT_EQ(m.one("answer @tgeometry/*error yes"), "ok");
    EXPECT_EQ(m.one("settext @tgeometry/*Node%203*input 1"), "ok");
    EXPECT_EQ(m.one("activate @tgeometry/*Save"), "ok");
    // The groups follow the order of the nodes and not of the task IDs: 0 and 2, then 3, then 1.
    // Together they cover 0 to 3 without a gap, so the range check has nothing to refuse.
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
    // Row 2 gets both paths and row 4 gets just the remote one; rows 1 and 3 stay empty. This one
    // setup serves both the refusal of a half-filled row and the closing of gaps.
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
    // The builder's own field shows the first pair alone; the second is seen by opening the window
    // again.
    EXPECT_EQ(m.one("text @builder/*ClusterInput*input"), "/local/a,/remote/a");
    EXPECT_EQ(m.one("activate @builder/*Cluster_Input"), "ok");
    // The pairs from rows 2 and 4 have moved up to rows 1 and 2. The second pair is now in row 2,
    // and row 4 is empty.
    EXPECT_EQ(m.one("text @clinfile/*l2"), "/local/b");
    EXPECT_EQ(m.one("text @clinfile/*r4"), "");

    // Affinity options follow the rset choice; the torus dialog follows
    // the torus job type and its request kind.
    EXPECT_EQ(m.one("sensitive @builder/*MCMopts_Choice"), "0");
    EXPECT_EQ(m.one("settext @builder/*Rset*Text rset_mcm_affinity"), "ok");
    // The rset text was set without a choice from its list. Viewing the job makes the builder take
    // the value in, and the affinity button is checked after that.
    EXPECT_EQ(m.one("activate @builder/*Tools_View_Job"), "ok");
    EXPECT_EQ(m.one("sensitive @builder/*MCMopts_Choice"), "1");
    EXPECT_EQ(m.one("activate @builder/*MCMopts_Choice"), "ok");
    EXPECT_EQ(m.one("exists @mcmopts/*MCM_SNI_PREF"), "1");
    EXPECT_EQ(m.one("toggle @builder/*JobType_Vexmesh"), "ok");
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Vexmesh"), "1");
    EXPECT_EQ(m.one("activate @builder/*fr3.Vexmesh"), "ok");
    // Neither kind of request is chosen yet, so the size cannot be entered. Choosing by size opens
    // that field and keeps the shape closed, which is why by shape is chosen before a shape is
    // typed.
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
    // The prompt is looked at and left open, so no file is written. The filter field is a part
    // that a Motif file selection box has and a plain prompt does not.
    EXPECT_EQ(m.one("activate @builder/*Save"), "ok");
    EXPECT_EQ(m.one("exists @builder/*prompt*FilterText"), "1");
}

// Bind to Reservation offers the reservations qwqres lists, refuses an
// identifier that is none of them, and binds the selected step with qwbind.
TEST_F(MonitorTest, BindOffersTheReservationsAndRunsQwbind) {
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [&](const std::vector<std::string>& v) { return v.size() == 3; }));
    // The start lies half an hour ahead, so the reservation has not begun while the test works
    // with it. The format below stops at the minutes, and the seconds are dropped.
    std::time_t t = std::time(nullptr) + 60 * 30;
    std::tm tm{};
    localtime_r(&t, &tm);
    char start[32];
    std::strftime(start, sizeof start, "%m/%d/%Y %H:%M", &tm);
    // The start time holds a blank between date and hour, so it is quoted to reach the command as
    // one argument.
    const ShellRun made = cluster_->command("qwmkres -t '" + std::string(start) + "' -d 30 -n 1");
    const std::string head = "The reservation ";
    const size_t at = made.out.find(head);
    ASSERT_NE(at, std::string::npos) << made.out;
    // Takes the word after "The reservation ". With that text at index 0, the id starts at index
    // 16 and runs to the next blank, so "The reservation c1.5.r has" gives "c1.5.r".
    const std::string id = made.out.substr(at + head.size(), made.out.find(' ', at + head.size()) - at - head.size());
    const std::string step = cluster_->steps()[0][0];
    const int pos = position_of(m.request(std::string("items ") + kJobs), step);
    ASSERT_GT(pos, 0);
    EXPECT_EQ(m.one(std::string("select ") + kJobs + " " + std::to_string(pos)), "ok");
    EXPECT_EQ(m.one("activate *job_status*Actions_Bind"), "ok");
    ASSERT_TRUE(m.wait_for("exists *Res_ID_selection", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    // The list shows at most the first 24 characters of an id. The full id is typed into the
    // prompt later, so a longer one is not cut when it is bound.
    EXPECT_EQ(m.joined("items *Res_ID_selection*ItemsList"), id.substr(0, 24) + "\n");
    EXPECT_EQ(m.one("prompt Res_ID_selection no.such.reservation"), "ok");
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
        return holds(v, "2539-122 The value entered does not match an existing reservation ID.");
    }));
    // The refused id ended the first dialog without binding anything, so the entry is pressed
    // again. The job is still selected from before.
    EXPECT_EQ(m.one("activate *job_status*Actions_Bind"), "ok");
    ASSERT_TRUE(m.wait_for("exists *Res_ID_selection", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"1"}; }));
    EXPECT_EQ(m.one("prompt Res_ID_selection " + id), "ok");
    // The step's own long listing is asked for the reservation, so the test relies on what the
    // cluster recorded and not on the monitor's words.
    EXPECT_TRUE(qwtest::poll_until([&] { return cluster_->command("qwq -l " + step).out.find("Reservation ID: " + id) != std::string::npos; },
                                   kWaitMs, 100))
        << m.joined(std::string("text ") + kMessages) << cluster_->command("qwq -l " + step).out;
    // Puts the shared cluster back: the step is taken out of the reservation first, and then the
    // reservation is removed.
    cluster_->command("qwbind -r " + step);
    cluster_->command("qwrmres -R " + id);
}

// A plain TEST without the fixture: it needs neither the X server nor the cluster, so it also runs
// where the others are skipped because Xvfb is missing.
TEST(MonitorStart, WithoutADisplayItSaysSoAndEnds) {
    qwtest::ScratchTree tree("qw_monitor_nodisplay");
    // The variable is removed from the environment of this one command, so the result is the same
    // on a desktop where DISPLAY is set.
    const ShellRun r = run_shell("env -u DISPLAY " + std::string(QW_XQWRT_PATH) + " < /dev/null");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("Can't open display"), std::string::npos) << r.out;
    // -v needs no display, and a stray word is refused with the usage.
    const ShellRun v = run_shell("env -u DISPLAY " + std::string(QW_XQWRT_PATH) + " -v");
    EXPECT_EQ(v.rc, 0) << v.out;
    // Searching backwards from position 0 can match just the start of the text, so this checks
    // that the output begins with the program's name.
    EXPECT_EQ(v.out.rfind("xqwrt ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("  170\n"), std::string::npos) << v.out;
}

}  // namespace
