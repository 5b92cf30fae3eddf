// The setup of an advance reservation on a whole cluster on one host (the
// real central manager with the backfill scheduler, the scheduling daemon
// and four node daemons on loopback addresses), driven by the commands: an
// administrator reserves the node an unbound step runs on and a node whose
// node daemon has stopped; at the setup the step is vacated and runs again
// elsewhere, the reservation becomes active, and the administrator and the
// owner get the mail (through the configured mail program, here one that
// records its arguments and text) that names the stopped node.  Cancelled
// and with the central manager killed before its remove order, it does not
// come back; a reservation by job step is then made for a held step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ReservationSetupRoad, InvadingStepIsVacatedAndTheUnusableNodeIsMailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    qwtest::ScratchTree mailbox("qw_resv_mail", {});
    const std::string recorder =
        mailbox.write("record-mail", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + mailbox.dir() + "/args.tmp\n" +
                                         "cat > " + mailbox.dir() + "/mail.tmp\n" + "mv " + mailbox.dir() +
                                         "/args.tmp " + mailbox.dir() + "/args\n" + "mv " + mailbox.dir() +
                                         "/mail.tmp " + mailbox.dir() + "/mail\n");
    ::chmod(recorder.c_str(), 0755);
    // The setup comes with the start; an administrator may reserve a node
    // whose running steps are all preemptable.
    const Road::Options o = qwtest::reservation_cluster(
        "RESERVATION_PRIORITY = HIGH\nRESERVATION_PREEMPT_METHOD = VC\nPRINT_BTREE_INFO_CM = true\n"
        "NEGOTIATOR_REMOVE_COMPLETED = 600\nMAIL = " +
        recorder + "\n");
    Road road(o);
    const std::string machine = "Machine             = ";
    road.until_listed(QW_STATUS_PATH, {"-l"},
                 {machine + road.machine(0) + "\n", machine + road.machine(1) + "\n", machine + road.machine(2) + "\n",
                  machine + road.machine(3) + "\n"});
    // The dumps the configuration asks for: no orphan step yet, so the step
    // dump begins with two empty lines.
    EXPECT_EQ(read_file(road.tree().path("log/CM.QwStep")).substr(0, 2), "\n\n");
    struct stat st {};
    EXPECT_EQ(::stat(road.tree().path("log/CM.QwReservation").c_str(), &st), 0);

    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\nwhile [ ! -f " + road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    const std::string job = road.submit("invader.cmd", "# @ executable = " + script + "\n# @ initialdir = " +
                                                           road.tree().path("work") +
                                                           "\n# @ class = small\n# @ wall_clock_limit = 10:00\n"
                                                           "# @ queue\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    const std::string first = road.running_on(step);
    ASSERT_FALSE(first.empty());
    // Another node, whose node daemon stops.
    int stopped = 0;
    while (stopped < road.nodes() && road.machine(stopped) == first) ++stopped;
    const std::string gone = road.machine(stopped);
    road.stop_startd(stopped);
    road.wait_cm("@@@ StartdShutdown machine " + gone);

    std::time_t start = 0;
    CommandResult made = road.command(QW_MKRES_PATH, {"-t", qwtest::next_minute(start), "-d", "30", "-h", first, gone});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string id = qwtest::made_reservation_id(made.out);
    ASSERT_FALSE(id.empty()) << made.out;

    road.wait_cm("RES: Step " + step + " in state Running will be preempted.", 1, 150000);
    road.until_listed(QW_QRES_PATH, {"-l", "-R", id}, {"Status: ACTIVE"});
    // Vacated, the step runs again on a node the reservation does not hold.
    const std::string again = road.running_on(step, first);
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, gone);

    ASSERT_TRUE(qwtest::poll_until([&] { return ::stat((mailbox.dir() + "/mail").c_str(), &st) == 0; }, 30000, 100));
    const std::string args = read_file(mailbox.dir() + "/args");
    EXPECT_NE(args.find("2544-800 Action Required for Reservation " + id + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\nroot\nroot\n"), std::string::npos) << args;
    const std::string mail = read_file(mailbox.dir() + "/mail");
    EXPECT_NE(mail.find("Reservation \"" + id + "\" (owner=root)"), std::string::npos) << mail;
    EXPECT_NE(mail.find("   " + gone + ":\t2544-803 Startd is not running.\n"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("   " + first + ":"), std::string::npos) << mail;

    // Cancelled, then the central manager is killed long before the remove
    // order would go out: the scheduling daemon kept the cancellation, so
    // the restarted central manager does not take the reservation back but
    // has it removed there.
    CommandResult removed = road.command(QW_RMRES_PATH, {"-R", id});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    road.wait_schedd("RES: Reservation " + id + " (state 4,");
    road.restart_cm();
    road.wait_cm("RES_SYNC: Received 1 reservations from schedd on");
    road.wait_schedd("RES: Reservation " + id + " is removed");
    EXPECT_EQ(road.command(QW_QRES_PATH, {}).out, "qwqres: There is currently no reservation status to report.\n");

    // A reservation by job step holds the machines the idle step needs: once
    // the restarted central manager knows the live machines again.
    std::vector<std::string> live;
    for (int i = 0; i < road.nodes(); ++i)
        if (i != stopped) live.push_back(machine + road.machine(i) + "\n");
    road.until_listed(QW_STATUS_PATH, {"-l"}, live);
    {
        const std::string held = road.submit("held.cmd", "# @ executable = " + script + "\n# @ initialdir = " +
                                                              road.tree().path("work") +
                                                              "\n# @ class = small\n# @ wall_clock_limit = 10:00\n"
                                                              "# @ hold = user\n# @ queue\n");
        road.wait_cm("Step " + held + ".0 enqueued HOLD");
        std::time_t at = 0;
        CommandResult bystep = road.command(QW_MKRES_PATH, {"-t", qwtest::next_minute(at), "-d", "30", "-j", held + ".0"});
        EXPECT_EQ(bystep.code, 0) << bystep.out << bystep.err;
        EXPECT_NE(bystep.out.find("has been successfully made."), std::string::npos) << bystep.out;
    }
    road.tree().write("go", "");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
}
