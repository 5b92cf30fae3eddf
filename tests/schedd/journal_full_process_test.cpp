// The whole road while the scheduling daemon's spool is full: its spool
// directory is a small file system of the test's own (a tmpfs, mounted in a
// mount namespace of the test's thread, which the daemons it starts share),
// filled while steps run so that their ends cannot be journaled.  Once space
// returns and the daemon restarts, every acknowledged job ends exactly once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "RoadCluster.h"

namespace {

using qwtest::count_of;
using qwtest::Road;

// A mount namespace of this thread's own, its mounts private: what is
// mounted here is seen by this thread and the processes it starts only, and
// goes with the test's process.  Empty, or why it cannot be had.
std::string private_mounts() {
    if (::geteuid() != 0) return "needs root to mount a file system";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return std::string();
}

// Writes the file until the file system is full; the bytes written.
long fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string block(4096, 'x');
    long written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += n;
    }
    ::close(fd);
    return written;
}

}  // namespace

TEST(JournalFull, JobsThatEndWhileTheSpoolIsFullEndOnceWhenSpaceReturns) {
    const std::string why = private_mounts();
    if (!why.empty()) GTEST_SKIP() << why;
    Road::Options o;
    o.slots = 4;
    std::string spool;
    o.before_daemons = [&](const qwtest::ScratchTree& t) {
        spool = t.path("spool");
        ASSERT_EQ(::mount("qw-spool", spool.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0) << std::strerror(errno);
    };
    o.after_daemons = [&](const qwtest::ScratchTree&) {
        if (!spool.empty()) ::umount2(spool.c_str(), MNT_DETACH);
    };
    Road road(o);
    ASSERT_FALSE(spool.empty());
    // Each program notes that it ran, then waits for the file "go".
    const std::string script = road.tree().write(
        "work/wait.sh", "#!/bin/sh\necho run >> " + road.tree().path("runs.") + "$1\nwhile [ ! -f " +
                            road.tree().path("go") + " ]; do sleep 0.1; done\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    constexpr int kJobs = 3;
    std::vector<std::string> jobs;
    for (int i = 0; i < kJobs; ++i) {
        const std::string job = road.submit(
            "wait" + std::to_string(i) + ".cmd",
            "# @ executable = " + script + "\n# @ arguments = " + std::to_string(i) + "\n# @ initialdir = " +
                road.tree().path("work") + "\n# @ class = small\n# @ queue\n");
        ASSERT_FALSE(job.empty());
        jobs.push_back(job);
    }
    for (int i = 0; i < kJobs; ++i)
        ASSERT_TRUE(qwtest::poll_until([&] { return road.tree().read("runs." + std::to_string(i)) == "run\n"; },
                                       90000))
            << "job " << jobs[i] << " did not start";

    // The spool fills up.  A submission too large for what is left finds
    // the journal full and is refused (not acknowledged); nothing the
    // daemon journals from then on reaches the disk.
    ASSERT_GT(fill(spool + "/filler"), 0);
    std::string big = "# @ executable = /bin/true\n# @ class = small\n";
    while (big.size() < 64 * 1024) big += "# a comment line that makes the job command file large enough\n";
    big += "# @ queue\n";
    EXPECT_EQ(road.submit_text(big), 0);
    road.wait_schedd("could not be written to the journal; submission refused.");

    // The steps end while the spool is full.
    road.tree().write("go", "");
    for (const std::string& job : jobs)
        road.wait_schedd("The end of job " + job + " could not be written to the journal.");

    // Space returns and the daemon starts again: it finds the steps still
    // running in its journal and repeats their start orders, which the node
    // answers with the ends it kept.
    ASSERT_EQ(::unlink((spool + "/filler").c_str()), 0);
    road.restart_schedd();
    for (const std::string& job : jobs) road.wait_schedd("Job " + job + " has left the queue (Completed).");
    const std::string history = road.tree().read("spool/history");
    for (const std::string& job : jobs) EXPECT_EQ(count_of(history, job + " "), 1) << history;
    EXPECT_EQ(count_of(history, "\n"), kJobs) << history;
    // No step ran a second time, and the node reported each end again once.
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(road.tree().read("runs." + std::to_string(i)), "run\n");
    const std::string startd = road.wait_startd("its end is reported again", kJobs);
    for (const std::string& job : jobs)
        EXPECT_EQ(count_of(startd, "JOB_START: Step " + job + ".0: Starting."), 1) << startd;
    // The central manager sees each step complete.
    for (const std::string& job : jobs) road.wait_cm("QW: Step " + job + ".0: Completed from Schedd");
}
