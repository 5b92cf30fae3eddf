// Every command's extended help (-H) explains every option that its usage
// line shows, so a user who reads the help finds each option there.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "../support/ShellRun.h"

namespace {

using qwtest::run_shell;
using qwtest::ShellRun;

// The option letters of a usage line: "-x" after a blank or a bracket.
std::set<char> usage_options(const std::string& usage) {
    std::set<char> out;
    static const std::regex re("(^|[ \\[{|])-([A-Za-z?])");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[2].str()[0]);
    return out;
}

// The option letters that a help text explains: a line that begins with
// the option after blanks ("  -R  Lists ...", " -R reservationlist",
// "-H means ...").
std::set<char> help_options(const std::string& help) {
    std::set<char> out;
    static const std::regex re("(^|\\n) *-([A-Za-z?])( |\\n|$)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[2].str()[0]);
    return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CommandHelp, ExtendedHelpExplainsEveryOptionOfTheUsageLine) {
    struct Case {
        const char* program;
        // Letters of the usage line that the help leaves out as the command's
        // own description of its help gives it: qwctl's help lists -H, -v,
        // -q, -g and -h only.
        const char* not_in_help;
    };
    const Case cases[] = {
        {"qwq", ""}, {"qwstatus", ""}, {"qwclass", ""}, {"qwsubmit", ""}, {"qwcancel", ""}, {"qwhold", ""},
        {"qwctl", "?"}, {"qwmodify", ""}, {"qwckpt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string path = std::string(QW_BUILD_DIR) + "/commands/" + c.program;
        const ShellRun help = run_shell("QWRT_CONFIG=/nonexistent " + path + " -H 2>&1");
        EXPECT_EQ(help.rc, 0) << help.out;
        // The help begins with the usage line.
        const std::string usage = first_line(help.out);
        ASSERT_NE(usage.find("Usage:"), std::string::npos) << help.out;
        const ShellRun brief = run_shell("QWRT_CONFIG=/nonexistent " + path + " -? 2>&1");
        EXPECT_EQ(brief.rc, 0) << brief.out;
        EXPECT_EQ(first_line(brief.out), usage);

        const std::set<char> shown = usage_options(usage);
        EXPECT_GE(shown.size(), 4u) << usage;
        const std::set<char> explained = help_options(help.out.substr(usage.size()));
        const std::string skip = c.not_in_help;
        for (char letter : shown) {
            if (skip.find(letter) != std::string::npos) continue;
            EXPECT_TRUE(explained.count(letter)) << "-" << letter << " is not explained:\n" << help.out;
        }
    }
}

}  // namespace
