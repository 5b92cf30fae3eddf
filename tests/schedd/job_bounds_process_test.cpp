// One user's job must not stop the cluster: a job that asks for more than
// the cluster could ever hold, or one of thousands of steps, on the real
// daemons, submitted with the real qwsubmit, beside an ordinary job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

// The job's identifier from qwsubmit's success line ("... The job "<id>" ...").
std::string submitted_id(const CommandResult& r) {
    const std::size_t open = r.out.find('"');
    const std::size_t close = open == std::string::npos ? open : r.out.find('"', open + 1);
    return close == std::string::npos ? std::string() : r.out.substr(open + 1, close - open - 1);
}

// Whether what a wait returned holds the line it waited for.
bool seen(const std::string& log, const std::string& needle) { return log.find(needle) != std::string::npos; }

CommandResult qwsubmit(Road& road, const std::string& name, const std::string& text) {
    const std::string file = road.tree().write("work/" + name, text);
    return run_command(QW_SUBMIT_PATH, {file}, road.tree().path("Qwrt_config"), road.tree().path("work"));
}

}  // namespace

// A step that asks for 999999999 machines is refused at submission, with
// the cluster's count of machines (it could never run); the ordinary jobs
// submitted around it run, and the central manager lives on.
TEST(JobBounds, AStepOfMoreMachinesThanTheClusterHasIsRefusedAndTheOthersRun) {
    Road::Options o;
    o.scheduler = "BACKFILL";
    Road road(o);
    const std::string common = "# @ initialdir = " + road.tree().path("work") + "\n# @ class = small\n";
    const CommandResult sleeper = qwsubmit(road, "sleeper.cmd",
                                           "# @ executable = /bin/sleep\n# @ arguments = 15\n"
                                           "# @ wall_clock_limit = 600\n" +
                                               common + "# @ queue\n");
    ASSERT_EQ(sleeper.code, 0) << sleeper.out << sleeper.err;
    const std::string sleeper_id = submitted_id(sleeper);
    const std::string sleeper_runs = "Step " + sleeper_id + ".0 enqueued RUNNING";
    EXPECT_TRUE(seen(road.wait_cm(sleeper_runs), sleeper_runs));
    const CommandResult huge = qwsubmit(road, "huge.cmd",
                                        "# @ job_type = parallel\n# @ node = 999999999\n"
                                        "# @ wall_clock_limit = 600\n# @ executable = /bin/true\n" +
                                            common + "# @ queue\n");
    EXPECT_NE(huge.code, 0) << huge.out << huge.err;
    EXPECT_NE(huge.err.find("The step needs at least 999999999 nodes; the cluster has 1 machine."), std::string::npos)
        << huge.err;
    EXPECT_NE(huge.err.find("2512-051 This job has not been submitted"), std::string::npos) << huge.err;
    const CommandResult plain = qwsubmit(road, "plain.cmd",
                                         "# @ executable = /bin/echo\n# @ arguments = ran\n# @ output = " +
                                             road.tree().path("plain.out") + "\n# @ wall_clock_limit = 600\n" +
                                             common + "# @ queue\n");
    ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
    const std::string plain_done = left(submitted_id(plain), "Completed");
    EXPECT_TRUE(seen(road.wait_schedd(plain_done), plain_done));
    EXPECT_EQ(road.tree().read("plain.out"), "ran\n");
    const std::string sleeper_done = left(sleeper_id, "Completed");
    EXPECT_TRUE(seen(road.wait_schedd(sleeper_done), sleeper_done));
    EXPECT_TRUE(road.cm().alive());
}

// A job of 5,000 steps, whose record is longer than the central manager's
// limit for other requests, reaches the central manager, and so does the
// one-step job submitted after it: both run (the one-step job, of a higher
// priority, before the big job's last steps).
TEST(JobBounds, AJobOfFiveThousandStepsAndTheJobAfterItBothReachTheCentralManager) {
    Road::Options o;
    o.slots = 8;
    Road road(o);
    std::string text = "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
                       "\n# @ class = small\n# @ comment = " + std::string(200, 'c') + "\n";
    for (int i = 0; i < 5000; ++i) text += "# @ queue\n";
    const CommandResult big = qwsubmit(road, "big.cmd", text);
    ASSERT_EQ(big.code, 0) << big.out << big.err;
    EXPECT_NE(big.out.find("with 5000 job steps has been submitted"), std::string::npos) << big.out;
    const std::string big_id = submitted_id(big);
    const CommandResult one = qwsubmit(road, "one.cmd",
                                       "# @ executable = /bin/echo\n# @ arguments = after\n# @ user_priority = 100\n"
                                       "# @ output = " +
                                           road.tree().path("one.out") + "\n# @ initialdir = " +
                                           road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
    ASSERT_EQ(one.code, 0) << one.out << one.err;
    const std::string one_id = submitted_id(one);
    const std::string big_taken = "Job " + big_id + " is to be put in jobpath Btree";
    EXPECT_TRUE(seen(road.wait_cm(big_taken, 1, 180000), big_taken));
    const std::string one_taken = "Job " + one_id + " is to be put in jobpath Btree";
    EXPECT_TRUE(seen(road.wait_cm(one_taken, 1, 180000), one_taken));
    const std::string one_done = left(one_id, "Completed");
    EXPECT_TRUE(seen(road.wait_schedd(one_done, 1, 180000), one_done));
    EXPECT_EQ(road.tree().read("one.out"), "after\n");
    // The big job's steps run too.
    const std::string big_ran = "Step " + big_id + ".0 has ended on its machines: Completed.";
    EXPECT_TRUE(seen(road.wait_schedd(big_ran, 1, 180000), big_ran));
    // A central manager started again gets the big job back from the
    // scheduling daemon.
    road.restart_cm();
    EXPECT_GE(qwtest::count_of(road.wait_cm(big_taken, 2, 180000), big_taken), 2);
}

// qwsubmit refuses a job that the system cannot carry, with the reason and
// the command's refusal line, and nothing reaches the scheduling daemon.
TEST(JobBounds, QwsubmitRefusesAJobTheSystemCannotCarry) {
    Road road;
    // Some 20,000 steps of a plain job come to more than the system
    // carries.
    std::string text = "# @ executable = /bin/true\n# @ initialdir = " + road.tree().path("work") +
                       "\n# @ class = small\n";
    for (int i = 0; i < 21000; ++i) text += "# @ queue\n";
    const CommandResult r = qwsubmit(road, "toobig.cmd", text);
    EXPECT_EQ(r.code, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("the job is too large for the system to carry"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qwsubmit: 2512-051 This job has not been submitted to Queuewright."), std::string::npos)
        << r.err;
    EXPECT_EQ(qwtest::count_of(road.tree().read("log/ScheddLog"), "submitted by"), 0);
}
