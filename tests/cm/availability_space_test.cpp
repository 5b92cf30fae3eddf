// The availability space's positioning, probe and bisection, on containers
// that record what is asked of them and a placement whose answer the test
// scripts: no below a given index, yes from it on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sched/AvailabilitySpace.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/ResourceContainers.h"
#include "model/cmReservation.h"
#include "state/cmState.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

namespace {

std::vector<std::string> calls;

class Recording : public ResourceUpdatingContainer {
public:
    Recording(int i, long end) : index(i), end(end) {}
    long getExpectedEndTime() override { return end; }
    void increaseVirtualResources() override { calls.push_back("+" + std::to_string(index)); }
    void decreaseVirtualResources() override { calls.push_back("-" + std::to_string(index)); }
    string name() override { return string("recording"); }
    int type() override { return 1; }
    void dprintfMe() override {}
    int index;
    long end;
};

class ScriptedSpace : public ClusterAvailabilitySpace {
public:
    ScriptedSpace(int n, int fits_from, Hard* scheduler = nullptr)
        : ClusterAvailabilitySpace(nullptr, scheduler), n_(n), fits_from_(fits_from) {}
    ~ScriptedSpace() override {
        if (!containers) return;
        for (ResourceUpdatingContainer* c : *containers) delete c;
        delete containers;
    }
    void retrieveResourceContainers() override {
        containers = new std::vector<ResourceUpdatingContainer*>;
        for (int i = 0; i < n_; ++i) containers->push_back(new Recording(i, 100 * (i + 1)));
        containerCount = n_;
        isEmpty = n_ == 0;
    }
    std::vector<int> placed;

protected:
    Accumulator* place() override {
        placed.push_back(currentIndex);
        return currentIndex >= fits_from_ ? new Accumulator(1) : nullptr;
    }

private:
    int n_;
    int fits_from_;
};

class AvailabilitySpaceTest : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    static std::vector<std::string> v(std::initializer_list<const char*> l) {
        return std::vector<std::string>(l.begin(), l.end());
    }
};

TEST_F(AvailabilitySpaceTest, PositioningMovesOnlyTheContainersBetween) {
    ScriptedSpace space(8, 100);
    space.initialize();
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(2, &space));
    calls.clear();
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(6, &space));
    EXPECT_EQ(calls, v({"+3", "+4", "+5", "+6"}));
    calls.clear();
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(2, &space));
    EXPECT_EQ(calls, v({"-3", "-4", "-5", "-6"}));
    calls.clear();
    {
        LogCapture log(D_NEGOTIATE);
        space.setCurrentIndex(ClusterAvailabilitySpaceIter(2, &space));
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(log.contains("BF PR: cas::setCurrentIndex(thisIndex=2, lastIndex=2)"));
    }
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(4, &space));
    calls.clear();
    space.reset();
    EXPECT_EQ(calls, v({"-0", "-1", "-2", "-3", "-4"}));
    EXPECT_EQ(space.currentIndex, -1);
}

// The bisection probes the middle of what is left and keeps the lowest
// index that fitted with its placement; probing that index again does not
// run the placement, and a later fit at a higher index is thrown away.
TEST_F(AvailabilitySpaceTest, LowerBoundSearchFindsTheFirstFit) {
    ScriptedSpace space(8, 5);
    space.initialize();
    ClusterAvailabilitySpaceIter r = availability_lower_bound(space.begin(), space.end());
    EXPECT_EQ(r.index, 5);
    EXPECT_EQ(space.placed, (std::vector<int>{4, 6, 5}));
    EXPECT_EQ(space.bestIndex, 5);
    EXPECT_EQ(space.bestEndTime, 600);
    Accumulator* best = space.bestSolution;
    ASSERT_NE(best, nullptr);

    EXPECT_EQ(*ClusterAvailabilitySpaceIter(5, &space), 1);
    EXPECT_EQ(space.placed.size(), 3u);
    EXPECT_EQ(space.lastProbedIndex, 5);
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(7, &space), 1);
    EXPECT_EQ(space.bestIndex, 5);
    EXPECT_EQ(space.bestSolution, best);
    EXPECT_EQ(space.lastProbedIndex, 7);
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(5, &space), 1);
    EXPECT_EQ(space.lastProbedIndex, 7);
}

TEST_F(AvailabilitySpaceTest, NoFitAndEmptySpaceGiveTheLastIterator) {
    ScriptedSpace none(4, 100);
    none.initialize();
    EXPECT_EQ(availability_lower_bound(none.begin(), none.end()).index, 4);
    EXPECT_EQ(none.bestSolution, nullptr);

    calls.clear();
    ScriptedSpace empty(0, 0);
    empty.initialize();
    EXPECT_EQ(availability_lower_bound(empty.begin(), empty.end()).index, 0);
    empty.setCurrentIndex(ClusterAvailabilitySpaceIter(3, &empty));
    EXPECT_EQ(empty.solutionExistsAtCurrentIndex(), 0);
    EXPECT_TRUE(empty.placed.empty());
    EXPECT_TRUE(calls.empty());
}

// While a fast-path step waits to be served the probe answers no without
// running the placement.
TEST_F(AvailabilitySpaceTest, FastPathArrivalStopsTheProbe) {
    cmState state{record_env()};
    state.fastpath_arrived = true;
    // The space asks the state its scheduler places for.
    Hard hard(&state);
    ScriptedSpace space(4, 0, &hard);
    space.initialize();
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(2, &space), 0);
    EXPECT_TRUE(space.placed.empty());
    EXPECT_TRUE(log.contains("interrupted in location 3 part II"));
    state.fastpath_interrupts_allowed = false;
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(2, &space), 1);
}

// The first index whose end plus the duration passes the limit.
TEST_F(AvailabilitySpaceTest, NextInterference) {
    struct Case {
        int from;
        long duration, limit;
        int expect;
    } cases[] = {
        {0, 50, 250, 2},  // 200 + 50 is not later than 250
        {0, 50, 249, 1},
        {0, 50, 149, 0},
        {1, 50, 1000, 3}, // none: the container count
        {3, 0, 0, 3},
    };
    ScriptedSpace space(3, 0);
    space.initialize();
    for (const Case& c : cases) {
        ClusterAvailabilitySpaceIter it =
            space.nextInterference(ClusterAvailabilitySpaceIter(c.from, &space), c.duration, c.limit);
        EXPECT_EQ(it.index, c.expect) << c.from << " " << c.duration << " " << c.limit;
        EXPECT_EQ(it.space, &space);
    }
}

// A list container's dump is its members' lines and nothing of its own;
// it owns its members (a leak or a second delete shows under the
// sanitizers).
TEST_F(AvailabilitySpaceTest, ListContainerDumpsAndOwnsItsMembers) {
    cmReservation a{record_env()}, b{record_env()}, c{record_env()};
    a.reservation_id = string("ra");
    b.reservation_id = string("rb");
    c.reservation_id = string("rc");
    auto* list = new ResourceUpdatingContainerList(500);
    for (cmReservation* r : {&a, &b, &c}) list->members.push_back(new ResourceUpdatingCMReservationContainer(r, 500));
    LogCapture log(D_NEGOTIATE);
    list->dprintfMe();
    EXPECT_EQ(log.count("\n"), 3) << log.text();
    EXPECT_EQ(log.count("BF PR: end time of r"), 3);
    EXPECT_EQ(log.count(" (res) is at 500"), 3);
    delete list;
}

}  // namespace
