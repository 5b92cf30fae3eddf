// Steps the cluster can never run, on the real programs: qwsubmit is told
// why the scheduling daemon refuses them (a class or group the user may not
// use, a class no machine offers, more nodes than the cluster has), and a
// step that waits because its only machine is drained has qwq -s name the
// machine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "RoadCluster.h"
#include "ScheddProcess.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;

std::string me() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}

}  // namespace

TEST(Admission, StepsTheClusterCanNeverRunAreRefusedAtSubmission) {
    Road::Options o;
    o.admin_extra =
        "closed: type = class\n\tinclude_users = nobody\n"
        "outsiders: type = group\n\texclude_users = " + me() + "\n";
    Road road(o);
    const std::string user = me();
    struct Case {
        const char* name;
        std::string statements;  // "# @ " lines before the last queue
        std::string message;
    };
    const Case cases[] = {
        {"a class that keeps the user out", "class = closed", "Class \"closed\" is not valid for user \"" + user + "\"."},
        {"a group that keeps the user out", "class = small\n# @ group = outsiders",
         "Group \"outsiders\" is not valid for user \"" + user + "\"."},
        {"a class no machine offers", "class = gpu", "Class \"gpu\" is not offered by any machine of the cluster."},
        {"more nodes than machines", "class = small\n# @ job_type = parallel\n# @ node = 2",
         "The step needs at least 2 nodes; the cluster has 1 machine."},
        {"the second step of two", "class = small\n# @ queue\n# @ class = gpu",
         "step 1: Class \"gpu\" is not offered by any machine of the cluster."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = road.tree().write("work/refused.cmd", "# @ executable = /bin/true\n# @ " +
                                                                           c.statements + "\n# @ queue\n");
        const CommandResult r = road.command(QW_SUBMIT_PATH, {file});
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("2512-051 This job has not been submitted"), std::string::npos) << r.err;
    }
    // Nothing refused was queued; a job the cluster can run still is.
    const std::string ok = road.tree().write("work/ok.cmd", road.plain_job("/bin/true"));
    const CommandResult r = road.command(QW_SUBMIT_PATH, {ok});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"" + qwtest::this_host() + ".1\" has been submitted"), std::string::npos) << r.out;
}

TEST(Admission, AWaitingStepNamesTheDrainedMachine) {
    Road::Options o;
    o.scheduler = "BACKFILL";
    // The backfill scheduler takes steps with a wall clock limit only.
    o.admin_extra = "default: type = class\n\twall_clock_limit = 3600\n";
    Road road(o);
    // The node daemon is drained as its master passes on qwctl drain startd.
    const int fd = qwtest::authenticated_tcp(road.key_path(), road.startd_port(), "localhost");
    ASSERT_GE(fd, 0);
    {
        QwStream s(new FileDesc(fd));
        s.set_timeout(20);
        s.encode();
        int code = 45, end = 0;
        ASSERT_TRUE(s.route(code) && s.endofrecord(1) && s.route(end) && s.endofrecord(1));
    }
    road.until_listed(QW_STATUS_PATH, {"-l"}, {"State               = Drain"});
    const std::string job = road.submit("wait.cmd", road.plain_job("/bin/true"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    const std::string out = road.until_listed(
        QW_QWQ_PATH, {"-s", step}, {"cannot be used: 2544-806 Startd is in draining or drained state.\n"});
    EXPECT_TRUE(std::regex_search(out, std::regex("Machine [^ ]+ cannot be used: 2544-806 Startd is in draining or "
                                                  "drained state\\.\n")))
        << out;
}
