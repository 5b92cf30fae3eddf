// What every command says before it asks a daemon anything, byte for byte:
// its usage and help texts, the refusals of its options table (a missing
// argument, options that exclude each other, a bad value) and their exit
// codes.  The commands run against a configuration whose central manager
// is defined but not asked (no daemon runs), as a user who is no
// administrator of it.
//
// The cases are compared with tests/commands/golden/command_texts.out: per
// case a line "==== <program> <arguments>", "exit <code>", the standard
// output and, after "---- standard error", the standard error when there is
// any.  The scratch directory's name is written <scratch>.
//
// To write the golden file anew (after a deliberate change of a text):
//   QW_GOLDEN_UPDATE=1 ctest --test-dir build -R CommandTexts
// and review the difference with git diff tests/commands/golden/.  To
// check another build's commands against it (before and after a change to
// how they read their options), name their directory in
// QW_TEXTS_COMMANDS_DIR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../cm/CommandRunner.h"
#include "../support/ProcessTestUtil.h"

namespace {

struct Case {
    const char* program;
    std::vector<std::string> args;
};

const Case kCases[] = {
    // The job commands.
    {"qwcancel", {}},
    {"qwcancel", {"-H"}},
    {"qwcancel", {"-X"}},
    {"qwcancel", {"-X", "all", "1.2"}},
    {"qwcancel", {"-X", "other", "-u", "bob"}},
    {"qwcancel", {"-u", "bob", "1.2"}},
    {"qwhold", {"-H"}},
    {"qwhold", {"-s", "1"}},
    {"qwprio", {"-H"}},
    {"qwprio", {"-p", "5"}},
    {"qwprio", {"-", "5", "1.2"}},
    {"qwprio", {"-X", "any", "-p", "3", "1"}},
    {"qwmodify", {"-H"}},
    {"qwmodify", {"-c", "2", "-m", "3", "1.2"}},
    {"qwmodify", {"-c", "x", "1.2"}},
    {"qwmodify", {"-k", "foo=1", "1.2"}},
    {"qwmodify", {"-k", "vx_rotate=yes", "1.2"}},
    {"qwmodify", {"-X", "all", "-c", "1", "1.2"}},
    {"qwckpt", {"-H"}},
    {"qwckpt", {"-k", "-u", "1.2"}},
    {"qwckpt", {"-X", "all", "1.2"}},
    {"qwpreempt", {"-H"}},
    {"qwpreempt", {"-m", "xx", "1.2"}},
    {"qwfavorjob", {"-H"}},
    // The reservation commands.
    {"qwmkres", {"-H"}},
    {"qwmkres", {"-t"}},
    {"qwmkres", {"-t", "12:00"}},
    {"qwmkres", {"-t", "12:00", "-d", "0"}},
    {"qwmkres", {"-t", "12:00", "-d", "10", "-n", "0"}},
    {"qwmkres", {"-t", "12:00", "-d", "10", "-n", "1", "-h", "h1"}},
    {"qwmkres", {"-t", "12:00", "-d", "10", "-s", "maybe", "-n", "1"}},
    {"qwchres", {"-H"}},
    {"qwchres", {"-R"}},
    {"qwchres", {"-R", "5", "-t", "a", "b", "c"}},
    {"qwchres", {"-R", "5", "-n", "1", "-h", "h1"}},
    {"qwchres", {"-R", "5", "-U"}},
    {"qwrmres", {"-H"}},
    {"qwrmres", {"-u"}},
    {"qwrmres", {"-B"}},
    {"qwrmres", {"-h", "a", "-B", "b"}},
    {"qwrmres", {"-R", "all", "x"}},
    {"qwbind", {"-H"}},
    {"qwbind", {"-R"}},
    {"qwbind", {"-R", "h.5.r"}},
    {"qwbind", {"-r", "-R", "h.5.r", "1"}},
    {"qwqres", {"-H"}},
    {"qwqres", {"-l", "-r"}},
    {"qwqres", {"-h", "a", "-B", "b"}},
    {"qwqres", {"-u"}},
    {"qwqres", {"-g"}},
    {"qwqres", {"-R"}},
    {"qwqres", {"-B"}},
    {"qwqres", {"-R", "5", "-u", "bob"}},
    {"qwqres", {"-b", "xx"}},
    // qwstatus's listing options and their exclusions.
    {"qwstatus", {"-H"}},
    {"qwstatus", {"-l", "-a"}},
    {"qwstatus", {"-h", "x", "-B", "y"}},
    {"qwstatus", {"-C", "-l"}},
    {"qwstatus", {"-f", "bad"}},
    {"qwstatus", {"-B"}},
    {"qwstatus", {"-P"}},
    // The administrator and other commands.
    {"qwctl", {"-H"}},
    {"qwctl", {"-x"}},
    {"qwctl", {"stop"}},
    {"qwmovejob", {"-H"}},
    {"qwmovejob", {"-C", "c1"}},
    {"qwmovespool", {"-H"}},
    {"qwmovespool", {"-h"}},
    {"qwclusterauth", {"-H"}},
    {"qwclusterauth", {"-k", "-k"}},
    {"qwrunscheduler", {"-H"}},
    {"qwrunscheduler", {"extra"}},
    {"qwclass", {"-H"}},
    {"qwfs", {"-H"}},
    {"qwfs", {"-s"}},
    {"qwfs", {"-u"}},
    {"qwacctmrg", {"-H"}},
    {"qwacctmrg", {"extra"}},
    {"qwsummary", {"-H"}},
    {"qwsubmit", {}},
    // How each command's option reader takes its words: a missing value,
    // an unknown letter (with the reader's complaint on standard error),
    // words after the options or between them, "to" dates, empty words.
    {"qwacctmrg", {"-h"}},
    {"qwacctmrg", {"-q"}},
    {"qwacctmrg", {"-h", "a", "", "b"}},
    {"qwsummary", {"-s", "01/01/2026", "to"}},
    {"qwsummary", {"-s", "02/01/2026", "to", "01/01/2026", "nofile"}},
    {"qwsummary", {"-Z"}},
    {"qwctl", {"-q", "-Z", "stop"}},
    {"qwctl", {"stop", "-q"}},
    {"qwctl", {"-h"}},
    {"qwmodify", {"-c", "2", "1.2", "3.4"}},
    {"qwmodify", {"-c"}},
    {"qwckpt", {"-k", "1.2", "-u"}},
    {"qwckpt", {"-Z", "1.2"}},
    {"qwmovejob", {"extra", "-C", "c1", "-j", "h.1"}},
    {"qwdbconvert", {"extra"}},
    {"qwdbconvert", {"-Z"}},
    {"qwpurgeschedd", {"-h"}},
    {"qwpurgeschedd", {"-Z"}},
    {"qwclusterauth", {"extra", "-k"}},
    {"qwrunscheduler", {"-x"}},
    {"qwpreempt", {"-Z"}},
    {"qwpreempt", {"-u"}},
    {"qwmkres", {"-t", "a", "b", "c"}},
    {"qwmkres", {"-Z"}},
    {"qwclass", {"-Z"}},
    {"qwhold", {"-Z"}},
    {"qwcancel", {"-q", "-Z"}},
};

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

TEST(CommandTexts, EveryCommandsUsageHelpAndRefusalsAreTheGoldenOnes) {
    qwtest::ScratchTree tree("qw_texts");
    tree.write("Qwrt_admin", "");
    // A central manager that is named but never asked: nothing listens on
    // the port of the tcpmux service.
    const std::string config = tree.write("Qwrt_config", "CENTRAL_MANAGER_LIST = localhost\n"
                                                         "ADMIN_FILE = " + tree.path("Qwrt_admin") + "\n"
                                                         "LISTEN_ADDRESS = 127.0.0.1\n"
                                                         "NEGOTIATOR_STREAM_PORT = 1\n"
                                                         "LOG = " + tree.path("log") + "\n"
                                                         "COMM = " + tree.path("comm") + "\n");
    const char* other_dir = std::getenv("QW_TEXTS_COMMANDS_DIR");
    const std::string dir = other_dir && *other_dir ? other_dir : QW_COMMANDS_DIR;
    std::ostringstream got;
    for (const Case& c : kCases) {
        const qwtest::CommandResult r = qwtest::run_program(dir + "/" + c.program, c.args,
                                                            {"QWRT_CONFIG=" + config}, tree.dir());
        got << "==== " << c.program;
        for (const std::string& a : c.args) got << " " << a;
        got << "\nexit " << r.code << "\n" << r.out;
        if (!r.err.empty()) got << "---- standard error\n" << r.err;
    }
    // The option reader's complaints name the program as it was started.
    const std::string text = replace_all(replace_all(got.str(), tree.dir(), "<scratch>"), dir + "/", "");
    const std::string golden = std::string(QW_GOLDEN_DIR) + "/command_texts.out";
    if (std::getenv("QW_GOLDEN_UPDATE")) {
        std::ofstream(golden) << text;
        return;
    }
    std::ifstream in(golden);
    ASSERT_TRUE(in) << golden << " is missing";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str());
}

}  // namespace
