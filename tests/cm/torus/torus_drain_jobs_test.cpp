// The drain file, the control system's job table and the torus job counts.
#include <string>

#include "torus_fixture.h"

namespace {

// Collects the ids in bpList order, so an expected list has to follow the machine's order, not the
// file's. The list hands out VxBP pointers, hence the cast to reach the mark.
std::vector<std::string> drained(cmVxMachine& m) {
    std::vector<std::string> ids;
    m.bpList.each([&](VxBP* b) {
        if (static_cast<cmVxBP*>(b)->drained) ids.push_back(b->id.chars());
    });
    return ids;
}

}  // namespace

// Every case reads into the same machine, so the expected lists also show that the marks of the
// case before are gone. The line of 255 characters stops the reader but keeps what came before it:
// R100 stays marked, R000 behind it is not reached, and the result is still 0.
TEST_F(TorusMachineTest, TheDrainFileMarksTheBPsItNamesAndOnlyThose) {
    describe("machine 2 2 1\n");
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    const std::string file = dir_ + "/drain";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"ids, comments and blank lines", "R000\n# R100\n   # R010\n\n \t \nR110\n", {"R000", "R110"}},
        {"blanks belong to the id", " R000\nR100 \nR010", {"R010"}},
        {"an unknown id is skipped", "R999\nR100\n", {"R100"}},
        {"a line of 254 characters is read", std::string(254, 'x') + "\nR000\n", {"R000"}},
        {"a line of 255 characters ends the reading", "R100\n" + std::string(255, 'x') + "\nR000\n", {"R100"}},
        {"only comments", "# nothing\n\n", {}},
    };
    setenv("QW_BP_DRAIN_FILE", file.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file) << c.text;
        EXPECT_EQ(manager_.readBPDrainFile(m.get()), 0);
        EXPECT_EQ(drained(*m), c.expected);
        EXPECT_EQ(m->drainedBPs.size(), c.expected.size());
    }
    // A missing file or an unset variable drains nothing.
    std::ofstream(file) << "R000\n";
    // R000 is marked again first, so the empty list after the failed read shows that a failure
    // clears old marks too.
    ASSERT_EQ(manager_.readBPDrainFile(m.get()), 0);
    setenv("QW_BP_DRAIN_FILE", (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(manager_.readBPDrainFile(m.get()), -1);
    EXPECT_TRUE(drained(*m).empty());
    ASSERT_EQ(manager_.readBPDrainFile(m.get()), -1);
    unsetenv("QW_BP_DRAIN_FILE");
    EXPECT_EQ(manager_.readBPDrainFile(m.get()), -1);
    EXPECT_EQ(m->drainedBPs.size(), 0u);
}

TEST_F(TorusMachineTest, TheJobTableTiesRunningJobsToPartitionsAndStepsToTheirJobs) {
    describe("machine 2 1 1\n");
    add_partition("P1", {"R000"});
    add_partition("P2", {"R100"});
    ASSERT_EQ(vxctl("job add host.1.0 P1"), 0);       // running
    ASSERT_EQ(vxctl("job add host.2.0 P1 1"), 0);     // starting: the later job on P1
    ASSERT_EQ(vxctl("job add host.3.0 P2 3"), 0);     // terminated: no partition tie
    int rc = -1;
    auto m = load(1, rc);
    ASSERT_EQ(rc, 0);
    Vector<string> steps(0, 5);
    steps[0] = "host.3.0";
    steps[1] = "host.9.0";
    steps[2] = "host.1.0";
    Vector<int> db_ids(0, 5), job_states(0, 5);
    // -1 is the value expected back for a step without a job, as host.9.0 shows. The three vectors
    // run in parallel: entry i of the ids and states belongs to steps[i], whatever order the jobs
    // were added in.
    for (int i = 0; i < 3; ++i) db_ids[i] = -1;
    ASSERT_EQ(manager_.loadJobs(steps, db_ids, job_states), 0);
    EXPECT_EQ(db_ids[0], 3);  // database ids count from the control system's counter
    EXPECT_EQ(job_states[0], 3);
    EXPECT_EQ(db_ids[1], -1);
    EXPECT_EQ(db_ids[2], 1);
    EXPECT_EQ(job_states[2], 2);
    EXPECT_STREQ(manager_.partitionToJob("P1").chars(), "host.2.0");
    EXPECT_STREQ(manager_.partitionToJob("P2").chars(), "");
    // A job that ends loosens the tie at the next load.
    ASSERT_EQ(vxctl("job state host.2.0 5"), 0);
    // host.2.0 hid the older host.1.0 on P1; once it has ended, the reload ties P1 to the job
    // still running there.
    ASSERT_EQ(manager_.loadJobs(steps, db_ids, job_states), 0);
    EXPECT_STREQ(manager_.partitionToJob("P1").chars(), "host.1.0");
}

TEST_F(TorusMachineTest, JobCountsFollowStepsIntoAndOutOfTheQueues) {
    int total = -1, running = -1;
    manager_.incrementVxJobCounts(Step::IDLE);
    manager_.incrementVxJobCounts(Step::RUNNING);
    manager_.getVxJobCounts(total, running);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(running, 1);
    // A change of state is a removal under the old state and an insertion under the new one. Total
    // and running go 2/1, 1/0, 2/1, so a step waiting to vacate still counts as running.
    manager_.decrementVxJobCounts(Step::RUNNING);
    manager_.incrementVxJobCounts(Step::VACATE_PENDING);
    manager_.getVxJobCounts(total, running);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(running, 1);
    // A step put in as terminated is not counted, and is never taken out.
    manager_.decrementVxJobCounts(Step::VACATE_PENDING);
    manager_.incrementVxJobCounts(Step::TERMINATED);
    manager_.decrementVxJobCounts(Step::IDLE);
    manager_.getVxJobCounts(total, running);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(running, 0);
}
