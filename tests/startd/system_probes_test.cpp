// The node daemon's system helpers: the removal of a directory tree, the
// clock-tick constant and the processor identification instruction.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/SystemProbes.h"
#include "log/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a directory of its own under /tmp, with its path in dir_, and removes whatever
// the test left there.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qw_removedir_XXXXXX";
        // mkdtemp writes the final name over the X's, so the template must be a writable array and
        // is copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // A directory left at mode 0555 would keep a user other than root from deleting its
        // entries, so write permission comes back before remove_all. is_directory() follows links;
        // the is_symlink() test keeps chmod off their targets.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_))
            if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
        fs::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(Scratch, RemovesTheTreeButNeverFollowsALink) {
    const std::string step = dir_ + "/step";
    const std::string elsewhere = dir_ + "/elsewhere";
    fs::create_directories(step + "/a/b");
    fs::create_directories(elsewhere);
    std::ofstream(step + "/a/b/file") << "x";
    std::ofstream(step + "/top") << "y";
    std::ofstream(elsewhere + "/kept") << "z";
    // A walk that took this link for a plain directory would descend into elsewhere and delete
    // kept.
    fs::create_directory_symlink(elsewhere, step + "/a/link");
    fs::create_symlink(elsewhere + "/kept", step + "/filelink");

    EXPECT_EQ(removeDir(step.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(step)));
    EXPECT_TRUE(fs::exists(elsewhere + "/kept")) << "the link is removed, not what it points to";
}

TEST_F(Scratch, FailuresKeepTheDirectoryAndAreLogged) {
    struct Case {
        const char* what;
        bool make;
        const char* logged;
    } cases[] = {
        {"a missing directory", false, "Unable to open"},
        {"an entry that cannot be removed", true, "Failed to remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string step = dir_ + "/" + c.what;
        if (c.make) {
            // Deleting f needs write permission on locked, which mode 0555 denies its owner; f
            // therefore stays, and with it locked and step.
            fs::create_directories(step + "/locked");
            std::ofstream(step + "/locked/f") << "x";
            std::ofstream(step + "/other") << "x";
            ::chmod((step + "/locked").c_str(), 0555);
        }
        // Only the permission case is skipped for root; the missing directory is still checked.
        if (c.make && ::geteuid() == 0) continue;  // root removes anything
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(removeDir(step.c_str()), -1);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        if (c.make) {
            EXPECT_TRUE(fs::exists(step + "/locked/f"));
            EXPECT_FALSE(fs::exists(step + "/other")) << "the walk goes on after a failure";
        }
    }
}

TEST(SystemConstants, ClockTicksAndProcessorIdentification) {
    EXPECT_EQ(QW_CLK_TCK, static_cast<int>(sysconf(_SC_CLK_TCK)));
    // Equality alone would also hold if both sides were -1, the answer of a failed sysconf.
    EXPECT_GT(QW_CLK_TCK, 0);
#if defined(__x86_64__) || defined(__i386__)
    // Leaf 0 puts vendor letters in ecx and edx as well, so 7 and 9 surviving the call shows that
    // GETCPUID hands back only eax and ebx here.
    unsigned int eax = 0, ebx = 0, ecx = 7, edx = 9;
    GETCPUID(0, &eax, &ebx, &ecx, &edx);
    EXPECT_GE(eax, 1u) << "leaf 0 answers the highest leaf";
    EXPECT_NE(ebx, 0u) << "and the vendor's first four letters";
    EXPECT_EQ(ecx, 7u);
    EXPECT_EQ(edx, 9u);
#endif
}

}  // namespace
