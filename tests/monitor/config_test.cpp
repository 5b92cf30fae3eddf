// The monitor's reading of the cluster configuration: the default class the
// job builder gives a new step, from the user's stanza or the "default" one;
// the clusters of a multicluster the monitor offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MonitorConfig.h"
#include "config/ConfigFile.h"
#include "config/QwConfig.h"

namespace {

class MonitorConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigFile::reset();
        char tmpl[] = "/tmp/qw_monitor_config.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ConfigFile::reset();
        for (const char* f : {"/Qwrt_admin", "/Qwrt_config"}) ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
    // Reads a configuration whose administration file holds admin, with
    // more lines of the configuration file.
    bool read_admin(const std::string& admin, const std::string& config = std::string()) {
        std::ofstream(dir_ + "/Qwrt_admin") << admin;
        std::ofstream(dir_ + "/Qwrt_config") << "ADMIN_FILE = " << dir_ << "/Qwrt_admin\n" << config;
        return ConfigFile::read((dir_ + "/Qwrt_config").c_str()) == 1;
    }
    std::string dir_;
};

struct Case {
    const char* admin;
    const char* user;
    const char* expected;
};

TEST_F(MonitorConfigTest, DefaultClassIsTheFirstOfTheUsersStanzaOrOfTheDefaultOne) {
    const char* const with_default =
        "small: type = class\nlarge: type = class\n"
        "default: type = user\n\tdefault_class = small large\n"
        "bob: type = user\n\tdefault_class = large, small\n"
        "carol: type = user\n\tpriority = 3\n"
        "erin: type = user\n\tdefault_class =\n";
    const char* const without_default =
        "small: type = class\n"
        "default: type = user\n\tmax_steps_queued = 20\n"
        "bob: type = user\n\tdefault_class = small\n";
    const char* const no_user_stanzas = "small: type = class\n";
    const Case cases[] = {
        {with_default, "bob", "large"},       // the user's own list
        {with_default, "carol", "small"},     // a stanza that names none takes the default stanza's
        {with_default, "dave", "small"},      // no stanza of the user's
        {with_default, "erin", ""},           // an empty list of the user's own
        {without_default, "bob", "small"},
        {without_default, "dave", ""},        // neither names a class
        {no_user_stanzas, "dave", ""},        // only the built-in default stanza
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " with\n" + c.admin);
        ConfigFile::reset();
        ASSERT_TRUE(read_admin(c.admin));
        EXPECT_EQ(builder_user_default_class(c.user), c.expected);
    }
}

// The local cluster comes first, then the other clusters in the list's
// order, each once; without both keywords, or with more than ten others
// (the configuration refuses the list), there is no multicluster.
TEST_F(MonitorConfigTest, ClustersAreTheLocalOneThenUpToTenOthers) {
    std::string ten, eleven, ten_names;
    for (int i = 1; i <= 11; ++i) {
        const std::string entry = " m" + std::to_string(i) + "@localhost:" + std::to_string(9000 + i);
        eleven += entry;
        if (i <= 10) {
            ten += entry;
            ten_names += " m" + std::to_string(i);
        }
    }
    struct ClusterCase {
        std::string config;
        std::string local;
        std::string clusters;  // blank-separated
    };
    const ClusterCase cases[] = {
        {"", "", ""},
        {"CLUSTER_NAME = east\n", "", ""},
        {"MULTICLUSTER_LIST = west@localhost:9001\n", "", ""},
        {"CLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:9001 north@host1:9002\n", "east",
         " east west north"},
        // The local cluster named in the list, a name given twice, and one
        // that differs from another only in case.
        {"CLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:9001 east@localhost:9002 West@h:1 "
         "north@h:2 west@h:3\n",
         "east", " east west north"},
        {"CLUSTER_NAME = east\nMULTICLUSTER_LIST =" + ten + "\n", "east", " east" + ten_names},
        {"CLUSTER_NAME = east\nMULTICLUSTER_LIST =" + eleven + "\n", "", ""},
    };
    for (const ClusterCase& c : cases) {
        SCOPED_TRACE(c.config);
        ConfigFile::reset();
        ASSERT_TRUE(read_admin("", c.config));
        ConfigInfo info;
        info.local_cluster = "stale";
        info.clusters = {"stale"};
        xq_get_clusters(QwConfig::this_cluster, info);
        std::string got;
        for (const std::string& name : info.clusters) got += " " + name;
        EXPECT_EQ(info.local_cluster, c.local);
        EXPECT_EQ(got, c.clusters);
    }
    ConfigInfo none;
    xq_get_clusters(nullptr, none);
    EXPECT_TRUE(none.clusters.empty());
}

}  // namespace
