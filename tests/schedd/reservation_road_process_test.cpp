// An advance reservation on a whole cluster on one host (the real central
// manager with the backfill scheduler, the scheduling daemon and four node
// daemons on loopback addresses), driven by the commands: qwmkres reserves
// two nodes, qwbind binds two steps, they run on the reserved nodes only
// while unbound steps run on the others, a central manager killed with
// SIGKILL (alone, then together with the scheduling daemon) comes back with
// the reservation and its bound steps, and qwrmres removes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

Road::Options reservation_road() {
    Road::Options o;
    o.nodes = 4;
    o.slots = 1;
    o.scheduler = "BACKFILL";
    o.config_extra =
        "QWRT_ADMIN = root\nRESERVATION_SETUP_TIME = 0\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n";
    // Only a user or group with a reservation limit may own reservations.
    o.admin_extra = "root: type = user\n\tmax_reservations = 10\n";
    return o;
}

CommandResult run(Road& road, const char* program, const std::vector<std::string>& args) {
    return run_command(program, args, road.tree().path("Qwrt_config"), road.tree().path("work"));
}

// The first full minute at least 40 seconds ahead (a command on a loaded
// machine still asks in time), as qwmkres reads it, and that time.
std::string next_minute(std::time_t& at) {
    const std::time_t now = std::time(nullptr) + 40;
    at = now - now % 60 + 60;
    std::tm tm{};
    localtime_r(&at, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

std::string made_id(const std::string& out) {
    const std::string head = "The reservation ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return std::string();
    const size_t b = at + head.size();
    return out.substr(b, out.find(' ', b) - b);
}

// Polls the command until its output holds every needle; the last output.
std::string until_listed(Road& road, const char* program, const std::vector<std::string>& args,
                         const std::vector<std::string>& needles, int timeout_ms = 120000) {
    CommandResult r;
    const bool seen = qwtest::poll_until(
        [&] {
            r = run(road, program, args);
            for (const std::string& n : needles)
                if (r.out.find(n) == std::string::npos) return false;
            return true;
        },
        timeout_ms, 250);
    EXPECT_TRUE(seen) << args.back() << ": " << r.out << r.err;
    return r.out;
}

// The machine a running serial step runs on, from qwq -l.
std::string running_on(Road& road, const std::string& step) {
    const std::string l = until_listed(road, QW_QWQ_PATH, {"-l", step}, {"Status: Running", "Allocated Host: "});
    const std::string head = "Allocated Host: ";
    const size_t at = l.find(head);
    if (at == std::string::npos) return std::string();
    const size_t b = at + head.size();
    return l.substr(b, l.find('\n', b) - b);
}

}  // namespace

TEST(ReservationRoad, BoundStepsRunOnTheReservedNodesAndTheReservationOutlivesKilledDaemons) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(reservation_road());
    // Every node daemon reports before anything is reserved.
    const std::string machine = "Machine             = ";
    until_listed(road, QW_STATUS_PATH, {"-l"},
                 {machine + road.machine(1) + "\n", machine + road.machine(2) + "\n", machine + road.machine(3) + "\n"});
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\nwhile [ ! -f " + road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    auto job = [&](bool held) {
        return "# @ executable = " + script + "\n# @ initialdir = " + road.tree().path("work") +
               "\n# @ class = small\n# @ wall_clock_limit = 10:00\n" + (held ? "# @ hold = user\n" : "") +
               "# @ queue\n";
    };
    // The steps to bind wait on a hold until they are bound.
    const std::string b1 = road.submit("b1.cmd", job(true));
    const std::string b2 = road.submit("b2.cmd", job(true));
    ASSERT_FALSE(b1.empty());
    ASSERT_FALSE(b2.empty());
    // Only a step the central manager has can be bound.
    road.wait_cm("Step " + b1 + ".0 enqueued HOLD");
    road.wait_cm("Step " + b2 + ".0 enqueued HOLD");

    std::time_t start = 0;
    const std::set<std::string> reserved = {road.machine(1), road.machine(2)};
    CommandResult made =
        run(road, QW_MKRES_PATH, {"-t", next_minute(start), "-d", "30", "-h", road.machine(1), road.machine(2)});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = made_id(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    road.wait_schedd("RES: Reservation " + id + " (state 0, 2 machine(s), 0 bound step(s)) is journaled.");
    // Known to the central manager (on a slow machine its start may have
    // come already: binding to an active reservation is the same).
    CommandResult listed_once;
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            listed_once = run(road, QW_QRES_PATH, {"-l", "-R", id});
            for (const char* state : {"Status: WAITING", "Status: SETUP", "Status: ACTIVE"})
                if (listed_once.out.find(state) != std::string::npos) return true;
            return false;
        },
        120000, 250))
        << listed_once.out << listed_once.err;

    CommandResult bound = run(road, QW_BIND_PATH, {"-R", id, b1 + ".0", b2 + ".0"});
    ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
    road.wait_schedd("RES: Step " + b1 + ".0 is bound to reservation " + id + "; journaled.");
    road.wait_schedd("RES: Step " + b2 + ".0 is bound to reservation " + id + "; journaled.");
    CommandResult released = run(road, QW_HOLD_PATH, {"-r", b1, b2});
    ASSERT_EQ(released.code, 0) << released.out << released.err;

    until_listed(road, QW_QRES_PATH, {"-l", "-R", id}, {"Status: ACTIVE"}, 150000);
    EXPECT_GE(std::time(nullptr), start);
    // Unbound steps keep off the reserved nodes while the reservation is not
    // shared.
    const std::string u1 = road.submit("u1.cmd", job(false));
    const std::string u2 = road.submit("u2.cmd", job(false));
    ASSERT_FALSE(u1.empty());
    ASSERT_FALSE(u2.empty());
    std::set<std::string> bound_hosts = {running_on(road, b1 + ".0"), running_on(road, b2 + ".0")};
    EXPECT_EQ(bound_hosts, reserved);
    for (const std::string& u : {u1, u2}) {
        const std::string host = running_on(road, u + ".0");
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(reserved.count(host), 0u) << u << " runs on " << host;
    }

    // The restarted central manager learns the reservation and its bound
    // steps from the scheduling daemon: first from its memory, then, with
    // the scheduling daemon killed too, from its journal.
    const std::vector<std::string> listed = {"Status: ACTIVE", "        Job Steps: 2\n", b1 + ".0", b2 + ".0",
                                             road.machine(1), road.machine(2)};
    road.restart_cm();
    road.wait_cm("RES_SYNC: Received 1 reservations from schedd on");
    until_listed(road, QW_QRES_PATH, {"-l", "-R", id}, listed);
    road.restart_schedd();
    road.restart_cm();
    road.wait_schedd("Recovered 1 reservation(s) from the journal.");
    road.wait_cm("RES_SYNC: Received 1 reservations from schedd on");
    until_listed(road, QW_QRES_PATH, {"-l", "-R", id}, listed);
    // The bound steps still run where they ran, the others elsewhere.
    bound_hosts = {running_on(road, b1 + ".0"), running_on(road, b2 + ".0")};
    EXPECT_EQ(bound_hosts, reserved);

    CommandResult removed = run(road, QW_RMRES_PATH, {"-R", id});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    road.wait_schedd("RES: Reservation " + id + " is removed");
    road.wait_schedd("RES: Step " + b1 + ".0 is unbound; journaled.");
    until_listed(road, QW_QRES_PATH, {}, {"There is currently no reservation status to report."});

    road.tree().write("go", "");
    for (const std::string& j : {b1, b2, u1, u2}) road.wait_schedd("Job " + j + " has left the queue (Completed).");
    // Removed for good: a central manager restarted now hears of no
    // reservation.
    road.restart_cm();
    road.wait_cm("RES_SYNC: Received 0 reservations from schedd on");
    EXPECT_EQ(run(road, QW_QRES_PATH, {}).out, "qwqres: There is currently no reservation status to report.\n");
}

// qwmkres -f and qwchres -f submit the job command file and reserve by the
// job's first step, which the central manager learns from the scheduling
// daemon only after the submission; the job's identifier is shown with the
// reservation's.  A file that is not submitted is refused with the
// submission's message and nothing is reserved.
TEST(ReservationRoad, AJobCommandFileIsSubmittedAndItsFirstStepDecides) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(reservation_road());
    const std::string machine = "Machine             = ";
    until_listed(road, QW_STATUS_PATH, {"-l"}, {machine + road.machine(1) + "\n", machine + road.machine(2) + "\n"});
    // Held, so that the steps wait for the reservation instead of running.
    const std::string held = "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
                             "\n# @ class = small\n# @ wall_clock_limit = 10:00\n# @ hold = user\n# @ queue\n";
    const std::string first = road.tree().write("work/first.cmd", held);
    const std::string second = road.tree().write("work/second.cmd", held);
    const std::string broken =
        road.tree().write("work/broken.cmd", "# @ executable = /bin/true\n# @ no_such_keyword = 1\n# @ queue\n");
    const std::string missing = road.tree().path("work/missing.cmd");

    auto submitted_job = [](const std::string& out) {
        const std::string head = ": The job \"";
        const size_t at = out.find(head);
        if (at == std::string::npos) return std::string();
        const size_t b = at + head.size();
        return out.substr(b, out.find('"', b) - b);
    };

    std::time_t start = 0;
    CommandResult made = run(road, QW_MKRES_PATH, {"-t", next_minute(start), "-d", "30", "-f", first});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = made_id(made.out);
    const std::string job = submitted_job(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    ASSERT_FALSE(job.empty()) << made.out;
    EXPECT_NE(made.out.find("qwmkres: The job \"" + job + "\" has been submitted.\n"), std::string::npos) << made.out;
    road.wait_schedd("RES: Step " + job + ".0 is bound to reservation " + id + "; journaled.");
    until_listed(road, QW_QRES_PATH, {"-l", "-R", id}, {job + ".0"});

    // The change road: the reservation now takes the machines of the new
    // job's first step, and that step is bound.
    CommandResult changed = run(road, QW_CHRES_PATH, {"-R", id, "-f", second});
    ASSERT_EQ(changed.code, 0) << changed.out << changed.err;
    const std::string job2 = submitted_job(changed.out);
    ASSERT_FALSE(job2.empty()) << changed.out;
    EXPECT_NE(job2, job);
    const size_t told = changed.out.find("qwchres: The job \"" + job2 + "\" has been submitted.\n");
    const size_t sent = changed.out.find("qwchres: The request to change reservation " + id + " has been sent");
    EXPECT_NE(told, std::string::npos) << changed.out;
    EXPECT_NE(sent, std::string::npos) << changed.out;
    EXPECT_LT(told, sent) << changed.out;
    road.wait_schedd("RES: Step " + job2 + ".0 is bound to reservation " + id + "; journaled.");

    // Refused with the submission's message; nothing is submitted or
    // reserved.
    const std::string not_made =
        "qwmkres: 2512-876 The reservation has not been created. qw_make_reservation() returns "
        "RESERVATION_REQUEST_DATA_NOT_VALID.\n";
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string submit_message, refusal;
    };
    const Case refused[] = {
        {QW_MKRES_PATH,
         {"-t", next_minute(start), "-d", "30", "-f", broken},
         "qwsubmit: " + broken + ": line 2: unknown keyword \"no_such_keyword\"\n",
         not_made},
        {QW_MKRES_PATH,
         {"-t", next_minute(start), "-d", "30", "-f", missing},
         "qwsubmit: " + missing + ": cannot open the job command file",
         not_made},
        {QW_CHRES_PATH,
         {"-R", id, "-f", broken},
         "qwsubmit: " + broken + ": line 2: unknown keyword \"no_such_keyword\"\n",
         "qwchres: 2512-867 Unable to complete the request. qw_change_reservation() returns "
         "RESERVATION_REQUEST_DATA_NOT_VALID.\n"},
    };
    for (const Case& c : refused) {
        const CommandResult r = run(road, c.program, c.args);
        EXPECT_EQ(r.code, 1) << c.args.back() << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.submit_message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
    }
    // Still the one reservation.
    const CommandResult listed = run(road, QW_QRES_PATH, {"-l"});
    size_t reservations = 0;
    for (size_t at = listed.out.find("               ID: "); at != std::string::npos;
         at = listed.out.find("               ID: ", at + 1))
        ++reservations;
    EXPECT_EQ(reservations, 1u) << listed.out;
    EXPECT_NE(listed.out.find("               ID: " + id + "\n"), std::string::npos) << listed.out;
}
