// Members of the common library's records that the node daemon relies on:
// a run class's starter users, the adapter window ids, and the performance
// and checkpoint parameter bases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/PerfData.h"
#include "model/QwWindowIds.h"
#include "model/RequestParms.h"
#include "model/Runpolicy.h"
#include "stream/NetStream.h"

namespace {

std::vector<std::string> users(const QwRunclass& rc) {
    std::vector<std::string> out;
    for (int i = 0; i < rc.starter_users.size(); ++i) out.push_back(rc.starter_users[i].chars());
    return out;
}

TEST(RunClassStarters, LeavingStepRemovesItsFirstEntryAndLowersTheCount) {
    struct Case {
        const char* what;
        std::vector<const char*> before;
        const char* leaving;
        int n;
        std::vector<std::string> after;
        int in_use_after;
    } cases[] = {
        {"listed once", {"a.1.0", "b.1.0", "c.1.0"}, "b.1.0", 2, {"a.1.0", "c.1.0"}, 3},
        {"not listed", {"a.1.0"}, "z.1.0", 1, {"a.1.0"}, 4},
        {"listed twice", {"a.1.0", "b.1.0", "a.1.0"}, "a.1.0", 1, {"b.1.0", "a.1.0"}, 4},
        {"last entry", {"a.1.0"}, "a.1.0", 5, {}, 0},
    };
    for (const Case& c : cases) {
        QwRunclass rc("small", 8);
        rc.starter_inuse = 5;
        for (const char* u : c.before) rc.starter_users.insert(string(u));
        rc.decr_starter_inuse(c.n, string(c.leaving));
        EXPECT_EQ(users(rc), c.after) << c.what;
        EXPECT_EQ(rc.starter_inuse, c.in_use_after) << c.what;
    }
}

TEST(AdapterWindowIds, CopyReplacesTheCallersList) {
    QwWindowIds ids;
    SimpleVector<int> set(0, 5);
    set.insert(3);
    set.insert(7);
    ids.setAvailableWidList(set);
    SimpleVector<int> out(0, 5);
    out.insert(99);
    out.insert(98);
    out.insert(97);
    ids.getAvailableWidList(out);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 7);
}

TEST(RecordBases, PerformanceBaseWritesNothingAndCheckpointCode) {
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    PerfData base;
    ends[0]->encode();
    EXPECT_EQ(base.encode(*ends[0]), 1);
    EXPECT_TRUE(ends[0]->endofrecord(1));
    ends[1]->decode();
    int word = 0;
    EXPECT_FALSE(ends[1]->route(word)) << "nothing was written";
    EXPECT_EQ(base.fetch(QW_PerfConnections), nullptr);
    delete ends[0];
    delete ends[1];

    CkptParms ckpt;
    EXPECT_EQ(ckpt.sub_type(), 83);
}

}  // namespace
