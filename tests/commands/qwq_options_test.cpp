// qwq's refusals of its command line: every combination of options that it
// refuses, the message it prints for it, whether the usage follows, and
// the exit code.  No daemon is needed: the options are refused before any
// query is made.
#include <gtest/gtest.h>

#include <string>

#include "../support/ShellRun.h"

namespace {

using qwtest::run_shell;
using qwtest::ShellRun;

// qwq's standard output with the given arguments, without a configuration.
ShellRun qwq(const std::string& args) {
    // The shell parses args unquoted, so blanks split it into options and shell metacharacters
    // keep their meaning: "-f %id -w" arrives as three arguments. The assignment before the
    // program holds for that one command only. The redirection sits inside the braces, so it binds
    // to qwq itself whatever surrounds the group, and the group's exit status is qwq's. Standard
    // error is thus never compared; a message that moved there would make a test fail.
    return run_shell("{ QWRT_CONFIG=/nonexistent " + std::string(QW_QWQ_PATH) + " " + args + " 2>/dev/null; }");
}

// Expected at the very start of the output in the refusals and in the multicluster run below, but
// not before the usage that -? prints. It is a plain char array, so one side of each + that joins
// it must be a std::string.
const char kNoConfiguration[] = "qwq: 2512-023 Could not obtain configuration data.\n";

// The usage text is taken from qwq itself first, then each row runs in a new process, so no row
// depends on the one before it and rows can be added or moved freely.
TEST(QwqOptions, RefusedCommandLinesPrintTheirMessageAndEndWithOne) {
    // These two checks are assertions because the rows below compare against this text: a failed
    // -? run would otherwise show up as a mismatch in each row that expects the usage.
    const ShellRun brief = qwq("-?");
    ASSERT_EQ(brief.rc, 0);
    const std::string usage = brief.out;
    // With a start position of 0, rfind can match only at the beginning. Only the opening words
    // are fixed here; the rest of the usage may change without touching the table.
    ASSERT_EQ(usage.rfind("Usage: qwq [ -? ] [ -H ]", 0), 0u) << usage;

    struct Case {
        // Goes to the shell as written and also names the row in a failure.
        const char* args;
        // The complete text between the configuration line and the usage, newlines included. It
        // may span two messages, and it is empty where the usage alone is expected, as for "-l
        // -z".
        const char* message;
        // False is a check too: the output must then end right after the message.
        bool with_usage;
    };
    // In the rows for incompatible pairs the option given later is named first: "-w -f %id" names
    // -f and then -w, "-f %id -w" the reverse. Some rows also fix which refusal wins: "h.1 -c"
    // lacks its class list, yet expects 2512-254 for the job list and not 2512-265.
    const Case cases[] = {
        // Options that exclude one another: the excluded option named is the
        // first of the option's list that was given.
        {"-l -f %id", "qwq: 2512-038 The -f option and the -l option are not compatible.\n", true},
        {"-w -f %id", "qwq: 2512-038 The -f option and the -w option are not compatible.\n", true},
        {"-f %id -w", "qwq: 2512-038 The -w option and the -f option are not compatible.\n", true},
        {"-x -w", "qwq: 2512-038 The -w option and the -x option are not compatible.\n", true},
        {"-b -l", "qwq: 2512-038 The -l option and the -b option are not compatible.\n", true},
        {"-R h.1.r -s", "qwq: 2512-038 The -s option and the -R option are not compatible.\n", true},
        {"-r %id -b", "qwq: 2512-038 The -b option and the -r option are not compatible.\n", true},
        {"-w -u a", "qwq: 2512-038 The -u option and the -w option are not compatible.\n", true},
        {"-d -c a", "qwq: 2512-038 The -c option and the -d option are not compatible.\n", true},
        {"-b -d", "qwq: 2512-038 The -d option and the -b option are not compatible.\n", true},
        {"-lW -d",
         "qwq: 2512-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, "
         "-r, -R or -b.\n",
         true},
        {"-s -c a", "qwq: 2512-264 The -c option and the -s option are incompatible.\n", true},
        {"-s -u a", "qwq: 2512-253 The -u option and the -s option are incompatible.\n", true},
        {"-W -f %o -x", "qwq: 2512-267 The -x option is not compatible with the -s, -r, or -f options.\n", true},
        // Lists that are missing.
        {"-c", "qwq: 2512-265 No class list was specified. A class list is required with the -c option.\n", true},
        {"-u -l", "qwq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {"-h", "qwq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {"-R", "qwq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
         true},
        // A job list beside other selections.
        {"h.1 -c a", "qwq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {"h.1 -c", "qwq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {"-c a -W h.1", "qwq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {"-R h.1.r -j h.1", "qwq: 2512-254 The -R option can not be used when a job list is also specified.\n", true},
        {"h.1 -u a", "qwq: 2512-261 The -u option can not be used when a job list has already been specified.\n",
         true},
        {"-u a -W h.1", "qwq: 2512-274 A job list can not be specified when a user list has also been specified.\n",
         false},
        {"h.1 -j h.2", "qwq: 2512-273 A job list can be specified only once.\n", true},
        {"-f %id h.1 -j h.2", "qwq: 2512-273 A job list can be specified only once.\n", true},
        {"-j", "qwq: 2512-275 An error was detected while processing the list of job names.\n", false},
        {"-j h.x.y.z",
         "qwq: 2512-232 The format of character string specified \"h.x.y.z\" is not valid for a Queuewright job or job "
         "step.\n"
         "qwq: 2512-275 An error was detected while processing the list of job names.\n",
         false},
        // Checks made once every option is read.
        {"-d", "qwq: 2512-416 The -d option must be specified with the -x option.\n", false},
        {"-s", "qwq: 2512-255 A job list must be specified if the -s option is used.\n", true},
        {"h.1 -h a", "qwq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
         true},
        {"-w -h a", "qwq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {"-w h.1.0 -h a b", "qwq: 2512-279 The -w option only supports a single hostname.\n", true},
        {"-w h.1.0 h.1.1 -h a", "qwq: 2512-280 The combination of -w and -h only supports a single step id.\n", true},
        // Categories of -f and -r.
        {"-f %zz",
         "qwq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "qwq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {"-r %id %id",
         "qwq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"
         "qwq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {"-f", "qwq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n", false},
        // Two query modes that refuse nothing of each other.
        {"-s -b h.1", "qwq: 2512-176 Internal errors detected. Exiting.\n", false},
        {"-b -x", "qwq: 2512-176 Internal errors detected. Exiting.\n", false},
        // A letter qwq does not take.
        {"-l -z", "", true},
        {"-lz", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ShellRun r = qwq(c.args);
        // Not an assertion, so a failing row still shows its output below and the remaining rows
        // still run.
        EXPECT_EQ(r.rc, 1);
        // Equality over the whole output catches extra text as well as missing text. For "-d" it
        // is the configuration line and the 2512-416 message and nothing more; for "-lz" the empty
        // message leaves the configuration line followed directly by the usage.
        EXPECT_EQ(r.out, kNoConfiguration + std::string(c.message) + (c.with_usage ? usage : ""));
    }
}

// Unlike the refusals above, this run ends with 0, so a caller cannot tell it from a successful
// listing by the exit code alone.
TEST(QwqOptions, MulticlusterOptionWithoutAMulticlusterEndsTheRunWithZero) {
    const ShellRun r = qwq("-X c1 -l");
    EXPECT_EQ(r.rc, 0);
    // Being an exact match, this also shows that -l produced no listing and that no usage follows.
    EXPECT_EQ(r.out, kNoConfiguration + std::string("qwq: No multicluster environment found.\n"));
}

}  // namespace
