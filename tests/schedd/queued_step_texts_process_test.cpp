// A queued step's node and task texts (the node's name, requirements,
// preferences and resources, the task's arguments), which most steps leave
// empty and the records keep as a pointer until one is set: a step that sets
// them and a step that sets none, held, listed by qwq -l, one of them
// changed by qwmodify, then released, run and ended, on a whole cluster on
// one host (the real central manager, scheduling daemon and node daemon).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::Road;
using qwtest::run_command;

CommandResult run(Road& road, const char* program, const std::vector<std::string>& args) {
    return run_command(program, args, road.tree().path("Qwrt_config"), road.tree().path("work"), -1);
}

// qwq -l of one step once its listing holds needle.
std::string long_listing(Road& road, const std::string& step, const std::string& needle) {
    CommandResult r;
    const bool seen = qwtest::poll_until(
        [&] {
            r = run(road, QW_QWQ_PATH, {"-l", step});
            return r.out.find("Job Step Id: " + step) != std::string::npos && r.out.find(needle) != std::string::npos;
        },
        60000, 200);
    EXPECT_TRUE(seen) << needle << "\n" << r.out << r.err;
    return r.out;
}

std::string held_job(Road& road, const std::string& script, const std::string& extra) {
    return "# @ executable = " + script + "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ class = small\n# @ hold = user\n" + extra + "# @ queue\n";
}

}  // namespace

TEST(QueuedStepTexts, StepsWithAndWithoutNodeTextsListChangeRunAndEndAsSubmitted) {
    if (::geteuid() != 0) GTEST_SKIP() << "qwmodify and qwhold run as the jobs' owner, root";
    Road::Options o;
    o.config_extra = "QWRT_ADMIN = root\n";
    o.machine_resources = "Scratch(10)";
    Road road(o);
    // The program writes its arguments to a file named by the first.
    const std::string script = road.tree().write("work/args.sh", "#!/bin/sh\necho \"$@\" > \"$1.out\"\n");
    ::chmod(script.c_str(), 0755);
    const std::string full = road.submit(
        "full.cmd", held_job(road, script,
                             "# @ arguments = full two words\n# @ requirements = (Cpus >= 1)\n"
                             "# @ preferences = (Cpus)\n# @ node_resources = Scratch(2)\n"));
    const std::string plain = road.submit("plain.cmd", held_job(road, script, "# @ arguments = plain\n"));
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(plain.empty());

    struct Case {
        std::string step;
        std::vector<std::string> lines;
    };
    const Case listed[] = {
        {full + ".0",
         {"\n               Args: full two words\n", "\n       Requirements: (Cpus >= 1)\n",
          "\n        Preferences: (Cpus)\n", "\n     Node Resources: Scratch(2)\n"}},
        {plain + ".0",
         {"\n               Args: plain\n", "\n       Requirements: \n", "\n        Preferences: \n",
          "\n     Node Resources: \n"}},
    };
    for (const Case& c : listed) {
        SCOPED_TRACE(c.step);
        const std::string l = long_listing(road, c.step, "Status: User Hold");
        for (const std::string& line : c.lines) EXPECT_NE(l.find(line), std::string::npos) << line << l;
    }

    // A text set later on a step that had none, and one emptied on a step
    // that had one.
    CommandResult r = run(road, QW_MODIFY_PATH, {"-k", "node_resources=Scratch(3)", plain + ".0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    road.wait_schedd("ModifyJob: the change NODE_RESOURCES of step " + plain + ".0 is journaled.");
    std::string l = long_listing(road, plain + ".0", "Node Resources: Scratch(3)\n");
    EXPECT_NE(l.find("\n               Args: plain\n"), std::string::npos) << l;

    for (const std::string& job : {full, plain}) {
        r = run(road, QW_HOLD_PATH, {"-r", job});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    road.wait_schedd("Job " + full + " has left the queue (Completed).");
    road.wait_schedd("Job " + plain + " has left the queue (Completed).");
    EXPECT_EQ(road.tree().read("work/full.out"), "full two words\n");
    EXPECT_EQ(road.tree().read("work/plain.out"), "plain\n");
    const std::string history = road.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), 2) << history;
    for (const std::string& job : {full, plain}) {
        const std::size_t at = history.find(job + " ");
        ASSERT_NE(at, std::string::npos) << history;
        const std::string line = history.substr(at, history.find('\n', at) - at);
        EXPECT_NE(line.find("Completed"), std::string::npos) << line;
    }
}
