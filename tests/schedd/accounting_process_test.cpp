// The accounting road on the real daemons: jobs of two users in two classes
// run, the scheduling daemon writes their history records, and qwsummary's
// reports add up to what the nodes reported; the history survives kill -9
// of the scheduling daemon while jobs end; and the accounting commands'
// answers to bad input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "RoadCluster.h"
#include "acct/History.h"

namespace {

using qwtest::CommandResult;
using qwtest::Road;
using qwtest::run_command;
using qwtest::this_host;

// The words after name in the table titled title ("(none)" when absent).
std::string row(const std::string& text, const std::string& title, const std::string& name) {
    // The newlines on both sides make the title match as a whole line, so a longer title that
    // contains it is not taken. The offset used below, the title's length plus 2, skips both
    // newlines and lands on the table's first line.
    const std::size_t t = text.find("\n" + title + "\n");
    if (t == std::string::npos) return "(no table)";
    std::istringstream in(text.substr(t + title.size() + 2));
    std::string line;
    // A table ends at its first empty line, so a name found in a later table is not returned by
    // mistake.
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream words(line);
        std::string first, rest, w;
        words >> first;
        // Only the first word is compared. The others are joined with single spaces, so column
        // padding does not matter: "alice   4    4  0.31" gives "4 4 0.31" for alice.
        if (first != name) continue;
        while (words >> w) rest += (rest.empty() ? "" : " ") + w;
        return rest;
    }
    return "(none)";
}

// Every row of a table but its total: name -> words.
std::map<std::string, std::string> rows(const std::string& text, const std::string& title) {
    std::map<std::string, std::string> out;
    const std::size_t t = text.find("\n" + title + "\n");
    if (t == std::string::npos) return out;
    std::istringstream in(text.substr(t + title.size() + 2));
    std::string line;
    // Without this the heading would be stored as a row and spoil the tests that count rows.
    std::getline(in, line);  // the heading
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream words(line);
        std::string first, rest, w;
        words >> first;
        while (words >> w) rest += (rest.empty() ? "" : " ") + w;
        // The total is left out so that callers can add up or count the rows without counting the
        // jobs twice. If a name occurs twice, its last row wins.
        if (first != "TOTAL") out[first] = rest;
    }
    return out;
}

// The CPU seconds the nodes reported for a step ("JOB_USAGE: ... job user
// <u> s, system <s> s"), summed over its machines.
double reported_cpu(const std::string& log, const std::string& step) {
    double sum = 0;
    // The " on " after the step closes its number, so a search for step 1 does not also take step
    // 10.
    const std::string head = "JOB_USAGE: Step " + step + " on ";
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const std::size_t u = log.find(": job user ", at);
        double user = 0, sys = 0;
        // Both numbers must convert or the report is passed over. ": job user 0.25 s, system 0.05
        // s" adds 0.30 to the sum.
        if (u == std::string::npos || std::sscanf(log.c_str() + u, ": job user %lf s, system %lf s", &user, &sys) != 2)
            continue;
        sum += user + sys;
    }
    return sum;
}

// The CPU is the third word of a row: "4 4 0.31" gives 0.31. A missing row, "(none)", has no third
// word and gives 0, so a comparison with a positive time then fails.
double words_cpu(const std::string& words) {
    std::istringstream in(words);
    std::string jobs, steps, cpu;
    in >> jobs >> steps >> cpu;
    return std::atof(cpu.c_str());
}

// Ids come back in file order with duplicates kept, which lets a test notice a job recorded twice.
// The error text is dropped; what the reader counted is left in scan.
std::vector<std::string> history_ids(const std::string& path, qwacct::HistoryScan& scan) {
    std::vector<std::string> ids;
    std::string error;
    qwacct::read_history_file(path, [&](const qwacct::JobHistory& j) { ids.push_back(j.id); }, scan, error);
    return ids;
}

}  // namespace

// Jobs of two users in two classes: the user, class and day tables count
// exactly the jobs that ran and their CPU as the nodes reported it; the
// long form tells each step's exit status and how it ended.
TEST(AccountingProcess, TwoUsersInTwoClassesAddUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user's jobs need root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Road::Options o;
    o.second_class = "large";
    Road road(o);
    // The second user reaches the daemon's socket and its own directory.
    ::chmod(road.tree().dir().c_str(), 0755);
    ::chmod(road.tree().path("comm").c_str(), 0755);
    ::chmod(road.tree().path("work").c_str(), 0777);
    // The loop is there to use CPU time the nodes can report. The script exits with its first
    // argument, or with 0 when it has none, so one file serves both the succeeding and the failing
    // jobs.
    const std::string busy = road.tree().write("work/busy.sh",
                                               "#!/bin/sh\ni=0\nwhile [ $i -lt 60000 ]; do i=$((i+1)); done\n"
                                               "exit ${1:-0}\n");
    ::chmod(busy.c_str(), 0755);
    auto job_text = [&](const char* job_class, const char* status, const char* extra = "") {
        return std::string(extra) + "# @ executable = " + busy + "\n# @ arguments = " + status +
               "\n# @ initialdir = " + road.tree().path("work") + "\n# @ class = " + job_class + "\n# @ queue\n";
    };
    std::map<std::string, std::string> owner;  // job id -> user
    // Looked up instead of written as "root", because the account with uid 0 may bear another name
    // and the reports are searched by name.
    const std::string root_user = ::getpwuid(0)->pw_name;
    owner[road.submit("a.cmd", job_text("small", "0"))] = root_user;
    // Exit status 3 is still a normal end: the long form below must show exit:3 together with
    // "completed".
    const std::string failed = road.submit("b.cmd", job_text("small", "3"));
    owner[failed] = root_user;
    owner[road.submit("c.cmd", job_text("large", "0"))] = root_user;
    // The soft limit's SIGXCPU is ignored: the step runs until the hard
    // limit ends it.
    const std::string stubborn =
        road.tree().write("work/stubborn.sh", "#!/bin/sh\ntrap '' XCPU\nsleep 300\n");
    ::chmod(stubborn.c_str(), 0755);
    // An ignored signal stays ignored across exec, so the sleep ignores SIGXCPU as well as the
    // shell. Its 300 seconds far exceed the limit of 2, so the step cannot finish by itself and
    // must be ended by the limit.
    const std::string limited = road.submit(
        "d.cmd", "# @ wall_clock_limit = 2\n# @ executable = " + stubborn + "\n# @ initialdir = " +
                     road.tree().path("work") + "\n# @ class = large\n# @ queue\n");
    owner[limited] = root_user;
    // These two go through the submit command, run under nobody's uid, so that the jobs belong to
    // the second user. The job files are made readable for that user first.
    for (const char* c : {"small", "large"}) {
        const std::string file = road.tree().write(std::string("work/nobody_") + c + ".cmd", job_text(c, "0"));
        ::chmod(file.c_str(), 0644);
        const CommandResult r = run_command(QW_SUBMIT_PATH, {file}, road.tree().path("Qwrt_config"),
                                            road.tree().path("work"), static_cast<int>(nobody->pw_uid));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const std::size_t q = r.out.find('"');
        ASSERT_NE(q, std::string::npos) << r.out;
        // The job id stands between the first two quotes of the answer. With quotes at 10 and 14,
        // this takes the 3 characters from 11 on.
        owner[r.out.substr(q + 1, r.out.find('"', q + 1) - q - 1)] = "nobody";
    }
    // The map is keyed by job id, so two jobs given the same id would leave fewer than 6 entries.
    ASSERT_EQ(owner.size(), 6u);
    // All six jobs must have left the queue before the history is read. The returned log text also
    // supplies the nodes' CPU reports below.
    const std::string log = road.wait_schedd("has left the queue (", 6);

    const std::string history = road.tree().path("spool/history");
    const CommandResult sum =
        run_command(QW_SUMMARY_PATH, {"-r", "numeric", "-r", "resource", "-d", "user", "-d", "class", "-d", "day",
                                      history},
                    road.tree().path("Qwrt_config"), road.tree().path("work"));
    ASSERT_EQ(sum.code, 0) << sum.out << sum.err;
    EXPECT_EQ(sum.err, "");
    std::map<std::string, double> cpu;
    // Each job file has a single queue statement, so the job's only step is number 0.
    for (const auto& j : owner) cpu[j.second] += reported_cpu(log, j.first + ".0");
    // Without this the comparisons below could pass with zero on both sides, if no usage report
    // had been found in the log.
    EXPECT_GT(cpu[root_user], 0.0) << log;
    // The counts are jobs, then steps. Root submitted four and nobody two. Class small got a.cmd,
    // b.cmd and one of nobody's; large got c.cmd, d.cmd and the other. A cpu of -1 means that the
    // row's CPU is not compared by itself.
    struct {
        std::string title, name, counts;
        double cpu;
    } want[] = {
        {"Resource Use by User", root_user, "4 4", cpu[root_user]},
        {"Resource Use by User", "nobody", "2 2", cpu["nobody"]},
        {"Resource Use by User", "TOTAL", "6 6", cpu[root_user] + cpu["nobody"]},
        {"Resource Use by Class", "small", "3 3", -1},
        {"Resource Use by Class", "large", "3 3", -1},
    };
    for (const auto& w : want) {
        const std::string r = row(sum.out, w.title, w.name);
        // Only the leading counts are compared here. For "4 4" these are the row's first three
        // characters, and the CPU that follows has its own check.
        EXPECT_EQ(r.substr(0, w.counts.size()), w.counts) << w.title << " " << w.name << "\n" << sum.out;
        // The nodes report microseconds, the record keeps microseconds.
        if (w.cpu >= 0) {
            // The allowance is 5.1 microseconds for each of the six jobs, 30.6 in all, to cover
            // rounding in the sums.
            EXPECT_NEAR(words_cpu(r), w.cpu, 0.0000051 * 6) << w.name << "\n" << sum.out;
        }
    }
    // The log is added up by user, not by class, so the two classes are checked together: their
    // sum must equal that of the two users.
    const double classes = words_cpu(row(sum.out, "Resource Use by Class", "small")) +
                           words_cpu(row(sum.out, "Resource Use by Class", "large"));
    EXPECT_NEAR(classes, cpu[root_user] + cpu["nobody"], 0.0000051 * 6);
    // The jobs may end on both sides of midnight and fill two rows, so the days are added up. atoi
    // stops at the first space and so reads the job count alone.
    int day_jobs = 0;
    for (const auto& d : rows(sum.out, "Resource Use by Day")) day_jobs += std::atoi(d.second.c_str());
    EXPECT_EQ(day_jobs, 6) << sum.out;

    // How each step ended, in the long form.
    struct {
        std::string job, lines;
    } ends[] = {
        {failed, "     Exit Status: exit:3\n"},
        {failed, "       Ended How: completed\n"},
        {limited, "       Ended How: limit\n"},
        {limited, "           State: Removed\n"},
    };
    for (const auto& e : ends) {
        const CommandResult l = run_command(QW_SUMMARY_PATH, {"-l", "-x", "-j", e.job, history},
                                            road.tree().path("Qwrt_config"), road.tree().path("work"));
        EXPECT_EQ(l.code, 0) << l.err;
        // The space after the id keeps a job such as h.1 from being satisfied by the heading of
        // h.10.
        EXPECT_NE(l.out.find("==================== Job " + e.job + " "), std::string::npos) << l.out;
        // The expected text runs to the end of its line, so "exit:3" cannot match a longer status
        // such as exit:31.
        EXPECT_NE(l.out.find(e.lines), std::string::npos) << e.job << ":\n" << l.out;
        EXPECT_NE(l.out.find("         Machine: " + this_host() + " ("), std::string::npos) << l.out;
    }
}

// A scheduling daemon killed with SIGKILL while jobs end leaves a history
// that qwsummary reads whole: every ended job once, nothing damaged.
TEST(AccountingProcess, KillNineWhileJobsEndLeavesAWholeHistory) {
    Road road;
    constexpr int kJobs = 24;
    std::set<std::string> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.insert(road.submit("t.cmd", road.plain_job("/bin/true")));
    // The ids are in a set, so this also shows that the 24 submissions got 24 different ids.
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
    const std::string history = road.tree().path("spool/history");
    // Killed twice, each time while the later jobs are still ending.
    for (int kill = 1; kill <= 2; ++kill) {
        // The first kill waits for 4 departures and the second for 8, well short of the 24 jobs,
        // so there is still work to lose when the daemon dies.
        road.wait_schedd("has left the queue (", kill * 4);
        road.restart_schedd();
    }
    qwacct::HistoryScan scan;
    // The history is read again and again while the remaining jobs end. The test is "at least", so
    // a job recorded twice ends the wait and is reported by the exact checks below instead of
    // running into the timeout.
    EXPECT_TRUE(qwtest::poll_until(
        [&] {
            scan = qwacct::HistoryScan();
            return history_ids(history, scan).size() >= static_cast<std::size_t>(kJobs);
        },
        120000, 50))
        << road.tree().read("spool/history");
    // A fresh scan, so that the damage count checked below comes from this one reading.
    scan = qwacct::HistoryScan();
    const std::vector<std::string> ids = history_ids(history, scan);
    // Comparing the sets finds a lost or unknown job but hides a repeated one; the size check on
    // the next line finds that.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), jobs);
    EXPECT_EQ(ids.size(), jobs.size()) << "each job once";
    EXPECT_EQ(scan.damaged, 0);
    const CommandResult sum = run_command(QW_SUMMARY_PATH, {"-d", "jobid", history}, road.tree().path("Qwrt_config"),
                                          road.tree().path("work"));
    EXPECT_EQ(sum.code, 0) << sum.err;
    EXPECT_EQ(sum.err, "");
    const std::string counts = std::to_string(kJobs) + " " + std::to_string(kJobs) + " ";
    // rfind with position 0 can match only at the start, so this asks whether the row begins with
    // "24 24 ". The closing space keeps a longer number such as 240 from passing.
    EXPECT_EQ(row(sum.out, "Resource Use by JobID", "TOTAL").rfind(counts, 0), 0u) << sum.out;
    // One row for each job, since rows() leaves the total out.
    EXPECT_EQ(rows(sum.out, "Resource Use by JobID").size(), static_cast<std::size_t>(kJobs));
}

// qwsummary's answers to bad files and bad options, with their messages
// and exit codes.
TEST(AccountingCommands, QwsummaryRefusesBadInput) {
    qwtest::ScratchTree tree("qw_summary_bad", {"work"});
    qwacct::JobHistory j;
    j.id = "h.1";
    j.owner = "alice";
    j.state = "Completed";
    j.steps.resize(1);
    // Built by the program's own formatter, so the good line, and the torn and damaged ones cut
    // from it, follow the format that the reader expects.
    const std::string good = qwacct::format_history_line(j);
    // The damaged file puts one broken line between two good ones: it must be skipped and counted
    // while the report still succeeds. The binary text needs its explicit length of 15, or the
    // string would end at the first zero byte. Its literal is split after \x7f because the E that
    // follows would be read as another hex digit.
    const std::string files[][2] = {
        {"empty", ""},
        {"torn", good.substr(0, good.size() / 2)},
        {"old", "h.3 alice 1001 1767000000 1767000100 cpu=0.000000+0.000000 events=- Completed\n"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0junk\n", 15)},
        {"damaged", good + good.substr(0, 20) + "x\n" + good},
        {"good", good},
    };
    // No file called "none" is written, and the case for a missing file depends on that.
    for (const auto& f : files) tree.write("work/" + std::string(f[0]), f[1]);
    // A FIFO no one writes to: refused at once, not waited on.
    ASSERT_EQ(::mkfifo(tree.path("work/fifo").c_str(), 0600), 0);
    const std::string usage = "qwsummary: Usage: qwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to";
    // The code must match exactly, while the two texts need only occur somewhere in their streams.
    // February 30 has the form of a date but does not exist, so it gets the conversion message,
    // whereas "sometime" is turned down as no date at all and brings the usage text.
    struct {
        std::vector<std::string> args;
        int code;
        const char* out;  // in standard output
        const char* err;  // in standard error
    } cases[] = {
        {{"work/empty"}, 1, "", "is empty"},
        {{"work/torn"}, 1, "", "is not a history file"},
        {{"work/old"}, 1, "", "written by another version"},
        {{"work/binary"}, 1, "", "is not a history file"},
        {{"work/none"}, 1, "", "No such file or directory"},
        {{"work/fifo"}, 1, "", "is not a history file"},
        {{"work/good", "work/empty"}, 1, "", "is empty"},
        {{"work/damaged"}, 0, "TOTAL", "1 damaged record(s) skipped"},
        {{"-r", "fast", "work/good"}, 1, "2512-311 fast is not a valid option for the -r flag", ""},
        {{"-d", "hour", "work/good"}, 1, "2512-318 hour is not a valid option for the -d flag", ""},
        {{"-s", "02/30/2010", "work/good"}, 1, "2512-125 Unable to convert \"date = 20100230000000\"", ""},
        {{"-s", "sometime", "work/good"}, 1, usage.c_str(), "\"sometime\" is not a date"},
        {{"-e", "01/01/2010", "to"}, 1, "2512-312 Missing date for -s or -e flag", ""},
        {{"-s", "02/01/2010", "to", "01/01/2010", "work/good"}, 1, "2512-313 The date range specified is not valid",
         ""},
        {{"-s", "01/01/2010", "to", "01/01/2010", "work/good"}, 0, "No job records were selected.", ""},
        {{"-s", "all", "to", "all", "work/good"}, 0, "Resource Use by User", ""},
        {{"-Z", "work/good"}, 1, usage.c_str(), "invalid option"},
        {{"work/good", "-?x"}, 0, usage.c_str(), ""},
        {{"-H"}, 0, "  -d section\n", ""},
        {{"-v"}, 0, "qwsummary        1.0.0.0", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Only names under work/ become full paths; options and dates such as 01/01/2010 pass
        // unchanged. The change is made on a copy, so failure messages show the short form from
        // the table.
        for (std::string& a : args)
            if (a.rfind("work/", 0) == 0) a = tree.path(a);
        // none.cfg is never created, so these answers must not depend on a readable configuration
        // file.
        const CommandResult r = run_command(QW_SUMMARY_PATH, args, tree.path("none.cfg"), tree.dir());
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    }
}

// The third argument is the account asked for and those after it are the accounts to choose from.
// 100 is found among 7, 8 and 100, which gives 0, but not among 7 and 8, which gives 255. Case
// counts, so acct does not match ACCT, and an account with no list after it is refused.
TEST(AccountingCommands, QwacctvalAnswersByItsExitCode) {
    qwtest::ScratchTree tree("qw_acctval", {"work"});
    struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"u", "g", "100", "100"}, 0},
        {{"u", "g", "100", "7", "8", "100"}, 0},
        {{"u", "g", "100", "7", "8"}, 255},
        {{"u", "g", "acct", "ACCT"}, 255},
        {{"u", "g", "100"}, 255},
        {{}, 255},
        {{"u", "-v"}, 0},
    };
    for (const auto& c : cases) {
        const CommandResult r = run_command(QW_ACCTVAL_PATH, c.args, tree.path("none.cfg"), tree.dir());
        EXPECT_EQ(r.code, c.code) << c.args.size();
        // Among the cases that exit with 0, only the one with -v has two arguments, so this
        // condition picks out the version output.
        if (c.code == 0 && c.args.size() == 2) {
            EXPECT_EQ(r.out.rfind("qwacctval", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

// qwacctmrg moves each scheduling daemon's history into one merged file,
// asking the machines in the order given and going on past one that cannot
// be reached; what it took leaves the daemon's file, jobs that end later
// are kept there.
TEST(AccountingProcess, QwacctmrgMergesTheHistoryFiles) {
    Road::Options o;
    // The merge command is reserved for the administrator. Naming root here lets the test's own
    // calls through, while the same call made as nobody is refused below.
    o.config_extra = "QWRT_ADMIN = root\n";
    Road road(o);
    if (::geteuid() != 0) GTEST_SKIP() << "the test's administrator is root";
    const std::string global = road.tree().path("work/global");
    ::mkdir(global.c_str(), 0755);
    std::set<std::string> jobs;
    for (int i = 0; i < 3; ++i) jobs.insert(road.submit("t.cmd", road.plain_job("/bin/true")));
    road.wait_schedd("has left the queue (", 3);
    const std::string config = road.tree().path("Qwrt_config");
    // Read before the merge because the command reports the number of bytes moved. All three jobs
    // have left the queue, so their records are what this size is made of.
    const std::string history = road.tree().read("spool/history");
    ASSERT_FALSE(history.empty());
    auto merge = [&](std::vector<std::string> args, int uid = -1) {
        return run_command(QW_ACCTMRG_PATH, args, config, road.tree().path("work"), uid);
    };
    // The host that cannot be reached comes first, so the transfer line after its error shows that
    // the command went on. The exit code is still 0.
    const CommandResult first = merge({"-h", "127.0.0.9", this_host(), "-d", global});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(first.out, "qwacctmrg: 2512-021 Cannot connect to Qwrt_schedd on host 127.0.0.9.\n"
                         "qwacctmrg: History transferred successfully from " +
                             this_host() + " (" + std::to_string(history.size()) + " bytes)\n");
    EXPECT_EQ(road.tree().read("spool/history"), "") << "the records left the daemon's file";
    // The merged file is a history file qwsummary reads.
    std::vector<std::string> merged;
    DIR* d = ::opendir(global.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "globalhist.", 11) == 0) merged.push_back(global + "/" + e->d_name);
    ::closedir(d);
    // One reachable host with one history must give exactly one merged file.
    ASSERT_EQ(merged.size(), 1u);
    // The path is the directory, a slash, the 11 characters of "globalhist." and a suffix of 12
    // more.
    EXPECT_EQ(merged[0].size(), global.size() + 1 + 11 + 12) << merged[0];
    qwacct::HistoryScan scan;
    const std::vector<std::string> ids = history_ids(merged[0], scan);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), jobs);
    const CommandResult sum = run_command(QW_SUMMARY_PATH, {merged[0]}, config, road.tree().path("work"));
    EXPECT_EQ(row(sum.out, "Resource Use by User", "TOTAL").rfind("3 3 ", 0), 0u) << sum.out << sum.err;

    // The order matters, as these run after the merge above on the same daemon: its history has
    // been emptied, so the first case reports a length of 0, and the -R case after it finds no
    // file. Here the whole output is compared, not a part of it.
    struct {
        std::vector<std::string> args;
        int uid;
        int code;
        std::string out;
    } cases[] = {
        {{"-h", this_host(), "-d", global}, -1, 0,
         "qwacctmrg: History file has a length of 0 on host " + this_host() + ".\n"},
        {{"-R", "-h", this_host(), "-d", global}, -1, 0,
         "qwacctmrg: No history file is available on host " + this_host() + ".\n"},
        {{"-h", this_host()}, -1, 1,
         "qwacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
         "directory.\n"},
        {{"-d", global, "stray"}, -1, 1, "qwacctmrg: Usage: qwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"},
        {{"-x"}, -1, 1, "qwacctmrg: Usage: qwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"},
        {{"-d", global, "-?"}, -1, 0, "qwacctmrg: Usage: qwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"},
        {{"-h", this_host(), "-d", global}, static_cast<int>(::getpwnam("nobody")->pw_uid), 1,
         "qwacctmrg: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n"},
    };
    // Another user reads the configuration.
    ::chmod(road.tree().dir().c_str(), 0755);
    ::chmod(config.c_str(), 0644);
    ::chmod(road.tree().path("Qwrt_admin").c_str(), 0644);
    ::chmod(road.tree().path("work").c_str(), 0777);
    for (const auto& c : cases) {
        const CommandResult r = merge(c.args, c.uid);
        EXPECT_EQ(r.code, c.code) << c.out << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // A job that ends afterwards is in the daemon's file again.
    const std::string later = road.submit("t.cmd", road.plain_job("/bin/true"));
    // The wait is for 4 because the three earlier departures are counted too; waiting for 1 could
    // return before this job has ended.
    road.wait_schedd("has left the queue (", 4);
    scan = qwacct::HistoryScan();
    // Exactly one id is expected, which also shows that the three merged records did not come back
    // into the daemon's file.
    EXPECT_EQ(history_ids(road.tree().path("spool/history"), scan), std::vector<std::string>{later});
}
