// Requests for another cluster of a multicluster: the commands of east
// with -X west put a job of west on hold and release it, change its
// priority and its system priority, and remove it, through the two
// clusters' scheduling daemons; a cluster outside the multicluster, or one
// whose scheduling daemon is down, is told "not sent".  The relay refuses
// what it cannot carry: a requester the kernel does not name, a request
// code it does not relay, a record it cannot read, an unknown cluster, a
// user with no account on the other cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"
#include "cmd/RemoteCommand.h"
#include "model/RequestParms.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// east and west on this host, sharing one key, each naming the other.
struct TwoClusters {
    int west_port = 0;
    std::unique_ptr<Road> east, west;
    TwoClusters() {
        do west_port = qwtest::free_port();
        while (west_port <= 0);
        Road::Options e;
        e.nodes_later = true;
        e.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" +
                         std::to_string(west_port) + "\n";
        east.reset(new Road(e));
        Road::Options w;
        w.nodes_later = true;
        w.schedd_port = west_port;
        w.key_file = east->key_path();
        w.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = west\nMULTICLUSTER_LIST = east@localhost:" +
                         std::to_string(east->schedd_port()) + "\n";
        west.reset(new Road(w));
    }
    CommandResult from_east(const char* program, const std::vector<std::string>& args) {
        return run_command(program, args, east->tree().path("Qwrt_config"), east->tree().path("work"));
    }
    // west's (or east's) qwq -l of step once it holds needle.
    std::string west_listing(const std::string& step, const std::string& needle) { return listing(*west, step, needle); }
    std::string listing(Road& road, const std::string& step, const std::string& needle) {
        CommandResult r;
        const bool seen = qwtest::poll_until(
            [&] {
                r = run_command(QW_QWQ_PATH, {"-l", step}, road.tree().path("Qwrt_config"), road.tree().path("work"));
                return has(r.out, "Job Step Id: " + step) && has(r.out, needle);
            },
            60000, 200);
        EXPECT_TRUE(seen) << needle << "\n" << r.out << r.err;
        return r.out;
    }
};

}  // namespace

TEST(RemoteCommandProcess, CommandsOfEastChangeAndRemoveAJobOfWest) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    TwoClusters c;
    const int32_t number = c.west->submit_text(c.west->plain_job("/bin/true"));
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    const std::string step = job + ".0";
    c.west->wait_cm("Job " + job + " is to be put in jobpath");

    CommandResult r = c.from_east(QW_HOLD_PATH, {"-X", "west", job});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwhold: Hold command has been sent to the central manager.\n") << r.err;
    c.west_listing(step, "Status: User Hold");
    EXPECT_TRUE(has(c.east->wait_schedd("RemoteCommand: the hold request of root for cluster west: answered 0"),
                    "RemoteCommand: the hold request of root for cluster west: answered 0"));
    EXPECT_TRUE(has(c.west->wait_schedd("RemoteCommandIn: the hold request of root from cluster east: answered 0"),
                    "RemoteCommandIn: the hold request of root from cluster east: answered 0"));

    r = c.from_east(QW_HOLD_PATH, {"-r", "-X", "west", job});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    c.west_listing(step, "Status: Idle");

    r = c.from_east(QW_PRIO_PATH, {"-X", "west", "-p", "77", job});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwprio: Priority command has been sent to the central manager.\n") << r.err;
    c.west_listing(step, "User Priority: 77\n");

    r = c.from_east(QW_MODIFY_PATH, {"-X", "west", "-s", "42", step});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwmodify: request has been sent to Queuewright.\n") << r.err;
    c.west_listing(step, "q_sysprio: 42\n");
    // The central manager's reasons come back: a waiting step's wall-clock
    // limit is not extended.
    r = c.from_east(QW_MODIFY_PATH, {"-X", "west", "-W", "10", step});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "qwmodify: Step " + step + " is not in a running-like state.\n")) << r.out;

    r = c.from_east(QW_CANCEL_PATH, {"-X", "west", job});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwcancel: Cancel command has been sent to the central manager.\n") << r.err;
    c.west->wait_schedd("Job " + job + " has left the queue (Removed).");
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            r = run_command(QW_QWQ_PATH, {job}, c.west->tree().path("Qwrt_config"), c.west->tree().path("work"));
            return r.code == 0 && !has(r.out, job);
        },
        30000, 200))
        << r.out << r.err;
    // The job is not east's.
    EXPECT_FALSE(has(c.east->tree().read("log/ScheddLog"), "Job " + job + " has left"));

    // -X with this cluster's own name is the local request.
    const int32_t own = c.east->submit_text(c.east->plain_job("/bin/true"));
    ASSERT_GT(own, 0);
    const std::string east_job = qwtest::this_host() + "." + std::to_string(own);
    c.east->wait_cm("Job " + east_job + " is to be put in jobpath");
    r = c.from_east(QW_PRIO_PATH, {"-X", "east", "-p", "61", east_job});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    c.listing(*c.east, east_job + ".0", "User Priority: 61\n");
    EXPECT_FALSE(has(c.east->tree().read("log/ScheddLog"), "for cluster east"));

    // A cluster outside the multicluster.
    r = c.from_east(QW_HOLD_PATH, {"-X", "nowhere", job});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "qwhold: Cluster nowhere is not a cluster of the multicluster.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "qwhold: 2512-231 Hold command has not been sent to the central manager.\n")) << r.out;

    // west's scheduling daemon is down: not sent, at once.
    c.west->schedd().signal(SIGKILL);
    c.west->schedd().wait(30000);
    const auto before = std::chrono::steady_clock::now();
    r = c.from_east(QW_CANCEL_PATH, {"-X", "west", job});
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "The scheduling daemon of cluster west on localhost cannot be reached")) << r.out;
    EXPECT_TRUE(has(r.out, "qwcancel: 2512-283 Cancel command has not been sent to the central manager.\n")) << r.out;
    EXPECT_LT(took, std::chrono::seconds(30));
    r = c.from_east(QW_MODIFY_PATH, {"-X", "west", "-s", "1", step});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "cannot be reached")) << r.out;
}

namespace {

enum class Way { UNIX, TCP };

// One request to the scheduling daemon of road (code 171 or 172 and its
// words, then the hold record unless truncated); the answer read as a
// command reads it.  False when none came.
bool ask(Road& road, Way way, int32_t code, const std::vector<std::string>& words, int32_t inner, bool record,
         RemoteAnswer& a) {
    const int fd = way == Way::UNIX ? qwtest::connect_unix(road.tree().path("comm/schedd_stream"))
                                    : qwtest::authenticated_tcp(road.key_path(), road.schedd_port(), "localhost");
    if (fd < 0) return false;
    QwStream s(new FileDesc(fd));
    s.set_timeout(30);
    s.encode();
    int ok = s.route(code);
    for (const std::string& w : words) {
        string t(w.c_str());
        ok = ok && s.route(t);
    }
    ok = ok && s.route(inner);
    auto* parms = new QwHoldParms(0);
    parms->get_ref("test");
    parms->stepList.insert(string("h.1.0"));
    Element* e = parms;
    if (record) ok = ok && e->route(s);
    parms->rel_ref("test");
    if (!(ok && s.endofrecord(1))) return false;
    s.decode();
    return route_remote_answer(s, inner, a) != 0;
}

}  // namespace

TEST(RemoteCommandProcess, TheRelayRefusesWhatItCannotCarry) {
    if (::geteuid() != 0) GTEST_SKIP() << "the requests come from root";
    Road::Options o;
    o.nodes_later = true;
    o.config_extra = "CLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" + std::to_string(qwtest::free_port()) +
                     "\n";
    Road east(o);
    struct Case {
        const char* what;
        Way way;
        int32_t code;
        std::vector<std::string> words;
        int32_t inner;
        bool record;
        const char* reason;
    } cases[] = {
        {"over TCP no user is named", Way::TCP, REMOTE_COMMAND, {"west"}, 40, true,
         "taken only from a user of the scheduling daemon's machine"},
        {"a code outside the four", Way::UNIX, REMOTE_COMMAND, {"west"}, 31, true,
         "A request of code 31 does not go to another cluster."},
        {"a record cut short", Way::UNIX, REMOTE_COMMAND, {"west"}, 40, false, "The request could not be read."},
        {"a cluster outside the multicluster", Way::UNIX, REMOTE_COMMAND, {"nowhere"}, 40, true,
         "Cluster nowhere is not a cluster of the multicluster."},
        {"a record of another kind than the code's", Way::UNIX, REMOTE_COMMAND, {"west"}, 39, true,
         "The request could not be read."},
        {"a cluster whose daemon is down", Way::UNIX, REMOTE_COMMAND, {"west"}, 40, true,
         "The scheduling daemon of cluster west on localhost cannot be reached"},
        {"a hand-over for a user with no account", Way::TCP, REMOTE_COMMAND_IN, {"west", "no_such_user_qw"}, 40, true,
         "User no_such_user_qw has no account on"},
        {"a hand-over of a code outside the four", Way::TCP, REMOTE_COMMAND_IN, {"west", "root"}, 1, true,
         "A request of code 1 is not taken from another cluster."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteAnswer a;
        ASSERT_TRUE(ask(east, c.way, c.code, c.words, c.inner, c.record, a));
        EXPECT_EQ(a.relayed, 0);
        EXPECT_TRUE(has(a.reason, c.reason)) << a.reason;
    }
    // A hand-over from a local user, not a daemon with the key: no answer.
    RemoteAnswer a;
    EXPECT_FALSE(ask(east, Way::UNIX, REMOTE_COMMAND_IN, {"west", "root"}, 40, true, a));
    EXPECT_TRUE(has(east.wait_schedd("RemoteCommand: a request from"), "the requesting user is not known"));
    // The daemon still serves.
    EXPECT_TRUE(ask(east, Way::UNIX, REMOTE_COMMAND, {"nowhere"}, 38, true, a));
}
