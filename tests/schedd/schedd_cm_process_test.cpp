// The scheduling daemon beside the real central manager: submitted jobs
// reach it (7) and are filed, and a central manager that died and came back
// asks for the queue again and gets every job.
#include <gtest/gtest.h>

#include <string>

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
