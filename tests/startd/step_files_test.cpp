// A step file's rewrite: a reader finds one whole version under the file's
// name at every moment, a rewrite reuses the step's two files instead of
// making a new one, and a rewrite that fails leaves the current version.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "steps/StepFiles.h"

namespace {

// A scratch directory with an execute directory in it, removed at the end.
class Tree {
public:
    Tree() {
        char name[] = "/tmp/qw_stepfiles.XXXXXX";
        if (::mkdtemp(name)) dir_ = name;
        ::mkdir(path("execute").c_str(), 0755);
    }
    ~Tree() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string read(const std::string& rel) const { return read_path(path(rel)); }
    static std::string read_path(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string dir_;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(StepFiles, RewritesSwapTheFileWithItsScratchCopy) {
    Tree tree;
    const std::string path = tree.path("execute/job_status.h.1.0");
    const std::string scratch = scratch_path(path);
    EXPECT_EQ(scratch, path + ".tmp");

    // The first version: nothing to swap with, no scratch copy left.
    ASSERT_EQ(replace_file(path, bytes_of("version 1")), 1);
    EXPECT_EQ(tree.read("execute/job_status.h.1.0"), "version 1");
    EXPECT_FALSE(exists(scratch));

    // Each later version is whole under the name; the one before it is the
    // scratch copy, and the two files take turns.
    std::set<ino_t> inodes{inode_of(path)};
    for (int v = 2; v <= 8; ++v) {
        // A shorter version leaves nothing of a longer one behind.
        const std::string text = v % 2 ? "version " + std::to_string(v) : "v" + std::to_string(v);
        ASSERT_EQ(replace_file(path, bytes_of(text)), 1) << v;
        EXPECT_EQ(tree.read("execute/job_status.h.1.0"), text);
        const std::string before = (v - 1) % 2 ? "version " + std::to_string(v - 1) : "v" + std::to_string(v - 1);
        EXPECT_EQ(Tree::read_path(scratch), before) << v;
        inodes.insert(inode_of(path));
        inodes.insert(inode_of(scratch));
    }
    EXPECT_EQ(inodes.size(), 2u) << "a rewrite made a new file";
}

TEST(StepFiles, AFailedRewriteLeavesTheCurrentVersion) {
    Tree tree;
    const std::string path = tree.path("execute/job_usage.h.2.0");
    ASSERT_EQ(replace_file(path, bytes_of("current")), 1);
    // A scratch copy that cannot be written (a directory in its place).
    ASSERT_EQ(::mkdir(scratch_path(path).c_str(), 0755), 0);
    EXPECT_EQ(replace_file(path, bytes_of("next")), 0);
    EXPECT_EQ(tree.read("execute/job_usage.h.2.0"), "current");
    ASSERT_EQ(::rmdir(scratch_path(path).c_str()), 0);
    // A directory that is not there: nothing is written.
    EXPECT_EQ(replace_file(tree.path("gone/job_status.h.3.0"), bytes_of("x")), 0);
    EXPECT_FALSE(exists(tree.path("gone")));
}

TEST(StepFiles, ScratchNames) {
    const struct {
        const char* name;
        bool scratch;
    } cases[] = {
        {"job_status.h.1.0.tmp", true}, {"job_usage.h.1.0.tmp", true}, {"job_status.h.1.0", false},
        {"job_usage.h.1.0", false},     {"job_status..tmp", false},    {"job_status.tmp", false},
        {"StarterLog.h.1.0.tmp", false}, {"h.1.0.tmp", false},         {".tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_scratch_name(c.name), c.scratch) << c.name;
}
