// Moving a waiting job between two clusters on this host, driven by
// qwmovejob: the job leaves the first cluster once the second has it, runs
// there once, also when the first cluster's scheduling daemon dies in the
// middle of the move; a move that cannot be made leaves the job where it
// is; the second cluster takes one hand-over of a job once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Waits for needle in the central manager's (cm true) or the scheduling
// daemon's log of the road, and says whether it came count times.
bool logged(Road& road, bool cm, const std::string& needle, int count = 1) {
    const std::string text = cm ? road.wait_cm(needle, count) : road.wait_schedd(needle, count);
    return count_lines(text, needle) >= count;
}

}  // namespace

TEST(JobMoveProcess, QwmovejobMovesAWaitingJobToTheOtherClusterWhereItRunsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    // The second cluster's scheduling daemon port is known before either
    // cluster starts, so that the first can name it.
    int west_port = 0;
    do west_port = qwtest::free_port();
    while (west_port <= 0);

    // east has no node daemon: its job waits.
    Road::Options east_opt;
    east_opt.nodes_later = true;
    east_opt.config_extra =
        "QWRT_ADMIN = root\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" + std::to_string(west_port) + "\n";
    Road east(east_opt);

    Road::Options west_opt;
    west_opt.schedd_port = west_port;
    west_opt.key_file = east.key_path();
    west_opt.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = west\nMULTICLUSTER_LIST = east@localhost:" +
                            std::to_string(east.schedd_port()) + "\n";
    Road west(west_opt);

    const std::string out = "work/moved.out";
    const int32_t number = east.submit_text(east.echo_job("moved-job-ran", out));
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    east.wait_cm("Job " + job + " is to be put in jobpath");

    const std::string config = east.tree().path("Qwrt_config");
    // A cluster outside the multicluster: refused, the job stays.
    CommandResult r = run_command(QW_MOVEJOB_PATH, {"-C", "nowhere", "-j", job}, config, east.tree().path("work"));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Cluster nowhere is not a cluster of the multicluster."), std::string::npos)
        << r.out << r.err;
    // A missing -j: the usage.
    r = run_command(QW_MOVEJOB_PATH, {"-C", "west"}, config, east.tree().path("work"));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Usage: qwmovejob"), std::string::npos) << r.out;

    r = run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, config, east.tree().path("work"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    EXPECT_TRUE(logged(east, false, "MoveJob: job " + job + " has moved to cluster west"));
    EXPECT_TRUE(logged(west, false, "MoveJob: job "));
    EXPECT_TRUE(logged(east, false, "Job " + job + " has left the queue (Removed)."));
    // It runs on west, once.
    ASSERT_TRUE(qwtest::poll_until([&] { return count_lines(east.tree().read(out), "moved-job-ran") >= 1; }, 90000,
                                   200))
        << west.tree().read("log/ScheddLog");
    west.wait_schedd("has left the queue");
    EXPECT_EQ(count_lines(east.tree().read(out), "moved-job-ran"), 1);
    EXPECT_EQ(count_lines(west.tree().read("log/ScheddLog"), "is taken as"), 1);

    // A second move of the job that has gone: east's central manager no
    // longer knows it.
    r = run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, config, east.tree().path("work"));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The job commands' one answer for a job that is not there.
    EXPECT_NE((r.out + r.err).find("qwmovejob: Job " + job + " does not exist.\n"), std::string::npos)
        << r.out << r.err;
}

// A move that cannot be made leaves the job where it is: the other
// cluster's scheduling daemon cannot be reached, so the job's steps are
// released and it stays waiting (and may be moved again); once it runs it
// is not moved (2512-383) and it ends here, once.
TEST(JobMoveProcess, AMoveThatCannotBeMadeLeavesTheJobHere) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    // Nothing listens on west's port.
    const int nobody_port = qwtest::free_port();
    Road::Options east_opt;
    east_opt.nodes_later = true;
    east_opt.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" +
                            std::to_string(nobody_port) + "\n";
    Road east(east_opt);
    const std::string out = "work/stayed.out";
    const int32_t number = east.submit_text(east.echo_job("stayed-job-ran", out));
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    east.wait_cm("Job " + job + " is to be put in jobpath");
    const std::string config = east.tree().path("Qwrt_config");

    for (int attempt = 1; attempt <= 2; ++attempt) {
        CommandResult r = run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, config, east.tree().path("work"));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(
            logged(east, true, "Job " + job + " was not moved to cluster west: its scheduling daemon answered 0.", attempt));
    }
    EXPECT_EQ(count_lines(east.tree().read("log/NegotiatorLog"), "2512-388"), 0);
    EXPECT_TRUE(logged(east, false,
                       "MoveJob: job " + job + ": the scheduling daemon of cluster west on localhost cannot be reached"));

    // Released, it runs here once its node is up; running, it is not moved.
    east.start_nodes();
    ASSERT_TRUE(qwtest::poll_until([&] { return count_lines(east.tree().read(out), "stayed-job-ran") >= 1; }, 90000,
                                   200));
    EXPECT_TRUE(logged(east, false, "Job " + job + " has left the queue (Completed)."));
    EXPECT_EQ(count_lines(east.tree().read(out), "stayed-job-ran"), 1);
}

// A running step keeps its job here: the central manager takes the request
// and says why it is not moved.
TEST(JobMoveProcess, ARunningJobIsNotMoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road::Options east_opt;
    east_opt.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" +
                            std::to_string(qwtest::free_port()) + "\n";
    Road east(east_opt);
    const std::string script = east.tree().write(
        "work/sleeper.sh", "#!/bin/sh\nsleep 3\necho ran >> " + east.tree().path("run.out") + "\n");
    ::chmod(script.c_str(), 0755);
    const int32_t number = east.submit_text("# @ executable = " + script + "\n# @ initialdir = " +
                                            east.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    east.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    CommandResult r =
        run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, east.tree().path("Qwrt_config"), east.tree().path("work"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(logged(east, true,
                       "qwmovejob: 2512-383 Cannot move job " + job + " because step " + job +
                           ".0 is not in an idle state, current state is Running."));
    EXPECT_TRUE(logged(east, false, "Job " + job + " has left the queue (Completed)."));
    EXPECT_EQ(east.tree().read("run.out"), "ran\n");
}

// The scheduling daemon dies in the middle of a move (the other cluster's
// daemon is stopped, so the hand-over cannot be answered): once restarted
// it carries the move on, and the job runs on the other cluster once.
TEST(JobMoveProcess, AMoveCutShortByACrashIsCarriedOnOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    const int west_port = qwtest::free_port();
    Road::Options east_opt;
    east_opt.nodes_later = true;
    east_opt.config_extra =
        "QWRT_ADMIN = root\nCLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:" + std::to_string(west_port) + "\n";
    Road east(east_opt);
    Road::Options west_opt;
    west_opt.schedd_port = west_port;
    west_opt.key_file = east.key_path();
    west_opt.config_extra = "QWRT_ADMIN = root\nCLUSTER_NAME = west\nMULTICLUSTER_LIST = east@localhost:" +
                            std::to_string(east.schedd_port()) + "\n";
    Road west(west_opt);

    const std::string out = "work/crash.out";
    const int32_t number = east.submit_text(east.echo_job("crash-job-ran", out));
    ASSERT_GT(number, 0);
    const std::string job = qwtest::this_host() + "." + std::to_string(number);
    east.wait_cm("Job " + job + " is to be put in jobpath");

    west.schedd().signal(SIGSTOP);
    CommandResult r = run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, east.tree().path("Qwrt_config"),
                                  east.tree().path("work"));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(logged(east, false, "MoveJob: job " + job + " goes to cluster west."));
    east.restart_schedd();
    west.schedd().signal(SIGCONT);

    EXPECT_TRUE(logged(east, false, "MoveJob: 1 move(s) of an earlier run are carried on."));
    EXPECT_TRUE(logged(east, false, "MoveJob: job " + job + " has moved to cluster west"));
    ASSERT_TRUE(qwtest::poll_until([&] { return count_lines(east.tree().read(out), "crash-job-ran") >= 1; }, 90000,
                                   200))
        << west.tree().read("log/ScheddLog");
    EXPECT_TRUE(logged(west, false, "has left the queue (Completed)."));
    EXPECT_EQ(count_lines(east.tree().read(out), "crash-job-ran"), 1);
    EXPECT_EQ(count_lines(west.tree().read("log/ScheddLog"), "is taken as"), 1);
    // Gone from east: its central manager forgets the job once the
    // removed steps' reports reach it, and then refuses to move it.
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            r = run_command(QW_MOVEJOB_PATH, {"-C", "west", "-j", job}, east.tree().path("Qwrt_config"),
                            east.tree().path("work"));
            return r.code == 1;
        },
        30000, 200))
        << r.out << r.err;
}

namespace {

// One hand-over of a job to the scheduling daemon on port, as another
// cluster's daemon makes it: the answer and its text, or -100.
int hand_over(const Road& road, const std::string& origin, const std::string& text, std::string& back) {
    const int fd = qwtest::authenticated_tcp(road.key_path(), road.schedd_port(), "localhost");
    if (fd < 0) return -100;
    QwStream s(new FileDesc(fd));
    s.set_timeout(20);
    s.encode();
    int32_t code = 144, uid = 0, qdate = 1798000000;
    string o(origin.c_str()), owner("root"), file("moved.cmd"), dir(road.tree().path("work").c_str());
    std::string body = text;
    char* data = &body[0];
    unsigned int size = static_cast<unsigned int>(body.size());
    if (!(s.route(code) && s.route(o) && s.route(owner) && s.route(uid) && s.route(qdate) && s.route(file) &&
          s.route(dir) && xdr_bytes(s.xdrs(), &data, &size, 1u << 20) && s.endofrecord(1)))
        return -100;
    s.decode();
    int32_t answer = -100;
    string t;
    if (!(s.route(answer) && s.route(t))) return -100;
    back = t.chars();
    return answer;
}

}  // namespace

// The daemon that takes a moved job: a second hand-over of the same origin
// answers the job it made the first time; a job command file it cannot
// parse is refused with the reason.
TEST(JobMoveProcess, AHandOverIsTakenOnce) {
    Road::Options o;
    o.nodes_later = true;
    o.config_extra = "CLUSTER_NAME = west\nMULTICLUSTER_LIST = east@localhost:9\n";
    Road west(o);
    const std::string text = west.plain_job("/bin/true");
    std::string first, second, refused;
    EXPECT_EQ(hand_over(west, "east/h.7", text, first), 1);
    EXPECT_EQ(hand_over(west, "east/h.7", text, second), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.rfind(qwtest::this_host() + ".", 0), 0u) << first;
    EXPECT_EQ(hand_over(west, "east/h.8", "# @ queue\n# @ no_such_keyword = 1\n", refused), 0);
    EXPECT_FALSE(refused.empty());
    EXPECT_TRUE(logged(west, false, "MoveJob: job " + first + " from east/h.7 was taken before."));
    EXPECT_EQ(count_lines(west.tree().read("log/ScheddLog"), "is taken as"), 1);
    // What it took stays taken across a restart.
    west.restart_schedd();
    ASSERT_TRUE(west.schedd_listening());
    EXPECT_EQ(hand_over(west, "east/h.7", text, second), 1);
    EXPECT_EQ(first, second);
}
