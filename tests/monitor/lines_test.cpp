// The monitor's display lines, its readers of qwq and qwstatus output, its
// input filters, resource words and output arguments, without a display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Monitor.h"

namespace {

// Column widths of the resources' defaults, with the given changes.
void columns(std::initializer_list<std::pair<int, int>> job_lens = {}) {
    // Indexed by column number, in step with labels below: a width of 0 leaves the column out. By
    // default the job line holds Id (0), Owner (2), Submitted (3), ST (7), PRI (8), Class (9) and
    // Running On (12).
    static const int defaults[27] = {24, 0, 10, 11, 0, 0, 0, 2, 3, 12, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,  0, 0, 0, 0};
    // Static because app_data is given the bare pointers, which must stay valid after this
    // function returns.
    static const char* labels[27] = {"Id | Name", "Job Name", "Owner", "Submitted", "Hold Until", "Dispatched",
                                     "Started", "ST", "PRI", "Class", "Group", "Type", "Running On", "#H", "#W",
                                     "Completed", "RC", "Acct#", "UnixGrp", "SZ", "Reservation ID",
                                     "Scheduling Cluster", "Submitting Cluster", "Sending Cluster",
                                     "Requested Cluster", "Submitting User", "Favored Job"};
    static const int mach[20] = {25, 0, 6, 0, 4, 3, 6, 0, 3, 5, 4, 9, 9, 0, 0, 0, 0, 0, 0, 0};
    static const char* mlabels[20] = {"Name",  "CPUs", "Schedd", "ScA",      "InQ",    "Act",  "Startd",
                                      "StA",   "Run",  "LdAvg",  "Idle",     "Arch",   "OpSys", "Max",
                                      "#W",    "FreeDisk", "Memory", "Swap", "Custom", "Local Cluster"};
    for (int i = 0; i < 27; ++i) {
        app_data.job_len[i] = defaults[i];
        app_data.job_label[i] = const_cast<char*>(labels[i]);
    }
    // Changes go in after the defaults, so each call starts from the same widths and nothing
    // carries over from an earlier test. A pair is column number, then width: {12, 0} removes
    // Running On.
    for (const auto& c : job_lens) app_data.job_len[c.first] = c.second;
    for (int i = 0; i < 20; ++i) {
        app_data.mach_len[i] = mach[i];
        app_data.mach_label[i] = const_cast<char*>(mlabels[i]);
    }
    // Comes last, once widths and labels are both in app_data. A test has to call columns() again
    // to change the layout of the lines it formats next.
    cmd_set_columns(app_data);
}

// A record with just enough filled in to be formatted; tests set the state, flags and machine
// themselves.
JobRecord step(const std::string& host, int job, const std::string& name) {
    JobRecord r;
    r.id_host = host;
    r.job_number = job;
    r.step_name = name;
    r.owner = "alice";
    r.class_name = "small";
    return r;
}

TEST(JobLines, IdColumnCutsHostAndStepNameToItsWidth) {
    columns();
    struct Case {
        const char* host;
        const char* name;
        const char* id;
    } cases[] = {
        // 25-character host, no domain: both parts cut, each ending in "-".
        {"abcdefghijklmnopqrstuvwxy", "steps_of_twenty_four_chr", "abcdefghijklmnopq-.step-"},
        // The domain goes first; then the step name is cut.
        {"node12.example.org", "steps_of_twenty_four_chr", "node12.4711.steps_of_tw-"},
        {"node12.example.org", "only", "node12.4711.only"},
    };
    for (const Case& c : cases) {
        // With "node12.example.org" the shortened host, the job number and two dots take 12 of the
        // 24 characters ("node12.4711."). The step name gets the other 12: eleven of its own and
        // the closing "-".
        const JobRecord r = step(c.host, 4711, c.name);
        // A null record asks for the heading line, a real one for that job's line; both use the
        // widths set by columns().
        const std::string line = format_proc_gui(nullptr), row = format_proc_gui(&r);
        const std::string id = row.substr(0, 24);
        std::string want = c.id;
        // The column is padded to its full width, so the 16 characters of "node12.4711.only" are
        // followed by eight blanks.
        want.resize(24, ' ');
        EXPECT_EQ(id, want) << c.host << " " << c.name;
        EXPECT_EQ(line.substr(0, 9), "Id | Name");
    }
}

// Flag 0x10 gives "H" and 0x08 gives "S", both together "HS". State 17 reads as "H" without any
// flag, but 0x08 on it gives "S" and not "HS". Checkpointing turns the "R" of state 3 into "CK",
// and a state with no text of its own shows "?".
TEST(JobLines, StateTextsAndRunningMachine) {
    columns();
    struct Case {
        int state, flags, ckpt;
        const char* st;
        bool machine;
    } cases[] = {{0, 0, 0, "I", false},  {0, 0x10, 0, "H", false}, {0, 0x08, 0, "S", false},
                 {0, 0x18, 0, "HS", false}, {17, 0, 0, "H", false}, {17, 0x08, 0, "S", false},
                 {3, 0, 1, "CK", true},  {3, 0, 0, "R", true},     {2, 0, 0, "ST", true},
                 {18, 0, 0, "D", false}, {30, 0, 0, "?", false}};
    for (const Case& c : cases) {
        JobRecord r = step("node1", 7, "0");
        r.step_status = c.state;
        r.step_flags = c.flags;
        r.checkpointing = c.ckpt;
        // Set in every case, so a line without the machine shows that the state held it back: only
        // states 2 and 3 print it here.
        r.running_on = "node2";
        EXPECT_STREQ(job_state_text(r), c.st) << c.state;
        const std::string line = format_proc_gui(&r);
        EXPECT_EQ(line.find(" node2") != std::string::npos, c.machine) << line;
    }
}

TEST(JobLines, HeadingsFollowTheWidthsAndZeroWidthRemovesAColumn) {
    columns();
    const std::string head = format_proc_gui(nullptr);
    // Each field is padded to its width and followed by one blank: "Owner" in 10 columns leaves
    // five blanks of padding plus the separator, six in all.
    EXPECT_NE(head.find(" Owner      Submitted   ST PRI Class        Running On "), std::string::npos) << head;
    columns({{12, 0}});
    EXPECT_EQ(format_proc_gui(nullptr).find("Running On"), std::string::npos);
    JobRecord r = step("node1", 1, "0");
    // State 3 would print its machine, so its absence below comes from the column's zero width
    // alone.
    r.step_status = 3;
    r.running_on = "node2";
    EXPECT_EQ(format_proc_gui(&r).find("node2"), std::string::npos);
    // A width below its minimum is corrected.
    columns({{0, 10}, {15, -3}});
    // The Id column asked for 10 but still takes 24: nine characters of heading and 15 blanks.
    EXPECT_EQ(format_proc_gui(nullptr).substr(0, 24), std::string("Id | Name") + std::string(15, ' '));
}

// The three steps differ in owner, time, priority and state so that each sort below gives a
// different order. The last one has no job name, step name or class, which must not stop it from
// being read.
TEST(JobList, ReadsQwqLongListingAndSortsByPrimaryThenSecondary) {
    columns();
    const std::string text =
        "===== Job Step node1.example.org.12.0 =====\n"
        "        Job Step Id: node1.example.org.12.0\n"
        "           Job Name: first\n"
        "          Step Name: 0\n"
        "              Owner: bob\n"
        "         Queue Date: Mon Dec 28 04:30:00 2026\n"
        "             Status: User Hold\n"
        "      User Priority: 10\n"
        "  Queuewright Group: prod\n"
        "              Class: small\n"
        "===== Job Step node1.example.org.13.0 =====\n"
        "        Job Step Id: node1.example.org.13.0\n"
        "          Step Name: 0\n"
        "              Owner: alice\n"
        "         Queue Date: Mon Dec 28 04:31:00 2026\n"
        "             Status: Running\n"
        "      User Priority: 90\n"
        "              Class: big\n"
        "     Allocated Host: node2\n"
        "===== Job Step node1.example.org.14.0 =====\n"
        "        Job Step Id: node1.example.org.14.0\n"
        "              Owner: alice\n"
        "         Queue Date: Mon Dec 28 04:29:00 2026\n"
        "             Status: Idle\n"
        "      User Priority: 50\n";
    // The list is shared by the whole program and cmdResortJobList works on it directly, so it is
    // emptied first to make the count below exact.
    cmd_ProcList.clear();
    parse_qwq_long(text, cmd_ProcList);
    ASSERT_EQ(cmd_ProcList.size(), 3u);
    const JobRecord& a = cmd_ProcList[0];
    // The id is split from its right end, since the host has dots of its own:
    // "node1.example.org.12.0" gives the host, job 12 and step 0.
    EXPECT_EQ(a.id_host, "node1.example.org");
    EXPECT_EQ(a.job_number, 12);
    EXPECT_EQ(a.step_number, 0);
    EXPECT_EQ(a.owner, "bob");
    // "User Hold" sets both the held state 17 and the flag 0x10.
    EXPECT_EQ(a.step_status, 17);
    EXPECT_EQ(a.step_flags & 0x10, 0x10);
    EXPECT_EQ(a.group, "prod");
    // The listing's date names no time zone, so the test asks only for a positive time, not an
    // exact one.
    EXPECT_GT(a.submit_time, 0);
    EXPECT_EQ(cmd_ProcList[1].running_on, "node2");
    // Owner, then submission time.
    cmdResortJobList(0, 1);
    // Sorting also rebuilds the display lines, one for each record.
    ASSERT_EQ(cmd_ProcStrings.size(), 3u);
    // Both of alice's steps come before bob's, and between them 04:29 (job 14) precedes 04:31 (job
    // 13).
    EXPECT_EQ(cmd_ProcList[0].job_number, 14);
    EXPECT_EQ(cmd_ProcList[1].job_number, 13);
    EXPECT_EQ(cmd_ProcList[2].job_number, 12);
    // Priority.
    cmdResortJobList(5, 16);
    // Priorities rise down the list: 10, 50, 90.
    EXPECT_EQ(cmd_ProcList[0].job_number, 12);
    EXPECT_EQ(cmd_ProcList[2].job_number, 13);
    // Dispatch order: running first, then idle, then held.
    cmdResortJobList(18, 16);
    EXPECT_EQ(cmd_ProcList[0].job_number, 13);
    EXPECT_EQ(cmd_ProcList[1].job_number, 14);
    EXPECT_EQ(cmd_ProcList[2].job_number, 12);
    // The lines follow the sorted records, so the running step's line is now first. The blanks
    // around "R" keep a letter inside another word from matching.
    EXPECT_NE(cmd_ProcStrings[0].find(" R "), std::string::npos) << cmd_ProcStrings[0];
}

TEST(MachineList, ReadsQwstatusLongListingAndShortensStates) {
    columns();
    const std::string text =
        "Name                = alpha\n"
        "Arch                = x86_64\n"
        "OpSys               = Linux\n"
        "KeyboardIdle        = 12000\n"
        "LoadAvg             = 0.500000\n"
        "State               = Drain\n"
        "ScheddState         = Avail\n"
        "Running Tasks       = 2\n"
        "Running Steps       = alpha.4.0 alpha.5.0\n"
        "Name                = beta\n"
        "State               = Idle\n"
        "ScheddState         = Down\n";
    std::vector<MachineRecord> got;
    parse_qwstatus_long(text, got);
    ASSERT_EQ(got.size(), 2u);
    // The reader turns the listing's "Drain" into "Draining", and the display line then shortens
    // that to "Drning".
    EXPECT_EQ(got[0].startd_state, "Draining");
    EXPECT_EQ(got[0].startd_running, 2);
    EXPECT_EQ(got[1].schedd_avail, 0);
    // Set directly so that the display check has a known number: 12000 does not fit the
    // four-character Idle column and is shown as 9999.
    got[0].idle = 12000;
    const std::string line = format_status_gui(&got[0]);
    // Searching backwards from position 0 can match only at the start, so this says that the line
    // begins with the name.
    EXPECT_EQ(line.rfind("alpha", 0), 0u);
    EXPECT_NE(line.find(" Avail "), std::string::npos) << line;
    EXPECT_NE(line.find(" Drning "), std::string::npos) << line;
    EXPECT_NE(line.find(" 0.50 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 9999 "), std::string::npos) << line;
    // State words match in any case, and an unknown word and a null pointer give the same text.
    // The backslashes in the expected text keep older compilers from reading two question marks
    // and a parenthesis as a trigraph.
    struct Case {
        const char* state;
        const char* shown;
    } cases[] = {{"running", "Run"}, {"Suspend", "Suspnd"}, {"Drained", "Drned"}, {"Checkpointing", "Ckpt"},
                 {"weird", "(\?\?\?)"}, {nullptr, "(\?\?\?)"}};
    for (const Case& c : cases) EXPECT_STREQ(status_shorten(c.state), c.shown);
}

TEST(Inputs, FiltersWordsAndOutputArguments) {
    // The last argument permits a minus sign, and even then only with a third argument of 0: "-5"
    // passes with 0, 1 but not with 2, 1.
    EXPECT_TRUE(filter_admits("tkDgto", "123", 0, 0));
    EXPECT_FALSE(filter_admits("tkDgto", "1a", 0, 0));
    EXPECT_FALSE(filter_admits("tkDgto", "-5", 0, 0));
    EXPECT_TRUE(filter_admits("tkDgto", "-5", 0, 1));
    EXPECT_FALSE(filter_admits("tkDgto", "-5", 2, 1));
    EXPECT_FALSE(filter_admits("tkAscio", "caf\xc3\xa9", 0, 0));
    // Starts false so that the first lookup has to set it.
    bool known = false;
    EXPECT_EQ(sort_word_number("dispatch", &known), 18);
    EXPECT_TRUE(known);
    EXPECT_EQ(sort_word_number("state", &known), 8);
    // An unknown word yields 0, which is also a valid sort key (the owner sort uses it), so
    // callers need the flag to tell the two apart.
    EXPECT_EQ(sort_word_number("bogus", &known), 0);
    EXPECT_FALSE(known);
    EXPECT_EQ(filter_word_number("all_by_group", &known), 12);
    // Filter words are matched in their exact case; a word that is not found falls back to 9 and
    // clears the flag.
    EXPECT_EQ(filter_word_number("All_Jobs", &known), 9);
    EXPECT_FALSE(known);
    EXPECT_EQ(output_argument("stdout"), "");
    EXPECT_EQ(output_argument(nullptr), "");
    // Only the exact lower-case word comes back unchanged. "Window" is taken as a file name and
    // becomes a redirection.
    EXPECT_EQ(output_argument("window"), "window");
    EXPECT_EQ(output_argument("Window"), "> Window ");
    EXPECT_EQ(output_argument("none"), ">/dev/null ");
    EXPECT_EQ(output_argument("results.txt"), "> results.txt ");
    EXPECT_EQ(shell_word("node1.example.org"), "node1.example.org");
    EXPECT_EQ(shell_word("a b;rm -rf x"), "'a b;rm -rf x'");
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again.
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    // Zero means a match, as with regexec, so the result must not be used as a truth value.
    EXPECT_EQ(regmatch("node02", "(node0[1-3])"), 0);
    EXPECT_EQ(regmatch("node05", "(node0[1-3])"), 1);
    EXPECT_NE(regcheck("("), 0);
}

// The type is compared in any case. 0x2c00 is 0x2000, 0x800 and 0x400 together; BACKFILL is
// admitted by the two values here that contain 0x800 and refused by 0x2400, which does not.
TEST(Menus, SchedulerBitsDecideWhichEntriesExist) {
    struct Case {
        unsigned flags;
        const char* type;
        bool exists;
    } cases[] = {{0, "QW_DEFAULT", true},     {0x2c00, "qw_default", false}, {0x2c00, "GANG", true},
                 {0x800, "BACKFILL", true},   {0x800, "GANG", false},        {0x2400, "API", true},
                 {0x2400, "BACKFILL", false}, {0x2800, "backfill", true}};
    for (const Case& c : cases) EXPECT_EQ(scheduler_admits(c.flags, c.type), c.exists) << c.flags << c.type;
}

TEST(JobList, BindOffersTheReservationsThatHaveNotEnded) {
    const std::vector<std::string> lines = {
        "=============== Reservation node1.example.org.3.r ===============",
        "               ID: node1.example.org.3.r",
        "            Owner: bob",
        "           Status: WAITING",
        "=============== Reservation node1.example.org.4.r ===============",
        "               ID: node1.example.org.4.r",
        "           Status: CANCEL",
        "=============== Reservation node1.example.org.5.r ===============",
        "               ID: node1.example.org.5.r",
        "           Status: COMPLETE",
        "=============== Reservation a-very-long-host-name.example.org.6.r ===============",
        "               ID: a-very-long-host-name.example.org.6.r",
        "           Status: ACTIVE_SHARED",
    };
    // WAITING and ACTIVE_SHARED stay, while CANCEL and COMPLETE are dropped. Ids are cut to 24
    // characters: the first has 21 and stays whole, the last becomes "a-very-long-host-name.ex".
    EXPECT_EQ(bindable_reservations(lines),
              (std::vector<std::string>{"node1.example.org.3.r", std::string("a-very-long-host-name.example.org.6.r").substr(0, 24)}));
    // A message instead of a listing gives an empty list.
    EXPECT_TRUE(bindable_reservations({"qwqres: There is currently no reservation status to report."}).empty());
}

TEST(Launch, CommandPlacesEachMonitorBesideTheLast) {
    // The x position is passed on as given, but 24 is taken off y: 65 becomes 41.
    EXPECT_EQ(launch_command("east", "-debug ", 800, 600, 110, 65), "xqwrt -X east -debug  -geometry 800x600+110+41 &");
    // Null arguments count as none. A y of 4 becomes -20 and is written "+-20", which X reads as
    // 20 pixels above the top edge.
    EXPECT_EQ(launch_command("a b", nullptr, 1, 2, 3, 4), "xqwrt -X 'a b'  -geometry 1x2+3+-20 &");
    // The reduced program starts its own kind and names itself.
    EXPECT_EQ(launch_command("east", "", 800, 600, 110, 65, "xqwrt_so"), "xqwrt_so -X east  -geometry 800x600+110+41 &");
    // The message texts still hold the %1$s place for the cluster name, and each program has a
    // message number of its own.
    const LaunchTexts so = launch_texts("xqwrt_so"), full = launch_texts("xqwrt");
    EXPECT_STREQ(so.title, "Start xqwrt_so for remote clusters");
    EXPECT_STREQ(so.label, "Start xqwrt_so for the checked clusters");
    EXPECT_EQ(so.launching_number, 317);
    EXPECT_STREQ(so.launching, "Launching xqwrt_so for cluster %1$s.\n");
    EXPECT_STREQ(full.title, "Start xqwrt for remote clusters");
    EXPECT_STREQ(full.label, "Start xqwrt for the checked clusters");
    EXPECT_EQ(full.launching_number, 311);
}

// The arguments handed on stay the words they were: a blank or a shell
// character inside one is quoted, and an argument that does not fit whole
// is left out with those after it.
TEST(Launch, ArgumentsHandedOnKeepEachWordWhole) {
    struct ArgsCase {
        std::vector<std::string> argv;
        size_t size;
        const char* expected;
    };
    const std::string long_word(40, 'x');
    // The program's own name is skipped and each word is followed by a blank. "-debug " is seven
    // characters, so it needs a buffer of 8 with the terminating null. In the 30-byte case
    // "-logging" would fit by itself but is dropped along with the long word before it.
    const ArgsCase cases[] = {
        {{"xqwrt"}, 256, ""},
        {{"xqwrt", "-debug", "-job_sort", "time"}, 256, "-debug -job_sort time "},
        {{"xqwrt", "-title", "my jobs; rm -f x", "-logfile", "it's.log"}, 256,
         "-title 'my jobs; rm -f x' -logfile 'it'\\''s.log' "},
        {{"xqwrt", "-debug", long_word, "-logging"}, 30, "-debug "},
        {{"xqwrt", "-debug"}, 7, ""},
        {{"xqwrt", "-debug"}, 8, "-debug "},
    };
    for (const ArgsCase& c : cases) {
        // argv needs writable characters, so the words are copied. The copy must not be resized
        // while argv points into it.
        std::vector<std::string> copy = c.argv;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(&a[0]);
        // Ends the array with a null pointer as main's argv does; the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        // Filled with a visible character, so an empty result passes only if the function writes
        // the terminating null itself.
        std::vector<char> out(c.size, '#');
        set_launch_args(out.data(), out.size(), static_cast<int>(copy.size()), argv.data());
        EXPECT_STREQ(out.data(), c.expected) << c.argv.size() << " arguments in " << c.size;
    }
}

}  // namespace
