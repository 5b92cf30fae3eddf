// The query listings for scripts and administrators, run as a user runs
// them against the real central manager: qwq's custom and raw step
// listings, qwstatus's custom and raw machine listings and its floating
// resources, and qwclass with a real node daemon running a step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandRunner.h"
#include "NegotiatorCluster.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;

// The buffer starts zeroed and gethostname is given one byte less than its size, so the result
// ends in a null byte even when a long name is cut. The tests with a node daemon use this name
// twice: for the machine stanza in the administration file and for the STARTD update line they
// wait for in the log. Both have to come from the same call.
std::string host_name() {
    char buf[256] = {0};
    ::gethostname(buf, sizeof buf - 1);
    return buf;
}

// text left-justified (right: right-justified) in a cell of width.
std::string cell(const std::string& text, std::size_t width, bool right = false) {
    // Text that already fills the cell is returned whole, never cut, so an overlong value would
    // push the later columns to the right. For example, cell("Owner", 11) adds six blanks after
    // the word, and cell("2", 5, true) puts four blanks before the digit.
    if (text.size() >= width) return text;
    const std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

// Adds to the base cluster what a test of a command needs: an output directory, runs of a program
// against this cluster's configuration, a polling run for state that arrives late, and a second
// configuration that leads nowhere.
class QueryCluster : public qwtest::NegotiatorCluster {
public:
    // The test's own settings are appended after the fixed ones, so extra must hold complete
    // lines, each with its newline. The output directory is made in the body because tree()
    // belongs to the base class, which has to be constructed first.
    QueryCluster(const std::string& admin, const std::string& extra, const Options& o)
        : NegotiatorCluster(admin, "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nQWRT_ADMIN = root\n" + extra, o) {
        ::mkdir(tree().path("out").c_str(), 0777);
    }
    // This is tied to the cluster's working Qwrt_config. The checks for an unreachable central
    // manager therefore call run_command themselves and pass the path from unreachable_config().
    CommandResult run(const std::string& program, const std::vector<std::string>& args) {
        return qwtest::run_command(program, args, tree().path("Qwrt_config"), tree().path("out"));
    }
    // Runs the program until its output holds needle.
    CommandResult run_until(const std::string& program, const std::vector<std::string>& args,
                            const std::string& needle) {
        // The result lives outside the lambda so that the last attempt survives the polling: it is
        // printed on a timeout and returned to the caller. A timeout is a non-fatal failure, so
        // the caller still goes on and compares whatever the last run printed.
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
    // A configuration whose central manager cannot be reached: no socket
    // in its communication directory, nothing on its port.
    std::string unreachable_config() {
        ::mkdir(tree().path("nocomm").c_str(), 0755);
        // The overrides follow a full copy of the working configuration, so the two differ in
        // nothing but how the central manager is reached. Both routes have to be closed, the
        // socket directory and the stream port; with one left alone, the command could still get
        // an answer and the failure checks would not hold.
        return tree().write("Qwrt_config.down", tree().read("Qwrt_config") + "COMM = " + tree().path("nocomm") +
                                                    "\nNEGOTIATOR_STREAM_PORT = " +
                                                    std::to_string(qwtest::free_port()) + "\n");
    }
    // Sends the jobs in one message, then waits until the log shows each step as added. Without
    // that wait a query could run between two additions and list part of the queue. The function
    // returns void because ASSERT_EQ needs that, and a failed assertion leaves this function, not
    // the test that called it.
    void feed(const std::vector<SchedPeer::JobSpec>& jobs) {
        ASSERT_EQ(peer->send_jobs(jobs), 1) << peer->journal().back();
        for (const auto& j : jobs)
            for (const auto& s : j.steps) wait_log("Step " + s.id + " added to global_steppath.");
    }
};

// The schedd listener and the node daemon are switched together: tests that run a real node daemon
// also wait for orders sent to the peer. The name differs from test to test, and fields not set
// here keep their defaults.
qwtest::NegotiatorCluster::Options options(const char* name, bool node_daemon = false) {
    qwtest::NegotiatorCluster::Options o;
    o.name = name;
    o.schedd_listener = node_daemon;
    o.node_daemon = node_daemon;
    return o;
}

// Used by the two tests that run without a node daemon, where the slots belong to localhost
// itself. The other tests write their own text because they need a stanza for the real host name.
const char* const kAdmin =
    "localhost: type = machine\n"
    "\tclass = small(2) large(1)\n"
    "small: type = class\n"
    "large: type = class\n"
    "alice: type = user\n"
    "bob: type = user\n"
    "No_Group: type = group\n";

// Takes the peer's standard step and changes the class alone, so every other field keeps the value
// peer_step gives it.
SchedPeer::StepSpec step(const std::string& id, const std::string& job_class) {
    SchedPeer::StepSpec s = qwtest::peer_step(id);
    s.job_class = job_class;
    return s;
}

// The steps are taken by value and moved on into the job. The owner is set afterwards, replacing
// whatever peer_job put there.
SchedPeer::JobSpec job(const std::string& id, std::vector<SchedPeer::StepSpec> steps, const std::string& owner) {
    SchedPeer::JobSpec j = qwtest::peer_job(id, std::move(steps));
    j.owner = owner;
    return j;
}

// One command line with its expected exit code and output. In most tables out is the complete
// standard output; in the table of refused qwstatus lists it is just the beginning, since a usage
// text follows.
struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
};

}  // namespace

// qwq -f and -r against a fixed queue: whole outputs, in the order of the
// answer; refused category lists with every bad word named.
TEST(QueryListingsProcess, QueueCustomAndRawListings) {
    // No node daemon is asked for here, so the steps stay idle and the listings can be compared
    // with fixed text.
    QueryCluster c(kAdmin, "SCHEDULER_TYPE = 0\n", options("qw_queries_qwq"));
    // The order of jobs and steps here is the order of the rows expected below. Two owners and two
    // classes are enough to show that the -u filter and the class column pick the right values.
    c.feed({job("localhost.1", {step("localhost.1.0", "small"), step("localhost.1.1", "large")}, "alice"),
            job("localhost.2", {step("localhost.2.0", "large")}, "bob")});
    // The leading newline makes the blank line between the last row and the totals. The counts
    // must follow the jobs fed above: three steps, all of them waiting.
    const std::string footer = "\n3 job step(s) in queue, 3 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
    const std::string f_table = cell("Step Id", 24) + " " + cell("Owner", 11) + " ST\n" + std::string(24, '-') + " " +
                                std::string(11, '-') + " --\n" + cell("localhost.1.0", 24) + " " + cell("alice", 11) +
                                " I \n" + cell("localhost.1.1", 24) + " " + cell("alice", 11) + " I \n" +
                                cell("localhost.2.0", 24) + " " + cell("bob", 11) + " I \n" + footer;
    // This line closes every refusal of a category list. It comes once, after the lines for the
    // single bad words, so two unknown words give the invalid line twice and then this one.
    const std::string bad = "qwq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    const std::string invalid = "qwq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const std::string duplicate = "qwq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    // The five-field raw row shows the separator rule: localhost.1.0!alice!I!small! has four
    // separators, and the fifth value after the last one is empty. A single field, as in the row
    // for bob, has none. %ST is refused although %st is accepted, so categories are
    // case-sensitive. A bare -r names no category and gets the closing line alone.
    const Case cases[] = {
        {{"-f", "%id", "%o", "%st"}, 0, f_table},
        // Raw: no header, no padding, no footer; an empty value keeps its
        // separators, the last one is dropped.
        {{"-r", "%id", "%o", "%st", "%c", "%dd"}, 0,
         "localhost.1.0!alice!I!small!\nlocalhost.1.1!alice!I!large!\nlocalhost.2.0!bob!I!large!\n"},
        {{"-r", "%c", "-u", "bob"}, 0, "large\n"},
        {{"-f", "%zz", "%yy"}, 1, invalid + invalid + bad},
        {{"-f", "%st", "%id", "%st"}, 1, duplicate + bad},
        {{"-r", "%ST"}, 1, invalid + bad},
        {{"-r"}, 1, bad},
    };
    for (const Case& k : cases) {
        const CommandResult r = c.run(QW_QWQ_PATH, k.args);
        EXPECT_EQ(r.code, k.code) << k.args[1] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, k.out) << k.args[1];
    }
    // A listing option that excludes -f.
    const CommandResult r = c.run(QW_QWQ_PATH, {"-l", "-f", "%id"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-038 The -f option and the -l option are not compatible."), std::string::npos) << r.out;
    // A central manager that cannot be reached.
    const CommandResult down = qwtest::run_command(QW_QWQ_PATH, {"-r", "%id"}, c.unreachable_config(), c.tree().path("out"));
    EXPECT_EQ(down.code, 1);
    EXPECT_NE(down.out.find("2512-301 An error occurred while receiving data from the Qwrt_negotiator daemon"),
              std::string::npos)
        << down.out;
}

// qwstatus -f and -r of a reporting machine, and -F with the cluster's
// floating resources: sorted by name, those the scheduler does not
// schedule by marked and explained.
TEST(QueryListingsProcess, StatusCustomRawAndFloatingListings) {
    // Two resources are defined but just licence is scheduled by, so one listing covers both a
    // marked and an unmarked row.
    QueryCluster c(kAdmin, "SCHEDULER_TYPE = 0\nFLOATING_RESOURCES = licence(3) Seats(10)\nSCHEDULE_BY_RESOURCES = licence\n",
                   options("qw_queries_qwstatus"));
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);
    ASSERT_NE(c.wait_log("SCHEDD update for \"localhost\"").find("SCHEDD update"), std::string::npos);
    // The log line shows that the update has arrived; this poll makes sure the listing shows the
    // machine too before exact output is compared. The newline in front of the name ties the match
    // to the start of a row.
    c.run_until(QW_STATUS_PATH, {}, "\nlocalhost ");

    const std::string invalid = "qwstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const std::string duplicate =
        "qwstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    // Seats comes before licence because an uppercase letter sorts before a lowercase one in
    // ASCII. The star counts as part of the 30-character name cell, so it does not shift the
    // numbers. Nothing uses the resources, so the available amount equals the total.
    const std::string floating_table =
        cell("Floating Resource", 30) + " " + cell("Available", 13) + " " + cell("Total", 13) + "\n" +
        std::string(30, '-') + " " + std::string(13, '-') + " " + std::string(13, '-') + "\n" + cell("Seats*", 30) +
        " " + cell("10", 13) + " " + cell("10", 13) + "\n" + cell("licence", 30) + " " + cell("3", 13) + " " +
        cell("3", 13) + "\n\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";
    // The custom listing pads ScA to 4 characters and Schedd to 8, the last column included, so
    // the row ends in blanks. The raw listing has neither titles nor padding. Its Down state fits
    // this cluster, which was not asked to run a node daemon.
    const Case cases[] = {
        {{"-f", "%n", "%sca", "%scs"}, 0,
         cell("Name", 25) + " ScA  Schedd  \n" + cell("localhost", 25) + " 1    Avail   \n"},
        // Raw: the full state names.
        {{"-r", "%n", "%sts", "%sca", "%inq"}, 0, "localhost!Down!1!0\n"},
        {{"-F"}, 0, floating_table},
    };
    for (const Case& k : cases) {
        const CommandResult r = c.run(QW_STATUS_PATH, k.args);
        EXPECT_EQ(r.code, k.code) << k.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, k.out) << k.args[0];
    }
    // Refused lists end with the usage line and 1.
    const Case refused[] = {
        {{"-f", "%n", "%n"}, 1, duplicate},
        {{"-f", "%N"}, 1, invalid},
        {{"-r", "n"}, 1, invalid},
    };
    for (const Case& k : refused) {
        const CommandResult r = c.run(QW_STATUS_PATH, k.args);
        EXPECT_EQ(r.code, 1) << k.args[1];
        // Only the beginning is compared, over the length of the expected message, because the
        // usage text comes after it. substr shortens itself to what is there, so a shorter output
        // fails the comparison instead of throwing.
        EXPECT_EQ(r.out.substr(0, k.out.size()), k.out) << r.out;
        EXPECT_NE(r.out.find("qwstatus: Usage: qwstatus"), std::string::npos) << r.out;
    }
    CommandResult r = c.run(QW_STATUS_PATH, {"-F", "localhost"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-299 If -F option is specified then a host list can not be specified."), std::string::npos)
        << r.out;
    // Asking for a multicluster view where none is configured is not an error: the message is the
    // whole output and the exit code is 0.
    r = c.run(QW_STATUS_PATH, {"-C"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwstatus: No multicluster environment found.\n");
    r = qwtest::run_command(QW_STATUS_PATH, {"-F"}, c.unreachable_config(), c.tree().path("out"));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-301 An error occurred while receiving data from the Qwrt_negotiator daemon"),
              std::string::npos)
        << r.out;
}

// qwclass on a node whose MAX_STARTERS (2) is below one class's slots:
// the table sums each class's slots, a running step takes one of them, and
// the notes name the class the limit holds down; -c and a bare class list
// select, -l lists every attribute, an unknown class lists nothing.
TEST(QueryListingsProcess, ClassSlotsAndLimits) {
    // Stops at once when the daemon binary is absent or not executable. Otherwise the test would
    // wait for a machine update that cannot come.
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    const std::string host = host_name();
    // The host offers 2 + 3 = 5 slots but may start 2 steps, and this gap is what the notes in the
    // listing are about. The localhost stanza gives no classes, so the expected counts come from
    // the host alone. The limits on small are read back by the -l check further down.
    const std::string admin = "localhost: type = machine\n"
                              "No_Group: type = group\n"
                              "alice: type = user\n"
                              "small: type = class\n"
                              "\twall_clock_limit = 600\n"
                              "\tmax_jobs = 5\n"
                              "large: type = class\n" +
                              host + ": type = machine\n\tmax_starters = 2\n\tclass = small(2) large(3)\n";
    QueryCluster c(admin, "SCHEDULER_TYPE = HOLD_AND_DEFER\nMACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\n",
                   options("qw_queries_qwclass", true));
    const std::string listed = "STARTD update for \"" + host + "\"";
    // Slots are known once the node daemon has reported, so nothing may be listed before this
    // line. The returned text is searched again so that a wait that ended without the line stops
    // the test and prints the log.
    ASSERT_NE(c.wait_log(listed, 1, 60000).find(listed), std::string::npos) << c.log();
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);

    // Three lines: titles, units and dashes. The cells are 15, 14, 14, 5, 5 and 21 wide, and with
    // five blanks between them each line is 79 characters long. Numeric columns are
    // right-justified, and the name and description are left-justified.
    auto header = [] {
        return cell("Name", 15) + " " + cell("MaxJobCPU", 14, true) + " " + cell("MaxProcCPU", 14, true) + " " +
               cell("Free", 5, true) + " " + cell("Max", 5, true) + " " + cell("Description", 21) + "\n" +
               std::string(15, ' ') + " " + cell("d+hh:mm:ss", 14, true) + " " + cell("d+hh:mm:ss", 14, true) + " " +
               cell("Slots", 5, true) + " " + cell("Slots", 5, true) + " " + std::string(21, ' ') + "\n" +
               std::string(15, '-') + " " + std::string(14, '-') + " " + std::string(14, '-') + " " +
               std::string(5, '-') + " " + std::string(5, '-') + " " + std::string(21, '-') + "\n";
    };
    // Neither class in this test sets a CPU limit or a comment, so those cells are fixed:
    // undefined twice, and a description of 21 blanks that still has to be printed.
    auto row = [](const std::string& name, int free, int max) {
        return cell(name, 15) + " " + cell("undefined", 14, true) + " " + cell("undefined", 14, true) + " " +
               cell(std::to_string(free), 5, true) + " " + cell(std::to_string(max), 5, true) + " " +
               std::string(21, ' ') + "\n";
    };
    // The rule above the notes is 80 characters long, one more than the table's own lines.
    const std::string dashes(80, '-');
    // Both notes name large alone. Its 3 configured slots exceed the limit of 2, while the 2 slots
    // of small just fit and need no note.
    const std::string notes_large =
        dashes + "\n\"Maximum Slots\" value of the class \"large\" is constrained by the MAX_STARTERS limit(s).\n"
                 "\"Free Slots\" value of the class \"large\" is constrained by the MAX_STARTERS limit(s).\n";

    // Idle: small 2 of 2; large is held to the machine's 2.
    CommandResult r = c.run_until(QW_CLASS_PATH, {}, "\nsmall ");
    EXPECT_EQ(r.code, 0) << r.err;
    // Each count is the smaller of the class's slots and the starter limit: small has min(2, 2) =
    // 2, large has min(3, 2) = 2.
    EXPECT_EQ(r.out, header() + row("small", 2, 2) + row("large", 2, 2) + notes_large);

    // One step of small runs: one slot of each class is taken.
    const std::string run_id = "localhost.1.0";
    ASSERT_EQ(c.peer->send_jobs({qwtest::peer_job("localhost.1", {qwtest::peer_step(run_id)})}), 1) << c.log();
    // The order for the step has to reach the peer before the report below, which passes on the
    // dispatch time recorded for that step.
    ASSERT_TRUE(c.peer->wait_order("order 3 " + run_id, 1, 60000)) << c.log();
    ASSERT_EQ(c.peer->report(9, run_id, c.peer->dispatch_time(run_id)), 1) << c.log();
    // The complete row is the needle, since a row for small was there before; only the changed
    // free count shows that the start has been taken in. One starter remains of 2, so large falls
    // to min(3, 1) = 1 free although none of its own slots is in use. The maximum stays at 2 for
    // both.
    r = c.run_until(QW_CLASS_PATH, {}, row("small", 1, 2));
    EXPECT_EQ(r.out, header() + row("small", 1, 2) + row("large", 1, 2) + notes_large);

    // Selected classes: only they are asked for and named in the notes.
    r = c.run(QW_CLASS_PATH, {"-c", "small"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, header() + row("small", 1, 2));
    r = c.run(QW_CLASS_PATH, {"large"});
    EXPECT_EQ(r.out, header() + row("large", 1, 2) + notes_large);
    // An unknown class counts as an empty answer, not as a failure: exit code 0 and no output at
    // all, not even the table header.
    r = c.run(QW_CLASS_PATH, {"nosuch"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");

    // Labels are right-justified to 20 characters, hence the leading blanks in the pieces. The
    // stanza gives one wall clock value of 600 seconds, and the listing shows it twice, as
    // 00:10:00 each time. The free count is 1 because the step is still running.
    r = c.run(QW_CLASS_PATH, {"-l", "small"});
    EXPECT_EQ(r.code, 0);
    for (const char* line :
         {"=============== Class small ===============\n", "                Name: small\n",
          "             Maxjobs: 5\n", "          Free_slots: 1\n", "       Maximum_slots: 2\n",
          "    Wall_clock_limit: 00:10:00 (600 seconds), 00:10:00 (600 seconds)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("==== Class large"), std::string::npos) << r.out;

    // Refused command lines and a central manager that cannot be reached.
    r = c.run(QW_CLASS_PATH, {"x", "-l", "y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "qwclass: Usage: qwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
                     "classlist]\n");
    r = c.run(QW_CLASS_PATH, {"-Z"});
    EXPECT_EQ(r.code, 1);
    r = c.run(QW_CLASS_PATH, {"-X", "all"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwclass: No multicluster environment found.\n");
    // qwclass reports a failed connection with a message number of its own, unlike qwq and
    // qwstatus, which share 2512-301.
    r = qwtest::run_command(QW_CLASS_PATH, {}, c.unreachable_config(), c.tree().path("out"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "qwclass: 2512-041 Failed to connect to Queuewright.\n");
}

// qwclass against a cluster whose class stanzas give every attribute the
// listings show: the table takes each class's CPU limits and comment, and
// the long listing every value of the stanza and of the class's preempt and
// start rules, compared whole; a class whose stanza gives nothing shows the
// empty values and undefined limits.
TEST(QueryListingsProcess, ClassListingsShowTheClassStanzas) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    const std::string host = host_name();
    // The values are chosen to show how each is converted. Some limits give two values and others
    // one; lists come with blanks and with a comma; memory is given as 512 and as 2048, to be
    // shown in mb and gb; as_limit is 2147483648, one more than a signed 32-bit number can hold.
    // No max_starters is set, so the slot counts are not capped and no notes follow the table.
    const std::string admin =
        "localhost: type = machine\n"
        "No_Group: type = group\n"
        "alice: type = user\n"
        "small: type = class\n"
        "\tpriority = 30\n"
        "\tcomment = \"Short jobs of the day\"\n"
        "\tadmin = alice\n"
        "\tinclude_users = alice bob\n"
        "\texclude_users = carol\n"
        "\tinclude_groups = physics, chemistry\n"
        "\texclude_groups = guests\n"
        "\tresources = ConsumableCpus(2) ConsumableMemory(512) Licenses(1)\n"
        "\tnode_resources = ConsumableMemory(2048)\n"
        "\tckpt_dir = /var/ckpt/small\n"
        "\tmax_jobs = 5\n"
        "\tmax_total_tasks = 40\n"
        "\tckpt_time_limit = 300, 200\n"
        "\twall_clock_limit = 3600, 3000\n"
        "\tjob_cpu_limit = 90061\n"
        "\tcpu_limit = 1800, 1200\n"
        "\tdata_limit = 1073741824, 536870912\n"
        "\tas_limit = 2147483648\n"
        "\tnproc_limit = 64, 32\n"
        "\tmemlock_limit = 65536\n"
        "\tlocks_limit = 100\n"
        "\tnofile_limit = 1024, 512\n"
        "\tcore_limit = 0\n"
        "\tfile_limit = 4194304\n"
        "\tstack_limit = 8388608, 4194304\n"
        "\trss_limit = 268435456\n"
        "\talice: type = user {\n"
        "\t\tmax_steps_idle = 3\n"
        "\t\tmax_steps_queued = 4\n"
        "\t\tmax_steps_running = 2\n"
        "\t\tmax_total_tasks = 8\n"
        "\t}\n"
        "large: type = class\n" +
        host + ": type = machine\n\tclass = small(2) large(3)\n";
    // ENOUGH is written without a qualifier in the PREEMPT_CLASS rule and is expected back as
    // ENOUGH:SU, while ALL:VC and the START_CLASS rule come back as written.
    QueryCluster c(admin,
                   "SCHEDULER_TYPE = HOLD_AND_DEFER\nMACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\n"
                   "PREEMPT_CLASS[small] = ALL:VC { large } ENOUGH { other }\n"
                   "START_CLASS[small] = small(2) allclasses(4) !large\n",
                   options("qw_queries_qwclass_long", true));
    const std::string listed = "STARTD update for \"" + host + "\"";
    ASSERT_NE(c.wait_log(listed, 1, 60000).find(listed), std::string::npos) << c.log();
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);

    const std::string header =
        cell("Name", 15) + " " + cell("MaxJobCPU", 14, true) + " " + cell("MaxProcCPU", 14, true) + " " +
        cell("Free", 5, true) + " " + cell("Max", 5, true) + " " + cell("Description", 21) + "\n" +
        std::string(15, ' ') + " " + cell("d+hh:mm:ss", 14, true) + " " + cell("d+hh:mm:ss", 14, true) + " " +
        cell("Slots", 5, true) + " " + cell("Slots", 5, true) + " " + std::string(21, ' ') + "\n" +
        std::string(15, '-') + " " + std::string(14, '-') + " " + std::string(14, '-') + " " + std::string(5, '-') +
        " " + std::string(5, '-') + " " + std::string(21, '-') + "\n";
    // The table takes the first value of each limit pair: cpu_limit 1800, 1200 is shown as
    // 00:30:00. The job limit of 90061 seconds is 86400 + 3600 + 60 + 1, hence 1+01:01:01. The
    // comment is exactly 21 characters long and fills its column without padding.
    const std::string table =
        header +
        cell("small", 15) + " " + cell("1+01:01:01", 14, true) + " " + cell("00:30:00", 14, true) + " " +
        cell("2", 5, true) + " " + cell("2", 5, true) + " " + cell("Short jobs of the day", 21) + "\n" +
        cell("large", 15) + " " + cell("undefined", 14, true) + " " + cell("undefined", 14, true) + " " +
        cell("3", 5, true) + " " + cell("3", 5, true) + " " + std::string(21, ' ') + "\n";
    // A limit with two values shows both, and one with a single value repeats it, as in 65536
    // bytes, 65536 bytes. Def_wall_clock_limit is not in the stanza and shows the wall clock
    // values. Lists end with a blank after the last entry, while the comment and the directory do
    // not. The last line comes from the user stanza nested in the class.
    const std::string small_long =
        "=============== Class small ===============\n"
        "                Name: small\n"
        "            Priority: 30\n"
        "       Exclude_Users: carol \n"
        "       Include_Users: alice bob \n"
        "      Exclude_Groups: guests \n"
        "      Include_Groups: physics chemistry \n"
        "          Exclude_Vx: \n"
        "          Include_Vx: \n"
        "               Admin: alice \n"
        "      Max_processors: -1\n"
        "             Maxjobs: 5\n"
        "Resource_requirement: ConsumableCpus(2) ConsumableMemory(512 mb) Licenses(1) \n"
        "   Node Resource Req: ConsumableMemory(2 gb) \n"
        "       Class_comment: Short jobs of the day\n"
        "      Class_ckpt_dir: /var/ckpt/small\n"
        "          Ckpt_limit: 00:05:00 (300 seconds), 00:03:20 (200 seconds)\n"
        "    Wall_clock_limit: 01:00:00 (3600 seconds), 00:50:00 (3000 seconds)\n"
        "Def_wall_clock_limit: 01:00:00 (3600 seconds), 00:50:00 (3000 seconds)\n"
        "       Job_cpu_limit: 1+01:01:01 (90061 seconds), 1+01:01:01 (90061 seconds)\n"
        "           Cpu_limit: 00:30:00 (1800 seconds), 00:20:00 (1200 seconds)\n"
        "          Data_limit: 1073741824 bytes, 536870912 bytes\n"
        "            As_limit: 2147483648 bytes, 2147483648 bytes\n"
        "         Nproc_limit: 64, 32\n"
        "       Memlock_limit: 65536 bytes, 65536 bytes\n"
        "         Locks_limit: 100, 100\n"
        "        Nofile_limit: 1024, 512\n"
        "          Core_limit: 0 bytes, 0 bytes\n"
        "          File_limit: 4194304 bytes, 4194304 bytes\n"
        "         Stack_limit: 8388608 bytes, 4194304 bytes\n"
        "           Rss_limit: 268435456 bytes, 268435456 bytes\n"
        "                Nice: 0\n"
        "          Free_slots: 2\n"
        "       Maximum_slots: 2\n"
        "     Max_total_tasks: 40\n"
        " Max_proto_instances: -1\n"
        "       Preempt_class: ALL:VC { large } ENOUGH:SU { other }\n"
        "         Start_class: small(2) allclasses(4) !large\n"
        "          User alice: maxidle(3) maxqueued(4) maxjobs(2) max_total_tasks(8)\n";
    // The counterpart for an empty stanza: counts without a limit show -1, priority and nice show
    // 0, lists are empty but keep the blank after the colon, and limits read undefined. That last
    // form keeps an unset limit apart from a real zero, such as the core limit of small, which is
    // shown as 0 bytes.
    const std::string large_long =
        "=============== Class large ===============\n"
        "                Name: large\n"
        "            Priority: 0\n"
        "       Exclude_Users: \n"
        "       Include_Users: \n"
        "      Exclude_Groups: \n"
        "      Include_Groups: \n"
        "          Exclude_Vx: \n"
        "          Include_Vx: \n"
        "               Admin: \n"
        "      Max_processors: -1\n"
        "             Maxjobs: -1\n"
        "Resource_requirement: \n"
        "   Node Resource Req: \n"
        "       Class_comment: \n"
        "      Class_ckpt_dir: \n"
        "          Ckpt_limit: undefined, undefined\n"
        "    Wall_clock_limit: undefined, undefined\n"
        "Def_wall_clock_limit: undefined, undefined\n"
        "       Job_cpu_limit: undefined, undefined\n"
        "           Cpu_limit: undefined, undefined\n"
        "          Data_limit: undefined, undefined\n"
        "            As_limit: undefined, undefined\n"
        "         Nproc_limit: undefined, undefined\n"
        "       Memlock_limit: undefined, undefined\n"
        "         Locks_limit: undefined, undefined\n"
        "        Nofile_limit: undefined, undefined\n"
        "          Core_limit: undefined, undefined\n"
        "          File_limit: undefined, undefined\n"
        "         Stack_limit: undefined, undefined\n"
        "           Rss_limit: undefined, undefined\n"
        "                Nice: 0\n"
        "          Free_slots: 3\n"
        "       Maximum_slots: 3\n"
        "     Max_total_tasks: -1\n"
        " Max_proto_instances: -1\n"
        "       Preempt_class: \n"
        "         Start_class: \n";
    // The long listing of everything is the two blocks joined directly, in stanza order and with
    // no separator. Selecting a class must give its block unchanged, with -c or with a bare name.
    const std::vector<Case> cases = {
        {{}, 0, table},
        {{"-l"}, 0, small_long + large_long},
        {{"-l", "-c", "large"}, 0, large_long},
        {{"-l", "small"}, 0, small_long},
    };
    // The daemon's update is already in the log, but the comparisons below run once each without
    // retrying, so the listing has to show the classes first.
    c.run_until(QW_CLASS_PATH, {}, "\nsmall ");
    for (const Case& k : cases) {
        const CommandResult r = c.run(QW_CLASS_PATH, k.args);
        EXPECT_EQ(r.code, k.code) << r.err;
        EXPECT_EQ(r.out, k.out) << (k.args.empty() ? "" : k.args[0]);
    }
}

// qwq -s on a backfill cluster of one node whose memory one running step
// mostly holds: the next step that needs as much is the top dog, with the
// time it was considered and its estimated start; the one after it waits
// behind it; a step over its user's queued limit is not queued, and says
// which limit holds it.
TEST(QueryListingsProcess, SchedulingAnalysisCarriesTheSchedulersReasons) {
    ASSERT_EQ(::access(QW_STARTD_PATH, X_OK), 0) << QW_STARTD_PATH;
    const std::string host = host_name();
    // Four starters and four slots of small leave room for more steps, so memory is the one thing
    // that keeps the second big step from starting. The wall clock limit bounds how long the
    // running step can last, which a backfill scheduler needs to estimate when the next one can
    // start. The limit of one queued step for bob is for the last job.
    const std::string admin = "localhost: type = machine\n"
                              "No_Group: type = group\n"
                              "alice: type = user\n"
                              "bob: type = user\n"
                              "\tmax_steps_queued = 1\n"
                              "small: type = class\n"
                              "\twall_clock_limit = 600\n" +
                              host + ": type = machine\n\tmax_starters = 4\n\tclass = small(4)\n"
                                     "\tresources = ConsumableMemory(1024)\n";
    // With a single top dog allowed, localhost.2.0 takes the place and localhost.3.0 has to be
    // told that it cannot have one. Memory must be named in SCHEDULE_BY_RESOURCES, or it would not
    // hold any step back.
    QueryCluster c(admin,
                   "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 1\nSCHEDULE_BY_RESOURCES = ConsumableMemory\n"
                   "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\n",
                   options("qw_queries_analysis", true));
    const std::string listed = "STARTD update for \"" + host + "\"";
    ASSERT_NE(c.wait_log(listed, 1, 60000).find(listed), std::string::npos) << c.log();
    ASSERT_EQ(c.peer->update(23, 0, 140), 1);

    // Two such steps would need 1600 MB, so one at a time fits on the machine. The shift turns
    // megabytes into bytes: 800 << 20 is 838860800.
    auto big = [](const std::string& id) {
        SchedPeer::StepSpec s = qwtest::peer_step(id);
        // 800 MB of the machine's 1024, in bytes as a step asks.
        s.resources = {{"ConsumableMemory", int64_t(800) << 20}};
        return s;
    };
    // This step has to be running before the others are sent. If all were queued together, which
    // of them got the memory and which became the top dog would no longer be fixed.
    ASSERT_EQ(c.peer->send_jobs({job("localhost.1", {big("localhost.1.0")}, "alice")}), 1) << c.log();
    ASSERT_TRUE(c.peer->wait_order("order 3 localhost.1.0", 1, 60000)) << c.log();
    ASSERT_EQ(c.peer->report(9, "localhost.1.0", c.peer->dispatch_time("localhost.1.0")), 1) << c.log();
    // The two steps of bob ask for no 800 MB. What matters is their number: the first uses up his
    // queued limit of 1, so localhost.4.1 is the one left out.
    ASSERT_EQ(c.peer->send_jobs({job("localhost.2", {big("localhost.2.0")}, "alice"),
                                 job("localhost.3", {big("localhost.3.0")}, "alice"),
                                 job("localhost.4", {qwtest::peer_step("localhost.4.0"), qwtest::peer_step("localhost.4.1")},
                                     "bob")}),
              1)
        << c.log();

    // The top dog, once a backfill cycle has considered it.
    CommandResult r = c.run_until(QW_QWQ_PATH, {"-s", "localhost.2.0"}, "This step is a top-dog.");
    EXPECT_EQ(r.code, 0) << r.err;
    // Only the labels of the two times are checked, because the times themselves change from run
    // to run.
    for (const char* piece : {"\n===== EVALUATIONS FOR JOB STEP localhost.2.0 =====\n\n",
                              "Step state                       : Idle\n", "Considered for scheduling at     : ",
                              "Top dog estimated start time     : ",
                              "does not have enough consumable resources"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    EXPECT_EQ(r.out.find("This step is waiting to be scheduled."), std::string::npos) << r.out;

    // Behind the top dog: no estimate of its own.
    r = c.run_until(QW_QWQ_PATH, {"-s", "localhost.3.0"}, "can not become a top-dog");
    EXPECT_NE(r.out.find("Considered for scheduling at     : "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Top dog estimated start time"), std::string::npos) << r.out;

    // Over the user's queued limit.
    r = c.run_until(QW_QWQ_PATH, {"-s", "localhost.4.1"}, "Not Queued");
    EXPECT_NE(r.out.find("Step state                       : Not Queued\n"
                         "User = bob has reached the maximum number of job steps allowed in the queue.\n"),
              std::string::npos)
        << r.out;

    // Every named step in one run, each under its own banner.
    r = c.run(QW_QWQ_PATH, {"-s", "localhost.2.0", "localhost.3.0", "localhost.4.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(count_of(r.out, "===== EVALUATIONS FOR JOB STEP"), 3) << r.out;
    // A central manager that cannot be reached.
    r = qwtest::run_command(QW_QWQ_PATH, {"-s", "localhost.2.0"}, c.unreachable_config(), c.tree().path("out"));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2512-301"), std::string::npos) << r.out;
}
