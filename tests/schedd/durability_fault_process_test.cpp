// What the central manager acknowledged outlives its death: reservations
// made (by host count and by a job command file, whose first step is
// bound), removed, and the orders that change a waiting step (priority,
// favour of a job and of a user, release from a hold), while the central
// manager is killed with SIGKILL at moments the client's progress picks.
// The whole cluster runs on loopback (the real central manager with the
// backfill scheduler, the scheduling daemon and node daemons), driven by
// the real commands; what is checked is what the commands list.
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::Road;

// "mm/dd/yyyy HH:MM" of t, as qwmkres reads it.
std::string as_date(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

struct Campaign {
    // Operations the client has acknowledged: makes (two in three, half
    // of them by job command file) and removals (one in three).
    int operations = 18;
    int kills = 3;
};

// One client makes and removes reservations, one after the other, while the
// central manager is killed after a count of acknowledged operations drawn
// at random; a command that fails (the daemon is down) is tried again.
// Afterwards every reservation whose make was acknowledged and that was not
// removed is listed, with its bound step for a job command file, and that
// step is bound (qwq -l); no reservation whose removal was acknowledged is
// listed any more.
void reservation_campaign(const Campaign& c) {
    Road::Options o = qwtest::reservation_cluster("NEGOTIATOR_REMOVE_COMPLETED = 0\n");
    o.admin_extra = "root: type = user\n\tmax_reservations = 1000\n";
    o.debug = false;
    Road road(o);
    const std::string machine = "Machine             = ";
    road.until_listed(QW_STATUS_PATH, {"-l"},
                      {machine + road.machine(1) + "\n", machine + road.machine(2) + "\n", machine + road.machine(3) + "\n"});
    // The job is held: a step the central manager dispatches before the
    // make request reaches it (the scheduling daemon resends it at once
    // after a restart) would run and leave, unbound.
    const std::string jcf = road.tree().write(
        "work/bound.cmd", "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
                              "\n# @ class = small\n# @ hold = user\n# @ wall_clock_limit = 10:00\n# @ queue\n");
    // Windows an hour apart, far enough ahead that none starts during the
    // test: no two overlap.
    const std::time_t first = std::time(nullptr) + 3 * 3600;

    std::mutex m;
    std::map<std::string, bool> live;  // id -> made from a job command file
    std::set<std::string> removed;
    std::atomic<int> acknowledged{0};
    std::atomic<bool> failed{false};
    std::string last;  // the last refused command's output, for a failure
    std::thread client([&] {
        int window = 0;
        for (int op = 0; op < c.operations && !failed.load(); ++op) {
            const bool remove = op % 3 == 2;
            const bool by_file = op % 6 == 1;
            for (int tries = 0;; ++tries) {
                if (tries > 600) {
                    failed = true;
                    return;
                }
                if (remove) {
                    std::string id;
                    {
                        std::lock_guard<std::mutex> lk(m);
                        id = live.begin()->first;
                    }
                    const CommandResult r = road.command(QW_RMRES_PATH, {"-R", id});
                    last = "qwrmres -R " + id + ": " + r.out + r.err;
                    // A removal whose answer a kill cut off may be done:
                    // once the reservation has left, it no longer exists.
                    const bool gone_meanwhile =
                        tries > 0 && r.out.find("returns RESERVATION_NOT_EXIST") != std::string::npos;
                    if (r.code == 0 || gone_meanwhile) {
                        std::lock_guard<std::mutex> lk(m);
                        live.erase(id);
                        removed.insert(id);
                        break;
                    }
                } else {
                    const std::string when = as_date(first + 3600 * window++);
                    // A job command file's step may be unknown to a central
                    // manager that restarted meanwhile until its scheduling
                    // daemon sends its jobs again: the command waits for it.
                    const CommandResult r =
                        by_file ? qwtest::run_command(QW_MKRES_PATH, {"-t", when, "-d", "30", "-f", jcf},
                                                      road.tree().path("Qwrt_config"), road.tree().path("work"), -1,
                                                      150000)
                                : road.command(QW_MKRES_PATH, {"-t", when, "-d", "30", "-n", "1"});
                    last = std::string("qwmkres ") + (by_file ? "-f" : "-n 1") + ": " + r.out + r.err;
                    const std::string id = qwtest::made_reservation_id(r.out);
                    if (r.code == 0 && !id.empty()) {
                        std::lock_guard<std::mutex> lk(m);
                        live[id] = by_file;
                        break;
                    }
                }
                // The central manager is down: once it listens again.
                qwtest::poll_until([&] { return road.cm_accepts(); }, 30000, 20);
            }
            ++acknowledged;
        }
    });
    std::mt19937 rng(5353);
    const int mean = std::max(1, c.operations / (c.kills + 1));
    std::uniform_int_distribution<int> gap(1, 2 * mean - 1);
    int next = 0;
    for (int k = 0; k < c.kills; ++k) {
        next = std::min(c.operations - 1, next + gap(rng));
        const bool reached = qwtest::poll_until([&] { return acknowledged.load() >= next || failed.load(); },
                                                120000 + 10000 * c.operations, 20);
        ASSERT_TRUE(reached) << "the client stalled after " << acknowledged.load() << " operations";
        road.restart_cm();
    }
    client.join();
    ASSERT_FALSE(failed.load()) << "a command was never answered after " << acknowledged.load()
                                << " operations: " << last;

    int lost = 0, unbound = 0, undone = 0;
    for (const auto& l : live) {
        CommandResult listed;
        const bool seen = qwtest::poll_until(
            [&] {
                listed = road.command(QW_QRES_PATH, {"-l", "-R", l.first});
                return listed.out.find("Status: WAITING") != std::string::npos &&
                       (!l.second || listed.out.find("        Job Steps: 1\n") != std::string::npos);
            },
            60000, 250);
        if (!seen) {
            ++lost;
            ADD_FAILURE() << l.first << " is lost:\n" << listed.out << listed.err;
            continue;
        }
        if (!l.second) continue;
        // The bound step, as the central manager lists it.
        const std::size_t at = listed.out.find("        Job Steps: 1\n");
        const std::size_t b = listed.out.find_first_not_of(' ', listed.out.find('\n', at) + 1);
        const std::string step = listed.out.substr(b, listed.out.find('\n', b) - b);
        CommandResult q;
        const bool bound = qwtest::poll_until(
            [&] {
                q = road.command(QW_QWQ_PATH, {"-l", step});
                return q.out.find("     Reservation ID: " + l.first + "\n") != std::string::npos;
            },
            60000, 250);
        if (!bound) {
            ++unbound;
            ADD_FAILURE() << step << " is no longer bound to " << l.first << ":\n" << q.out;
        }
    }
    for (const std::string& id : removed) {
        CommandResult listed;
        const bool gone = qwtest::poll_until(
            [&] {
                listed = road.command(QW_QRES_PATH, {"-l", "-R", id});
                return listed.out.find(id) == std::string::npos;
            },
            60000, 250);
        if (!gone) {
            ++undone;
            ADD_FAILURE() << "the removal of " << id << " is undone:\n" << listed.out;
        }
    }
    std::printf("FAULT central manager killed %d times during %d reservation operations: %zu made and kept, "
                "%zu removed: lost %d, unbound %d, removals undone %d\n",
                c.kills, c.operations, live.size(), removed.size(), lost, unbound, undone);
}

// A cluster of one slot for the orders to waiting steps.
Road::Options one_slot_options() {
    Road::Options o;
    o.slots = 1;
    o.config_extra = "QWRT_ADMIN = root\n";
    return o;
}

// Starts a step that holds the one slot until the file "go" appears in the
// tree; answers the script it runs (empty when the step was not taken).
std::string hold_the_slot(Road& road) {
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\nwhile [ ! -f " + road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    const std::string blocker = road.submit("blocker.cmd", road.plain_job(script));
    if (blocker.empty()) return "";
    road.wait_cm("QW: Step " + blocker + ".0: Running from Schedd");
    return script;
}

struct OrderCampaign {
    // Orders the client has acknowledged, each to a job of its own: a user
    // priority, a favour, a release from a user hold, in turn.
    int operations = 12;
    int kills = 3;
};

// The status qwq -l shows for a step, empty when it is not listed.
std::string status_of(const std::string& listing) {
    const std::string key = "             Status: ";
    const std::size_t at = listing.find(key);
    if (at == std::string::npos) return "";
    const std::size_t b = at + key.size();
    return listing.substr(b, listing.find('\n', b) - b);
}

// The orders are sent one after the other, and the central manager is killed
// right after the answer of some drawn at random; an order that fails (the
// daemon is down, or does not have the jobs again yet) is sent again.  Every job waits on user hold for the one machine, which a
// running step holds throughout.  Afterwards every acknowledged order is in
// effect as qwq -l shows it.
void order_campaign(const OrderCampaign& c) {
    Road road(one_slot_options());
    const std::string script = hold_the_slot(road);
    ASSERT_FALSE(script.empty());
    std::vector<std::string> jobs;
    for (int i = 0; i < c.operations; ++i) {
        jobs.push_back(road.submit("held" + std::to_string(i) + ".cmd", "# @ hold = user\n" + road.plain_job(script)));
        ASSERT_FALSE(jobs.back().empty());
    }
    for (const std::string& j : jobs) road.wait_cm("Step " + j + ".0 enqueued HOLD");

    // The order of operation op and what qwq -l shows once it is in effect.
    auto order_of = [&](int op, std::vector<std::string>& args) -> const char* {
        const std::string& job = jobs[static_cast<std::size_t>(op)];
        switch (op % 3) {
            case 0: args = {"-p", std::to_string(10 + op), job}; return QW_PRIO_PATH;
            case 1: args = {job}; return QW_FAVORJOB_PATH;
            default: args = {"-r", job}; return QW_HOLD_PATH;
        }
    };
    // The kills come right after the answer of orders drawn at random:
    // the moment an order acknowledged but not yet delivered would be lost.
    std::mt19937 rng(5454);
    std::vector<int> ops(static_cast<std::size_t>(c.operations));
    for (int op = 0; op < c.operations; ++op) ops[static_cast<std::size_t>(op)] = op;
    std::shuffle(ops.begin(), ops.end(), rng);
    const std::set<int> kill_after(ops.begin(), ops.begin() + std::min(c.kills, c.operations));
    int acknowledged = 0;
    std::string last;  // the last refused command's output, for a failure
    for (int op = 0; op < c.operations; ++op) {
        std::vector<std::string> args;
        const char* program = order_of(op, args);
        if (kill_after.count(op)) {
            // The scheduling daemon is down, so that the order cannot reach
            // it; the central manager is killed once it has taken the
            // request (its log says so) or answered it, then both start
            // again.  An answer given before the order was journaled would
            // be lost here.
            const std::string step = jobs[static_cast<std::size_t>(op)] + ".0";
            const std::string taken = op % 3 == 0   ? "Changed priority of step " + step + " to "
                                      : op % 3 == 1 ? "Ordered step " + step + "\n"
                                                    : "QW: Step " + step + ": state change";
            road.signal_schedd(SIGKILL);
            std::atomic<bool> done{false};
            CommandResult first;
            std::thread send([&] {
                first = road.command(program, args);
                done = true;
            });
            const std::string log = road.tree().path("log/NegotiatorLog");
            EXPECT_TRUE(qwtest::poll_until(
                [&] { return done.load() || road.tree().read("log/NegotiatorLog").find(taken) != std::string::npos; },
                120000, 10))
                << log;
            road.restart_cm();
            road.restart_schedd();
            send.join();
            if (first.code == 0) {
                ++acknowledged;
                continue;
            }
        }
        // A refused order (the daemon is down, or does not have the jobs
        // again yet) is sent again.
        const bool sent = qwtest::poll_until(
            [&] {
                const CommandResult r = road.command(program, args);
                last = std::string(program) + ": " + r.out + r.err;
                return r.code == 0;
            },
            120000, 50);
        ASSERT_TRUE(sent) << "an order was never acknowledged after " << acknowledged << " orders: " << last;
        ++acknowledged;
    }
    // Once more after the last order: each must come back with its job.
    road.restart_cm();

    int lost = 0;
    for (int op = 0; op < c.operations; ++op) {
        const std::string step = jobs[static_cast<std::size_t>(op)] + ".0";
        CommandResult q;
        const bool in_effect = qwtest::poll_until(
            [&] {
                q = road.command(QW_QWQ_PATH, {"-l", step});
                const std::string status = status_of(q.out);
                switch (op % 3) {
                    case 0: return q.out.find("      User Priority: " + std::to_string(10 + op) + "\n") != std::string::npos;
                    case 1: return q.out.find("        Favored Job: Yes\n") != std::string::npos;
                    default: return !status.empty() && status != "User Hold";
                }
            },
            60000, 100);
        if (!in_effect) {
            ++lost;
            std::vector<std::string> args;
            ADD_FAILURE() << "the acknowledged order " << order_of(op, args) << " for " << step << " is lost:\n"
                          << q.out << q.err;
        }
    }
    road.tree().write("go", "");
    std::printf("FAULT central manager killed %d times during %d orders to waiting steps: lost %d\n", c.kills + 1,
                c.operations, lost);
}

}  // namespace

TEST(ReservationFault, AcknowledgedReservationsOutliveCentralManagerKills) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    reservation_campaign(Campaign{});
}

// The long campaign (`make fault-campaign`): 150 operations, 15 kills.
TEST(FaultCampaign, DISABLED_ReservationsThroughFifteenCentralManagerKills) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    reservation_campaign(Campaign{150, 15});
}

// The orders that change a waiting step are kept by the scheduling daemon
// and come back with the job after a restart of the central manager: a
// user priority, a favoured job, a release from a user hold (the released
// step waits for the one machine, which a running step holds); a favoured
// user stays favoured.  A hold for a job the central manager does not have
// is refused.
TEST(StepOrderFault, OrdersToWaitingStepsOutliveACentralManagerKill) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(one_slot_options());
    const std::string script = hold_the_slot(road);
    ASSERT_FALSE(script.empty());
    std::vector<std::string> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(road.submit("held" + std::to_string(i) + ".cmd", "# @ hold = user\n" + road.plain_job("/bin/true")));
        ASSERT_FALSE(held.back().empty());
        road.wait_cm("Step " + held.back() + ".0 enqueued HOLD");
    }
    const std::string prio = held[0], favoured = held[1], released = held[2];
    struct Order {
        const char* program;
        std::vector<std::string> args;
        std::string kept;  // the scheduling daemon's line once it is kept
    };
    const std::vector<Order> orders = {
        {QW_PRIO_PATH, {"-p", "77", prio}, "The priority order of step " + prio + ".0 is journaled."},
        {QW_FAVORJOB_PATH, {favoured}, "The flags order of step " + favoured + ".0 is journaled."},
        {QW_HOLD_PATH, {"-r", released}, "The flags order of step " + released + ".0 is journaled."},
    };
    for (const Order& k : orders) {
        const CommandResult r = road.command(k.program, k.args);
        EXPECT_EQ(r.code, 0) << k.program << ": " << r.out << r.err;
        road.wait_schedd(k.kept);
    }
    const CommandResult user = road.command(QW_FAVORUSER_PATH, {"root"});
    EXPECT_EQ(user.code, 0) << user.out << user.err;
    EXPECT_NE(road.tree().read("spool/favoured_users").find("\nroot\n"), std::string::npos);
    // Nothing to hold: the central manager has no such job.
    const CommandResult none = road.command(QW_HOLD_PATH, {"-r", qwtest::this_host() + ".99999"});
    EXPECT_NE(none.code, 0) << none.out << none.err;

    road.restart_cm();
    road.wait_cm("1 favoured user(s) read from " + road.tree().path("spool/favoured_users") + ".");
    struct Shown {
        std::string step;
        std::string line;
    };
    const std::vector<Shown> shown = {
        {prio + ".0", "      User Priority: 77\n"},
        {favoured + ".0", "        Favored Job: Yes\n"},
        {released + ".0", "             Status: Idle\n"},
        {prio + ".0", "             Status: User Hold\n"},
    };
    for (const Shown& s : shown) {
        CommandResult q;
        EXPECT_TRUE(qwtest::poll_until(
            [&] {
                q = road.command(QW_QWQ_PATH, {"-l", s.step});
                return q.out.find(s.line) != std::string::npos;
            },
            60000, 250))
            << s.step << " does not show " << s.line << q.out;
    }
    road.tree().write("go", "");
    road.wait_schedd("Job " + released + " has left the queue (Completed).");
    EXPECT_EQ(count_of(road.tree().read("log/ScheddLog"), "JOB_START: Step " + prio + ".0 (dispatch"), 0);
}

// Orders acknowledged while the central manager is killed: none is lost
// (the command is answered once the scheduling daemon has journaled it).
TEST(StepOrderFault, AcknowledgedOrdersOutliveCentralManagerKills) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    order_campaign(OrderCampaign{});
}

// The long campaign (`make fault-campaign`): 60 orders, 10 kills.
TEST(FaultCampaign, DISABLED_OrdersThroughTenCentralManagerKills) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    order_campaign(OrderCampaign{60, 10});
}
