// Qwrt_startd as a process: the interval settings and their defaults at
// start-up and across re-reads of the configuration, and the removal of a
// step's status files from the terminated directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "StartdProcess.h"

namespace fs = std::filesystem;

namespace {

using namespace sdtest;

using qwtest::count_of;

std::string report(const Tree& tree, const Daemon& d) { return "log:\n" + tree.log() + "\nstderr:\n" + d.err(); }

void append(const std::string& path, const std::string& lines) { std::ofstream(path, std::ios::app) << lines; }

TEST(StartdSettings, IntervalDefaultsAndTheLastValidValueAcrossRereads) {
    Tree tree;
    // Nothing listens for the central manager: its notices fail at once.
    const std::string cfg = tree.write_config(free_port(),
                                              "POLLING_FREQUENCY = 0\nPOLLS_PER_UPDATE = 0\nJOB_LIMIT_POLICY = 0\n"
                                              "JOB_ACCT_Q_POLICY = 0\n");
    Daemon d(tree, {"-C", cfg});
    ASSERT_TRUE(log_shows(tree, d, "Set JOB_LIMIT_POLICY to")) << report(tree, d);
    // The settings are logged before the daemon takes its signals over; its
    // Unix socket, made after that, says a SIGHUP is now heard.
    ASSERT_TRUE(qwtest::socket_appears(tree.unix_path())) << report(tree, d);
    const std::string log = tree.log();
    for (const char* line : {"Invalid \"POLLING_FEQUENCY\": 0. Using default.", "Set POLLING_FREQENCY to 5",
                             "Invalid \"POLLS_PER_UPDATE\". Using default.", "Set POLLS_PER_UPDATE to 24",
                             "Invalid \"JOB_ACCT_Q_POLICY\": 0. Using default.", "Set JOB_ACCT_Q_POLICY to 300",
                             "Invalid \"JOB_LIMIT_POLICY\": 0. Using default.",
                             // 5 s times 24 polls, below the accounting interval
                             "Set JOB_LIMIT_POLICY to 120"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << report(tree, d);

    // A valid value, then 0 again: the last valid value stays.
    struct Step {
        const char* lines;
        const char* expected;
        int times;
    } steps[] = {
        {"POLLS_PER_UPDATE = 7\nJOB_LIMIT_POLICY = 400\n", "Set JOB_LIMIT_POLICY to 300", 1},
        {"POLLS_PER_UPDATE = 0\n", "Set POLLS_PER_UPDATE to 7", 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.lines);
        append(cfg, s.lines);
        d.signal(SIGHUP);
        EXPECT_TRUE(log_shows(tree, d, s.expected, s.times)) << report(tree, d);
    }
    EXPECT_EQ(count_of(tree.log(), "Invalid \"POLLS_PER_UPDATE\". Using default."), 2) << report(tree, d);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(45000), 0) << report(tree, d);
}

// The request that removes a step's status files (17), sent over the
// node's Unix socket as the daemon's own user.  The listener may still be
// starting: the connection is tried for a while.
bool send_remove_files(const std::string& unix_path, const std::string& step_id) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", unix_path.c_str());
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) return false;
    QwStream s(new FileDesc(fd));
    s.set_timeout(15);
    s.encode();
    int code = 17;
    string id(step_id.c_str());
    return s.route(code) && s.route(id) && s.endofrecord(1);
}

TEST(StartdStatusFiles, RemovedByStepIdButNeverOutsideTheTerminatedDirectory) {
    Tree tree;
    const std::string cfg = tree.write_config(free_port(), "STARTD_DEBUG = D_PERF\n");
    Daemon d(tree, {"-C", cfg});
    ASSERT_TRUE(log_shows(tree, d, "Set JOB_LIMIT_POLICY to")) << report(tree, d);
    const std::string terminated = tree.dir() + "/execute/terminated";
    ASSERT_TRUE(fs::is_directory(terminated)) << report(tree, d);
    for (const char* f : {"job_status.1.0", "job_usage.1.0", "job_status.2.0"})
        std::ofstream(terminated + "/" + f) << "x";
    // A directory whose name would let a step id climb out of the terminated
    // directory, and a file it would reach.
    fs::create_directories(terminated + "/job_status.d");
    fs::create_directories(terminated + "/job_usage.d");
    std::ofstream(tree.dir() + "/execute/victim") << "keep";

    struct Case {
        const char* id;
        const char* logged;
        int times;
    } cases[] = {
        {"1.0", "@@@ RmStartdFilesTx stepid 1.0", 1},
        {"d/../../victim", "REMOVE_FILES: \"d/../../victim\" is not a step id; no file removed.", 1},
        {"..", "REMOVE_FILES: \"..\" is not a step id; no file removed.", 1},
        // Neither file is there any more: both failures are logged.
        {"1.0", "2539-608 Cannot remove usage file", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(send_remove_files(tree.unix_path(), c.id)) << report(tree, d);
        EXPECT_TRUE(log_shows(tree, d, c.logged, c.times)) << report(tree, d);
    }
    EXPECT_FALSE(fs::exists(terminated + "/job_status.1.0"));
    EXPECT_FALSE(fs::exists(terminated + "/job_usage.1.0"));
    EXPECT_TRUE(fs::exists(terminated + "/job_status.2.0")) << "another step's file stays";
    EXPECT_TRUE(fs::exists(tree.dir() + "/execute/victim"));
    EXPECT_TRUE(fs::is_directory(terminated + "/job_status.d"));

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(45000), 0) << report(tree, d);
}

}  // namespace
