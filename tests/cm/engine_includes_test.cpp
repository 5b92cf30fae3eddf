// The engine (every folder of cm/ below the daemon) never includes the
// daemon framework or the machine queues.  The include roots keep the
// engine's folders from reaching the daemon's, and its libraries link
// nothing of the daemon, but libqwapi carries the framework's classes, so
// only the sources can tell: this reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The engine's folders, the layers below the daemon.
const char* const kEngineFolders[] = {"model", "state", "sched", "machines", "reservation", "torus", "fairshare"};

// "<file>:<line>: <include>" for every include of a daemon-framework header
// (daemon/..., trans/MachineQueue.h) in the engine's sources under root.
std::vector<std::string> daemon_includes(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*["<]((daemon/[^">]+)|trans/MachineQueue\.h)[">])");
    std::vector<std::string> found;
    for (const char* folder : kEngineFolders) {
        const fs::path dir = root / folder;
        if (!fs::is_directory(dir)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                std::smatch m;
                if (std::regex_search(line, m, include))
                    found.push_back(fs::relative(e.path(), root).string() + ":" + std::to_string(n) + ": " +
                                    m[1].str());
            }
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

class PlantedTree : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qw_engine_includes.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    fs::path root_;
};

}  // namespace

TEST(EngineIncludes, TheEngineIncludesNoDaemonHeader) {
    const fs::path root = QW_CM_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "state")) << root;
    EXPECT_EQ(joined(daemon_includes(root)), "");
}

// The check finds what a planted tree holds, and only that: the forms an
// include may take, in headers and sources of any engine folder and below
// it, and none of the daemon's own folders, a comment or a look-alike name.
TEST_F(PlantedTree, FindsEveryDaemonIncludeOfTheEngine) {
    write("state/Planted.cpp", "#include \"state/cmState.h\"\n#include \"daemon/NetProcess.h\"\n");
    write("sched/Planted.h", "#pragma once\n  #  include <trans/MachineQueue.h>\n");
    write("state/ports/Planted.h", "#include \"daemon/Listener.h\"\n");
    write("model/Clean.cpp",
          "// #include \"daemon/NetProcess.h\"\n#include \"trans/MachineQueues.h\"\n#include \"trans/TransAction.h\"\n");
    write("core/Wiring.cpp", "#include \"daemon/NetProcess.h\"\n#include \"trans/MachineQueue.h\"\n");
    write("state/Notes.txt", "#include \"daemon/NetProcess.h\"\n");
    std::vector<std::string> found = daemon_includes(root_);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(joined(found),
              "sched/Planted.h:2: trans/MachineQueue.h\n"
              "state/Planted.cpp:2: daemon/NetProcess.h\n"
              "state/ports/Planted.h:1: daemon/Listener.h\n");
}
