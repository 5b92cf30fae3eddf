// Re-reading the configuration: a new generation, records updated in place,
// records that left the file kept with their old generation, a failed
// re-read that changes nothing, and the "Configuration" lock.

#include "config_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "thread/Semaphore.h"

namespace {

// The two configuration texts differ in a changed value (2 becomes 7) and in a rule that is gone,
// so a re-read has to both overwrite and clear. write() appends the ADMIN_FILE line straight after
// the text, so each one must end in a newline.
const char* const kConfig1 = "MAX_TOP_DOGS = 2\nPREEMPT_CLASS[small] = ALL { large }\n";
const char* const kConfig2 = "MAX_TOP_DOGS = 7\n";

// Going from this text to kAdmin2, node1 and bob stay with new numbers, node2, alice and eve
// leave, and carol is new. Only node2 names old_feature, so that feature loses its last user
// together with the machine.
const char* const kAdmin1 =
    "node1: type = machine\n"
    "  max_jobs_scheduled = 2\n"
    "node2: type = machine\n"
    "  max_jobs_scheduled = 3\n"
    "  feature = old_feature\n"
    "alice: type = user\n"
    "  max_steps_running = 2\n"
    "small: type = class\n"
    "  bob: type = user {\n"
    "    max_steps_running = 1\n"
    "  }\n"
    "  eve: type = user {\n"
    "  }\n";

const char* const kAdmin2 =
    "node1: type = machine\n"
    "  max_jobs_scheduled = 5\n"
    "carol: type = user\n"
    "  max_steps_running = 9\n"
    "small: type = class\n"
    "  bob: type = user {\n"
    "    max_steps_running = 4\n"
    "  }\n";

class RereadTest : public ConfigTest {
protected:
    // The inner dir.write yields the path that the ADMIN_FILE line needs. Both file names stay the
    // same from call to call, so a later reread finds the new text where SetUp's read found the
    // old one.
    void write(const char* config, const char* admin) {
        dir.write("Qwrt_config", std::string(config) + "ADMIN_FILE = " + dir.write("Qwrt_admin", admin) + "\n");
    }
    // A re-read needs an earlier read to build on, so each test starts with the first pair of
    // texts in force.
    void SetUp() override {
        ConfigTest::SetUp();
        write(kConfig1, kAdmin1);
        ASSERT_EQ(ConfigFile::read((dir.path() + "/Qwrt_config").c_str()), 1);
    }
    Semaphore lock{1, 0};
};

TEST_F(RereadTest, RaisesTheGenerationUpdatesInPlaceAndKeepsLeftRecordsWithTheirOldGeneration) {
    // The counter is static and outlives a single test, so the checks compare with this starting
    // value and not with a fixed number.
    const int32_t g1 = QwConfig::global_config_count.load();
    QwCluster* cluster = QwConfig::this_cluster;
    Held<MachineStanza> node1(QwConfig::find_stanza("node1", QW_MACHINE_STANZA));
    Held<MachineStanza> node2(QwConfig::find_stanza("node2", QW_MACHINE_STANZA));
    Held<UserStanza> alice(QwConfig::find_stanza("alice", QW_USER_STANZA));
    Held<ClassStanza> small(QwConfig::find_stanza("small", QW_CLASS_STANZA));
    Held<ClassUserStanza> bob(small->find_substanza("bob", QW_CLASS_USER_STANZA));
    Held<ClassUserStanza> eve(small->find_substanza("eve", QW_CLASS_USER_STANZA));
    ASSERT_TRUE(node1 && node2 && alice && bob && eve);

    write(kConfig2, kAdmin2);
    LogCapture log;
    ASSERT_EQ(ConfigFile::reread(lock), 1) << log.text();
    EXPECT_EQ(QwConfig::global_config_count.load(), g1 + 1);

    // The cluster record and the stanzas that remain are the same objects,
    // with the new values and generation.
    EXPECT_EQ(QwConfig::this_cluster, cluster);
    EXPECT_EQ(cluster->max_top_dogs, 7);
    EXPECT_EQ(cluster->getPreemptclass("small"), nullptr) << "the rule left the file";
    EXPECT_EQ(cluster->isCurrent(), 1);
    {
        // The inner scope gives the extra reference back at its closing brace, and the comparison
        // of pointers shows that the record was updated and not replaced.
        Held<MachineStanza> again(QwConfig::find_stanza("node1", QW_MACHINE_STANZA));
        EXPECT_EQ(again.get(), node1.get());
    }
    EXPECT_EQ(node1->max_jobs_scheduled, 5);
    EXPECT_EQ(node1->isCurrent(), 1);
    {
        Held<ClassUserStanza> again(small->find_substanza("bob", QW_CLASS_USER_STANZA));
        EXPECT_EQ(again.get(), bob.get());
    }
    EXPECT_EQ(bob->max_steps_running, 4);
    EXPECT_EQ(bob->isCurrent(), 1);

    // The machine that left the file is still known, old values and old
    // generation.
    {
        Held<MachineStanza> again(QwConfig::find_stanza("node2", QW_MACHINE_STANZA));
        EXPECT_EQ(again.get(), node2.get());
    }
    // The record still carries g1 while the global count is g1 + 1, and isCurrent() answers 0.
    EXPECT_EQ(node2->config_generation(), g1);
    EXPECT_EQ(node2->isCurrent(), 0);
    EXPECT_EQ(node2->max_jobs_scheduled, 3);
    {
        Held<QwConfig> feature(QwConfig::find_stanza("old_feature", QW_FEATURE_STANZA));
        ASSERT_TRUE(feature);
        EXPECT_EQ(feature->isCurrent(), 0) << "no current machine names it";
    }

    // A user that left the file is no longer found: its holders keep the old
    // record, lookups get the default stanza.
    EXPECT_EQ(QwConfig::find_stanza("alice", QW_USER_STANZA), nullptr);
    EXPECT_EQ(alice->isCurrent(), 0);
    EXPECT_EQ(alice->max_steps_running, 2);
    // The set's reference is gone and the one in alice is left. The exact count holds only while
    // no second Held on this record is alive.
    EXPECT_EQ(alice->display_ref(), 1) << "only the test holds it now";
    {
        // get_stanza falls back where find_stanza gives null. kAdmin2 has no default user stanza,
        // so this is the built-in one.
        Held<UserStanza> fallback(QwConfig::get_stanza("alice", QW_USER_STANZA));
        ASSERT_TRUE(fallback);
        EXPECT_EQ(text_of(fallback->name()), "default");
    }
    EXPECT_EQ(small->find_substanza("eve", QW_CLASS_USER_STANZA), nullptr);
    EXPECT_EQ(eve->isCurrent(), 0);
    {
        Held<UserStanza> carol(QwConfig::find_stanza("carol", QW_USER_STANZA));
        ASSERT_TRUE(carol);
        EXPECT_EQ(carol->max_steps_running, 9);
    }

    // A machine that comes back is the same record again, current.
    write(kConfig2, kAdmin1);
    ASSERT_EQ(ConfigFile::reread(lock), 1);
    // node2 was looked up before the first re-read, so this old pointer turning current shows that
    // the kept record was taken up again. Its value is 3 in either case and could not show that.
    EXPECT_EQ(node2->isCurrent(), 1);
    EXPECT_EQ(node2->max_jobs_scheduled, 3);
}

TEST_F(RereadTest, FailedRereadKeepsTheConfigurationWholeAndSaysWhy) {
    const int32_t g1 = QwConfig::global_config_count.load();
    Held<MachineStanza> node1(QwConfig::find_stanza("node1", QW_MACHINE_STANZA));
    // The configuration file is valid and the fault sits on the third line of the administration
    // file, after a good new value for node1.
    write(kConfig2, "node1: type = machine\n  max_jobs_scheduled = 5\nbroken line\n");
    LogCapture log;
    EXPECT_EQ(ConfigFile::reread(lock), 0);
    EXPECT_TRUE(log.contains("Qwrt_admin, line 3: syntax error")) << log.text();
    EXPECT_TRUE(log.contains("the configuration in force is kept")) << log.text();
    EXPECT_EQ(QwConfig::global_config_count.load(), g1);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 2) << "not even the valid configuration file is taken";
    EXPECT_EQ(node1->max_jobs_scheduled, 2);
    EXPECT_EQ(node1->isCurrent(), 1);
    // The new text has no alice, so finding her shows that no record was dropped before the error
    // stopped the re-read.
    Held<UserStanza> alice(QwConfig::find_stanza("alice", QW_USER_STANZA));
    EXPECT_TRUE(alice);
}

TEST_F(RereadTest, InstallsOnlyWhileHoldingTheConfigurationLockExclusively) {
    const int32_t g1 = QwConfig::global_config_count.load();
    write(kConfig2, kAdmin2);
    lock.pr();  // a thread serving a request holds the lock shared
    // reread answers 0 or 1 in these tests, so -1 means that it has not returned yet. Two threads
    // use the variable, hence the atomic.
    std::atomic<int> result{-1};
    std::thread rereader([&] { result = ConfigFile::reread(lock); });
    // The pause gives the other thread time to read the files and arrive at the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1) << "the re-read waits for the shared holder";
    EXPECT_EQ(QwConfig::global_config_count.load(), g1);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 2);
    // The shared hold must end before join(), or the two threads would wait for each other
    // forever.
    lock.v();
    rereader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(QwConfig::global_config_count.load(), g1 + 1);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 7);
}

TEST_F(RereadTest, BrokenFilesAreFoundBeforeTheLockIsTaken) {
    write("BROKEN\n", kAdmin1);
    // The same thread holds the lock and calls reread, so a reread that took the lock before
    // checking the files would hang here.
    lock.pr();
    LogCapture log;
    EXPECT_EQ(ConfigFile::reread(lock), 0) << "returns at once although the lock is held";
    lock.v();
}

// This test does without the fixture, whose SetUp would read a configuration. The reset drops what
// earlier tests in the same process left behind.
TEST(RereadWithoutRead, FailsAndSaysSo) {
    ConfigFile::reset();
    Semaphore lock(1, 0);
    LogCapture log;
    EXPECT_EQ(ConfigFile::reread(lock), 0);
    EXPECT_TRUE(log.contains("no configuration was read before")) << log.text();
}

}  // namespace
