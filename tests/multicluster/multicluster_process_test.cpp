// Two clusters of a multicluster on this host, east and west, driven with
// the commands of east: a job submitted with qwsubmit -X west runs on west
// and is listed from east with its multicluster record; qwq, qwstatus and
// qwclass -X list each cluster under its banner.  A cluster that cannot be
// asked (unknown, not answering, hanging, answering garbage) gets its
// message and a failure code while the others are still listed and east
// itself goes on as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "Multicluster.h"
#include "Schedd.h"

namespace {

using qwtest::CommandResult;
using qwtest::Multicluster;
using qwtest::Road;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Multicluster::Member member(const std::string& name, bool with_nodes) {
    Multicluster::Member m;
    m.name = name;
    m.options.nodes_later = !with_nodes;
    return m;
}

// A job that says it runs (file ran) and then waits for the file release.
std::string waiting_job(const Road& road, const std::string& ran, const std::string& release) {
    const std::string script = road.tree().write("work/wait.sh", "#!/bin/sh\necho ran > " + ran +
                                                                   "\nwhile [ ! -e " + release +
                                                                   " ]; do sleep 0.1; done\n");
    ::chmod(script.c_str(), 0755);
    return "# @ executable = " + script + "\n# @ initialdir = " + road.tree().path("work") +
           "\n# @ class = small\n# @ queue\n";
}

// A listener on a port of this host that takes connections and either
// never answers or answers bytes that are no record at all.
class BadPeer {
public:
    explicit BadPeer(bool garbage) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (garbage)
            thread_ = std::thread([this] {
                for (;;) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c < 0 || stop_) {
                        if (c >= 0) ::close(c);
                        return;
                    }
                    const char junk[] = "\xff\xff\xff\xffnot a record of this system at all\n";
                    for (int i = 0; i < 64; ++i)
                        if (::write(c, junk, sizeof junk - 1) < 0) break;
                    ::close(c);
                }
            });
    }
    ~BadPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(MulticlusterProcess, AJobSubmittedToTheOtherClusterRunsThereAndIsListedFromHere) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    // east has no node daemon: whatever ran, ran on west.
    Multicluster mc({member("east", false), member("west", true)});
    Road& east = mc["east"];
    Road& west = mc["west"];
    const std::string ran = east.tree().path("work/ran"), release = east.tree().path("work/release");
    const std::string file = east.tree().write("work/job.cmd", waiting_job(east, ran, release));

    CommandResult r = mc.run("east", QW_SUBMIT_PATH, {"-X", "west", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string prefix = "qwsubmit: The job \"" + qwtest::this_host() + ".";
    ASSERT_TRUE(has(r.out, prefix)) << r.out;
    const std::size_t at = r.out.find(prefix) + prefix.size();
    const std::string job = qwtest::this_host() + "." + r.out.substr(at, r.out.find('"', at) - at);
    const std::string step = job + ".0";
    EXPECT_TRUE(has(west.wait_schedd("RemoteSubmitIn: the job of root from cluster east: taken as " + job),
                    "taken as " + job));
    ASSERT_TRUE(qwtest::poll_until([&] { return ::access(ran.c_str(), F_OK) == 0; }, 120000, 100))
        << "the job did not run on west";

    // Listed by west's central manager, asked from east.
    std::string out = east.until_listed(QW_QWQ_PATH, {"-X", "west"}, {"===== Cluster west =====", step, " R "});
    EXPECT_FALSE(has(out, "===== Cluster east =====")) << out;
    // With all: each cluster under its banner, the job under west's only.
    r = mc.run("east", QW_QWQ_PATH, {"-X", "all"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::size_t east_at = r.out.find("===== Cluster east =====\n\n"), west_at = r.out.find("===== Cluster west =====\n\n");
    ASSERT_NE(east_at, std::string::npos) << r.out;
    ASSERT_NE(west_at, std::string::npos) << r.out;
    const std::string east_part = east_at < west_at ? r.out.substr(east_at, west_at - east_at) : r.out.substr(east_at);
    const std::string west_part = west_at < east_at ? r.out.substr(west_at, east_at - west_at) : r.out.substr(west_at);
    EXPECT_TRUE(has(east_part, "qwq: There is currently no job status to report.")) << r.out;
    EXPECT_TRUE(has(west_part, step)) << r.out;
    // The job's multicluster record: scheduled by west, submitted on east
    // by root, who asked for west; the Unix group of its owner.
    r = mc.run("east", QW_QWQ_PATH, {"-X", "west", "-r", "%id", "%X", "%Xs", "%Xk", "%Xu", "%Xf", "%gu"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, step + "!west!east!west!root!east!root\n")) << r.out;
    r = mc.run("east", QW_QWQ_PATH, {"-X", "west", "-l", step});
    EXPECT_TRUE(has(r.out, " Scheduling Cluster: west\n")) << r.out;
    EXPECT_TRUE(has(r.out, " Submitting Cluster: east\n")) << r.out;
    EXPECT_TRUE(has(r.out, "    Submitting User: root\n")) << r.out;
    // east's own queue never held it.
    r = mc.run("east", QW_QWQ_PATH, {});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n") << r.out;

    // The machines and the classes of each cluster, each under its banner.
    r = mc.run("east", QW_STATUS_PATH, {"-X", "east", "west"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::size_t se = r.out.find("=================== Cluster east ===================================="),
                      sw = r.out.find("=================== Cluster west ====================================");
    ASSERT_NE(se, std::string::npos) << r.out;
    ASSERT_NE(sw, std::string::npos) << r.out;
    EXPECT_LT(se, sw);
    // east's only machine runs no node daemon; west's does.
    EXPECT_TRUE(has(r.out.substr(se, sw - se), " Down ")) << r.out;
    EXPECT_TRUE(has(r.out.substr(sw), " Idle ") || has(r.out.substr(sw), " Busy ") ||
                has(r.out.substr(sw), " Run "))
        << r.out;
    // east has no class (no node daemon serves one), which ends the
    // listing: west comes first.
    r = mc.run("east", QW_CLASS_PATH, {"-X", "west", "east"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::size_t cw = r.out.find("=================== Cluster west ====================================\n\n"),
                      ce = r.out.find("=================== Cluster east ====================================\n\n");
    ASSERT_NE(cw, std::string::npos) << r.out;
    ASSERT_NE(ce, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(cw, ce - cw), "small")) << r.out;

    // Let the job end; west's queue empties.
    east.tree().write("work/release", "");
    west.wait_schedd("Job " + job + " has left the queue");
}

TEST(MulticlusterProcess, AClusterThatCannotBeAskedIsToldWhileTheOthersAreListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    BadPeer hang(false), junk(true);
    const int ghost = qwtest::free_port();
    Multicluster mc({member("east", false), member("west", false)},
                    {"ghost@localhost:" + std::to_string(ghost), "hang@localhost:" + std::to_string(hang.port()),
                     "junk@localhost:" + std::to_string(junk.port())});
    Road& east = mc["east"];
    const int32_t own = east.submit_text(east.plain_job("/bin/true"));
    ASSERT_GT(own, 0);
    const std::string own_step = qwtest::this_host() + "." + std::to_string(own) + ".0";
    east.until_listed(QW_QWQ_PATH, {}, {own_step});

    struct Case {
        std::vector<std::string> clusters;
        std::string why;  // the reason the library gives for the bad one
    };
    const std::vector<Case> cases = {
        {{"nowhere", "east"}, "Cluster nowhere is not a cluster of the multicluster."},
        {{"ghost", "east"}, "The scheduling daemon of cluster ghost on localhost cannot be reached."},
        {{"hang", "east"}, "The scheduling daemon of cluster hang on localhost cannot be reached"},
        {{"junk", "east"}, "The scheduling daemon of cluster junk on localhost cannot be reached"},
    };
    for (const Case& c : cases) {
        const std::string bad = c.clusters[0];
        std::vector<std::string> args{"-X"};
        args.insert(args.end(), c.clusters.begin(), c.clusters.end());
        CommandResult r = mc.run("east", QW_QWQ_PATH, args);
        EXPECT_EQ(r.code, 1) << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "qwq: 2512-304 An error occurred while receiving data from the Qwrt_negotiator "
                                       "daemon in cluster " + bad + ".\n"))
            << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.why)) << bad << ": " << r.out << r.err;
        // The next cluster is still listed.
        EXPECT_TRUE(has(r.out, "===== Cluster east =====\n\n")) << r.out;
        EXPECT_TRUE(has(r.out, own_step)) << bad << ": " << r.out;

        r = mc.run("east", QW_STATUS_PATH, args);
        EXPECT_EQ(r.code, 1) << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "qwstatus: 2512-304 An error occurred while receiving data from the "
                                       "Qwrt_negotiator daemon in cluster " + bad + ".\n"))
            << r.out << r.err;
        EXPECT_TRUE(has(r.out, "=================== Cluster east")) << r.out;

        r = mc.run("east", QW_CLASS_PATH, args);
        EXPECT_EQ(r.code, 1) << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "qwclass: Failed to connect to Queuewright in " + bad + ".\n")) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "=================== Cluster east")) << r.out;

        // A job for it is refused, with the reason.
        const std::string file = east.tree().write("work/bad.cmd", east.plain_job("/bin/true"));
        r = mc.run("east", QW_SUBMIT_PATH, {"-X", bad, file});
        EXPECT_NE(r.code, 0) << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.why)) << bad << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.err, "qwsubmit: 2512-051 This job has not been submitted to Queuewright.\n")) << r.err;
    }
    // east goes on as before: its own job is listed, a job submitted to it
    // is taken, and its daemons still run.
    CommandResult r = mc.run("east", QW_QWQ_PATH, {own_step});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, own_step)) << r.out;
    const std::string file = east.tree().write("work/good.cmd", east.plain_job("/bin/true"));
    r = mc.run("east", QW_SUBMIT_PATH, {"-X", "east", file});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(east.tree().read("log/NegotiatorLog") + east.tree().read("log/ScheddLog"), "Segmentation"));
}

// qwstatus -C asks the scheduling daemons themselves for their
// multicluster description: east's own daemon for east, west's daemon
// (through east's) for west, each cluster under its banner; a cluster
// whose daemon cannot be reached gets its message while the next is still
// listed, and a daemon of another cluster than the one asked is told.
TEST(MulticlusterProcess, StatusDashCListsTheDescriptionOfEachClustersDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    const int ghost = qwtest::free_port();
    Multicluster mc({member("east", false), member("west", false)}, {"ghost@localhost:" + std::to_string(ghost)});
    Road& east = mc["east"];
    Road& west = mc["west"];
    const std::string host = qwtest::this_host();
    const std::string east_port = std::to_string(east.schedd_port()), west_port = std::to_string(west.schedd_port());

    // This cluster: its own stanza first, then the members, no gateway
    // version.
    CommandResult r = mc.run("east", QW_STATUS_PATH, {"-C"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string east_view = "qwstatus: Sending request to Schedd \"" + host + "\" in cluster \"east\"\n\n"
                                  "east: type = cluster\n\tLocal = True\n\tinbound_schedd_port = " + east_port +
                                  "\n\tsecure_schedd_port = 0\n\tmulticluster_security = \n\tssl_cipher_list = \n"
                                  "\tinbound_hosts = " + host + "\n\toutbound_hosts = " + host + "\n\n"
                                  "west: type = cluster\n\tLocal = False\n\tinbound_schedd_port = " + west_port +
                                  "\n\tsecure_schedd_port = 0\n\tmulticluster_security = \n\tssl_cipher_list = \n"
                                  "\tinbound_hosts = localhost\n\n"
                                  "ghost: type = cluster\n\tLocal = False\n\tinbound_schedd_port = " +
                                  std::to_string(ghost) +
                                  "\n\tsecure_schedd_port = 0\n\tmulticluster_security = \n\tssl_cipher_list = \n"
                                  "\tinbound_hosts = localhost\n\n";
    EXPECT_EQ(r.out, east_view) << r.err;

    // Another cluster, and a cluster that does not answer before it: the
    // message and exit code 1 for ghost, west still listed with its own
    // stanza first and its gateway version.
    r = mc.run("east", QW_STATUS_PATH, {"-X", "ghost", "west", "-C"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "qwstatus: 2512-302 Unable to retrieve multicluster information from Schedd "
                                   "\"localhost\" in cluster \"ghost\".\n"))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "The scheduling daemon of cluster ghost on localhost cannot be reached.")) << r.err;
    const std::size_t wb = r.out.find("=================== Cluster west ====================================\n\n");
    ASSERT_NE(wb, std::string::npos) << r.out;
    const std::string west_part = r.out.substr(wb);
    EXPECT_TRUE(has(west_part, "qwstatus: Sending request to Schedd \"localhost\" in cluster \"west\"\n\n"
                               "west: type = cluster\n\tLocal = True\n\tinbound_schedd_port = " + west_port + "\n"))
        << r.out;
    EXPECT_TRUE(has(west_part, "east: type = cluster\n\tLocal = False\n\tinbound_schedd_port = " + east_port + "\n"))
        << r.out;
    EXPECT_TRUE(has(west_part, "\nwest schedd gateway Version:\nlocalhost:   1.0.0.0\n")) << r.out;
    EXPECT_TRUE(has(west.tree().read("log/ScheddLog"), "RemoteQueryIn: the multicluster description for root of "
                                                      "cluster east: answered."));

    // A daemon named by host that belongs to another cluster than the one
    // asked is told, and nothing is listed for it.
    r = mc.run("east", QW_STATUS_PATH, {"-X", "west", "-C", "-h", host});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "qwstatus: The requested schedd \"" + host + "\" is in cluster \"east\" not in cluster "
                           "\"west\".\n\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "type = cluster")) << r.out;
}

// qwq -X -s: the steps of each cluster named are analysed from the
// records of that cluster's own central manager, under the cluster's
// banner; a cluster that does not answer gets its message and exit code 1
// while the next one is still analysed.
TEST(MulticlusterProcess, AnalysisOfStepsOfEachClusterUnderItsBanner) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    const int ghost = qwtest::free_port();
    // No node daemon anywhere: every step waits.
    Multicluster mc({member("east", false), member("west", false)}, {"ghost@localhost:" + std::to_string(ghost)});
    Road& east = mc["east"];
    const std::string host = qwtest::this_host();
    // Both daemons run on this host and number their jobs alike: west gets
    // two jobs and its second is analysed, a step east does not hold.
    const int32_t own = east.submit_text(east.plain_job("/bin/true"));
    ASSERT_GT(own, 0);
    const std::string own_step = host + "." + std::to_string(own) + ".0";
    const std::string file = east.tree().write("work/job.cmd", east.plain_job("/bin/true"));
    CommandResult r = mc.run("east", QW_SUBMIT_PATH, {"-X", "west", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = mc.run("east", QW_SUBMIT_PATH, {"-X", "west", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string prefix = "qwsubmit: The job \"" + host + ".";
    ASSERT_TRUE(has(r.out, prefix)) << r.out;
    const std::size_t at = r.out.find(prefix) + prefix.size();
    const std::string west_step = host + "." + r.out.substr(at, r.out.find('"', at) - at) + ".0";
    east.until_listed(QW_QWQ_PATH, {"-X", "west"}, {west_step});
    east.until_listed(QW_QWQ_PATH, {}, {own_step});
    ASSERT_NE(west_step, own_step);

    const std::string west_eval = "===== EVALUATIONS FOR JOB STEP " + west_step + " =====\n\n";
    const std::string east_eval = "===== EVALUATIONS FOR JOB STEP " + own_step + " =====\n\n";
    r = mc.run("east", QW_QWQ_PATH, {"-X", "ghost", "west", "east", "-s", west_step, own_step});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::size_t gb = r.out.find("===== Cluster ghost =====\n\n"), wb = r.out.find("===== Cluster west =====\n\n"),
                      eb = r.out.find("===== Cluster east =====\n\n");
    ASSERT_NE(gb, std::string::npos) << r.out;
    ASSERT_NE(wb, std::string::npos) << r.out;
    ASSERT_NE(eb, std::string::npos) << r.out;
    ASSERT_LT(gb, wb);
    ASSERT_LT(wb, eb);
    EXPECT_TRUE(has(r.out + r.err, "qwq: 2512-304 An error occurred while receiving data from the Qwrt_negotiator "
                                   "daemon in cluster ghost.\n"))
        << r.out << r.err;
    EXPECT_FALSE(has(r.out.substr(gb, wb - gb), "EVALUATIONS")) << r.out;
    // Each cluster analyses the steps its own central manager holds: east
    // has no job of west's second number.
    const std::string west_part = r.out.substr(wb, eb - wb), east_part = r.out.substr(eb);
    EXPECT_TRUE(has(west_part, west_eval)) << r.out;
    EXPECT_TRUE(has(west_part, "This step is waiting to be scheduled.\n") || has(west_part, "Considered for scheduling"))
        << r.out;
    EXPECT_TRUE(has(east_part, east_eval)) << r.out;
    EXPECT_FALSE(has(east_part, west_eval)) << r.out;
}

// west's scheduling daemon comes back with a journal whose job from east
// carries another queue date than the job of that id west's central
// manager holds: when the daemon hands its jobs over again, the central
// manager takes that job for a duplicate remote job, discards it and has
// it cancelled with order 148.
TEST(MulticlusterProcess, ADuplicateRemoteJobIsCancelledByTheCentralManager) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    Multicluster mc({member("east", false), member("west", false)});
    Road& east = mc["east"];
    Road& west = mc["west"];
    const std::string file = east.tree().write("work/job.cmd", east.plain_job("/bin/true"));
    CommandResult r = mc.run("east", QW_SUBMIT_PATH, {"-X", "west", file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string job = qwtest::this_host() + ".1";
    west.wait_cm("Job " + job + " is to be put in jobpath");

    // The journal again, with the job an hour older.
    west.schedd().signal(SIGKILL);
    west.schedd().wait(30000);
    const std::string path = west.tree().path("spool/job_queue.journal");
    std::vector<std::string> records;
    {
        Journal old;
        std::string note, error;
        ASSERT_EQ(old.open(path, [&](uint64_t, const std::string& p) { records.push_back(p); }, note, error), 1)
            << error;
    }
    int changed = 0;
    for (std::string& p : records) {
        JobRecord jr;
        if (decode_job_record(p, jr) && jr.number == 1 && !jr.mc_submitting_cluster.empty()) {
            jr.queue_date -= 3600;
            p = encode_job_record(jr);
            ++changed;
        }
    }
    ASSERT_EQ(changed, 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    {
        Journal fresh;
        std::string note, error;
        ASSERT_EQ(fresh.open(path, [](uint64_t, const std::string&) {}, note, error), 1) << error;
        for (const std::string& p : records) ASSERT_GE(fresh.append(p), 0);
    }
    west.restart_schedd();

    west.wait_cm("Duplicate job " + job +
                 " is a remote job that is not the same as the job currently on the queue. It will be discarded");
    west.wait_schedd("RemoveDuplicateRemoteJob: job " + job +
                     ", a duplicate of a job the central manager holds, is cancelled.");
    west.wait_schedd("Job " + job + " has left the queue (Removed).");
    // The cancelled job is gone from west's scheduling daemon.
    west.restart_schedd();
    // (its first start recovered no job, its second the one job)
    west.wait_schedd("Recovered 0 queued job(s)", 2);
}
