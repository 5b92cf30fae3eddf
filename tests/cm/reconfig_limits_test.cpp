// Limits re-read at a reconfiguration: the rescan rule, and a user's and a
// group's limits taken from the re-read administration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/CentralManager.h"
#include "model/UserRec.h"
#include "config/ConfigFile.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

namespace {

// The rows fit one rule: a rescan is needed when the limit changed, the old one was not unlimited,
// and the new one is unlimited or greater than the number running. So 10 to 8 with 4 running gives
// true although the limit fell, and 4 to 5 with 5 running gives false.
TEST(LimitRescanRule, Table) {
    struct Case {
        int32_t old_limit, new_limit, running;
        bool rescan;
    } cases[] = {
        {2, 5, 2, true},    // raised above what runs
        {2, 1, 2, false},   // lowered: nothing can start
        {-1, 5, 2, false},  // was unlimited
        {5, -1, 2, true},   // now unlimited
        {2, 2, 0, false},   // unchanged
        {10, 8, 4, true},   // lowered but still above what runs
        {10, 3, 4, false},  // lowered to below what runs
        {4, 5, 5, false},   // raised only to what runs
        {0, 1, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limit_rescan_needed(c.old_limit, c.new_limit, c.running), c.rescan)
            << c.old_limit << " -> " << c.new_limit << " with " << c.running << " running";
    }
}

class ReconfigLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so the template must be a writable array.
        // dir_ keeps its own copy of the resulting path.
        char tmpl[] = "/tmp/qw_cm_limits.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        ConfigFile::reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Replaces both files and reads them in. Each ofstream is a temporary that closes at the end
    // of its statement, so the text is on disk before ConfigFile::read() opens it. Existing
    // records keep their old limits until a reconfig function is called.
    void write(int user_running, int group_running) {
        std::ofstream(dir_ + "/Qwrt_admin") << "alice: type = user\n\tmax_steps_running = " << user_running
                                             << "\n\tmax_steps_queued = 7\n"
                                             << "staff: type = group\n\tmax_steps_running = " << group_running
                                             << "\n";
        std::ofstream(dir_ + "/Qwrt_config") << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\nLOG = " << dir_ << "\n";
        ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);
    }
    std::string dir_;
};

TEST_F(ReconfigLimitsTest, RaisedUserAndGroupLimitsMarkTheirSteps) {
    // Comes before the records are made, because a new UserRec takes its limits from the
    // configuration read last.
    write(2, 2);
    UserRec alice("alice");
    GroupRec staff("staff");
    ASSERT_EQ(alice.max_steps_running, 2);
    // Two steps running against a limit of 2 leave no room, so raising the limit to 5 lets more
    // start and calls for the rescan.
    alice.steps_running.setReal(2, 0);
    staff.steps_running.setReal(2, 0);

    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    write(5, 5);
    EXPECT_TRUE(reconfig_user_limits(record_env(), alice));
    EXPECT_TRUE(reconfig_group_limits(record_env(), staff));
    EXPECT_EQ(alice.max_steps_running, 5);
    EXPECT_EQ(alice.max_steps_queued, 7);
    EXPECT_EQ(log.count("Rescanning all steps for user alice"), 1);
    EXPECT_EQ(log.count("Rescanning all steps for group staff"), 1);
    // The file gives no max_steps_idle for alice, so the log shows -1 for it.
    EXPECT_TRUE(log.contains("reconfig:: UserRec alice, max_steps_queued=7, max_steps_idle=-1, max_steps_running=5"));

    // Drops the rescan lines of the first half; otherwise the check for their absence below would
    // find them.
    log.clear();
    // From 5 down to 1 with 2 running nothing new can start, so both calls return false. The lower
    // limit is stored all the same.
    write(1, 1);
    EXPECT_FALSE(reconfig_user_limits(record_env(), alice));
    EXPECT_FALSE(reconfig_group_limits(record_env(), staff));
    EXPECT_EQ(alice.max_steps_running, 1);
    EXPECT_FALSE(log.contains("Rescanning all steps"));
}

// The task and reservation limits are kept in the records, for users and
// groups alike.
TEST_F(ReconfigLimitsTest, TaskAndReservationLimitsAreStored) {
    // Writes the configuration file that the second read below uses again, and lets the records be
    // made before the new limits exist. Those limits can then reach alice and staff only through
    // the reconfig calls.
    write(2, 2);
    UserRec alice("alice");
    GroupRec staff("staff");
    std::ofstream(dir_ + "/Qwrt_admin") << "alice: type = user\n\tmax_total_tasks = 40\n\tmax_reservations = 3\n"
                                           "\tmax_reservation_duration = 600\n"
                                           "staff: type = group\n\tmax_total_tasks = 80\n\tmax_reservations = 6\n"
                                           "\tmax_reservation_duration = 1200\n";
    ASSERT_EQ(ConfigFile::read((dir_ + "/Qwrt_config").c_str()), 1);
    reconfig_user_limits(record_env(), alice);
    reconfig_group_limits(record_env(), staff);
    struct Case {
        // The common base type lets one loop check the user and the group, each with different
        // numbers so that mixed-up values would show.
        UserGroupRec* rec;
        int32_t tasks, reservations, duration;
    } cases[] = {{&alice, 40, 3, 600}, {&staff, 80, 6, 1200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rec->recName());
        EXPECT_EQ(c.rec->max_total_tasks, c.tasks);
        EXPECT_EQ(c.rec->max_reservations, c.reservations);
        EXPECT_EQ(c.rec->max_reservation_duration, c.duration);
    }
    // A record made from the file takes them at once.
    UserRec fresh("alice");
    // No reconfig call is made for this record, so the values must come from its constructor.
    EXPECT_EQ(fresh.max_total_tasks, 40);
    EXPECT_EQ(fresh.max_reservations, 3);
}

TEST_F(ReconfigLimitsTest, UserThatLeftTheFileTakesTheDefaultLimits) {
    write(2, 2);
    UserRec bob("bob");  // no stanza of his own: the "default" user stanza
    // Set by hand to stand for a limit from an earlier file. With none running, going from 3 to -1
    // counts as a raise, so the call returns true.
    bob.max_steps_running = 3;
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    EXPECT_TRUE(reconfig_user_limits(record_env(), bob));  // 3 -> unlimited
    EXPECT_EQ(bob.max_steps_running, -1);
}

}  // namespace
