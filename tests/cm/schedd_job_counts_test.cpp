// A machine query answers with the steps of each scheduling daemon by
// state.  The counts are kept as steps are filed on and leave the daemon's
// step index and as they change state; they must always say what a walk of
// the index says.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "records_fixture.h"
#include "state/UserQueues.h"
#include "state/cmState.h"
#include "thread/LockTrace.h"
#include "../support/TestRecordEnv.h"

namespace {

// The counts as a walk of the index finds them.
ScheddJobCounts walked(cmMachine* m) {
    ScheddJobCounts c;
    SimpleVector<BT_Path::PList> path(0, 5);
    m->schedd_steppath.scan(
        path, [](cmStep* s, void* a, void*) { static_cast<ScheddJobCounts*>(a)->add(s->state); }, &c, nullptr);
    return c;
}

std::string text(const ScheddJobCounts& c) {
    return "running=" + std::to_string(c.running) + " pending=" + std::to_string(c.pending) +
           " starting=" + std::to_string(c.starting) + " idle=" + std::to_string(c.idle) +
           " unexpanded=" + std::to_string(c.unexpanded) + " held=" + std::to_string(c.held) +
           " removed=" + std::to_string(c.removed) + " remove_pending=" + std::to_string(c.removed_pending) +
           " completed=" + std::to_string(c.completed) + " total=" + std::to_string(c.total);
}

class ScheddJobCountsTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = new cmMachine(record_env());
        schedd_->init(string("counts-schedd"));
        schedd_->get_ref("test");
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
    }
    void TearDown() override {
        lock_queues(process_, "ScheddJobCountsTest");
        for (cmStep* s : queued_) {
            s->contextLock();
            process_.dequeue_step(s);
            s->contextUnLock();
            string key = s->id();
            process_.global_steppath.dequeue(&key);
        }
        for (cmStep* s : filed_)
            if (schedd_->schedd_steppath.dequeue(s)) schedd_->schedd_step_left(s);
        unlock_queues(process_, "ScheddJobCountsTest");
        for (cmStep* s : filed_) s->rel_ref(nullptr);  // the step lets go of its daemon's machine
        schedd_->rel_ref("test");
        RecordsTest::TearDown();
    }

    // A step of the daemon entered in its step index as the queues enter
    // it; the test holds it and it holds its daemon's machine.
    cmStep* enter(const std::string& id, int32_t state) {
        cmStep* s = held_step(id, "small", "g1");
        s->state = state;
        s->schedd_machine = schedd_;
        schedd_->get_ref(nullptr);
        EXPECT_EQ(schedd_->schedd_steppath.enqueue(s, s), 1);
        schedd_->schedd_step_entered(s);
        filed_.push_back(s);
        return s;
    }

    // A step of the daemon filed on the queues as the intake files it.
    cmStep* file(const std::string& id, int32_t state) {
        cmStep* s = held_step(id, "small", "g1");
        s->state = state;
        s->sequence_number = static_cast<unsigned int>(filed_.size() + 1);  // the queues' order
        s->schedd_machine = schedd_;
        schedd_->get_ref(nullptr);
        s->class_rec = cls_;
        // A user of the test's own: the user records outlive the test.
        const std::string user = std::string("counts-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        s->user_rec = record_env().do_get_user(user.c_str());
        s->group_rec = record_env().do_get_group("g1");
        s->uclass_rec = s->user_rec->get_uclass(cls_);
        s->gclass_rec = s->group_rec->get_gclass(cls_);
        ++s->user_rec->total;
        ++s->group_rec->total;
        string key = s->id();
        EXPECT_EQ(process_.global_steppath.enqueue(s, &key), 1);
        lock_queues(process_, "ScheddJobCountsTest");
        add_step_queue(process_, s);
        unlock_queues(process_, "ScheddJobCountsTest");
        filed_.push_back(s);
        queued_.push_back(s);
        return s;
    }

    cmState process_{record_env()};
    cmMachine* schedd_ = nullptr;
    ClassRec* cls_ = nullptr;
    std::vector<cmStep*> filed_;   // in the step index, held by the test
    std::vector<cmStep*> queued_;  // also on the queues
};

// Filed steps, state changes of every kind (each state a machine query
// names, one it counts in the total only, and an out-of-range value), and
// the steps that leave the index: the counts follow the index throughout.
TEST_F(ScheddJobCountsTest, CountsFollowTheIndexAsStepsComeChangeAndGo) {
    cmStep* a = enter("counts.1.0", Step::IDLE);
    cmStep* b = enter("counts.1.1", Step::HOLD);
    cmStep* c = enter("counts.1.2", Step::IDLE);
    EXPECT_EQ(text(schedd_->scheddJobCounts()), text(walked(schedd_)));
    EXPECT_EQ(schedd_->scheddJobCounts().total, 3);

    const int32_t path[] = {Step::PENDING,   Step::STARTING,      Step::RUNNING,   Step::VACATE_PENDING,
                            Step::DEFERRED,  Step::NOTQUEUED,     Step::UNEXPANDED, Step::REMOVE_PENDING,
                            Step::REMOVED,   Step::COMPLETED,     Step::REJECTED,  Step::PREEMPTED,
                            Step::RESUME_PENDING, 99,             -3,              Step::IDLE};
    for (int32_t to : path) {
        SCOPED_TRACE(to);
        change_step_state(a, to);
        b->change_state(to == Step::IDLE ? Step::RUNNING : Step::HOLD);
        EXPECT_EQ(text(schedd_->scheddJobCounts()), text(walked(schedd_)));
    }

    // A step that left the index is no longer counted, whatever becomes of
    // it afterwards; a step never filed on the daemon is never counted.
    ASSERT_TRUE(schedd_->schedd_steppath.dequeue(c));
    schedd_->schedd_step_left(c);
    c->change_state(Step::RUNNING);
    cmStep* loose = held_step("counts.2.0", "small", "g1");
    loose->schedd_machine = schedd_;
    loose->change_state(Step::RUNNING);
    loose->schedd_machine = nullptr;
    loose->rel_ref(nullptr);
    EXPECT_EQ(text(schedd_->scheddJobCounts()), text(walked(schedd_)));
    EXPECT_EQ(schedd_->scheddJobCounts().total, 2);
}

// The queues count a step they file on its daemon and stop counting it
// when it ends and leaves the daemon's index.
TEST_F(ScheddJobCountsTest, TheQueuesCountWhatTheyFileAndForgetWhatEnds) {
    file("counts.q.0", Step::IDLE);
    cmStep* ends = file("counts.q.1", Step::IDLE);
    file("counts.q.2", Step::IDLE);
    ScheddJobCounts c = schedd_->scheddJobCounts();
    EXPECT_EQ(c.idle, 3);
    EXPECT_EQ(c.total, 3);

    lock_queues(process_, "ScheddJobCountsTest");
    ends->contextLock();
    process_.dequeue_step(ends);
    ends->change_state(Step::REMOVED);
    EXPECT_EQ(schedd_->scheddJobCounts().removed, 1) << "still in the index, now removed";
    ends->change_state(Step::TERMINATED);
    process_.enqueue_step(ends);
    ends->contextUnLock();
    unlock_queues(process_, "ScheddJobCountsTest");
    queued_.erase(std::find(queued_.begin(), queued_.end(), ends));

    c = schedd_->scheddJobCounts();
    EXPECT_EQ(text(c), text(walked(schedd_)));
    EXPECT_EQ(c.idle, 2);
    EXPECT_EQ(c.total, 2);
}

// Steps changing state on several threads while queries read the counts:
// once the threads are done the counts are the walk's.
TEST_F(ScheddJobCountsTest, ChangesOnSeveralThreadsLeaveTheCountsRight) {
    std::vector<cmStep*> steps;
    for (int i = 0; i < 16; ++i) steps.push_back(enter("counts.t." + std::to_string(i), Step::IDLE));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const int32_t cycle[] = {Step::PENDING, Step::STARTING, Step::RUNNING, Step::COMPLETED, Step::IDLE};
            for (int round = 0; round < 200; ++round)
                for (int i = t; i < 16; i += 4) {
                    steps[i]->contextLock();
                    steps[i]->change_state(cycle[(round + i) % 5]);
                    steps[i]->contextUnLock();
                }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 500; ++i) {
            const ScheddJobCounts c = schedd_->scheddJobCounts();
            ASSERT_GE(c.running, 0);
            ASSERT_GE(c.idle, 0);
        }
    });
    for (std::thread& t : threads) t.join();
    reader.join();
    EXPECT_EQ(text(schedd_->scheddJobCounts()), text(walked(schedd_)));
    EXPECT_EQ(schedd_->scheddJobCounts().total, 16);
}

}  // namespace
