// Process tests of the reservation commands: the real qwmkres, qwqres and
// qwrmres run against the real central manager; the tests read what the
// user sees and what the daemon logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "cmd/QwApi.h"
#include "model/RequestParms.h"
#include "stream/FileDesc.h"

namespace {

using qwtest::CommandResult;

// root (the tests' own user) may own reservations; nobody one at a time,
// an hour long at most; daemon's group none; bin's user and group set no
// limit, so bin may own none.
const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2)\n"
    "spare: type = machine\n"
    "small: type = class\n"
    "alice: type = user\n"
    "root: type = user\n"
    "\tmax_reservations = 10\n"
    "nobody: type = user\n"
    "\tmax_reservations = 1\n"
    "\tmax_reservation_duration = 3600\n"
    "daemon: type = group\n"
    "\tmax_reservations = 0\n"
    "No_Group: type = group\n";

constexpr int kNobody = 65534;
constexpr int kDaemon = 1;
constexpr int kBin = 2;

class Cluster : public qwtest::NegotiatorCluster {
public:
    // extra: more lines of the configuration file.
    explicit Cluster(const std::string& scheduler = "1", const std::string& extra = "")
        : NegotiatorCluster(kAdmin,
                            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_RESERVATION\nSCHEDULER_TYPE = " + scheduler +
                                "\nQWRT_ADMIN = root\nRESERVATION_SETUP_TIME = 0\n" + extra,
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

private:
    static Options options() {
        Options o;
        o.name = "qw_reservation_commands_test";
        o.spool = true;
        return o;
    }
};

// "mm/dd/yyyy HH:MM", minutes from now (local time, as the command reads
// it).
std::string date_in(int minutes) {
    std::time_t t = std::time(nullptr) + 60 * minutes;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

// The identifier of "... The reservation ID has been successfully made.".
std::string made_id(const std::string& out) {
    const std::string head = "The reservation ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return std::string();
    const size_t b = at + head.size();
    return out.substr(b, out.find(' ', b) - b);
}

}  // namespace

// A reservation made for a host is listed waiting, refused requests get
// their reason codes, a user who does not own it cannot remove it, and its
// owner's remove cancels it; the central manager serves throughout.
TEST(ReservationCommandsProcess, MakeListRefuseAndRemove) {
    Cluster c;
    // 10 minutes ahead, with a date: never on the far side of midnight.
    const std::string start = date_in(10);
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", start, "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = made_id(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    EXPECT_NE(made.out.find("qwmkres: The reservation " + id + " has been successfully made.\n"), std::string::npos);

    CommandResult listed = c.run(QW_QRES_PATH, {});
    ASSERT_EQ(listed.code, 0) << listed.out;
    EXPECT_NE(listed.out.find("ID                       Owner      ST Start Time  Duration #Nodes"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" W "), std::string::npos) << listed.out;

    CommandResult longer = c.run(QW_QRES_PATH, {"-l", "-R", id});
    EXPECT_EQ(longer.code, 0);
    EXPECT_NE(longer.out.find("           Status: WAITING\n"), std::string::npos) << longer.out;
    EXPECT_NE(longer.out.find("         Duration: 30 minutes\n"), std::string::npos) << longer.out;
    EXPECT_NE(longer.out.find("            Nodes: 1\n                   localhost\n"), std::string::npos)
        << longer.out;

    // Refusals: the command's own checks, and the central manager's codes.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"-t", "01/01/2020 10:00", "-d", "10", "-h", "spare"},
         1,
         "qwmkres: 2512-876 The reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_TOO_CLOSE.\n"},
        {{"-t", start, "-d", "0", "-h", "spare"}, 1,
         "qwmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n"},
        {{"-t", start, "-d", "10", "-h", "nosuchhost"}, 1,
         "qwmkres: 2512-876 The reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_HOST_UNKNOWN.\n"},
        {{"-t", start, "-d", "10", "-h", "localhost"}, 1,
         "qwmkres: 2512-876 The reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_RESOURCES_UNAVAILABLE.\n"},
        {{"-t", start, "-d", "10", "-n", "1", "-h", "spare"}, 1,
         "qwmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, "
         "-F.\n"},
        {{"-t", "25:99", "-d", "10", "-h", "spare"}, 1, "qwmkres: 2512-846 Time is not specified"},
    };
    for (const Case& k : cases) {
        CommandResult r = c.run(QW_MKRES_PATH, k.args);
        EXPECT_EQ(r.code, k.code) << k.args[1] << " " << r.out;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << r.out;
    }
    c.wait_log("reason code = -2(RESERVATION_TOO_CLOSE)");
    c.wait_log("reason code = -11(RESERVATION_HOST_UNKNOWN)");

    // Another user's remove cancels nothing, and the user is told.
    CommandResult other = c.run(QW_RMRES_PATH, {"-R", id}, kNobody);
    EXPECT_EQ(other.code, 1) << other.out;
    EXPECT_EQ(other.out, "qwrmres: 2512-867 Unable to complete the request. qw_remove_reservation() returns "
                         "RESERVATION_NO_PERMISSION.\n");
    c.wait_log("has no permission to remove reservation " + id);
    // Nor is a reservation that does not exist removed.
    CommandResult missing = c.run(QW_RMRES_PATH, {"-R", "localhost.999999.r"});
    EXPECT_EQ(missing.code, 1) << missing.out;
    EXPECT_NE(missing.out.find("returns RESERVATION_NOT_EXIST.\n"), std::string::npos) << missing.out;
    listed = c.run(QW_QRES_PATH, {"-R", id});
    EXPECT_NE(listed.out.find(" W "), std::string::npos) << listed.out;

    CommandResult removed = c.run(QW_RMRES_PATH, {"-R", id});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "qwrmres: The request to remove reservations has been sent to the central manager.\n");
    c.wait_log("Reservation " + id + " is cancelled.");
    listed = c.run(QW_QRES_PATH, {"-r", "-R", id});
    EXPECT_NE(listed.out.find("!CANCEL!"), std::string::npos) << listed.out;
    // A second remove of it is ignored.
    removed = c.run(QW_RMRES_PATH, {"-R", id});
    c.wait_log("Remove request is ignored.");
    EXPECT_TRUE(c.alive());
}

// qwbind binds an idle step to a reservation (the reservation lists it),
// refuses a reservation that does not exist or that the requester may not
// use, and -r unbinds the step again.
TEST(ReservationCommandsProcess, BindAndUnbind) {
    Cluster c;
    SchedPeer::JobSpec j = qwtest::peer_job("localhost.7", {qwtest::peer_step("localhost.7.0")});
    j.owner = "nobody";
    ASSERT_EQ(c.peer->send_jobs({j}), 1) << c.peer->journal().back();
    c.wait_log("Step localhost.7.0 added to global_steppath.");
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string id = made_id(made.out);

    struct Case {
        std::vector<std::string> args;
        int uid;
        int code;
        const char* expected;
    };
    const std::vector<Case> refusals = {
        {{"-R", "localhost.99.r", "localhost.7.0"}, -1, 1,
         "qwbind: 2512-867 Unable to complete the request. qw_bind() returns RESERVATION_NOT_EXIST.\n"
         "qwbind: 2512-882 Bind request failed. The job steps are not bound to reservation localhost.99.r.\n"},
        {{"-R", id, "localhost.7.0"}, kNobody, 1,
         "qw_bind() returns RESERVATION_NO_PERMISSION.\n"},
        {{"-R", id}, -1, 1, "qwbind: 2512-880 A list of job steps must be specified"},
        // A reservation that is there, a step that is not.
        {{"-R", id, "localhost.99.0"}, -1, 1, "qwbind: Step localhost.99.0 does not exist.\n"},
        {{"-r", "-R", id, "localhost.7.0"}, -1, 1, "Usage: qwbind"},
    };
    for (const Case& k : refusals) {
        CommandResult r = c.run(QW_BIND_PATH, k.args, k.uid);
        EXPECT_EQ(r.code, k.code) << r.out;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << r.out;
    }

    CommandResult bound = c.run(QW_BIND_PATH, {"-R", id, "localhost.7.0"});
    EXPECT_EQ(bound.code, 0) << bound.out;
    EXPECT_EQ(bound.out, "qwbind: Request to bind job steps to reservation " + id + " has been sent to Queuewright.\n");
    c.wait_log("RES: JobBindCmd: step localhost.7.0");
    CommandResult listed = c.run(QW_QRES_PATH, {"-l", "-R", id});
    EXPECT_NE(listed.out.find("        Job Steps: 1\n                   localhost.7.0\n"), std::string::npos)
        << listed.out;

    // Bound already: accepted, and the step is left alone.
    bound = c.run(QW_BIND_PATH, {"-R", id, "localhost.7.0"});
    EXPECT_EQ(bound.code, 0);
    c.wait_log("step localhost.7.0 is already bound to reservation " + id + ". Bind request is ignored.");

    CommandResult unbound = c.run(QW_BIND_PATH, {"-r", "localhost.7.0"});
    EXPECT_EQ(unbound.code, 0) << unbound.out;
    c.wait_log("RES: JobBindCmd: step localhost.7.0", 2);
    listed = c.run(QW_QRES_PATH, {"-l", "-R", id});
    EXPECT_NE(listed.out.find("        Job Steps: 0\n"), std::string::npos) << listed.out;
    EXPECT_TRUE(c.alive());
}

// Under a scheduler other than backfill, make and remove are refused with
// -14; the query still answers.
TEST(ReservationCommandsProcess, OtherSchedulerRefuses) {
    Cluster c("0");
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    EXPECT_EQ(made.code, 1);
    EXPECT_NE(made.out.find("qw_make_reservation() returns RESERVATION_SCHEDULER_UNSUPPORTED.\n"), std::string::npos)
        << made.out;
    CommandResult removed = c.run(QW_RMRES_PATH, {"-R", "all"});
    EXPECT_EQ(removed.code, 1);
    EXPECT_NE(removed.out.find("qwrmres: 2512-867 Unable to complete the request. qw_remove_reservation() returns "
                               "RESERVATION_SCHEDULER_UNSUPPORTED.\n"),
              std::string::npos)
        << removed.out;
    CommandResult listed = c.run(QW_QRES_PATH, {});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.out, "qwqres: There is currently no reservation status to report.\n");
}

// The owner limits of a make request: the user's longest duration (-20),
// its count (-7), the group's count (-6), and a user and group that set no
// limit at all may own none (-19).
TEST(ReservationCommandsProcess, OwnerLimits) {
    Cluster c;
    const std::string start = date_in(10);
    struct Case {
        int uid;
        const char* minutes;
        int code;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {kNobody, "90", 1, "qw_make_reservation() returns RESERVATION_TOO_LONG.\n"},
        {kNobody, "60", 0, "has been successfully made.\n"},
        {kNobody, "30", 1, "qw_make_reservation() returns RESERVATION_USER_LIMIT_EXCEEDED.\n"},
        {kDaemon, "30", 1, "qw_make_reservation() returns RESERVATION_GROUP_LIMIT_EXCEEDED.\n"},
        {kBin, "30", 1, "qw_make_reservation() returns RESERVATION_NO_PERMISSION.\n"},
    };
    for (const Case& k : cases) {
        CommandResult r = c.run(QW_MKRES_PATH, {"-t", start, "-d", k.minutes, "-h", "localhost"}, k.uid);
        EXPECT_EQ(r.code, k.code) << k.uid << " " << r.out;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << k.uid << " " << r.out;
    }
    c.wait_log("RESERVATION_TOO_LONG: The requested duration (5400 seconds) exceeds the max_reservation_duration "
               "(3600 seconds) allowed for user nobody");
    c.wait_log("RESERVATION_NO_PERMISSION: UserRec bin, max_reservations = -1; GroupRec bin, max_reservations = -1");
    EXPECT_TRUE(c.alive());
}

// The cluster's MAX_RESERVATIONS counts the reservations the central
// manager keeps: the one past it is refused, and a removed one no longer
// counts.
TEST(ReservationCommandsProcess, TheClusterLimitCountsTheKeptReservations) {
    Cluster c("1", "MAX_RESERVATIONS = 2\n");
    // Windows apart on the one host: only the limit refuses.
    auto make = [&c](int minutes) {
        return c.run(QW_MKRES_PATH, {"-t", date_in(minutes), "-d", "10", "-h", "localhost"});
    };
    CommandResult first = make(10);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const std::string id = made_id(first.out);
    ASSERT_FALSE(id.empty()) << first.out;
    CommandResult second = make(25);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    CommandResult refused = make(40);
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("qwmkres: 2512-876 The reservation has not been created. qw_make_reservation() "
                               "returns RESERVATION_LIMIT_EXCEEDED.\n"),
              std::string::npos)
        << refused.out;
    c.wait_log("RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = 2, cur_total_reservations = 2");

    CommandResult removed = c.run(QW_RMRES_PATH, {"-R", id});
    EXPECT_EQ(removed.code, 0) << removed.out;
    c.wait_log("Reservation " + id + " is cancelled.");
    CommandResult again = make(40);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(c.alive());
}

// qwchres changes a reservation through the central manager: a longer
// duration, a later start (its machine examined again for the new window),
// its users and modes; refused changes get their reason codes and leave
// the reservation as it was.
TEST(ReservationCommandsProcess, ChangeThroughTheCommand) {
    Cluster c;
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(20), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string id = made_id(made.out);
    const std::string sent = "qwchres: The request to change reservation " + id + " has been sent to Queuewright.\n";
    auto details = [&] { return c.run(QW_QRES_PATH, {"-l", "-R", id}).out; };
    const std::string before = details();
    const size_t at = before.find("       Start Time: ");
    ASSERT_NE(at, std::string::npos) << before;
    const std::string first_start = before.substr(at, before.find('\n', at) - at);

    CommandResult r = c.run(QW_CHRES_PATH, {"-R", id, "-d", "+", "15"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, sent);
    EXPECT_NE(details().find("         Duration: 45 minutes\n"), std::string::npos) << details();

    r = c.run(QW_CHRES_PATH, {"-R", id, "-t", "+10", "-U", "alice", "nobody", "-s", "yes"});
    EXPECT_EQ(r.code, 0) << r.out;
    std::string listed = details();
    EXPECT_EQ(listed.find(first_start), std::string::npos) << listed;
    EXPECT_NE(listed.find("            Users: 2\n                   alice\n                   nobody\n"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("           SHARED: yes\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("            Nodes: 1\n                   localhost\n"), std::string::npos) << listed;
    r = c.run(QW_CHRES_PATH, {"-R", id, "-U", "-alice", "-q"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(details().find("            Users: 1\n                   nobody\n"), std::string::npos) << details();

    // Refusals, each answered with its reason code.
    struct Case {
        std::vector<std::string> args;
        int uid;
        int code;
        const char* expected;
    };
    const std::vector<Case> refusals = {
        {{"-R", "localhost.99.r", "-d", "10"}, -1, 1,
         "qwchres: 2512-867 Unable to complete the request. qw_change_reservation() returns RESERVATION_NOT_EXIST.\n"},
        {{"-R", id, "-d", "10"}, kNobody, 1, "qw_change_reservation() returns RESERVATION_NO_PERMISSION.\n"},
        {{"-R", id, "-u", "nobody"}, kNobody, 1, "qw_change_reservation() returns RESERVATION_NO_PERMISSION.\n"},
        {{"-R", id, "-h", "+localhost"}, -1, 1, "Usage: qwchres"},
        {{"-R", id, "-h", "-", "localhost"}, -1, 1,
         "qw_change_reservation() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"},
        {{"-R", id, "-h", "+nosuchhost"}, -1, 1, "qw_change_reservation() returns RESERVATION_HOST_UNKNOWN.\n"},
        {{"-R", id, "-n", "+1"}, -1, 1, "qw_change_reservation() returns RESERVATION_RESOURCES_UNAVAILABLE.\n"},
        {{"-R", id, "-t", "-60"}, -1, 1, "qw_change_reservation() returns RESERVATION_TOO_CLOSE.\n"},
        {{"-R", id, "-c", "4"}, -1, 1, "qw_change_reservation() returns RESERVATION_RESOURCES_UNAVAILABLE.\n"},
        {{"-R", id, "-n", "2", "-h", "spare"}, -1, 1,
         "qwchres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, "
         "-F.\n"},
        {{"-d", "10"}, -1, 1, "qwchres: 2512-869 2512-869 Reservation ID is required.\n"},
        {{"-R", id}, -1, 0, "Usage: qwchres"},
    };
    for (const Case& k : refusals) {
        CommandResult got = c.run(QW_CHRES_PATH, k.args, k.uid);
        EXPECT_EQ(got.code, k.code) << k.args.back() << " " << got.out;
        EXPECT_NE(got.out.find(k.expected), std::string::npos) << k.args.back() << " " << got.out;
    }
    c.wait_log("RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already.");
    listed = details();
    EXPECT_NE(listed.find("         Duration: 45 minutes\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("            Owner: root\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("            Nodes: 1\n                   localhost\n"), std::string::npos) << listed;
    EXPECT_TRUE(c.alive());
}

namespace {

// host.N.r split into its host and its number.
struct IdParts {
    std::string host, number;
};
IdParts parts_of(const std::string& id) {
    const size_t r = id.rfind(".r");
    const size_t dot = id.rfind('.', r - 1);
    if (r == std::string::npos || dot == std::string::npos) return {};
    return {id.substr(0, dot), id.substr(dot + 1, r - dot - 1)};
}

}  // namespace

// The commands take a reservation in any of its written forms, rid,
// host.rid or host.rid.r, and a malformed one is refused before anything
// is sent; qwqres -h all lists the reservations that use any machine, and
// qwrmres -h all removes them.
TEST(ReservationCommandsProcess, ShortIdentifiersAndAllHosts) {
    Cluster c;
    SchedPeer::JobSpec j = qwtest::peer_job("localhost.7", {qwtest::peer_step("localhost.7.0")});
    ASSERT_EQ(c.peer->send_jobs({j}), 1) << c.peer->journal().back();
    c.wait_log("Step localhost.7.0 added to global_steppath.");
    const std::string start = date_in(10);
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", start, "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string id = made_id(made.out);
    // nobody's, on the same machine an hour later.
    made = c.run(QW_MKRES_PATH, {"-t", date_in(70), "-d", "30", "-h", "localhost"}, kNobody);
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string later = made_id(made.out);
    const IdParts p = parts_of(id);
    ASSERT_FALSE(p.number.empty()) << id;

    struct Query {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> listed, not_listed;
        const char* message;  // a line the output must hold, or null
    };
    const std::string none = "qwqres: There is currently no reservation status to report.\n";
    const std::string bad = "qwqres: 2512-870 Encountered one or more errors while processing the list of "
                            "reservation IDs.\n";
    const std::vector<Query> queries = {
        {{"-R", p.number}, 0, {id}, {later}, nullptr},
        {{"-R", p.number + ".r"}, 0, {id}, {later}, nullptr},
        {{"-R", p.host + "." + p.number}, 0, {id}, {later}, nullptr},
        {{"-R", id}, 0, {id}, {later}, nullptr},
        {{"-R", p.number, later}, 0, {id, later}, {}, nullptr},
        {{"-R", p.host + ".999999"}, 0, {}, {id, later}, none.c_str()},
        {{"-R", p.number, "x"}, 1, {}, {id, later}, bad.c_str()},
        {{"-R", p.host + ".x.r"}, 1, {}, {id, later}, bad.c_str()},
        {{"-R", "." + p.number}, 1, {}, {id, later}, bad.c_str()},
        {{"-R", "0"}, 1, {}, {id, later}, bad.c_str()},
        {{"-h", "all"}, 0, {id, later}, {}, nullptr},
        {{"-h", "ALL"}, 0, {id, later}, {}, nullptr},
        {{"-h", "localhost"}, 0, {id, later}, {}, nullptr},
        {{"-h", "spare"}, 0, {}, {id, later}, none.c_str()},
        {{"-h", "all", "-u", "nobody"}, 0, {later}, {id}, nullptr},
        {{"-h", "all", "-u", "alice"}, 0, {}, {id, later}, none.c_str()},
        {{"-h", "nosuchhost"}, 0, {}, {id, later}, none.c_str()},
    };
    for (const Query& q : queries) {
        CommandResult r = c.run(QW_QRES_PATH, q.args);
        const std::string what = q.args[0] + " " + q.args[1];
        EXPECT_EQ(r.code, q.code) << what << "\n" << r.out;
        // The full identifiers fit the ID column (24 characters).
        for (const std::string& l : q.listed) EXPECT_NE(r.out.find(l), std::string::npos) << what << "\n" << r.out;
        for (const std::string& l : q.not_listed) EXPECT_EQ(r.out.find(l), std::string::npos) << what << "\n" << r.out;
        if (q.message) {
            EXPECT_NE(r.out.find(q.message), std::string::npos) << what << "\n" << r.out;
        }
    }
    // "all" reaches the central manager as a host word.
    c.wait_log("RES: QueryReservationsCmd: QUERY_HOST: 1 hosts are on the list; first one is all\n");

    // The change, bind and remove commands complete the identifier too.
    CommandResult r = c.run(QW_CHRES_PATH, {"-R", p.number, "-d", "45"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qwchres: The request to change reservation " + id + " has been sent to Queuewright.\n");
    EXPECT_NE(c.run(QW_QRES_PATH, {"-l", "-R", id}).out.find("         Duration: 45 minutes\n"), std::string::npos);
    r = c.run(QW_CHRES_PATH, {"-R", p.host + ".x", "-d", "50"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("qw_change_reservation() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"), std::string::npos)
        << r.out;

    r = c.run(QW_BIND_PATH, {"-R", p.host + "." + p.number, "localhost.7.0"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qwbind: Request to bind job steps to reservation " + id + " has been sent to Queuewright.\n");
    c.wait_log("RES: JobBindCmd: step localhost.7.0");
    EXPECT_NE(c.run(QW_QRES_PATH, {"-l", "-R", p.number}).out.find("        Job Steps: 1\n                   localhost.7.0\n"),
              std::string::npos);
    r = c.run(QW_BIND_PATH, {"-R", "x", "localhost.7.0"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("qw_bind() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"
                         "qwbind: 2512-882 Bind request failed. The job steps are not bound to reservation x.\n"),
              std::string::npos)
        << r.out;

    r = c.run(QW_RMRES_PATH, {"-R", p.number, "x"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("qw_remove_reservation() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"), std::string::npos)
        << r.out;
    r = c.run(QW_RMRES_PATH, {"-R", p.number});
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("Reservation " + id + " is cancelled.");
    r = c.run(QW_RMRES_PATH, {"-h", "all"});
    EXPECT_EQ(r.code, 0) << r.out;
    c.wait_log("Reservation " + later + " is cancelled.");
    const std::string raw = c.run(QW_QRES_PATH, {"-r", "-h", "all"}).out;
    EXPECT_EQ(raw.find("!WAITING!"), std::string::npos) << raw;
    EXPECT_TRUE(c.alive());
}

// A removed reservation's number is not given again after the central
// manager is killed and started again: the numbers it gave are kept in
// its spool.
TEST(ReservationCommandsProcess, ARemovedNumberIsNotGivenAgainAfterARestart) {
    Cluster c;
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string first = made_id(made.out);
    CommandResult removed = c.run(QW_RMRES_PATH, {"-R", first});
    EXPECT_EQ(removed.code, 0) << removed.out;
    c.wait_log("Reservation " + first + " is cancelled.");

    ASSERT_TRUE(c.kill_and_restart()) << c.log();
    c.wait_log("RES: 1 reservation number(s) read from " + c.tree().path("spool/reservation_numbers") + ".");
    // The machine is known again once its scheduling daemon says it is up.
    c.peer->close();
    ASSERT_EQ(c.peer->reset(), 1) << c.log();
    c.wait_log("Schedd on machine localhost is up", 2);
    made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string second = made_id(made.out);
    const IdParts a = parts_of(first), b = parts_of(second);
    EXPECT_EQ(a.host, b.host) << first << " " << second;
    EXPECT_NE(second, first);
    EXPECT_GT(std::stol(b.number), std::stol(a.number)) << first << " " << second;
    EXPECT_TRUE(c.alive());
}

namespace {

// A make request as a command sends it, over the daemon's Unix socket, but
// with the scheduling daemon's host and the number the test gives; the
// answer, -100 when none came.
int raw_make(const Cluster& c, const std::string& schedd_host, int32_t number, int32_t start, const std::string& node) {
    const int fd = connect_unix_socket(string(c.tree().path("comm/Qwrt_negotiator_stream").c_str()));
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(60);
    QwMakeReservationParms* p = new QwMakeReservationParms(0);
    p->get_ref("raw_make");
    p->start_time = start;
    p->duration = 1800;
    p->data_type = RESERVATION_BY_HOSTLIST;
    p->node_list.insert(string(node.c_str()));
    p->mode = 0;
    p->qw_group = string("No_Group");
    p->schedd_host = string(schedd_host.c_str());
    p->submit_host = string("localhost");
    p->reservation_number = number;
    s.encode();
    int32_t code = 123;
    int answer = -100;
    if (s.route(code) && p->route(s) && s.endofrecord(1)) {
        s.decode();
        if (!s.route(answer)) answer = -100;
    }
    p->rel_ref("raw_make");
    return answer;
}

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

// A local user's make requests that name a scheduling daemon host the
// number file cannot keep (a megabyte long, with blanks), the last number
// or a negative one are refused before anything of them is kept; refused
// requests for new hosts add nothing to the number file; the numbers of
// the cluster's own host are still given afterwards.  The file and the
// daemon's memory stay bounded over a hundred 1 MB requests.
TEST(ReservationCommandsProcess, AHostileMakeRequestKeepsNothingItNames) {
    Cluster c;
    const int32_t later = static_cast<int32_t>(std::time(nullptr)) + 3600;
    const std::string numbers = c.tree().path("spool/reservation_numbers");
    const std::string huge(1 << 20, 'h');
    struct Case {
        const char* what;
        std::string host;
        int32_t number;
        int32_t start;
        const char* node;
        int expected;
    };
    const std::vector<Case> cases = {
        {"a 1 MB host", huge, 0, later, "localhost", -18},
        {"a host with a blank", "two words", 0, later, "localhost", -18},
        {"the last number", "localhost", 2147483647, later, "localhost", -18},
        {"a negative number", "localhost", -4, later, "localhost", -18},
        // Checked first, numbered only once granted: a refused request
        // for a new host adds no line.
        {"a new host, refused for its time", "newhost.example", 0, 1000, "localhost", -2},
        {"a new host, refused for its machine", "newhost.example", 0, later, "nosuchhost", -11},
    };
    for (const Case& k : cases) EXPECT_EQ(raw_make(c, k.host, k.number, k.start, k.node), k.expected) << k.what;
    const std::string kept = c.tree().read("spool/reservation_numbers");
    EXPECT_EQ(kept.find("newhost.example"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("hhhh"), std::string::npos);

    const long rss_before = rss_kib(c.daemon().pid());
    for (int i = 0; i < 100; ++i) {
        std::string host = huge;
        host[0] = static_cast<char>('a' + i % 26);
        host[1] = static_cast<char>('a' + i / 26);
        ASSERT_EQ(raw_make(c, host, 0, later, "localhost"), -18) << i;
    }
    const long rss_after = rss_kib(c.daemon().pid());
    const long file_after = file_size(numbers);
    std::printf("HOSTILE 100 make requests with 1 MB hosts: number file %ld bytes, resident %ld -> %ld KiB\n",
                file_after, rss_before, rss_after);
    EXPECT_LT(file_after, 4096);
    // Each request's megabyte is given back once it is refused (the address
    // sanitizer keeps freed memory in its quarantine: not measured there).
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_after - rss_before, 64 * 1024);
#endif

    // The host's own numbering goes on: the last number was never taken.
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out;
    EXPECT_FALSE(made_id(made.out).empty()) << made.out;
    EXPECT_TRUE(c.alive());
}

namespace {

// How a request's record is spoiled: none at all, the header of a record of
// another kind, or the right header and one field number, then the end.
enum class Spoiled { NoRecord, OtherKind, CutShort };

// Sends command code with a spoiled record of the kind whose header is
// header over the daemon's Unix socket; the one answer, -100 when none
// came.
int spoiled_request(const Cluster& c, int32_t code, int32_t header, Spoiled how) {
    const int fd = connect_unix_socket(string(c.tree().path("comm/Qwrt_negotiator_stream").c_str()));
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(60);
    s.encode();
    bool sent = s.route(code);
    int32_t other = header + 1;
    int32_t field = 1;
    if (sent && how == Spoiled::OtherKind) sent = s.route(other);
    if (sent && how == Spoiled::CutShort) sent = s.route(header) && s.route(field);
    int answer = -100;
    if (sent && s.endofrecord(1)) {
        s.decode();
        if (!s.route(answer)) answer = -100;
    }
    return answer;
}

template <class R>
int32_t header_of() {
    R* r = new R(0);
    r->get_ref("header_of");
    const int32_t code = r->sub_type();
    r->rel_ref("header_of");
    return code;
}

}  // namespace

// A make, change, remove or bind request whose record cannot be read is answered
// REQUEST_NOT_RECEIVED (-5) and decides nothing; the daemon serves the
// next request.
TEST(ReservationCommandsProcess, ARequestThatCannotBeReadIsNotReceived) {
    Cluster c;
    struct Request {
        const char* what;
        int32_t code;
        int32_t header;
        const char* logged;
    };
    const std::vector<Request> requests = {
        {"make", 123, header_of<QwMakeReservationParms>(), "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n"},
        {"change", 124, header_of<QwChangeReservationParms>(),
         "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation request.\n"},
        {"remove", 125, header_of<QwRemoveReservationParms>(), "RES: RemoveReservationCmd: the request could not be read.\n"},
        {"bind", 126, header_of<QwBindParms>(), "RES: JobBindCmd: the request could not be read.\n"},
    };
    const struct {
        const char* what;
        Spoiled how;
    } spoils[] = {{"no record", Spoiled::NoRecord}, {"another kind", Spoiled::OtherKind}, {"cut short", Spoiled::CutShort}};
    for (const Request& r : requests) {
        for (const auto& k : spoils) EXPECT_EQ(spoiled_request(c, r.code, r.header, k.how), -5) << r.what << ", " << k.what;
        EXPECT_TRUE(qwtest::log_shows(c.tree().path("log/NegotiatorLog"), r.logged, 3)) << r.what;
    }
    CommandResult listed = c.run(QW_QRES_PATH, {});
    ASSERT_EQ(listed.code, 0) << listed.out;
    EXPECT_EQ(listed.out.find(".r "), std::string::npos) << listed.out;
    CommandResult made = c.run(QW_MKRES_PATH, {"-t", date_in(10), "-d", "30", "-h", "localhost"});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_TRUE(c.alive());
}
