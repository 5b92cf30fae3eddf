// The command lines the four daemons refuse: a configuration file that is
// not there, -C without its file, and an option a daemon does not take.
// Each ends the daemon with 1 before it serves anything.
#include <gtest/gtest.h>

#include <string>

#include "../support/ShellRun.h"

namespace {

using qwtest::run_shell;
using qwtest::ShellRun;

struct Daemon {
    const char* path;
    const char* name;
};

const Daemon kDaemons[] = {
    {QW_NEGOTIATOR_PATH, "Qwrt_negotiator"},
    {QW_SCHEDD_PATH, "Qwrt_schedd"},
    {QW_STARTD_PATH, "Qwrt_startd"},
    {QW_MASTER_PATH, "Qwrt_master"},
};

// The daemon in the foreground with args, its output and exit status.
ShellRun start(const Daemon& d, const std::string& args) {
    return run_shell("timeout 60 " + std::string(d.path) + " -f " + args + " </dev/null");
}

TEST(DaemonOptions, EveryDaemonRefusesABadConfigurationFileOption) {
    for (const Daemon& d : kDaemons) {
        SCOPED_TRACE(d.name);
        const std::string name = d.name;
        const std::string usage = "Usage: " + name + " [-f]";

        const ShellRun missing = start(d, "-C /nonexistent/Qwrt_config");
        EXPECT_EQ(missing.rc, 1);
        EXPECT_NE(missing.out.find("cannot read the configuration file /nonexistent/Qwrt_config, exiting.\n"),
                  std::string::npos)
            << missing.out;

        const ShellRun no_file = start(d, "-C");
        EXPECT_EQ(no_file.rc, 1);
        const std::string refusal = name + ": 2512-872 The argument for the -C option is missing or missing a blank.\n";
        EXPECT_EQ(no_file.out.rfind(refusal, 0), 0u) << no_file.out;
        EXPECT_NE(no_file.out.find(usage, refusal.size()), std::string::npos) << no_file.out;
        // Nothing of the configuration was looked for.
        EXPECT_EQ(no_file.out.find("Cannot open the configuration file"), std::string::npos) << no_file.out;

        for (const char* bad : {"-Z", "-Cfile"}) {
            const ShellRun unknown = start(d, bad);
            EXPECT_EQ(unknown.rc, 1) << bad;
            EXPECT_NE(unknown.out.find(usage), std::string::npos) << bad << ": " << unknown.out;
            EXPECT_EQ(unknown.out.find("2512-872"), std::string::npos) << bad << ": " << unknown.out;
        }
    }
}

}  // namespace
