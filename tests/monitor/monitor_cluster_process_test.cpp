// The monitor as an administrator meets it, under Xvfb against the demo's
// cluster with a consumable resource configured: the job builder's windows
// (which are mapped when), the help texts and prompt labels of the menu
// tables, the catalogue and resource file found where they are installed,
// the Run column of a busy node, and a central manager that goes away and
// comes back.  With QW_MONITOR_SHOTS set, the busy Machines pane is written
// there as a PNG file (the docs' screenshot).
#include <nl_types.h>

#include <set>

#include "MonitorHarness.h"

namespace {

using namespace monitortest;
using qwtest::run_shell;
using qwtest::ShellRun;

const char* const kJobs = "*job_status*list";
const char* const kMachines = "*machine_status*list";
const char* const kMessages = "*message_area*text";

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// A text split into lines as the driver answers them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Text n of set 35 of the catalogue the build made.
class Catalogue {
public:
    explicit Catalogue(const char* path) : cat_(*path ? catopen(path, 0) : reinterpret_cast<nl_catd>(-1)) {}
    ~Catalogue() {
        if (ok()) catclose(cat_);
    }
    bool ok() const { return cat_ != reinterpret_cast<nl_catd>(-1); }
    std::string text(int n) const { return catgets(cat_, 35, n, ""); }

private:
    nl_catd cat_;
};

class MonitorClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        xvfb_ = new Xvfb;
        cluster_ = new Cluster("SCHEDULE_BY_RESOURCES = ConsumableMemory\n");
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
    // The name of the cluster's machine and its line of qwstatus's
    // standard listing, as words (Name Schedd InQ Act Startd Run ...).
    static std::vector<std::string> qwstatus_line() {
        for (const std::string& l : lines_of(cluster_->command("qwstatus").out)) {
            const std::vector<std::string> w = words_of(l);
            if (w.size() >= 10 && w[0] != "Name" && (w[1] == "Avail" || w[1] == "Down")) return w;
        }
        return {};
    }
    static Xvfb* xvfb_;
    static Cluster* cluster_;
};
Xvfb* MonitorClusterTest::xvfb_ = nullptr;
Cluster* MonitorClusterTest::cluster_ = nullptr;

// Opening the builder maps the builder alone: its dialogs are built hidden.
// Each dialog is mapped by its button, and the builder's Close unmaps them
// all with the builder.
TEST_F(MonitorClusterTest, BuilderMapsOneWindowAndEachDialogWithItsButton) {
    Monitor m(*cluster_, xvfb_->display());
    EXPECT_EQ(m.one("idle"), "idle");
    const std::vector<std::string> main_only = m.request("mapped");
    ASSERT_EQ(main_only.size(), 1u);
    auto with = [&](std::vector<std::string> names) {
        names.insert(names.end(), main_only.begin(), main_only.end());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    EXPECT_EQ(m.request("mapped"), with({"builder"}));
    // Parallel: Nodes and Network; checkpointing: Ckpt (the builder says
    // that Restart was set to yes for it).
    EXPECT_EQ(m.one("toggle @builder/*JobType_Parallel"), "ok");
    EXPECT_EQ(m.one("toggle @builder/*Checkpoint_yes"), "ok");
    EXPECT_EQ(m.one("press @builder/*Reset_restart ok"), "ok");
    struct Dialog {
        const char* button;
        const char* shell;
    } dialogs[] = {{"Nodes", "nodes"},           {"Network", "network"}, {"Requirements", "requirements"},
                   {"Resources", "resources"},   {"Preferences", "preferences"}, {"Limits", "limits"},
                   {"Ckpt", "ckpt"}};
    std::vector<std::string> open = {"builder"};
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.button);
        EXPECT_EQ(m.one(std::string("sensitive @builder/*fr3.") + d.button), "1");
        EXPECT_EQ(m.one(std::string("activate @builder/*fr3.") + d.button), "ok");
        open.push_back(d.shell);
        EXPECT_EQ(m.request("mapped"), with(open));
    }
    EXPECT_EQ(m.one("activate @builder/*action_area.Close"), "ok");
    EXPECT_EQ(m.request("mapped"), main_only);
    // Opened again the builder is alone again; a torus step has its
    // dialog, which the builder's Close takes along.
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    EXPECT_EQ(m.request("mapped"), with({"builder"}));
    EXPECT_EQ(m.one("sensitive @builder/*fr3.Vexmesh"), "0");
    EXPECT_EQ(m.one("toggle @builder/*JobType_Vexmesh"), "ok");
    EXPECT_EQ(m.one("activate @builder/*fr3.Vexmesh"), "ok");
    EXPECT_EQ(m.request("mapped"), with({"builder", "vx"}));
    EXPECT_EQ(m.one("activate @builder/*action_area.Close"), "ok");
    EXPECT_EQ(m.request("mapped"), main_only);
    // The windows' labels are the fallback resources', not widget names.
    struct Label {
        const char* widget;
        const char* text;
    } labels[] = {{"@builder/*Stdin.Stdin", "Input File"},
                  {"@builder/*JobType_Vexmesh", "Vexmesh"},
                  {"@builder/*Notify_Always", "Always"},
                  {"@builder/*Class_Choice", "Choices"},
                  {"@builder/*Edit_AddFirst", "Add First Step"},
                  {"@builder/*fr3.Ckpt", "Checkpoint..."},
                  {"@limits/*wall_clock_limit.wall_clock_limit", "Wall Clock Limit"},
                  {"@nodes/*NodeModel_TPN", "Tasks per Node"},
                  {"@network/*MPI_Not_Shared", "Not Shared"},
                  {"@vx/*VX_ByPartition", "By Partition"},
                  {"@requirements/*OpSys.OpSys", "Operating System"}};
    for (const Label& l : labels) EXPECT_EQ(m.one(std::string("label ") + l.widget), l.text) << l.widget;
    EXPECT_EQ(m.one("title @builder"), "Build a Job");
    // The action buttons share their row in equal parts.
    EXPECT_EQ(m.joined("tree @builder/*action_area"), "action_area\n  Submit\n  Save\n  Close\n");
}

// Every Help entry of the menu tables shows its text of the catalogue, and
// every prompt of the Select, Refresh and Messages menus its label and,
// through its Help button, its help text: the monitor's own copy of the
// catalogue is the catalogue the build makes.
TEST_F(MonitorClusterTest, HelpEntriesAndPromptsShowTheCatalogueTexts) {
    const Catalogue cat(QW_MONITOR_CATALOGUE);
    if (!cat.ok()) GTEST_SKIP() << "gencat is not installed: the build made no catalogue to compare with";
    Monitor m(*cluster_, xvfb_->display());
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }));
    auto help_shows = [&](int n) {
        SCOPED_TRACE("help " + std::to_string(n));
        const std::string text = cat.text(n);
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(m.wait_for("text @help/*text", [&](const std::vector<std::string>& v) { return v == lines_of(text); }))
            << m.joined("text @help/*text");
        EXPECT_EQ(m.one("title @help"), "xqwrt Help: " + lines_of(text)[0]);
    };
    struct Entry {
        const char* widget;
        int help;
    } entries[] = {{"*job_status*Help_Overview", 1},     {"*job_status*Help_File", 2},
                   {"*job_status*Help_Actions", 3},      {"*job_status*Help_Refresh", 4},
                   {"*job_status*Help_Sort", 5},         {"*job_status*Help_Select", 6},
                   {"*job_status*Help_Admin", 8},        {"*machine_status*Help_Overview", 1},
                   {"*machine_status*Help_File", 9},     {"*machine_status*Help_Actions", 10},
                   {"*machine_status*Help_Refresh", 11}, {"*machine_status*Help_Sort", 12},
                   {"*machine_status*Help_Select", 154}, {"*machine_status*Help_Admin", 13},
                   {"*message_area*Help_File", 57},      {"*message_area*Help_Actions", 14}};
    for (const Entry& e : entries) {
        EXPECT_EQ(m.one(std::string("activate ") + e.widget), "ok") << e.widget;
        help_shows(e.help);
    }
    struct Prompt {
        const char* entry;
        int label, help;
    } prompts[] = {{"*job_status*Select_User_Jobs", 74, 86},     {"*job_status*Select_Machines_All", 75, 87},
                   {"*job_status*Select_Job_Id", 76, 88},        {"*job_status*Select_Group_All", 173, 174},
                   {"*machine_status*Select_Op_Sys", 110, 111},  {"*machine_status*Select_Arch", 112, 113},
                   {"*job_status*Refresh_Auto", 65, 83},         {"*machine_status*Refresh_Auto", 66, 84},
                   {"*message_area*Actions_File", 67, 107},      {"*message_area*Actions_Snapshot", 72, 106}};
    for (const Prompt& p : prompts) {
        SCOPED_TRACE(p.entry);
        EXPECT_EQ(m.one(std::string("activate ") + p.entry), "ok");
        EXPECT_EQ(m.one("label *prompt*Selection"), cat.text(p.label));
        EXPECT_EQ(m.one("press *prompt help"), "ok");
        help_shows(p.help);
        EXPECT_EQ(m.one("press *prompt cancel"), "ok");
        EXPECT_TRUE(m.wait_for("exists *prompt", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"0"}; }));
    }
    // The builder's Help menu.
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    for (const Entry& e : {Entry{"@builder/*Help_Builder", 15}, Entry{"@builder/*Help_Tools", 115},
                           Entry{"@builder/*Help_Edit", 116}}) {
        EXPECT_EQ(m.one(std::string("activate ") + e.widget), "ok") << e.widget;
        help_shows(e.help);
    }
}

// An installed catalogue and an installed resource file of the class are
// read in place of the monitor's own copies.
TEST_F(MonitorClusterTest, InstalledCatalogueAndResourceFileAreReadFirst) {
    if (!*QW_GENCAT) GTEST_SKIP() << "gencat is not installed: no catalogue can be made";
    ::mkdir(cluster_->path("nls").c_str(), 0755);
    ::mkdir(cluster_->path("app-defaults").c_str(), 0755);
    // A catalogue whose label of the user selection says otherwise.
    const std::string msg = cluster_->write("nls/changed.msg", "$set 35\n74 Show the jobs of these users:\n");
    const std::string catalogue = cluster_->path("nls/qwrt.cat");
    const ShellRun made = run_shell(std::string(QW_GENCAT) + " " + catalogue + " " + msg);
    ASSERT_EQ(made.rc, 0) << made.out;
    // The class's resource file with another label for one row.
    std::string resources = qwtest::read_file(QW_MONITOR_RESOURCE_FILE);
    const std::string row = "*builder*Executable.labelString: Executable\n";
    const size_t at = resources.find(row);
    ASSERT_NE(at, std::string::npos);
    resources.replace(at, row.size(), "*builder*Executable.labelString: Program to run\n");
    cluster_->write("app-defaults/Xqwrt", resources);
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, std::string(),
              {"NLSPATH=" + cluster_->path("nls") + "/%N", "XFILESEARCHPATH=" + cluster_->path("app-defaults") + "/%N"});
    EXPECT_EQ(m.one("idle"), "idle");
    EXPECT_EQ(m.one("activate *job_status*Select_User_Jobs"), "ok");
    EXPECT_EQ(m.one("label *prompt*Selection"), "Show the jobs of these users:");
    EXPECT_EQ(m.one("press *prompt cancel"), "ok");
    // A text the installed catalogue lacks is the monitor's own.
    EXPECT_TRUE(m.wait_for("exists *prompt", [](const std::vector<std::string>& v) { return v == std::vector<std::string>{"0"}; }));
    EXPECT_EQ(m.one("activate *job_status*Select_Machines_All"), "ok");
    EXPECT_EQ(m.one("label *prompt*Selection"), "Machine names, or a regular expression in parentheses:");
    EXPECT_EQ(m.one("activate *File_Build_Job"), "ok");
    EXPECT_EQ(m.one("label @builder/*Executable.Executable"), "Program to run");
    EXPECT_EQ(m.one("label @builder/*JobType_Vexmesh"), "Vexmesh");
}

// The Run column is the node daemon's count of running jobs, as qwstatus
// counts them on a busy node.
TEST_F(MonitorClusterTest, RunColumnCountsTheJobsRunningOnTheNode) {
    const std::string file = cluster_->write("jobs/busy.cmd",
                                             "# @ job_name = busy\n# @ class = small\n# @ executable = /bin/sleep\n"
                                             "# @ arguments = 600\n# @ queue\n");
    const ShellRun s = cluster_->command("qwsubmit " + file);
    ASSERT_EQ(s.rc, 0) << s.out;
    // qwsubmit: The job "host.n" has been submitted.
    const size_t open_quote = s.out.find('"'), close_quote = s.out.find('"', open_quote + 1);
    ASSERT_NE(close_quote, std::string::npos) << s.out;
    const std::string job = s.out.substr(open_quote + 1, close_quote - open_quote - 1);
    auto running_on_node = [] {
        const std::vector<std::string> w = qwstatus_line();
        return w.size() >= 6 ? std::atoi(w[5].c_str()) : -1;
    };
    std::vector<std::string> listed;
    ASSERT_TRUE(qwtest::poll_until([&] {
        listed = qwstatus_line();
        return running_on_node() > 0;
    }, kWaitMs, 200)) << cluster_->command("qwstatus").out << cluster_->command("qwq").out;
    listed = qwstatus_line();
    Monitor m(*cluster_, xvfb_->display());
    std::vector<std::string> shown;
    EXPECT_TRUE(m.wait_for(std::string("items ") + kMachines, [&](const std::vector<std::string>& v) {
        for (const std::string& l : v) {
            const std::vector<std::string> w = words_of(l);
            if (!w.empty() && w[0] == listed[0]) shown = w;
        }
        return shown.size() >= 6 && shown[5] == listed[5];
    })) << m.joined(std::string("items ") + kMachines) << cluster_->command("qwstatus").out;
    // Name Schedd InQ Act Startd Run, as qwstatus has them.
    ASSERT_GE(shown.size(), 6u);
    EXPECT_EQ(shown[4], listed[4]);
    EXPECT_EQ(m.one("text *machine_status*headings").substr(0, 4), "Name");
    EXPECT_EQ(m.one("shot *machine_status " + shots_dir(*cluster_) + "/monitor-machines.png"), "ok");
    const ShellRun cancelled = cluster_->command("qwcancel " + job);
    EXPECT_EQ(cancelled.rc, 0) << cancelled.out;
    EXPECT_TRUE(qwtest::poll_until([&] { return running_on_node() == 0; }, kWaitMs, 200))
        << cluster_->command("qwstatus").out;
}

// A central manager that goes away: the Machines pane says so (2539-058,
// then 2539-049 once with the configuration read again, then 2539-050 at
// each retry 5 seconds later) and shows the machines Down; once the
// cluster is back, the pane fills again by itself.
TEST_F(MonitorClusterTest, MachinesFillAgainWhenTheCentralManagerReturns) {
    Monitor m(*cluster_, xvfb_->display());
    const std::string host = qwstatus_line().at(0);
    auto machine_state = [&](const std::vector<std::string>& items) {
        for (const std::string& l : items) {
            const std::vector<std::string> w = words_of(l);
            if (w.size() > 4 && w[0] == host) return w[4];
        }
        return std::string();
    };
    ASSERT_TRUE(m.wait_for(std::string("items ") + kMachines,
                           [&](const std::vector<std::string>& v) { return machine_state(v) != "" && machine_state(v) != "Down"; }));
    ASSERT_TRUE(m.wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }));
    ASSERT_TRUE(cluster_->stop());
    EXPECT_EQ(m.one("activate *machine_status*Refresh_Machines"), "ok");
    const std::string first = "2539-049 Could not connect to Qwrt_negotiator on localhost. Will reconfig xqwrt and retry.";
    const std::string again = "2539-050 Could not connect to Qwrt_negotiator on localhost. Will retry later.";
    EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
        return holds(v, "2539-058 Error receiving machine data.") && holds(v, first) && holds(v, again);
    })) << m.joined(std::string("text ") + kMessages);
    EXPECT_EQ(machine_state(m.request(std::string("items ") + kMachines)), "Down");
    // The Jobs pane was not asked again: it keeps what it showed.
    EXPECT_EQ(m.request(std::string("items ") + kJobs).size(), 3u);
    ASSERT_TRUE(cluster_->start()) << qwtest::read_file(cluster_->path("start.out"));
    EXPECT_TRUE(m.wait_for(std::string("items ") + kMachines, [&](const std::vector<std::string>& v) {
        const std::string state = machine_state(v);
        return !state.empty() && state != "Down";
    })) << m.joined(std::string("items ") + kMachines) << m.joined(std::string("text ") + kMessages);
    EXPECT_EQ(qwtest::count_of(m.joined(std::string("text ") + kMessages), first), 1);
    EXPECT_TRUE(qwtest::poll_until([&] { return cluster_->steps().size() == 3; }, kWaitMs, 200))
        << cluster_->command("qwq").out;
}

}  // namespace
