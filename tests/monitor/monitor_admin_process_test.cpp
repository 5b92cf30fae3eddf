// The monitor run by a user who is not the cluster's administrator, against
// the demo's cluster whose queued jobs are the administrator's: what the
// job actions let an ordinary user, a class administrator and a group
// administrator do, and the menus each of them is offered.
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

const char* const kJobs = "*job_status*list";
const char* const kMessages = "*message_area*text";
// The user the monitor runs as: neither the cluster's administrator nor
// the owner of its jobs.
const char* const kOther = "nobody";
constexpr int kOtherId = 65534;

class MonitorAdminTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        xvfb_ = new Xvfb;
        cluster_ = new Cluster;
        // The other user reads the configuration and runs the commands.
        ::chmod(cluster_->path("").c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        delete xvfb_;
        cluster_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_->display().empty() && run_shell("command -v Xvfb").rc != 0) GTEST_SKIP() << "Xvfb is not installed";
        if (::geteuid() != 0) GTEST_SKIP() << "running the monitor as another user needs root (setpriv)";
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(cluster_->started());
    }
    // A configuration whose administration file is the cluster's with the
    // line after added below the stanza line at (at the end when at is
    // empty).
    static std::string config_with(const std::string& name, const std::string& at, const std::string& after) {
        std::string text = qwtest::read_file(cluster_->dir() + "/etc/Qwrt_admin");
        const size_t line = at.empty() ? std::string::npos : text.find(at + "\n");
        if (line == std::string::npos) text += "\n" + at + "\n" + after;
        else text.insert(line + at.size() + 1, after);
        const std::string admin = cluster_->write(name + ".admin", text);
        return cluster_->write(name + ".config",
                               qwtest::read_file(cluster_->config()) + "\nADMIN_FILE = " + admin + "\n");
    }
    // The monitor as the other user.
    static std::unique_ptr<Monitor> as_other(const std::string& config) {
        const std::vector<std::string> args{"--reuid=" + std::to_string(kOtherId),
                                            "--regid=" + std::to_string(kOtherId), "--clear-groups",
                                            QW_MONITOR_DRIVER};
        return std::make_unique<Monitor>(*cluster_, xvfb_->display(), args, "/usr/bin/setpriv", config);
    }
    static Xvfb* xvfb_;
    static Cluster* cluster_;
};
Xvfb* MonitorAdminTest::xvfb_ = nullptr;
Cluster* MonitorAdminTest::cluster_ = nullptr;

// Hold and Cancel name a step of another user's only for an administrator
// of its class or group; anyone else is told so and nothing is sent.
TEST_F(MonitorAdminTest, ClassAndGroupAdministratorsMayActOnOtherUsersJobs) {
    const std::vector<std::vector<std::string>> steps = cluster_->steps();
    ASSERT_EQ(steps.size(), 3u);
    const std::string group = run_shell("PATH=" + cluster_->commands() + ":/usr/bin:/bin QWRT_CONFIG=" +
                                        cluster_->config() + " qwq -l " + steps[0][0] +
                                        " | sed -n 's/^ *Queuewright Group: *//p'")
                                  .out;
    ASSERT_FALSE(group.empty());
    const std::string job_group = group.substr(0, group.find('\n'));
    const std::string admin = std::string("\tadmin = ") + kOther + "\n";
    // The jobs are in class small and in the group qwq names.
    struct Row {
        const char* who;
        std::string stanza, line;
        bool may;
    } rows[] = {
        {"ordinary user", "", "", false},
        {"administrator of another class", "large: type = class", admin, false},
        {"class administrator", "small: type = class", admin, true},
        {"group administrator", job_group + ": type = group", admin, true},
        {"administrator of another group", "ops: type = group", admin, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.who);
        std::unique_ptr<Monitor> m = as_other(config_with("admin" + std::to_string(++n), r.stanza, r.line));
        ASSERT_TRUE(m->wait_for(std::string("items ") + kJobs, [](const std::vector<std::string>& v) { return v.size() == 3; }))
            << m->err();
        // Not the cluster's administrator: its menus stay insensitive.
        EXPECT_EQ(m->one("sensitive *job_status*menubar.Admin"), "0");
        EXPECT_EQ(m->one(std::string("select ") + kJobs + " 1"), "ok");
        EXPECT_EQ(m->one("activate *job_status*Actions_Hold"), "ok");
        EXPECT_EQ(m->one("answer verify yes"), "ok");
        EXPECT_EQ(m->one("idle"), "idle");
        const std::string text = m->joined(std::string("text ") + kMessages);
        if (r.may) {
            EXPECT_EQ(text.find("2539-081"), std::string::npos) << text;
            EXPECT_EQ(text.find("2539-083"), std::string::npos) << text;
            // qwhold ran: the central manager answers for the step itself.
            EXPECT_NE(text.find("qwhold"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("2539-081 You do not have the needed admin privileges and you do not own this job."),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("2539-083 No valid jobs selected.  Command not sent"), std::string::npos) << text;
        }
    }
    // The administrator's jobs were held by no one.
    for (const auto& w : cluster_->steps()) EXPECT_EQ(w[4], "I") << w[0];
}

}  // namespace
