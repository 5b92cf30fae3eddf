// What users of a running cluster rely on: the road of a job as the
// commands and the job command files drive it, on the real daemons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
