// The verification of a scheduling daemon's steps after it came back: the
// steps its job list confirmed keep their state, the others are terminated
// and leave every index, and the exchange's mark on the machine is cleared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "sched/Hard.h"
#include "state/UserQueues.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "log/LogCapture.h"
#include "queued_steps_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

class VerifyStepsTest : public QueuedStepsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        schedd_ = held_machine("vs-schedd");
        schedd_->set_flag(cmMachine::SCHEDD_UP);
        // The queue code files a step on its user's queues through this.
        take_class();
        user_ = record_env().do_get_user("vs-user");
        group_ = record_env().do_get_group("g1");
    }
    void TearDown() override {
        release_mine("VerifyStepsTest::TearDown");
        delete process_.scheduler;
        process_.scheduler = nullptr;
        RecordsTest::TearDown();
        schedd_->rel_ref(nullptr);
    }

    // A step of the scheduling daemon, entered as the intake enters it: in
    // the step index, the daemon's step index and the queues of its state.
    cmStep* entered(const std::string& id, int32_t library_flags = 0) {
        cmStep* s = with_records(id);
        s->_flags = library_flags;
        s->sequence_number = static_cast<unsigned int>(mine_.size());
        file_step(s, "VerifyStepsTest::entered");
        return s;
    }

    // What the reset of the scheduling daemon does before it asks for the
    // whole job list.
    void exchange_starts() {
        schedd_->set_flag(cmMachine::SEND_ALL_ACTIVE);
        schedd_->schedd_steppath.scan(&cmMachine::set_verify_on, nullptr, nullptr);
    }
    // The daemon's list names the step: the known copy is reconciled with it.
    void reported(cmStep* known) {
        cmStep received;
        received.setId(known->id());
        received.state = known->state == Step::HOLD ? Step::IDLE : known->state;
        lock_queues(process_, "VerifyStepsTest::reported");
        update_step_queue(process_, known, &received);
        unlock_queues(process_, "VerifyStepsTest::reported");
    }
    void verify() {
        lock_queues(process_, "VerifyStepsTest::verify");
        schedd_->verify_steps(process_);
        unlock_queues(process_, "VerifyStepsTest::verify");
    }

    bool in_step_index(cmStep* s) {
        string key = s->id();
        cmStep* found = process_.global_steppath.find(&key);
        if (found) found->rel_ref(nullptr);
        return found == s;
    }
    bool in_schedd_index(cmStep* s) {
        cmStep* found = schedd_->schedd_steppath.find(s);
        if (found) found->rel_ref(nullptr);
        return found == s;
    }
    bool waiting(cmStep* s) {
        cmStep* found = process_.globalwaitpath.find(s);
        if (found) found->rel_ref(nullptr);
        return found == s && cls_->class_queue.contains(s);
    }
    // Lines of the log that hold both texts.
    static int lines_with(const LogCapture& log, const std::string& a, const std::string& b) {
        const std::string text = log.text();
        int n = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
            start = end + 1;
        }
        return n;
    }
    static std::string terminated_line(cmStep* s) {
        return std::string("QW: Step ") + s->id().chars() + ": state change ";
    }
};

TEST_F(VerifyStepsTest, UnreportedStepsAreTerminatedAndReportedOnesKeepTheirState) {
    struct Row {
        const char* id;
        int32_t library_flags;  // 0x2: a user hold
        int32_t filed_state;
        bool reported;
    };
    const Row rows[] = {
        {"vs1.1.0", 0, Step::IDLE, true},
        {"vs1.2.0", 0, Step::IDLE, false},
        {"vs1.3.0", 0x2, Step::HOLD, true},
        {"vs1.4.0", 0x2, Step::HOLD, false},
    };
    std::vector<cmStep*> steps;
    for (const Row& r : rows) {
        steps.push_back(entered(r.id, r.library_flags));
        ASSERT_EQ(steps.back()->state, r.filed_state) << r.id;
    }
    exchange_starts();
    for (size_t i = 0; i < steps.size(); ++i)
        if (rows[i].reported) reported(steps[i]);

    LogCapture log(D_ALWAYS);
    verify();

    EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        SCOPED_TRACE(rows[i].id);
        if (rows[i].reported) {
            EXPECT_EQ(s->state, rows[i].filed_state);
            EXPECT_TRUE(in_step_index(s));
            EXPECT_TRUE(in_schedd_index(s));
            EXPECT_EQ(log.count(terminated_line(s)), 0);
        } else {
            EXPECT_EQ(s->state, Step::TERMINATED);
            EXPECT_EQ(s->scheddState, Step::TERMINATED);
            EXPECT_FALSE(in_step_index(s));
            EXPECT_FALSE(in_schedd_index(s));
            EXPECT_FALSE(cls_->class_queue.contains(s));
            EXPECT_FALSE(process_.holdpath.contains(s));
            EXPECT_FALSE(s->uclass_rec->queue.contains(s) || s->uclass_rec->notqueued.contains(s));
            EXPECT_FALSE(s->gclass_rec->queue.contains(s) || s->gclass_rec->notqueued.contains(s));
            EXPECT_EQ(lines_with(log, terminated_line(s), "->Terminated(new)"), 1);
        }
    }
    // The reported idle step is still where the scheduler looks for work.
    EXPECT_TRUE(waiting(steps[0]));
    EXPECT_TRUE(process_.holdpath.contains(steps[2]));
    // One termination line per unreported step.
    EXPECT_EQ(log.count("->Terminated(new)"), 2);
}

TEST_F(VerifyStepsTest, MarkedStepAlreadyTerminatedIsFiledAgainWithoutASecondStateChange) {
    cmStep* s = entered("vs2.1.0");
    // Terminated but not yet out of the indexes, as a step is while its
    // filing is still to come.
    lock_queues(process_, "test");
    s->contextLock();
    process_.dequeue_step(s);
    s->state = Step::TERMINATED;
    s->contextUnLock();
    unlock_queues(process_, "test");
    exchange_starts();
    ASSERT_TRUE(s->step_flags & cmStep::SF_VERIFY);

    LogCapture log(D_ALWAYS);
    verify();
    EXPECT_EQ(log.count(terminated_line(s)), 0);
    EXPECT_EQ(s->state, Step::TERMINATED);
    EXPECT_FALSE(in_step_index(s));
    EXPECT_FALSE(in_schedd_index(s));
    EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
}

TEST_F(VerifyStepsTest, WithoutMarkedStepsOnlyTheExchangeMarkIsCleared) {
    cmStep* a = entered("vs3.1.0");
    cmStep* b = entered("vs3.2.0", 0x2);
    exchange_starts();
    reported(a);
    reported(b);
    const int waiting_before = process_.globalwaitpath.count();
    const int held_before = process_.holdpath.count();

    LogCapture log(D_ALWAYS);
    verify();
    EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
    EXPECT_EQ(log.count("state change"), 0);
    EXPECT_EQ(process_.globalwaitpath.count(), waiting_before);
    EXPECT_EQ(process_.holdpath.count(), held_before);
    EXPECT_EQ(schedd_->schedd_steppath.count(), 2);
    EXPECT_EQ(a->state, Step::IDLE);
    EXPECT_EQ(b->state, Step::HOLD);
}

TEST_F(VerifyStepsTest, SchedulingDaemonDownBeforeItsListTerminatesNothing) {
    cmStep* a = entered("vs4.1.0");
    cmStep* b = entered("vs4.2.0");
    exchange_starts();
    reported(a);
    // The daemon went down while its list was on the way.
    schedd_->clear_flag(cmMachine::SCHEDD_UP);
    lock_queues(process_, "test");
    EXPECT_EQ(schedd_->check_schedd(), 0);
    unlock_queues(process_, "test");
    EXPECT_FALSE(schedd_->flag(cmMachine::SEND_ALL_ACTIVE));
    EXPECT_FALSE(b->step_flags & cmStep::SF_VERIFY);

    // Even a verification that runs anyway finds nothing marked.
    LogCapture log(D_ALWAYS);
    verify();
    EXPECT_EQ(log.count("->Terminated(new)"), 0);
    EXPECT_EQ(a->state, Step::IDLE);
    EXPECT_EQ(b->state, Step::IDLE);
    EXPECT_TRUE(in_step_index(b));
}

TEST_F(VerifyStepsTest, BackfillSchedulerHoldsThePreemptStartCoordinatorAroundTheTerminations) {
    // The state's builder installs the backfill scheduler's coordinator
    // with it, as the scheduler maker does.
    Hard* hard = new Hard(&process_);
    process_.scheduler = hard;
    process_.start_coordinator = &hard->start_graph().coordinator();
    cmStep* s = entered("vs5.1.0");
    exchange_starts();

    LogCapture log(D_ALWAYS | D_LOCKING);
    verify();
    EXPECT_EQ(s->state, Step::TERMINATED);
    const std::string text = log.text();
    const size_t locked = text.find("void cmMachine::verify_steps() : Got JobStartPreemptCollection write lock");
    const size_t terminated = text.find("->Terminated(new)");
    const size_t released = text.find("LOCK: (void cmMachine::verify_steps()) Releasing lock on JobStartPreemptCollection");
    ASSERT_NE(locked, std::string::npos);
    ASSERT_NE(terminated, std::string::npos);
    ASSERT_NE(released, std::string::npos);
    EXPECT_LT(locked, terminated);
    EXPECT_LT(terminated, released);
}

TEST_F(VerifyStepsTest, OtherSchedulersTakeNoCoordinator) {
    for (Scheduler* sched : {static_cast<Scheduler*>(new HoldandDefer(&process_)), static_cast<Scheduler*>(new API_scheduler(&process_))}) {
        delete process_.scheduler;
        process_.scheduler = sched;
        cmStep* s = entered(std::string("vs6.") + std::to_string(sched->type()) + ".0");
        exchange_starts();
        LogCapture log(D_ALWAYS | D_LOCKING);
        verify();
        EXPECT_EQ(s->state, Step::TERMINATED);
        EXPECT_EQ(log.count("JobStartPreemptCollection"), 0);
    }
}

}  // namespace
