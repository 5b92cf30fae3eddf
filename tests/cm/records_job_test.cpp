// The central manager's job record: its step counts, the inactive-job queue,
// the job index and the coscheduled-step walk.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "records_fixture.h"
#include "../support/TestRecordEnv.h"

namespace {

// An inactive-job queue whose records fall due an hour from now, so nothing
// is processed while a test runs.
class HourQueue : public TimeDelayQueue {
public:
    HourQueue() : TimeDelayQueue(nullptr) {}
    // Writes the due time into the job itself, where get_timestamp reads it back; the check that
    // inactive_sec() is above 0 rests on this.
    void set_timestamp(Context* record) override {
        timeval now;
        gettimeofday(&now, nullptr);
        static_cast<cmJob*>(record)->attributes().inactive_sec = static_cast<int32_t>(now.tv_sec + 3600);
    }
    int get_timestamp(Context* record) override { return static_cast<cmJob*>(record)->inactive_sec(); }
    int process(Context*) override { return 0; }
};

// Whether the queue holds the job (a second enqueue is refused then).
bool queued(HourQueue& q, cmJob* j) {
    // An accepted enqueue proves that the job was absent, so it is undone at once to leave the
    // queue without it.
    if (q.enqueue(j)) {
        q.dequeue(j);
        return false;
    }
    return true;
}

}  // namespace

class RecordsJob : public RecordsTest {
protected:
    void SetUp() override {
        // The base set-up clears inactive_queue, so the pointer has to be set after it; in the
        // other order the tests would run with no queue.
        RecordsTest::SetUp();
        record_env().inactive_queue = &queue_;
    }
    void TearDown() override {
        // The record environment outlives the fixture, while queue_ dies with it. The pointer is
        // cleared first, so the base tear-down releases the steps with no queue set.
        record_env().inactive_queue = nullptr;
        RecordsTest::TearDown();
    }
    HourQueue queue_;
};

TEST_F(RecordsJob, LastCompletionMakesTheJobInactiveAndNewStepsWakeIt) {
    cmJob* j = make_job("jq1");
    cmStep* a = make_step(j, "jq1.0");
    ASSERT_EQ(a->initialize(), 1);
    EXPECT_EQ(j->active_steps, 1);
    {
        LogCapture log(D_FULLDEBUG);
        // The job's one active step completes, which takes active_steps from 1 to 0 and puts the
        // job in the queue.
        EXPECT_EQ(j->job_completed(), 0);
        EXPECT_EQ(log.count("Job jq1 enqueued inactive\n"), 1);
    }
    EXPECT_TRUE(queued(queue_, j));
    EXPECT_GT(j->inactive_sec(), 0);

    // A new step of the job takes it out again before any delay expires.
    cmStep* b = make_step(j, "jq1.1");
    ASSERT_EQ(b->initialize(), 1);
    EXPECT_FALSE(queued(queue_, j));
    EXPECT_EQ(j->active_steps, 1);
    // Completion lowers active_steps but not this count: the first step is completed yet not
    // terminated, so the new one makes 2, with 1 active.
    EXPECT_EQ(j->steps_not_terminated, 2);
    queue_.dequeue(j);
}

TEST_F(RecordsJob, JobLeavesTheIndexWithItsLastTermination) {
    cmJob* j = make_job("jt1");
    cmStep* a = make_step(j, "jt1.0");
    cmStep* b = make_step(j, "jt1.1");
    ASSERT_EQ(a->initialize(), 1);
    ASSERT_EQ(b->initialize(), 1);
    string key("jt1");
    // Takes steps_not_terminated from 2 to 1, so the job must stay in the index.
    j->job_terminated();
    cmJob* found = record_env().jobpath.find(&key);
    ASSERT_EQ(found, j);  // the first termination changes only the count
    found->rel_ref(nullptr);
    EXPECT_EQ(j->steps_not_terminated, 1);

    // Two completions bring active_steps to 0 and queue the job, so that the last termination has
    // a queue entry to remove as well as an index entry.
    j->job_completed();
    j->job_completed();
    EXPECT_TRUE(queued(queue_, j));
    // Capture starts only now, so the message must come from the last termination.
    LogCapture log(D_FULLDEBUG);
    j->job_terminated();
    EXPECT_EQ(record_env().jobpath.find(&key), nullptr);
    EXPECT_FALSE(queued(queue_, j));
    EXPECT_TRUE(log.contains("Job jt1 terminated\n"));
}

TEST_F(RecordsJob, CoscheduleWalkSkipsFinishedSteps) {
    struct {
        std::vector<int> states;
        std::vector<std::string> expect;
    } cases[] = {
        {{Step::COMPLETED, Step::REMOVED, Step::CANCELED}, {}},
        {{Step::COMPLETED, Step::RUNNING, Step::CANCELED, Step::IDLE}, {"co.1", "co.3"}},
        {{Step::IDLE}, {"co.0"}},
    };
    for (const auto& c : cases) {
        cmJob j{&record_env()};
        j.name(string("co"));
        std::vector<cmStep*> made;
        for (size_t i = 0; i < c.states.size(); ++i) {
            cmStep* s = new cmStep;
            s->setId(string(("co." + std::to_string(i)).c_str()));
            // Every step carries the flag, so its state alone decides whether the walk returns it.
            s->stepVars()->flags |= StepVars::coschedule;
            s->state = c.states[i];
            j.addStep(s);
            made.push_back(s);
        }
        std::vector<std::string> got;
        // The cursor carries the position from one call to the next. In the second case the walk
        // passes over position 0 (completed) and 2 (canceled) and yields co.1 and co.3.
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* s = j.getFirstCoscheduleStep(cur); s; s = j.getNextCoscheduleStep(cur)) {
            got.push_back(s->id().chars());
        }
        EXPECT_EQ(got, c.expect);
        // The steps point back at a job on the stack that ends with this pass, so the link is cut
        // first.
        for (cmStep* s : made) s->setJob(nullptr);
    }
}

TEST(RecordsJobCompare, ThreeWayResults) {
    cmJob a{&record_env()}, b{&record_env()};
    // The names are compared as text: '1' sorts before '9', so host.10 comes before host.9 and the
    // result is -1, where comparing the numbers would give 1.
    a.name(string("host.10"));
    b.name(string("host.9"));
    string key_a("host.10"), key_z("zzz"), key_0("aaa");
    EXPECT_EQ(job_id_compare(&a, &key_a), 0);
    EXPECT_EQ(job_id_compare(&a, &key_z), -1);
    EXPECT_EQ(job_id_compare(&a, &key_0), 1);
    EXPECT_EQ(job_compare(&a, &b), -1);
    EXPECT_EQ(job_compare(&b, &a), 1);
    EXPECT_EQ(job_compare(&a, &a), 0);
}
