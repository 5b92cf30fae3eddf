// The monitor's reading of the cluster configuration: the default class the
// job builder gives a new step, from the user's stanza or the "default" one;
// the classes and groups a user administers and may use; the builder's
// adapter list; the scheduling daemons worth asking; the clusters of a
// multicluster the monitor offers.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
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

using Words = std::vector<std::string>;

TEST(MonitorUserLists, IncludeAndExcludeListsAsTheSchedulingDaemonReadsThem) {
    struct Row {
        Words include, exclude;
        const char* name;
        int expected;
    } rows[] = {
        {{}, {}, "ann", 1},                 // no lists: everyone
        {{"ann", "bob"}, {}, "bob", 1},
        {{"ann"}, {}, "bob", 0},            // an include list keeps the others out
        {{}, {"bob"}, "ann", 1},
        {{}, {"bob"}, "bob", 0},
        {{"bob"}, {"bob"}, "bob", 0},       // the exclude list wins
        {{"Bob"}, {}, "bob", 0},            // names are compared exactly
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(xq_userInList(r.name, r.include, r.exclude), r.expected);
    }
}

// Unix_Group in a group stanza's list lets in the Unix group's members: the
// user's own group, or one that lists the user.
TEST(MonitorUserLists, UnixGroupWordAdmitsTheUnixGroupsMembers) {
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const std::string user = me->pw_name;
    const group* own = ::getgrgid(me->pw_gid);
    ASSERT_NE(own, nullptr);
    const std::string mine = own->gr_name;
    // A group of the system that is neither the user's nor lists the user.
    std::string other;
    ::setgrent();
    while (const group* g = ::getgrent()) {
        bool lists = false;
        for (char** m = g->gr_mem; m && *m; ++m) lists = lists || user == *m;
        if (g->gr_gid != me->pw_gid && !lists) {
            other = g->gr_name;
            break;
        }
    }
    ::endgrent();
    ASSERT_FALSE(other.empty());
    struct Row {
        std::string group;
        Words include, exclude;
        int expected;
    } rows[] = {
        {mine, {"Unix_Group"}, {}, 1},
        {mine, {"someone", "Unix_Group"}, {}, 1},
        {other, {"Unix_Group"}, {}, 0},
        {mine, {"someone"}, {}, 0},                 // without the word, the Unix group does not count
        {mine, {"Unix_Group"}, {user}, 0},          // a user excluded by name stays out
        {mine, {"Unix_Group"}, {"Unix_Group"}, 0},
        {"no_such_group_here", {"Unix_Group"}, {}, 0},
        {other, {user}, {}, 1},                     // the lists alone let the user in
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.group);
        EXPECT_EQ(xq_userInGroup(user, r.group, r.include, r.exclude), r.expected);
    }
}

TEST_F(MonitorConfigTest, ClassAndGroupAdministratorsAndWhatEachUserMayUse) {
    ASSERT_TRUE(read_admin(
        "default: type = class\n\tadmin = ann\n"
        "small: type = class\n\tadmin = ann cid\n"
        "large: type = class\n\tinclude_users = ann bob\n"
        "night: type = class\n\texclude_users = bob\n"
        "default: type = group\n"
        "prod: type = group\n\tadmin = bob\n\tinclude_users = bob cid\n"
        "dev: type = group\n\texclude_users = cid\n"));
    struct Row {
        const char* user;
        bool class_admin;
        Words admin_classes, classes;
        bool group_admin;
        Words admin_groups, groups;
    } rows[] = {
        // The "default" stanza is no class of its own, but the classes
        // that name no administrators take its.
        {"ann", true, {"large", "night", "small"}, {"large", "night", "small"}, false, {}, {"dev"}},
        {"bob", false, {}, {"large", "small"}, true, {"prod"}, {"dev", "prod"}},
        {"cid", true, {"small"}, {"night", "small"}, false, {}, {"prod"}},
        {"dan", false, {}, {"night", "small"}, false, {}, {"dev"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.user);
        this_user = UserInfo();
        xq_set_user_class(r.user);
        xq_set_user_group(r.user);
        EXPECT_EQ(this_user.class_admin, r.class_admin);
        EXPECT_EQ(this_user.admin_classes, r.admin_classes);
        EXPECT_EQ(this_user.classes, r.classes);
        EXPECT_EQ(this_user.group_admin, r.group_admin);
        EXPECT_EQ(this_user.admin_groups, r.admin_groups);
        EXPECT_EQ(this_user.groups, r.groups);
    }
    this_user = UserInfo();
}

TEST_F(MonitorConfigTest, BuilderAdaptersLeaveOutSwitchAdaptersAndAddTheNetworkWords) {
    struct Case {
        const char* admin;
        Words expected;
    } cases[] = {
        {"default: type = adapter\n\tnetwork_type = ethernet\n"
         "eth0: type = adapter\n\tnetwork_type = ethernet\n"
         "ib0: type = adapter\n\tnetwork_type = infiniband\n"
         "sn0: type = adapter\n\tnetwork_type = switch\n"
         "sn1: type = adapter\n\tnetwork_type = switch\n"
         "snoop: type = adapter\n",
         {"eth0", "ib0", "snoop", "ethernet", "infiniband", "switch", "sn_all", "sn_single"}},
        // Only switch adapters: their network is still offered.
        {"sn0: type = adapter\n\tnetwork_type = switch\n", {"switch", "sn_all", "sn_single"}},
        {"small: type = class\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.admin);
        ConfigFile::reset();
        ASSERT_TRUE(read_admin(c.admin));
        EXPECT_EQ(builder_adapter_names(), c.expected);
    }
}

TEST(MonitorScheddHosts, CandidatesAreTheScheddMachinesNotReportedDown) {
    const ConfigInfo saved = config_info;
    config_info.schedd_machines = {"alpha", "Beta", "gamma", "delta"};
    struct Step {
        std::vector<std::pair<std::string, int>> states;
        Words expected;
    } steps[] = {
        {{}, {"alpha", "Beta", "gamma", "delta"}},  // nothing reported yet
        // Names as the central manager writes them, in another case;
        // drained and unknown daemons still take requests.
        {{{"ALPHA", 7}, {"beta", 1}, {"gamma", -1}}, {"Beta", "gamma", "delta"}},
        {{{"alpha", 0}, {"delta", 7}, {"beta", 7}}, {"alpha", "gamma"}},
    };
    for (const Step& s : steps) {
        xq_set_schedd_states(s.states);
        EXPECT_EQ(config_info.schedd_hosts, s.expected);
    }
    EXPECT_EQ(xq_ScheddStateCode("Down"), 7);
    EXPECT_EQ(xq_ScheddStateCode("Drained"), 1);
    EXPECT_EQ(xq_ScheddStateCode("Unknown"), -1);
    xq_set_schedd_states({});
    config_info = saved;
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
