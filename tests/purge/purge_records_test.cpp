// The purge tool's records without the daemons: the jobs it rebuilds from
// the steps the machines say they run, and the mail it sends a step's
// owner.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PurgeStep.h"
#include "model/Step.h"

namespace {

using Running = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One line per rebuilt step: its id, then its machines.
std::string rebuilt_text(const std::vector<RebuiltJob>& jobs) {
    std::string out;
    for (const RebuiltJob& j : jobs) {
        // The count comes from the job's own step_count while the ids come from the steps vector,
        // so a count that disagrees with the list shows up in the compared text.
        out += j.job->id + " (" + std::to_string(j.job->step_count) + "):";
        for (const auto& s : j.steps) {
            out += " " + s->id + "[";
            // A "?" marks a machine whose code is not 1. The expected strings hold none, so they
            // also require code 1 on every machine listed.
            for (const PurgeMachineState& m : s->machines) out += m.machine + (m.code == 1 ? "" : "?") + ",";
            out += s->rebuilt ? "]" : "]not-rebuilt";
        }
        out += "\n";
    }
    return out;
}

// The whole text is compared, so the order of jobs, steps and machines matters too. hostA.7.0 is
// reported by m1 and m2 yet must give one step, "hostA.7 (1): hostA.7.0[m1,m2,]". An input that
// yields no job must give an empty string.
TEST(PurgeRecords, JobsAreRebuiltFromTheTargetHostsRunningSteps) {
    struct Case {
        const char* what;
        // Each pair is a machine and the step ids it says it runs.
        Running running;
        std::string expected;
    } cases[] = {
        {"two steps of one job; another host's step passed over",
         {{"m1", {"hostA.12.0", "hostA.12.1", "hostB.3.0"}}},
         "hostA.12 (2): hostA.12.0[m1,] hostA.12.1[m1,]\n"},
        {"a step on two machines is made once, with both",
         {{"m1", {"hostA.7.0"}}, {"m2", {"hostA.7.0", "hostA.8.0"}}},
         "hostA.7 (1): hostA.7.0[m1,m2,]\nhostA.8 (1): hostA.8.0[m2,]\n"},
        {"a host whose name begins another's is not that host",
         {{"m1", {"hostAB.1.0", "hostA.2.0"}}},
         "hostA.2 (1): hostA.2.0[m1,]\n"},
        {"ids that are not job.step are passed over",
         {{"m1", {"hostA", "hostA.", "hostA.x.0", "hostA.3", "hostA.3.", "hostA.-1.0", "hostA.4.0junk"}}},
         ""},
        {"nothing running", {}, ""},
    };
    for (const Case& c : cases) {
        const std::vector<RebuiltJob> jobs = reconstructJobs("hostA", c.running);
        EXPECT_EQ(rebuilt_text(jobs), c.expected) << c.what;
    }
}

TEST(PurgeRecords, TheRealTimeIsWrittenAsDaysAndAClock) {
    // 90061 seconds is one day (86400) with 3661 left over, hence 1 and 01:01:01.
    EXPECT_EQ(mailFormatTime("Real Time:", 86400 + 3600 + 60 + 1), "               Real Time:   1 01:01:01\n");
    EXPECT_EQ(mailFormatTime("Real Time:", 59), "               Real Time:   0 00:00:59\n");
    // A negative span is written as zero, not with a sign.
    EXPECT_EQ(mailFormatTime("Real Time:", -5), "               Real Time:   0 00:00:00\n");
}

// ctime_r ends its text with a newline, which is why the expected mail below adds none after each
// time.
std::string ctime_of(int32_t t) {
    const time_t when = t;
    char buf[64];
    return ::ctime_r(&when, buf);
}

TEST(PurgeRecords, TheOwnersMailTellsWhatBecameOfTheStep) {
    PurgeStep s;
    s.id = "hostA.12.0";
    s.mail.master_task = true;
    s.mail.executable = "/bin/sleep";
    s.mail.arguments = "600";
    s.mail.dispatch_count = 2;
    s.mail.submit_time = 1000000000;
    s.start_time = 1000000100;
    // The real time counts from submission: 90061 seconds after submit_time gives 1 01:01:01,
    // whereas counting from start_time would give 1 00:59:21.
    s.completion_time = 1000000000 + 86400 + 3661;
    // A step still RUNNING gets the canceled wording, dated with completion_time.
    s.state = Step::RUNNING;
    const std::string batch = mailJobCompletion(s);
    EXPECT_EQ(batch, "\nQueuewright Job Step: hostA.12.0\n"
                     "\tExecutable: /bin/sleep\n"
                     "\tExecutable arguments: 600\n"
                     "This job step was dispatched to run 2 time(s).\n"
                     "Submitted at: " + ctime_of(s.mail.submit_time) +
                     "Started at: " + ctime_of(s.start_time) +
                     "The job step was canceled by the Queuewright administrator at: " + ctime_of(s.completion_time) +
                     "\n"
                     "Exited at: " + ctime_of(s.completion_time) +
                     "               Real Time:   1 01:01:01\n");

    // A step that had completed, never started and has no master task.
    s.mail.master_task = false;
    // Zero stands for no start time, and the "Started at" line is then left out.
    s.start_time = 0;
    s.state = Step::COMPLETED;
    const std::string other = mailJobCompletion(s);
    // Position 0 pins the opening: the dispatch line must follow the heading directly.
    EXPECT_EQ(other.find("\nInteractive Queuewright Job Step: hostA.12.0\nThis job step was dispatched"), 0u) << other;
    // The executable and arguments are still set from above, so it is master_task being false that
    // keeps them out.
    EXPECT_EQ(other.find("Executable"), std::string::npos) << other;
    EXPECT_EQ(other.find("Started at"), std::string::npos) << other;
    EXPECT_NE(other.find("Completed at: " + ctime_of(s.completion_time)), std::string::npos) << other;
    EXPECT_EQ(other.find("Exited at"), std::string::npos) << other;
}

}  // namespace
