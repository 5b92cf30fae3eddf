// Process tests of the user commands: the real qwq, qwstatus, qwcancel and
// qwhold run against the real central manager, fed jobs and machines by the
// stand-in scheduling daemon; the tests read what the user sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ctime>

#include <string>
#include <utility>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "model/RequestParms.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "security/PeerCred.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;

const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2) large(1)\n"
    "\tresources = ConsumableMemory(512) licence(3)\n"
    "spare: type = machine\n"
    "small: type = class\n"
    "\twall_clock_limit = 600\n"
    "large: type = class\n"
    "alice: type = user\n"
    "nobody: type = user\n"
    "No_Group: type = group\n";

constexpr int kNobody = 65534;

class Cluster : public qwtest::NegotiatorCluster {
public:
    Cluster()
        : NegotiatorCluster(kAdmin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDULER_TYPE = 0\nQWRT_ADMIN = root\n",
                            options()) {
        // Another user must be able to read the configuration and reach
        // the daemon's socket.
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
    // Whether the daemon's log comes to hold needle (generously: the suite
    // runs loaded, in parallel).
    bool log_shows(const std::string& needle) {
        return qwtest::log_shows(tree().path("log/NegotiatorLog"), needle, 1, 60000, &daemon());
    }
    // Sends the jobs and waits until the daemon holds every step.
    void feed(const std::vector<SchedPeer::JobSpec>& jobs) {
        ASSERT_EQ(peer->send_jobs(jobs), 1) << peer->journal().back();
        for (const auto& j : jobs)
            for (const auto& s : j.steps) wait_log("Step " + s.id + " added to global_steppath.");
    }

private:
    static Options options() {
        Options o;
        o.name = "qw_commands_test";
        // A scheduling daemon takes the orders: hold, release, priority and
        // remove are answered once it has them.
        o.schedd_listener = true;
        return o;
    }
};

SchedPeer::JobSpec job(const std::string& id, std::vector<SchedPeer::StepSpec> steps, const std::string& owner) {
    auto j = qwtest::peer_job(id, std::move(steps));
    j.owner = owner;
    return j;
}

// How many job queries the daemon's log shows begun, and how many ended.
std::pair<int, int> queries_logged(const std::string& log) {
    std::pair<int, int> n{0, 0};
    for (size_t at = 0; (at = log.find("qwq: by ", at)) != std::string::npos; ++at) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const auto ends_with = [&](const char* w) {
            const size_t k = std::strlen(w);
            return line.size() >= k && line.compare(line.size() - k, k, w) == 0;
        };
        if (ends_with(": start")) ++n.first;
        if (ends_with(": end")) ++n.second;
    }
    return n;
}

// The line of the listing that starts with the step's identifier.
std::string line_of(const std::string& listing, const std::string& id) {
    size_t at = 0;
    while ((at = listing.find(id, at)) != std::string::npos) {
        if (at == 0 || listing[at - 1] == '\n') return listing.substr(at, listing.find('\n', at) - at);
        ++at;
    }
    return std::string();
}

// A connection to the central manager's Unix socket on which the
// whole-queue query (every record of every step, no field list) has been
// sent; null when it cannot be made.  Its answer is read, or not, by the
// caller.
std::unique_ptr<QwStream> whole_queue_query(Cluster& c) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = c.tree().path("comm/Qwrt_negotiator_stream");
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto s = std::make_unique<QwStream>(new FileDesc(fd));
    s->encode();
    QueryParms* q = new QueryParms();
    q->get_ref("whole_queue_query");
    q->flags = QueryParms::QUERY_ALL;
    int32_t code = 31;
    Element* e = q;
    const bool sent = s->route(code) && e->route(*s) && s->endofrecord(1);
    q->rel_ref("whole_queue_query");
    return sent ? std::move(s) : nullptr;
}

}  // namespace

// Usage texts, version lines and refused options of the four programs, with
// their exit codes; the cluster listings of qwstatus -C and -F too.
TEST(CommandsProcess, UsageVersionAndBadOptions) {
    Cluster c;
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int code;
        const char* expected;  // a piece of standard output
    };
    const std::vector<Case> cases = {
        {QW_QWQ_PATH, {"-v"}, 0, "qwq              1.0.0.0  qw1000  2026/12/27  Linux  170\n"},
        {QW_QWQ_PATH, {"-?"}, 0, "Usage: qwq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -l ]"},
        {QW_QWQ_PATH, {"-z"}, 1, "Usage: qwq [ -? ]"},
        {QW_QWQ_PATH, {"-l", "-b"}, 1, "qwq: 2512-038 The -b option and the -l option are not compatible.\n"},
        {QW_QWQ_PATH, {"-u", "alice", "-j", "localhost.1"}, 1,
         "qwq: 2512-274 A job list can not be specified when a user list has also been specified.\n"},
        {QW_QWQ_PATH, {"-d"}, 1, "qwq: 2512-416 The -d option must be specified with the -x option.\n"},
        {QW_QWQ_PATH, {"-h"}, 1, "qwq: 2512-250 No hostlist was specified."},
        {QW_QWQ_PATH, {"-j", "not-an-id"}, 1, "qwq: 2512-232 The format of character string specified \"not-an-id\""},
        {QW_STATUS_PATH, {"-v"}, 0, "qwstatus         1.0.0.0"},
        {QW_STATUS_PATH, {"-f", "%n", "-l"}, 1,
         "qwstatus: 2512-039 The -l option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-R, -f, -r.\n"},
        {QW_STATUS_PATH, {"-l", "-R"}, 1,
         "qwstatus: 2512-039 The -R option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-a, -b, -f, -l, -r.\n"},
        {QW_STATUS_PATH, {"-l", "-a"}, 1,
         "qwstatus: 2512-039 The -a option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-R, -b, -f, -r.\n"},
        {QW_STATUS_PATH, {"-a", "-l", "localhost"}, 0, "Name                = localhost\n"},
        {QW_STATUS_PATH, {"-b"}, 0, "qwstatus: 2512-305 Support for Vexmesh is not enabled.\n"},
        {QW_STATUS_PATH, {"-B"}, 1,
         "qwstatus: 2512-848 No base partition list was specified. A base partition list is required with the -B "
         "option.\nqwstatus: Usage:"},
        {QW_STATUS_PATH, {"-C"}, 0, "qwstatus: No multicluster environment found.\n"},
        {QW_STATUS_PATH, {"-F"}, 0, "qwstatus: No floating consumable resource is defined in this Queuewright cluster.\n"},
        {QW_STATUS_PATH, {"-F", "localhost"}, 1,
         "qwstatus: 2512-299 If -F option is specified then a host list can not be specified.\nqwstatus: Usage:"},
        {QW_CANCEL_PATH, {}, 1, "qwcancel: Usage: qwcancel { -? | -H | -v | -f <hostlist> |"},
        {QW_CANCEL_PATH, {"-v", "-Z"}, 0, "qwcancel         1.0.0.0"},
        {QW_CANCEL_PATH, {"-o", "x"}, 1, "qwcancel: Usage:"},
        {QW_CANCEL_PATH, {"-u", "alice", "-q", "localhost.3"}, 1,
         "qwcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n"},
        {QW_CANCEL_PATH, {"-X", "all", "localhost.3"}, 1,
         "qwcancel: The reserved word \"all\" is not a valid value for -X for this command.\n"},
        {QW_CANCEL_PATH, {"-h"}, 1, "qwcancel: Usage:"},
        {QW_HOLD_PATH, {"-H"}, 0, "  -r  Releases the jobs from hold."},
        {QW_HOLD_PATH, {"-X"}, 1, "qwhold: 2512-284 The cluster must be provided for -X for this command.\n"},
    };
    for (const Case& k : cases) {
        const CommandResult r = c.run(k.program, k.args);
        std::string words;
        for (const auto& a : k.args) words += " " + a;
        EXPECT_EQ(r.code, k.code) << k.program << words << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << k.program << words << "\n" << r.out;
    }
    // A non-ASCII argument is refused before any option is read, even -v.
    const CommandResult r = c.run(QW_QWQ_PATH, {"-v", "caf\xc3\xa9"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("qwq: 2512-297 The arguments of this command contain characters not in the ASCII"),
              std::string::npos)
        << r.out;
}

// qwq's standard listing: the header, the separator, one line per step in
// the order of the states (the removed step last), the hold codes, and the
// footer that counts each step once by state; -u narrows the query and
// switches the footer to "in query".
TEST(CommandsProcess, QueueStandardListing) {
    Cluster c;
    CommandResult r = c.run(QW_QWQ_PATH, {});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n");

    c.feed({job("localhost.1", {qwtest::peer_step("localhost.1.0"), qwtest::peer_step("localhost.1.1")}, "alice"),
            job("localhost.2", {qwtest::peer_step("localhost.2.0")}, "nobody")});
    r = c.run(QW_HOLD_PATH, {"localhost.1.1"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qwhold: Hold command has been sent to the central manager.\n");
    c.wait_log("QW: Step localhost.1.1: state change Idle(old)->Idle(cur)->Hold(new)");
    r = c.run(QW_CANCEL_PATH, {"localhost.2"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qwcancel: Cancel command has been sent to the central manager.\n");
    c.wait_log("state change Idle(old)->Idle(cur)->Remove Pending(new)");

    r = c.run(QW_QWQ_PATH, {});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string expected_head =
        "Id                       Owner      Submitted   ST PRI Class        Running On \n"
        "------------------------ ---------- ----------- -- --- ------------ -----------\n";
    EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head) << r.out;
    const std::string idle = line_of(r.out, "localhost.1.0");
    const std::string held = line_of(r.out, "localhost.1.1");
    const std::string removed = line_of(r.out, "localhost.2.0");
    EXPECT_NE(idle.find(" alice      "), std::string::npos) << idle;
    EXPECT_NE(idle.find(" I  50  small "), std::string::npos) << idle;
    EXPECT_NE(held.find(" H  50  small "), std::string::npos) << held;
    EXPECT_NE(removed.find(" RP 50  small "), std::string::npos) << removed;
    EXPECT_LT(r.out.find(idle), r.out.find(held));
    EXPECT_LT(r.out.find(held), r.out.find(removed));
    EXPECT_NE(r.out.find("\n\n2 job step(s) in queue, 1 waiting, 0 pending, 0 running, 1 held, 0 preempted\n"),
              std::string::npos)
        << r.out;

    r = c.run(QW_QWQ_PATH, {"-u", "nobody"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_of(r.out, "localhost."), 1) << r.out;
    EXPECT_NE(r.out.find("0 job step(s) in query, 0 waiting"), std::string::npos) << r.out;

    // A job list selects only the named step of a job.
    r = c.run(QW_QWQ_PATH, {"localhost.1.1"});
    EXPECT_EQ(count_of(r.out, "localhost.1."), 1) << r.out;
    EXPECT_NE(r.out.find("1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held"), std::string::npos);
    EXPECT_TRUE(c.alive());
}

// The standard listing's rows come in state order, then by queue priority
// (all equal here), then oldest queue date first, whatever order the answer
// brings them in; a held step follows every waiting one.
TEST(CommandsProcess, QueueStandardListingOrdersTheRows) {
    Cluster c;
    std::vector<SchedPeer::JobSpec> jobs;
    const int dates[] = {4000, 3000, 2000, 1000};
    for (int i = 0; i < 4; ++i) {
        const std::string id = "localhost." + std::to_string(11 + i);
        jobs.push_back(job(id, {qwtest::peer_step(id + ".0")}, "alice"));
        jobs.back().queue_date = dates[i];
    }
    c.feed(jobs);
    CommandResult r = c.run(QW_HOLD_PATH, {"localhost.12.0"});
    ASSERT_EQ(r.code, 0) << r.out;
    c.wait_log("QW: Step localhost.12.0: state change Idle(old)->Idle(cur)->Hold(new)");
    r = c.run(QW_QWQ_PATH, {});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::size_t> at;
    for (const char* id : {"localhost.14.0", "localhost.13.0", "localhost.11.0", "localhost.12.0"}) {
        at.push_back(r.out.find(std::string("\n") + id + " "));
        ASSERT_NE(at.back(), std::string::npos) << id << "\n" << r.out;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.out;
    EXPECT_NE(line_of(r.out, "localhost.12.0").find(" H  "), std::string::npos) << r.out;
}

// A deep queue, sent in many runs of jobs: every step is listed once, in
// queue-date order (the jobs' dates are not in the order of their numbers),
// each with its own submission minute, whether its neighbours in the
// answer were submitted in the same minute or not, and the footer counts
// them all.
TEST(CommandsProcess, QueueListsADeepQueueWithEachStepsSubmissionMinute) {
    Cluster c;
    constexpr int kJobs = 700;
    // Dates 7 s apart, taken in a scrambled order: neighbouring jobs fall in
    // the same minute, in the next, or minutes apart, forward and back.
    const long base = 1798761540;  // a minute's first second
    std::vector<long> date_of(kJobs + 1);
    std::vector<SchedPeer::JobSpec> batch;
    int steps = 0;
    for (int n = 1; n <= kJobs; ++n) {
        const std::string id = "localhost." + std::to_string(n);
        std::vector<SchedPeer::StepSpec> st{qwtest::peer_step(id + ".0")};
        if (n % 2 == 0) st.push_back(qwtest::peer_step(id + ".1"));
        steps += static_cast<int>(st.size());
        batch.push_back(job(id, st, "alice"));
        date_of[n] = base + 7L * ((n * 37L) % kJobs);
        batch.back().queue_date = static_cast<int>(date_of[n]);
        if (batch.size() == 100 || n == kJobs) {
            ASSERT_EQ(c.peer->send_jobs(batch), 1) << c.peer->journal().back();
            batch.clear();
        }
    }
    const std::string footer = std::to_string(steps) + " job step(s) in queue, " + std::to_string(steps) +
                               " waiting, 0 pending, 0 running, 0 held, 0 preempted";
    CommandResult r;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            r = c.run(QW_QWQ_PATH, {});
            return r.out.find(footer) != std::string::npos;
        },
        120000, 100))
        << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0) << r.err;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\nlocalhost."), steps);
    std::vector<std::pair<long, std::size_t>> rows;  // queue date, place in the listing
    for (int n = 1; n <= kJobs; ++n) {
        const time_t t = date_of[n];
        tm lt{};
        localtime_r(&t, &lt);
        char minute[32];
        std::snprintf(minute, sizeof minute, "%2d/%-2d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
        for (int k = 0; k < (n % 2 == 0 ? 2 : 1); ++k) {
            const std::string id = "localhost." + std::to_string(n) + "." + std::to_string(k);
            const std::string line = line_of(r.out, id + " ");
            ASSERT_FALSE(line.empty()) << id;
            EXPECT_NE(line.find(std::string(" ") + minute + " "), std::string::npos) << id << ": " << line;
            rows.emplace_back(date_of[n], r.out.find("\n" + id + " "));
        }
    }
    std::sort(rows.begin(), rows.end());
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1].second, rows[i].second) << "the rows of dates " << rows[i - 1].first << " and "
                                                     << rows[i].first;
    // The jobs are still whole after the answer let them go.
    EXPECT_EQ(c.run(QW_QWQ_PATH, {}).out, r.out);
}

// The long listing: one labelled block per step.
TEST(CommandsProcess, QueueLongListing) {
    Cluster c;
    c.feed({job("localhost.7", {qwtest::peer_step("localhost.7.0", 3600)}, "alice")});
    const CommandResult r = c.run(QW_QWQ_PATH, {"-l", "localhost.7.0"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* line : {"===== Job Step localhost.7.0 =====\n", "        Job Step Id: localhost.7.0\n",
                             "           Job Name: localhost.7\n", "              Owner: alice\n",
                             "             Status: Idle\n", "              Class: small\n",
                             "Wall Clk Hard Limit: 01:00:00 (3600 seconds)\n", "        Schedd Host: localhost\n",
                             "          Step Type: Serial\n", "Negotiator Messages: \n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("1 job step(s) in query, 1 waiting"), std::string::npos);
}

// A torus step's long listing carries the torus lines, with what the step
// asks for, between the processor lines' place and the node usage.
TEST(CommandsProcess, QueueLongListingOfATorusStep) {
    Cluster c;
    SchedPeer::StepSpec s = qwtest::peer_step("localhost.8.0", 3600);
    s.mode = 4;
    s.vx_size = 1024;
    s.vx_partition = "P1";
    s.vx_rotate = true;
    s.vx_connection = 3;
    c.feed({job("localhost.8", {s}, "alice")});
    const CommandResult r = c.run(QW_QWQ_PATH, {"-l", "localhost.8.0"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("          Step Type: Vexmesh\n"
                         "     Size Requested: 1024\n"
                         "     Size Allocated: \n"
                         "    Shape Requested: \n"
                         "    Shape Allocated: \n"
                         "   Wiring Requested: PREFER TORUS\n"
                         "   Wiring Allocated: \n"
                         "             Rotate: True\n"
                         "     Vexmesh Status: \n"
                         "     Vexmesh Job Id: \n"
                         "Partition Requested: P1\n"
                         "Partition Allocated: \n"
                         " VX Partition State: \n"
                         "Base Partition List: \n"
                         "     IONodes Per BP: \n"
                         "    VX Requirements: \n"
                         "         Error Text: \n"
                         "         Node Usage: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Allocated Host:"), std::string::npos) << r.out;
}

// A user who is neither the owner nor an administrator is refused: the
// command says so and fails, and the job is untouched; the owner and the
// administrator may cancel it.
TEST(CommandsProcess, CancelChecksTheAuthenticatedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    Cluster c;
    c.feed({job("localhost.3", {qwtest::peer_step("localhost.3.0")}, "alice"),
            job("localhost.4", {qwtest::peer_step("localhost.4.0")}, "nobody")});
    CommandResult r = c.run(QW_CANCEL_PATH, {"localhost.3"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "qwcancel: You are not authorized to issue this command. Only the owner of the job or the Queuewright "
              "administrator may issue the qwcancel command.\n"
              "qwcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
    c.wait_log("User nobody cannot remove step localhost.3.0");
    r = c.run(QW_QWQ_PATH, {"localhost.3.0"}, kNobody);
    EXPECT_NE(line_of(r.out, "localhost.3.0").find(" I  "), std::string::npos) << r.out;

    // The owner may cancel its own job; -q silences the result line.
    r = c.run(QW_CANCEL_PATH, {"-q", "localhost.4.0"}, kNobody);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    c.wait_log("Removed step localhost.4.0, by user nobody");
    // The administrator may cancel anyone's.
    r = c.run(QW_CANCEL_PATH, {"localhost.3.0"});
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("Removed step localhost.3.0, by user root");
    EXPECT_EQ(count_of(c.log(), "state change Idle(old)->Idle(cur)->Remove Pending(new)"), 2);
}

// Holds: a user hold and its release by the owner; a system hold is refused
// to a non-administrator by the command itself; a hold or a release of
// another's job is refused (the command says so and fails) and leaves it as
// it was.
TEST(CommandsProcess, HoldAndRelease) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    Cluster c;
    c.feed({job("localhost.5", {qwtest::peer_step("localhost.5.0")}, "nobody"),
            job("localhost.6", {qwtest::peer_step("localhost.6.0")}, "alice")});
    CommandResult r = c.run(QW_HOLD_PATH, {"-s", "localhost.5"}, kNobody);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "qwhold: 2512-229 Only a Queuewright administrator is permitted to use the -s option of this command.\n");

    r = c.run(QW_HOLD_PATH, {"localhost.5.0"}, kNobody);
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("QW: Step localhost.5.0: state change Idle(old)->Idle(cur)->Hold(new)");
    const std::string refused =
        "qwhold: 2512-193 CSVKSEC is enabled for this Queuewright cluster. Only members of the UNIX group  are "
        "permitted to issue this command.\n"
        "qwhold: 2512-231 Hold command has not been sent to the central manager.\n";
    r = c.run(QW_HOLD_PATH, {"localhost.6.0"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, refused);
    c.wait_log("User nobody cannot hold or release step localhost.6.0");
    // The administrator holds alice's job; nobody may not release it.
    r = c.run(QW_HOLD_PATH, {"localhost.6.0"});
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("QW: Step localhost.6.0: state change Idle(old)->Idle(cur)->Hold(new)");
    r = c.run(QW_HOLD_PATH, {"-r", "localhost.6"}, kNobody);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, refused);
    c.wait_log("User nobody cannot hold or release step localhost.6.0", 2);

    r = c.run(QW_QWQ_PATH, {});
    EXPECT_NE(line_of(r.out, "localhost.5.0").find(" H  "), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "localhost.6.0").find(" H  "), std::string::npos) << r.out;

    r = c.run(QW_HOLD_PATH, {"-r", "localhost.5.0"}, kNobody);
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("QW: Step localhost.5.0: state change Idle(old)->Hold(cur)->Idle(new)");
    r = c.run(QW_QWQ_PATH, {"localhost.5.0"});
    EXPECT_NE(line_of(r.out, "localhost.5.0").find(" I  "), std::string::npos) << r.out;
    EXPECT_TRUE(c.alive());
}

// A job the central manager does not know gets one answer from every
// command that takes job ids: it does not exist (the commands fail), not
// that the administrator may not act on it, nor that nothing was sent.
TEST(CommandsProcess, UnknownJobIsNotARefusal) {
    Cluster c;
    c.feed({job("localhost.8", {qwtest::peer_step("localhost.8.0")}, "alice")});
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {QW_CANCEL_PATH, {"localhost.99"}, "qwcancel: Job localhost.99 does not exist.\n"},
        {QW_CANCEL_PATH, {"localhost.8.5"}, "qwcancel: Step localhost.8.5 does not exist.\n"},
        {QW_HOLD_PATH, {"localhost.99"}, "qwhold: Job localhost.99 does not exist.\n"},
        {QW_HOLD_PATH, {"-r", "localhost.99.0"}, "qwhold: Step localhost.99.0 does not exist.\n"},
        {QW_PRIO_PATH, {"-p", "80", "localhost.99"}, "qwprio: Job localhost.99 does not exist.\n"},
        {QW_PRIO_PATH, {"-p", "80", "localhost.99.0", "localhost.98"},
         "qwprio: Job localhost.98 does not exist.\nqwprio: Step localhost.99.0 does not exist.\n"},
    };
    for (const auto& k : cases) {
        const CommandResult r = c.run(k.program, k.args);
        EXPECT_EQ(r.code, 1) << k.program << " " << k.args.back() << "\n" << r.out;
        EXPECT_EQ(r.out, k.out) << k.program << " " << k.args.back();
    }
    EXPECT_EQ(count_of(c.wait_log("no step of it is known", 4), "no step of it is known"), 4);
    // The known job is still there, and the administrator's cancel of it
    // goes through.
    const CommandResult r = c.run(QW_CANCEL_PATH, {"localhost.8"});
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("Removed step localhost.8.0, by user root");
    EXPECT_TRUE(c.alive());
}

// qwstatus lists the machines that reported, in the standard table and the
// long listing.
TEST(CommandsProcess, StatusListings) {
    Cluster c;
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    // The machine is listed from the moment its first request begins, so
    // the listing is taken only once the daemon has applied the stand-in's
    // reset and its update.
    ASSERT_TRUE(c.log_shows("Schedd on machine localhost is up"));
    ASSERT_TRUE(c.log_shows("SCHEDD update for \"localhost\""));
    CommandResult r;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            r = c.run(QW_STATUS_PATH, {});
            return r.out.find("\nlocalhost ") != std::string::npos;
        },
        60000, 100))
        << r.out << r.err;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n");
    EXPECT_NE(r.out.find("\nlocalhost                 Avail     0   0 "), std::string::npos) << r.out;
    // The summary: a machine without architecture counts as unknown, the
    // listed machine that never reported is absent.
    EXPECT_NE(r.out.find("\n\nUnknown Arch                1 machines      0  jobs      0  running tasks\n"
                         "Total Machines              1 machines      0  jobs      0  running tasks\n\n"
                         "The Central Manager is defined on localhost\n\n"
                         "The HOLD_AND_DEFER scheduler is in use\n\n"
                         "The following machine is absent\nspare\n\n"),
              std::string::npos)
        << r.out;
    // With a negotiator interval of 0 the summary says scheduling waits to
    // be asked for.
    EXPECT_EQ(r.out.find("Negotiator interval has been disabled."), std::string::npos) << r.out;
    const std::string no_interval =
        c.tree().write("Qwrt_config.no_interval", c.tree().read("Qwrt_config") + "NEGOTIATOR_MAX_CYCLE_DELAY = 0\n");
    ::chmod(no_interval.c_str(), 0644);
    const CommandResult disabled = qwtest::run_command(QW_STATUS_PATH, {}, no_interval, c.tree().path("out"));
    EXPECT_EQ(disabled.code, 0) << disabled.err;
    EXPECT_NE(disabled.out.find("The HOLD_AND_DEFER scheduler is in use\n\n"
                                "Negotiator interval has been disabled.\n"
                                "The following machine is absent\n"),
              std::string::npos)
        << disabled.out;

    // Machines marked submit-only in the administration file are named as
    // such and never as absent, singular or plural.
    struct SubmitOnly {
        std::string stanzas;
        std::string lines;
    };
    const std::vector<SubmitOnly> submit_only = {
        {"desk1: type = machine\n\tsubmit_only = true\n",
         "The following machine is marked SUBMIT_ONLY\ndesk1\n\nThe following machine is absent\nspare\n\n"},
        {"desk2: type = machine\n\tsubmit_only = yes\ndesk1: type = machine\n\tsubmit_only = true\n"
         "spare2: type = machine\n\tsubmit_only = false\n",
         "The following machines are marked SUBMIT_ONLY\ndesk1\ndesk2\n\n"
         "The following 2 machines are marked absent\nspare\nspare2\n\n"},
    };
    for (std::size_t i = 0; i < submit_only.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string admin = c.tree().write("Qwrt_admin.submit" + n, kAdmin + submit_only[i].stanzas);
        const std::string config = c.tree().write("Qwrt_config.submit" + n,
                                                  c.tree().read("Qwrt_config") + "ADMIN_FILE = " + admin + "\n");
        ::chmod(admin.c_str(), 0644);
        ::chmod(config.c_str(), 0644);
        const CommandResult s = qwtest::run_command(QW_STATUS_PATH, {}, config, c.tree().path("out"));
        EXPECT_EQ(s.code, 0) << s.err;
        EXPECT_NE(s.out.find("The HOLD_AND_DEFER scheduler is in use\n\n" + submit_only[i].lines), std::string::npos)
            << s.out;
    }

    // A host list leaves the summary out.
    r = c.run(QW_STATUS_PATH, {"-h", "localhost"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Total Machines"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nlocalhost "), std::string::npos) << r.out;

    r = c.run(QW_STATUS_PATH, {"-l", "localhost"});
    EXPECT_EQ(r.code, 0);
    for (const char* line : {"===============================================================================\n",
                             "Name                = localhost\n", "ScheddAvail         = 1\n",
                             "ScheddState         = Avail\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    r = c.run(QW_STATUS_PATH, {"nosuchhost"});
    EXPECT_EQ(r.out, "qwstatus: There is currently no machine status to report.\n");

    // -R: each configured resource free and in all; the machine whose node
    // daemon has not reported is marked and the mark explained, and so is
    // each resource the scheduler does not schedule by (this cluster names
    // none in SCHEDULE_BY_RESOURCES).
    r = c.run(QW_STATUS_PATH, {"-R"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Machine                        Consumable Resource(Available, Total)\n"
              "------------------------------ -------------------------------------------------\n"
              "localhost#                     ConsumableMemory*(512,512) licence*(3,3)\n"
              "\n"
              "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
              "Qwrt_startd daemons of machines with \"#\" appended to their names are down.\n");
    // -M: no machine binds its steps to modules; -a: each machine in the
    // order of the answer under the separator, then its adapters.
    r = c.run(QW_STATUS_PATH, {"-M"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
    r = c.run(QW_STATUS_PATH, {"-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "===============================================================================\nlocalhost\n\n");
    r = c.run(QW_STATUS_PATH, {"-l", "localhost"});
    EXPECT_NE(r.out.find("ConsumableResources = ConsumableMemory*(512,512) licence*(3,3)\n"), std::string::npos)
        << r.out;
}

// Over TCP a daemon's handshake proves a host, not a user: a remove request
// that comes without a user's signed credential acts for nobody, is
// answered -1 and leaves the job alone; with the owner's credential signed
// by the cluster key it removes the job.
TEST(CommandsProcess, TcpRequestActsOnlyForASignedUser) {
    Cluster c;
    c.feed({job("localhost.8", {qwtest::peer_step("localhost.8.0")}, "alice")});
    std::string why;
    std::unique_ptr<QwStream> sp = c.signed_stream(why);
    ASSERT_TRUE(sp) << why;
    QwStream& s = *sp;
    ClusterKey key;
    ASSERT_TRUE(key.load(c.tree().key_path().c_str()));
    string reason;
    QwCancelParms* parms = new QwCancelParms(0);
    parms->get_ref("test");
    char job_id[] = "localhost.8";
    char* jobs[] = {job_id, nullptr};
    ASSERT_EQ(parms->setQwCancelParms(nullptr, nullptr, nullptr, jobs), 0);
    int32_t code = 39;
    Element* e = parms;
    ASSERT_TRUE(s.route(code) && e->route(s) && s.endofrecord(1));
    s.decode();
    int answer = 0;
    ASSERT_TRUE(s.route(answer));
    EXPECT_EQ(answer, -1);
    parms->rel_ref("test");
    c.wait_log("User (unknown) cannot remove step localhost.8.0");
    const CommandResult r = c.run(QW_QWQ_PATH, {"localhost.8.0"});
    EXPECT_NE(line_of(r.out, "localhost.8.0").find(" I  "), std::string::npos) << r.out;

    // The same request with alice's credential after the record.
    UserCredential cred;
    ASSERT_TRUE(make_credential(key, "alice", 1000, "localhost", 600, cred, reason)) << reason.chars();
    unsigned char bytes[CREDENTIAL_MAX_BYTES];
    const int n = encode_credential(cred, bytes, sizeof bytes);
    ASSERT_GT(n, 0);
    std::string hex;
    for (int i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    std::unique_ptr<QwStream> sp2 = c.signed_stream(why);
    ASSERT_TRUE(sp2) << why;
    QwStream& s2 = *sp2;
    parms = new QwCancelParms(0);
    parms->get_ref("test");
    ASSERT_EQ(parms->setQwCancelParms(nullptr, nullptr, nullptr, jobs), 0);
    string credential(hex.c_str());
    e = parms;
    ASSERT_TRUE(s2.route(code) && e->route(s2) && s2.route(credential) && s2.endofrecord(1));
    s2.decode();
    answer = -2;
    ASSERT_TRUE(s2.route(answer));
    EXPECT_EQ(answer, 0);
    parms->rel_ref("test");
    c.wait_log("Removed step localhost.8.0, by user alice");
}

// Jobs chosen by owner and host instead of by identifier: -u with -h acts
// on the named user's steps only; -h alone on the invoking user's.
TEST(CommandsProcess, HoldAndCancelByUserAndHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    Cluster c;
    c.feed({job("localhost.8", {qwtest::peer_step("localhost.8.0"), qwtest::peer_step("localhost.8.1")}, "alice"),
            job("localhost.9", {qwtest::peer_step("localhost.9.0")}, "nobody"),
            job("localhost.10", {qwtest::peer_step("localhost.10.0")}, "alice")});
    CommandResult r = c.run(QW_HOLD_PATH, {"-u", "alice", "-h", "localhost"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The command is answered before the steps are held, one after another
    // in the order of their identifiers (localhost.10.0 first): the wait is
    // for all three.
    c.wait_log("->Hold(new)", 3);
    r = c.run(QW_CANCEL_PATH, {"-h", "localhost"}, kNobody);
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("Removed step localhost.9.0, by user nobody");

    r = c.run(QW_QWQ_PATH, {});
    for (const char* id : {"localhost.8.0", "localhost.8.1", "localhost.10.0"})
        EXPECT_NE(line_of(r.out, id).find(" H  "), std::string::npos) << id << "\n" << r.out;
    EXPECT_NE(line_of(r.out, "localhost.9.0").find(" RP "), std::string::npos) << r.out;
    EXPECT_EQ(count_of(c.log(), "->Hold(new)"), 3);
    EXPECT_EQ(count_of(c.log(), "->Remove Pending(new)"), 1);
}

// qwq -s: a banner per named step, then why it has not started: an idle
// step is waiting to be scheduled, a held one is not analysed; with -l each
// step's long listing comes first.
TEST(CommandsProcess, QueueSchedulingAnalysis) {
    Cluster c;
    c.feed({job("localhost.11", {qwtest::peer_step("localhost.11.0"), qwtest::peer_step("localhost.11.1")}, "alice")});
    CommandResult r = c.run(QW_HOLD_PATH, {"localhost.11.1"});
    ASSERT_EQ(r.code, 0) << r.out;
    c.wait_log("QW: Step localhost.11.1: state change Idle(old)->Idle(cur)->Hold(new)");

    r = c.run(QW_QWQ_PATH, {"-s", "localhost.11"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "\n===== EVALUATIONS FOR JOB STEP localhost.11.0 =====\n\n"
              "Step state                       : Idle\n"
              "This step is waiting to be scheduled.\n"
              "\n===== EVALUATIONS FOR JOB STEP localhost.11.1 =====\n\n"
              "Step state                       : User Hold\n"
              "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
              "this job step has not been started.\n");

    r = c.run(QW_QWQ_PATH, {"-s", "-l", "localhost.11.0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::size_t listing = r.out.find("Job Step Id: localhost.11.0");
    const std::size_t banner = r.out.find("===== EVALUATIONS FOR JOB STEP localhost.11.0 =====");
    ASSERT_NE(listing, std::string::npos) << r.out;
    EXPECT_LT(listing, banner) << r.out;
    EXPECT_EQ(count_of(r.out, "===== EVALUATIONS"), 1);

    r = c.run(QW_QWQ_PATH, {"-s"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("qwq: 2512-255 A job list must be specified if the -s option is used.\n"), std::string::npos)
        << r.out;
    r = c.run(QW_QWQ_PATH, {"-s", "localhost.99"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n");
}

// A job query whose reader reads nothing (a listing piped into a pager that
// is not scrolled) stalls the central manager's answer part way: the
// queue's whole records are far more than a socket holds.  Meanwhile a hold
// of every step, the one the answer had reached among them, is served and
// listed: the stalled answer keeps no step locked (it kept the step it was
// sending locked until its write timed out, a minute, and the hold, which
// runs under the process-wide control lock, and all scheduling with it,
// waited that long).
TEST(CommandsProcess, AStalledQueryAnswerHoldsUpNoOtherRequest) {
    // The answer (about 1.2 MB) must be well over what the socket holds.
    const long buffer = std::atol(qwtest::read_file("/proc/sys/net/core/wmem_default").c_str());
    if (buffer > 600000) GTEST_SKIP() << "socket buffers of " << buffer << " bytes may hold the whole answer";
    Cluster c;
    std::vector<SchedPeer::JobSpec> jobs;
    for (int j = 0; j < 40; ++j) {
        const std::string id = "localhost." + std::to_string(100 + j);
        std::vector<SchedPeer::StepSpec> steps;
        for (int s = 0; s < 10; ++s) steps.push_back(qwtest::peer_step(id + "." + std::to_string(s)));
        jobs.push_back(job(id, steps, "alice"));
    }
    c.feed(jobs);
    const int started = queries_logged(c.log()).first;

    // The whole records of every step (no field list), never read.
    std::unique_ptr<QwStream> stalled = whole_queue_query(c);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(qwtest::poll_until([&] { return queries_logged(c.log()).first > started; }, 60000));

    CommandResult r = c.run(QW_HOLD_PATH, {"-u", "alice", "-h", "localhost"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(qwtest::poll_until([&] { return count_of(c.log(), "->Hold(new)") == 400; }, 30000))
        << count_of(c.log(), "->Hold(new)") << " steps held";
    r = c.run(QW_QWQ_PATH, {"localhost.139.9"});
    EXPECT_NE(line_of(r.out, "localhost.139.9").find(" H  "), std::string::npos) << r.out;
    // The stalled answer was still under way through all of it.
    const auto n = queries_logged(c.log());
    EXPECT_EQ(n.second, n.first - 1) << "the answer was not stalled";
    EXPECT_TRUE(c.alive());
}

// A reader that closes its end part way through a whole-queue answer long
// enough to be made by several threads: the answer ends with the failed
// write, and the daemon goes on answering in full.
TEST(CommandsProcess, AReaderGoneMidAnswerLeavesTheDaemonAnswering) {
    const long buffer = std::atol(qwtest::read_file("/proc/sys/net/core/wmem_default").c_str());
    if (buffer > 600000) GTEST_SKIP() << "socket buffers of " << buffer << " bytes may hold the whole answer";
    Cluster c;
    std::vector<SchedPeer::JobSpec> jobs;
    for (int j = 0; j < 1200; ++j) {
        const std::string id = "localhost." + std::to_string(1000 + j);
        std::vector<SchedPeer::StepSpec> steps;
        for (int s = 0; s < 3; ++s) steps.push_back(qwtest::peer_step(id + "." + std::to_string(s)));
        jobs.push_back(job(id, steps, "alice"));
    }
    ASSERT_EQ(c.peer->send_jobs(jobs), 1) << c.peer->journal().back();
    ASSERT_TRUE(c.log_shows("Step localhost.2199.2 added to global_steppath."));
    const auto before = queries_logged(c.log());

    for (int round = 0; round < 2; ++round) {
        {
            std::unique_ptr<QwStream> s = whole_queue_query(c);
            ASSERT_TRUE(s);
            // The answer's first bytes, then the end closed.
            pollfd ready{s->get_fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 60000), 1);
            char first[4096];
            ASSERT_GT(::recv(s->get_fd(), first, sizeof first, 0), 0);
        }
        ASSERT_TRUE(qwtest::poll_until(
            [&] { return queries_logged(c.log()).second >= before.second + round + 1; }, 60000));
    }
    EXPECT_EQ(count_of(c.log(), "Cannot send job "), 2);

    CommandResult r = c.run(QW_QWQ_PATH, {});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(line_of(r.out, "localhost.2199.2"), "") << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("3600 job step(s) in queue"), std::string::npos) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
    EXPECT_TRUE(c.alive());
}
