// qwctl's options, refusals and messages, and the remote-shell road to the
// other machines of the cluster (a recording script plays the remote
// shell).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MasterCluster.h"

namespace {

using qwtest::MasterCluster;

const std::string kShort = "qwctl: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";

bool full_usage(const std::string& out) {
    return out.rfind(kShort, 0) == 0 && out.find("Where <keyword> is one of\n") != std::string::npos &&
           out.find("    purgeschedd\n") != std::string::npos;
}

// A remote shell that writes each call's words, bracketed, as one line of
// rsh.calls in the tree; answers its path.
std::string fake_rsh(MasterCluster& c) {
    const std::string record = c.tree().path("rsh.calls");
    const std::string script = c.tree().write(
        "fake_rsh", "#!/bin/sh\nfor w in \"$@\"; do printf '[%s]' \"$w\" >> " + record + "; done\necho >> " + record + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace

// Options and keywords that are refused or answered before any machine is
// served; nothing runs in this cluster.
TEST(QwctlCommand, OptionsAndKeywords) {
    MasterCluster c(MasterCluster::Options{});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string first_line;  // empty: the full usage alone
        bool usage_follows;
    };
    const std::vector<Case> cases = {
        {{}, 1, "", true},
        {{"-H"}, 0, "", true},
        {{"-?"}, 0, "", true},
        {{"stop", "-?x"}, 0, "", true},
        {{"-a", "stop"}, 1, "", true},
        {{"-s", "stop"}, 1, "", true},
        {{"-x", "stop"}, 1, kShort, false},
        {{"-h"}, 1, kShort, false},
        {{"-"}, 1, "", true},
        {{"stop", "-q"}, 1, "", true},
        {{"bogus"}, 1, "qwctl: 2512-182 The keyword bogus is not valid.\n", true},
        {{"stop", "now"}, 1, "qwctl: 2512-182 The keyword stop is not valid.\n", true},
        {{"purge"}, 1, "qwctl: 2512-181 No machinelist specified for purge. Command was not sent.\n", true},
        {{"capture"}, 1, "qwctl: 2512-185 No event name specified for capture. Command was not sent.\n", true},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE("qwctl " + line);
        const auto r = c.qwctl(k.args);
        EXPECT_EQ(r.code, k.code) << r.out << r.err;
        if (!k.first_line.empty()) {
            EXPECT_EQ(r.out.substr(0, k.first_line.size()), k.first_line) << r.out;
        }
        const std::string rest = r.out.substr(k.first_line.size());
        if (k.usage_follows) EXPECT_TRUE(full_usage(rest)) << r.out;
        else EXPECT_EQ(rest, "") << r.out;
    }
    const auto v = c.qwctl({"-v"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out.rfind("qwctl            1.0.0.0", 0), 0u) << v.out;
    // The master's own version line, from the master run with -V.
    const auto master = c.qwctl({"version"});
    EXPECT_EQ(master.code, 0);
    ASSERT_GT(v.out.size(), 16u);
    EXPECT_EQ(master.out, "Qwrt_master     " + v.out.substr(16)) << master.err;
}

// The configuration's refusals, each before anything is sent.
TEST(QwctlCommand, ConfigurationRefusals) {
    MasterCluster c(MasterCluster::Options{});
    const std::string none = c.write_config("", "", "Qwrt_config.noadmin");
    const std::string other = c.write_config("someone_else", "", "Qwrt_config.other");
    const std::string rsh = c.write_config("root", "QW_RSH_COMMAND = /no/such/rsh\n", "Qwrt_config.rsh");
    const std::string nomaster = c.write_config("root", "MASTER = /no/such/Qwrt_master\n", "Qwrt_config.nomaster");
    struct Case {
        std::string config;
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {none, {"stop"}, 1,
         "qwctl: 2512-007 QWRT_ADMIN not specified in configuration file!\nNo administrator commands are "
         "permitted.\n"},
        {other, {"stop"}, 1, "qwctl: 2512-025 Only the Queuewright administrator is permitted to issue this command.\n"},
        // (after the configuration reader's own lines)
        {c.tree().path("missing_config"), {"stop"}, 1,
         "qwctl: 2512-034 File " + c.tree().path("missing_config") + " not found.\n"},
        {rsh, {"stop"}, 1,
         "qwctl: 2512-629 The configuration keyword QW_RSH_COMMAND is set to \"/no/such/rsh\".  However, "
         "\"/no/such/rsh\" is not found on the system.  Please verify that the full path name of the executable is "
         "specified.\n"},
        // A master that cannot be started is a failure, and the program is named.
        {nomaster, {"start"}, 1,
         "qwctl: Attempting to start Queuewright on host " + qwtest::host_name() +
             "\nqwctl: cannot start /no/such/Qwrt_master: No such file or directory.\nqwctl: Not starting "
             "Queuewright on " +
             qwtest::host_name() + ".\n"},
        // No master runs: the request cannot be sent, with or without -q.
        {c.config(), {"stop"}, 1, "qwctl: 2512-183 Error occurred sending stop command to " + qwtest::host_name() + "\n"},
        {c.config(), {"-q", "flush"}, 1,
         "qwctl: 2512-183 Error occurred sending flush command to " + qwtest::host_name() + "\n"},
        // A class that is not defined ends with 22; allclasses is not checked.
        {c.config(), {"drain", "startd", "nosuchclass"}, 22,
         "qwctl: The class nosuchclass is not defined in the administration file.\n"},
        {c.config(), {"-q", "drain", "startd", "allclasses"}, 1,
         "qwctl: 2512-183 Error occurred sending drain command to " + qwtest::host_name() + "\n"},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE("qwctl " + line + "with " + k.config);
        const auto r = c.qwctl(k.args, k.config);
        EXPECT_EQ(r.code, k.code) << r.out << r.err;
        ASSERT_GE(r.out.size(), k.out.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - k.out.size()), k.out);
        if (k.config != c.tree().path("missing_config")) {
            EXPECT_EQ(r.out, k.out);
        }
    }
}

// Other machines go through the remote shell with the command line qwctl
// would run there; a machine the administration file does not name is
// never handed to it.
TEST(QwctlCommand, RemoteShellRoad) {
    MasterCluster::Options o;
    o.admin_extra = "othernode: type = machine\n";
    MasterCluster c(o);
    const std::string script = fake_rsh(c);
    const std::string config =
        c.write_config("root", "QW_RSH_COMMAND = " + script + "\nBIN = /opt/qw/bin\n", "Qwrt_config.rsh");

    auto r = c.qwctl({"-h", "othernode", "start"}, config);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    r = c.qwctl({"-h", "othernode", "version"}, config);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = c.qwctl({"-h", "strange;host", "start"}, config);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qwctl: Host name strange;host not in machine list.\nqwctl: Not starting Queuewright on "
                     "strange;host.\n");
    EXPECT_EQ(c.tree().read("rsh.calls"),
              "[othernode][-n][/opt/qw/bin/qwctl][-h][othernode][start]\n"
              "[othernode][-n][LANG=C][" QW_MASTER_PATH "][-V]\n");
}

// version on another machine: the remote shell's failure is the command's
// failure, with a line that says so, never silence and exit code 0.
TEST(QwctlCommand, VersionThroughARemoteShellThatFails) {
    MasterCluster::Options o;
    o.admin_extra = "othernode: type = machine\n";
    MasterCluster c(o);
    // A remote shell that cannot reach the machine (its message, exit 255),
    // one that is there but cannot be run, and one that runs the command
    // on this machine.
    const std::string refusing =
        c.tree().write("refusing_rsh", "#!/bin/sh\necho \"rsh: $1: Connection refused\" >&2\nexit 255\n");
    ::chmod(refusing.c_str(), 0755);
    const std::string unrunnable = c.tree().write("unrunnable_rsh", "#!/bin/sh\nexit 0\n");
    ::chmod(unrunnable.c_str(), 0644);
    const std::string local = c.tree().write("local_rsh", "#!/bin/sh\nshift 2\nexec env \"$@\"\n");
    ::chmod(local.c_str(), 0755);
    struct Case {
        std::string rsh;  // empty: the default
        int code;
        std::string out;  // on standard output; "" with code 0: the master's version line
    };
    std::vector<Case> cases = {
        {refusing, 1, "qwctl: The remote shell " + refusing + " did not get the version from othernode (exit code 255).\n"},
        {unrunnable, 1,
         "qwctl: The remote shell " + unrunnable +
             " cannot be run for othernode: Permission denied.  The configuration keyword QW_RSH_COMMAND names the "
             "remote shell.\n"},
        {local, 0, ""},
    };
    // Where the default remote shell is not installed, it is said so too.
    if (::access("/usr/bin/rsh", F_OK) != 0)
        cases.push_back({"", 1,
                         "qwctl: The remote shell /usr/bin/rsh cannot be run for othernode: No such file or directory.  "
                         "The configuration keyword QW_RSH_COMMAND names the remote shell.\n"});
    const auto mine = c.qwctl({"version"});
    ASSERT_EQ(mine.code, 0) << mine.out << mine.err;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rsh.empty() ? "the default remote shell" : k.rsh);
        const std::string config = c.write_config(
            "root", k.rsh.empty() ? std::string() : "QW_RSH_COMMAND = " + k.rsh + "\n", "Qwrt_config.version");
        const auto r = c.qwctl({"-h", "othernode", "version"}, config);
        EXPECT_EQ(r.code, k.code) << r.out << r.err;
        EXPECT_EQ(r.out, k.code == 0 ? mine.out : k.out) << r.err;
        if (k.rsh == refusing) {
            EXPECT_NE(r.err.find("rsh: othernode: Connection refused"), std::string::npos) << r.err;
        }
    }
}

// With -g, start runs the local master itself and every other machine
// through the remote shell, with qwctl start (no -g) as the command; the
// local master serves until qwctl -g stop... which also tries othernode.
TEST(QwctlCommand, AllMachinesStart) {
    MasterCluster::Options o;
    o.admin_extra = "othernode: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
    MasterCluster c(o);
    const std::string script = fake_rsh(c);
    const std::string config = c.write_config("root", "QW_RSH_COMMAND = " + script + "\nBIN = /opt/qw/bin\n");
    auto r = c.qwctl({"-g", "start"}, config);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(c.tree().read("rsh.calls"), "[othernode][-n][/opt/qw/bin/qwctl][start]\n");
    c.wait_master_log("Qwrt_startd started, pid");
    // othernode runs no daemon, so the narrower list is this machine alone.
    r = c.qwctl({"-g", "stop"}, config);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "qwctl: Sent stop command to host " + qwtest::host_name() + "\n");
    c.wait_master_log("Qwrt_master ends.");
    EXPECT_TRUE(qwtest::poll_until([&] { return c.none_runs(); }, 60000));
}

// purgeschedd runs the program directory's purge tool for the host and
// ends with the tool's own exit code.
TEST(QwctlCommand, PurgescheddRunsThePurgeTool) {
    MasterCluster c(MasterCluster::Options{});
    ::mkdir(c.tree().path("bin").c_str(), 0755);
    const std::string record = c.tree().path("purge.calls");
    const std::string tool = c.tree().write("bin/qwpurgeschedd", "#!/bin/sh\necho \"$@\" > " + record + "\nexit 3\n");
    ::chmod(tool.c_str(), 0755);
    const std::string config = c.write_config("root", "BIN = " + c.tree().path("bin") + "\n", "Qwrt_config.bin");
    const auto r = c.qwctl({"-h", "localhost", "purgeschedd"}, config);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(c.tree().read("purge.calls"), "-h " + qwtest::host_name() + "\n");
    // Without the tool the command says it is not there.
    ::unlink(tool.c_str());
    const auto missing = c.qwctl({"purgeschedd"}, config);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "qwctl: purgeschedd is not available: the purge tool " + tool + " is not installed.\n");
}
