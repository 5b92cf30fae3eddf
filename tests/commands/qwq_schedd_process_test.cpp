// qwq -x as a user runs it: the real central manager says which scheduling
// daemon holds the named jobs, the real scheduling daemon answers its job
// query, and only the owner (here, the user running the test) is sent a
// job's command file; a peer daemon over TCP names no user and gets the
// jobs without their files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../schedd/ScheddProcess.h"
#include "model/RequestParms.h"
#include "model/Step.h"
#include "record/Element.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

using qwtest::CommandResult;
using qwtest::ScheddCluster;
using qwtest::this_host;

const char* const kOne =
    "#!/bin/sh\n# @ step_name = only\n# @ class = small\n# @ environment = A=1;B=two\n"
    "# @ executable = /bin/echo\n# @ arguments = one two\n# @ queue\n";
const char* const kTwo = "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n";

ScheddCluster::Options with_extra(ScheddCluster::Options o, const std::string& extra) {
    o.config_extra += extra;
    return o;
}

class Queue {
public:
    explicit Queue(const std::string& config_extra = std::string())
        : c_(with_extra(qwtest::schedd_options("qw_qwq_schedd", true), config_extra)) {
        ::mkdir(c_.tree().path("out").c_str(), 0700);
        one_ = c_.tree().write("one.cmd", kOne);
        two_ = c_.tree().write("two.cmd", kTwo);
    }
    CommandResult run(const char* program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, c_.tree().path("Qwrt_config"), c_.tree().path("out"));
    }
    // Submits the file and waits until the central manager holds its steps.
    void submit(const std::string& file, int job, int steps) {
        const CommandResult r = run(QW_SUBMIT_PATH, {file});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        for (int i = 0; i < steps; ++i)
            c_.wait_cm_log("Step " + id(job) + "." + std::to_string(i) + " added to global_steppath.");
    }
    std::string id(int n) const { return this_host() + "." + std::to_string(n); }
    ScheddCluster& cluster() { return c_; }
    std::string one_, two_;

private:
    ScheddCluster c_;
};

// The jobs a job query on fd answers; empty after a broken answer.
std::vector<Job*> ask(int fd, int32_t flags) {
    std::vector<Job*> jobs;
    QwStream s(new FileDesc(fd));
    s.set_timeout(30);
    QueryParms* q = new QueryParms(0);
    q->get_ref("test");
    q->flags = flags;
    int32_t code = 31;
    Element* e = q;
    s.encode();
    const bool sent = s.route(code) && e->route(s) && s.endofrecord(1);
    q->rel_ref("test");
    if (!sent) return jobs;
    s.decode();
    for (;;) {
        Element* got = nullptr;
        if (!Element::route_decode(s, got)) break;
        if (got->type() == QW_INTEGER) {
            Element::discard(got);
            return jobs;
        }
        if (got->sub_type() == QW_JOB) {
            jobs.push_back(static_cast<Job*>(got));
            jobs.back()->get_ref("test");
        } else {
            Element::discard(got);
        }
    }
    for (Job* j : jobs) j->rel_ref("test");
    return {};
}

void release(std::vector<Job*>& jobs) {
    for (Job* j : jobs) j->rel_ref("test");
    jobs.clear();
}

}  // namespace

TEST(QwqScheddProcess, ListsTheScheddsJobsAndTheOwnersFiles) {
    Queue q;
    q.submit(q.one_, 1, 1);
    q.submit(q.two_, 2, 2);
    const std::string host = this_host();

    // Every daemon that is up, asked in turn: one heading of the -x layout,
    // one footer over all of them.
    CommandResult r = q.run(QW_QWQ_PATH, {"-x"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Id                Owner     Submitted   ST PRI Class    Running On Job CPU", 0), 0u) << r.out;
    for (const char* step : {".1.0 ", ".2.0 ", ".2.1 "})
        EXPECT_NE(r.out.find("\n" + host.substr(0, 8) + step), std::string::npos) << step << "\n" << r.out;
    EXPECT_NE(r.out.find("\n\n3 job step(s) in queue, 3 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << r.out;

    // A step identifier: the central manager names the daemon, which sends
    // only that step.
    r = q.run(QW_QWQ_PATH, {"-x", q.id(2) + ".1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(".2.1 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".2.0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 job step(s) in query, 1 waiting"), std::string::npos) << r.out;

    // -d: the owner sees each job command file as it was submitted.
    r = q.run(QW_QWQ_PATH, {"-x", "-d"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "===== Job " + q.id(1) + " =====\n" + kOne + "===== Job " + q.id(2) + " =====\n" + kTwo);

    // The long listing of the daemon's view: the job queue key in six
    // digits, the priorities without values.
    r = q.run(QW_QWQ_PATH, {"-x", "-l", q.id(1)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("===== Job Step " + q.id(1) + ".0 =====\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    System Priority:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      Job Queue Key: 000001\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("              Class: small\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("                Env: A=1;B=two;\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("                Cmd: /bin/echo\n               Args: one two\n"), std::string::npos) << r.out;

    // The daemon applies the user and class selectors itself, step by step.
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> listed, absent;
        const char* footer;
    };
    const std::vector<Case> cases = {
        {{"-x", "-u", me->pw_name}, {".1.0 ", ".2.0 ", ".2.1 "}, {}, "3 job step(s) in query"},
        {{"-x", "-c", "small"}, {".1.0 "}, {".2.0 ", ".2.1 "}, "1 job step(s) in query"},
        {{"-x", "-h", host}, {".1.0 ", ".2.0 ", ".2.1 "}, {}, "3 job step(s) in query"},
    };
    for (const Case& k : cases) {
        r = q.run(QW_QWQ_PATH, k.args);
        EXPECT_EQ(r.code, 0) << r.err;
        for (const std::string& s : k.listed) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        for (const std::string& s : k.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        EXPECT_NE(r.out.find(k.footer), std::string::npos) << r.out;
    }
    r = q.run(QW_QWQ_PATH, {"-x", "-u", "nosuchuser"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n");

    // A job the central manager does not know finds no daemon to ask.
    r = q.run(QW_QWQ_PATH, {"-x", q.id(99)});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n");

    // The query itself: on the Unix socket the kernel names the owner, who
    // gets the files; a peer over TCP gets the jobs without them.
    std::vector<Job*> jobs = ask(qwtest::connect_unix(q.cluster().unix_path()), QueryParms::QUERY_ALL);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::string(jobs[0]->commandFile.chars()), kOne);
    EXPECT_EQ(std::string(jobs[1]->commandFile.chars()), kTwo);
    release(jobs);
    jobs = ask(qwtest::authenticated_tcp(q.cluster(), "localhost"), QueryParms::QUERY_ALL);
    ASSERT_EQ(jobs.size(), 2u);
    for (Job* j : jobs) EXPECT_TRUE(j->commandFile.empty()) << j->name().chars();
    release(jobs);
    // A query record cut short is not answered, and the daemon goes on
    // serving.
    {
        QwStream cut(new FileDesc(qwtest::connect_unix(q.cluster().unix_path())));
        cut.set_timeout(30);
        cut.encode();
        int32_t code = 31, type = 85, field = 85001;
        ASSERT_TRUE(cut.route(code) && cut.route(type) && cut.route(field) && cut.endofrecord(1));
        cut.decode();
        int32_t answer = 0;
        EXPECT_FALSE(cut.route(answer));
    }
    const std::string refused = "the query record cannot be read";
    EXPECT_NE(q.cluster().wait_log(refused).find(refused), std::string::npos);
    jobs = ask(qwtest::connect_unix(q.cluster().unix_path()), QueryParms::QUERY_ALL);
    EXPECT_EQ(jobs.size(), 2u);
    release(jobs);
    // A TCP peer that did not prove the cluster key is not answered.
    jobs = ask(qwtest::connect_loopback(q.cluster().schedd_port()), QueryParms::QUERY_ALL);
    EXPECT_TRUE(jobs.empty());
    release(jobs);
}

// A parallel step's network statement with rCxt blocks travels with the
// step to the central manager and the scheduling daemon and back: the long
// listing shows the step's total of them (8 blocks for each of 2 instances,
// for each of 4 tasks on the cluster's one machine) in place of its adapter
// memory, and the requirement as written; a step that asks for none shows
// its adapter memory.
TEST(QwqScheddProcess, LongListingShowsTheRcxtBlocksTheStepAsksFor) {
    // The backfill scheduler serves requirements of several instances.
    Queue q("SCHEDULER_TYPE = BACKFILL\n");
    const std::string file = q.cluster().tree().write(
        "net.cmd",
        "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 4\n# @ class = small\n"
        "# @ wall_clock_limit = 600\n"
        "# @ network.MPI = ib0, not_shared, us, rcxtblocks=8, instances=2\n# @ queue\n"
        "# @ network.MPI = ib0, us\n# @ queue\n");
    q.submit(file, 1, 2);
    struct Case {
        std::vector<std::string> args;
        std::string memory_line, requirement;
    };
    const std::vector<Case> cases = {
        {{"-l", q.id(1) + ".0"}, "   Step rCxt Blocks: 64\n",
         "Adapter Requirement: ib0(MPI,not_shared,us,average,instances=2,rcxtblocks=8)\n"},
        {{"-x", "-l", q.id(1) + ".0"}, "   Step rCxt Blocks: 64\n",
         "Adapter Requirement: ib0(MPI,not_shared,us,average,instances=2,rcxtblocks=8)\n"},
        {{"-l", q.id(1) + ".1"}, "Step Adapter Memory: ", "Adapter Requirement: ib0(MPI,shared,us,average)\n"},
    };
    for (const Case& k : cases) {
        const CommandResult r = q.run(QW_QWQ_PATH, k.args);
        EXPECT_EQ(r.code, 0) << r.err;
        const std::size_t at = r.out.find("      Bulk Transfer: No\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string after = r.out.substr(at + std::string("      Bulk Transfer: No\n").size());
        EXPECT_EQ(after.rfind(k.memory_line, 0), 0u) << k.args[0] << "\n" << after;
        EXPECT_NE(after.find("\n" + k.requirement), std::string::npos) << after;
        EXPECT_EQ(r.out.find(k.memory_line == "Step Adapter Memory: " ? "rCxt Blocks" : "Step Adapter Memory"),
                  std::string::npos)
            << r.out;
    }
}

// qwq -x as a user who is neither root nor the daemon's: the daemon answers
// the local user its kernel names, who sees every job as the central
// manager shows them and, with -d, the command files of its own jobs only.
TEST(QwqScheddProcess, AnOwnerWhoIsNoAdministratorSeesItsJobsAndItsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const int uid = static_cast<int>(nobody->pw_uid);
    Queue q;
    q.submit(q.one_, 1, 1);
    ScheddCluster& c = q.cluster();
    // The user reads the configuration and reaches both daemons' sockets.
    for (const char* p : {"", "comm"}) ::chmod(c.tree().path(p).c_str(), 0755);
    for (const char* p : {"Qwrt_config", "Qwrt_admin"}) ::chmod(c.tree().path(p).c_str(), 0644);
    ::chmod(c.tree().path("comm/Qwrt_negotiator_stream").c_str(), 0777);
    const std::string dir = c.tree().path("mine");
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 0777);
    const std::string mine = "# @ step_name = mine\n# @ queue\n";
    const std::string file = c.tree().write("mine/job.cmd", mine);
    ::chmod(file.c_str(), 0644);
    auto as_nobody = [&](const char* program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, c.tree().path("Qwrt_config"), dir, uid);
    };
    CommandResult r = as_nobody(QW_SUBMIT_PATH, {file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.wait_cm_log("Step " + q.id(2) + ".0 added to global_steppath.");

    r = as_nobody(QW_QWQ_PATH, {"-x"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string host = this_host().substr(0, 8);
    for (const char* step : {".1.0 ", ".2.0 "})
        EXPECT_NE(r.out.find("\n" + host + step), std::string::npos) << step << "\n" << r.out;
    EXPECT_NE(r.out.find(" nobody "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 job step(s) in queue"), std::string::npos) << r.out;

    r = as_nobody(QW_QWQ_PATH, {"-x", "-d"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("===== Job " + q.id(2) + " =====\n" + mine), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("===== Job " + q.id(1) + " ====="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kOne), std::string::npos) << r.out;
    EXPECT_EQ(c.log().find("only root and the daemon's user may send it"), std::string::npos) << c.log();
}
