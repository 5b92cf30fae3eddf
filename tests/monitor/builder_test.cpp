// The job builder without a display: the setters and their messages, the
// derived expressions, the job command file writer and reader, the files
// it writes checked by the system's own parser, the text checks and the
// temporary submission files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Builder.h"
#include "MonitorConfig.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "submit/JobCommandFile.h"

// Declared by hand because this test installs its own receiver here: SetUp points it at
// capture_line and TearDown sets it back to null.
extern void (*ExternDprintfRoutine)(const char*);

namespace {

// Plain messages and dialogs are appended to this one string in the order they come. Tests clear
// it between cases, so that text from an earlier call cannot satisfy a later search or spoil a
// comparison with the empty string.
std::string captured;
void capture(const std::string& text) { captured += text; }
// The hook is a plain function pointer taking a C string, so it needs this adapter in front of
// capture.
void capture_line(const char* text) { capture(text); }

// Each test starts from one fresh step, with messages and dialogs captured.
class Builder : public ::testing::Test {
protected:
    // The builder keeps its chain, latches, flags, error count and configuration in globals. All
    // of those listed here are put back before each test, because a latch left set by one test
    // would silence a dialog that the next one expects. Tests that loop over cases repeat the
    // resets their cases depend on.
    void SetUp() override {
        builder_reset_chain();
        found_errors = 0;
        builder_clear_latches();
        found_adapter = conv_adapter = conv_fnx_user = 0;
        config_info = ConfigInfo();
        // The scheduler type decides which statements are written: under BACKFILL a parallel step
        // gets its tasks_per_node and network lines, under QW_DEFAULT it does not. The node
        // statement test switches it case by case.
        config_info.scheduler_type = "BACKFILL";
        builder_info = BuilderInfo();
        captured.clear();
        ExternDprintfRoutine = capture_line;
        builder_hooks = BuilderHooks();
        // Dialogs are flattened to "[over help] text", for example "[nodes 199] 2539-089 ...". The
        // bracketed prefix lets a test tell a dialog from a plain message. The dialog kind is
        // dropped, so no test can check it.
        builder_hooks.dialog = [](BuilderDialogKind, const char* over, const std::string& text, int help) {
            capture(std::string("[") + over + " " + std::to_string(help) + "] " + text + "\n");
        };
        char here[4096];
        cwd_ = getcwd(here, sizeof here) ? here : "/";
    }
    // Replacing the hooks also drops the callback that one test installs with a reference to its
    // own local vector, which is gone once the test body returns. The working directory is
    // restored so that relative paths mean the same in the next test.
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        builder_hooks = BuilderHooks();
        if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
    }
    std::string cwd_;
};

// Holds one reference to the parsed job and gives it back on destruction. Pass it by reference: a
// copy would release the same reference a second time. After a failed parse job stays null and
// error holds the text that the assertions print.
struct Parsed {
    Job* job = nullptr;
    std::string error;
    ~Parsed() {
        if (job) job->rel_ref("test");
    }
    // The job must be set, which the caller asserts first. The pointers are borrowed from the job,
    // so they are good only as long as this Parsed lives. An entry is null if a list member is not
    // a Step.
    std::vector<Step*> steps() const {
        std::vector<Step*> out;
        // A null cursor starts the walk at the front of the list; next moves it on and returns
        // null at the end.
        UiLink<JobStep>* cur = nullptr;
        while (JobStep* js = job->steps().list().next(cur)) out.push_back(dynamic_cast<Step*>(js));
        return out;
    }
};

// The text goes to the parser directly, so a file name and an initial directory have to be
// supplied for it. Give it a fresh Parsed each time, since p.job is overwritten without releasing
// what it held.
void parse(const std::string& text, Parsed& p) {
    JobCommandFileOptions o;
    o.file_name = "built.cmd";
    o.initial_dir = "/tmp";
    p.job = parse_job_command_file(text, o, p.error);
}

// The statement lines of a text (those beginning "# @ ").
std::vector<std::string> statements(const std::string& text) {
    // The match is on the exact four characters at the start of the line, so the "#!/bin/ksh"
    // line, blank lines and script lines drop out. getline removes the newline, which is why
    // expected statements are written without one.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, 4, "# @ ") == 0) out.push_back(l);
    return out;
}

// A two-step job: a serial step and a parallel one that depends on it.
void two_step_job() {
    // Everything up to the insertion below goes to the first step, because the setters act on the
    // step that Step_Num selects.
    cmdSetJobName("pair");
    cmdSetExecutable("/bin/echo");
    cmdSetParameters("first step");
    cmdSetStdout("/tmp/pair.out");
    cmdSetClass("small");
    cmdSetStepName("one");
    cmdSetNotification(3);
    cmdSetCheckpoint(0);
    cmdSetRestart(0);
    cmdSetWallClockLimit("00:10:00");
    cmdSetCpuLimit("120");
    cmdSetPriority("40");
    cmdSetReqPart(kReqMemory, "64");
    // Step_Num counts from one, so begin() + Step_Num is the slot just after the current step.
    // With Step_Num 1 the new step lands at index 1, and the increment then makes it the target of
    // the setters that follow.
    Builder_Chain.insert(Builder_Chain.begin() + Step_Num, create_next_proc(*BuilderProcs()));
    ++Step_Num;
    // The new step inherits the serial job type of the first, so it has to be made parallel here.
    // The executable is not inherited and is set again as well.
    cmdSetJobType(1);
    cmdSetExecutable("/bin/true");
    cmdSetStepName("two");
    cmdSetDependency("(one == 0)");
    cmdSetNodeModel(1);
    cmdSetMinNode("1");
    cmdSetMaxNode("2");
    cmdSetTasksPerNode("2");
    cmdSetFileLimit("1mb");
    // The script lines belong to the first step whichever step is current; the read-back test
    // looks for them there too.
    First_Proc()->script_lines = {"echo script"};
    // Leaves the first step current. Setters called after this helper would therefore change step
    // "one", and the read-back test expects the same position after a restore.
    Step_Num = 1;
}

// A stored -1 stands for no priority. An empty value leaves it so without a message. A value over
// 100 is cut to 100 with a message but no error, while text or a negative number adds one to
// found_errors, unless an earlier priority can be kept: with 30 set, "abc" leaves 30 and counts
// nothing.
TEST_F(Builder, PrioritySetterTakesZeroFormsCapsAndRefusesText) {
    struct Case {
        const char* before;  // a priority set first, or null
        const char* value;
        int stored;
        const char* message;  // in the messages, or "" for none
        int errors;
    } cases[] = {
        {nullptr, "0", 0, "", 0},
        {nullptr, "+0", 0, "", 0},
        {nullptr, " 0", 0, "", 0},
        {nullptr, "150", 100, "2539-069 The maximum value for user priority, 100, is used instead of 150\n", 0},
        {nullptr, "abc", -1, "2539-067 User priority, abc, is not valid.  It is ignored.\n", 1},
        {"30", "abc", 30, "2539-068 Previously set user priority value, 30, is used.\n", 0},
        {nullptr, "-5", -1, "2539-067 User priority, -5, is not valid.  It is ignored.\n", 1},
        {nullptr, "", -1, "", 0},
    };
    for (const Case& c : cases) {
        builder_reset_chain();
        found_errors = 0;
        if (c.before) cmdSetPriority(c.before);
        // Output of the preparing call is thrown away here, so that the checks below see just the
        // messages of the call under test.
        captured.clear();
        cmdSetPriority(c.value);
        EXPECT_EQ(BuilderProcs()->user_priority, c.stored) << c.value;
        // An empty expected message is a strict demand that nothing at all was printed. A
        // non-empty one needs only to occur somewhere in the output.
        if (*c.message) {
            EXPECT_NE(captured.find(c.message), std::string::npos) << c.value << ": " << captured;
        } else {
            EXPECT_EQ(captured, "") << c.value;
        }
        EXPECT_EQ(found_errors, c.errors) << c.value;
    }
}

// Zero and negative counts are both refused with one error, but they leave different values: "0"
// stays stored as typed, whereas "-2" leaves the field empty. Choices are lowered before they are
// checked, so "NOT_SHARED" is stored as "not_shared" and "Exclusive" is reported as "exclusive".
TEST_F(Builder, CountAndChoiceSettersReportWhatTheyRefuse) {
    struct Case {
        void (*setter)(const char*);
        const char* value;
        // A pointer to member lets one loop check different fields. The MPI instance and block
        // values sit in the nested network request and not directly in BuilderProc, so their rows
        // leave this null and have only message and error count checked.
        std::string BuilderProc::*field;
        const char* stored;
        const char* message;
        // Not every refusal counts as an error: bad task counts, node usage and instances add one,
        // while a bad bulk transfer or copy environment choice, and blocks in IP mode, just print
        // their message.
        int errors;
    } cases[] = {
        {cmdSetTasksPerNode, "0", &BuilderProc::tasks_per_node, "0",
         "2539-093 Tasks Per Node, 0, is not valid.  It is ignored.\n", 1},
        {cmdSetTasksPerNode, "-2", &BuilderProc::tasks_per_node, "",
         "2539-093 Tasks Per Node, -2, is not valid.  It is ignored.\n", 1},
        {cmdSetTasksPerNode, "4", &BuilderProc::tasks_per_node, "4", "", 0},
        {cmdSetNodeUsage, "Exclusive", &BuilderProc::node_usage, "",
         "2539-097 Node Usage, exclusive, is not valid.  It is ignored.\n", 1},
        {cmdSetNodeUsage, "NOT_SHARED", &BuilderProc::node_usage, "not_shared", "", 0},
        {cmdSetBulkXfer, "maybe", &BuilderProc::bulkxfer, "",
         "2539-125 maybe is not a valid Bulk Transfer option. It is ignored.\n", 0},
        {cmdSetCopyEnv, "ALL", &BuilderProc::env_copy, "all", "", 0},
        {cmdSetCopyEnv, "some", &BuilderProc::env_copy, "",
         "2539-126 some is not a valid Copy Environment option. It is ignored.\n", 0},
        {cmdSetTotalTasks, "0", &BuilderProc::total_tasks, "0",
         "2539-094 Total Tasks, 0, is not valid.  It is ignored.\n", 1},
        {cmdSetTotalTasks, "-1", &BuilderProc::total_tasks, "",
         "2539-094 Total Tasks, -1, is not valid.  It is ignored.\n", 1},
        {cmdSetMpiInstances, "0", nullptr, "", "2539-108 Instances, 0, is not valid.  It is ignored.\n", 1},
        {cmdSetMpiRcxtBlocks, "4", nullptr, "",
         "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is ignored.\n", 0},
    };
    for (const Case& c : cases) {
        builder_reset_chain();
        found_errors = 0;
        captured.clear();
        c.setter(c.value);
        if (c.field) {
            EXPECT_EQ(BuilderProcs()->*c.field, c.stored) << c.value;
        }
        if (*c.message) {
            EXPECT_NE(captured.find(c.message), std::string::npos) << c.value << ": " << captured;
        } else {
            EXPECT_EQ(captured, "") << c.value;
        }
        EXPECT_EQ(found_errors, c.errors) << c.value;
    }
}

TEST_F(Builder, NodeCountsAndBlockingRaiseTheirDialogsOncePerPush) {
    cmdSetNodeModel(1);
    cmdSetMaxNode("2");
    // Minimum 3 against maximum 2 raises the dialog, yet the value is stored all the same, as the
    // check on min_nodes shows. The dialog warns; it does not undo the setting.
    cmdSetMinNode("3");
    EXPECT_NE(captured.find("[nodes 199] 2539-089 Min # of Nodes must be less than Max # of Nodes."), std::string::npos)
        << captured;
    EXPECT_EQ(BuilderProcs()->min_nodes, 3);
    captured.clear();
    // 4 is still above the maximum of 2, so the condition holds again. Silence here is the work of
    // the latch set by the first dialog.
    cmdSetMinNode("4");
    EXPECT_EQ(captured, "") << "shown once until the latches are cleared";

    builder_reset_chain();
    // Latches are separate from the chain. Without this call a dialog already shown in the same
    // test could not appear again, even for a new chain.
    builder_clear_latches();
    captured.clear();
    cmdSetNodeModel(3);
    cmdSetBlocking(2);
    // The order of these calls picks the message. Blocking arrives while total tasks are still
    // empty, which gives the first dialog; setting 4 tasks afterwards lets 8 be compared with 4
    // and gives the second.
    cmdSetBlockingInteger("8");
    EXPECT_NE(captured.find("[nodes 219] 2539-182 When Blocking is specified, Total Tasks must also be specified."),
              std::string::npos)
        << captured;
    cmdSetTotalTasks("4");
    EXPECT_NE(captured.find("[nodes 220] 2539-181 The value for blocking (8) exceeds the number of tasks (4)."),
              std::string::npos)
        << captured;

    builder_reset_chain();
    captured.clear();
    // Here the node count itself is compared with the tasks: 5 nodes cannot each have a task when
    // there are 3.
    cmdSetNodeModel(2);
    cmdSetMinNode("5");
    cmdSetTotalTasks("3");
    EXPECT_NE(captured.find("2539-098 The number of nodes (5) exceeds the number of tasks (3).\n"), std::string::npos);
}

// A part's value is split at blanks. Two architectures or pools become two terms joined by &&,
// while two machine names go into one brace set, and a single machine name is written without
// braces. The version is compared with >= in a requirement but with == in a preference. The uneven
// blanks are part of the expected text, since the comparison is exact.
TEST_F(Builder, RequirementPartsJoinIntoTheExpression) {
    struct Case {
        std::vector<std::pair<ReqPart, const char*>> parts;
        bool prefs;
        const char* expected;
    } cases[] = {
        {{{kReqArch, "x86_64 ppc"}, {kReqMemory, "512"}},
         false,
         "(Arch == \"x86_64\") && (Arch == \"ppc\") &&  (Memory >= 512)"},
        {{{kReqMachine, "a b"}}, false, "(Machine == {\"a\" \"b\"} )"},
        {{{kReqMachine, "a"}}, false, "(Machine == \"a\")"},
        {{{kReqPool, "1 2"}}, false, "(Pool == 1) && (Pool == 2)"},
        {{{kReqVersion, "3.1"}, {kReqFree, "LoadAvg < 2"}}, false, " (QW_Version >= \"3.1\") &&  (LoadAvg < 2)"},
        {{{kReqDisk, "100"}, {kReqVersion, "3.1"}, {kReqFree, "Speed > 1"}},
         true,
         "(Disk >= 100) &&  (QW_Version == \"3.1\") && (Speed > 1)"},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        builder_reset_chain();
        // Parts are given in the order of the table, and the same part names serve both setters.
        // The two kinds are kept in separate arrays, req and prf, so prefs decides both where the
        // parts go and which expression is built.
        for (const auto& p : c.parts) {
            if (c.prefs) cmdSetPrfPart(p.first, p.second);
            else cmdSetReqPart(p.first, p.second);
        }
        EXPECT_EQ(builder_expression(*BuilderProcs(), c.prefs), c.expected);
    }
}

TEST_F(Builder, FreeFormRequirementWithTwoAdaptersIsRefused) {
    // The two names differ in case and still count as the same adapter keyword, so the whole text
    // is refused and the free part stays empty.
    cmdSetRequirement("(Adapter == \"a\") && (adapter == \"b\")");
    EXPECT_EQ(BuilderProcs()->req[kReqFree], "");
    EXPECT_NE(captured.find("2539-136  Adapter can only occur once"), std::string::npos);
    // For a preference a single adapter is already too many, and the refusal comes as a dialog,
    // hence the bracketed prefix in the check.
    cmdSetPreference("(Adapter == \"a\")");
    EXPECT_EQ(BuilderProcs()->prf[kReqFree], "");
    EXPECT_NE(captured.find("[builder 194] 2539-130 Adapter preference is not supported.  It is ignored."),
              std::string::npos);
}

TEST_F(Builder, ClusterFileEntryOfABlankIsRemoved) {
    BuilderProcs()->cluster_output_files = {"a,b", "c,d", "e,f"};
    // A blank takes out the first entry and the rest move up: three entries become two, with "c,d"
    // now in front.
    cmdSetClusterOut(" ");
    EXPECT_EQ(BuilderProcs()->cluster_output_files, (std::vector<std::string>{"c,d", "e,f"}));
    cmdSetNet("MPI");
    cmdSetNet("RDMX");
    // An empty protocol clears both requests at once, which is why MPI and RDMX are each set
    // first.
    cmdSetNet("");
    EXPECT_EQ(BuilderProcs()->mpi.protocol, "");
    EXPECT_EQ(BuilderProcs()->rdmx.protocol, "");
}

TEST_F(Builder, CheckpointPathLengthsAreReportedOnce) {
    // As typed, the directory has 1 + 240 + 8 = 249 characters, under the limit of 255. It
    // contains $(host), whose final length is not known at this point, so the dialog says that the
    // path "may exceed" the limit.
    cmdSetCkptDir(("/" + std::string(240, 'd') + "/$(host)").c_str());
    cmdSetCkptFile("f");
    EXPECT_NE(captured.find("[ckpt 238] The length of the ckpt file full path name may exceed 255"), std::string::npos)
        << captured;
    builder_reset_chain();
    builder_clear_latches();
    captured.clear();
    // These paths are 301 and 302 characters long, both over 255. The second push must add neither
    // a dialog nor an error.
    cmdSetCkptFile(("/" + std::string(300, 'x')).c_str());
    cmdSetCkptFile(("/" + std::string(301, 'x')).c_str());
    EXPECT_NE(captured.find("[ckpt 239] 2539-103 The length of the ckpt file full path name exceeds 255"),
              std::string::npos);
    // The second search starts one character past the first hit, so finding nothing proves that
    // the message occurs a single time.
    EXPECT_EQ(captured.find("2539-103", captured.find("2539-103") + 1), std::string::npos) << "only once";
    EXPECT_EQ(found_errors, 1);
}

// Even an untouched step writes its notification, checkpoint and coschedule lines, while settings
// that were not made leave no line. The blank after "coschedule = no" and the closing empty line
// belong to the exact text; a change to either in the writer breaks this test.
TEST_F(Builder, TwoStepsWithoutOptionsWriteTheBareStatements) {
    Builder_Chain.push_back(create_next_proc(*BuilderProcs()));
    EXPECT_EQ(builder_job_text(),
              "#!/bin/ksh\n"
              "# @ notification = always\n# @ checkpoint = no\n# @ coschedule = no \n# @ queue\n\n"
              "# @ notification = always\n# @ checkpoint = no\n# @ coschedule = no \n# @ queue\n\n"
              "\n");
}

TEST_F(Builder, NodeTaskAndNetworkStatementsFollowTheNodeModel) {
    struct Case {
        const char* scheduler;
        // Runs after the chain is reset and the step is made parallel, so a case lists just the
        // settings that matter to it.
        std::function<void()> fill;
        std::vector<std::string> expected;  // the lines after "coschedule"
    } cases[] = {
        {"BACKFILL", [] { cmdSetMinNode("2"); }, {"# @ node = 2"}},
        {"BACKFILL", [] { cmdSetMaxNode("4"); }, {"# @ node = ,4"}},
        {"BACKFILL",
         [] {
             // Minimum and maximum share one line as "1,3". With the maximum alone, as in the case
             // above, the minimum is left out but its comma stays: ",4".
             cmdSetNodeModel(1);
             cmdSetMinNode("1");
             cmdSetMaxNode("3");
             cmdSetTasksPerNode("2");
         },
         {"# @ node = 1,3", "# @ tasks_per_node = 2"}},
        {"QW_DEFAULT",
         [] {
             // Tasks per node and an MPI network are set here as well, but under this scheduler
             // type just the node count reaches the file.
             cmdSetNodeModel(1);
             cmdSetMinNode("2");
             cmdSetTasksPerNode("2");
             cmdSetNet("MPI");
             cmdSetMPINetType("en0");
         },
         {"# @ node = 2"}},
        {"BACKFILL",
         [] {
             cmdSetNodeModel(3);
             // This kind of blocking is written as the word "unlimited" and so needs no
             // cmdSetBlockingInteger call.
             cmdSetBlocking(3);
             cmdSetTotalTasks("8");
         },
         {"# @ blocking = unlimited", "# @ total_tasks = 8"}},
        {"BACKFILL",
         [] {
             cmdSetNodeModel(4);
             cmdSetTaskGeometry("{(0,1) (2)}");
         },
         {"# @ task_geometry = {(0,1) (2)}"}},
        {"BACKFILL",
         [] {
             cmdSetMinNode("1");
             cmdSetNet("MPI");
             cmdSetMPINetType("en0");
             // The setter codes turn into words joined by commas: usage 0 gives "shared" and mode
             // 1 gives "US". The field after the mode is empty but keeps its comma, and the
             // instances follow as "instances=2".
             cmdSetNetUsage1(0);
             cmdSetNetMode1(1);
             cmdSetMpiInstances("2");
         },
         {"# @ node = 1", "# @ network.MPI = en0,shared,US,,instances=2"}},
        {"BACKFILL",
         [] {
             cmdSetNet("RDMX");
             cmdSetRDMXNetType("en0");
             cmdSetNetMode1(2);
             cmdSetNet("MPI");
             cmdSetMPINetType("en1");
             // With the two protocols combined, one line is written and its network comes from the
             // MPI request: en1 appears and the en0 of RDMX does not.
             cmdSetNetMPI_RDMX(1);
         },
         {"# @ network.MPI_RDMX = en1"}},
    };
    for (const Case& c : cases) {
        builder_reset_chain();
        config_info.scheduler_type = c.scheduler;
        cmdSetJobType(1);
        c.fill();
        std::vector<std::string> lines = statements(builder_job_text());
        std::vector<std::string> tail;
        // Collects the lines between "coschedule" and the first "queue", both excluded. The flag
        // is set after the push, so the coschedule line does not add itself, and the queue test
        // comes first, so the loop ends before that line is taken.
        bool after = false;
        for (const std::string& l : lines) {
            if (l == "# @ queue") break;
            if (after) tail.push_back(l);
            // Compares 16 characters, up to and including the equals sign, so the line is found
            // whatever value follows it.
            if (l.compare(0, 16, "# @ coschedule =") == 0) after = true;
        }
        // List at least one expected line in each case, because the failure text reads
        // expected.front().
        EXPECT_EQ(tail, c.expected) << c.scheduler << " " << c.expected.front();
    }
}

TEST_F(Builder, WrittenJobParsesWithTheSystemsParser) {
    two_step_job();
    const std::string text = builder_job_text();
    Parsed p;
    parse(text, p);
    // Later checks walk the job, so a failed parse has to end the test here. The message carries
    // both the parser's error and the text it was given.
    ASSERT_NE(p.job, nullptr) << p.error << "\n" << text;
    const std::vector<Step*> steps = p.steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_STREQ(steps[0]->stepVars()->jobClass.chars(), "small");
    // The priority was set as the text "40" and comes back from the parser as a number, which
    // shows that the statement was understood and not merely carried along.
    EXPECT_EQ(steps[0]->stepVars()->userPriority, 40);
    EXPECT_EQ(steps[1]->mode, 1);  // parallel
    EXPECT_NE(text.find("# @ dependency = (one == 0)\n"), std::string::npos);
    // There are two blanks after the equals sign because a memory term brings its own leading
    // blank when it opens the expression.
    EXPECT_NE(text.find("# @ requirements =  (Memory >= 64)\n"), std::string::npos);
    EXPECT_NE(text.find("\necho script\n"), std::string::npos);
}

// Every keyword the writer can produce is one the parser knows or is left
// out: a job that sets every field writes a file the parser takes whole.
TEST_F(Builder, EveryWrittenKeywordIsOneTheParserKnows) {
    // The chain holds pointers to its steps, so this reference stays bound to the first step while
    // the pushes below grow the chain.
    BuilderProc& s = *BuilderProcs();
    cmdSetJobName("all");
    cmdSetCluster("c1");
    cmdSetJobType(1);
    for (auto f : {cmdSetExecutable}) f("/bin/true");
    cmdSetParameters("a b");
    cmdSetStdin("/dev/null");
    cmdSetStdout("/tmp/o");
    cmdSetStderr("/tmp/e");
    s.cluster_output_files = {"/a,/b"};
    s.cluster_input_files = {"/c,/d"};
    s.initialdir = "/tmp";
    cmdSetNotifyUser("alice@example.org");
    cmdSetStartDate("12/31/2030");
    cmdSetStartTime("10:00:00");
    cmdSetPriority("10");
    cmdSetImageSize("1mb");
    cmdSetClass("small");
    cmdSetHold("user");
    cmdSetAccountNo("42");
    cmdSetEnvironment("A=1");
    cmdSetCopyEnv("all");
    cmdSetShell("/bin/sh");
    cmdSetGroup("grp");
    cmdSetStepName("s1");
    cmdSetNumber("3");
    cmdSetComment("c");
    cmdSetCheckpoint(1);
    cmdSetRestart(1);
    cmdSetRestartCkpt(1);
    cmdSetSameNodes(0);
    cmdSetCoschedule(1);
    cmdSetReqPart(kReqArch, "x86_64");
    cmdSetPrfPart(kReqMemory, "10");
    // Runs over the whole range of limit kinds, so a kind added below kLimits is set here without
    // a change to the test.
    for (int i = 0; i < kLimits; ++i) cmdSetLimit(static_cast<LimitKind>(i), "100");
    cmdSetNodeUsage("shared");
    cmdSetResources("ConsumableCpus(1)");
    cmdSetNodeModel(1);
    cmdSetMinNode("1");
    cmdSetTasksPerNode("1");
    cmdSetNet("MPI");
    cmdSetMPINetType("en0");
    cmdSetNet("RDMX");
    cmdSetRDMXNetType("en0");
    cmdSetCkptFile("/tmp/ck");
    cmdSetCkptDir("/tmp");
    cmdSetCkptExecDir("/tmp");
    cmdSetCkptLimit("100");
    cmdSetLargePage(1);
    cmdSetBulkXfer("yes");
    cmdSetRset("rset_mcm_affinity");
    // Zero is a real option code in this field, not an empty one; unset is -1. Together with the
    // rset above it lets the affinity options be written.
    s.mcm_mem = 0;
    cmdSetSMT("yes");
    // The blocking and geometry forms in a second and a third step.
    Builder_Chain.push_back(create_next_proc(s));
    // Fields of the added steps are set directly, because Step_Num still selects the first step
    // and the setters would change that one.
    Builder_Chain.back()->node_model = 3;
    Builder_Chain.back()->blocking_kind = 2;
    Builder_Chain.back()->blocking = "2";
    Builder_Chain.back()->total_tasks = "4";
    Builder_Chain.push_back(create_next_proc(s));
    Builder_Chain.back()->node_model = 4;
    Builder_Chain.back()->task_geometry = "{(0)}";
    // The first step writes separate MPI and RDMX network lines. This step carries the combined
    // flag so that the combined keyword is written too.
    Builder_Chain.back()->mpi_rdmx = 1;
    Builder_Chain.back()->mpi.protocol = "MPI";
    Builder_Chain.back()->mpi.network = "en0";
    Builder_Chain[1]->dependency = "(s1 == 0)";
    Builder_Chain.push_back(create_next_proc(s));
    // This step sets the torus job type but none of the torus values, which is why the keywords
    // starting with "vx_" are skipped in the second loop below.
    Builder_Chain.back()->job_type = 2;
    Builder_Chain.back()->job_type_name = "Vexmesh";

    const std::string text = builder_job_text();
    std::vector<std::string> seen;
    for (const std::string& l : statements(text)) {
        // Cuts the keyword out between the "# @ " prefix and the next blank or equals sign. For "#
        // @ node = 2" the search stops at 8 and substr(4, 4) gives "node". For "# @ queue" nothing
        // is found, and the huge length left after subtracting 4 makes substr take the rest of the
        // line.
        std::string keyword = l.substr(4, l.find_first_of(" =", 4) - 4);
        // Keywords such as network.MPI are written with capitals, while the list they are compared
        // with uses lower case. The cast to unsigned char is needed because tolower is undefined
        // for negative values.
        for (char& c : keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(builder_keyword_writable(keyword)) << l;
        seen.push_back(keyword);
    }
    // The reverse of the loop above: every writable keyword outside the torus group must have been
    // produced by this job. When the writer learns a new keyword, a setting for it has to be added
    // to this test.
    for (const std::string& k : builder_written_keywords()) {
        if (!builder_keyword_writable(k)) continue;
        if (k.compare(0, 3, "vx_") == 0) continue;
        EXPECT_NE(std::find(seen.begin(), seen.end(), k), seen.end()) << k << " not written by the full job";
    }
    // The torus step's job type is one the parser refuses; without it the
    // file is taken whole.
    Builder_Chain.pop_back();
    Parsed p;
    parse(builder_job_text(), p);
    EXPECT_NE(p.job, nullptr) << p.error;
    // Nothing the writer writes is left out.
    EXPECT_EQ(captured.find("The job command file does not hold"), std::string::npos) << captured;
}

TEST_F(Builder, WrittenJobReadsBackIntoTheSameSteps) {
    two_step_job();
    const std::string text = builder_job_text();
    char path[] = "/tmp/builder_test_XXXXXX";
    // mkstemp fills in the XXXXXX, so path has to be a writable array. It also creates the file.
    // The descriptor is closed at once, since cmdSaveJob works by name and writes over what is
    // there.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(cmdSaveJob(path, 0), 1);
    EXPECT_NE(captured.find(std::string("File ") + path + " was written.\n"), std::string::npos);

    // The chain is emptied first, so whatever is found afterwards can only have come from the
    // file.
    builder_reset_chain();
    ASSERT_EQ(build_restore(path, 0), 1);
    unlink(path);
    ASSERT_EQ(Total_Num_Steps(), 2);
    const BuilderProc& a = *Builder_Chain[0];
    const BuilderProc& b = *Builder_Chain[1];
    EXPECT_EQ(a.job_name, "pair");
    EXPECT_EQ(a.executable, "/bin/echo");
    EXPECT_EQ(a.arguments, "first step");
    EXPECT_EQ(a.class_name, "small");
    EXPECT_EQ(a.notification, 3);
    EXPECT_EQ(a.limit[kLimitWallClock], "00:10:00");
    EXPECT_EQ(a.limit[kLimitCpu], "120");
    EXPECT_EQ(a.user_priority, 40);
    // The file holds the joined expression "(Memory >= 64)", so this also shows that the reader
    // takes the expression apart again into its part.
    EXPECT_EQ(a.req[kReqMemory], "64");
    EXPECT_EQ(a.script_lines, (std::vector<std::string>{"echo script"}));
    EXPECT_EQ(b.job_type, 1);
    EXPECT_EQ(b.dependency, "(one == 0)");
    EXPECT_EQ(b.min_nodes, 1);
    EXPECT_EQ(b.max_nodes, 2);
    EXPECT_EQ(b.tasks_per_node, "2");
    EXPECT_EQ(b.node_model, 1);
    EXPECT_EQ(b.limit[kLimitFile], "1mb");
    EXPECT_EQ(Step_Num, 1);
    EXPECT_EQ(builder_job_text(), text) << "read back and written again, the file is the same";
}

// Each statement the reader cannot take is reported and skipped, and the steps after it are still
// read. The text mixes bad values, an unknown keyword, an expression that cannot be split and a
// faulty geometry, so that a reader giving up at any of them would miss the executable of the
// third step.
TEST_F(Builder, ReaderReportsWhatItCannotTakeAndGoesOn) {
    const char* file =
        "#!/bin/ksh\n"
        "# @ job_name = j\n"
        "# @ notification = sometimes\n"
        "# @ checkpoint = user_initiated\n"
        "# @ frobnicate = 1\n"
        "# @ startdate = 12/31/2030\n"
        "# @ hold = later\n"
        "# @ requirements = (Arch == \"i386\") && (Memory >= 512)\n"
        "# @ preferences = (Speed > 1)\n"
        "# @ queue\n"
        "# @ job_name = ignored\n"
        "# @ requirements = (Arch == \"a\") || (Arch == \"b\")\n"
        "# @ queue\n"
        "# @ task_geometry = {(0,2)}\n"
        "# @ executable = /bin/date\n"
        "# @ queue\n";
    ASSERT_EQ(builder_restore_text(file, "in.cmd", 0), 1);
    ASSERT_EQ(Total_Num_Steps(), 3);
    const BuilderProc& a = *Builder_Chain[0];
    // The name from the first step stands; the job_name statement in the second step does not
    // replace it.
    EXPECT_EQ(a.job_name, "j");
    EXPECT_EQ(a.notification, 1);
    EXPECT_EQ(a.checkpoint, 1);
    EXPECT_EQ(a.start_date, "") << "a date without a time is not restored";
    EXPECT_EQ(a.hold, "");
    // Names taken from an expression are each stored with a blank behind them, so even a single
    // one ends in a blank. The memory value is a plain number and has none.
    EXPECT_EQ(a.req[kReqArch], "i386 ");
    EXPECT_EQ(a.req[kReqMemory], "512");
    EXPECT_EQ(a.prf[kReqFree], "");
    // Terms joined by || do not fit the separate parts, so the expression is kept whole as the
    // free-form part.
    EXPECT_EQ(Builder_Chain[1]->req[kReqFree], "(Arch == \"a\") || (Arch == \"b\")");
    EXPECT_EQ(Builder_Chain[2]->executable, "/bin/date") << "reading goes on after a refused value";
    EXPECT_EQ(Builder_Chain[2]->task_geometry, "");
    for (const char* m : {
             "2539-132  sometimes is not a valid notification option. It is ignored.\n",
             "checkpoint = user_initiated is translated to yes.\n",
             "2539-143 The \"frobnicate\" keyword in in.cmd is not supported by the job builder.\n",
             "2539-099 Hold, later, is not valid.  It is ignored.\n",
             "2539-138  \"Preferences\" line in in.cmd is not valid. It is ignored.\n",
             "2539-179  task_geometry, {(0,2)}, is not valid.  It is ignored.\n",
         })
        EXPECT_NE(captured.find(m), std::string::npos) << m << "\nin:\n" << captured;
}

TEST_F(Builder, SkeletonStopsAtItsFirstQueueAndUnreadableFileFails) {
    // The last argument selects reading as a skeleton. The first queue ends it, so neither the
    // second class nor the script line is taken, though both are in the text.
    ASSERT_EQ(builder_restore_text("# @ class = big\n# @ queue\n# @ class = other\n# @ queue\necho x\n", "skel", 1), 1);
    EXPECT_EQ(Total_Num_Steps(), 1);
    EXPECT_EQ(BuilderProcs()->class_name, "big");
    EXPECT_TRUE(BuilderProcs()->script_lines.empty());
    // Error number 2 is ENOENT, the usual result for a path whose directory does not exist. The
    // reader returns 0 and says that it falls back to the built-in defaults.
    EXPECT_EQ(build_restore("/nonexistent/dir/file.cmd", 0), 0);
    EXPECT_NE(captured.find("2539-131 Cannot open file /nonexistent/dir/file.cmd errno=2.  Using built-in defaults.\n"),
              std::string::npos);
    EXPECT_EQ(builder_restore_text("just a script\n", "plain", 0), 0) << "no statements: not a job command file";
}

// Code 0 means that the expression can be split into parts, 4 that it is usable but has to stay
// whole, and 16 that it is not valid. Splitting works only if the parts would give back the same
// meaning: the memory part is written with >=, so "Memory > 512" gets 4, and so does Arch with any
// operator but ==.
TEST_F(Builder, RequirementsCheckDecidesBetweenSplitWholeAndInvalid) {
    struct Case {
        const char* expr;
        int code;
    } cases[] = {
        {"(Arch == \"i386\") && (Memory >= 512)", 0},
        {"(Arch == \"a\") || (Arch == \"b\")", 4},
        {"(Arch == \"a\") && (Arch == \"b\")", 4},
        {"(Speed == 1)", 16},
        {"(Memory > 512)", 4},
        {"(Arch >= \"a\")", 4},
        {"(Machine == {\"a\" \"b\"})", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(display_requirements(c.expr), c.code) << c.expr;
    // Uneven blanks inside the braces are dropped. Each name comes out unquoted and followed by
    // one blank, the same form that build_strip_set returns.
    build_parse_requirements("(Arch == {  \"a\"   \"b\" })", 1);
    EXPECT_EQ(BuilderProcs()->req[kReqArch], "a b ");
    EXPECT_EQ(build_strip_set("{ \"a\"  \"b\"}"), "a b ");
}

TEST_F(Builder, NetworkStatementSetsTheProtocolFields) {
    // Index 0 stands for MPI and 1 for RDMX. Blanks after the commas are dropped and the mode is
    // raised to "US". The refused rCxt Blocks value leaves just its own field empty; the others
    // from the same statement are kept.
    build_set_network(0, "en0, shared, us, instances=max, rcxtblocks=-1", "file");
    const NetRequest& n = BuilderProcs()->mpi;
    EXPECT_EQ(n.protocol, "MPI");
    EXPECT_EQ(n.network, "en0");
    EXPECT_EQ(n.usage, "shared");
    EXPECT_EQ(n.mode, "US");
    EXPECT_EQ(n.instances, "max");
    EXPECT_EQ(n.rcxtblocks, "");
    EXPECT_NE(captured.find("2539-110 rCxt Blocks, -1, is not valid.  It is ignored.\n"), std::string::npos);
    // The first field is taken as the network name, so "sw" is stored. The second matches no
    // usage, mode, level or instance and is reported.
    build_set_network(1, "sw, bogus", "file");
    EXPECT_EQ(BuilderProcs()->rdmx.network, "sw");
    EXPECT_NE(captured.find("2539-142  bogus is not a valid adapter usage, mode, level, or instance. It is ignored.\n"),
              std::string::npos);
}

TEST_F(Builder, ResourcesStatementChecks) {
    // These are the resources that count as defined. Licences is missing from the list, so it is
    // reported and skipped, yet the result is still 0; syntax and value errors give -1.
    builder_info.resources = {{"ConsumableMemory", 1}, {"ConsumableCpus", 1}};
    struct Case {
        // Decides whether zero CPUs are allowed: ConsumableCpus(0) passes with mode 0 and is
        // refused with mode 1. Zero memory is refused in mode 0 already.
        int mode;
        const char* text;
        int result;
        const char* message;  // in the messages, or "" for none
        const char* value;    // the first value taken, or ""
    } cases[] = {
        {0, "ConsumableMemory(512 mb)", 0, "", "512mb"},
        {0, "ConsumableMemory(512)", 0, "", "512"},
        {0, "ConsumableMemory(0)", -1, "2539-186 The resource requirement ConsumableMemory must have a value greater "
                                       "than zero.", ""},
        {0, "ConsumableCpus(0)", 0, "", "0"},
        {1, "ConsumableCpus(0)", -1, "2539-186 The resource requirement ConsumableCpus must have a value greater "
                                     "than zero.", ""},
        {0, "1Cpus(2)", -1, "2539-191 Syntax error in resource requirement: 1Cpus(2).\n", ""},
        {0, "ConsumableCpus()", -1, "2539-185 The resource requirement ConsumableCpus does not have a valid value: "
                                    "().\n", ""},
        {0, "ConsumableCpus(2", -1, "2539-187 The value of the resource requirement ConsumableCpus is not followed "
                                    "by a \")\".\n", ""},
        {0, "Licences(2)", 0, "2539-188 The consumable resource Licences is not defined.  It is ignored.\n", ""},
        {0, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        config_info.consumable_cpus_mode = c.mode;
        captured.clear();
        std::vector<std::pair<std::string, std::string>> values;
        EXPECT_EQ(build_restore_resources(c.text, &values), c.result) << c.text;
        if (*c.message) {
            EXPECT_NE(captured.find(c.message), std::string::npos) << c.text << ": " << captured;
        } else {
            EXPECT_EQ(captured, "") << c.text;
        }
        if (*c.value) {
            // An assertion and not an expectation, because the next line would read past the end
            // of an empty vector.
            ASSERT_FALSE(values.empty()) << c.text;
            EXPECT_EQ(values[0].second, c.value) << c.text;
        }
    }
}

// Each bad text has to give exactly one dialog and one error, as the comparison covers the whole
// captured output. "{(0,2)}" fails because the IDs must fill the range from 0 to the highest one,
// and 1 is missing. The blank between groups is optional.
TEST_F(Builder, TaskGeometryChecksGiveTheirMessages) {
    struct Case {
        const char* text;
        const char* message;  // "" when valid
    } cases[] = {
        {"{(0,1) (2)}", ""},
        {"{(0,1)(2)(3)}", ""},
        {"{(0,2)}", "2539-176 For Task Geometry, the range of task IDs (0 - 2) is not complete."},
        {"{(0) (0)}", "2539-177 For Task Geometry, duplicate task IDs are specified."},
        {"{(0)} x", "2539-169 For Task Geometry, extra character(s) are found after \"}\"."},
        {"{(0,(1))}", "2539-170 For Task Geometry, left parenthesis cannot be nested."},
        {"{0,1}", "2539-171 For Task Geometry, expected \"(\", but another character is encountered."},
        {"   ", "2539-166 For Task Geometry, task ID(s) have to be specified."},
        {"(0)", "2539-167 For Task Geometry, the expression must start with a \"{\"."},
        {"{(0)", "2539-168 For Task Geometry, the expression must end with a \"}\"."},
        {"{(0}", "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\"."},
        {"{}", "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses."},
        {"{(0,,1)}", "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid."},
        {"{(0,a)}", "2539-175 For Task Geometry, a task ID has to be an unsigned integer."},
        {"{(0) x}", "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\"."},
    };
    for (const Case& c : cases) {
        builder_reset_chain();
        captured.clear();
        found_errors = 0;
        const int r = build_check_geometry(*BuilderProcs(), c.text, false);
        if (*c.message) {
            EXPECT_EQ(r, -1) << c.text;
            EXPECT_EQ(captured, std::string("[nodes 205] ") + c.message + "\n") << c.text;
            EXPECT_EQ(found_errors, 1);
        } else {
            EXPECT_EQ(r, 0) << c.text << ": " << captured;
        }
    }
}

TEST_F(Builder, TemporaryFilesAreNewAndNeverFollowALink) {
    char dir[] = "/tmp/builder_tmp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Builds the name the function is expected to use: "CON", the process ID, a counter and
    // ".cmd". Counters 0 and 1 are taken in advance, so the first free one is 2.
    const std::string base = std::string(dir) + "/CON" + std::to_string(getpid());
    {
        std::ofstream(base + ".0.cmd") << "mine";
    }
    const std::string target = std::string(dir) + "/target";
    // The link points to a file that does not exist. A plain look through the link would find
    // nothing and treat the name as free; opening it for writing would then create the target.
    ASSERT_EQ(symlink(target.c_str(), (base + ".1.cmd").c_str()), 0);
    const std::string name = builder_temp_file(dir);
    EXPECT_EQ(name, base + ".2.cmd");
    struct stat st;
    // lstat has to fail here, since the target must still be missing after the call.
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target was created";
    std::ifstream kept(base + ".0.cmd");
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "mine");
    for (const char* f : {".0.cmd", ".1.cmd", ".2.cmd"}) unlink((base + f).c_str());
    rmdir(dir);
}

TEST_F(Builder, SubmitCommandQuotesTheFileAndNamesTheClusterOnlyForChosenFiles) {
    submit_cluster = "";
    EXPECT_EQ(submit_command("/tmp/a.cmd", false), "qwsubmit /tmp/a.cmd");
    submit_cluster = "east side";
    // Quotes are put around a word that needs them, here for its blanks and the semicolon, so that
    // the shell sees one argument. The plain path in the case above stays bare.
    EXPECT_EQ(submit_command("/tmp/my job;rm.cmd", false), "qwsubmit -X 'east side' '/tmp/my job;rm.cmd'");
    // The cluster is still "east side" at this point; the true argument is what leaves out the -X
    // option.
    EXPECT_EQ(submit_command("/tmp/CON1.0.cmd", true), "qwsubmit /tmp/CON1.0.cmd");
    // submit_cluster is a global that SetUp does not touch, so the test empties it itself.
    submit_cluster = "";
}

TEST_F(Builder, ChainKeepsStepSettingsAndFreshProcsKeepsTheJobType) {
    cmdSetJobType(1);
    cmdSetNotification(2);
    cmdSetExecutable("/bin/x");
    // The next step takes over settings such as job type and notification but starts without an
    // executable.
    auto next = create_next_proc(*BuilderProcs());
    EXPECT_EQ(next->job_type, 1);
    EXPECT_EQ(next->job_type_name, "parallel");
    EXPECT_EQ(next->notification, 2);
    EXPECT_EQ(next->executable, "");
    Builder_Chain.push_back(std::move(next));
    Builder_Chain.push_back(create_next_proc(*BuilderProcs()));
    // Moves away from the first step, so that the return of Step_Num to 1 after fresh_procs is a
    // visible change. Of the three steps one is left, with its job type kept and its executable
    // cleared.
    Step_Num = 2;
    fresh_procs();
    EXPECT_EQ(Total_Num_Steps(), 1);
    EXPECT_EQ(Step_Num, 1);
    EXPECT_EQ(BuilderProcs()->job_type, 1);
    EXPECT_EQ(BuilderProcs()->executable, "");
}

// How often a text occurs in the captured messages.
int occurrences(const std::string& text) {
    int n = 0;
    // Each search resumes one character after the last hit, so overlapping occurrences would be
    // counted too.
    for (size_t at = captured.find(text); at != std::string::npos; at = captured.find(text, at + 1)) ++n;
    return n;
}

TEST_F(Builder, TorusSizeAndShapeAreCheckedOncePerPush) {
    cmdSetJobType(2);
    // Request 1 asks by size and 2 by shape. The setter for the other form stores nothing, which
    // the shape typed below shows.
    cmdSetVXRequest(1);
    cmdSetVXSize("12a");
    EXPECT_EQ(BuilderProcs()->vx_size, 0);
    cmdSetVXSize("x");
    EXPECT_EQ(occurrences("[vx 304] 2539-118 The Vexmesh Size, 12a, is not valid."), 1);
    EXPECT_EQ(occurrences("2539-118"), 1) << "the second invalid size within the push shows nothing";
    EXPECT_EQ(found_errors, 1);
    cmdSetVXSize("16");
    EXPECT_EQ(BuilderProcs()->vx_size, 16);
    cmdSetVXShape("4x4x8");
    EXPECT_EQ(BuilderProcs()->vx_shape[0], 0) << "a shape typed while the request is by size is not stored";

    cmdSetVXRequest(2);
    captured.clear();
    cmdSetVXShape("4x4x8");
    EXPECT_EQ(BuilderProcs()->vx_shape[0], 4);
    EXPECT_EQ(BuilderProcs()->vx_shape[1], 4);
    EXPECT_EQ(BuilderProcs()->vx_shape[2], 8);
    EXPECT_EQ(captured.find("2539-117"), std::string::npos);
    // The repeated capital X counts as one separator, so this reads as 2 and 3 with no third
    // dimension, and the shape is reported as not valid. The numbers that were read are stored
    // nevertheless.
    cmdSetVXShape("2XX3");
    EXPECT_EQ(BuilderProcs()->vx_shape[1], 3) << "runs of separators count as one";
    EXPECT_EQ(occurrences("2539-117"), 1);
    // The shape dialog has already been shown once, so its latch has to be cleared before the next
    // invalid shape can show it again.
    builder_clear_latches();
    cmdSetVXShape("4x4");
    EXPECT_EQ(BuilderProcs()->vx_shape[2], 0);
    EXPECT_EQ(occurrences("[vx 305] 2539-117 The Vexmesh Shape, 4x4, is not valid."), 1);

    // A serial step keeps no torus texts; a torus step does.
    cmdSetVXReqMemory("512");
    cmdSetVXRequirement("(Arch == \"x\")");
    EXPECT_EQ(BuilderProcs()->vx_req_memory, "512");
    // After the change to a serial step the torus setters leave the fields alone: the old memory
    // value "512" is neither replaced nor erased.
    cmdSetJobType(0);
    cmdSetVXReqMemory("1024");
    cmdSetVXPartition("P1");
    EXPECT_EQ(BuilderProcs()->vx_req_memory, "512");
    EXPECT_EQ(BuilderProcs()->vx_partition, "");
}

TEST_F(Builder, McmCodesGoToTheirOptionAndSmtIsChecked) {
    const struct {
        int code;
        // The expected values build up from row to row, because the step is not reset in between.
        // Code 1 goes to the memory option, 5 to the next field and 7 to the last; 9 and -1 change
        // nothing; 0 and 6 then replace one field each. Changing the order of the rows changes
        // what they must expect.
        int mem, sni, alloc;
    } cases[] = {{1, 1, -1, -1}, {5, 1, 5, -1}, {7, 1, 5, 7}, {9, 1, 5, 7}, {-1, 1, 5, 7}, {0, 0, 5, 7}, {6, 0, 5, 6}};
    for (const auto& c : cases) {
        cmdSetMcm(c.code);
        EXPECT_EQ(BuilderProcs()->mcm_mem, c.mem) << c.code;
        EXPECT_EQ(BuilderProcs()->mcm_sni, c.sni) << c.code;
        EXPECT_EQ(BuilderProcs()->mcm_alloc, c.alloc) << c.code;
    }
    cmdSetSMT("YES");
    EXPECT_EQ(BuilderProcs()->smt, "yes");
    cmdSetSMT("maybe");
    EXPECT_EQ(BuilderProcs()->smt, "yes");
    EXPECT_NE(captured.find("2539-125 maybe is not a valid SMT option. It is ignored.\n"), std::string::npos);
}

TEST_F(Builder, ClusterChoicesLabelsAndFileRows) {
    // With the flag set the answer is "any" whatever is chosen. Without it the chosen names are
    // joined, each followed by a blank, and the unchosen "mid" is left out.
    EXPECT_EQ(cluster_choice({{"east", true}, {"west", true}}, true), "any");
    EXPECT_EQ(cluster_choice({{"east", true}, {"mid", false}, {"west", true}}, false), "east west ");
    EXPECT_EQ(submit_button_label("ANY"), "Submit to any cluster");
    EXPECT_EQ(submit_button_label(""), "Submit");
    EXPECT_EQ(submit_button_label("east west "), "Submit to\neast west  ");

    std::vector<std::string> entries;
    // Rows with both sides blank are skipped without an error. A row with one side filled gives -1
    // and ends the collection.
    EXPECT_EQ(collect_cluster_rows({{"", ""}, {"/a", "/b"}, {" ", ""}, {"/c", "/d"}}, &entries), 0);
    EXPECT_EQ(entries, (std::vector<std::string>{"/a,/b", "/c,/d"}));
    // The vector still holds the two entries of the call before. That just one remains afterwards
    // shows that it is emptied at the start.
    EXPECT_EQ(collect_cluster_rows({{"/a", "/b"}, {"", "/only/remote"}, {"/c", "/d"}}, &entries), -1);
    EXPECT_EQ(entries, (std::vector<std::string>{"/a,/b"})) << "the entries before the half-filled row are kept";
    EXPECT_EQ(split_cluster_pair("/l/x, /r/y"), std::make_pair(std::string("/l/x"), std::string("/r/y")));
    EXPECT_EQ(split_cluster_pair("/l/x"), std::make_pair(std::string("/l/x"), std::string()));
}

TEST_F(Builder, ResourcesDialogBuildsItsStatement) {
    struct Case {
        // Pairs of resource name and what was typed for it. Blank fields are left out, a number
        // and its unit are joined ("512 mb" becomes "512mb"), and the unit is accepted in lower
        // case but not as "MB". A number without a unit keeps a blank before the closing
        // parenthesis if it comes from the memory field.
        std::vector<std::pair<std::string, std::string>> inputs;
        int mode;
        int rc;
        std::string out;
    } cases[] = {
        {{{"ConsumableMemory", ""}, {"ConsumableCpus", "   "}}, 0, 0, ""},
        {{{"ConsumableMemory", "512"}, {"Licences", " 3"}}, 0, 0, "ConsumableMemory(512 ) Licences(3) "},
        {{{"ConsumableMemory", "512 mb"}}, 0, 0, "ConsumableMemory(512mb) "},
        {{{"ConsumableMemory", "512 MB"}}, 0, -1,
         "2539-189 Unexpected value MB is found in input field for ConsumableMemory."},
        {{{"ConsumableVirtualMemory", "0"}}, 0, -1,
         "2539-186 The resource requirement ConsumableVirtualMemory must have a value greater than zero."},
        {{{"ConsumableMemory", "mb"}}, 0, -1,
         "2539-190 The value mb in the input field for ConsumableMemory does not start with an integer."},
        {{{"ConsumableCpus", "0"}}, 0, 0, "ConsumableCpus(0) "},
        {{{"ConsumableCpus", "0"}}, 1, -1,
         "2539-186 The resource requirement ConsumableCpus must have a value greater than zero."},
    };
    for (const Case& c : cases) {
        config_info.consumable_cpus_mode = c.mode;
        // Starting from "unchanged" proves that a successful call writes its result even when all
        // fields are blank: the first case expects an empty statement, not the old text.
        std::string statement = "unchanged", error;
        EXPECT_EQ(build_resources_statement(c.inputs, &statement, &error), c.rc) << c.out;
        EXPECT_EQ(c.rc == 0 ? statement : error, c.out);
    }
}

TEST_F(Builder, CustomGeometryJoinsTheNodesAndNamesWhatIsWrong) {
    const struct {
        // One string per node, with the task IDs separated by commas or blanks. Their order is
        // kept, so "1 0" becomes (1,0). Nodes are counted from one in the messages: the repeated
        // ID in the second string is reported for Node 2.
        std::vector<std::string> nodes;
        int rc;
        std::string out;
    } cases[] = {
        {{"0,1", "2", "3"}, 0, "{(0,1)(2)(3)}"},
        {{"1 0", " 2"}, 0, "{(1,0)(2)}"},
        {{"0", "2"}, -1, "2539-165 These task IDs are missing from the specified range: 1 "},
        {{"0,1", "1"}, -1, "2539-164 Task ID 1 on Node 2 is a duplicate."},
        {{" , ", "0"}, -1, "2539-163 A task ID is needed for Node 1."},
        {{"0", "700"}, -1, "2539-165 These task IDs are missing from the specified range: " + [] {
             std::string m;
             // Builds the list of all 699 missing IDs between 0 and 700, which shows that a long
             // message arrives uncut.
             for (int i = 1; i < 700; ++i) m += std::to_string(i) + " ";
             return m;
         }()},
    };
    for (const auto& c : cases) {
        std::string text = "unchanged", error;
        EXPECT_EQ(build_geometry_text(c.nodes, &text, &error), c.rc) << c.out;
        EXPECT_EQ(c.rc == 0 ? text : error, c.out);
        // Feeds the result to the checker used for typed geometries, so the two cannot drift apart
        // unnoticed.
        if (c.rc == 0) {
            EXPECT_EQ(geometry_code(text, nullptr), 0) << "the check accepts what the dialog makes";
        }
    }
}

TEST_F(Builder, AdapterRequirementBecomesANetworkSetting) {
    // A conversion needs a matching configured adapter: "ethernet" turns into en0 and "FNX_IP"
    // into swx0. A known kind without one, such as "fddi", gets a different message from an
    // unknown name such as "atm".
    builder_info.adapters = {"en0", "swx0"};
    const struct {
        const char* adapter;
        const char* network;  // the MPI network set, "" for none
        const char* message;
    } cases[] = {
        {"ethernet", "en0", "The information in the Network window is generated from the Adapter ethernet"},
        {"FNX_IP", "swx0", "generated from the Adapter FNX_IP"},
        {"fddi", "", "2539-152  The Adapter fddi in the \"Requirements\" line is ignored because it is not configured."},
        {"atm", "", "2539-151  The Adapter atm in the \"Requirements\" line is ignored because it is not recognized."},
        {"fnx_user", "", ""},
    };
    for (const auto& c : cases) {
        builder_reset_chain();
        captured.clear();
        // These flags are globals apart from the chain, so each round clears them to see what its
        // own conversion sets.
        conv_adapter = conv_fnx_user = 0;
        build_adapter_to_network(c.adapter);
        EXPECT_EQ(BuilderProcs()->mpi.network, c.network) << c.adapter;
        EXPECT_EQ(conv_adapter, *c.network ? 1 : 0) << c.adapter;
        if (*c.network) {
            EXPECT_EQ(BuilderProcs()->mpi.mode, "IP") << c.adapter;
        }
        EXPECT_NE(captured.find(c.message), std::string::npos) << c.adapter << ": " << captured;
    }
    // Depends on fnx_user being the last row, since every round clears the flag before converting.
    // That row sets no network and just records that the user has to be asked.
    EXPECT_EQ(conv_fnx_user, 1);
    EXPECT_EQ(found_adapter, 1);
    // A network already chosen wins over the adapter.
    build_set_network(0, "en0", "file");
    build_adapter_to_network("ethernet");
    EXPECT_NE(captured.find("2539-150  The Adapter ethernet in the \"Requirements\" line is ignored"), std::string::npos);

    // The answer to the fnx_user question.
    builder_reset_chain();
    // Answers are recognized by their text. Ignoring changes nothing, while "network.RDMX" fills
    // the RDMX request with swx0 in US mode and leaves MPI alone.
    adapt2net_choice("Nothing; Ignore it");
    EXPECT_EQ(BuilderProcs()->rdmx.protocol, "");
    adapt2net_choice("network.RDMX");
    EXPECT_EQ(BuilderProcs()->rdmx.protocol, "RDMX");
    EXPECT_EQ(BuilderProcs()->rdmx.network, "swx0");
    EXPECT_EQ(BuilderProcs()->rdmx.mode, "US");
    EXPECT_EQ(BuilderProcs()->mpi.protocol, "");
}

TEST_F(Builder, ReadingAFnxUserRequirementAsksHowToConvertIt) {
    std::vector<std::string> asked;
    // Records the names of the change notices. The question about the adapter reaches the user
    // interface as one of these, so it can be checked without a display.
    builder_hooks.changed = [&asked](const char* what) { asked.push_back(what); };
    ASSERT_EQ(builder_restore_text("# @ job_type = parallel\n# @ requirements = (Adapter == \"fnx_user\")\n# @ queue\n",
                                   "in.cmd", 0),
              1);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "confirm_fnx_user"), asked.end());
    asked.clear();
    builder_reset_chain();
    // Both flags are cleared before the second reading, so that the missing question is due to the
    // network statement in the text and not to leftovers from the first.
    conv_fnx_user = found_adapter = 0;
    ASSERT_EQ(builder_restore_text("# @ job_type = parallel\n# @ network.MPI = en0,shared\n"
                                   "# @ requirements = (Adapter == \"fnx_user\")\n# @ queue\n",
                                   "in.cmd", 0),
              1);
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "confirm_fnx_user"), asked.end());
    EXPECT_NE(captured.find("The Adapter fnx_user in the \"Requirements\" line is ignored because there is already"),
              std::string::npos)
        << captured;
}

TEST_F(Builder, TorusAndAffinityStatementsReadBackThroughTheSetters) {
    ASSERT_EQ(builder_restore_text("# @ job_type = vexmesh\n# @ vx_shape = 4x4x8\n# @ vx_rotate = false\n"
                                   "# @ vx_connection = mesh\n# @ rset = RSET_MCM_AFFINITY\n"
                                   "# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_mem_req mcm_accumulate\n"
                                   "# @ queue\n",
                                   "in.cmd", 0),
              1);
    const BuilderProc& s = *BuilderProcs();
    // No statement names the request directly; reading vx_shape is what selects the request by
    // shape.
    EXPECT_EQ(s.vx_request, 2);
    // Packs the three dimensions into one number, 4 * 100 + 4 * 10 + 8 = 448, so a single
    // comparison covers them and their order.
    EXPECT_EQ(s.vx_shape[0] * 100 + s.vx_shape[1] * 10 + s.vx_shape[2], 448);
    EXPECT_EQ(s.vx_rotate, 2);
    EXPECT_EQ(s.vx_connection, 2);
    EXPECT_EQ(s.rset, "rset_mcm_affinity");
    // Two memory options are given and they exclude each other. The first one stays and the later
    // mcm_mem_req is reported and dropped; the other two options are not affected.
    EXPECT_EQ(s.mcm_mem, 1);
    EXPECT_EQ(s.mcm_sni, 5);
    EXPECT_EQ(s.mcm_alloc, 7);
    EXPECT_NE(captured.find("The mcm affinity option mcm_mem_req is ignored because it cannot be used with the option "
                            "mcm_mem_pref."),
              std::string::npos);
    // The torus and affinity keywords are the parser's and are written.
    captured.clear();
    // The captured text was cleared just before, so the checks for missing complaints concern the
    // writing alone and not the messages from reading.
    const std::string text = builder_job_text();
    EXPECT_NE(text.find("# @ vx_shape = 4x4x8"), std::string::npos) << text;
    EXPECT_EQ(captured.find("vx_shape"), std::string::npos) << captured;
    EXPECT_NE(text.find("# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_pref mcm_sni_none "
                        "mcm_accumulate\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(captured.find("does not hold"), std::string::npos) << captured;
}

TEST_F(Builder, NqsScriptIsReadByItsOptions) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/job.nqs";
    {
        // The inner block closes the stream, so the whole script is on disk before it is read.
        std::ofstream out(path);
        out << "#!/bin/sh\n#@$-q small\n#@$-r nightly\n#@$-o /tmp/n.out\n#@$-lt 600\n#@$-me\n#@$-z\n#@$\n"
               "cd /tmp\necho done\n";
    }
    // Type 2 is a script with NQS options and 1 a job command file. A text that holds both kinds
    // of line is taken as a job command file.
    EXPECT_EQ(type_of_input_file("#@$-q small\n"), 2);
    EXPECT_EQ(type_of_input_file("# @ class = small\n#@$-q x\n"), 1);
    ASSERT_EQ(build_restore(path.c_str(), 0), 1);
    const BuilderProc& s = *First_Proc();
    EXPECT_EQ(s.class_name, "small");
    EXPECT_EQ(s.job_name, "nightly");
    EXPECT_EQ(s.output, "/tmp/n.out");
    EXPECT_EQ(s.limit[kLimitCpu], "600");
    EXPECT_EQ(s.notification, 1);
    char real[4096];
    // The executable is stored as a resolved path, so the expected value is resolved too; the
    // temporary directory may itself be reached through a link.
    ASSERT_NE(::realpath(path.c_str(), real), nullptr);
    EXPECT_EQ(s.executable, real) << "a script without queue runs as it stands";
    // Neither the interpreter line nor the option lines become part of the script; just the
    // commands after them are kept.
    EXPECT_EQ(s.script_lines, (std::vector<std::string>{"cd /tmp", "echo done"}));
    EXPECT_NE(captured.find("2539-143 The \"-z\" keyword in " + path + " is not supported by the job builder."),
              std::string::npos)
        << captured;
    ::unlink(path.c_str());
}

TEST_F(Builder, ScriptTextIsSavedToOneTemporaryFileAndReadBack) {
    bool ok = false;
    // 14 is the length of the text without its terminating null: 7 for "cd /tmp", 1 for the
    // newline and 6 for "echo x".
    const std::vector<std::string> lines = cmdReadScriptFile(nullptr, "cd /tmp\necho x", 14, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines, (std::vector<std::string>{"cd /tmp\n", "echo x\n"})) << "a final newline is added";
    const std::string temp = monitor_temp_file();
    // Compares the 11 characters of the fixed prefix; the rest of the name is left open.
    EXPECT_EQ(temp.compare(0, 11, "/tmp/xqwrt_"), 0) << temp;
    cmdReadScriptFile(nullptr, "true\n", 5);
    EXPECT_EQ(monitor_temp_file(), temp) << "saving again reuses the file";
    // The shorter text is all the file holds, so saving again replaced the earlier content and did
    // not append to it.
    EXPECT_EQ(cmdViewJob(temp.c_str()), (std::vector<std::string>{"true\n"}));
    cmdViewJob("/nonexistent/file", &ok);
    EXPECT_FALSE(ok);
    const std::string path = ::testing::TempDir() + "/script.cmd";
    std::ofstream(path) << "#!/bin/sh\n# @ class = small\n# @ queue\n\necho one\necho two\n";
    ASSERT_EQ(cmdGetScript(path.c_str()), 1);
    // The interpreter line, the statements and the blank line after queue are left out. These
    // lines carry no newline, unlike those returned by cmdReadScriptFile and cmdViewJob.
    EXPECT_EQ(First_Proc()->script_lines, (std::vector<std::string>{"echo one", "echo two"}));
    EXPECT_EQ(cmdGetScript("/nonexistent/file"), 0);
    ::unlink(path.c_str());
    ::unlink(temp.c_str());
}

}  // namespace
