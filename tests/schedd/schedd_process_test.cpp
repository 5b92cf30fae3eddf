// Process tests of the scheduling daemon: submissions over its sockets, its
// numbering and journal across kills, refusals of bad input, and the road to
// the real central manager.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "ScheddProcess.h"
#include "cmd/SubmitApi.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "model/Step.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::run_command;
using qwtest::ScheddCluster;
using qwtest::authenticated_tcp;
using qwtest::schedd_options;
using qwtest::this_host;

const char* const kJob = "#!/bin/sh\n# @ class = No_Class\n# @ queue\necho hello\n";

std::string id_of(int n) { return this_host() + "." + std::to_string(n); }

// Writes bytes to a fresh connection and answers what the daemon sent
// back before it closed the connection (or 10 s passed).
std::string exchange_raw(int fd, const std::string& bytes) {
    if (fd < 0) return "no connection";
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return "write failed";
    }
    ::shutdown(fd, SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// One record-marked fragment holding the XDR words.
std::string record(const std::vector<uint32_t>& words, bool last = true) {
    std::string out;
    auto put = [&](uint32_t v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        out.append(b, 4);
    };
    put((last ? 0x80000000u : 0u) | static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) put(w);
    return out;
}

}  // namespace

// Jobs are numbered from 1 on the daemon's host; a daemon killed at any point
// comes back with every acknowledged job and goes on numbering after them.
TEST(ScheddProcess, NumbersJobsAndKeepsThemAcrossAKill) {
    ScheddCluster c(schedd_options("qw_schedd_numbers"));
    SubmitReply r;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(c.submit(kJob, r), 1) << r.reason;
        ASSERT_EQ(r.ok, 1) << r.reason;
        EXPECT_EQ(r.job_id, id_of(i));
        EXPECT_EQ(r.steps, 1);
    }
    ASSERT_EQ(c.submit("# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n", r), 1);
    EXPECT_EQ(r.steps, 2);
    c.kill_schedd();
    c.start_schedd();
    c.wait_log("Recovered 4 queued job(s)");
    ASSERT_EQ(c.submit(kJob, r), 1);
    EXPECT_EQ(r.job_id, id_of(5));
    EXPECT_EQ(c.journal_numbers(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A job command file the parser refuses is answered with the parser's
// message and never journaled; a record cut short, one with a hostile
// length, a foreign protocol version and garbage each get their refusal
// (or a closed connection) and the daemon goes on serving.
TEST(ScheddProcess, RefusesBadSubmissionsAndKeepsServing) {
    ScheddCluster c(schedd_options("qw_schedd_bad"));
    SubmitReply r;
    ASSERT_EQ(c.submit("# @ colour = blue\n# @ queue\n", r, "bad.cmd"), 1);
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.reason.find("bad.cmd: line 1: unknown keyword \"colour\""), std::string::npos) << r.reason;
    ASSERT_EQ(c.submit("echo no queue\n", r), 1);
    EXPECT_EQ(r.ok, 0);

    const struct {
        const char* name;
        std::string bytes;
        const char* log;
    } raw[] = {
        // code 1, version 1, then a name whose length runs past the record.
        {"cut short", record({1, 1, 40, 0x41414141}), "could not be read"},
        // The job command file claims 2 GiB.
        {"hostile length", record({1, 1, 0, 0, 0x7fffffffu}), "could not be read"},
        {"foreign version", record({1, 99}), "submission protocol version 99"},
        // A header promising more than arrives.
        {"torn header", std::string("\x80\x00\x01\x00\x00\x00", 6), nullptr},
        {"garbage", std::string(64, '\xff'), nullptr},
    };
    std::size_t good = 0;
    for (const auto& k : raw) {
        const int before = k.log ? count_of(c.log(), k.log) : 0;
        exchange_raw(qwtest::connect_unix(c.unix_path()), k.bytes);
        if (k.log) {
            EXPECT_EQ(count_of(c.wait_log(k.log, before + 1), k.log), before + 1) << k.name;
        }
        ASSERT_EQ(c.submit(kJob, r), 1) << k.name;
        EXPECT_EQ(r.ok, 1) << k.name << ": " << r.reason;
        ++good;
    }
    EXPECT_EQ(c.journal_numbers().size(), good);
    EXPECT_TRUE(c.schedd().alive());
}

// Bytes appended to the journal behind the daemon's back (or a record torn
// by a crash) are cut off with a log line at the next start, a copy of the
// damaged file is kept, and every whole record before them survives.
TEST(ScheddProcess, DropsAGarbledJournalTailAndKeepsEveryWholeRecord) {
    ScheddCluster c(schedd_options("qw_schedd_garbage"));
    SubmitReply r;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.submit(kJob, r), 1);
    c.kill_schedd();
    const std::vector<std::string> tails = {
        std::string("QWJ1\x00\x00\x00\x10\x00\x00\x00\x00" "abc", 15),  // a record torn in its payload
        std::string(37, '\x5a'),                                         // no record at all
    };
    int expected = 3;
    for (const std::string& tail : tails) {
        const int fd = ::open(c.journal_path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        ::close(fd);
        const int dropped = count_of(c.log(), "were dropped");
        c.start_schedd();
        const std::string log = c.wait_log("were dropped", dropped + 1);
        EXPECT_NE(log.find("Recovered " + std::to_string(expected) + " queued job(s)"), std::string::npos) << log;
        ASSERT_EQ(c.submit(kJob, r), 1);
        ++expected;
        EXPECT_EQ(r.job_id, id_of(expected));
        c.kill_schedd();
    }
    EXPECT_EQ(c.journal_numbers(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    int kept = 0;
    if (DIR* d = ::opendir(c.tree().path("spool").c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).find("job_queue.journal.damaged.") == 0) ++kept;
        ::closedir(d);
    }
    EXPECT_EQ(kept, 2);
}

// Over TCP only a peer that proves the cluster key is heard, and it must
// carry a user credential signed with that key: the job's owner is the
// credential's user.  On the Unix socket the owner is the connecting user,
// whatever the job command file says.
TEST(ScheddProcess, TakesTheOwnerFromTheKernelOrAVerifiedCredential) {
    ScheddCluster c(schedd_options("qw_schedd_owner"));
    SubmitReply r;
    ASSERT_EQ(c.submit("# @ comment = owner = root\n# @ queue\n", r), 1);
    ASSERT_EQ(r.ok, 1) << r.reason;

    // No handshake: the connection is closed before any request is read.
    const std::string submission = record({1, 1, 0, 0, 10, 0x23204020, 0x71756575, 0x650a0000, 0});
    exchange_raw(qwtest::connect_loopback(c.schedd_port()), submission);
    c.wait_log("refused");

    const int plain = authenticated_tcp(c, this_host());
    ASSERT_GE(plain, 0);
    ASSERT_EQ(submit_over(plain, "job.cmd", "/tmp", kJob, nullptr, 10, r), 1);
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.reason.find("needs a signed user credential"), std::string::npos) << r.reason;

    ClusterKey key, other;
    ASSERT_TRUE(key.load(c.tree().key_path().c_str()));
    const std::string other_path = c.tree().path("other.key");
    ClusterKey::generate(other_path.c_str());
    ASSERT_TRUE(other.load(other_path.c_str()));
    UserCredential good, forged;
    string why;
    ASSERT_EQ(make_credential(key, "bob", 4242, this_host().c_str(), 600, good, why), 1) << why.chars();
    ASSERT_EQ(make_credential(other, "root", 0, this_host().c_str(), 600, forged, why), 1) << why.chars();

    int fd = authenticated_tcp(c, this_host());
    ASSERT_EQ(submit_over(fd, "job.cmd", "/tmp", kJob, &forged, 10, r), 1);
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.reason.find("does not verify"), std::string::npos) << r.reason;
    fd = authenticated_tcp(c, this_host());
    ASSERT_EQ(submit_over(fd, "job.cmd", "/tmp", kJob, &good, 10, r), 1);
    EXPECT_EQ(r.ok, 1) << r.reason;

    std::vector<JobRecord> records;
    Journal j;
    std::string note, error;
    ASSERT_EQ(j.open(c.journal_path(),
                     [&](uint64_t, const std::string& p) {
                         JobRecord rec;
                         if (decode_job_record(p, rec)) records.push_back(rec);
                     },
                     note, error),
              1);
    ASSERT_EQ(records.size(), 2u);
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(records[0].uid, static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(records[0].owner, me->pw_name);
    EXPECT_EQ(records[1].owner, "bob");
    EXPECT_EQ(records[1].uid, 4242u);
}

// SIGTERM ends the daemon cleanly while a new job waits for a central
// manager that is not there; what it took is there at the next start.
TEST(ScheddProcess, EndsOnSigtermWithItsQueueKept) {
    ScheddCluster c(schedd_options("qw_schedd_term"));
    SubmitReply r;
    ASSERT_EQ(c.submit(kJob, r), 1);
    ASSERT_EQ(r.ok, 1) << r.reason;
    c.wait_log("could not be reached");
    c.schedd().signal(SIGTERM);
    EXPECT_EQ(c.schedd().wait(30000), 0);
    c.wait_log("Received SIGTERM, shutting down.");
    c.start_schedd();
    c.wait_log("Recovered 1 queued job(s)");
}

// A reconfiguration request does not end the daemon: after SIGHUP it
// still takes submissions and keeps what it had.
TEST(ScheddProcess, SighupLeavesTheDaemonServing) {
    ScheddCluster c(schedd_options("qw_schedd_hup"));
    SubmitReply r;
    ASSERT_EQ(c.submit(kJob, r), 1);
    ASSERT_EQ(r.ok, 1) << r.reason;
    c.schedd().signal(SIGHUP);
    c.wait_log("Received SIGHUP");
    ASSERT_EQ(c.submit(kJob, r), 1);
    EXPECT_EQ(r.ok, 1) << r.reason;
    c.schedd().signal(SIGTERM);
    EXPECT_EQ(c.schedd().wait(30000), 0);
    c.start_schedd();
    c.wait_log("Recovered 2 queued job(s)");
}

// The library's submit function, as qwsubmit calls it: the file is parsed
// (and refused with the line named) before anything is sent, the job comes
// back with the daemon's identifier, and a daemon that is not there is
// named in the error.
TEST(ScheddProcess, TheSubmitFunctionHandsAJobCommandFileToTheLocalDaemon) {
    ScheddCluster c(schedd_options("qw_schedd_submitfn"));
    ::setenv("QWRT_CONFIG", c.tree().path("Qwrt_config").c_str(), 1);
    const std::string good = c.tree().write("good.cmd", "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n");
    const std::string bad = c.tree().write("bad.cmd", "#!/bin/sh\n# @ node = many\n# @ queue\n");

    JobManagement* jm = nullptr;
    Job* job = nullptr;
    QwError* err = nullptr;
    ASSERT_EQ(qw_submit_xtnd(good.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0)
        << (err ? err->text() : "");
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->_name.chars(), id_of(1).c_str());
    EXPECT_EQ(job->number, 1);
    EXPECT_STREQ(job->scheddHost.chars(), this_host().c_str());
    EXPECT_EQ(job->steps().count(), 2);
    ASSERT_NE(jm, nullptr);
    EXPECT_EQ(jm->job_id, id_of(1));
    job->rel_ref("test");
    delete jm;
    EXPECT_EQ(err, nullptr);

    EXPECT_NE(qw_submit_xtnd(bad.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->severity(), 1);
    EXPECT_NE(err->text().find(bad + ": line 2: node:"), std::string::npos) << err->text();
    EXPECT_EQ(job, nullptr);
    delete err;
    EXPECT_EQ(c.journal_numbers().size(), 1u);

    c.kill_schedd();
    EXPECT_NE(qw_submit_xtnd(good.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->text().find("cannot reach the scheduling daemon"), std::string::npos) << err->text();
    delete err;
    ::unsetenv("QWRT_CONFIG");
}

namespace {

// Sends the central manager's terminate order (133) for a step over the
// connection fd; answers the acknowledgement, -1 when none came.
int terminate_order(int fd, const std::string& step, int state) {
    if (fd < 0) return -1;
    QwStream s(new FileDesc(fd));
    s.set_timeout(10);
    s.encode();
    int code = 133;
    string id(step.c_str()), reason("removed by the test");
    if (!(s.route(code) && s.route(id) && s.route(reason) && s.route(state) && s.endofrecord(1))) return -1;
    s.decode();
    int ack = -1;
    if (!s.route(ack)) return -1;
    return ack;
}

}  // namespace

// A terminate order from the central manager ends the step; once every step
// of a job has ended the job leaves the queue for good (it is not recovered
// at the next start) with one line in the history file.  The same order on
// the Unix socket is refused.
TEST(ScheddProcess, TerminatedJobsLeaveTheQueueWithAHistoryLine) {
    ScheddCluster c(schedd_options("qw_schedd_history"));
    SubmitReply r;
    ASSERT_EQ(c.submit("# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n", r), 1);
    ASSERT_EQ(c.submit(kJob, r), 1);

    // On the Unix socket anybody may connect: orders are not taken there.
    // The order's last field is the mode: 0 removes, anything else vacates.
    EXPECT_EQ(terminate_order(qwtest::connect_unix(c.unix_path()), id_of(1) + ".0", 0), -1);
    c.wait_log("is not a central manager of this cluster");
    EXPECT_EQ(terminate_order(authenticated_tcp(c, "localhost"), id_of(1) + ".0", 0), 1);
    EXPECT_TRUE(c.tree().read("spool/history").empty());
    // A vacated step that does not run stays queued (job 2 is recovered
    // below).
    EXPECT_EQ(terminate_order(authenticated_tcp(c, "localhost"), id_of(2) + ".0", 2), 1);
    EXPECT_EQ(terminate_order(authenticated_tcp(c, "localhost"), id_of(1) + ".1", 0), 1);
    c.wait_log("Job " + id_of(1) + " has left the queue (Removed).");
    const std::string history = c.tree().read("spool/history");
    EXPECT_EQ(count_of(history, "\n"), 1);
    EXPECT_EQ(history.find(id_of(1) + " "), 0u) << history;

    c.kill_schedd();
    // A crash between a job's end and its history line: the line is written
    // from the journal at the next start, and only once.
    c.tree().write("spool/history", "");
    c.start_schedd();
    c.wait_log("Recovered 1 queued job(s)");
    c.wait_log("1 history line(s) written from the journal.");
    EXPECT_EQ(c.tree().read("spool/history"), history);
    c.kill_schedd();
    c.start_schedd();
    c.wait_log("Recovered 1 queued job(s)", 2);
    EXPECT_EQ(c.tree().read("spool/history"), history);
}

// Run as root, the daemon has another user's job command file read as that
// user by its user proxy: the job is taken when the proxy parses it, and
// refused, with the reason, when the proxy cannot be run.
TEST(ScheddProcess, AnotherUsersJobCommandFileIsReadAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const int uid = static_cast<int>(nobody->pw_uid);
    auto submit_as_nobody = [&](ScheddCluster& c, const std::string& name) {
        ::chmod(c.tree().dir().c_str(), 0755);
        ::chmod(c.tree().path("comm").c_str(), 0755);
        const std::string dir = c.tree().path(name);
        ::mkdir(dir.c_str(), 0777);
        ::chmod(dir.c_str(), 0777);
        const std::string file = c.tree().write(name + "/job.cmd", "# @ step_name = a\n# @ queue\n"
                                                                  "# @ step_name = b\n# @ queue\n");
        ::chmod(file.c_str(), 0644);
        return run_command(QW_SUBMIT_PATH, {file}, c.tree().path("Qwrt_config"), dir, uid);
    };

    ScheddCluster c(schedd_options("qw_schedd_proxy"));
    const CommandResult ok = submit_as_nobody(c, "work");
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "qwsubmit: The job \"" + this_host() + ".1\" with 2 job steps has been submitted.\n");
    const std::string read_as = "The job command file " + c.tree().path("work/job.cmd") +
                                " was read as nobody by the user proxy.";
    EXPECT_NE(c.wait_log(read_as).find(read_as), std::string::npos);

    ScheddCluster::Options o = schedd_options("qw_schedd_noproxy");
    o.config_extra = "BIN = /nonexistent\n";
    ScheddCluster broken(o);
    const CommandResult refused = submit_as_nobody(broken, "work");
    EXPECT_EQ(refused.code, 255) << refused.out;
    EXPECT_NE(refused.err.find("the scheduling daemon cannot start its user proxy /nonexistent/qwuserproxy"),
              std::string::npos)
        << refused.err;
    broken.wait_log("Cannot start the user proxy /nonexistent/qwuserproxy");
    // Its own jobs it parses itself.
    SubmitReply r;
    ASSERT_EQ(broken.submit(kJob, r), 1);
    EXPECT_EQ(r.ok, 1) << r.reason;
}
