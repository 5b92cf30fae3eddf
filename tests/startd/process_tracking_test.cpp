// The node's side of the process-tracking module, against a stand-in that
// serves the module's two files from a directory of the test's: the
// commands written for each operation, writes the module refuses, the
// module's presence in the modules list, and the starter list read back
// after a restart, also when it is malformed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../support/ProcessTestUtil.h"
#include "host/ProcessTracking.h"

namespace {

// A module stand-in: pt_cmd is a FIFO whose reader takes each opening's
// text as one command (the test lets each be taken before the next).
class ModuleStandIn {
public:
    ModuleStandIn() : tree_("qw_proctrk_test", {"processtracking"}) {
        fifo_ = tree_.path("processtracking/pt_cmd");
        ::mkfifo(fifo_.c_str(), 0600);
        reader_ = std::thread([this] { serve(); });
    }
    ~ModuleStandIn() {
        stop_ = true;
        // Wakes the reader if it waits in its open; one that saw the stop
        // before opening again has gone (a blocking open would then wait for
        // a reader for ever).  Without a reader the open fails at once.
        while (!done_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            else std::this_thread::yield();
        }
        reader_.join();
    }
    std::string root() const { return tree_.dir(); }
    qwtest::ScratchTree& tree() { return tree_; }
    std::vector<std::string> commands() {
        // Each command was taken once its writer closed the file.
        qwtest::poll_until([this] {
            std::lock_guard<std::mutex> lk(m_);
            return pending_ == 0;
        }, 5000, 5);
        std::lock_guard<std::mutex> lk(m_);
        return commands_;
    }
    void expect_one() {
        std::lock_guard<std::mutex> lk(m_);
        ++pending_;
    }

private:
    void serve() {
        serve_commands();
        done_ = true;
    }
    void serve_commands() {
        while (!stop_) {
            int fd;
            while ((fd = ::open(fifo_.c_str(), O_RDONLY)) < 0 && errno == EINTR) {}
            if (fd < 0) return;
            std::string text;
            char buf[256];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) text.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            if (stop_) break;
            std::lock_guard<std::mutex> lk(m_);
            commands_.push_back(text);
            if (pending_ > 0) --pending_;
        }
    }
    qwtest::ScratchTree tree_;
    std::string fifo_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<std::string> commands_;
    int pending_ = 0;
};

}  // namespace

TEST(ProcessTracking, EachOperationWritesItsCommand) {
    ModuleStandIn module;
    ProcessTracking pt(module.root());
    int err = 0;
    struct {
        std::function<int()> op;
        const char* command;
    } cases[] = {
        {[&] { return pt.version_check(err); }, "3,1000"},
        {[&] { return pt.register_startd(77, err); }, "0,77"},
        {[&] { return pt.register_job(4242); }, "2,4242"},
        {[&] { return pt.suspend_job(4242, 0); }, "4,4242,0"},
        {[&] { return pt.resume_job(4242, 1); }, "5,4242,1"},
        {[&] { return pt.set_state(4242, ProcessTracking::kStopped); }, "6,4242,512"},
        {[&] { return pt.set_state(4242, ProcessTracking::kResumedInCheckpoint); }, "6,4242,1073741824"},
    };
    std::vector<std::string> expected;
    for (auto& c : cases) {
        module.expect_one();
        EXPECT_EQ(c.op(), 0) << c.command;
        expected.push_back(c.command);
        // The stand-in takes the command before the next one opens its file.
        module.commands();
    }
    EXPECT_EQ(module.commands(), expected);
}

// A module that refuses every write (a full device) fails each operation;
// one that is not there at all fails at the open.
TEST(ProcessTracking, RefusedAndMissingCommandFilesFail) {
    qwtest::ScratchTree tree("qw_proctrk_full", {"processtracking"});
    ProcessTracking missing(tree.dir());
    EXPECT_EQ(missing.suspend_job(10, 0), -1);
    int err = 0;
    EXPECT_EQ(missing.send_cmd("4,10,0", 3, err), -1);
    EXPECT_EQ(err, ENOENT);

    ASSERT_EQ(::symlink("/dev/full", tree.path("processtracking/pt_cmd").c_str()), 0);
    ProcessTracking full(tree.dir());
    EXPECT_EQ(full.suspend_job(10, 0), -1);
    EXPECT_EQ(full.resume_job(10, 0), -1);
    EXPECT_EQ(full.set_state(10, ProcessTracking::kResumed), -1);
    EXPECT_EQ(full.register_job(10), -1);
    EXPECT_LT(full.send_cmd("6,10,256", 0, err), 1);
    EXPECT_EQ(err, ENOSPC);
}

TEST(ProcessTracking, TheModuleIsFoundByItsNamesPrefix) {
    struct {
        const char* modules;
        bool loaded;
    } cases[] = {
        {"ext4 1 0 - Live\nproctrk 1 0 - Live\n", true},
        {"proctrk_old 5 0 - Live\n", true},
        {"ext4 1 0 - Live\nxproctrk 1 0 - Live\n", false},
        {"", false},
    };
    for (auto& c : cases) {
        qwtest::ScratchTree tree("qw_proctrk_mod", {});
        tree.write("modules", c.modules);
        ProcessTracking pt(tree.dir());
        int err = -1;
        EXPECT_EQ(pt.query_load(err), 0) << c.modules;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(pt.loaded(), c.loaded) << c.modules;
    }
    qwtest::ScratchTree none("qw_proctrk_mod", {});
    ProcessTracking pt(none.dir());
    int err = 0;
    EXPECT_EQ(pt.query_load(err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(pt.loaded());
}

// The starter list: every well-formed line is reported; a malformed line is
// skipped, a malformed count reads nothing, a count beyond the lines ends
// at the file's end.
TEST(ProcessTracking, TheStarterListIsReadAsFarAsItIsSound) {
    using Found = std::vector<std::pair<int, int>>;
    struct {
        const char* name;
        const char* jobs;
        Found found;
    } cases[] = {
        {"two", "2\n101 512\n102 256\n", {{101, 512}, {102, 256}}},
        {"none", "0\n101 512\n", {}},
        {"short", "2147483647\n101 600\n", {{101, 600}}},
        {"bad line", "3\n101 512\nrubbish\n103 1 extra\n", {{101, 512}}},
        {"bad count", "lots\n101 512\n", {}},
        {"negative count", "-4\n101 512\n", {}},
        {"out of range", "1\n99999999999 512\n", {}},
        {"empty", "", {}},
    };
    for (auto& c : cases) {
        qwtest::ScratchTree tree("qw_proctrk_jobs", {"processtracking"});
        tree.write("processtracking/pt_jobs", c.jobs);
        ProcessTracking pt(tree.dir());
        Found found;
        const int n = pt.read_starter_list([&](int pid, int state) { found.emplace_back(pid, state); });
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.found.size())) << c.name;
    }
    EXPECT_TRUE(ProcessTracking::is_stopped_state(512));
    EXPECT_TRUE(ProcessTracking::is_stopped_state(767));
    EXPECT_FALSE(ProcessTracking::is_stopped_state(768));
    EXPECT_FALSE(ProcessTracking::is_stopped_state(256));
}
