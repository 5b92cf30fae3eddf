// A step's usage records at its end: the figures with the largest job user
// time win among the node's current, its saved (at a kill, vacate or
// limit) and the starter's reported ones; the final accounting event is
// named after the step's status.
#include <gtest/gtest.h>

#include "StartdStep.h"
#include "model/Status.h"

namespace {

StartdStep::UsageFigures figures(int64_t job_utime, int64_t tag) {
    StartdStep::UsageFigures u;
    u.job_utime = job_utime;
    u.job_stime = tag;
    u.starter_utime = tag + 1;
    u.starter_stime = tag + 2;
    return u;
}

void set_current(StartdStep& step, const StartdStep::UsageFigures& u) {
    step.usage_utime_us = u.job_utime;
    step.usage_stime_us = u.job_stime;
    step.starter_utime_us = u.starter_utime;
    step.starter_stime_us = u.starter_stime;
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
            set_current(step, figures(c.saved, 200));
            step.save_usage();
        }
        set_current(step, figures(c.current, 100));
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
        EXPECT_EQ(step.usage_utime_us, want_utime) << c.name << ": the step keeps the reported figures";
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
        set_current(step, figures(7000000, 100));
        step.update_usage(0, string(), true);
        step.last_acct_event();
        ASSERT_EQ(step.usageEvents().size(), 1u) << c.name << ": a plain refresh records no event";
        EXPECT_EQ(step.usageEvents()[0].name, c.name);
        EXPECT_TRUE(step.usageEvents()[0].has_figures);
        EXPECT_EQ(step.usageEvents()[0].usage.job_utime, 7000000);
        step.machine_status = nullptr;
    }
}
