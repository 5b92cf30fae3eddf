// qwdbconvert on a spool directory: the older release's queue with jobs of
// one and two steps becomes the journal, which the real scheduling daemon
// then loads and runs to their ends; a damaged queue, a journal already
// there and a running scheduling daemon are refused with nothing moved.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/ShellRun.h"
#include "JobQueue.h"
#include "RoadCluster.h"

namespace {

using qwtest::Road;
using qwtest::ScratchTree;
using qwtest::shell_quoted;

struct ConvertRun {
    int rc;
    std::string out;
};

// qwdbconvert with args in the spool directory of tree.
ConvertRun convert(const ScratchTree& tree, const std::string& args) {
    const qwtest::ShellRun r = qwtest::run_shell("cd " + shell_quoted(tree.path("spool")) +
                                                 " && QWRT_CONFIG=" + shell_quoted(tree.path("Qwrt_config")) + " " +
                                                 QW_DBCONVERT_PATH + " " + args);
    // A sanitizer build's report fails the test.
    EXPECT_FALSE(qwtest::has_sanitizer_report(r.out)) << r.out;
    return {r.rc, r.out};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An old-release job of the test's user: steps echo lines into out.N.
OmJob old_job(const ScratchTree& tree, int number, int steps) {
    const struct passwd* pw = ::getpwuid(::geteuid());
    OmJob j;
    j.number = number;
    j.number2 = -1;
    j.uid = ::geteuid();
    j.queue_date = 1700000000;
    j.steps = steps;
    j.value64 = 42;
    j.value32 = 7;
    j.name = "oldhost." + std::to_string(number);
    j.owner = pw ? pw->pw_name : "root";
    j.file_name = tree.path("work/job" + std::to_string(number) + ".cmd");
    j.initial_dir = tree.path("work");
    for (int s = 0; s < steps; ++s)
        j.text += "# @ executable = /bin/echo\n# @ arguments = job " + std::to_string(number) + " step " +
                  std::to_string(s) + "\n# @ output = " + tree.path("out." + std::to_string(number) + "." +
                                                                    std::to_string(s)) +
                  "\n# @ preferences = (OpSys == \"OldOS\")\n# @ class = small\n# @ queue\n";
    return j;
}

void write_old_queue(const ScratchTree& tree, const std::vector<OmJob>& jobs) {
    JobQueueDatabase q(tree.path("spool/job_queue"), JobQueueDatabase::READ_WRITE_CREATE, 0600);
    ASSERT_TRUE(q.ok()) << q.error();
    for (const OmJob& j : jobs) ASSERT_EQ(q.store(j), 0);
    ASSERT_EQ(q.close(), 0);
}

TEST(DbConvert, AConvertedQueueIsLoadedAndRunByTheSchedulingDaemon) {
    ConvertRun display{-1, ""}, converted{-1, ""};
    Road::Options o;
    o.before_daemons = [&](const ScratchTree& tree) {
        write_old_queue(tree, {old_job(tree, 3, 1), old_job(tree, 5, 2)});
        tree.write("spool/history", "an old history line\n");
        display = convert(tree, "-d");
        converted = convert(tree, "-o Linux -D");
    };
    Road road(o);
    const ScratchTree& tree = road.tree();
    EXPECT_EQ(display.rc, 0) << display.out;
    EXPECT_NE(display.out.find("Job oldhost.5 (number 5)"), std::string::npos) << display.out;
    EXPECT_EQ(converted.rc, 0) << converted.out;
    EXPECT_NE(converted.out.find("qwdbconvert: Job 3, oldhost.3, has 1 steps and\nwas successfully converted"),
              std::string::npos)
        << converted.out;
    EXPECT_NE(converted.out.find("Number of jobs in converted job_queue     : 2\n"
                                 "Number of job steps in converted job_queue: 3\n"),
              std::string::npos)
        << converted.out;
    EXPECT_NE(converted.out.find("qwdbconvert: history has been renamed to history_in\n"), std::string::npos);
    // The -D listing shows the rewritten preferences.
    EXPECT_NE(converted.out.find("preferences = (OpSys == \"Linux\")"), std::string::npos) << converted.out;
    EXPECT_EQ(converted.out.find("OldOS"), std::string::npos) << converted.out;
    EXPECT_TRUE(exists(tree.path("spool/job_queue_in.dir")));
    EXPECT_TRUE(exists(tree.path("spool/job_queue_in.pag")));
    EXPECT_FALSE(exists(tree.path("spool/job_queue.dir")));
    EXPECT_FALSE(exists(tree.path("spool/job_queue_out.journal")));
    EXPECT_EQ(tree.read("spool/history_in"), "an old history line\n");

    road.wait_schedd("Recovered 2 queued job(s)");
    for (const char* out : {"out.3.0", "out.5.0", "out.5.1"}) {
        EXPECT_TRUE(qwtest::poll_until([&] { return !tree.read(out).empty(); }, 90000)) << out;
    }
    EXPECT_EQ(tree.read("out.5.1"), "job 5 step 1\n");
    // Numbering goes on after the converted jobs.
    const std::string next = road.submit("new.cmd", road.echo_job("new", "out.new"));
    EXPECT_EQ(next, qwtest::this_host() + ".6");
    // Not while the scheduling daemon runs on the spool.
    write_old_queue(tree, {old_job(tree, 9, 1)});
    const ConvertRun live = convert(tree, "");
    EXPECT_EQ(live.rc, 1) << live.out;
    EXPECT_NE(live.out.find("qwdbconvert: The scheduling daemon of this machine is running; drain and stop it before "
                            "the conversion.\n"),
              std::string::npos)
        << live.out;
    EXPECT_TRUE(exists(tree.path("spool/job_queue.dir")));
}

TEST(DbConvert, RefusesADamagedQueueAndNeverWritesOverAJournal) {
    ScratchTree tree("qw_dbconvert", {"spool", "work", "log", "comm"});
    tree.write("Qwrt_config", "CENTRAL_MANAGER_LIST = localhost\nSPOOL = " + tree.path("spool") +
                                  "\nCOMM = " + tree.path("comm") + "\nLOG = " + tree.path("log") + "\n");
    // No queue at all.
    ConvertRun r = convert(tree, "");
    EXPECT_EQ(r.rc, 255) << r.out;
    EXPECT_NE(r.out.find("Cannot open job_queue.dir: No such file or directory\n"), std::string::npos) << r.out;
    // A record damaged on disk: nothing converted, nothing moved.
    write_old_queue(tree, {old_job(tree, 1, 1), old_job(tree, 2, 1)});
    {
        std::fstream f(tree.path("spool/job_queue.pag"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-4, std::ios::end);
        f.put('#');
    }
    r = convert(tree, "");
    EXPECT_EQ(r.rc, 255) << r.out;
    EXPECT_NE(r.out.find("job_queue.pag is damaged: the record (the entry at offset 24 of job_queue.dir, job 2) "
                         "does not check. Nothing was converted.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(exists(tree.path("spool/job_queue.dir")));
    EXPECT_FALSE(exists(tree.path("spool/job_queue.journal")));
    EXPECT_FALSE(exists(tree.path("spool/job_queue_out.journal")));
    // A journal already there is never written over.
    ::unlink(tree.path("spool/job_queue.dir").c_str());
    ::unlink(tree.path("spool/job_queue.pag").c_str());
    write_old_queue(tree, {old_job(tree, 1, 1)});
    tree.write("spool/job_queue.journal", "current queue");
    r = convert(tree, "");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("qwdbconvert: job_queue.journal already holds a job queue; it is not written over.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(tree.read("spool/job_queue.journal"), "current queue");
    EXPECT_TRUE(exists(tree.path("spool/job_queue.dir")));
    // Options: a word after them, a letter it does not know.
    EXPECT_EQ(convert(tree, "extra").rc, 255);
    // A letter it does not know: getopt's complaint, the usage, exit 0.
    r = convert(tree, "-Z");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("invalid option -- 'Z'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Usage: qwdbconvert [-o <OpSys>]"), std::string::npos) << r.out;
}

}  // namespace
