// The query commands on a cluster that runs a step: the real central
// manager places one of two steps on the machine of a real node daemon and
// orders it started through the stand-in scheduling daemon; qwq shows
// where the step runs, qwstatus the node's architecture and operating
// system and the scheduling daemon's job counts.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "CommandRunner.h"
#include "NegotiatorCluster.h"
#include "SchedPeer.h"
#include "model/RequestParms.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

namespace {

using qwtest::CommandResult;

std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string short_name(const std::string& host) { return host.substr(0, host.find('.')); }

std::string admin(const std::string& node_stanza = "\tmax_starters = 1\n\tclass = small(1)\n") {
    return "localhost: type = machine\n"
           "No_Group: type = group\n"
           "alice: type = user\n"
           "small: type = class\n"
           "\twall_clock_limit = 600\n"
           "large: type = class\n" +
           host_name() + ": type = machine\n" + node_stanza;
}

qwtest::NegotiatorCluster::Options options() {
    qwtest::NegotiatorCluster::Options o;
    o.name = "qw_commands_running_test";
    o.schedd_listener = true;
    o.node_daemon = true;
    return o;
}

class RunningCluster : public qwtest::NegotiatorCluster {
public:
    explicit RunningCluster(const std::string& admin_text = admin())
        : NegotiatorCluster(admin_text, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_MACHINE D_JOB\nSCHEDULER_TYPE = HOLD_AND_DEFER\n"
                                     "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\n",
                            options()) {}

    CommandResult run(const std::string& program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, tree().path("Qwrt_config"), tree().path("execute"));
    }
    // Runs the program until its output holds needle.
    CommandResult run_until(const std::string& program, const std::vector<std::string>& args,
                            const std::string& needle) {
        CommandResult r;
        EXPECT_TRUE(qwtest::poll_until(
            [&] {
                r = run(program, args);
                return r.out.find(needle) != std::string::npos;
            },
            60000, 100))
            << needle << "\n" << r.out << r.err << "\n" << log();
        return r;
    }
};

// The line of a listing that starts with prefix; empty when none does.
std::string line_of(const std::string& listing, const std::string& prefix) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return std::string();
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// One step runs, one waits for the machine's only initiator.  qwq names
// the running step's machine (without its domain) and leaves the waiting
// step's column empty; qwstatus shows the node's architecture and
// operating system from the kernel, and on the scheduling daemon's machine
// the two steps in queue of which one is active, with the per-state counts
// in the long listing.
TEST(CommandsRunningProcess, RunningStepMachineArchitectureAndJobCounts) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    RunningCluster c;
    const std::string host = host_name();
    const std::string listed = "Adding machine " + host + " to server list with priority ";
    ASSERT_NE(c.wait_log(listed, 1, 60000).find(listed), std::string::npos) << c.log();
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);

    const std::string run_id = "localhost.1.0", wait_id = "localhost.2.0";
    ASSERT_EQ(c.peer->send_jobs({qwtest::peer_job("localhost.1", {qwtest::peer_step(run_id)})}), 1) << c.log();
    ASSERT_TRUE(c.peer->wait_order("order 3 " + run_id, 1, 60000)) << c.log();
    ASSERT_EQ(c.peer->report(9, run_id, c.peer->dispatch_time(run_id)), 1) << c.log();
    ASSERT_EQ(c.peer->send_jobs({qwtest::peer_job("localhost.2", {qwtest::peer_step(wait_id)})}), 1) << c.log();
    const std::string added = "Step " + wait_id + " added to global_steppath.";
    ASSERT_NE(c.wait_log(added, 1, 60000).find(added), std::string::npos) << c.log();

    // The step's line ends with its machine once it is reported running.
    CommandResult q = c.run_until(QW_QWQ_PATH, {}, "1 running");
    EXPECT_EQ(q.code, 0) << q.err;
    const std::vector<std::string> running = words(line_of(q.out, "localhost.1.0"));
    ASSERT_FALSE(running.empty()) << q.out;
    EXPECT_EQ(running.back(), short_name(host)) << q.out;
    const std::vector<std::string> waiting = words(line_of(q.out, "localhost.2.0"));
    ASSERT_FALSE(waiting.empty()) << q.out;
    EXPECT_EQ(waiting.back(), "small") << q.out;

    struct utsname system;
    ASSERT_EQ(::uname(&system), 0);
    // The steps reach their daemon's count as they are filed, just after
    // they are entered.
    const std::string counted = "\nlocalhost                 Avail     2   1 ";
    c.run_until(QW_STATUS_PATH, {}, counted);
    // The node's line shows its kernel's names once its update came in.
    CommandResult st = c.run_until(QW_STATUS_PATH, {}, std::string(system.sysname) + " ");
    EXPECT_NE(st.out.find(counted), std::string::npos) << st.out;
    EXPECT_EQ(st.code, 0) << st.err;
    const std::vector<std::string> node = words(line_of(st.out, short_name(host) + " "));
    ASSERT_GE(node.size(), 2u) << st.out;
    EXPECT_EQ(node[node.size() - 2], std::string(system.machine).substr(0, 9)) << st.out;
    EXPECT_EQ(node.back(), std::string(system.sysname).substr(0, 9)) << st.out;

    CommandResult l = c.run(QW_STATUS_PATH, {"-l", "localhost"});
    EXPECT_EQ(l.code, 0) << l.err;
    for (const char* line :
         {"\nScheddRunning       = 1\n", "\nPending             = 0\n", "\nStarting            = 0\n",
          "\nIdle                = 1\n", "\nHeld                = 0\n", "\nRemovedPending      = 0\n",
          "\nTotalJobs           = 2\n"})
        EXPECT_NE(l.out.find(line), std::string::npos) << line << l.out;
    l = c.run(QW_STATUS_PATH, {"-l", host});
    EXPECT_NE(l.out.find("\nArch                = " + std::string(system.machine) + "\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nOpSys               = " + std::string(system.sysname) + "\n"), std::string::npos)
        << l.out;
}

// The long listing of a configured machine whose node daemon reports and
// that runs a step, line by line: the stanza's starters and classes as its
// node daemon reports them, the cluster's priority and policy expressions,
// the step placed there and the time the central manager last heard of the
// machine.  Lines whose values the machine itself measures are matched by
// their form.  A class drained on the node is then listed drained.
TEST(CommandsRunningProcess, LongListingOfAConfiguredMachine) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    RunningCluster c(admin("\tmax_starters = 2\n\tclass = small(2) large(1)\n"));
    const std::string host = host_name();
    const std::string listed = "Adding machine " + host + " to server list with priority ";
    ASSERT_NE(c.wait_log(listed, 1, 60000).find(listed), std::string::npos) << c.log();
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    const std::string run_id = "localhost.1.0";
    ASSERT_EQ(c.peer->send_jobs({qwtest::peer_job("localhost.1", {qwtest::peer_step(run_id)})}), 1) << c.log();
    ASSERT_TRUE(c.peer->wait_order("order 3 " + run_id, 1, 60000)) << c.log();
    ASSERT_EQ(c.peer->report(9, run_id, c.peer->dispatch_time(run_id)), 1) << c.log();
    c.run_until(QW_QWQ_PATH, {}, "1 running");

    struct utsname system;
    ASSERT_EQ(::uname(&system), 0);
    const CommandResult l = c.run_until(QW_STATUS_PATH, {"-l", host}, "\nRunning Steps       = " + run_id + "\n");
    EXPECT_EQ(l.code, 0) << l.err;
    const std::string number = "-?[0-9]+", real = "-?[0-9]+\\.[0-9]{6}", date = "[A-Z][a-z]{2} .*[0-9]{4}";
    const struct Line {
        const char* label;
        std::string value;  // a regular expression over the value
    } lines[] = {
        {"Name", host},
        {"Machine", host},
        {"Arch", system.machine},
        {"OpSys", system.sysname},
        {"SYSPRIO", "0"},
        {"MACHPRIO", "0 - \\(LoadAvg\\)"},
        {"VirtualMemory", number + " kb"},
        {"Disk", number + " kb"},
        {"KeyboardIdle", number},
        {"Tmp", number + " kb"},
        {"LoadAvg", real},
        {"ConfiguredClasses", "small\\(2\\) large\\(1\\) "},
        {"AvailableClasses", "small\\(2\\) large\\(1\\) "},
        {"DrainingClasses", ""},
        {"DrainedClasses", ""},
        {"Pool", ""},
        {"FabricConnectivity", ""},
        {"Adapter", ".*"},
        {"Feature", ""},
        {"Max_Starters", "2"},
        {"Prestarted_Starters", "0|1"},
        {"Total Memory", number + " mb"},
        {"Memory", number + " mb"},
        {"FreeRealMemory", number + " mb"},
        {"LargePageSize", ".+"},
        {"LargePageMemory", ".+"},
        {"FreeLargePageMemory", ".+"},
        {"PagesFreed", number},
        {"PagesScanned", number},
        {"PagesPagedIn", number},
        {"PagesPagedOut", number},
        {"ConsumableResources", ".*"},
        {"ConfigTimeStamp", date},
        {"Cpus", "[1-9][0-9]*"},
        {"RSetSupportType", "RSET_[A-Z_]+"},
        {"Speed", real},
        {"Subnet", ".*"},
        {"MasterMachPriority", "0\\.000000"},
        {"CustomMetric", number},
        {"StartdAvail", "1"},
        {"State", "[A-Z][a-z]+"},
        {"EnteredCurrentState", date},
        {"START", "1"},
        {"SUSPEND", "0"},
        {"CONTINUE", "1"},
        {"VACATE", "0"},
        {"KILL", "0"},
        {"Machine Mode", "general"},
        {"Running Tasks", number},
        // The scheduling daemon runs on the other machine.
        {"ScheddAvail", "0"},
        {"ScheddState", "Down"},
        {"ScheddRunning", "0"},
        {"Pending", "0"},
        {"Starting", "0"},
        {"Idle", "0"},
        {"Unexpanded", "0"},
        {"Held", "0"},
        {"Removed", "0"},
        {"RemovedPending", "0"},
        {"Completed", "0"},
        {"TotalJobs", "0"},
        {"Running Steps", run_id},
        {"ReservationPermitted", "T"},  // no daemon bars a machine from reservations
        {"Reservations", ""},
        {"SMT", "Disabled|Enabled|Not Supported"},
        {"TimeStamp", date},
    };
    std::istringstream in(l.out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "===============================================================================");
    for (const Line& want : lines) {
        ASSERT_TRUE(std::getline(in, line)) << want.label << " missing\n" << l.out;
        const std::string label = want.label;
        const std::string head = label + std::string(label.size() < 20 ? 20 - label.size() : 0, ' ') + "= ";
        const std::string prefix = label == "ReservationPermitted" ? label + "= " : head;
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "expected " << want.label << ", got: " << line;
        EXPECT_TRUE(std::regex_match(line.substr(prefix.size()), std::regex(want.value)))
            << want.label << ": \"" << line.substr(prefix.size()) << "\"\n" << l.out;
    }
    EXPECT_FALSE(std::getline(in, line)) << "after the last line: " << line;
    // The time stamp is the central manager's last word of the machine, not
    // the epoch.
    EXPECT_EQ(l.out.find("1970"), std::string::npos) << l.out;

    // A class drained on the node (as the master passes on qwctl drain
    // startd large) leaves the available classes and is listed drained.
    const int fd = qwtest::connect_unix(c.tree().path("comm/startd_stream"));
    ASSERT_GE(fd, 0);
    {
        QwStream out(new FileDesc(fd));
        out.set_timeout(20);
        out.encode();
        CtlParms* drain = new CtlParms(CTL_DRAIN_STARTD_CLASSES);
        drain->get_ref("test");
        drain->strList.insert(string("large"));
        int32_t code = 85;
        EXPECT_TRUE(out.route(code) && drain->route(out) && out.endofrecord(1));
        drain->rel_ref("test");
    }
    const CommandResult drained =
        c.run_until(QW_STATUS_PATH, {"-l", host}, "\nDrainedClasses      = large \n");
    EXPECT_NE(drained.out.find("\nConfiguredClasses   = small(2) large(1) \nAvailableClasses    = small(2) \n"
                               "DrainingClasses     = \nDrainedClasses      = large \n"),
              std::string::npos)
        << drained.out;
}
