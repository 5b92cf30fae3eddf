// A machine's rejection of a step, forgotten after the reject-defer
// interval: the record leaves the step's list (the machine may be used for
// the step again), an Idle step is marked for a new look and a cycle is
// asked for, and the record goes with the reference it held on the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/RecordMakers.h"
#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/RejectedStepMach.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"
#include "records_fixture.h"
#include "thread/Timer.h"
#include "../support/ManualClock.h"
#include "../support/TestRecordEnv.h"

namespace {

using qwtest::eventually;
using qwtest::ManualClock;

class RejectQueueTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        QwConfig::this_cluster->Max_CM_cycle_delay = 5;
        record_env().classpath.lock().p();
        cls_ = ClassRec::get(record_env().classpath, "small");
        record_env().classpath.lock().v();
        for (const char* name : {"rj-b", "rj-a"}) {
            auto* m = new cmMachine(record_env());
            m->init(string(name));
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        process_.rejectqueue.update_interval(0);
        process_.rejectqueue.wait_till_inactive();
        Timer::set_clock(nullptr);
        for (cmStep* s : mine_) s->rel_ref(nullptr);
        for (cmMachine* m : machines_) delete m;
        RecordsTest::TearDown();
    }
    cmStep* step(const std::string& id, int32_t state) {
        cmStep* s = make_step(nullptr, id);
        steps_.pop_back();
        s->get_ref(nullptr);
        mine_.push_back(s);
        s->class_rec = cls_;
        s->state = state;
        return s;
    }
    // A rejection as the step-rejected report files it.
    RejectedStepMach* reject(cmStep* s, cmMachine* m) {
        auto* r = new RejectedStepMach(s, m);
        EXPECT_EQ(process_.rejectqueue.enqueue(r), 1);
        s->sched().rejected_step_machs.insert_first(r);
        return r;
    }
    bool rejected_by(cmStep* s, RejectedStepMach* r) {
        UiLink<RejectedStepMach>* c = nullptr;
        UiList<RejectedStepMach>& rejected = s->sched().rejected_step_machs;
        for (RejectedStepMach* e = rejected.next(c); e; e = rejected.next(c)) {
            if (e == r) return true;
        }
        return false;
    }
    bool cycle_posted() {
        process_.dispatch_event.semaphore().p();
        const bool posted = process_.dispatch_event.posted() != 0;
        process_.dispatch_event.clear();
        process_.dispatch_event.semaphore().v();
        return posted;
    }
    // Waits until a process running on the queue's thread has finished.
    void settle() {
        lock_queues(process_, "test");
        unlock_queues(process_, "test");
    }

    static constexpr std::int64_t kStart = 1800000000;
    // Installed by the tests that need it; outlives the queue's timer.
    ManualClock clock_{kStart};
    cmState process_{record_env()};
    // The queue's own thread works for the state too (its steps, made by
    // hand, find their environment through the makers): the state's makers
    // are installed for the process, as the daemon installs its own; the
    // state takes them out when it goes.
    const bool installed_ = (RecordMakers::install(&process_.record_makers()), true);
    ClassRec* cls_ = nullptr;
    std::vector<cmStep*> mine_;
    std::vector<cmMachine*> machines_;
};

TEST_F(RejectQueueTest, RejectionsAreForgottenAfterTheDeferInterval) {
    const std::int64_t T = kStart;
    ManualClock& clock = clock_;
    Timer::set_clock(&clock);
    process_.rejectqueue.set_delay(5);
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);

    cmStep* s = step("rj.1.0", Step::IDLE);
    const int refs = s->display_ref();
    RejectedStepMach* by_b = reject(s, machines_[0]);
    EXPECT_EQ(by_b->time.tv_sec, T + 5);
    EXPECT_EQ(s->display_ref(), refs + 1);  // the record holds the step
    clock.advance_to(T + 2);
    RejectedStepMach* by_a = reject(s, machines_[1]);
    cls_->flags &= ~ClassRec::RESCAN;

    clock.advance_to(T + 4);
    EXPECT_FALSE(log.contains("Removing rejected_step_mach"));
    clock.advance_to(T + 5);
    ASSERT_TRUE(eventually([&] { return log.count("RejectQueue::process requests NEGOTIATOR CYCLE\n") == 1; }));
    settle();
    EXPECT_TRUE(log.contains("Removing rejected_step_mach from rejectqueue for Step rj.1.0 rejected by machine rj-b \n"));
    EXPECT_EQ(s->sched().rejected_step_machs.get_count(), 1);
    EXPECT_TRUE(rejected_by(s, by_a));
    EXPECT_TRUE(cls_->rescan_marked());
    EXPECT_GT(s->step_stamp, 0.0);
    EXPECT_TRUE(cycle_posted());
    EXPECT_EQ(s->display_ref(), refs + 1);  // by_b is gone, by_a remains

    clock.advance_to(T + 7);
    ASSERT_TRUE(eventually([&] { return log.count("RejectQueue::process requests NEGOTIATOR CYCLE\n") == 2; }));
    settle();
    EXPECT_EQ(s->sched().rejected_step_machs.get_count(), 0);
    EXPECT_EQ(s->display_ref(), refs);
    EXPECT_EQ(process_.rejectqueue.dequeue(by_a), 0);
}

TEST_F(RejectQueueTest, OnlyAnIdleStepIsLookedAtAgain) {
    struct Case {
        int32_t state;
        int32_t max_delay;
        bool rescan;
        bool posted;
    } cases[] = {
        {Step::IDLE, 5, true, true},
        {Step::IDLE, 0, true, false},
        {Step::RUNNING, 5, false, false},
        {Step::PENDING, 5, false, false},
    };
    process_.rejectqueue.set_delay(3600);  // never due by itself here
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Step::stateName(c.state)) + " delay " + std::to_string(c.max_delay));
        QwConfig::this_cluster->Max_CM_cycle_delay = c.max_delay;
        cmStep* s = step("rj.2." + std::to_string(n++), c.state);
        const int refs = s->display_ref();
        RejectedStepMach* r = reject(s, machines_[0]);
        // A record listed twice leaves the list altogether.
        s->sched().rejected_step_machs.insert_first(r);
        cls_->flags &= ~ClassRec::RESCAN;
        LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
        process_.rejectqueue.process(r);
        EXPECT_EQ(s->sched().rejected_step_machs.get_count(), 0);
        EXPECT_TRUE(log.contains("Removing rejected_step_mach from rejectqueue for Step " + std::string(s->id().chars())));
        EXPECT_EQ(cls_->rescan_marked(), c.rescan);
        EXPECT_EQ(log.contains("RejectQueue::process requests NEGOTIATOR CYCLE\n"), c.rescan);
        EXPECT_EQ(cycle_posted(), c.posted);
        EXPECT_EQ(s->display_ref(), refs);  // the record is gone
    }
}

TEST(RejectedStepMachOrder, TimeThenStepThenMachine) {
    auto* a = new cmMachine(record_env());
    auto* b = new cmMachine(record_env());
    a->init(string("ro-a"));
    b->init(string("ro-b"));
    auto* s1 = new cmStep;
    auto* s2 = new cmStep;
    s1->setId(string("ro.1.0"));
    s2->setId(string("ro.2.0"));
    s1->get_ref(nullptr);
    s2->get_ref(nullptr);
    struct Case {
        int t1;
        cmStep* st1;
        cmMachine* m1;
        int t2;
        cmStep* st2;
        cmMachine* m2;
        int order;
    } cases[] = {
        {10, s2, b, 11, s1, a, -1},  // the due second first
        {10, s2, a, 10, s1, a, 1},   // then the step identifier
        {10, s1, b, 10, s1, a, 1},   // then the machine name
        {10, s1, a, 10, s1, a, 0},
    };
    for (const Case& c : cases) {
        auto* x = new RejectedStepMach(c.st1, c.m1);
        auto* y = new RejectedStepMach(c.st2, c.m2);
        x->get_ref(nullptr);
        y->get_ref(nullptr);
        x->time.tv_sec = c.t1;
        y->time.tv_sec = c.t2;
        EXPECT_EQ(step_rejected_date_compare(x, y), c.order);
        EXPECT_EQ(step_rejected_date_compare(y, x), -c.order);
        x->rel_ref(nullptr);
        y->rel_ref(nullptr);
    }
    // The records let go of the steps they held.
    EXPECT_EQ(s1->display_ref(), 1);
    EXPECT_EQ(s2->display_ref(), 1);
    s1->rel_ref(nullptr);
    s2->rel_ref(nullptr);
    delete a;
    delete b;
}

}  // namespace
