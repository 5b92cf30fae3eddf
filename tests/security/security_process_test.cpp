// The security mechanisms through the real central manager and commands:
// for NONE, CSVKSEC and DCE, the administrator, a group member who is not
// one and another user, with valid, expiring and missing DCE credentials;
// each cell the command's exit code and message, the central manager's log
// line, and whether the request was carried out.  Then what goes wrong
// around the mechanism: a group that is not configured or does not exist,
// the DCE service down or answering nonsense.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NegotiatorCluster.h"
#include "SecHarness.h"

namespace {

using qwtest::CommandResult;
using sectest::DceService;

constexpr int kRoot = 0;
constexpr int kNobody = 65534;

const char* const kAdmin =
    "localhost: type = machine\n"
    "alice: type = user\n"
    "root: type = user\n"
    "nobody: type = user\n";

// A central manager under the configuration lines given, fed jobs
// localhost.1 .. localhost.<jobs> (one step each, owned by alice but the
// last, owned by nobody), and the DCE service beside it.
class SecCluster {
public:
    SecCluster(const std::string& security, int jobs)
        : dce_tree_("qw_security_dce", {"cc"}), dce_(dce_tree_.dir()) {
        ::chmod(dce_tree_.dir().c_str(), 0755);
        ::chmod(dce_tree_.path("cc").c_str(), 0777);
        qwtest::NegotiatorCluster::Options o;
        o.name = "qw_security_test";
        o.spool = true;  // the favoured users are kept there
        // The step orders (hold, priority, cancel) are answered once a
        // scheduling daemon has taken them.
        o.schedd_listener = true;
        cluster_.reset(new qwtest::NegotiatorCluster(kAdmin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDULER_TYPE = 0\n" + security, o));
        const auto& t = cluster_->tree();
        // Another user must be able to read the configuration and reach
        // the daemon's socket.
        ::chmod(t.dir().c_str(), 0755);
        ::chmod(t.path("comm").c_str(), 0755);
        ::chmod(t.path("Qwrt_config").c_str(), 0644);
        ::chmod(t.path("Qwrt_admin").c_str(), 0644);
        EXPECT_TRUE(qwtest::socket_appears(t.path("comm/Qwrt_negotiator_stream")));
        ::chmod(t.path("comm/Qwrt_negotiator_stream").c_str(), 0777);
        ::mkdir(t.path("out").c_str(), 0777);
        ::chmod(t.path("out").c_str(), 0777);
        std::vector<SchedPeer::JobSpec> specs;
        for (int i = 1; i <= jobs; ++i) {
            auto j = qwtest::peer_job(id(i), {qwtest::peer_step(step(i))});
            j.owner = i == jobs ? "nobody" : "alice";
            specs.push_back(j);
        }
        EXPECT_EQ(cluster_->peer->send_jobs(specs), 1);
        for (int i = 1; i <= jobs; ++i) cluster_->wait_log("Step " + step(i) + " added to global_steppath.");
    }

    static std::string id(int i) { return "localhost." + std::to_string(i); }
    static std::string step(int i) { return id(i) + ".0"; }

    // Each user's credential cache.
    std::string cache(int uid) const { return dce_tree_.path("cc/cc_" + std::to_string(uid)); }

    // Gives uid DCE credentials of principal for lifetime seconds (0: none).
    void credentials(int uid, const std::string& principal, long lifetime) {
        if (lifetime <= 0) {
            dce_.logout(cache(uid), uid);
            return;
        }
        const auto r = dce_.login(principal, principal + "-pw", lifetime, cache(uid), uid);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& args, int uid) {
        std::vector<std::string> env = dce_.env(cache(uid));
        env.push_back("QWRT_CONFIG=" + cluster_->tree().path("Qwrt_config"));
        return sectest::run(program, args, env, cluster_->tree().path("out"), uid);
    }
    bool log_shows(const std::string& needle, int count = 1) {
        return qwtest::log_shows(cluster_->tree().path("log/NegotiatorLog"), needle, count, 60000,
                                 &cluster_->daemon());
    }
    std::string log() const { return cluster_->log(); }
    qwtest::NegotiatorCluster& cm() { return *cluster_; }
    DceService& dce() { return dce_; }

private:
    qwtest::ScratchTree dce_tree_;
    DceService dce_;
    std::unique_ptr<qwtest::NegotiatorCluster> cluster_;
};

// One cell: who runs what, what they see, what the central manager logs
// and whether the step (of job `job`) changes.
struct Cell {
    const char* what;
    int uid;
    const char* principal;  // DCE only: the login before the command ("" none)
    long lifetime;          // of that login
    const char* program;
    std::vector<std::string> args;  // "@" stands for the cell's step
    int job;
    int code;
    const char* message;  // a part of the command's output
    const char* logged;   // a part of the central manager's log ("" none looked for)
    const char* done;     // the log line that shows the request carried out ("" not carried out)
};

void run_cells(SecCluster& c, const std::vector<Cell>& cells, bool dce) {
    for (const Cell& k : cells) {
        SCOPED_TRACE(k.what);
        if (dce) c.credentials(k.uid, k.principal, k.lifetime);
        std::vector<std::string> args;
        for (const auto& a : k.args) args.push_back(a == "@" ? SecCluster::step(k.job) : a);
        const CommandResult r = c.run(k.program, args, k.uid);
        EXPECT_EQ(r.code, k.code) << r.out << r.err;
        EXPECT_NE(r.out.find(k.message), std::string::npos) << "expected: " << k.message << "\n got: " << r.out
                                                             << r.err;
        if (*k.logged) {
            EXPECT_TRUE(c.log_shows(k.logged)) << k.logged;
        }
        const std::string change = SecCluster::step(k.job) + ": state change";
        if (*k.done) {
            EXPECT_TRUE(c.log_shows(change)) << "not carried out";
            EXPECT_NE(c.log().find(k.done), std::string::npos) << k.done;
        }
    }
    // What was refused stayed as it was: no step of a refused cell changed.
    // Each accepted cell's change is in the log by now, and a refused one
    // was refused before the reply.
    const std::string log = c.log();
    for (const Cell& k : cells)
        if (!*k.done && k.job > 0) {
            EXPECT_EQ(log.find(SecCluster::step(k.job) + ": state change"), std::string::npos) << k.what;
        }
}

const char* const kSent = ": Hold command has been sent to the central manager.";
const char* const kHeld = "Hold(new)";
const char* const kRemoved = "Remove Pending(new)";
const char* const kNotAuthorised = "You are not authorized to issue this command.";

TEST(SecurityProcess, NoMechanismTheAdministratorListDecides) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    SecCluster c("QWRT_ADMIN = root\n", 4);
    run_cells(c,
              {
                  {"administrator system hold", kRoot, "", 0, QW_HOLD_PATH, {"-s", "@"}, 1, 0, kSent, "", kHeld},
                  {"other user system hold", kNobody, "", 0, QW_HOLD_PATH, {"-s", "@"}, 2, 1,
                   "2512-229 Only a Queuewright administrator is permitted to use the -s option", "", ""},
                  {"other user cancel", kNobody, "", 0, QW_CANCEL_PATH, {"@"}, 2, 1, kNotAuthorised,
                   "User nobody cannot remove step localhost.2.0", ""},
                  {"other user favour", kNobody, "", 0, QW_FAVORUSER_PATH, {"alice"}, 0, 1,
                   "2512-025 Only the Queuewright administrator is permitted to issue this command.", "", ""},
                  {"administrator cancel", kRoot, "", 0, QW_CANCEL_PATH, {"@"}, 3, 0, "Cancel command has been sent",
                   "", kRemoved},
              },
              false);
}

TEST(SecurityProcess, CsvkSecTheUnixGroupDecidesNotTheList) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    // nobody is in the list, root in the group: the group decides.
    SecCluster c("QWRT_ADMIN = nobody\nSEC_ENABLEMENT = csvksec\nSEC_ADMIN_GROUP = root\nSEC_SERVICES_GROUP = root\n", 5);
    run_cells(c,
              {
                  {"group member system hold", kRoot, "", 0, QW_HOLD_PATH, {"-s", "@"}, 1, 0, kSent, "", kHeld},
                  {"listed but not in the group: system hold", kNobody, "", 0, QW_HOLD_PATH, {"-s", "@"}, 2, 1,
                   "2512-229", "", ""},
                  {"other user hold", kNobody, "", 0, QW_HOLD_PATH, {"@"}, 2, 1,
                   "2512-193 CSVKSEC is enabled for this Queuewright cluster. Only members of the UNIX group root are "
                   "permitted to issue this command.",
                   "User with CSVKSEC identity nobody cannot hold or release step localhost.2.0", ""},
                  {"other user cancel", kNobody, "", 0, QW_CANCEL_PATH, {"@"}, 3, 1, kNotAuthorised,
                   "User nobody cannot remove step localhost.3.0", ""},
                  {"other user favour: the central manager decides", kNobody, "", 0, QW_FAVORUSER_PATH, {"alice"}, 0,
                   1, "2512-193 CSVKSEC is enabled for this Queuewright cluster. Only members of the UNIX group root",
                   "Queuewright administrator must issue", ""},
                  {"group member favour", kRoot, "", 0, QW_FAVORUSER_PATH, {"alice"}, 0, 0,
                   "Favoruser command has been sent", "", ""},
                  {"group member cancel", kRoot, "", 0, QW_CANCEL_PATH, {"@"}, 4, 0, "Cancel command has been sent", "",
                   kRemoved},
              },
              false);
}

TEST(SecurityProcess, DceTheDceGroupDecidesWithLiveCredentials) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    // root is in the list; under DCE only its principal counts.
    SecCluster c("QWRT_ADMIN = root\nSEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\nSEC_SERVICES_GROUP = qwservices\n",
                 6);
    run_cells(c,
              {
                  {"administrator system hold", kRoot, "boss", 3600, QW_HOLD_PATH, {"-s", "@"}, 1, 0, kSent, "", kHeld},
                  {"group-less principal system hold", kRoot, "pleb", 3600, QW_HOLD_PATH, {"-s", "@"}, 2, 1,
                   "2512-229", "", ""},
                  {"group-less principal cancel", kRoot, "pleb", 3600, QW_CANCEL_PATH, {"@"}, 2, 1, kNotAuthorised,
                   "User with DCE id pleb cannot remove step localhost.2.0", ""},
                  {"group-less principal priority", kRoot, "pleb", 3600, QW_PRIO_PATH, {"-p", "10", "@"}, 2, 1,
                   "You are not authorized", "User with DCE id pleb cannot change priority of step localhost.2.0", ""},
                  {"no credentials", kRoot, "", 0, QW_QWQ_PATH, {}, 0, 1,
                   "qwq: 2512-190 DCE is enabled for this Queuewright cluster. However, qwq is unable to determine "
                   "your DCE identity. Your DCE credentials may have expired.",
                   "", ""},
                  {"no credentials cancel", kRoot, "", 0, QW_CANCEL_PATH, {"@"}, 3, 1, "2512-190", "", ""},
                  {"administrator, expiring credentials, favour", kRoot, "boss", 240, QW_FAVORUSER_PATH, {"alice"}, 0,
                   1,
                   "qwfavoruser: 2512-194 The requested operation did not complete since the remaining lifetimes of "
                   "your DCE credentials are less than 5 minutes.",
                   "", ""},
                  {"group-less principal favour", kRoot, "pleb", 3600, QW_FAVORUSER_PATH, {"alice"}, 0, 1,
                   "2512-193 DCE is enabled for this Queuewright cluster. Only members of the DCE group qwadmins are "
                   "permitted to issue this command.",
                   "", ""},
                  {"other user without credentials favour", kNobody, "", 0, QW_FAVORUSER_PATH, {"alice"}, 0, 1,
                   "2512-190", "", ""},
                  {"administrator favour", kRoot, "boss", 3600, QW_FAVORUSER_PATH, {"alice"}, 0, 0,
                   "Favoruser command has been sent", "", ""},
                  {"administrator, expiring credentials, qwctl", kRoot, "boss", 240, QW_CTL_PATH, {"drain"}, 0, 1,
                   "qwctl: 2512-194", "", ""},
                  {"group-less principal qwctl", kRoot, "pleb", 3600, QW_CTL_PATH, {"drain"}, 0, 1,
                   "qwctl: 2512-193 DCE is enabled for this Queuewright cluster. Only members of the DCE group qwadmins",
                   "", ""},
                  {"administrator cancel", kRoot, "boss", 3600, QW_CANCEL_PATH, {"@"}, 4, 0,
                   "Cancel command has been sent", "", kRemoved},
              },
              true);

    // The long listing names the owner's principal (nobody holds pleb's).
    c.credentials(kRoot, "boss", 3600);
    c.credentials(kNobody, "pleb", 3600);
    CommandResult r = c.run(QW_QWQ_PATH, {"-l", SecCluster::step(6)}, kRoot);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("      DCE Principal: pleb\n"), std::string::npos) << r.out;
    r = c.run(QW_QWQ_PATH, {"-l", SecCluster::step(5)}, kRoot);
    EXPECT_NE(r.out.find("      DCE Principal: \n"), std::string::npos) << r.out;  // alice has none

    // The service goes down: nobody is anyone, the central manager serves on.
    c.dce().stop();
    r = c.run(QW_CANCEL_PATH, {SecCluster::step(5)}, kRoot);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-190"), std::string::npos) << r.out;
    EXPECT_TRUE(c.cm().alive());

    // A service that answers nonsense in its place: the same.
    const std::string path = c.dce().socket();
    ::unlink(path.c_str());
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::listen(lfd, 8), 0);
    std::thread liar = sectest::lying_service(lfd, "OK 1 boss soon\n");
    r = c.run(QW_FAVORUSER_PATH, {"alice"}, kRoot);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-190"), std::string::npos) << r.out;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    liar.join();

    // Back up (a restart logs everybody out): the administrator again.
    ::unlink(path.c_str());
    c.dce().start();
    c.credentials(kRoot, "boss", 3600);
    r = c.run(QW_CANCEL_PATH, {SecCluster::step(5)}, kRoot);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(c.log_shows(SecCluster::step(5) + ": state change"));
    EXPECT_TRUE(c.cm().alive());
}

// The groups the mechanisms need: not configured, or not there.
TEST(SecurityProcess, MissingGroupsAreRefusedClearly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    SecCluster c("", 2);
    c.credentials(kRoot, "boss", 3600);
    struct Case {
        const char* what;
        std::string config;  // the security lines of the commands' configuration
        const char* program;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"DCE services group unknown to dcecp",
         "SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\nSEC_SERVICES_GROUP = qw_no_such_group\n", QW_CTL_PATH,
         {"drain"},
         "qwctl: 2512-195 Unable to determine the existence of the DCE group qw_no_such_group associated with the "
         "SEC_SERVICES_GROUP keyword."},
        {"DCE administrators' group not configured", "SEC_ENABLEMENT = DCE\n", QW_HOLD_PATH, {"localhost.1.0"},
         "qwhold: 2512-191 DCE is enabled for this Queuewright cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value."},
        {"older DCE switch names its own keyword", "DCE_ENABLEMENT = true\n", QW_FAVORUSER_PATH, {"alice"},
         "qwfavoruser: 2512-191 DCE is enabled for this Queuewright cluster. The DCE_ADMIN_GROUP keyword"},
        {"CSVKSEC administrators' group not configured", "SEC_ENABLEMENT = CSVKSEC\n", QW_HOLD_PATH, {"localhost.1.0"},
         "qwhold: 2512-191 CSVKSEC is enabled for this Queuewright cluster. The SEC_ADMIN_GROUP keyword"},
        {"CSVKSEC services group not configured", "SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = root\n", QW_CTL_PATH,
         {"drain"}, "qwctl: 2512-191 CSVKSEC is enabled for this Queuewright cluster. The SEC_SERVICES_GROUP keyword"},
        {"CSVKSEC administrators' group that does not exist", "SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = qw_no_such_group\n",
         QW_HOLD_PATH, {"-s", "localhost.1.0"}, "qwhold: 2512-229"},
    };
    // Only the commands read the rewritten file: the central manager keeps
    // its DCE configuration.
    const std::string config = qwtest::read_file(c.cm().tree().path("Qwrt_config"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.cm().tree().write("Qwrt_config", config + k.config);
        const CommandResult r = c.run(k.program, k.args, kRoot);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(k.message), std::string::npos) << r.out << r.err;
    }
    c.cm().tree().write("Qwrt_config", config);
    EXPECT_TRUE(c.cm().alive());
    EXPECT_EQ(c.log().find("localhost.1.0: state change"), std::string::npos);
}

// The external scheduler's start request: refused, with the mechanism's
// words, to whoever is not an administrator under it (-7), before the
// step is looked up.
TEST(SecurityProcess, ExternalStartNeedsTheMechanismsAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as another user";
    struct Case {
        const char* what;
        const char* config;
        int uid;
        const char* principal;
        const char* logged;
    } cases[] = {
        {"DCE principal outside the group", "SEC_ENABLEMENT = DCE\nSEC_ADMIN_GROUP = qwadmins\n", kRoot, "pleb",
         "User with DCE id pleb is not an adminstrator, job start command rejected."},
        {"CSVKSEC user outside the group", "SEC_ENABLEMENT = CSVKSEC\nSEC_ADMIN_GROUP = root\nQWRT_ADMIN = nobody\n",
         kNobody, "", "CSVKSEC is enabled and nobody is not an administrator, job start command rejected."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SecCluster c(std::string("SCHEDULER_TYPE = API\n") + k.config, 1);
        if (*k.principal) c.credentials(k.uid, k.principal, 3600);
        const CommandResult r = c.run(QW_EXT_SCHEDULER_PATH, {"start", SecCluster::step(1), "localhost"}, k.uid);
        EXPECT_NE(r.out.find("start localhost.1.0 localhost: -7"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(c.log_shows(k.logged)) << k.logged;
        EXPECT_TRUE(c.cm().alive());
    }
}

}  // namespace
