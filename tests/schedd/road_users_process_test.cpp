// What users of a running cluster rely on: the road of a job as the
// commands and the job command files drive it, on the real daemons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "RoadCluster.h"

namespace {

using qwtest::Road;

std::string left(const std::string& job, const char* how) { return "Job " + job + " has left the queue (" + how + ")."; }

}  // namespace

// A step without an executable runs its job command file as a script, with
// the step's arguments, in its initial directory; a file without a "#!"
// line is read by the shell.  The script is not left on the node.
TEST(RoadUsers, AStepWithoutAnExecutableRunsItsJobCommandFile) {
    Road road;
    struct Case {
        const char* name;
        const char* first_line;
    } cases[] = {{"shebang", "#!/bin/sh\n"}, {"plain", ""}};
    for (const Case& c : cases) {
        const std::string out = std::string(c.name) + ".out";
        const std::string text = std::string(c.first_line) + "# @ arguments = one 'two words'\n# @ output = " +
                                 road.tree().path(out) + "\n# @ error = " + road.tree().path(out + ".err") +
                                 "\n# @ initialdir = " + road.tree().path("work") +
                                 "\n# @ class = small\n# @ queue\necho \"$# [$1] [$2] $(pwd) $(id -u)\"\n";
        const std::string job = road.submit(std::string(c.name) + ".cmd", text);
        ASSERT_FALSE(job.empty()) << c.name;
        road.wait_schedd(left(job, "Completed"));
        EXPECT_EQ(road.tree().read(out), "2 [one] [two words] " + road.tree().path("work") + " " +
                                             std::to_string(::getuid()) + "\n")
            << c.name << ": " << road.tree().read(out + ".err");
        struct stat st;
        EXPECT_NE(::stat(road.tree().path("execute/" + job + ".0.cmd").c_str(), &st), 0) << c.name;
    }
}

// A parallel step starts one process per task instance on each of its
// machines: tasks_per_node on every machine, or total_tasks shared out over
// the machines; each machine's starter started its share.
TEST(RoadUsers, AParallelStepRunsEachTaskInstanceOnItsMachines) {
    Road::Options o;
    o.nodes = 2;
    o.scheduler = "BACKFILL";
    Road road(o);
    struct Case {
        const char* name;
        const char* counts;
        std::multiset<int> per_machine;
    } cases[] = {{"per_node", "# @ tasks_per_node = 2\n", {2, 2}}, {"total", "# @ total_tasks = 3\n", {1, 2}}};
    for (const Case& c : cases) {
        const std::string out = road.tree().path(std::string(c.name) + ".out");
        const std::string text = std::string("# @ job_type = parallel\n# @ node = 2\n") + c.counts +
                                 "# @ wall_clock_limit = 600\n# @ output = " + out + "\n# @ error = " + out +
                                 ".err\n# @ initialdir = " + road.tree().path("work") +
                                 "\n# @ class = small\n# @ queue\necho task $$\n";
        const std::string job = road.submit(std::string(c.name) + ".cmd", text);
        ASSERT_FALSE(job.empty()) << c.name;
        road.wait_schedd(left(job, "Completed"));
        // The machines here share one file system: a machine's first task
        // may truncate what another machine wrote, so at least one share.
        EXPECT_GE(qwtest::count_of(road.tree().read(std::string(c.name) + ".out"), "task "), *c.per_machine.begin())
            << c.name;
        std::multiset<int> started;
        for (const char* dir : {"execute", "nodes/1/execute"}) {
            const std::string log = road.tree().read(std::string(dir) + "/StarterLog." + job + ".0");
            const std::size_t at = log.find("program started, ");
            ASSERT_NE(at, std::string::npos) << c.name << " " << dir << ":\n" << log;
            started.insert(std::atoi(log.c_str() + at + std::strlen("program started, ")));
        }
        EXPECT_EQ(started, c.per_machine) << c.name;
    }
}

// A step ended by its hard wall-clock limit or by its CPU limit was removed
// by the system: it leaves the queue Removed (never Completed), the
// history says so, and the scheduling daemon's log gives the node's reason.
TEST(RoadUsers, AStepEndedAtItsLimitLeavesTheQueueRemoved) {
    Road road;
    struct Case {
        const char* name;
        const char* limit;
        const char* program;
        const char* args;
        const char* reason;
    } cases[] = {
        {"wall", "# @ wall_clock_limit = 2\n", "/bin/sleep", "300", "wall_clock_limit of 2 seconds exceeded"},
        {"cpu", "# @ job_cpu_limit = 1\n", "/bin/sh", "-c 'while :; do :; done'", "job_cpu_limit of 1 seconds exceeded"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.limit) + "# @ executable = " + c.program + "\n# @ arguments = " +
                                 c.args + "\n# @ initialdir = " + road.tree().path("work") +
                                 "\n# @ class = small\n# @ queue\n";
        const std::string job = road.submit(std::string(c.name) + ".cmd", text);
        ASSERT_FALSE(job.empty()) << c.name;
        const std::string log = road.wait_schedd(left(job, "Removed"));
        EXPECT_EQ(log.find(left(job, "Completed")), std::string::npos) << c.name;
        EXPECT_NE(log.find("Step " + job + ".0 ended over its limit"), std::string::npos) << c.name;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << "\n" << log;
        const std::string history = road.tree().read("spool/history");
        const std::size_t line = history.find(job + " ");
        ASSERT_NE(line, std::string::npos) << history;
        const std::string entry = history.substr(line, history.find('\n', line) - line);
        EXPECT_NE(entry.find("Removed"), std::string::npos) << entry;
    }
}
