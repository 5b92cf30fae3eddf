// Process tests of the master daemon driven by qwctl: a cluster of one
// machine comes up with qwctl start, a daemon that dies is restarted until
// the limit, and qwctl stop or SIGTERM ends every daemon in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "MasterCluster.h"
#include "cmd/Control.h"
#include "model/RequestParms.h"
#include "submit/Submit.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::MasterCluster;
using qwtest::process_runs;

// Positions of the needles in text, which must all be there and in this
// order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const std::string& n : needles) {
        const std::size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "\"" << n << "\" missing or out of order";
        at = found + n.size();
    }
}

}  // namespace

TEST(MasterProcess, StartBringsUpTheDaemonsAndStopEndsThemInOrder) {
    MasterCluster c(MasterCluster::Options{});
    const auto start = c.qwctl({"start"});
    ASSERT_EQ(start.code, 0) << start.out << start.err;
    EXPECT_EQ(start.out, "qwctl: Attempting to start Queuewright on host " + qwtest::host_name() + "\n");

    // Each daemon runs and serves: its banner, its socket.
    c.wait_master_log("Qwrt_startd started, pid");
    EXPECT_TRUE(count_of(c.wait_daemon_log("NegotiatorLog", "QWRT_NEGOTIATOR STARTING UP"), "STARTING UP") >= 1);
    EXPECT_TRUE(count_of(c.wait_daemon_log("ScheddLog", "QWRT_SCHEDD STARTING UP"), "STARTING UP") >= 1);
    EXPECT_TRUE(count_of(c.wait_daemon_log("StartdLog", "QWRT_STARTD STARTING UP"), "STARTING UP") >= 1);
    for (const char* s : {"comm/Qwrt_negotiator_stream", "comm/schedd_stream", "comm/startd_stream"})
        EXPECT_TRUE(qwtest::socket_appears(c.tree().path(s), 60000)) << s;
    // The central manager's start-up notice reaches the master, which
    // hands it to the node daemon.
    EXPECT_NE(c.wait_master_log("The central manager on").find("has started."), std::string::npos);
    EXPECT_EQ(count_of(c.wait_daemon_log("StartdLog", "CM_NOTIFY: Received new central manager"),
                       "CM_NOTIFY: Received new central manager"),
              1);
    expect_in_order(c.master_log(), {"Qwrt_negotiator started", "Qwrt_schedd started", "Qwrt_startd started"});

    // A request passed on to the node daemon.
    const auto drain = c.qwctl({"drain", "startd"});
    EXPECT_EQ(drain.code, 0) << drain.out;
    EXPECT_EQ(drain.out, "qwctl: Sent drain command to host " + qwtest::host_name() + "\n");
    EXPECT_GE(count_of(c.wait_daemon_log("StartdLog", "@@@ DrainStartd"), "@@@ DrainStartd"), 1);

    // recycle stops and starts them all again (which no restart limit
    // counts).
    EXPECT_EQ(c.qwctl({"recycle"}).code, 0);
    c.wait_master_log("Qwrt_startd started, pid", 2);
    expect_in_order(c.master_log(), {"Recycling the daemons.", "Stopping Qwrt_startd", "Stopping Qwrt_negotiator",
                                     "Qwrt_negotiator started", "Qwrt_startd started"});
    EXPECT_EQ(count_of(c.master_log(), "Restarting"), 0);
    ASSERT_EQ(c.pids_of("Qwrt_startd").size(), 2u);
    EXPECT_TRUE(qwtest::poll_until([&] { return count_of(c.tree().read("log/StartdLog"), "STARTING UP") >= 2; },
                                   60000));

    const auto stop = c.qwctl({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.out;
    EXPECT_EQ(stop.out, "qwctl: Sent stop command to host " + qwtest::host_name() + "\n");
    const std::string log = c.wait_master_log("Qwrt_master ends.");
    expect_in_order(log, {"Stopping Qwrt_startd", "Qwrt_startd (pid", "Stopping Qwrt_schedd", "Qwrt_schedd (pid",
                          "Stopping Qwrt_negotiator", "Qwrt_negotiator (pid", "All daemons have stopped"});
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
    EXPECT_EQ(count_of(log, "is not started again"), 0);
}

// A daemon killed is started again after the delay, which doubles; one
// more death than the limit and it stays down, while the others run on.
// SIGTERM to the master then stops the rest.
TEST(MasterProcess, DeadDaemonIsRestartedUntilTheLimit) {
    MasterCluster::Options o;
    o.config_extra = "MASTER_RESTART_DELAY = 1\nRESTARTS_PER_HOUR = 2\n";
    MasterCluster c(o);
    ASSERT_EQ(c.qwctl({"-q", "start"}).code, 0);
    c.wait_master_log("Qwrt_startd started, pid");
    for (int death = 1; death <= 3; ++death) {
        const std::vector<int> pids = c.pids_of("Qwrt_startd");
        ASSERT_EQ(pids.size(), static_cast<std::size_t>(death)) << c.master_log();
        // Killed once it serves, so a restarted one is seen to run first.
        ASSERT_TRUE(qwtest::poll_until([&] { return count_of(c.tree().read("log/StartdLog"), "STARTING UP") >= death; },
                                       60000));
        ::kill(pids.back(), SIGKILL);
        const std::string ended = "Qwrt_startd (pid " + std::to_string(pids.back()) + ") was ended by signal 9.";
        c.wait_master_log(ended);
        if (death < 3) c.wait_master_log("Qwrt_startd started, pid", death + 1);
    }
    const std::string log = c.wait_master_log("Qwrt_startd died 3 times within an hour; it is not started again.");
    expect_in_order(log, {"Restarting Qwrt_startd in 1 seconds (restart 1 of at most 2 within an hour).",
                          "Restarting Qwrt_startd in 2 seconds (restart 2 of at most 2 within an hour).",
                          "Qwrt_startd died 3 times within an hour; it is not started again."});
    EXPECT_EQ(c.pids_of("Qwrt_startd").size(), 3u);
    ASSERT_EQ(c.pids_of("Qwrt_schedd").size(), 1u);
    EXPECT_TRUE(process_runs(c.pids_of("Qwrt_schedd")[0]));
    EXPECT_TRUE(process_runs(c.pids_of("Qwrt_negotiator")[0]));

    ::kill(c.master_pid(), SIGTERM);
    const std::string end = c.wait_master_log("Qwrt_master ends.");
    expect_in_order(end, {"Received SIGTERM", "Stopping Qwrt_schedd", "Stopping Qwrt_negotiator",
                          "All daemons have stopped"});
    EXPECT_EQ(count_of(end, "Stopping Qwrt_startd"), 0);
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
}

// What runs where follows the machine stanza; a second master on the same
// ports cannot start, and qwctl says so by its exit code.
TEST(MasterProcess, MachineStanzaChoosesTheDaemonsAndASecondMasterFails) {
    MasterCluster::Options o;
    o.admin_extra = "";
    MasterCluster c(o);
    c.tree().write("Qwrt_admin", qwtest::host_name() +
                                     ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = "
                                     "false\nNo_Group: type = group\n");
    ASSERT_EQ(c.qwctl({"start"}).code, 0);
    const std::string log = c.wait_master_log("Qwrt_negotiator started, pid");
    EXPECT_NE(log.find("daemons: Qwrt_negotiator\n"), std::string::npos) << log;
    const auto again = c.qwctl({"start"});
    EXPECT_EQ(again.code, 1) << again.out << again.err;
    // The second master says why on qwctl's standard error, in one line.
    EXPECT_EQ(again.err, "Qwrt_master: a master daemon already runs on this machine (it answers on " +
                             c.tree().path("comm/master_stream") + "); exiting.\n");
    // and leaves the first one's socket alone: it still answers.
    EXPECT_TRUE(qwtest::socket_appears(c.tree().path("comm/master_stream"), 1000));
    const auto reconfig = c.qwctl({"reconfig"});
    EXPECT_EQ(reconfig.code, 0) << reconfig.out << reconfig.err;
    EXPECT_EQ(c.qwctl({"stop"}).code, 0);
    c.wait_master_log("Qwrt_master ends.");
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
    EXPECT_EQ(count_of(c.master_log(), "Qwrt_schedd"), 0);
}

// A submit-only machine runs neither a scheduling nor a node daemon, even
// where its stanza would start them.
TEST(MasterProcess, SubmitOnlyMachineStartsNeitherDaemon) {
    MasterCluster::Options o;
    o.admin_extra = "";
    MasterCluster c(o);
    c.tree().write("Qwrt_admin", qwtest::host_name() +
                                     ": type = machine\n    submit_only = true\n    schedd_runs_here = true\n"
                                     "No_Group: type = group\n");
    ASSERT_EQ(c.qwctl({"start"}).code, 0);
    const std::string log = c.wait_master_log("Qwrt_negotiator started, pid");
    EXPECT_NE(log.find("daemons: Qwrt_negotiator\n"), std::string::npos) << log;
    EXPECT_EQ(c.qwctl({"stop"}).code, 0);
    c.wait_master_log("Qwrt_master ends.");
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
    EXPECT_EQ(count_of(c.master_log(), "Qwrt_startd"), 0);
}

// A master whose port is taken by another program does not start, and
// qwctl start shows its reason: no daemon is started.
TEST(MasterProcess, StartOnATakenPortSaysWhy) {
    MasterCluster c(MasterCluster::Options{});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // As the harness's pick and the master's listener do: a connection of
    // an earlier test on this port may still be in TIME_WAIT.
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(c.master_port()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto start = c.qwctl({"start"});
    ::close(fd);
    EXPECT_EQ(start.code, 1) << start.out << start.err;
    const std::string port = std::to_string(c.master_port());
    EXPECT_EQ(start.err, "Qwrt_master: cannot listen on port " + port + ": cannot bind 127.0.0.1 port " + port +
                             ": Address already in use; exiting.\n");
    EXPECT_EQ(count_of(c.master_log(), "started, pid"), 0) << c.master_log();
    EXPECT_FALSE(qwtest::socket_appears(c.tree().path("comm/master_stream"), 0));
}

// The master itself checks who asks: an administrator of qwctl's
// configuration who is not one of the master's is refused.
TEST(MasterProcess, MasterRefusesARequesterItsConfigurationDoesNotName) {
    MasterCluster c(MasterCluster::Options{});
    ::chmod(c.tree().dir().c_str(), 0755);
    ASSERT_EQ(c.qwctl({"start"}).code, 0);
    c.wait_master_log("Qwrt_startd started, pid");
    ASSERT_TRUE(qwtest::socket_appears(c.tree().path("comm/master_stream"), 60000));
    const std::string other = c.write_config("root nobody", "", "Qwrt_config.nobody");
    ::chmod(other.c_str(), 0644);
    const auto refused = c.qwctl({"stop"}, other, 65534);
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out,
              "qwctl: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n");
    EXPECT_NE(c.wait_master_log("refused: the requester may not control this machine").find("stop"),
              std::string::npos);
    EXPECT_TRUE(process_runs(c.master_pid()));
    EXPECT_EQ(c.qwctl({"stop"}).code, 0);
    c.wait_master_log("Qwrt_master ends.");
}

// Stand-in daemons that ignore SIGTERM and note each SIGHUP: reconfig
// reaches the node daemon and leaves the scheduling daemon alone; stop
// kills each once the grace is over; a master started drained starts the
// node daemon drained.
TEST(MasterProcess, ReconfigAndADaemonThatOutlastsTheGrace) {
    MasterCluster::Options o;
    o.config_extra = "CENTRAL_MANAGER_LIST = elsewhere\nMASTER_STOP_GRACE = 1\n";
    MasterCluster c(o);
    const std::string hups = c.tree().path("hups"), ready = c.tree().path("ready");
    // Each copy says when its traps are set: a SIGHUP before that would end
    // it.
    const std::string stubborn = c.tree().write(
        "stubborn", "#!/bin/sh\ntrap 'echo hup >> " + hups + "' HUP\ntrap '' TERM\necho ready >> " + ready +
                        "\nwhile :; do sleep 1 & wait $!; done\n");
    ::chmod(stubborn.c_str(), 0755);
    c.write_config("root", o.config_extra + "STARTD = " + stubborn + "\nSCHEDD = " + stubborn + "\n");
    ASSERT_EQ(c.qwctl({"start", "drained"}).code, 0);
    const std::string started = c.wait_master_log("Qwrt_startd started, pid");
    EXPECT_NE(started.find("Starting Qwrt_startd: " + stubborn + " -C " + c.config() + " -d\n"), std::string::npos)
        << started;
    EXPECT_NE(started.find("Starting Qwrt_schedd: " + stubborn + " -C " + c.config() + "\n"), std::string::npos);
    ASSERT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(ready) == "ready\nready\n"; }, 60000));

    EXPECT_EQ(c.qwctl({"-q", "reconfig"}).out, "");
    c.wait_master_log("Sending SIGHUP to Qwrt_startd");
    EXPECT_NE(c.master_log().find("Qwrt_schedd reads its configuration only when it starts; it is left alone."),
              std::string::npos);
    EXPECT_TRUE(qwtest::poll_until([&] { return qwtest::read_file(hups) == "hup\n"; }, 60000))
        << qwtest::read_file(hups);

    ASSERT_EQ(c.qwctl({"stop"}).code, 0);
    const std::string log = c.wait_master_log("Qwrt_master ends.");
    expect_in_order(log, {"Stopping Qwrt_startd", "did not end within 1 seconds; killing it.", "was ended by signal 9.",
                          "Stopping Qwrt_schedd", "did not end within 1 seconds; killing it.", "was ended by signal 9.",
                          "All daemons have stopped"});
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
}

// The scheduling daemon drained and resumed through the master: drained it
// refuses new jobs and says why, and qwstatus shows it drained until it is
// resumed; the plain drain and resume reach both the node and the
// scheduling daemon.  dumplogs and capture are carried out (capture by the
// node daemon), purge is not the master's, and a start request starts a
// daemon given up on.
TEST(MasterProcess, DrainResumeScheddAndRequestsNoDaemonHas) {
    MasterCluster::Options o;
    o.config_extra = "RESTARTS_PER_HOUR = 0\n";
    MasterCluster c(o);
    ASSERT_EQ(c.qwctl({"-q", "start"}).code, 0);
    c.wait_master_log("Qwrt_startd started, pid");
    const std::string schedd_socket = c.tree().path("comm/schedd_stream");
    // Each daemon takes connections on its socket.
    for (const std::string& path : {schedd_socket, c.tree().path("comm/startd_stream")})
        ASSERT_TRUE(qwtest::poll_until(
            [&] {
                const int fd = qwtest::connect_unix(path);
                if (fd >= 0) ::close(fd);
                return fd >= 0;
            },
            60000))
            << path;
    auto submit = [&](SubmitReply& r) {
        const int fd = qwtest::connect_unix(schedd_socket);
        return fd >= 0 && submit_over(fd, "job.cmd", c.tree().dir(), "# @ queue\n", nullptr, 30, r);
    };
    const std::string host = qwtest::host_name();
    // The scheduling daemon's column of the machine's line in qwstatus's
    // table, once the central manager shows it as expected (the daemon's
    // update reaches it a moment after the request).
    auto schedd_shows = [&](const std::string& state, const std::string& long_state) {
        CommandResult table, listing;
        const bool shown = qwtest::poll_until(
            [&] {
                table = c.command(QW_STATUS_PATH, {});
                listing = c.command(QW_STATUS_PATH, {"-l"});
                const std::string line = host.substr(0, 25) + std::string(host.size() < 25 ? 26 - host.size() : 1, ' ');
                return table.out.find("\n" + line + state + " ") != std::string::npos &&
                       listing.out.find("\nScheddState         = " + long_state + "\n") != std::string::npos;
            },
            60000, 100);
        EXPECT_TRUE(shown) << state << "\n" << table.out << table.err << listing.out;
        EXPECT_NE(listing.out.find("\nScheddAvail         = 1\n"), std::string::npos) << listing.out;
    };
    schedd_shows("Avail ", "Avail");

    const auto drain = c.qwctl({"drain", "schedd"});
    EXPECT_EQ(drain.code, 0) << drain.out;
    EXPECT_EQ(drain.out, "qwctl: Sent drain command to host " + host + "\n");
    c.wait_daemon_log("ScheddLog", "Drained: no new jobs are taken.");
    SubmitReply r;
    ASSERT_TRUE(submit(r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.reason.find("is drained and takes no new jobs"), std::string::npos) << r.reason;
    schedd_shows("Drned ", "Drained");

    const auto resume = c.qwctl({"resume", "schedd"});
    EXPECT_EQ(resume.code, 0) << resume.out;
    EXPECT_EQ(resume.out, "qwctl: Sent resume command to host " + host + "\n");
    c.wait_daemon_log("ScheddLog", "Resumed: new jobs are taken again.");
    ASSERT_TRUE(submit(r));
    EXPECT_EQ(r.ok, 1) << r.reason;
    schedd_shows("Avail ", "Avail");

    EXPECT_EQ(c.qwctl({"drain"}).code, 0);
    c.wait_daemon_log("ScheddLog", "Drained: no new jobs are taken.", 2);
    c.wait_daemon_log("StartdLog", "@@@ DrainStartd");
    EXPECT_EQ(c.qwctl({"resume"}).code, 0);
    c.wait_daemon_log("ScheddLog", "Resumed: new jobs are taken again.", 2);

    struct Case {
        std::vector<std::string> args;
        const char* keyword;
        int code;
        std::string out;
    } cases[] = {
        {{"dumplogs"}, "dumplogs", 0, "qwctl: Sent dumplogs command to host " + host + "\n"},
        {{"capture", "end_of_day"}, "capture", 0, "qwctl: Sent capture command to host " + host + "\n"},
        {{"purge", host}, "purge", 1, "qwctl: The purge command is not available on " + host + ".\n"},
    };
    for (const Case& k : cases) {
        const auto out = c.qwctl(k.args);
        EXPECT_EQ(out.code, k.code) << k.keyword;
        EXPECT_EQ(out.out, k.out) << k.keyword;
    }
    c.wait_master_log("dumplogs: Qwrt_startd (pid ");
    c.wait_master_log("Capture of accounting event end_of_day passed on to the node daemon.");
    c.wait_daemon_log("StartdLog", "@@@ AcctEventStartd");

    // A daemon given up on is started again by a start request, drained by
    // a start drained request.
    for (const int32_t type : {CTL_START, CTL_START_DRAINED}) {
        const std::vector<int> pids = c.pids_of("Qwrt_startd");
        ASSERT_FALSE(pids.empty());
        ::kill(pids.back(), SIGKILL);
        const int round = type == CTL_START ? 1 : 2;
        c.wait_master_log("it is not started again.", round);
        CtlParms* start = new CtlParms(type);
        start->get_ref("test");
        EXPECT_EQ(control_local_daemon(c.tree().path("comm/master_stream").c_str(), start, 30), CONTROL_DONE);
        start->rel_ref("test");
        c.wait_master_log("Starting Qwrt_startd on request.", round);
        const std::string log = c.wait_master_log("Qwrt_startd started, pid", round + 1);
        EXPECT_EQ(c.pids_of("Qwrt_startd").size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(count_of(log, "Starting Qwrt_startd: " + std::string(QW_STARTD_PATH) + " -C " + c.config() + " -d\n"),
                  round - 1);
    }
}

// qwctl stop while a step runs: the node daemon's shutdown waits for the
// step's starter to end it and report its end, so that no starter and no
// program of the step outlives the master.
TEST(MasterProcess, StopEndsTheRunningStepsStartersBeforeTheMasterGoes) {
    MasterCluster::Options o;
    o.machine_extra = "\tclass = small(2)\n\tmax_starters = 2\n";
    o.admin_extra = "small: type = class\n";
    o.config_extra = std::string("STARTER = ") + QW_STARTER_PATH +
                     "\nSTARTER_KILL_GRACE = 2\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n"
                     "NEGOTIATOR_MIN_CYCLE_DELAY = 1\nNEGOTIATOR_MAX_CYCLE_DELAY = 2\n";
    MasterCluster c(o);
    const std::string pid_file = c.tree().path("program.pid");
    const std::string script = c.tree().write("job.sh", "#!/bin/sh\necho $$ > " + pid_file + "\nexec /bin/sleep 300\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(c.qwctl({"-q", "start"}).code, 0);
    c.wait_master_log("Qwrt_startd started, pid");
    const std::string schedd_socket = c.tree().path("comm/schedd_stream");
    ASSERT_TRUE(qwtest::socket_appears(schedd_socket, 60000));
    SubmitReply r;
    const std::string job = "# @ executable = " + script + "\n# @ class = small\n# @ initialdir = " + c.tree().dir() +
                            "\n# @ queue\n";
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            const int fd = qwtest::connect_unix(schedd_socket);
            return fd >= 0 && submit_over(fd, "job.cmd", c.tree().dir(), job, nullptr, 30, r) && r.ok;
        },
        60000, 200))
        << r.reason;
    // The step runs: its program has written its pid.
    int program = 0;
    ASSERT_TRUE(qwtest::poll_until(
        [&] {
            program = std::atoi(c.tree().read("program.pid").c_str());
            return program > 0;
        },
        90000, 50))
        << c.tree().read("log/StartdLog");
    const std::string mark = "Starting. Starter process id = ";
    const std::string startd_log = c.wait_daemon_log("StartdLog", mark);
    const std::size_t at = startd_log.find(mark);
    ASSERT_NE(at, std::string::npos);
    const int starter = std::atoi(startd_log.c_str() + at + mark.size());
    ASSERT_TRUE(process_runs(starter));
    ASSERT_TRUE(process_runs(program));

    const auto stop = c.qwctl({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.out;
    c.wait_master_log("Qwrt_master ends.");
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
    // The master has gone; neither the starter nor the step's program is
    // left (each gets a moment to be reaped).
    EXPECT_TRUE(qwtest::poll_until([&] { return !process_runs(starter) && !process_runs(program); }, 20000))
        << "starter " << starter << (process_runs(starter) ? " runs" : " ended") << ", program " << program
        << (process_runs(program) ? " runs" : " ended");
    const std::string log = c.tree().read("log/StartdLog");
    expect_in_order(log, {"Attempt to shut down with 1 active starters. Will wait up to 60 seconds.",
                          "decrShutdownActiveCount cancelling wait now.", "Queued work completed. Exiting now.",
                          "Shutdown completed. Exiting now."});
    // Whatever the assertions found, nothing of the step stays behind.
    for (int pid : {starter, program})
        if (process_runs(pid)) ::kill(pid, SIGKILL);
}

// The master and the daemons it starts keep nothing of the caller's
// standard input, output or error: a pipe reading qwctl start's output
// sees its end when qwctl has ended, not when the cluster stops.
TEST(MasterProcess, DaemonsLetGoOfTheCallersStandardFiles) {
    MasterCluster c(MasterCluster::Options{});
    const auto start = c.qwctl({"start"});
    ASSERT_EQ(start.code, 0) << start.out << start.err;
    c.wait_master_log("Qwrt_startd started, pid");
    for (const char* s : {"comm/Qwrt_negotiator_stream", "comm/schedd_stream", "comm/startd_stream"})
        EXPECT_TRUE(qwtest::socket_appears(c.tree().path(s), 60000)) << s;
    std::vector<int> pids = c.daemon_pids();
    ASSERT_EQ(pids.size(), 3u);
    pids.push_back(c.master_pid());
    for (int pid : pids) {
        for (int fd = 0; fd <= 2; ++fd) {
            char target[4096];
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << link;
            EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "/dev/null") << link;
        }
    }
    EXPECT_EQ(c.qwctl({"stop"}).code, 0);
    c.wait_master_log("Qwrt_master ends.");
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
}
