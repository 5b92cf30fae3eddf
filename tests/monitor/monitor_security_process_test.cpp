// The monitor under the cluster's security mechanisms: DCE through the
// stand-in security service of platform/dcesec (a service of the test's
// own, principals, groups and credentials with lifetimes) and CSVKSEC
// (the Unix groups).  The cluster's daemons run as the demo starts them;
// the monitor and the commands it runs read a configuration that turns the
// mechanism on.  What a user sees: the monitor refusing to start and why,
// the Admin menus, the message about a principal outside the
// administrators' group and the credentials that expire while it runs.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MonitorHarness.h"

namespace {

using namespace monitortest;
using qwtest::run_shell;
using qwtest::ShellRun;

const char* const kMessages = "*message_area*text";

std::string dcesec_bin(const std::string& program) { return std::string(QW_BUILD_DIR) + "/platform/dcesec/" + program; }

// The stand-in security service in a directory of the test's own, with the
// principals cell_admin and joe and the groups qwadmins (cell_admin) and
// qwservices (cell_admin, joe).
class DceService {
public:
    explicit DceService(const std::string& dir) : dir_(dir) {
        ::mkdir(dir_.c_str(), 0700);
        adm("init");
        for (const char* p : {"cell_admin", "joe"}) adm("principal " + std::string(p), "secret-" + std::string(p));
        adm("group qwadmins cell_admin");
        adm("group qwservices cell_admin joe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string err = dir_ + "/dcesecd.err";
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) ::dup2(e, 2);
            const std::string prog = dcesec_bin("dcesecd");
            ::execl(prog.c_str(), prog.c_str(), "-d", dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat st;
        serving_ = qwtest::poll_until([&] { return ::stat((dir_ + "/dcesecd.sock").c_str(), &st) == 0; }, kWaitMs, 20);
    }
    ~DceService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool serving() const { return serving_; }
    const std::string& dir() const { return dir_; }
    // Logs principal in for seconds into the credential cache; true on
    // success.
    bool login(const std::string& principal, int seconds, const std::string& cache) const {
        const ShellRun r = run_shell("echo secret-" + principal + " | DCESEC_DIR=" + dir_ + " DCESEC_CCACHE=" + cache +
                                     " " + dcesec_bin("dcesec_login") + " -l " + std::to_string(seconds) + " " +
                                     principal + " 2>&1");
        EXPECT_EQ(r.rc, 0) << r.out;
        return r.rc == 0;
    }
    void logout(const std::string& cache) const {
        const ShellRun r =
            run_shell("DCESEC_DIR=" + dir_ + " DCESEC_CCACHE=" + cache + " " + dcesec_bin("dcesec_login") + " -x 2>&1");
        EXPECT_EQ(r.rc, 0) << r.out;
    }

private:
    void adm(const std::string& args, const std::string& input = std::string()) {
        const ShellRun r = run_shell((input.empty() ? std::string() : "echo " + input + " | ") + dcesec_bin("dcesec_adm") +
                                     " -d " + dir_ + " " + args + " 2>&1");
        EXPECT_EQ(r.rc, 0) << args << ": " << r.out;
    }
    std::string dir_;
    pid_t pid_ = -1;
    bool serving_ = false;
};

class MonitorSecurityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        xvfb_ = new Xvfb;
        cluster_ = new Cluster;
        dce_ = new DceService(cluster_->path("dce"));
    }
    static void TearDownTestSuite() {
        delete dce_;
        delete cluster_;
        delete xvfb_;
        dce_ = nullptr;
        cluster_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (xvfb_->display().empty() && run_shell("command -v Xvfb").rc != 0) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(cluster_->started());
        ASSERT_TRUE(dce_->serving()) << qwtest::read_file(dce_->dir() + "/dcesecd.err");
    }
    // The cluster's configuration with the lines added.
    static std::string config_with(const std::string& name, const std::string& lines) {
        return cluster_->write(name + ".config", qwtest::read_file(cluster_->config()) + "\n" + lines);
    }
    // The environment through which the monitor and its commands find the
    // service and the user's credentials.
    static std::vector<std::string> dce_env(const std::string& cache, const std::string& dir = std::string()) {
        return {"QW_DCESEC_LIBDIR=" + std::string(QW_BUILD_DIR) + "/platform/dcesec",
                "DCESEC_DIR=" + (dir.empty() ? dce_->dir() : dir), "DCESEC_CCACHE=" + cache};
    }
    // The real monitor run to its end: its exit status and what it wrote.
    static ShellRun run_xqwrt(const std::string& config, const std::vector<std::string>& env) {
        std::string line = "DISPLAY=" + xvfb_->display() + " QWRT_CONFIG=" + config + " PATH=" + cluster_->commands() +
                           ":/usr/bin:/bin LANG=C";
        for (const std::string& e : env) line += " " + e;
        return run_shell("cd " + cluster_->dir() + " && " + line + " timeout 120 " + QW_XQWRT_PATH +
                         " 2>&1 </dev/null");
    }
    static Xvfb* xvfb_;
    static Cluster* cluster_;
    static DceService* dce_;
};
Xvfb* MonitorSecurityTest::xvfb_ = nullptr;
Cluster* MonitorSecurityTest::cluster_ = nullptr;
DceService* MonitorSecurityTest::dce_ = nullptr;

const char* const kDce = "SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\nSEC_SERVICES_GROUP = qwservices\n";

// Each prerequisite the mechanism sets that is not met ends the monitor at
// start with its message and status 1, before any window.
TEST_F(MonitorSecurityTest, UnmetPrerequisitesEndTheMonitorAtStart) {
    struct Row {
        const char* what;
        std::string config;
        const char* principal;  // logged in for seconds; none: no credentials
        int seconds;
        bool service_down;
        std::string message;
    } rows[] = {
        {"no credentials", kDce, nullptr, 0, false,
         "xqwrt: 2512-190 DCE is enabled for this Queuewright cluster. However, xqwrt is unable to determine your "
         "DCE identity. Your DCE credentials may have expired."},
        {"the service down", kDce, "joe", 3600, true, "xqwrt: 2512-190 DCE is enabled"},
        {"credentials for 4 minutes", kDce, "joe", 240, false,
         "xqwrt: 2512-194 The requested operation did not complete since the remaining lifetimes of your DCE "
         "credentials are less than 5 minutes."},
        {"no administrators' group", "SEC_ENABLEMENT = DCE\nSEC_SERVICES_GROUP = qwservices\n", "joe", 3600, false,
         "xqwrt: 2512-191 DCE is enabled for this Queuewright cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value."},
        {"an administrators' group the service does not know",
         "SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = nosuch\nSEC_SERVICES_GROUP = qwservices\n", "joe", 3600, false,
         "xqwrt: 2512-195 Unable to determine the existence of the DCE group nosuch associated with the "
         "SEC_ADMIN_GROUP keyword."},
        {"no services group", "SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\n", "joe", 3600, false,
         "xqwrt: 2512-191 DCE is enabled for this Queuewright cluster. The SEC_SERVICES_GROUP keyword"},
        {"the older switch names its own keywords", "DCE_ENABLEMENT = true\nDCE_SERVICES_GROUP = qwservices\n", "joe",
         3600, false, "xqwrt: 2512-191 DCE is enabled for this Queuewright cluster. The DCE_ADMIN_GROUP keyword"},
        {"CSVKSEC without its services group", "SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = root\n", nullptr, 0,
         false,
         "xqwrt: 2512-191 CSVKSEC is enabled for this Queuewright cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value."},
        {"CSVKSEC written in lower case", "SEC_ENABLEMENT = csvksec\nSEC_SERVICES_GROUP = root\n", nullptr, 0, false,
         "xqwrt: 2512-191 CSVKSEC is enabled for this Queuewright cluster. The SEC_ADMIN_GROUP keyword"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string cache = cluster_->path("start" + std::to_string(++n) + ".cc");
        if (r.principal) {
            ASSERT_TRUE(dce_->login(r.principal, r.seconds, cache));
        }
        const std::string config = config_with("start" + std::to_string(n), r.config);
        const ShellRun x = run_xqwrt(config, dce_env(cache, r.service_down ? cluster_->path("nodce") : std::string()));
        EXPECT_EQ(x.rc, 1) << x.out;
        EXPECT_NE(x.out.find(r.message), std::string::npos) << x.out;
        if (r.principal) dce_->logout(cache);
    }
}

// With credentials the monitor starts; a principal of the administrators'
// group has the Admin menus, another is told they are off.
TEST_F(MonitorSecurityTest, DcePrincipalsGetTheAdminMenusOfTheirGroup) {
    const std::string config = config_with("dce", kDce);
    struct Row {
        const char* principal;
        bool admin;
    } rows[] = {{"cell_admin", true}, {"joe", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.principal);
        const std::string cache = cluster_->path(std::string(r.principal) + ".cc");
        ASSERT_TRUE(dce_->login(r.principal, 3600, cache));
        Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config, dce_env(cache));
        ASSERT_EQ(m.one("idle"), "idle") << m.err();
        EXPECT_EQ(m.one("sensitive *job_status*menubar.Admin"), r.admin ? "1" : "0");
        EXPECT_EQ(m.one("sensitive *machine_status*menubar.Admin"), r.admin ? "1" : "0");
        EXPECT_EQ(m.one("activate *machine_status*Refresh_Auto"), "ok");
        EXPECT_EQ(m.one("prompt prompt 120"), "ok");
        const std::string disabled =
            "DCE principal joe is not a member of DCE group qwadmins. Administrative options will be disabled.";
        EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [](const std::vector<std::string>& v) {
            return holds(v, "Setting Host Status timeout to 120 seconds");
        }));
        EXPECT_EQ(m.joined(std::string("text ") + kMessages).find(disabled) != std::string::npos, !r.admin)
            << m.joined(std::string("text ") + kMessages);
        dce_->logout(cache);
    }
}

// A list that cannot be read (here: the central manager is not where the
// configuration says) tells of credentials that are about to expire or
// have expired.
TEST_F(MonitorSecurityTest, FailedRefreshTellsOfCredentialsRunningOut) {
    const int port = qwtest::free_port();
    // No one listens on the port, nor in the directory of the local sockets.
    ::mkdir(cluster_->path("nocomm").c_str(), 0755);
    const std::string config = config_with("gone", std::string(kDce) + "NEGOTIATOR_STREAM_PORT = " +
                                                       std::to_string(port) + "\nCOMM = " + cluster_->path("nocomm") +
                                                       "\n");
    const std::string cache = cluster_->path("gone.cc");
    ASSERT_TRUE(dce_->login("joe", 3600, cache));
    Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config, dce_env(cache));
    ASSERT_EQ(m.one("idle"), "idle") << m.err();
    const std::string text = m.joined(std::string("text ") + kMessages);
    EXPECT_NE(text.find("Error receiving job data."), std::string::npos) << text;
    EXPECT_EQ(text.find("Your DCE credentials"), std::string::npos) << "an hour left is no news\n" << text;
    struct Step {
        int seconds;  // 0: logged out
        const char* entry;
        const char* message;
    } steps[] = {
        {120, "*job_status*Refresh_Jobs", "Your DCE credentials expire in "},
        {120, "*machine_status*Refresh_Machines", "Your DCE credentials expire in "},
        {0, "*job_status*Refresh_Jobs", "Your DCE credentials have expired."},
        {0, "*machine_status*Refresh_Machines", "Your DCE credentials have expired."},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.entry);
        if (s.seconds) {
            ASSERT_TRUE(dce_->login("joe", s.seconds, cache));
        } else {
            dce_->logout(cache);
        }
        const size_t before = m.joined(std::string("text ") + kMessages).size();
        EXPECT_EQ(m.one(std::string("activate ") + s.entry), "ok");
        EXPECT_TRUE(m.wait_for(std::string("text ") + kMessages, [&](const std::vector<std::string>& v) {
            std::string now;
            for (const std::string& l : v) now += l + "\n";
            return now.size() > before && now.find(s.message, before) != std::string::npos;
        })) << m.joined(std::string("text ") + kMessages);
    }
}

// Under CSVKSEC the Unix group SEC_ADMIN_GROUP names the administrators:
// QWRT_ADMIN no longer counts.
TEST_F(MonitorSecurityTest, CsvksecAdministratorsAreTheAdminGroupsMembers) {
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const group* own = ::getgrgid(me->pw_gid);
    ASSERT_NE(own, nullptr);
    struct Row {
        std::string admin_group;
        bool admin;
    } rows[] = {{own->gr_name, true}, {"no_such_unix_group", false}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.admin_group);
        const std::string config = config_with("csvk" + std::to_string(++n), "SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = " +
                                                                                r.admin_group +
                                                                                "\nSEC_SERVICES_GROUP = " + own->gr_name +
                                                                                "\n");
        Monitor m(*cluster_, xvfb_->display(), {}, QW_MONITOR_DRIVER, config);
        ASSERT_EQ(m.one("idle"), "idle") << m.err();
        EXPECT_EQ(m.one("sensitive *job_status*menubar.Admin"), r.admin ? "1" : "0");
        // A machine list read keeps the same answer.
        EXPECT_EQ(m.one("activate *machine_status*Refresh_Machines"), "ok");
        EXPECT_EQ(m.one("idle"), "idle");
        EXPECT_EQ(m.one("sensitive *machine_status*menubar.Admin"), r.admin ? "1" : "0");
    }
}

}  // namespace
