// qwsubmit run as a user runs it, against the real scheduling daemon: the
// job is acknowledged with the identifier the daemon gave it, a bad job
// command file is refused with its line named, and the option scan's
// usage, version and exit codes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../schedd/ScheddProcess.h"

namespace {

using qwtest::CommandResult;
using qwtest::count_of;
using qwtest::ScheddCluster;
using qwtest::this_host;

const char* const kOneStep = "#!/bin/sh\n# @ step_name = only\n# @ queue\necho hello\n";
const char* const kTwoSteps = "# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n";
const char* const kBad = "#!/bin/sh\n# @ node = many\n# @ queue\n";

class Submitter {
public:
    explicit Submitter(const std::string& name, bool cm = false, const std::string& config_extra = "",
                       const std::string& admin_extra = "")
        : c_(with_extra(qwtest::schedd_options(name, cm), config_extra, admin_extra)) {
        ::mkdir(c_.tree().path("out").c_str(), 0700);
        one_ = c_.tree().write("one.cmd", kOneStep);
        two_ = c_.tree().write("two.cmd", kTwoSteps);
        bad_ = c_.tree().write("bad.cmd", kBad);
    }
    CommandResult run(const std::vector<std::string>& args, const std::string& stdin_path = "",
                      const char* program = QW_SUBMIT_PATH) {
        return qwtest::run_command(program, args, c_.tree().path("Qwrt_config"), c_.tree().path("out"), -1, 60000,
                                   stdin_path);
    }
    // The copies of standard input left in the command's temporary directory.
    int leftover_copies() const {
        int n = 0;
        if (DIR* d = ::opendir(c_.tree().path("out").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("qwsubmit.stdin.", 0) == 0) ++n;
            ::closedir(d);
        }
        return n;
    }
    std::string id(int n) const { return this_host() + "." + std::to_string(n); }
    ScheddCluster& cluster() { return c_; }
    std::string one_, two_, bad_;

private:
    static ScheddCluster::Options with_extra(ScheddCluster::Options o, const std::string& extra,
                                             const std::string& admin_extra) {
        o.config_extra += extra;
        o.admin_extra += admin_extra;
        return o;
    }
    ScheddCluster c_;
};

}  // namespace

// Jobs handed over from a file and from standard input are acknowledged with
// the daemon's identifier; the step count shows when there is more than one.
TEST(QwsubmitProcess, JobsAreSubmittedAndAcknowledged) {
    // A cluster of a multicluster, so that -X names clusters; the jobs
    // below that name this one, first, stay here.
    Submitter s("qw_qwsubmit_ok", false, "CLUSTER_NAME = east\nMULTICLUSTER_LIST = west@localhost:9\n");
    CommandResult r = s.run({s.one_});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(1) + "\" has been submitted.\n");
    EXPECT_EQ(r.err, "");

    // Of two file names the last counts.
    r = s.run({"/nonexistent/first.cmd", s.two_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(2) + "\" with 2 job steps has been submitted.\n");

    // A file name before a lone "-": standard input is the job, the file is
    // not read; the copy is named and removed afterwards.
    r = s.run({"/nonexistent/ignored.cmd", "-"}, s.two_);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string copy_line = "qwsubmit: Stdin job command file written to \"" + s.cluster().tree().path("out") +
                                  "/qwsubmit.stdin.";
    EXPECT_EQ(r.err.rfind(copy_line, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(3) + "\" with 2 job steps has been submitted.\n");
    EXPECT_EQ(s.leftover_copies(), 0);

    // Quiet: neither the copy's name nor the success line.
    r = s.run({"-q", "-"}, s.one_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(s.leftover_copies(), 0);

    // Cluster names before the file; the file after them is submitted.
    r = s.run({"-X", "east", "west", s.one_});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(5) + "\" has been submitted.\n");
    r = s.run({"-X", "any", s.one_});
    EXPECT_EQ(r.code, 0) << r.err;
    // One cluster and a "-" given before -X: standard input is the job.
    r = s.run({"-", "-X", "east"}, s.one_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"" + s.id(7) + "\" has been submitted"), std::string::npos) << r.out;

    EXPECT_EQ(s.cluster().journal_numbers(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
}

// A refused job: the reason names the file and the line on standard error,
// then 2512-051, quiet or not; the exit code is the low byte of -1; nothing
// reaches the queue.
TEST(QwsubmitProcess, BadFilesAreRefusedWithTheirLine) {
    Submitter s("qw_qwsubmit_bad");
    const std::string refused = "qwsubmit: 2512-051 This job has not been submitted to Queuewright.\n";
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args;
        if (quiet) args.push_back("-q");
        args.push_back(s.bad_);
        const CommandResult r = s.run(args);
        EXPECT_EQ(r.code, 255) << quiet;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("qwsubmit: " + s.bad_ + ": line 2: node:", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - refused.size()), refused) << r.err;
    }
    // The same file typed on standard input is named by its copy.
    CommandResult r = s.run({"-"}, s.bad_);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find(": line 2: node:"), std::string::npos) << r.err;
    EXPECT_EQ(s.leftover_copies(), 0);

    r = s.run({"/nonexistent/job.cmd"});
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("/nonexistent/job.cmd"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos);

    // A daemon that is not running is named as the reason.
    s.cluster().kill_schedd();
    r = s.run({s.one_});
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find("cannot reach the scheduling daemon"), std::string::npos) << r.err;
    EXPECT_TRUE(s.cluster().journal_numbers().empty());
}

// A large administration file with a machine stanza the reader refuses a
// value of: qwsubmit, which needs no machine, submits without a word of it,
// while the scheduling daemon still logs the refused value.  A syntax error
// in a machine stanza still refuses the submission, naming the file and the
// line, as every program refuses such a file.
TEST(QwsubmitProcess, AMalformedMachineStanzaOfALargeAdministrationFile) {
    std::string machines;
    for (int i = 0; i < 300; ++i)
        machines += "node" + std::to_string(i) + ": type = machine\n  max_starters = 2\n  feature = f" +
                    std::to_string(i % 7) + "\n";
    // Lines 1-2 are the cluster's own machine and group.
    const int bad_line = 3 + 3 * 300 + 1;
    const std::string admin = machines + "odd: type = machine\n  max_starters = many\n";
    Submitter s("qw_qwsubmit_admin", false, "", admin);
    const std::string file = s.cluster().tree().path("Qwrt_admin");
    const std::string refused_value = file + ", line " + std::to_string(bad_line) +
                                      ": the value \"many\" of max_starters in machine stanza \"odd\" is not valid";
    // Read before the daemon listens: its log, or its standard error before the log is open.
    const std::string daemon_said = s.cluster().log() + s.cluster().tree().read("schedd.stderr.1");
    EXPECT_NE(daemon_said.find(refused_value), std::string::npos) << daemon_said;

    CommandResult r = s.run({s.one_});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(1) + "\" has been submitted.\n");
    EXPECT_EQ(r.err, "");

    const std::string stanzas = qwtest::read_file(file);
    std::ofstream(file) << stanzas << "odd2: type = machine\n  words\n";
    r = s.run({s.one_});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(file + ", line " + std::to_string(bad_line + 2) + ": syntax error: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qwsubmit: cannot read the configuration file"), std::string::npos) << r.err;
    EXPECT_EQ(s.cluster().journal_numbers().size(), 1u) << "only the first job is queued";
}

// -P prints the job's records on standard output before the success line,
// with -q too; a two-step job shows two step records.
TEST(QwsubmitProcess, DumpOfTheSubmittedJob) {
    Submitter s("qw_qwsubmit_dump");
    CommandResult r = s.run({"-P", s.two_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("---------- print_job        ----------\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Job::number               :1\n"), std::string::npos);
    EXPECT_NE(r.out.find("Job::name()               :" + s.id(1) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Job::scheddHost           :" + this_host() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Job::stepCount            :2\n"), std::string::npos);
    EXPECT_EQ(count_of(r.out, "---------- print_step       ----------\n"), 4);
    EXPECT_EQ(count_of(r.out, "Step::name                :"), 2);
    const std::string success = "qwsubmit: The job \"" + s.id(1) + "\" with 2 job steps has been submitted.\n";
    ASSERT_GT(r.out.size(), success.size());
    EXPECT_EQ(r.out.substr(r.out.size() - success.size()), success);
    EXPECT_LT(r.out.find("---------- print_job        ----------\n", 10), r.out.find(success));

    r = s.run({"-q", "-P", s.one_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "---------- print_job        ----------\n"), 2);
    EXPECT_EQ(r.out.find("has been submitted"), std::string::npos);
}

// The option scan: version, usage texts and the words it refuses.  None of
// these reaches the daemon.
TEST(QwsubmitProcess, OptionsUsageAndExitCodes) {
    Submitter s("qw_qwsubmit_opts");
    const std::string usage = "qwsubmit: Usage: qwsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // all of standard error ("": none)
        std::string out;  // the start of standard output
    };
    const std::vector<std::string> ten(10, s.one_);
    const std::vector<Case> cases = {
        {{"-v"}, 0, "", "qwsubmit         1.0.0.0  qw1000  2026/12/27  Linux  170\n"},
        {{s.one_, "-verbose"}, 0, "", "qwsubmit         1.0.0.0"},
        {{}, 1, usage, ""},
        {ten, 1, usage, ""},
        {{"-?"}, 0, usage, ""},
        {{"-z", s.one_}, 1, usage, ""},
        {{"-p", "-v", s.one_}, 1, usage, ""},
        {{"-q"}, 1, usage, ""},
        {{s.one_, "-X"}, 1, usage, ""},
        {{s.one_, "-X", "east"}, 1, usage, ""},
        {{"-X", "east", "-z", s.one_}, 1, usage, ""},
    };
    for (const Case& k : cases) {
        std::string words;
        for (const auto& a : k.args) words += " " + a;
        const CommandResult r = s.run(k.args);
        EXPECT_EQ(r.code, k.code) << words << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, k.err) << words;
        EXPECT_EQ(r.out.rfind(k.out, 0), 0u) << words << "\n" << r.out;
    }
    const CommandResult r = s.run({"-H"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err.rfind(usage + "Options:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -X {cluster_list | any}\n"), std::string::npos);
    EXPECT_TRUE(s.cluster().journal_numbers().empty());
}

// With the central manager running, the submitted job's steps reach it
// and qwq lists them under the identifier qwsubmit printed.
TEST(QwsubmitProcess, SubmittedStepsAreListedByQwq) {
    Submitter s("qw_qwsubmit_cm", true);
    const CommandResult r = s.run({s.two_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "qwsubmit: The job \"" + s.id(1) + "\" with 2 job steps has been submitted.\n");
    for (const char* step : {".0", ".1"})
        s.cluster().wait_cm_log("Step " + s.id(1) + step + " added to global_steppath.");
    const CommandResult q = s.run({}, "", QW_QWQ_PATH);
    EXPECT_EQ(q.code, 0) << q.err;
    for (const char* step : {".0 ", ".1 "}) EXPECT_NE(q.out.find("\n" + s.id(1) + step), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("2 job step(s) in queue, 2 waiting"), std::string::npos) << q.out;
}

// Without a central manager the queries say which daemon did not answer and
// fail; qwstatus stops at its cluster query.
TEST(QueriesProcess, WithoutACentralManagerTheyFail) {
    Submitter s("qw_qwsubmit_nocm");
    for (const char* program : {QW_QWQ_PATH, QW_STATUS_PATH}) {
        const CommandResult r = s.run({}, "", program);
        EXPECT_EQ(r.code, 1) << program << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(": 2512-301 An error occurred while receiving data from the Qwrt_negotiator daemon on "
                             "host localhost.\n"),
                  std::string::npos)
            << program << "\n" << r.out;
        EXPECT_EQ(r.out.find("Name "), std::string::npos) << r.out;
    }
}
