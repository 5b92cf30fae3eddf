// Pending status updates: recorded on any thread, applied under the queue
// lock with fast-path steps first, each reference released once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "state/cmState.h"
#include "state/PendingUpdates.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "../support/TestRecordEnv.h"

namespace {

std::vector<std::pair<std::string, int>>* applied = nullptr;
bool queue_lock_held = false;
// The state each handler was given.
std::vector<cmState*> applied_in;

template <int Code>
void record(cmState& c, cmStep* s) {
    applied->emplace_back(s->id().chars(), Code);
    applied_in.push_back(&c);
    queue_lock_held = queues_held_by_this_thread();
}

class PendingUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        applied = &order_;
        applied_in.clear();
        set_status_update_handler(process_, 9, &record<9>);
        set_status_update_handler(process_, 10, &record<10>);
        set_status_update_handler(process_, 114, &record<114>);
    }
    void TearDown() override {
        for (cmStep* s : steps_) s->rel_ref(nullptr);
        applied = nullptr;
    }
    cmStep* step(const char* id, bool fast) {
        cmStep* s = new cmStep;
        s->setId(string(id));
        s->fast_path = fast;
        s->get_ref(nullptr);
        steps_.push_back(s);
        return s;
    }
    // Records an update with a reference of its own, as a report handler does.
    void report(cmStep* s, AllCommands code) {
        s->get_ref(nullptr);
        process_.pendingStatusUpdate(s, code);
    }

    cmState process_{record_env()};
    std::vector<std::pair<std::string, int>> order_;
    std::vector<cmStep*> steps_;
};

TEST_F(PendingUpdatesTest, FastPathUpdatesAreAppliedFirstEachGroupInArrivalOrder) {
    cmStep* a = step("a.1.0", false);
    cmStep* f = step("f.1.0", true);
    cmStep* b = step("b.1.0", false);
    report(a, 114);
    report(f, 114);
    report(a, 9);  // a second update for the same step keeps its own reference
    report(b, 10);
    report(f, 9);
    EXPECT_EQ(process_.pendingStatusUpdates(), 5);
    EXPECT_EQ(process_.cycle_requested.load(), 1);
    EXPECT_EQ(a->display_ref(), 3);

    process_.processPendingWork();
    const std::vector<std::pair<std::string, int>> want = {
        {"f.1.0", 114}, {"f.1.0", 9}, {"a.1.0", 114}, {"a.1.0", 9}, {"b.1.0", 10}};
    EXPECT_EQ(order_, want);
    EXPECT_EQ(applied_in, std::vector<cmState*>(5, &process_));
    EXPECT_TRUE(queue_lock_held);
    EXPECT_EQ(process_.pendingStatusUpdates(), 0);
    for (cmStep* s : {a, f, b}) EXPECT_EQ(s->display_ref(), 1) << s->id().chars();
}

TEST_F(PendingUpdatesTest, UnknownCodeIsLoggedAndItsReferenceReleased) {
    LogCapture log(D_ALWAYS);
    cmStep* a = step("u.1.0", false);
    report(a, 77);
    report(a, 10);
    EXPECT_EQ(process_.processPendingStatusUpdates(), 2);
    EXPECT_TRUE(log.contains("ERROR: This function does not process command 77 for step u.1.0\n"));
    EXPECT_EQ(order_.size(), 1u);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(set_status_update_handler(process_, 77, &record<9>), 0);
}

TEST_F(PendingUpdatesTest, UpdateRecordedWhileApplyingWaitsForTheNextCall) {
    static cmStep* late = nullptr;
    late = step("late.1.0", false);
    set_status_update_handler(process_, 9, [](cmState& c, cmStep* s) {
        record<9>(c, s);
        late->get_ref(nullptr);
        c.pendingStatusUpdate(late, 10);
    });
    report(step("first.1.0", false), 9);
    EXPECT_EQ(process_.processPendingStatusUpdates(), 1);
    EXPECT_EQ(order_.size(), 1u);
    EXPECT_EQ(process_.pendingStatusUpdates(), 1);
    EXPECT_EQ(process_.processPendingStatusUpdates(), 1);
    ASSERT_EQ(order_.size(), 2u);
    EXPECT_EQ(order_[1], std::make_pair(std::string("late.1.0"), 10));
}

TEST_F(PendingUpdatesTest, NothingPendingTakesNoQueueLockAndApplyingInsideTheLockIsSafe) {
    LogCapture log(D_LOCKING);
    process_.processPendingWork();
    EXPECT_FALSE(log.contains("Update Queues lock requested"));

    // A timed queue that holds "Update Queues" and taps with Max 0 applies
    // the work under its own hold instead of locking a second time.
    report(step("held.1.0", false), 10);
    lock_queues(process_, "test");
    process_.Max_CM_cycle_delay = 0;
    process_.tapNegotiatorThread();
    unlock_queues(process_, "test");
    EXPECT_EQ(order_.size(), 1u);
    EXPECT_EQ(process_.pendingStatusUpdates(), 0);
}

// Every way of asking for a cycle: a mark waits for the next tap, a tap
// posts while there is a cycle delay and applies the pending work here
// without one, a post needs a delay, a forced post does not; the line is
// logged whenever the caller names itself.
TEST_F(PendingUpdatesTest, CycleRequestsByTheirKind) {
    QwCluster* saved_cluster = QwConfig::this_cluster;
    QwConfig::this_cluster = nullptr;  // the state's own cycle delay decides
    struct Case {
        const char* what;
        CycleRequest how;
        const char* who;
        int32_t delay;
        bool posted;
        int mark_after;
        bool applied;
    };
    const Case cases[] = {
        {"a mark only", CycleRequest::mark, nullptr, 5, false, 1, false},
        {"a tap with a delay posts", CycleRequest::tap, nullptr, 5, true, 0, false},
        {"a tap without a delay applies the work", CycleRequest::tap, nullptr, 0, false, 0, true},
        {"a post with a delay", CycleRequest::post, "CaseA", 5, true, 0, false},
        {"no post without a delay", CycleRequest::post, "CaseB", 0, false, 0, false},
        {"a forced post without a delay", CycleRequest::force, "CaseC", 0, true, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        order_.clear();
        report(step(k.what, false), 10);
        process_.cycle_requested = 0;
        process_.Max_CM_cycle_delay = k.delay;
        LogCapture log(D_NEGOTIATE);
        process_.request_cycle(k.how, k.who);
        process_.dispatch_event.semaphore().p();
        const bool posted = process_.dispatch_event.posted() != 0;
        process_.dispatch_event.clear();
        process_.dispatch_event.semaphore().v();
        EXPECT_EQ(posted, k.posted);
        EXPECT_EQ(process_.cycle_requested.load(), k.mark_after);
        EXPECT_EQ(order_.size(), k.applied ? 1u : 0u);
        // A tap logs its own line besides the caller's.
        const int lines = (k.who ? 1 : 0) + (k.how == CycleRequest::tap ? 1 : 0);
        EXPECT_EQ(log.count(" requests NEGOTIATOR CYCLE\n"), lines);
        if (k.who) {
            EXPECT_TRUE(log.contains(std::string(k.who) + " requests NEGOTIATOR CYCLE\n"));
        }
        // What was not applied is applied now, so that every case starts clean.
        process_.processPendingWork();
    }
    QwConfig::this_cluster = saved_cluster;
}

}  // namespace
