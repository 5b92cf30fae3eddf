// Moving the spool of a stopped scheduling daemon to a live one with
// qwmovespool: the waiting jobs of the dead daemon (machine 127.0.0.2) are
// taken over by the live daemon under their old identifiers, the central
// manager lists them there, they run once their node is up, and a second
// move of the same spool moves nothing.  The refusals: a daemon the central
// manager has not fenced, a spool in use, a caller who is not an
// administrator, paths that are no spool, and bad options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;
using qwtest::this_host;

const char* const kDead = "127.0.0.2";

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// A second scheduling daemon beside the road's, as machine 127.0.0.2 with
// its own directories under "dead/".
class DeadSchedd {
public:
    explicit DeadSchedd(Road& road) : road_(road) {
        const qwtest::ScratchTree& t = road.tree();
        ::mkdir(t.path("dead").c_str(), 0755);
        for (const char* d : {"log", "comm", "spool"}) ::mkdir(t.path(std::string("dead/") + d).c_str(), 0755);
        std::string text;
        std::istringstream in(t.read("Qwrt_config"));
        for (std::string line; std::getline(in, line);) {
            for (const char* key : {"LISTEN_ADDRESS", "LOG", "COMM", "SPOOL"})
                if (line.rfind(std::string(key) + " =", 0) == 0) line.clear();
            if (!line.empty()) text += line + "\n";
        }
        text += std::string("LISTEN_ADDRESS = ") + kDead + "\nSCHEDD_MACHINE_NAME = " + kDead + "\nLOG = " +
                t.path("dead/log") + "\nCOMM = " + t.path("dead/comm") + "\nSPOOL = " + t.path("dead/spool") + "\n";
        config_ = t.write("dead/Qwrt_config", text);
        start();
    }
    void start() {
        daemon_.reset(new qwtest::DaemonProcess(QW_SCHEDD_PATH, {"-C", config_}, road_.tree().path("dead.stderr")));
        EXPECT_TRUE(qwtest::socket_appears(road_.tree().path("dead/comm/schedd_stream"), 30000));
    }
    void kill() {
        daemon_->signal(SIGKILL);
        daemon_->wait(30000);
        daemon_.reset();
    }
    // The job's identifier, empty when it was not taken.
    std::string submit(const std::string& text) {
        const int fd = qwtest::connect_unix(road_.tree().path("dead/comm/schedd_stream"));
        SubmitReply r;
        if (fd < 0 || !submit_over(fd, "job.cmd", road_.tree().path("work"), text, nullptr, 30, r) || !r.ok)
            return std::string();
        return r.job_id;
    }
    std::string spool() const { return road_.tree().path("dead/spool"); }

private:
    Road& road_;
    std::string config_;
    std::unique_ptr<qwtest::DaemonProcess> daemon_;
};

Road::Options road_options() {
    Road::Options o;
    o.nodes_later = true;
    o.config_extra = "QWRT_ADMIN = root\n";
    o.admin_extra = std::string(kDead) + ": type = machine\n";
    return o;
}

void fence_dead(Road& road) {
    std::string admin = road.tree().read("Qwrt_admin");
    const std::string head = std::string(kDead) + ": type = machine\n";
    const std::size_t at = admin.find(head);
    ASSERT_NE(at, std::string::npos) << admin;
    admin.insert(at + head.size(), "\tschedd_fenced = true\n");
    road.tree().write("Qwrt_admin", admin);
    road.cm().signal(SIGHUP);
}

}  // namespace

TEST(SpoolMoveProcess, TheJobsOfAStoppedDaemonsSpoolRunOnTheLiveOneUnderTheirIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(road_options());
    DeadSchedd dead(road);
    const std::string config = road.tree().path("Qwrt_config");
    const std::string work = road.tree().path("work");
    auto movespool = [&](const std::vector<std::string>& args) {
        return run_command(QW_MOVESPOOL_PATH, args, config, work, -1, 120000);
    };

    // Two jobs wait in the second daemon's queue; the central manager has them.
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
        jobs.push_back(dead.submit(road.echo_job("spooled-" + std::to_string(i), "work/spooled" + std::to_string(i))));
        ASSERT_EQ(jobs.back(), std::string(kDead) + "." + std::to_string(i + 1));
        road.wait_cm("Job " + jobs.back() + " is to be put in jobpath");
    }
    // The live daemon's own job numbers go on beside them.
    const int32_t own = road.submit_text(road.plain_job("/bin/true"));
    ASSERT_GT(own, 0);

    // While the daemon runs its spool is in use.
    CommandResult r = movespool({"-h", this_host(), "-d", dead.spool()});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("is in use: a scheduling daemon runs on it"), std::string::npos) << r.out << r.err;

    // Stopped but not fenced: the central manager refuses each job, which
    // stays in the spool.
    dead.kill();
    r = movespool({"-h", this_host(), "-d", dead.spool()});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("The job spool records in " + dead.spool() + " are being moved to " + this_host() + "."),
              std::string::npos)
        << r.out;
    for (const std::string& job : jobs)
        EXPECT_NE(r.out.find("The records for job " + job + " were not transferred."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("has not fenced the scheduling daemon on " + std::string(kDead)), std::string::npos) << r.err;

    // The spool as it is before the move, to stand for a move that a crash
    // broke off after the jobs were journaled here.
    const std::string journal = dead.spool() + "/job_queue.journal";
    const std::string before = qwtest::read_file(journal);
    ASSERT_FALSE(before.empty());

    // Fenced, the move goes (the central manager reads the fence on SIGHUP).
    fence_dead(road);
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            r = movespool({"-h", this_host(), "-d", dead.spool()});
            return r.code == 0 || r.err.find("has not fenced") == std::string::npos;
        },
        60000, 200));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    for (const std::string& job : jobs) {
        road.wait_schedd("MoveSpool: job " + job + " of " + std::string(kDead) + " is taken over.");
        road.wait_cm("(MOVE_SPOOL_JOBS)");
    }

    // qwq lists them under their identifiers, on the live daemon.
    const CommandResult q = run_command(QW_QWQ_PATH, {"-l"}, config, work);
    for (const std::string& job : jobs) {
        EXPECT_NE(q.out.find("Job Step Id: " + job + ".0"), std::string::npos) << q.out;
    }
    EXPECT_EQ(count_lines(q.out, "Schedd Host: " + this_host()), 3) << q.out;
    // They stay the live daemon's across its restart.
    road.restart_schedd();
    ASSERT_TRUE(road.schedd_listening());

    // A second move of the spool finds no job left in it.
    r = movespool({"-h", this_host(), "-d", dead.spool()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("were not transferred"), std::string::npos) << r.out;
    // A move broken off before the spool was marked is finished by a
    // second one, which takes no job twice.
    { std::ofstream(journal, std::ios::binary | std::ios::trunc) << before; }
    r = movespool({"-h", this_host(), "-d", dead.spool()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("were not transferred"), std::string::npos) << r.out;
    const std::string log = road.tree().read("log/ScheddLog");
    EXPECT_EQ(count_lines(log, "is taken over"), 2);
    for (const std::string& job : jobs)
        EXPECT_EQ(count_lines(log, "MoveSpool: job " + job + " was taken over before; the spool now says so."), 1);

    // Their node comes up: each runs, once.
    road.start_nodes();
    for (int i = 0; i < 2; ++i) {
        const std::string out = "work/spooled" + std::to_string(i);
        ASSERT_TRUE(qwtest::poll_until(
            [&] { return count_lines(road.tree().read(out), "spooled-" + std::to_string(i)) >= 1; }, 90000, 200))
            << road.tree().read("log/ScheddLog");
        road.wait_schedd("Job " + jobs[static_cast<std::size_t>(i)] + " has left the queue (Completed).");
        EXPECT_EQ(count_lines(road.tree().read(out), "spooled-" + std::to_string(i)), 1);
    }
    EXPECT_EQ(count_lines(road.tree().read("log/ScheddLog"), "is taken over"), 2);
    // The stopped daemon, started again, has none of them.
    dead.start();
    EXPECT_TRUE(qwtest::log_shows(road.tree().path("dead/log/ScheddLog"), "Recovered 0 queued job(s)", 1, 30000));
    dead.kill();
}

// A central manager that started again after the daemon died does not know
// the daemon's jobs: the live daemon hands each to it as a new job of its
// own, under its old identifier, and it runs once.
TEST(SpoolMoveProcess, AJobTheCentralManagerDoesNotKnowGoesToItAsANewJob) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(road_options());
    DeadSchedd dead(road);
    const std::string job = dead.submit(road.echo_job("forgotten", "work/forgotten"));
    ASSERT_EQ(job, std::string(kDead) + ".1");
    road.wait_cm("Job " + job + " is to be put in jobpath");
    dead.kill();
    fence_dead(road);
    road.restart_cm();

    const CommandResult r = run_command(QW_MOVESPOOL_PATH, {"-h", this_host(), "-d", dead.spool()},
                                        road.tree().path("Qwrt_config"), road.tree().path("work"), -1, 120000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    road.wait_schedd("MoveSpool: job " + job + " of " + std::string(kDead) +
                     " is taken over and goes to the central manager as a new job.");
    road.start_nodes();
    ASSERT_TRUE(qwtest::poll_until([&] { return count_lines(road.tree().read("work/forgotten"), "forgotten") >= 1; },
                                   90000, 200))
        << road.tree().read("log/ScheddLog");
    road.wait_schedd("Job " + job + " has left the queue (Completed).");
    EXPECT_EQ(count_lines(road.tree().read("work/forgotten"), "forgotten"), 1);
}

TEST(SpoolMoveProcess, RefusesWhatIsNoSpoolOfAnotherDaemonAndBadOptions) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Road road(road_options());
    const qwtest::ScratchTree& t = road.tree();
    const std::string config = t.path("Qwrt_config");
    ::mkdir(t.path("empty").c_str(), 0755);
    // A spool reached through a symbolic link.
    ::mkdir(t.path("other").c_str(), 0755);
    t.write("other/job_queue.journal", "");
    ::symlink(t.path("other").c_str(), t.path("linked").c_str());
    // The caller who is no administrator reads the configuration too.
    ::chmod(t.dir().c_str(), 0755);
    ::chmod(t.path("comm").c_str(), 0755);
    ::chmod(t.path("work").c_str(), 0777);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int uid;
        int code;
        std::string says;
    };
    const std::string me = this_host();
    const std::vector<Case> cases = {
        {"not an administrator", {"-h", me, "-d", t.path("other")}, 65534, 1,
         "Only a Queuewright administrator may move a spool; nobody is not one."},
        {"missing directory", {"-h", me, "-d", t.path("missing")}, -1, 1,
         "The spool directory " + t.path("missing") + " cannot be opened: No such file or directory."},
        {"no journal", {"-h", me, "-d", t.path("empty")}, -1, 1,
         "The directory " + t.path("empty") + " is not the spool of a scheduling daemon: it holds no "
         "job_queue.journal."},
        {"symbolic link", {"-h", me, "-d", t.path("linked")}, -1, 1,
         "a part of it is a symbolic link or not a directory"},
        {"own spool", {"-h", me, "-d", t.path("spool")}, -1, 1,
         "The spool directory " + t.path("spool") + " is this scheduling daemon's own spool."},
        {"spool of no daemon", {"-h", me, "-d", t.path("other")}, -1, 1,
         "does not say which scheduling daemon's it is"},
        {"no -h", {"-d", t.path("other")}, -1, 1, "Usage: qwmovespool { -? | -H | -v | [ -d directory ] -h hostname }"},
        {"unknown option", {"-x", "-h", me}, -1, 1, "Usage: qwmovespool"},
        {"stray word", {"-h", me, "extra"}, -1, 1, "Usage: qwmovespool"},
        {"help", {"-?"}, -1, 0, "Usage: qwmovespool"},
        {"extended help", {"-H"}, -1, 0, "     Specifies a single hostname."},
    };
    for (const Case& k : cases) {
        const CommandResult r = run_command(QW_MOVESPOOL_PATH, k.args, config, t.path("work"), k.uid);
        EXPECT_EQ(r.code, k.code) << k.name << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(k.says), std::string::npos) << k.name << ": " << r.out << r.err;
    }
    // Without -d the directory it runs in is moved.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(t.path("empty").c_str()), 0);
    const CommandResult r = run_command(QW_MOVESPOOL_PATH, {"-h", me}, config, t.path("work"));
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("The job spool records in " + t.path("empty") + " are being moved to " + me + "."),
              std::string::npos)
        << r.out;
}
