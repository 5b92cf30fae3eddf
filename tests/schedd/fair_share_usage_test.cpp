// The scheduling daemon's fair-share usage: runs charged to their owner and
// group, decayed over FAIR_SHARE_INTERVAL, the table sent with the running
// steps' use added, kept across a restart in its file, a damaged file set
// aside, and the central manager's reset and restore.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "FairShareUsage.h"
#include "model/FairShare.h"

namespace {

// Every charge and snapshot is passed its time, so the decay sums come out exact however long the
// test takes to run.
constexpr int32_t kNow = 1700000000;

class ScheddFairShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qw_schedd_fs.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/fair_share_usage";
        // The interval is a static that all tables share, so TearDown puts it back to 0. At 1, use
        // halves over 3600 seconds, the step the tests add to kNow.
        FairShare::fair_share_interval = 1;
    }
    void TearDown() override {
        FairShare::fair_share_interval = 0;
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A missing record gives -1.0, which cannot be mistaken for a record whose use has decayed to
    // zero.
    double cpu(ScheddFairShare& t, const char* key) {
        ScheddFairShare::Entry e;
        return t.find(key, e) ? e.cpu : -1.0;
    }
    std::string dir_, path_;
};

TEST_F(ScheddFairShareTest, RunsChargeOwnerAndGroupAndSurviveARestart) {
    ScheddFairShare t;
    EXPECT_EQ(t.open(path_), 0) << "no file yet: an empty table";
    ASSERT_EQ(t.charge("alice", "staff", 100.0, kNow), 1);
    ASSERT_EQ(t.charge("bob", "staff", 50.0, kNow), 1);
    EXPECT_DOUBLE_EQ(cpu(t, "USER_alice"), 100.0);
    EXPECT_DOUBLE_EQ(cpu(t, "GROUP_staff"), 150.0);
    // An hour later (one interval) the earlier use counts half.
    ASSERT_EQ(t.charge("alice", "", 10.0, kNow + 3600), 1);
    // The old 100 halves to 50 before the new 10 is added, giving 60.
    EXPECT_DOUBLE_EQ(cpu(t, "USER_alice"), 60.0);
    EXPECT_EQ(t.size(), 3u) << "an empty group is no record";

    // A restarted daemon reads the same table back.
    ScheddFairShare again;
    // The three records are USER_alice, USER_bob and GROUP_staff.
    EXPECT_EQ(again.open(path_), 3);
    EXPECT_DOUBLE_EQ(cpu(again, "USER_alice"), 60.0);
    // Still 150 an hour on: a record ages when it is charged, and the last charge named no group.
    EXPECT_DOUBLE_EQ(cpu(again, "GROUP_staff"), 150.0);
    EXPECT_NE(::access((path_ + ".new").c_str(), F_OK), 0);
}

TEST_F(ScheddFairShareTest, SnapshotAgesAndAddsTheRunningSteps) {
    ScheddFairShare t;
    t.open(path_);
    t.charge("alice", "staff", 200.0, kNow);
    // carol has no record in the table, so hers comes from the running step alone. The snapshot
    // belongs to the caller, who deletes it.
    FairShareHashtable* s = t.snapshot("schedd1", {{"alice", "staff", 30.0}, {"carol", "", 5.0}}, kNow + 3600);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name().chars(), "schedd1");
    ASSERT_NE(s->do_find(string("USER_alice")), nullptr);
    EXPECT_DOUBLE_EQ(s->do_find(string("USER_alice"))->cpu, 130.0) << "100 left of 200, and 30 running";
    EXPECT_EQ(s->do_find(string("USER_alice"))->time_stamp, kNow + 3600);
    EXPECT_DOUBLE_EQ(s->do_find(string("USER_carol"))->cpu, 5.0);
    EXPECT_DOUBLE_EQ(s->do_find(string("GROUP_staff"))->cpu, 130.0);
    delete s;
    // The table still reads 200, not 100, so the snapshot ages its own copy of the records.
    EXPECT_DOUBLE_EQ(cpu(t, "USER_alice"), 200.0) << "the running use is not kept";
}

TEST_F(ScheddFairShareTest, DamagedFileIsSetAsideAndResetAndRestoreReplaceTheTable) {
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"no header", "alice 0 1 0 1700000000\n"},
        {"type 3", "QWFS 1\nalice 3 1 0 1700000000\n"},
        {"negative usage", "QWFS 1\nalice 0 -1 0 1700000000\n"},
        {"no time stamp", "QWFS 1\nalice 0 1 0\n"},
        {"words after", "QWFS 1\nalice 0 1 0 1700000000 x\n"},
        {"time stamp 0", "QWFS 1\nalice 0 1 0 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // open reads it. Truncating replaces the good file left by the case before.
        std::ofstream(path_, std::ios::trunc) << c.text;
        ScheddFairShare t;
        EXPECT_EQ(t.open(path_), 0);
        EXPECT_EQ(t.size(), 0u);
        EXPECT_EQ(::access((path_ + ".damaged").c_str(), F_OK), 0) << "the damaged file is kept aside";
        // The next charge writes a good file.
        ASSERT_EQ(t.charge("alice", "", 1.0, kNow), 1);
        ScheddFairShare again;
        EXPECT_EQ(again.open(path_), 1);
    }

    // The file still holds alice from the last case, so the table has alice, bob and the group g
    // when restore replaces them all with zed.
    ScheddFairShare t;
    t.open(path_);
    t.charge("bob", "g", 10.0, kNow);
    FairShareHashtable restored("restored");
    restored.insert(string("USER_zed"), new FairShareData(string("zed"), 42.0, kNow, 0, -1, 0.0), "test");
    ASSERT_EQ(t.restore(restored), 1);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(cpu(t, "USER_zed"), 42.0);
    ASSERT_EQ(t.reset(), 1);
    EXPECT_EQ(t.size(), 0u);
    // A second table sees just what the file holds, so it shows that reset wrote the empty table
    // out.
    ScheddFairShare again;
    EXPECT_EQ(again.open(path_), 0) << "the reset is on disk";
}

}  // namespace
