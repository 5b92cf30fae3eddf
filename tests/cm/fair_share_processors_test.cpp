// The fair-share processor total that machines add to at their first
// update, and the processor seconds of one share that follow it.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <thread>
#include <vector>

#include "model/RecordEnv.h"
#include "fairshare/cmFairShare.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

namespace {

// Gives each test a zeroed processor total and share in the shared record environment, and makes
// its own cluster_ the current one. A test sets the total shares and the interval there, calls
// cmFairShare::addProcessors, then reads the results from the environment and the log. TearDown
// puts back the fair-share switch and the cluster pointer, which would otherwise point into a
// destroyed fixture.
class FairShareProcessorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cluster_ = QwConfig::this_cluster;
        QwConfig::this_cluster = &cluster_;
        RecordEnv& env = record_env();
        saved_on_ = env.fair_share_on;
        env.number_of_processors = 0;
        env.cpu_per_share = 0.0;
    }
    void TearDown() override {
        RecordEnv& env = record_env();
        env.fair_share_on = saved_on_;
        env.number_of_processors = 0;
        env.cpu_per_share = 0.0;
        QwConfig::this_cluster = saved_cluster_;
    }

    QwCluster cluster_;
    QwCluster* saved_cluster_ = nullptr;
    bool saved_on_ = false;
};

// The name the log line carries when the caller passes nullptr; otherwise the caller's own text
// stands there.
const char* const kFn = "static void cmFairShare::addProcessors(int, const String&, const char*)";

// The steps build on one another: 4 processors give 6 x 4 x 1200 / 100 = 288, and the next 4 make
// the total 8 and the share 576. A machine with 0 processors still logs its total line, from 8 to
// 8.
TEST_F(FairShareProcessorsTest, TotalAndShareFollowEveryMachine) {
    RecordEnv& env = record_env();
    env.fair_share_on = true;
    cluster_.fair_share_total_shares = 100;
    cluster_.fair_share_interval = 6;
    struct Step {
        int n;
        const char* machine;
        int total;
        double share;        // 6 h x total x 1200 / 100 shares
        bool share_logged;   // only a change of the share is logged
    } steps[] = {
        {4, "a", 4, 288.0, true},
        {4, "b", 8, 576.0, true},
        {0, "c", 8, 576.0, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.machine);
        LogCapture log(D_FAIRSHARE);
        cmFairShare::addProcessors(record_env(), s.n, string(s.machine), "int cmMachine::startdInfo(QwStream&)");
        EXPECT_EQ(env.number_of_processors.load(), s.total);
        EXPECT_DOUBLE_EQ(env.cpu_per_share.load(), s.share);
        EXPECT_EQ(log.count("FAIRSHARE: int cmMachine::startdInfo(QwStream&): number_of_processors has been changed from " +
                            std::to_string(s.total - s.n) + " to " + std::to_string(s.total) + "; Machine " +
                            s.machine + " has " + std::to_string(s.n) + " processors.\n"),
                  1)
            << log.text();
        EXPECT_EQ(log.count("cpu_per_share has changed from"), s.share_logged ? 1 : 0) << log.text();
    }
}

// The total grows even while fair share is off, so the 16 processors added then still count later:
// 16 + 2 = 18. With 0 total shares there is nothing to divide by, and the share becomes DBL_MAX.
TEST_F(FairShareProcessorsTest, OffCountsSilentlyAndNoSharesMakeTheLargestShare) {
    RecordEnv& env = record_env();
    {
        env.fair_share_on = false;
        LogCapture log(D_FAIRSHARE);
        cmFairShare::addProcessors(record_env(), 16, string("quiet"), nullptr);
        EXPECT_EQ(env.number_of_processors.load(), 16);
        EXPECT_EQ(env.cpu_per_share.load(), 0.0) << "the share is not touched while fair share is off";
        EXPECT_EQ(log.text(), "");
    }
    {
        env.fair_share_on = true;
        cluster_.fair_share_total_shares = 0;
        LogCapture log(D_FAIRSHARE);
        cmFairShare::addProcessors(record_env(), 2, string("noshares"), nullptr);
        EXPECT_EQ(env.number_of_processors.load(), 18);
        EXPECT_EQ(env.cpu_per_share.load(), DBL_MAX);
        EXPECT_TRUE(log.contains(std::string("FAIRSHARE: ") + kFn + ": number_of_processors has been changed from 16 to 18"))
            << log.text();
    }
}

// Machines' first updates run on their own queue threads at once.
TEST_F(FairShareProcessorsTest, MachinesAddedTogetherAreAllCounted) {
    record_env().fair_share_on = true;
    cluster_.fair_share_total_shares = 10;
    cluster_.fair_share_interval = 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                cmFairShare::addProcessors(record_env(), 2, string(std::to_string(t).c_str()), nullptr);
        });
    for (std::thread& t : threads) t.join();
    // 8 threads x 50 calls x 2 processors; a lost addition would leave less. The share must belong
    // to the final total too: 800 x 1200 / 10 = 96000, which fails if a thread stores a share of
    // an earlier total last.
    EXPECT_EQ(record_env().number_of_processors.load(), 800);
    EXPECT_DOUBLE_EQ(record_env().cpu_per_share.load(), 1.0 * 800 * 1200 / 10);
}

}  // namespace
