// The requesters that wait for a step's checkpoint: an outcome settles
// every requester of that step and no other, a requester that hears
// nothing within its bound learns that no word came, and a stopping daemon
// wakes them all.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CkptRequests.h"
#include "cmd/JobControl.h"

TEST(CkptWaiters, AnOutcomeSettlesTheStepsRequestersAndABoundOrAStopEndsTheWait) {
    CkptWaiters w;
    auto a1 = w.add("h.1.0"), a2 = w.add("h.1.0"), b = w.add("h.2.0");
    EXPECT_EQ(w.waiting(), 3u);
    std::thread settle([&] { w.settle("h.1.0", CKPT_OUTCOME_FAILED, "it failed"); });
    w.wait(a1, std::chrono::seconds(60));
    w.wait(a2, std::chrono::seconds(60));
    settle.join();
    for (const auto& a : {a1, a2}) {
        EXPECT_TRUE(a->done);
        EXPECT_EQ(a->outcome, CKPT_OUTCOME_FAILED);
        EXPECT_EQ(a->message, "it failed");
    }
    EXPECT_FALSE(b->done);
    EXPECT_EQ(w.waiting(), 1u);
    // No word within the bound: the outcome is unknown, and the requester
    // is no longer waiting.
    w.wait(b, std::chrono::seconds(0));
    EXPECT_TRUE(b->done);
    EXPECT_EQ(b->outcome, CKPT_OUTCOME_UNKNOWN);
    EXPECT_EQ(w.waiting(), 0u);
    // A settle for a step nobody waits on changes nothing.
    w.settle("h.3.0", CKPT_OUTCOME_TAKEN, "");

    auto c = w.add("h.4.0");
    std::thread stop([&] { w.stop(); });
    w.wait(c, std::chrono::seconds(60));
    stop.join();
    EXPECT_EQ(c->outcome, CKPT_OUTCOME_UNKNOWN);
    // After a stop nobody waits any more.
    EXPECT_TRUE(w.add("h.5.0")->done);
    EXPECT_EQ(w.waiting(), 0u);
}
