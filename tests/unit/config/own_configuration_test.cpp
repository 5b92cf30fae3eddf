// A configuration read apart from the process's: its own cluster record and
// stanzas, the process's left as it was, and the process's configuration
// seen through the same interface.

#include "config_test_util.h"

#include <memory>
#include <thread>
#include <vector>

#include "config/Configuration.h"

namespace {

class OwnConfigurationTest : public ConfigTest {
protected:
    // Writes a configuration file of its own name naming an administration
    // file of its own; answers the configuration file's path.
    std::string files(const std::string& name, const std::string& config, const std::string& admin) {
        const std::string admin_file = dir.write(name + "_admin", admin);
        return dir.write(name + "_config", config + "\nADMIN_FILE = " + admin_file + "\n");
    }
};

const char* const kProcessConfig = "MAX_TOP_DOGS = 2\n";
const char* const kProcessAdmin =
    "node1: type = machine\n"
    "  max_jobs_scheduled = 2\n"
    "small: type = class\n"
    "  priority = 3\n";

const char* const kOwnConfig = "MAX_TOP_DOGS = 7\nSCHEDULER_TYPE = BACKFILL\n";
const char* const kOwnAdmin =
    "node2: type = machine\n"
    "  max_jobs_scheduled = 5\n"
    "  feature = fast\n"
    "default: type = class\n"
    "  priority = 4\n"
    "large: type = class\n"
    "  priority = 9\n";

TEST_F(OwnConfigurationTest, HoldsItsOwnRecordsAndLeavesTheProcesssAsTheyWere) {
    const std::string process_admin = kProcessAdmin;
    ASSERT_EQ(read(kProcessConfig, &process_admin), 1);
    QwCluster* const process_cluster = QwConfig::this_cluster;
    const int32_t generation = QwConfig::global_config_count.load();

    OwnConfiguration own;
    ASSERT_EQ(own.read(files("own", kOwnConfig, kOwnAdmin).c_str()), 1);

    // The process's configuration is untouched: the same record, values,
    // stanzas and generation.
    EXPECT_EQ(QwConfig::this_cluster, process_cluster);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 2);
    EXPECT_EQ(QwConfig::global_config_count.load(), generation);
    EXPECT_FALSE(Held<MachineStanza>(QwConfig::find_stanza(string("node2"), QW_MACHINE_STANZA)));
    EXPECT_FALSE(Held<ClassStanza>(QwConfig::find_stanza(string("large"), QW_CLASS_STANZA)));

    // The own configuration answers from its own records, current in the
    // generation in force.
    ASSERT_NE(own.cluster(), nullptr);
    EXPECT_NE(own.cluster(), process_cluster);
    EXPECT_EQ(own.cluster()->max_top_dogs, 7);
    EXPECT_EQ(own.cluster()->Sched_Type, 1);
    {
        Held<MachineStanza> node2(own.stanza(string("NODE2"), QW_MACHINE_STANZA));  // host names case-blind
        ASSERT_TRUE(node2);
        EXPECT_EQ(node2->max_jobs_scheduled, 5);
        EXPECT_EQ(node2->isCurrent(), 1);
        EXPECT_TRUE(Held<QwConfig>(own.stanza(string("fast"), QW_FEATURE_STANZA)));
        EXPECT_FALSE(Held<MachineStanza>(own.stanza(string("node1"), QW_MACHINE_STANZA)));
        Held<ClassStanza> large(own.stanza(string("large"), QW_CLASS_STANZA));
        ASSERT_TRUE(large);
        EXPECT_EQ(large->priority, 9);
    }

    // The same interface over the process's configuration.
    Configuration& process = Configuration::process();
    EXPECT_EQ(process.cluster(), process_cluster);
    Held<MachineStanza> node1(process.stanza(string("node1"), QW_MACHINE_STANZA));
    ASSERT_TRUE(node1);
    EXPECT_EQ(node1->max_jobs_scheduled, 2);

    // A later read of the process's configuration leaves the own one alone.
    ASSERT_EQ(read("MAX_TOP_DOGS = 4\n"), 1);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 4);
    EXPECT_EQ(own.cluster()->max_top_dogs, 7);
    EXPECT_TRUE(Held<ClassStanza>(own.stanza(string("large"), QW_CLASS_STANZA)));
}

// The named stanza, else the type's "default", else null after the line the
// process's look-up logs; for both kinds of configuration.
TEST_F(OwnConfigurationTest, StanzaOrDefaultFallsBackToTheDefaultStanzaAndSaysWhenThereIsNone) {
    const std::string process_admin = kProcessAdmin;
    ASSERT_EQ(read(kProcessConfig, &process_admin), 1);
    OwnConfiguration own;
    ASSERT_EQ(own.read(files("own", kOwnConfig, kOwnAdmin).c_str()), 1);

    struct Case {
        Configuration* config;
        const char* name;
        QW_Type type;
        int priority;  // -1: none found
    };
    const Case cases[] = {
        {&own, "large", QW_CLASS_STANZA, 9},
        {&own, "nosuch", QW_CLASS_STANZA, 4},
        {&own, "default", QW_CLASS_STANZA, 4},
        {&Configuration::process(), "small", QW_CLASS_STANZA, 3},
        {&Configuration::process(), "large", QW_CLASS_STANZA, 0},  // the built-in default stanza
    };
    for (const Case& c : cases) {
        LogCapture log;
        Held<ClassStanza> found(c.config->stanza_or_default(string(c.name), c.type));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->priority, c.priority) << c.name;
        EXPECT_EQ(log.text(), "") << c.name;
    }
    // No pool stanza of the name and no "default": null, with the same line
    // as the process's look-up.
    for (Configuration* config : {static_cast<Configuration*>(&own), &Configuration::process()}) {
        LogCapture log;
        EXPECT_EQ(config->stanza_or_default(string("alice"), QW_POOL_STANZA), nullptr);
        EXPECT_TRUE(log.contains("There is no pool stanza \"alice\" and no \"default\" pool stanza."))
            << log.text();
    }
}

// A file that cannot be read or holds a syntax error reads nothing; the
// configuration stays empty and the process's is untouched.
TEST_F(OwnConfigurationTest, AFailedReadReadsNothing) {
    ASSERT_EQ(read(kProcessConfig), 1);
    QwCluster* const process_cluster = QwConfig::this_cluster;
    {
        LogCapture log;
        OwnConfiguration missing;
        EXPECT_EQ(missing.read((dir.path() + "/absent").c_str()), 0);
        EXPECT_EQ(missing.cluster(), nullptr);
        EXPECT_TRUE(log.contains("The configuration was not read.")) << log.text();
    }
    {
        LogCapture log;
        OwnConfiguration broken;
        EXPECT_EQ(broken.read(files("broken", kOwnConfig, "node1: type = spaceship\n").c_str()), 0);
        EXPECT_EQ(broken.cluster(), nullptr);
        EXPECT_EQ(broken.stanza(string("node1"), QW_MACHINE_STANZA), nullptr);
    }
    EXPECT_EQ(QwConfig::this_cluster, process_cluster);
    EXPECT_EQ(QwConfig::this_cluster->max_top_dogs, 2);
}

// Configurations of different files read at once on several threads, each
// with its own values.
TEST_F(OwnConfigurationTest, ConfigurationsReadAtOnceKeepTheirOwnValues) {
    constexpr int kThreads = 6;
    std::vector<std::string> paths;
    for (int i = 0; i < kThreads; ++i)
        paths.push_back(files("c" + std::to_string(i), "MAX_TOP_DOGS = " + std::to_string(i + 1) + "\n",
                              "node" + std::to_string(i) + ": type = machine\n  max_jobs_scheduled = " +
                                  std::to_string(10 + i) + "\n"));
    std::vector<std::unique_ptr<OwnConfiguration>> configs;
    for (int i = 0; i < kThreads; ++i) configs.push_back(std::make_unique<OwnConfiguration>());
    std::vector<int> read_rc(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { read_rc[i] = configs[i]->read(paths[i].c_str()); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(read_rc[i], 1) << i;
        EXPECT_EQ(configs[i]->cluster()->max_top_dogs, i + 1) << i;
        Held<MachineStanza> m(configs[i]->stanza(string(("node" + std::to_string(i)).c_str()), QW_MACHINE_STANZA));
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->max_jobs_scheduled, 10 + i);
        const int other = (i + 1) % kThreads;
        EXPECT_FALSE(Held<MachineStanza>(
            configs[i]->stanza(string(("node" + std::to_string(other)).c_str()), QW_MACHINE_STANZA)));
    }
}

}  // namespace
