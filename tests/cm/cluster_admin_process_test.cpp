// Process tests of the central manager's cluster administration requests:
// qwrunscheduler, the active scheduling daemons request, qwcancel -f (the
// clean-machine request) and a scheduling daemon's spool-move report, each
// against the real daemon fed by the stand-in scheduling daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "cmd/QwApi.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "security/ClusterKey.h"
#include "stream/NetStream.h"

#ifndef QW_RUNSCHEDULER_PATH
#error "QW_RUNSCHEDULER_PATH must name the qwrunscheduler program"
#endif

namespace {

using qwtest::CommandResult;
using qwtest::count_of;

const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "gone: type = machine\n"
    "\tschedd_fenced = true\n"
    "spare: type = machine\n"
    "small: type = class\n"
    "alice: type = user\n"
    "No_Group: type = group\n";

constexpr int kNobody = 65534;

class Cluster : public qwtest::NegotiatorCluster {
public:
    explicit Cluster(const std::string& extra)
        : NegotiatorCluster(kAdmin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE\nQWRT_ADMIN = root\n" + extra,
                            options()) {
        ::chmod(tree().dir().c_str(), 0755);
        ::chmod(tree().path("comm").c_str(), 0755);
        ::chmod(tree().path("Qwrt_config").c_str(), 0644);
        ::chmod(tree().path("Qwrt_admin").c_str(), 0644);
        EXPECT_TRUE(qwtest::socket_appears(tree().path("comm/Qwrt_negotiator_stream")));
        ::chmod(tree().path("comm/Qwrt_negotiator_stream").c_str(), 0777);
        ::mkdir(tree().path("out").c_str(), 0777);
        ::chmod(tree().path("out").c_str(), 0777);
    }

    CommandResult run(const std::string& program, const std::vector<std::string>& args, int uid = -1) {
        return qwtest::run_command(program, args, tree().path("Qwrt_config"), tree().path("out"), uid);
    }
    void feed(const std::vector<SchedPeer::JobSpec>& jobs) {
        ASSERT_EQ(peer->send_jobs(jobs), 1) << peer->journal().back();
        for (const auto& j : jobs)
            for (const auto& s : j.steps) wait_log("Step " + s.id + " added to global_steppath.");
    }
    // A spool-move report as a scheduling daemon sends it; the answer, or
    // -100 when none came.
    int move_spool(const std::string& job, const std::string& from, const std::string& to) {
        std::string reason;
        std::unique_ptr<QwStream> s = signed_stream(reason);
        if (!s) {
            ADD_FAILURE() << reason;
            return -100;
        }
        int32_t code = 156;
        string j(job.c_str()), f(from.c_str()), t(to.c_str());
        if (!(s->route(code) && s->route(j) && s->route(f) && s->route(t) && s->endofrecord(1))) return -100;
        s->decode();
        int32_t ack = -100;
        if (!s->route(ack)) return -100;
        return ack;
    }

private:
    static Options options() {
        Options o;
        o.name = "qw_cluster_admin_test";
        return o;
    }
};

}  // namespace

// With the negotiator interval 0 a cycle runs only when asked for: an
// administrator's qwrunscheduler brings one on; another user is refused and
// brings on none; -q keeps a success silent; wrong options are refused.
TEST(ClusterAdminProcess, RunSchedulerMakesACycleRun) {
    Cluster c("NEGOTIATOR_MAX_CYCLE_DELAY = 0\n");
    struct Case {
        std::vector<std::string> args;
        int uid, code;
        const char* out;
    };
    const std::vector<Case> usage_cases = {
        {{"-x", "1"}, -1, 1, "Usage: qwrunscheduler { -? | -H | -v | [-q ] }\n"},
        {{"-z"}, -1, 1, "Usage: qwrunscheduler"},
        {{"-?"}, -1, 0, "Usage: qwrunscheduler { -? | -H | -v | [-q ] }\n"},
        {{"-H"}, -1, 0, " -q  Specifies quiet mode: print no messages other than error messages."},
        {{"-v"}, -1, 0, "qwrunscheduler"},
    };
    for (const Case& k : usage_cases) {
        const CommandResult r = c.run(QW_RUNSCHEDULER_PATH, k.args, k.uid);
        EXPECT_EQ(r.code, k.code) << k.args[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(k.out), std::string::npos) << k.args[0] << "\n" << r.out;
    }

    const int before = count_of(c.log(), "Dispatching.\n");
    CommandResult r = c.run(QW_RUNSCHEDULER_PATH, {});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwrunscheduler: request has been sent to Queuewright.\n");
    c.wait_log("Posting event to do negotiation.");
    c.wait_log("Dispatching.\n", before + 1);

    r = c.run(QW_RUNSCHEDULER_PATH, {"-q"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    c.wait_log("Posting event to do negotiation.", 2);

    r = c.run(QW_RUNSCHEDULER_PATH, {"-q"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qwrunscheduler: request has not been sent to Queuewright.\n"), std::string::npos) << r.out;
    c.wait_log("has no permissions to issue RunScheduler command");
    EXPECT_EQ(count_of(c.log(), "Posting event to do negotiation."), 2);
}

// With a negotiator interval the request is refused (-4) and says why.
TEST(ClusterAdminProcess, RunSchedulerRefusedWithAnInterval) {
    Cluster c("NEGOTIATOR_MAX_CYCLE_DELAY = 30\n");
    const CommandResult r = c.run(QW_RUNSCHEDULER_PATH, {});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("The negotiator interval is not 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("request has not been sent to Queuewright."), std::string::npos) << r.out;
    c.wait_log("Negotiator interval must be zero to issue RunScheduler command");
    EXPECT_EQ(count_of(c.log(), "Posting event to do negotiation."), 0);
}

// The active scheduling daemons: the stand-in's machine once it has reset,
// then the integer (0 for a key-holding peer, which names no user).
TEST(ClusterAdminProcess, ActiveScheddsListsTheUpDaemon) {
    Cluster c("");
    c.wait_log("Schedd on machine localhost is up");
    // Sends the request and reads the names and the closing integer.
    const auto ask = [](QwStream& s, std::vector<std::string>& names, int& admin) {
        int32_t code = 14;
        s.encode();
        ASSERT_TRUE(s.route(code) && s.endofrecord(1));
        s.decode();
        names.clear();
        admin = -1;
        for (int i = 0; i < 10; ++i) {
            Element* e = nullptr;
            ASSERT_TRUE(Element::route_decode(s, e) && e);
            const bool is_name = e->type() == QW_STRING;
            if (is_name) {
                string t;
                names.push_back(e->to_string(t).chars());
            } else {
                EXPECT_EQ(e->type(), QW_INTEGER);
                e->to_int(admin);
            }
            e->deallocate();
            if (!is_name) return;
        }
        ADD_FAILURE() << "no closing integer";
    };
    std::vector<std::string> names;
    int admin = -1;
    std::string reason;
    std::unique_ptr<QwStream> s = c.signed_stream(reason);
    ASSERT_TRUE(s) << reason;
    ask(*s, names, admin);
    EXPECT_EQ(names, std::vector<std::string>{"localhost"});
    EXPECT_EQ(admin, 0);

    // On the local socket the kernel names the requester: root is an
    // administrator here; the list is the same.
    const int fd = connect_unix_socket(string(c.tree().path("comm/Qwrt_negotiator_stream").c_str()));
    ASSERT_GE(fd, 0);
    QwStream local(new FileDesc(fd));
    local.set_timeout(20);
    ask(local, names, admin);
    EXPECT_EQ(names, std::vector<std::string>{"localhost"});
    EXPECT_EQ(admin, 1);
}

// qwcancel -f: an administrator's list of gone machines reaches the central
// manager, which declares the known ones down and skips the unknown; any
// other user is refused by the command and nothing is sent.
TEST(ClusterAdminProcess, CancelFDeclaresMachinesDown) {
    Cluster c("");
    c.wait_log("Schedd on machine localhost is up");
    CommandResult r = c.run(QW_CANCEL_PATH, {"-f", "localhost"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2512-025 Only the Queuewright administrator is permitted"), std::string::npos) << r.out;

    // Sent through the programming interface by a user who is no
    // administrator (no command in the way), the request is refused by the
    // central manager itself, and the requester is told so.
    r = c.run(QW_EXT_SCHEDULER_PATH, {"clean", "localhost"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("clean: -7 Only a Queuewright administrator may declare machines down."), std::string::npos)
        << r.out;
    c.wait_log("CleanMachCommand: nobody is not an administrator; the request is ignored");
    EXPECT_EQ(count_of(c.log(), "Schedd on localhost no longer available."), 0);

    // The same user with a configuration of its own that names it an
    // administrator gets past the command's check: the central manager's
    // refusal is the command's failure.
    std::string own = qwtest::read_file(c.tree().path("Qwrt_config"));
    const std::size_t at = own.find("QWRT_ADMIN = root");
    ASSERT_NE(at, std::string::npos);
    own.replace(at, 17, "QWRT_ADMIN = root nobody");
    const std::string own_path = c.tree().path("out/own_config");
    {
        std::ofstream(own_path) << own;
    }
    ::chmod(own_path.c_str(), 0644);
    r = qwtest::run_command(QW_CANCEL_PATH, {"-f", "localhost"}, own_path, c.tree().path("out"), kNobody);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2512-025 Only the Queuewright administrator is permitted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2512-283 Cancel command has not been sent to the central manager."), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("has been sent to the central manager."), std::string::npos) << r.out;
    c.wait_log("CleanMachCommand: nobody is not an administrator; the request is ignored", 2);
    EXPECT_EQ(count_of(c.log(), "Schedd on localhost no longer available."), 0);

    r = c.run(QW_CANCEL_PATH, {"-f", "nowhere.invalid", "localhost"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Cancel command has been sent to the central manager."), std::string::npos) << r.out;
    c.wait_log("Got CleanMach command");
    c.wait_log("Machine nowhere.invalid not found");
    c.wait_log("Schedd on localhost no longer available.");
    c.wait_log("Schedd on machine localhost is down");
    EXPECT_EQ(count_of(c.log(), "Got CleanMach command"), 3);
}

// Spool-move reports: each refusal in its order of tests, then a move from
// the fenced daemon's machine to the stand-in's; the job stays one job.
TEST(ClusterAdminProcess, MoveSpoolJobsAnswers) {
    Cluster c("");
    c.wait_log("Schedd on machine localhost is up");
    c.feed({qwtest::peer_job("localhost.1", {qwtest::peer_step("localhost.1.0"), qwtest::peer_step("localhost.1.1")})});
    EXPECT_EQ(count_of(c.run(QW_QWQ_PATH, {"-l"}).out, "Schedd Host: localhost\n"), 2);
    struct Case {
        const char* job;
        const char* from;
        const char* to;
        int ack;
    };
    const std::vector<Case> cases = {
        {"localhost.1", "localhost", "nowhere.invalid", 4},  // the old daemon is known and not fenced
        {"localhost.1", "gone", "nowhere.invalid", 3},       // no record for the new daemon's machine
        {"localhost.1", "nowhere.invalid", "gone", 5},       // the new daemon is fenced
        {"localhost.9", "gone", "localhost", 2},             // no such job
        {"localhost.1", "gone", "spare", 1},
    };
    for (const Case& k : cases) EXPECT_EQ(c.move_spool(k.job, k.from, k.to), k.ack) << k.job << " " << k.from << " " << k.to;
    c.wait_log("MOVE_SPOOL: Receiving movespool from schedd on localhost.", static_cast<int>(cases.size()));
    EXPECT_TRUE(c.alive());
    CommandResult r = c.run(QW_QWQ_PATH, {});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "localhost.1.0 "), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "localhost.1.1 "), 1) << r.out;
    // The new daemon holds the job now (each step's listing says so).
    r = c.run(QW_QWQ_PATH, {"-l"});
    EXPECT_EQ(count_of(r.out, "Schedd Host: spare\n"), 2) << r.out;
    EXPECT_EQ(count_of(r.out, "Schedd Host: localhost\n"), 0) << r.out;
}

// qwclusterauth -k writes a new cluster key in the form the daemons read
// (owner-only, 32 bytes as hexadecimal text) and never overwrites one.
TEST(ClusterAdminProcess, ClusterAuthCreatesAKeyOnce) {
    Cluster c("");
    const std::string key = c.tree().path("out/new_cluster.key");
    const std::string config =
        c.tree().write("auth_config", c.tree().read("Qwrt_config") + "CLUSTER_KEY_FILE = " + key + "\n");
    const auto run = [&](const std::vector<std::string>& args) {
        return qwtest::run_command(QW_CLUSTERAUTH_PATH, args, config, c.tree().path("out"));
    };
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-k", "-k"}, {"-x"}, {"-k", "extra"}}) {
        const CommandResult r = run(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Usage: qwclusterauth { -? | -H | -v | -k }\n"), std::string::npos) << r.out;
    }
    EXPECT_NE(::access(key.c_str(), F_OK), 0);

    CommandResult r = run({"-k"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwclusterauth: The cluster key " + key + " was created.\n");
    struct stat st;
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = c.tree().read("out/new_cluster.key");
    ClusterKey loaded;
    ASSERT_EQ(loaded.load(key.c_str()), 1);
    EXPECT_EQ(loaded.length(), ClusterKey::GENERATED_KEY_BYTES);

    r = run({"-k"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("exists already; it was left as it is."), std::string::npos) << r.err;
    EXPECT_EQ(c.tree().read("out/new_cluster.key"), first);
}

// Under the central manager's own scheduler an external start is refused
// (-14) whatever it names, even a step that does not exist.
TEST(ClusterAdminProcess, ExternalStartRefusedUnderTheOwnScheduler) {
    Cluster c("");
    for (const char* id : {"localhost.1.0", "nowhere.7.0"}) {
        const CommandResult r = c.run(QW_EXT_SCHEDULER_PATH, {"start", id, "localhost"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("start ") + id + " localhost: -14\n"), std::string::npos) << r.out;
    }
    c.wait_log("Internal scheduler on, can't start job.", 2);
    EXPECT_EQ(count_of(c.log(), "Received Start Command"), 0);
}
