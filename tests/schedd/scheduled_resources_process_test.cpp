// SCHEDULE_BY_RESOURCES as a user meets it, with the real central manager,
// scheduling daemon and node daemon: a job asking for more ConsumableMemory
// than its machine has waits while the cluster schedules by memory, and
// runs to its end when the cluster schedules by processors only.

#include <gtest/gtest.h>

#include <string>

#include "RoadCluster.h"

namespace {

using qwtest::Road;

std::string memory_job(const Road& road, const std::string& out) {
    return "# @ executable = /bin/echo\n# @ arguments = ran\n# @ output = " + road.tree().path(out) +
           "\n# @ error = " + road.tree().path(out + ".err") + "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ class = small\n# @ resources = ConsumableMemory(500)\n# @ queue\n";
}

Road::Options schedule_by(const char* resources) {
    Road::Options o;
    o.machine_resources = "ConsumableMemory(100)";
    o.config_extra = std::string("SCHEDULE_BY_RESOURCES = ") + resources + "\n";
    return o;
}

TEST(ScheduledResources, ARequestForAResourceNotScheduledByHoldsNoJobBack) {
    {
        Road road(schedule_by("ConsumableMemory"));
        const std::string job = road.submit("mem.cmd", memory_job(road, "mem.out"));
        ASSERT_FALSE(job.empty());
        // The central manager looks at the step and turns the machine down
        // for its memory; the step is not started.
        const std::string log =
            road.wait_cm("CONS cm::negotiate_steps: called undoResolveResources on machine ");
        EXPECT_NE(log.find("for step " + job + ".0 (STATE: Idle)"), std::string::npos) << log;
        EXPECT_EQ(log.find("Step " + job + ".0: state change Idle(old)->Idle(cur)->Pending(new)"), std::string::npos)
            << log;
    }
    {
        Road road(schedule_by("ConsumableCpus"));
        const std::string job = road.submit("mem.cmd", memory_job(road, "mem.out"));
        ASSERT_FALSE(job.empty());
        road.wait_schedd("Job " + job + " has left the queue (Completed).");
        EXPECT_EQ(road.tree().read("mem.out"), "ran\n");
    }
}

}  // namespace
