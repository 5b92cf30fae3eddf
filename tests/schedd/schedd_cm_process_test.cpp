// The scheduling daemon beside the real central manager: submitted jobs
// reach it (7) and are filed, and a central manager that died and came back
// asks for the queue again and gets every job.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ScheddProcess.h"

namespace {

using qwtest::count_of;
using qwtest::ScheddCluster;
using qwtest::this_host;

const char* const kJob = "#!/bin/sh\n# @ step_name = only\n# @ queue\necho hello\n";

std::string filed(int n) { return "Job " + this_host() + "." + std::to_string(n) + " is to be put in jobpath Btree"; }

}  // namespace

TEST(ScheddCentralManager, SubmittedJobsAreFiledAndResentAfterTheCentralManagerReturns) {
    ScheddCluster c(qwtest::schedd_options("qw_schedd_cm", true));
    SubmitReply r;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(c.submit(kJob, r), 1);
        ASSERT_EQ(r.ok, 1) << r.reason;
    }
    // A job may be filed twice (sent as new while the central manager asked
    // for the queue at start-up); the second is ignored as a duplicate.
    int before[5] = {0, 0, 0, 0, 0};
    for (int i = 1; i <= 3; ++i) {
        const std::string log = c.wait_cm_log(filed(i));
        EXPECT_GE(count_of(log, filed(i)), 1) << filed(i);
    }
    for (int i = 1; i <= 4; ++i) before[i] = count_of(c.cm_log(), filed(i));

    // The central manager dies and starts afresh: it knows no job until the
    // scheduling daemon is heard from again, which then resends its queue.
    c.kill_cm();
    c.start_cm();
    ASSERT_EQ(c.submit(kJob, r), 1);
    ASSERT_EQ(r.ok, 1) << r.reason;
    for (int i = 1; i <= 4; ++i) {
        const std::string log = c.wait_cm_log(filed(i), before[i] + 1, 90000);
        EXPECT_GE(count_of(log, filed(i)), before[i] + 1) << filed(i);
    }
    c.wait_log("queued job(s) resent to the central manager");
}

// A scheduling daemon that comes up with a large queue hands all of it to
// the central manager in its answer to the job list request.
TEST(ScheddCentralManager, ALargeQueueReachesTheCentralManagerAtStartUp) {
    const int jobs = 6000;
    ScheddCluster c(qwtest::schedd_options("qw_schedd_cm_large", true));
    c.kill_schedd();
    {
        Journal j;
        std::string note, error;
        ASSERT_EQ(j.open(c.journal_path(), [](uint64_t, const std::string&) {}, note, error), 1) << error;
        std::vector<std::thread> writers;
        for (int t = 0; t < 16; ++t)
            writers.emplace_back([&, t] {
                for (int i = t; i < jobs; i += 16) {
                    JobRecord r;
                    r.number = i + 1;
                    r.uid = 1000;
                    r.queue_date = 1700000000;
                    r.steps = 1;
                    r.owner = "alice";
                    r.text = kJob;
                    j.append(encode_job_record(r));
                }
            });
        for (std::thread& w : writers) w.join();
    }
    c.start_schedd();
    c.wait_log("Recovered " + std::to_string(jobs) + " queued job(s)");
    const std::string log = c.wait_log(std::to_string(jobs) + " queued job(s) resent to the central manager", 1, 120000);
    EXPECT_NE(log.find(std::to_string(jobs) + " queued job(s) resent"), std::string::npos);
    // The central manager's log may have turned over meanwhile: the last
    // job filed stands in the current one.
    const std::string cm = c.wait_cm_log(filed(jobs), 1, 120000);
    EXPECT_GE(count_of(cm, filed(jobs)), 1);
}
