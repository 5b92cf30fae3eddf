// The clusters of a multicluster as the commands see them, and the choice
// of the cluster a job submitted with -X goes to (with and without the
// CLUSTER_METRIC program).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/Multicluster.h"
#include "config/Keywords.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

void three_clusters(QwCluster& c) {
    c.cluster_name = "east";
    c.multicluster_list.insert(string("west@hw:9605"));
    c.multicluster_list.insert(string("east@he:9605"));  // this cluster itself: not a member
    c.multicluster_list.insert(string("north@hn:9700"));
    c.multicluster_list.insert(string("west@hx:9606"));  // a second entry of a name counts once
}

// A cluster-choice program with the body given, in a fresh directory.
std::string metric(const std::string& body) {
    char dir[] = "/tmp/qw_metric.XXXXXX";
    if (!::mkdtemp(dir)) return std::string();
    const std::string path = std::string(dir) + "/choose";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(Multicluster, TheLocalClusterFirstThenEachMemberOnce) {
    QwCluster c;
    std::vector<ClusterEntry> all;
    std::string why;
    EXPECT_FALSE(mc_cluster_list(all, why, &c));
    EXPECT_EQ(why, "No multicluster environment found.");
    three_clusters(c);
    ASSERT_TRUE(mc_cluster_list(all, why, &c)) << why;
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "east");
    EXPECT_TRUE(all[0].local);
    EXPECT_EQ(all[1].name, "west");
    EXPECT_EQ(all[1].schedd_host, "hw");
    EXPECT_EQ(all[1].schedd_port, 9605);
    EXPECT_EQ(all[2].name, "north");
    EXPECT_FALSE(all[2].local);
    EXPECT_TRUE(mc_is_cluster("north", &c));
    EXPECT_FALSE(mc_is_cluster("south", &c));
}

// The names qwsubmit -X leaves in QW_CLUSTER_LIST: words between any of
// the blanks, none when the setting is empty or absent.
TEST(Multicluster, TheClustersTheEnvironmentNames) {
    const char* const saved_env = std::getenv("QW_CLUSTER_LIST");
    const std::string saved = saved_env ? saved_env : "";
    struct Case {
        const char* value;  // null: the setting is absent
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {" \t\n ", {}},
        {"east", {"east"}},
        {"east ", {"east"}},
        {"  west east\tnorth\n", {"west", "east", "north"}},
        {"a\vb\fc\rd", {"a", "b", "c", "d"}},
        {"any", {"any"}},
    };
    for (const Case& c : cases) {
        if (c.value)
            ::setenv("QW_CLUSTER_LIST", c.value, 1);
        else
            ::unsetenv("QW_CLUSTER_LIST");
        EXPECT_EQ(mc_environment_clusters(), c.names) << (c.value ? c.value : "(absent)");
    }
    if (saved_env)
        ::setenv("QW_CLUSTER_LIST", saved.c_str(), 1);
    else
        ::unsetenv("QW_CLUSTER_LIST");
}

TEST(Multicluster, TheClusterAJobGoesTo) {
    const std::string second = metric("echo \"$2\"");
    const std::string outside = metric("echo south");
    const std::string failing = metric("exit 3");
    const std::string silent = metric("true");
    struct Case {
        std::vector<std::string> words;
        std::string metric;
        std::string chosen;  // empty: refused
        std::string why;
    };
    const std::vector<Case> cases = {
        {{"west"}, "", "west", ""},
        {{"east"}, "", "east", ""},
        // Several without a choice program: the first.
        {{"north", "west"}, "", "north", ""},
        // any: every cluster, this one first.
        {{"any"}, "", "east", ""},
        {{"any"}, second, "west", ""},
        {{"west", "north"}, second, "north", ""},
        // One cluster is taken as it is: the program is not asked.
        {{"north"}, outside, "north", ""},
        {{"south"}, "", "", "Cluster south is not a cluster of the multicluster."},
        {{"west", "south"}, second, "", "Cluster south is not a cluster of the multicluster."},
        {{"west", "north"}, outside, "", "named south, which is not one of the clusters given"},
        {{"west", "north"}, failing, "", "failed"},
        {{"west", "north"}, silent, "", "named no cluster"},
        {{"west", "north"}, "/nonexistent/choose", "", "failed"},
    };
    for (const Case& k : cases) {
        QwCluster c;
        three_clusters(c);
        c.cluster_metric = string(k.metric.c_str());
        std::string why;
        const std::string got = mc_choose_cluster(k.words, why, &c);
        std::string words;
        for (const std::string& w : k.words) words += w + " ";
        EXPECT_EQ(got, k.chosen) << words << k.metric;
        if (k.chosen.empty()) {
            EXPECT_NE(why.find(k.why), std::string::npos) << words << ": " << why;
        }
    }
    for (const std::string& p : {second, outside, failing, silent}) {
        ::unlink(p.c_str());
        ::rmdir(p.substr(0, p.rfind('/')).c_str());
    }
}

// A scheduling daemon's multicluster description: its own cluster first,
// marked local with its host and port, the members with theirs; it
// crosses a stream whole, and a received count above the most clusters a
// multicluster holds is refused before anything is sized from it.
TEST(Multicluster, TheDescriptionADaemonGivesCrossesAStream) {
    QwCluster c;
    EXPECT_TRUE(mc_describe("he", 9605, &c).clusters.empty());
    three_clusters(c);
    MClusterAnswer sent = mc_describe("he", 9610, &c);
    ASSERT_EQ(sent.clusters.size(), 3u);
    EXPECT_EQ(sent.gateway_version, MC_GATEWAY_VERSION);

    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::socketpair(ends), 0);
    QwStream out(ends[1]), in(ends[0]);
    out.encode();
    ASSERT_EQ(route_mcluster_answer(out, sent), 1);
    ASSERT_EQ(out.endofrecord(1), 1);
    in.decode();
    MClusterAnswer got;
    ASSERT_EQ(route_mcluster_answer(in, got), 1);
    ASSERT_EQ(got.clusters.size(), 3u);
    EXPECT_EQ(got.clusters[0].name, "east");
    EXPECT_EQ(got.clusters[0].local, 1);
    EXPECT_EQ(got.clusters[0].inbound_port, 9610);
    EXPECT_EQ(got.clusters[0].inbound_hosts, "he");
    EXPECT_EQ(got.clusters[1].name, "west");
    EXPECT_EQ(got.clusters[1].local, 0);
    EXPECT_EQ(got.clusters[1].inbound_port, 9605);
    EXPECT_EQ(got.clusters[1].inbound_hosts, "hw");
    EXPECT_EQ(got.clusters[2].name, "north");
    EXPECT_EQ(got.gateway_version, MC_GATEWAY_VERSION);
    ASSERT_EQ(in.skiprecord(), 1);

    // A count of a billion clusters, and nothing behind it.
    out.encode();
    int32_t huge = 1000000000;
    ASSERT_EQ(out.route(huge), 1);
    ASSERT_EQ(out.endofrecord(1), 1);
    in.decode();
    EXPECT_EQ(route_mcluster_answer(in, got), 0);
}
