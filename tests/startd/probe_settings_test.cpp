// The probes' settings from the configuration file: the custom metric
// command, the idle devices, the processor-set kind and the resource
// enforcement reach the node's machine record when it is reset, and values
// that are not safe are refused when the file is read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "steps/StartdMachine.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Each test writes a configuration file into its own scratch directory, reads it with read() and
// then builds a record with machine(). The settings live in ConfigFile's static state, not in the
// fixture, so they are reset before and after each test, and loops reset them between cases as
// well.
class ProbeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigFile::reset();
        const char* tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qwprobes.XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer that
        // ends in a null byte.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        ConfigFile::reset();
        // This static outlives the test that lowers it to 1; without putting it back, later tests
        // in the same process would run with the short limit.
        StartdMachine::customMetricSeconds = 60;
        // With an error code passed in, a failed removal is dropped instead of being thrown out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Reads a configuration file with these lines; 1 when it was read.
    int read(const std::string& lines) {
        const std::string path = dir_ + "/Qwrt_config";
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before read() opens it. A second call in the same test overwrites
        // the first file.
        std::ofstream(path) << lines << "\n";
        return ConfigFile::read(path.c_str());
    }

    // An executable shell script of the scratch directory.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // A machine record reset under the configuration read last.
    std::unique_ptr<StartdMachine> machine() {
        auto m = std::make_unique<StartdMachine>(string("node1"));
        // Set before reset() to keep the host's own login records out. A test that needs a
        // particular file sets the path again on the returned record.
        m->set_utmp_path(string("/nonexistent/utmp"));
        m->reset();
        return m;
    }

    std::string dir_;
};

TEST_F(ProbeSettings, ConfiguredValuesReachTheMachineRecord) {
    struct Case {
        const char* lines;
        // Rows without RSET_SUPPORT expect 0 while the empty file expects
        // RSET_SUPPORT_MCM_AFFINITY. Both are the default kind, so the table holds only while that
        // constant is 0.
        int rset;
        const char* device1;
        const char* device2;
        // True only when both keywords are on: ENFORCE_RESOURCE_USAGE alone advertises 1 but is
        // not enforced, and RGX_ENABLEMENT alone does neither.
        bool enforced;
        // The machine's own switch as its update carries it (25166); the
        // central manager weighs it against its RGX_ENABLEMENT.
        int advertised_enforcement;
    };
    const Case cases[] = {
        {"", RSET_SUPPORT_MCM_AFFINITY, "", "", false, 0},
        {"RSET_SUPPORT = RSET_NONE", RSET_SUPPORT_NONE, "", "", false, 0},
        {"RSET_SUPPORT = rset_consumable_cpus", RSET_SUPPORT_CONSUMABLE_CPUS, "", "", false, 0},
        {"RSET_SUPPORT = 2", RSET_SUPPORT_USER_DEFINED, "", "", false, 0},
        {"IDLE_DEVICES = mouse", 0, "mouse", "", false, 0},
        {"IDLE_DEVICES = mouse, input/mice", 0, "mouse", "input/mice", false, 0},
        {"RGX_ENABLEMENT = true\nENFORCE_RESOURCE_USAGE = true", 0, "", "", true, 1},
        {"ENFORCE_RESOURCE_USAGE = true", 0, "", "", false, 1},
        {"RGX_ENABLEMENT = true", 0, "", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_EQ(read(c.lines), 1);
        auto m = machine();
        EXPECT_EQ(m->rset_support_type(), c.rset);
        EXPECT_EQ(m->int_value(25157), c.rset) << "the advertised processor-set kind";
        // A slot that no device fills reads as an empty string, so "mouse" alone must leave slot 1
        // empty.
        EXPECT_STREQ(m->idle_device(0).chars(), c.device1);
        EXPECT_STREQ(m->idle_device(1).chars(), c.device2);
        EXPECT_EQ(m->resourcesEnforced(), c.enforced);
        EXPECT_EQ(m->int_value(25166), c.advertised_enforcement);
        EXPECT_EQ(m->isChangebitSet(25166), c.advertised_enforcement != 0) << "marked once it changes";
        EXPECT_TRUE(m->custom_metric_command().empty());
        ConfigFile::reset();
    }
}

// A refused value does not fail the read: it still returns 1, logs something and leaves the
// default. A device list is refused as a whole, so "mouse kbd tty1" leaves even slot 0 empty,
// although "mouse" alone is accepted.
TEST_F(ProbeSettings, UnsafeOrWrongValuesAreRefusedAndTheDefaultStays) {
    const char* const cases[] = {
        "RSET_SUPPORT = 7",
        "RSET_SUPPORT = RSET_ANY",
        "IDLE_DEVICES = /dev/mouse",
        "IDLE_DEVICES = ../etc/shadow",
        "IDLE_DEVICES = input/../../etc/shadow",
        "IDLE_DEVICES = input/",
        "IDLE_DEVICES = mouse kbd tty1",
        "CUSTOM_METRIC_COMMAND = metric.sh 3",
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        // A new capture for each case, so a message from an earlier line cannot satisfy the check.
        // It is inspected before machine() runs, which ties the message to the read itself.
        LogCapture log;
        ASSERT_EQ(read(line), 1);
        EXPECT_NE(log.text(), "") << "the refused value is logged";
        auto m = machine();
        EXPECT_EQ(m->rset_support_type(), RSET_SUPPORT_MCM_AFFINITY);
        EXPECT_STREQ(m->idle_device(0).chars(), "");
        EXPECT_TRUE(m->custom_metric_command().empty());
        ConfigFile::reset();
    }
}

TEST_F(ProbeSettings, ProcessorSetKindDecidesWhatTheUpdateCounts) {
    struct Case {
        const char* kind;
        bool counts_processors;  // the CPU manager is evaluated (25155)
    };
    const Case cases[] = {
        {"RSET_MCM_AFFINITY", true},
        {"RSET_CONSUMABLE_CPUS", true},
        {"RSET_USER_DEFINED", false},
        {"RSET_NONE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(read(std::string("RSET_SUPPORT = ") + c.kind), 1);
        auto m = machine();
        m->evaluateConfig();
        const std::vector<int> changed = m->changedSpecifications();
        const bool cpu_manager_marked = std::find(changed.begin(), changed.end(), 25155) != changed.end();
        if (c.counts_processors) {
            // The first evaluation finds the processors.
            EXPECT_TRUE(cpu_manager_marked);
            // For these kinds the processor count comes from the CPU manager's set of available
            // processors; for the others it is the system's count of online processors.
            EXPECT_EQ(m->int_value(25010), m->cpuManager().availCpusBArray().count());
        } else {
            EXPECT_FALSE(cpu_manager_marked);
            EXPECT_EQ(m->int_value(25010), sysconf(_SC_NPROCESSORS_ONLN));
        }
        ConfigFile::reset();
    }
}

TEST_F(ProbeSettings, ConfiguredCustomMetricIsAdvertisedWithItsArgumentsAsWritten) {
    // The words reach the program as they stand in the file: quotes,
    // backslashes and shell syntax are no syntax here.
    const std::string marker = dir_ + "/marker";
    // The script exits 7 only if it got exactly five arguments with the expected text. Otherwise
    // it writes what it got to the args file, one per line, and exits 3, so a metric of 7 proves
    // the whole command line.
    const std::string prog = script("metric",
                                    "[ \"$#\" = 5 ] && [ \"$1\" = \"it's\" ] && [ \"$2\" = 'a\\b' ] && "
                                    "[ \"$3\" = '\"q\"' ] && [ \"$4\" = '$(touch' ] && [ \"$5\" = '" + marker +
                                        ")' ] && exit 7\n"
                                    "for a; do printf '%s\\n' \"$a\"; done > " + dir_ + "/args; exit 3");
    // Split at blanks alone this gives five words: it's, a\b, "q", $(touch and the marker path
    // with its closing parenthesis. Had a shell expanded the line, the touch would have created
    // the marker file.
    ASSERT_EQ(read("CUSTOM_METRIC_COMMAND = " + prog + " it's a\\b \"q\" $(touch " + marker + ")"), 1);
    auto m = machine();
    m->evaluateConfig();
    // The args file exists only after a mismatch. On success the stream does not open and the text
    // stays empty, which is harmless as it only feeds the failure message.
    std::ifstream args(dir_ + "/args");
    const std::string got((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(m->int_value(25012), 7) << "the program was given:\n" << got;
    EXPECT_FALSE(fs::exists(marker));

    // A re-read without the keyword takes the command away: the metric is
    // no longer measured and keeps its last value.
    ConfigFile::reset();
    ASSERT_EQ(read(""), 1);
    m->reset();
    EXPECT_TRUE(m->custom_metric_command().empty());
}

TEST_F(ProbeSettings, CustomMetricProgramThatCannotRunGivesOneWithItsReason) {
    const std::string not_executable = dir_ + "/plain";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 5\n";
    ::chmod(not_executable.c_str(), 0644);
    // A directory with mode 0755 carries execute bits, so a check of permissions alone would let
    // it through.
    const std::string directory = dir_ + "/subdir";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0755);
    // Executable, but not a program the system can start.
    const std::string bad_format = dir_ + "/garbage";
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of ELF is one.
    std::ofstream(bad_format) << "\x7f" << "ELF not really\n";
    ::chmod(bad_format.c_str(), 0755);

    struct Case {
        std::string command;
        // For the last row this is the general message that each case must log anyway; the other
        // rows name a more specific cause.
        const char* reason;
    };
    const Case cases[] = {
        {not_executable, "is not an executable file"},
        {directory, "is not an executable file"},
        {dir_ + "/missing", "is not an executable file"},
        {"relative/metric 3", "is not an absolute path"},
        {bad_format, "Cannot spawn new CustomMetric Process Command ="},
    };
    StartdMachine m(string("node1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LogCapture log;
        EXPECT_EQ(m.forkCustomMetric(c.command.c_str()), 1);
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_TRUE(log.contains("Cannot spawn new CustomMetric Process Command =")) << log.text();
    }
}

TEST_F(ProbeSettings, CustomMetricProgramThatDoesNotEndIsKilled) {
    StartdMachine::customMetricSeconds = 1;
    // exec makes sleep replace the shell, so the process that was started is itself the one that
    // hangs and no child is left when it is killed.
    const std::string prog = script("hang", "exec sleep 600");
    StartdMachine m(string("node1"));
    LogCapture log;
    // A timeout gives the same 1 as a program that cannot be started; only the log tells them
    // apart.
    EXPECT_EQ(m.forkCustomMetric(prog.c_str()), 1);
    EXPECT_TRUE(log.contains("did not end within 1 seconds; it is killed.")) << log.text();
}

TEST_F(ProbeSettings, IdleDevicesTakePartInTheIdleTime) {
    // The device of /dev used last.
    std::string device;
    time_t newest = 0;
    for (const auto& e : fs::directory_iterator("/dev")) {
        struct stat st;
        const std::string name = e.path().filename().string();
        if (name.find('.') != std::string::npos || stat(e.path().c_str(), &st) != 0) continue;
        // The empty check takes the first usable entry whatever its time, so a device is found
        // even if no access time is above 0.
        if (device.empty() || st.st_atime > newest) {
            device = name;
            newest = st.st_atime;
        }
    }
    ASSERT_FALSE(device.empty());
    const std::string utmp = dir_ + "/utmp";  // no user logged in
    std::ofstream(utmp).flush();

    ASSERT_EQ(read(""), 1);
    auto quiet = machine();
    quiet->set_utmp_path(string(utmp.c_str()));
    // With nothing to measure from, the idle time must come out as at least a day, 86400 seconds.
    EXPECT_GE(quiet->userIdleTime(), 86400) << "no user, no device, no keyboard event";

    ConfigFile::reset();
    ASSERT_EQ(read("IDLE_DEVICES = " + device), 1);
    auto m = machine();
    m->set_utmp_path(string(utmp.c_str()));
    // Taken first: the device's access time only moves on.
    struct stat st;
    ASSERT_EQ(stat(("/dev/" + device).c_str(), &st), 0);
    // Held at 0 in case the access time lies ahead of the clock.
    const long since_use = std::max(0L, static_cast<long>(time(nullptr) - st.st_atime));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    const int idle = m->userIdleTime();
    EXPECT_TRUE(log.contains("/dev/" + device + " idle ")) << log.text();
    // Only an upper bound, since a use of the device after the stat makes the idle time shorter.
    // The extra second covers the clock ticking between the two readings: with 5 seconds since the
    // last use, 6 still passes.
    EXPECT_LE(idle, since_use + 1);
}

}  // namespace
