// An advance reservation on a whole cluster on one host (the real central
// manager with the backfill scheduler, the scheduling daemon and four node
// daemons on loopback addresses), driven by the commands: qwmkres reserves
// two nodes, qwbind binds two steps, they run on the reserved nodes only
// while unbound steps run on the others, a central manager killed with
// SIGKILL (alone, then together with the scheduling daemon) comes back with
// the reservation and its bound steps, and qwrmres removes it.  A node that
// qwchres adds to the active reservation runs a bound step at once, and the
// removal lets the bound job's waiting steps run outside the reservation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

// The running steps of a job and the hosts they run on, from qwq -l of the
// job, once exactly count of them run; what ran at the last look when that
// does not come within the time (a failure).
std::map<std::string, std::string> running_steps(const Road& road, const std::string& job, size_t count) {
    std::map<std::string, std::string> running;
    std::string listing;
    const bool seen = qwtest::poll_until(
        [&] {
            running.clear();
            listing = road.command(QW_QWQ_PATH, {"-l", job}).out;
            const std::string head = "===== Job Step ", host = "Allocated Host: ";
            for (size_t at = listing.find(head); at != std::string::npos;) {
                const size_t b = at + head.size();
                const size_t next = listing.find(head, b);
                const std::string block = listing.substr(b, next == std::string::npos ? next : next - b);
                const size_t h = block.find(host);
                if (block.find("Status: Running\n") != std::string::npos && h != std::string::npos) {
                    const size_t hb = h + host.size();
                    const std::string on = block.substr(hb, block.find('\n', hb) - hb);
                    if (!on.empty()) running[block.substr(0, block.find(' '))] = on;
                }
                at = next;
            }
            return running.size() == count;
        },
        150000, 250);
    EXPECT_TRUE(seen) << count << " steps of " << job << " do not run: " << listing;
    return running;
}

// The one step of now that is not in before, and its host.
std::pair<std::string, std::string> newcomer(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& now) {
    for (const auto& s : now)
        if (before.count(s.first) == 0) return s;
    return {};
}

}  // namespace

TEST(ReservationRoad, BoundStepsRunOnTheReservedNodesAndTheReservationOutlivesKilledDaemons) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(qwtest::reservation_cluster());
    // Every node daemon reports before anything is reserved.
    const std::string machine = "Machine             = ";
    road.until_listed(QW_STATUS_PATH, {"-l"},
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
        road.command(QW_MKRES_PATH, {"-t", qwtest::next_minute(start), "-d", "30", "-h", road.machine(1), road.machine(2)});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = qwtest::made_reservation_id(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    road.wait_schedd("RES: Reservation " + id + " (state 0, 2 machine(s), 0 bound step(s)) is journaled.");
    // Known to the central manager (on a slow machine its start may have
    // come already: binding to an active reservation is the same).
    CommandResult listed_once;
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            listed_once = road.command(QW_QRES_PATH, {"-l", "-R", id});
            for (const char* state : {"Status: WAITING", "Status: SETUP", "Status: ACTIVE"})
                if (listed_once.out.find(state) != std::string::npos) return true;
            return false;
        },
        120000, 250))
        << listed_once.out << listed_once.err;

    CommandResult bound = road.command(QW_BIND_PATH, {"-R", id, b1 + ".0", b2 + ".0"});
    ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
    road.wait_schedd("RES: Step " + b1 + ".0 is bound to reservation " + id + "; journaled.");
    road.wait_schedd("RES: Step " + b2 + ".0 is bound to reservation " + id + "; journaled.");
    CommandResult released = road.command(QW_HOLD_PATH, {"-r", b1, b2});
    ASSERT_EQ(released.code, 0) << released.out << released.err;

    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, {"Status: ACTIVE"});
    // The central manager starts it by the precise clock; time() reads a
    // coarser one that may still show the second before.
    EXPECT_GE(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), start);
    // Unbound steps keep off the reserved nodes while the reservation is not
    // shared.
    const std::string u1 = road.submit("u1.cmd", job(false));
    const std::string u2 = road.submit("u2.cmd", job(false));
    ASSERT_FALSE(u1.empty());
    ASSERT_FALSE(u2.empty());
    std::set<std::string> bound_hosts = {road.running_on(b1 + ".0"), road.running_on(b2 + ".0")};
    EXPECT_EQ(bound_hosts, reserved);
    for (const std::string& u : {u1, u2}) {
        const std::string host = road.running_on(u + ".0");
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
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, listed);
    road.restart_schedd();
    road.restart_cm();
    road.wait_schedd("Recovered 1 reservation(s) from the journal.");
    road.wait_cm("RES_SYNC: Received 1 reservations from schedd on");
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, listed);
    // The bound steps still run where they ran, the others elsewhere.
    bound_hosts = {road.running_on(b1 + ".0"), road.running_on(b2 + ".0")};
    EXPECT_EQ(bound_hosts, reserved);

    CommandResult removed = road.command(QW_RMRES_PATH, {"-R", id});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    road.wait_schedd("RES: Reservation " + id + " is removed");
    road.wait_schedd("RES: Step " + b1 + ".0 is unbound; journaled.");
    road.until_listed(QW_QRES_PATH, {}, {"There is currently no reservation status to report."});

    road.tree().write("go", "");
    for (const std::string& j : {b1, b2, u1, u2}) road.wait_schedd("Job " + j + " has left the queue (Completed).");
    // Removed for good: a central manager restarted now hears of no
    // reservation.
    road.restart_cm();
    road.wait_cm("RES_SYNC: Received 0 reservations from schedd on");
    EXPECT_EQ(road.command(QW_QRES_PATH, {}).out, "qwqres: There is currently no reservation status to report.\n");
}

// A node added to an active reservation serves its bound steps at once; once
// the reservation is removed, the bound job's steps that still wait run on
// machines the reservation held back from them.
TEST(ReservationRoad, AddedNodeServesTheBoundJobAndItsLaterStepsRunAnywhereOnceRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(qwtest::reservation_cluster());
    const std::string machine = "Machine             = ";
    std::vector<std::string> reporting;
    for (int i = 0; i < road.nodes(); ++i) reporting.push_back(machine + road.machine(i) + "\n");
    road.until_listed(QW_STATUS_PATH, {"-l"}, reporting);
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\nwhile [ ! -f " + road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    // Four steps, held until the whole job is bound.
    const std::string job = road.submit("job.cmd", "# @ executable = " + script + "\n# @ initialdir = " +
                                                       road.tree().path("work") +
                                                       "\n# @ class = small\n# @ wall_clock_limit = 10:00\n"
                                                       "# @ hold = user\n# @ queue\n# @ queue\n# @ queue\n# @ queue\n");
    ASSERT_FALSE(job.empty());
    for (int k = 0; k < 4; ++k) road.wait_cm("Step " + job + "." + std::to_string(k) + " enqueued HOLD");

    std::time_t start = 0;
    const CommandResult made = road.command(
        QW_MKRES_PATH, {"-t", qwtest::next_minute(start), "-d", "30", "-h", road.machine(1), road.machine(2)});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = qwtest::made_reservation_id(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    // The job's identifier binds every step of it.
    const CommandResult bound = road.command(QW_BIND_PATH, {"-R", id, job});
    ASSERT_EQ(bound.code, 0) << bound.out << bound.err;
    for (int k = 0; k < 4; ++k)
        road.wait_schedd("RES: Step " + job + "." + std::to_string(k) + " is bound to reservation " + id +
                         "; journaled.");
    const CommandResult released = road.command(QW_HOLD_PATH, {"-r", job});
    ASSERT_EQ(released.code, 0) << released.out << released.err;

    // Active, the reservation's two nodes run two steps; the others wait
    // though two machines are free.
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, {"Status: ACTIVE", "        Job Steps: 4\n"});
    const auto first = running_steps(road, job, 2);
    std::set<std::string> hosts;
    for (const auto& s : first) hosts.insert(s.second);
    EXPECT_EQ(hosts, (std::set<std::string>{road.machine(1), road.machine(2)}));

    // A node added while the reservation is active is listed with it, and a
    // waiting bound step runs there.
    const CommandResult changed = road.command(QW_CHRES_PATH, {"-R", id, "-h", "+" + road.machine(3)});
    ASSERT_EQ(changed.code, 0) << changed.out << changed.err;
    EXPECT_EQ(changed.out, "qwchres: The request to change reservation " + id + " has been sent to Queuewright.\n");
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id},
                      {"Status: ACTIVE", "            Nodes: 3\n", "                   " + road.machine(3) + "\n"});
    road.wait_schedd("RES: Reservation " + id + " (state 2, 3 machine(s),");
    const auto second = running_steps(road, job, 3);
    const auto added = newcomer(first, second);
    EXPECT_EQ(added.second, road.machine(3)) << added.first;

    // Removed, the reservation lets the last step go to the machine it kept
    // it from, unbound.
    const CommandResult removed = road.command(QW_RMRES_PATH, {"-R", id});
    ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
    road.wait_schedd("RES: Reservation " + id + " is removed");
    road.until_listed(QW_QRES_PATH, {}, {"There is currently no reservation status to report."});
    const auto third = running_steps(road, job, 4);
    const auto last = newcomer(second, third);
    EXPECT_EQ(last.second, road.machine(0)) << last.first;
    if (!last.first.empty())
        road.until_listed(QW_QWQ_PATH, {"-l", last.first}, {"     Reservation ID: \n", "Status: Running\n"});
    for (const auto& s : first) {
        const auto still = third.find(s.first);
        EXPECT_TRUE(still != third.end() && still->second == s.second) << s.first << " left " << s.second;
    }

    road.tree().write("go", "");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
}

// qwmkres -f and qwchres -f submit the job command file and reserve by the
// job's first step, which the central manager learns from the scheduling
// daemon only after the submission; the job's identifier is shown with the
// reservation's.  A file that is not submitted is refused with the
// submission's message and nothing is reserved.
TEST(ReservationRoad, AJobCommandFileIsSubmittedAndItsFirstStepDecides) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(qwtest::reservation_cluster());
    const std::string machine = "Machine             = ";
    road.until_listed(QW_STATUS_PATH, {"-l"}, {machine + road.machine(1) + "\n", machine + road.machine(2) + "\n"});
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
    CommandResult made = road.command(QW_MKRES_PATH, {"-t", qwtest::next_minute(start), "-d", "30", "-f", first});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = qwtest::made_reservation_id(made.out);
    const std::string job = submitted_job(made.out);
    ASSERT_FALSE(id.empty()) << made.out;
    ASSERT_FALSE(job.empty()) << made.out;
    EXPECT_NE(made.out.find("qwmkres: The job \"" + job + "\" has been submitted.\n"), std::string::npos) << made.out;
    road.wait_schedd("RES: Step " + job + ".0 is bound to reservation " + id + "; journaled.");
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, {job + ".0"});

    // The change road: the reservation now takes the machines of the new
    // job's first step, and that step is bound.
    CommandResult changed = road.command(QW_CHRES_PATH, {"-R", id, "-f", second});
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
         {"-t", qwtest::next_minute(start), "-d", "30", "-f", broken},
         "qwsubmit: " + broken + ": line 2: unknown keyword \"no_such_keyword\"\n",
         not_made},
        {QW_MKRES_PATH,
         {"-t", qwtest::next_minute(start), "-d", "30", "-f", missing},
         "qwsubmit: " + missing + ": cannot open the job command file",
         not_made},
        {QW_CHRES_PATH,
         {"-R", id, "-f", broken},
         "qwsubmit: " + broken + ": line 2: unknown keyword \"no_such_keyword\"\n",
         "qwchres: 2512-867 Unable to complete the request. qw_change_reservation() returns "
         "RESERVATION_REQUEST_DATA_NOT_VALID.\n"},
    };
    for (const Case& c : refused) {
        const CommandResult r = road.command(c.program, c.args);
        EXPECT_EQ(r.code, 1) << c.args.back() << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.submit_message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
    }
    // Still the one reservation.
    const CommandResult listed = road.command(QW_QRES_PATH, {"-l"});
    size_t reservations = 0;
    for (size_t at = listed.out.find("               ID: "); at != std::string::npos;
         at = listed.out.find("               ID: ", at + 1))
        ++reservations;
    EXPECT_EQ(reservations, 1u) << listed.out;
    EXPECT_NE(listed.out.find("               ID: " + id + "\n"), std::string::npos) << listed.out;
}
