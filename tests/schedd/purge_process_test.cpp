// qwpurgeschedd on the real daemons: a scheduling daemon with a running and
// a queued job is killed, its machine is fenced in the administration file,
// and the purge tool makes the central manager and the node daemon forget
// its steps: the node ends the running step's program, qwq lists neither
// step, and the tool's report names what it purged.  And the tool's
// refusals: no host, not an administrator, a daemon not fenced, a host that
// scheduled nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;
using qwtest::this_host;

std::string me() {
    const struct passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

// A cluster whose steps run on the second machine only: the first is the
// scheduling daemon's host, kept up by its own updates.
Road::Options purge_options(bool quick_monitoring = true, const std::string& extra = "") {
    Road::Options o;
    o.quick_monitoring = quick_monitoring;
    o.nodes = 2;
    o.slots = 1;
    o.nodes_later = true;
    o.config_extra = "QWRT_ADMIN = " + me() + "\n" + extra;
    return o;
}

class Purge {
public:
    explicit Purge(bool quick_monitoring = true, const std::string& extra = "")
        : road_(purge_options(quick_monitoring, extra)) {
        road_.start_startd(1);
        ::mkdir(road_.tree().path("out").c_str(), 0700);
        script_ = road_.tree().write("work/wait.sh", "#!/bin/sh\necho $$ > \"$1\"\nwhile [ ! -f " +
                                                         road_.tree().path("go") + " ]; do sleep 0.1; done\n");
        ::chmod(script_.c_str(), 0755);
    }
    // A job whose program writes its process id to the file pid and waits.
    std::string submit(const std::string& name, const std::string& pid, const std::string& extra = "") {
        return road_.submit(name + ".cmd", "# @ executable = " + script_ + "\n# @ arguments = " +
                                               road_.tree().path(pid) + "\n# @ initialdir = " +
                                               road_.tree().path("work") + "\n# @ class = small\n" + extra +
                                               "# @ queue\n");
    }
    const std::string& script() const { return script_; }
    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      const std::string& config = "") {
        return run_command(program, args, config.empty() ? road_.tree().path("Qwrt_config") : config,
                           road_.tree().path("out"), -1, 120000);
    }
    // Sets schedd_fenced in the scheduling daemon's machine stanza.
    void fence() {
        std::string admin = road_.tree().read("Qwrt_admin");
        const std::string head = this_host() + ": type = machine\n";
        const std::size_t at = admin.find(head);
        ASSERT_NE(at, std::string::npos) << admin;
        admin.insert(at + head.size(), "\tschedd_fenced = true\n");
        road_.tree().write("Qwrt_admin", admin);
    }
    Road& road() { return road_; }

private:
    Road road_;
    std::string script_;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(PurgeSchedd, PurgesTheStepsOfAStoppedSchedulingDaemon) {
    Purge p;
    Road& road = p.road();
    const std::string running = p.submit("running", "running.pid");
    const std::string queued = p.submit("queued", "queued.pid");
    ASSERT_FALSE(running.empty());
    ASSERT_FALSE(queued.empty());
    road.wait_cm("QW: Step " + running + ".0: Running from Schedd");
    ASSERT_TRUE(qwtest::poll_until([&] { return !road.tree().read("running.pid").empty(); }, 60000));
    const pid_t program = static_cast<pid_t>(std::atol(road.tree().read("running.pid").c_str()));
    ASSERT_GT(program, 0);

    road.schedd().signal(SIGKILL);
    road.schedd().wait(30000);
    const CommandResult before = p.run(QW_QWQ_PATH, {});
    EXPECT_NE(before.out.find(running + ".0"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find(queued + ".0"), std::string::npos) << before.out;

    p.fence();
    const CommandResult r = p.run(QW_PURGE_PATH, {"-h", this_host()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string node = road.machine(1);
    EXPECT_NE(r.out.find("\nThe following 2 job steps, which were scheduled from " + this_host() + ", were purged:\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("\t" + running + ".0 was running on the following nodes:\n\t\t" + node + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t" + queued + ".0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PURGE NOT CONFIRMED"), std::string::npos) << r.out;

    // The node daemon ended the step's program; the central manager lists
    // neither step any more.
    EXPECT_TRUE(qwtest::poll_until([&] { return process_gone(program); }, 60000));
    // The running step leaves the list once the node's end of it reaches
    // the central manager (it is Remove Pending until then).
    CommandResult after;
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            after = p.run(QW_QWQ_PATH, {});
            return after.out.find(running + ".0") == std::string::npos;
        },
        60000, 100));
    EXPECT_EQ(after.out.find(running + ".0"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find(queued + ".0"), std::string::npos) << after.out;
    // The queued step never ran.
    EXPECT_EQ(road.tree().read("queued.pid"), "");
}

// A node daemon that cannot be reached is given up after four tries: the
// step is declared removed there, and the report says the purge was not
// confirmed.  (The machines report at the default intervals, so the central
// manager keeps the dead node's machine up for the length of the test.)
TEST(PurgeSchedd, ANodeThatCannotBeReachedIsReportedNotConfirmed) {
    Purge p(false);
    Road& road = p.road();
    const std::string job = p.submit("running", "running.pid");
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    ASSERT_TRUE(qwtest::poll_until([&] { return !road.tree().read("running.pid").empty(); }, 60000));
    road.schedd().signal(SIGKILL);
    road.schedd().wait(30000);
    road.kill_startd(1);
    // The step's program may outlive its node daemon: it ends once the file
    // it waits for is there.
    road.tree().write("go", "");
    p.fence();
    const CommandResult r = p.run(QW_PURGE_PATH, {"-h", this_host()});
    const std::string node = road.machine(1);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Tried to send purge job transaction for step " + job + ".0 to Startd on " + node +
                         " 4 times. Giving up.\nJob step " + job + ".0 is declared to be removed from " + node + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nThe following job step, which was scheduled from " + this_host() + ", was purged:\n\t" +
                         job + ".0 was running on the following nodes:\n\t\t" + node + " - PURGE NOT CONFIRMED\n"),
              std::string::npos)
        << r.out;
    const CommandResult after = p.run(QW_QWQ_PATH, {});
    EXPECT_EQ(after.out.find(job + ".0"), std::string::npos) << after.out;
}

// The owner of a purged step that asked to hear of every event is mailed
// what became of it (through the configured mail program, here one that
// records its arguments and text); a step that asked for no mail gets none.
TEST(PurgeSchedd, MailsTheOwnerOfAPurgedStepThatAskedForMail) {
    qwtest::ScratchTree mailbox("qw_purge_mail", {});
    const std::string recorder =
        mailbox.write("record-mail", "#!/bin/sh\nn=$(ls " + mailbox.dir() + " | grep -c '^mail\\.')\n"
                                     "printf '%s\\n' \"$@\" > " + mailbox.dir() + "/args.$n\n"
                                     "cat > " + mailbox.dir() + "/mail.$n\n");
    ::chmod(recorder.c_str(), 0755);
    Purge p(true, "MAIL = " + recorder + "\n");
    Road& road = p.road();
    const std::string told = p.submit("told", "told.pid", "# @ notification = always\n");
    const std::string quiet = p.submit("quiet", "quiet.pid", "# @ notification = never\n");
    ASSERT_FALSE(told.empty());
    ASSERT_FALSE(quiet.empty());
    road.wait_cm("QW: Step " + told + ".0: Running from Schedd");
    // The scheduling daemon's own mail of the start comes first.
    ASSERT_TRUE(qwtest::poll_until(
        [&] { return qwtest::read_file(mailbox.path("mail.0")).find("The job step has started.") != std::string::npos; },
        60000, 50));
    road.schedd().signal(SIGKILL);
    road.schedd().wait(30000);
    p.fence();
    const CommandResult r = p.run(QW_PURGE_PATH, {"-h", this_host()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("were purged:"), std::string::npos) << r.out << r.err;

    const std::string mail = qwtest::read_file(mailbox.path("mail.1"));
    EXPECT_EQ(mail.find("\nQueuewright Job Step: " + told + ".0\n\tExecutable: " + p.script() +
                        "\n\tExecutable arguments: " + road.tree().path("told.pid") +
                        "\nThis job step was dispatched to run 1 time(s).\nSubmitted at: "),
              0u)
        << mail;
    const std::vector<std::string> order = {"\nStarted at: ",
                                            "\nThe job step was canceled by the Queuewright administrator at: ",
                                            "\nExited at: ", "\n               Real Time:   0 00:00:"};
    std::size_t at = 0;
    for (const std::string& line : order) {
        const std::size_t next = mail.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << mail;
        at = next;
    }
    // To the owner at the submitting host, the job's name for subject.
    const std::string args = qwtest::read_file(mailbox.path("args.1"));
    EXPECT_EQ(args.find("-s\n" + told + "\n" + me() + "@"), 0u) << args;
    EXPECT_EQ(qwtest::read_file(mailbox.path("mail.2")), "") << "one mail of the purge only";
}

// With the central manager restarted after the scheduling daemon died, it
// knows none of that daemon's jobs; the node daemon's machine record still
// names the step it runs, and the tool rebuilds the job from it and purges
// the step there (no mail goes out for a rebuilt step).
TEST(PurgeSchedd, RebuildsTheJobsFromTheMachinesWhenTheCentralManagerHasNone) {
    qwtest::ScratchTree mailbox("qw_purge_mail", {});
    const std::string recorder =
        mailbox.write("record-mail", "#!/bin/sh\ncat >> " + mailbox.dir() + "/mail\n");
    ::chmod(recorder.c_str(), 0755);
    Purge p(true, "MAIL = " + recorder + "\n");
    Road& road = p.road();
    const std::string job = p.submit("running", "running.pid", "# @ notification = always\n");
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    ASSERT_TRUE(qwtest::poll_until([&] { return !road.tree().read("running.pid").empty(); }, 60000));
    const pid_t program = static_cast<pid_t>(std::atol(road.tree().read("running.pid").c_str()));
    ASSERT_GT(program, 0);
    road.schedd().signal(SIGKILL);
    road.schedd().wait(30000);
    p.fence();
    road.restart_cm();

    // Once the node's record has reached the new central manager, the tool
    // finds the step there.
    CommandResult r;
    const std::string node = road.machine(1);
    const bool purged = qwtest::poll_until(
        [&] {
            r = p.run(QW_PURGE_PATH, {"-h", this_host()});
            return r.code != 0 || r.out.find("was purged:") != std::string::npos;
        },
        90000, 500);
    ASSERT_TRUE(purged) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe following job step, which was scheduled from " + this_host() + ", was purged:\n\t" +
                         job + ".0 was running on the following nodes:\n\t\t" + node + "\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(qwtest::poll_until([&] { return process_gone(program); }, 60000));
    // (The scheduling daemon may have mailed the step's start before it
    // was killed; the tool mails nothing.)
    EXPECT_EQ(qwtest::read_file(mailbox.path("mail")).find("canceled by the Queuewright administrator"),
              std::string::npos);
}

TEST(PurgeSchedd, RefusesWithTheReasonAndItsExitCode) {
    Purge p;
    Road& road = p.road();
    const std::string job = p.submit("one", "one.pid");
    ASSERT_FALSE(job.empty());
    road.wait_cm("QW: Step " + job + ".0: Running from Schedd");
    const std::string usage = "qwpurgeschedd: Usage: [-?] [-H] [-v] [-h <hostname>]\n";
    // Not an administrator: the configuration names another.
    std::string other = road.tree().read("Qwrt_config");
    other.replace(other.find("QWRT_ADMIN = " + me()), std::string("QWRT_ADMIN = " + me()).size(),
                  "QWRT_ADMIN = nobody_of_ours");
    const std::string other_config = road.tree().write("other_config", other);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string config;
        int code;
        std::string out, err;  // expected to be found
    } cases[] = {
        {"no host", {}, "", 1, usage, "qwpurgeschedd: 2512-189 No schedd host was specified.\n"},
        {"usage", {"-H"}, "", 0, usage, ""},
        {"-?", {"-?"}, "", 0, usage, ""},
        {"another letter", {"-x"}, "", 0, usage, ""},
        {"-h without its host", {"-h"}, "", 0, usage, ""},
        {"version", {"-v"}, "", 0, "qwpurgeschedd", ""},
        {"not an administrator", {"-h", this_host()}, other_config, 16, "",
         "qwpurgeschedd: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n"},
        // The daemon is alive, and not fenced.
        {"not fenced", {"-h", this_host()}, "", 0, "",
         "Central Manager has not fenced off the target schedd (" + this_host() +
             ").\nSpecify schedd_fenced = true in the admin file for the target schedd (" + this_host() +
             ").\nReconfig the central manager and then retry this command.\n"},
        {"a host that scheduled nothing", {"-h", "nosuchhost.invalid"}, "", 0, "",
         "No jobs were found that were scheduled from nosuchhost.invalid.\n"},
    };
    for (const Case& c : cases) {
        const CommandResult r = p.run(QW_PURGE_PATH, c.args, c.config);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
    }
    // Nothing was purged: the step still runs.
    road.tree().write("go", "");
    EXPECT_TRUE(qwtest::poll_until(
        [&] { return qwtest::count_of(road.tree().read("spool/history"), job + " ") > 0; }, 90000));
}

}  // namespace
