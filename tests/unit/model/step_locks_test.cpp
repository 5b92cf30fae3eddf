// The step's lock and its traces, the null-step helpers, reference counting
// with its traces for steps, jobs and reservations, the reservation's torus
// partition, and the job-step walks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log/LogCapture.h"
#include "model/VxPartition.h"
#include "step_test_util.h"

using namespace steptest;

namespace {

// The step comes back with no reference held: the first get_ref() makes the count 1, and the
// release that returns it to 0 deletes the step.
Step* named_step(const char* id) {
    Step* s = new Step;
    s->setId(string(id));
    return s;
}

}  // namespace

// Each helper is called with null twice, with and without D_LOCKING. Both calls must return
// normally; only the first may write.
TEST(StepLock, NullStepHelpersTraceInsteadOfLocking) {
    struct Case {
        void (*helper)(Step*);
        const char* line;
    };
    const Case cases[] = {
        {&step_context_lock, "virtual void Step::contextLock(): Attempt to lock null Step exclusive at line 1408\n"},
        {&step_context_read_lock,
         "virtual void Step::contextReadLock(): Attempt to lock null Step shared at line 1411\n"},
        {&step_context_unlock,
         "virtual void Step::contextUnLock(): Attempt to release lock on null Step at line 1414\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        {
            // The inner blocks end one capture before the next starts, so each text holds the
            // output of a single call.
            LogCapture log(D_ALWAYS | D_LOCKING);
            c.helper(nullptr);
            EXPECT_EQ(log.text(), c.line);
        }
        {
            // D_ALWAYS alone is not enough to bring out the null-step message.
            LogCapture log(D_ALWAYS);
            c.helper(nullptr);
            EXPECT_EQ(log.text(), "");
        }
    }
}

// The traces name the member, its line, the step and the lock's value
// before (and, for a lock, after) the change; only under D_LOCKING.
TEST(StepLock, LockTracesOnlyUnderLocking) {
    Step* step = named_step("host.5.0");
    // Taken before any capture starts and given back after the last one ends, so neither change of
    // the count can show up in the compared texts.
    step->get_ref(nullptr);
    {
        LogCapture log(D_ALWAYS | D_LOCKING);
        step_context_lock(step);
        // The lock's value is 1 when free, 0 under a write lock and -1 under one read lock. The
        // expected lines below follow these steps: 1 to 0 and back, then 1 to -1 and back.
        EXPECT_EQ(step->stepLock().internal()->value(), 0);
        step_context_unlock(step);
        step_context_read_lock(step);
        EXPECT_EQ(step->stepLock().internal()->value(), -1);
        step_context_unlock(step);
        EXPECT_EQ(log.text(),
                  "virtual void Step::contextLock()-1408: Attempting to lock Step host.5.0 for write, value = 1\n"
                  "virtual void Step::contextLock(): Got Step write lock, value = 0\n"
                  "virtual void Step::contextUnLock()-1414: Releasing lock on Step host.5.0 , value = 0\n"
                  "virtual void Step::contextReadLock()-1411: Attempting to lock Step host.5.0 for read, value = 1\n"
                  "virtual void Step::contextReadLock(): Got Step read lock, value = -1\n"
                  "virtual void Step::contextUnLock()-1414: Releasing lock on Step host.5.0 , value = -1\n");
    }
    {
        // The lock is still taken and released here, but a trace flag other than D_LOCKING leaves
        // the log empty.
        LogCapture log(D_ALWAYS | D_REFCOUNT);
        step->contextLock();
        step->contextUnLock();
        EXPECT_EQ(log.text(), "");
    }
    // Back at the free value, so every lock above was matched by an unlock, traced or not.
    EXPECT_EQ(step->stepLock().internal()->value(), 1);
    step->rel_ref(nullptr);
}

// A job's steps are encoded under each step's read lock.
TEST(StepLock, JobEncodingReadsEachStepUnderItsLock) {
    Job job;
    fill_job(job, 2);
    // Opened after the job is filled, so the log covers the encoding alone.
    LogCapture log(D_ALWAYS | D_LOCKING);
    ASSERT_FALSE(encode(job).empty());
    EXPECT_EQ(log.count("Attempting to lock Step host.cluster.example.12.0 for read"), 1);
    EXPECT_EQ(log.count("Attempting to lock Step host.cluster.example.12.1 for read"), 1);
    // One release for each of the two steps, so no step stays locked after the encoding.
    EXPECT_EQ(log.count("Releasing lock on Step"), 2);
}

// The same calls run with and without D_REFCOUNT. The counts returned must be equal in both runs;
// only the text differs.
TEST(StepReferences, TracesOnlyUnderRefcount) {
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        LogCapture log(traced ? (D_ALWAYS | D_REFCOUNT) : (D_ALWAYS | D_LOCKING));

        Step* step = named_step("host.9.0");
        EXPECT_EQ(step->get_ref("void Tester::hold()"), 1);
        EXPECT_EQ(step->get_ref(nullptr), 2);
        EXPECT_EQ(step->rel_ref(nullptr), 1);
        // The last release deletes the step, yet its line still carries the id. The pointer must
        // not be used after this.
        EXPECT_EQ(step->rel_ref("void Tester::drop()"), 0);  // deleted, still named

        Reservation* res = new Reservation;
        res->reservation_id = "host.4.r";
        EXPECT_EQ(res->get_ref(nullptr), 1);
        // A reservation follows the same rule: its count goes 1 to 0, and the closing line still
        // shows its id.
        EXPECT_EQ(res->rel_ref("void Tester::drop()"), 0);

        const std::string expected =
            "+REF(STEP): host.9.0: count incremented to 1, label void Tester::hold().\n"
            "+REF(STEP): host.9.0: count incremented to 2, label NULL.\n"
            "-REF(STEP): host.9.0: count decremented to 1, label NULL.\n"
            "-REF(STEP): host.9.0: count decremented to 0, label void Tester::drop().\n"
            "+REF(RES): host.4.r: count incremented to 1, label NULL.\n"
            "-REF(RES): host.4.r: count decremented to 0, label void Tester::drop().\n";
        EXPECT_EQ(log.text(), traced ? expected : "");
    }
}

// The job's lines carry its name and address; without D_REFCOUNT the job
// still counts but writes nothing.
TEST(StepReferences, JobTraceNamesTheJobAndItsAddress) {
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced);
        LogCapture log(traced ? (D_ALWAYS | D_REFCOUNT) : D_ALWAYS);
        Job* job = new Job;
        job->name(string("host.12"));
        char address[64];
        // Formatted while the job is alive, because the expected lines are put together after the
        // last release has deleted it.
        std::snprintf(address, sizeof address, "(%p)", static_cast<void*>(job));
        EXPECT_EQ(job->get_ref("L"), 1);
        EXPECT_EQ(job->get_ref(nullptr), 2);
        EXPECT_EQ(job->display_ref(), 2);
        EXPECT_EQ(job->rel_ref(nullptr), 1);
        EXPECT_EQ(job->rel_ref("L"), 0);
        const std::string shown = std::string("host.12") + address;
        const std::string expected = "+REF(JOB): " + shown + ": count incremented to 1, label L.\n" +
                                     "+REF(JOB): " + shown + ": count incremented to 2, label NULL.\n" +
                                     "-REF(JOB): " + shown + ": count decremented to 1, label NULL.\n" +
                                     "-REF(JOB): " + shown + ": count decremented to 0, label L.\n";
        EXPECT_EQ(log.text(), traced ? expected : "");
    }
}

TEST(StepReferencesDeathTest, ReleaseBelowZeroStopsTheProcess) {
    // This style runs the death test in a freshly started process, so threads already present in
    // the test program can't disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new step has count 0, so a single release goes below zero. The block runs in a child
    // process; the pattern is searched for in what the child writes to stderr, so the message must
    // name the step.
    EXPECT_DEATH(
        {
            Step* s = named_step("host.1.0");
            s->rel_ref(nullptr);
        },
        "STEP host.1.0");
    EXPECT_DEATH(
        {
            Reservation* r = new Reservation;
            r->reservation_id = "host.2.r";
            r->rel_ref(nullptr);
        },
        "RES host.2.r");
}

// The reservation keeps one reference on its partition; the new reference
// is taken before the old one goes.
TEST(ReservationPartition, ReferencesFollowTheHeldPartition) {
    VxPartition* a = new VxPartition(string("P-A"));
    VxPartition* b = new VxPartition(string("P-B"));
    // The test's own references, which let the counts be read whatever the reservation does with
    // its own.
    a->get_ref("test");
    b->get_ref("test");
    {
        // The inner block bounds the reservation's life, so that the effect of its destructor on
        // the partition can be checked afterwards.
        Reservation res;
        res.reservation_id = "host.3.r";
        LogCapture log(D_ALWAYS | D_LOCKING);
        res.setReservationVxPartition(a);
        // Only the first call is compared: the text is read before the later calls add their lines
        // to the same capture.
        EXPECT_EQ(log.text(),
                  "RES: void Reservation::setReservationVxPartition(VxPartition*): Attempting to lock Reservation "
                  "host.3.r for write, value = 1\n"
                  "RES: void Reservation::setReservationVxPartition(VxPartition*): Got Reservation write lock, "
                  "value = 0\n"
                  "RES: void Reservation::setReservationVxPartition(VxPartition*): Releasing lock on Reservation "
                  "host.3.r , value = 0\n");
        // One reference from the test, one from the reservation.
        EXPECT_EQ(a->display_ref(), 2);

        // Setting the partition already held: with only the reservation's
        // reference left, its count must not pass through zero.
        a->rel_ref("test");
        EXPECT_EQ(a->display_ref(), 1);
        res.setReservationVxPartition(a);
        EXPECT_EQ(res.reservationVxPartition(), a);
        // The count goes 1, 2, 1. Releasing first would go 1, 0 and delete the partition just
        // being set.
        EXPECT_EQ(a->display_ref(), 1);

        // The reservation holds the only reference to the old partition, so that pointer must not
        // be used from here on.
        res.setReservationVxPartition(b);
        EXPECT_EQ(b->display_ref(), 2);  // a went with its last reference
        res.setReservationVxPartition(nullptr);
        EXPECT_EQ(res.reservationVxPartition(), nullptr);
        EXPECT_EQ(b->display_ref(), 1);
        // Attached once more, count 2, so that the destructor has a reference to give back at the
        // end of the block.
        res.setReservationVxPartition(b);
    }
    // The reservation gave its reference back when it went.
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(b->rel_ref("test"), 0);

    // The partition's trace gives its name without an address, and a null label is written as
    // NULL.
    LogCapture log(D_ALWAYS | D_REFCOUNT);
    VxPartition* c = new VxPartition(string("P-C"));
    c->get_ref(nullptr);
    c->rel_ref("x");
    EXPECT_EQ(log.text(),
              "+REF(VxPartition): P-C: count incremented to 1, label NULL.\n"
              "-REF(VxPartition): P-C: count decremented to 0, label x.\n");
}

// A plain Step acts as a job step walk of length one: the first call returns the step itself, the
// next one null, and the cursor stays null throughout.
TEST(StepWalks, JobStepsSuccessorsAndCoscheduledSteps) {
    Step step;
    UiLink<JobStep>* cursor = nullptr;
    EXPECT_EQ(step.size(), 1);
    EXPECT_EQ(step.getFirstJobStep(cursor), &step);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(step.getNextJobStep(cursor), nullptr);

    Step a, b;
    step.addSucc(&a);
    step.addSucc(&b);
    step.removeSucc(&a);
    // Removing one successor must leave the other in place; the walk from a null cursor then
    // starts at the one that remains.
    EXPECT_EQ(step.successors().get_count(), 1);
    UiList<Step>::cursor_t sc = nullptr;
    EXPECT_EQ(step.successors().next(sc), &b);

    // Steps 0 and 2 of four are coscheduled.
    Job job;
    for (int i = 0; i < 4; ++i) {
        Step* s = new Step;
        // Appending the number gives the ids s0 to s3, and the even ones get the flag below.
        s->setId(string("s") += i);
        if (i % 2 == 0) s->stepVars()->flags |= StepVars::coschedule;
        job.addStep(s);
    }
    std::string seen;
    for (int pass = 0; pass < 2; ++pass) {  // first resets the cursor
        // The cursor points at something that is no list link, so the walk crashes or goes astray
        // if the first call reads it before setting it.
        UiLink<JobStep>* c = reinterpret_cast<UiLink<JobStep>*>(&seen);  // garbage in
        for (JobStep* s = job.getFirstCoscheduleStep(c); s; s = job.getNextCoscheduleStep(c)) {
            seen += s->id().chars();
            seen += " ";
        }
    }
    // The steps without the flag, s1 and s3, are skipped, and the second pass finds the same two
    // again.
    EXPECT_EQ(seen, "s0 s2 s0 s2 ");

    Job none;
    UiLink<JobStep>* c = nullptr;
    // With no steps at all the first call already returns null.
    EXPECT_EQ(none.getFirstCoscheduleStep(c), nullptr);
}

// Two codes may share a name, as UNEXPANDED and IDLE do, so a name can't be turned back into its
// code. Codes outside the known range, such as 23 and -1, give "Unknown" and never null.
TEST(StepState, NamesOfTheStateCodes) {
    struct Case {
        int32_t code;
        const char* name;
    };
    const Case cases[] = {
        {Step::IDLE, "Idle"},           {Step::PENDING, "Pending"},
        {Step::COMPLETE_PENDING, "Complete Pending"}, {Step::NOTRUN, "Not Run"},
        {Step::UNEXPANDED, "Idle"},     {Step::SUBMISSION_ERR, "Submission Error"},
        {Step::NOTQUEUED, "Not Queued"}, {Step::RESUME_PENDING, "Resume Pending"},
        {23, "Unknown"},                {-1, "Unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(Step::stateName(c.code), c.name) << c.code;
    Step s;
    s.state = Step::PREEMPT_PENDING;
    // The member without an argument names the step's current state.
    EXPECT_STREQ(s.stateName(), "Preempt Pending");
}

// messages() with a string adds to what is there, "a" then "b" giving "ab", while setMessages()
// discards the earlier text.
TEST(StepMessages, AppendReplaceClear) {
    Step s;
    s.messages(string("a"));
    s.messages(string("b"));
    EXPECT_STREQ(s.getMessages().chars(), "ab");
    s.setMessages(string("c"));
    EXPECT_STREQ(s.getMessages().chars(), "c");
    s.clearMessages();
    EXPECT_STREQ(s.getMessages().chars(), "");
}
