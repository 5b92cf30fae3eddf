// A step's usage records: at its end the figures with the largest job user
// time win among the node's current, its saved (at a kill, vacate or
// limit) and the starter's reported ones; the final accounting event is
// named after the step's status; the job's CPU seconds for its limits.
#include <gtest/gtest.h>

#include "steps/StartdStep.h"
#include "model/Status.h"
#include "model/Usage.h"

namespace {

// Job user time job_utime; the other three times tell the record apart.
void set_current(StartdStep& step, int64_t job_utime, int64_t tag) {
    DispatchUsage& u = step.dispatchUsage();
    u.jobUsage.set_times_us(job_utime, tag);
    u.starterUsage.set_times_us(tag + 1, tag + 2);
}

}  // namespace

TEST(StepUsage, TheRecordWithTheLargestJobUserTimeIsReported) {
    struct Case {
        const char* name;
        int64_t current, saved, reported;  // job user times; saved < 0: none
        int64_t want_tag;                  // 1 current, 2 saved, 3 reported
    } cases[] = {
        {"saved beats current", 50100000, 50200000, 0, 2},
        {"starter beats saved", 50100000, 50200000, 50300000, 3},
        {"a tie keeps the current figures", 50100000, 50100000, 50100000, 1},
        {"current beats both", 60000000, 50200000, 50300000, 1},
        {"no saved usage", 10000000, -1, 20000000, 3},
    };
    for (const Case& c : cases) {
        StartdStep step;
        Status status;
        step.machine_status = &status;
        if (c.saved >= 0) {
            set_current(step, c.saved, 200);
            step.save_usage();
        }
        // A refresh raises the figures only; the saved ones stay apart.
        set_current(step, c.current, 100);
        status.jobUtime = c.reported;
        status.jobStime = 300;
        status.starterUtime = 301;
        status.starterStime = 302;
        step.set_best_usage();
        const int64_t tag = c.want_tag * 100;
        const int64_t want_utime = c.want_tag == 1 ? c.current : c.want_tag == 2 ? c.saved : c.reported;
        EXPECT_EQ(status.jobUtime, want_utime) << c.name;
        EXPECT_EQ(status.jobStime, tag) << c.name;
        EXPECT_EQ(status.starterUtime, tag + 1) << c.name;
        EXPECT_EQ(status.starterStime, tag + 2) << c.name;
        EXPECT_EQ(step.dispatchUsage().jobUsage.utime_us(), want_utime) << c.name << ": the step keeps the figures";
        step.machine_status = nullptr;
    }
}

TEST(StepUsage, TheLastEventIsNamedAfterTheStepsStatus) {
    struct Case {
        int32_t state;
        const char* name;
    } cases[] = {{Status::COMPLETED, "completed"}, {Status::REJECTED, "rejected"}, {Status::LIMIT_EXCEEDED, "removed"},
                 {Status::VACATED, "vacated"},     {14, "14"}};
    for (const Case& c : cases) {
        StartdStep step;
        Status status;
        status.state = c.state;
        step.machine_status = &status;
        set_current(step, 7000000, 100);
        step.update_usage(0, string(), nullptr, nullptr);
        step.last_acct_event();
        ASSERT_EQ(step.dispatchUsage().eventCount(), 1) << c.name << ": a plain refresh records no event";
        EventUsage* e = step.dispatchUsage().event(0);
        EXPECT_STREQ(e->name.chars(), c.name);
        EXPECT_EQ(e->kind, 1);
        EXPECT_EQ(e->hasFigures, 1);
        EXPECT_EQ(e->jobUsage.utime_us(), 7000000);
        step.machine_status = nullptr;
    }
}

// User 60.7 s and system 39.4 s make 100 seconds (the microseconds add up
// to more than one); 39.2 s makes 99; checkpoint seconds count too.
TEST(StepUsage, TheJobsCpuSecondsCarryTheMicroseconds) {
    struct Case {
        int64_t utime, stime, ckpt, want;
    } cases[] = {
        {60700000, 39400000, 0, 100}, {60700000, 39200000, 0, 99}, {60700000, 39300000, 0, 100},
        {0, 0, 5, 5},
    };
    for (const Case& c : cases) {
        StartdStep step;
        step.dispatchUsage().jobUsage.set_times_us(c.utime, c.stime);
        step.dispatchUsage().jobUsage.ckpt_seconds = c.ckpt;
        EXPECT_EQ(step.job_cpu_seconds(), c.want) << c.utime << " " << c.stime << " " << c.ckpt;
    }
}
