// A step's way through the queues over time: a deferred step released when
// its date comes, a step terminated twice, an active step without machines.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class QueueLifecycleTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("ql-schedd");
        take_class();
    }
    void TearDown() override {
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }
    cmStep* step(const std::string& id) {
        cmStep* s = held_step(id, "small", "g1");
        mine_.push_back(s);
        give_records(s, record_env().do_get_user("alice"), record_env().do_get_group("g1"));
        return s;
    }
    // Enters the step in the indexes the intake puts it in.
    void enter(cmStep* s) {
        string key = s->id();
        process_.global_steppath.enqueue(s, &key);
        schedd_->schedd_steppath.enqueue(s, s);
        ++s->user_rec->total;
        ++s->group_rec->total;
    }

};

TEST_F(QueueLifecycleTest, DeferredStepIsReleasedIdleAndQueuedWhenItsDateComes) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    cmStep* s = step("ql.1.0");
    // A user and group of its own, counted as the intake counts the steps it
    // enters: the release files the step in their class queues.
    s->user_rec = record_env().do_get_user("ql-deferred");
    s->group_rec = record_env().do_get_group("ql-deferred");
    s->uclass_rec = s->user_rec->get_uclass(cls_);
    s->gclass_rec = s->group_rec->get_gclass(cls_);
    ++s->user_rec->total;
    ++s->group_rec->total;
    s->stepVars()->startdate = static_cast<int32_t>(std::time(nullptr)) + 3600;
    process_.enqueue_step(s);
    ASSERT_EQ(s->state, Step::DEFERRED);
    EXPECT_TRUE(log.contains("Step ql.1.0 enqueued DEFERRED,start time"));
    // The user code holds a deferred step in the not-queued queues.
    s->uclass_rec->notqueued.insert(s);
    s->gclass_rec->notqueued.insert(s);
    s->_flags |= 0x20;

    // The date has come (a date still ahead would file it deferred again).
    s->stepVars()->startdate = static_cast<int32_t>(std::time(nullptr)) - 1;
    process_.deferredqueue.process(s);
    EXPECT_EQ(s->state, Step::IDLE);
    EXPECT_EQ(s->_flags & 0xe0, 0);
    EXPECT_FALSE(s->uclass_rec->notqueued.contains(s));
    EXPECT_TRUE(cls_->class_queue.contains(s));
    EXPECT_EQ(process_.globalwaitpath.count(), 1);
    EXPECT_TRUE(log.contains("Released step ql.1.0\n"));
    EXPECT_TRUE(log.contains("DeferredQueue:process requests NEGOTIATOR CYCLE\n"));

    // A second expiry of the same step finds it gone and only asks for a cycle.
    log.clear();
    process_.deferredqueue.process(s);
    EXPECT_FALSE(log.contains("Released step"));
    EXPECT_TRUE(log.contains("DeferredQueue:process requests NEGOTIATOR CYCLE\n"));

    process_.dequeue_step(s);
    s->uclass_rec->queue.remove(s);
    s->gclass_rec->queue.remove(s);
}

TEST_F(QueueLifecycleTest, TerminatedStepFiledAgainLeavesEveryCountAlone) {
    LogCapture log(D_ALWAYS);
    cmStep* s = step("ql.2.0");
    enter(s);
    const int total = s->user_rec->total;
    s->state = Step::TERMINATED;
    process_.enqueue_step(s);
    EXPECT_EQ(process_.global_steppath.count(), 0);
    EXPECT_EQ(schedd_->schedd_steppath.count(), 0);
    EXPECT_EQ(s->user_rec->total, total - 1);

    // What the inactive-job queue does for a step that is Terminated already.
    process_.dequeue_step(s);
    process_.enqueue_step(s);
    EXPECT_TRUE(log.contains("Step ql.2.0 already terminated.\n"));
    EXPECT_EQ(s->user_rec->total, total - 1);
    EXPECT_EQ(s->display_ref(), 1);
}

TEST_F(QueueLifecycleTest, ActiveStepWithoutMachinesIsDiscardedAsTerminated) {
    for (int32_t state : {Step::PENDING, Step::RUNNING, Step::PREEMPT_PENDING}) {
        SCOPED_TRACE(Step::stateName(state));
        LogCapture log(D_ALWAYS);
        cmStep* s = step("ql.3." + std::to_string(state));
        enter(s);
        s->state = state;
        const int pending = process_.userpreemptedpath.count();
        process_.enqueue_step(s);
        EXPECT_EQ(s->state, Step::TERMINATED);
        EXPECT_TRUE(log.contains(">>>> No machines assigned to pending or running step " +
                                 std::string(s->id().chars()) + "; step discarded\n"));
        EXPECT_EQ(process_.global_steppath.count(), 0);
        EXPECT_EQ(process_.userpreemptedpath.count(), pending);
        EXPECT_NE(s->last_queued_state, Step::TERMINATED);
    }
}

}  // namespace
