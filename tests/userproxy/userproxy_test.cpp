// The user proxy as the scheduling daemon sees it: its options and exit
// statuses, each file operation with its failures, the job command file
// exchange, and the identity stage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "model/Step.h"
#include "proxy/Credential.h"
#include "proxy/UserProxyClient.h"
#include "record/Element.h"
#include "stream/NetStream.h"

namespace {

using qwtest::read_file;

Vector<string> list_of(const std::vector<std::string>& names) {
    Vector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const char* const kTwoSteps =
    "#!/bin/sh\n"
    "# @ job_name = two\n"
    "# @ executable = /bin/true\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ queue\n";

// The final acknowledgement must be ack, with that message text.
void expect_final(UserProxyClient& p, int ack, const std::string& text) {
    int got = -9;
    std::string why;
    ASSERT_EQ(p.readFinal(got, why), 1);
    EXPECT_EQ(got, ack);
    EXPECT_EQ(why, text);
}

class UserProxyTest : public ::testing::Test {
protected:
    qwtest::ScratchTree tree{"qw_userproxy_test", {"files", "dest"}};

    // Starts the proxy with args and reads its ready flag.
    void start(UserProxyClient& p, const std::vector<std::string>& args) {
        ASSERT_EQ(p.start(QW_USERPROXY_PATH, args, 30), 0);
        std::string why;
        ASSERT_EQ(p.readReady(why), 1) << why;
    }
};

}  // namespace

// Usage errors end with 2 before a word is said; accepted forms go on to
// the conversation (here: empty lists, acknowledged 1).
TEST_F(UserProxyTest, OptionsAndConflicts) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 2},           {{"-i", "-f"}, 2},  {{"-f", "-i"}, 2},  {{"-d", "-r"}, 2},  {{"-r", "-d"}, 2},
        {{"-w", "-r"}, 2}, {{"-rx"}, 2},       {{"-q"}, 2},        {{"-rw", "-d"}, 2}, {{"-f", "-w", "-rw"}, 0},
        {{"-f", "-rxy"}, 0}, {{"-f", "-d"}, 0},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& a : k.args) line += a + " ";
        SCOPED_TRACE(line);
        UserProxyClient p;
        ASSERT_EQ(p.start(QW_USERPROXY_PATH, k.args, 30), 0);
        if (k.status == 0) {
            std::string why;
            ASSERT_EQ(p.readReady(why), 1);
            Vector<string> empty(0, 5);
            const bool r = line.find("-r") != std::string::npos, w = line.find("w ") != std::string::npos,
                       d = line.find("-d") != std::string::npos;
            ASSERT_EQ(p.sendFileLists(r ? &empty : nullptr, w ? &empty : nullptr, d ? &empty : nullptr), 1);
            int ack = -9;
            ASSERT_EQ(p.readFinal(ack, why), 1);
            EXPECT_EQ(ack, 1) << why;
        }
        EXPECT_EQ(p.wait(), k.status);
    }
    // -v prints the version line on standard output and ends.
    UserProxyClient p;
    ASSERT_EQ(p.start(QW_USERPROXY_PATH, {"-v"}, 30), 0);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p.from().get_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(out.rfind("qwuserproxy      1.0.0.0  ", 0), 0u) << out;
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(UserProxyTest, DeleteTriesEveryFileAndNamesTheFailures) {
    const std::string a = tree.write("files/a", "a"), c = tree.write("files/c", "c");
    const std::string missing = tree.path("files/missing");
    UserProxyClient p;
    start(p, {"-f", "-d"});
    Vector<string> del = list_of({a, missing, c});
    ASSERT_EQ(p.sendFileLists(nullptr, nullptr, &del), 1);
    expect_final(p, 0, "qwuserproxy: 2539-865 The unlink of file " + missing +
                       " failed, errno=2 [No such file or directory].\n");
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(p.wait(), 16);
}

// A local copy keeps the set-id and access bits, not the sticky bit, and
// leaves a pair naming one file alone; lists of different lengths copy
// nothing.
TEST_F(UserProxyTest, LocalCopy) {
    const std::string src = tree.write("files/src", "contents\n");
    ::chmod(src.c_str(), 07755);
    const std::string same = tree.write("files/same", "same\n");
    const std::string dst = tree.path("dest/dst");
    {
        UserProxyClient p;
        start(p, {"-f", "-rw"});
        Vector<string> from = list_of({src, same}), to = list_of({dst, same});
        ASSERT_EQ(p.sendFileLists(&from, &to, nullptr), 1);
        int ack = -9;
        std::string why;
        ASSERT_EQ(p.readFinal(ack, why), 1);
        EXPECT_EQ(ack, 1) << why;
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(read_file(dst), "contents\n");
        EXPECT_EQ(mode_of(dst), 06755u);
        EXPECT_EQ(read_file(same), "same\n");
    }
    {
        UserProxyClient p;
        start(p, {"-f", "-rw"});
        Vector<string> from = list_of({src, same}), to = list_of({tree.path("dest/other")});
        ASSERT_EQ(p.sendFileLists(&from, &to, nullptr), 1);
        expect_final(p, 0, "2539-864 The number of source files 2 does not match the number of destination files 1.\n");
        EXPECT_EQ(p.wait(), 10);
        EXPECT_FALSE(exists(tree.path("dest/other")));
    }
}

// Receiving three files of which the second cannot be made: the first
// arrives, the second is refused (and acknowledged), the third is never
// offered.
TEST_F(UserProxyTest, ReceivingStopsAtTheFirstFileThatFails) {
    const std::string big(10000, 'x');
    const std::string first_src = tree.write("files/one", big + "end\n");
    const std::string one = tree.path("dest/one");
    const std::string two = tree.path("nodir/two");
    const std::string three = tree.path("dest/three");
    UserProxyClient p;
    start(p, {"-f", "-w"});
    Vector<string> to = list_of({one, two, three});
    ASSERT_EQ(p.sendFileLists(nullptr, &to, nullptr), 1);
    const int fd = ::open(first_src.c_str(), O_RDONLY);
    int ack = -9;
    std::string why;
    EXPECT_EQ(p.sendFile(fd, ack, why), 1);
    ::close(fd);
    EXPECT_EQ(ack, 1) << why;
    EXPECT_EQ(p.sendFile(-1, ack, why), 0);
    EXPECT_EQ(ack, 1);
    ASSERT_EQ(p.readFinal(ack, why), 1);
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(why.rfind("qwuserproxy: 2539-866 Cannot open output file " + tree.path("nodir") + "/", 0), 0u) << why;
    EXPECT_NE(why.find("(temporary for " + two + "), errno = 2 (No such file or directory).\n"), std::string::npos);
    EXPECT_EQ(p.wait(), 14);
    EXPECT_EQ(read_file(one), big + "end\n");
    EXPECT_EQ(mode_of(one), 0700u);
    EXPECT_FALSE(exists(three));
}

TEST_F(UserProxyTest, SendingFilesAndOneThatCannotBeOpened) {
    const std::string a = tree.write("files/a", "first\n");
    const std::string missing = tree.path("files/missing");
    UserProxyClient p;
    start(p, {"-f", "-r"});
    Vector<string> from = list_of({a, missing, a});
    ASSERT_EQ(p.sendFileLists(&from, nullptr, nullptr), 1);
    const std::string got = tree.path("dest/got");
    const int fd = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(p.receiveFile(fd), 1);
    ::close(fd);
    EXPECT_EQ(read_file(got), "first\n");
    EXPECT_EQ(p.receiveFile(-1), 0);
    expect_final(p, 0, "qwuserproxy: 2539-868 Cannot open the input file " + missing +
                       ", errno = 2 (No such file or directory).\n");
    EXPECT_EQ(p.wait(), 12);
}

// The job command file exchange: a parsed job with the expected steps
// comes back with the number and host it was given; a wrong step count,
// a file that does not parse and one that does not arrive whole each get
// their flag and status, and no job.
TEST_F(UserProxyTest, JobCommandFileExchange) {
    {
        UserProxyClient p;
        start(p, {"-f", "-p /tmp 7 myhost 2 job.cmd"});
        Job* job = nullptr;
        ASSERT_EQ(p.exchangeJobCommandFile(kTwoSteps, job), 1);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->number, 7);
        EXPECT_STREQ(job->scheddHost.chars(), "myhost");
        EXPECT_STREQ(job->jobName.chars(), "two");
        EXPECT_EQ(job->steps().count(), 2);
        job->rel_ref("test");
        EXPECT_EQ(p.wait(), 0);
    }
    struct Case {
        std::string steps;
        std::string text;
        int flag;
        int status;
    };
    for (const Case& k : std::vector<Case>{{"3", kTwoSteps, 3, 255},
                                           {"1", "# @ no_such_keyword = 1\n# @ queue\n", 2, 3}}) {
        SCOPED_TRACE(k.text);
        UserProxyClient p;
        start(p, {"-f", "-p /tmp 7 myhost " + k.steps + " job.cmd"});
        Job* job = nullptr;
        EXPECT_EQ(p.exchangeJobCommandFile(k.text, job), k.flag);
        EXPECT_EQ(job, nullptr);
        EXPECT_EQ(p.wait(), k.status);
    }
    // A piece longer than the protocol allows: the file was not received.
    UserProxyClient p;
    start(p, {"-f", "-p /tmp 7 myhost 1 job.cmd"});
    int flag = -9;
    p.from().decode();
    ASSERT_TRUE(p.from().route(flag));
    EXPECT_EQ(flag, 1);
    p.from().skiprecord();
    p.to().encode();
    int huge = 1 << 20;
    ASSERT_TRUE(p.to().route(huge) && p.to().endofrecord(1));
    p.from().decode();
    ASSERT_TRUE(p.from().route(flag));
    EXPECT_EQ(flag, 2);
    EXPECT_EQ(p.wait(), 254);
}

// The identity stage: something else than a credential is refused; a
// credential makes the proxy the user (its second stage cannot remove a
// root-owned directory's file, and can a file the user may remove), and a
// parse runs as the user as well.
TEST_F(UserProxyTest, IdentityStage) {
    {
        UserProxyClient p;
        ASSERT_EQ(p.start(QW_USERPROXY_PATH, {"-i", "-d"}, 30), 0);
        p.to().encode();
        int junk = 5;
        ASSERT_TRUE(p.to().route(junk) && p.to().endofrecord(1));
        std::string why;
        EXPECT_EQ(p.readReady(why), 0);
        EXPECT_EQ(why, "qwuserproxy: 2539-870 Cannot read the user credentials from the Schedd.\n");
        EXPECT_EQ(p.wait(), 1);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "taking on another user needs root";
    ::chmod(tree.dir().c_str(), 0755);
    const std::string locked = tree.write("files/locked", "x");
    ::chmod(tree.path("files").c_str(), 0755);
    ::mkdir(tree.path("open").c_str(), 0777);
    ::chmod(tree.path("open").c_str(), 0777);
    const std::string removable = tree.write("open/removable", "x");
    Credential* nobody = Credential::of_user("nobody");
    nobody->get_ref("test");
    ASSERT_GE(nobody->uid, 0);
    {
        UserProxyClient p;
        ASSERT_EQ(p.start(QW_USERPROXY_PATH, {"-i", "-d"}, 30), 0);
        ASSERT_EQ(p.sendCredential(*nobody), 1);
        std::string why;
        ASSERT_EQ(p.readReady(why), 1) << why;
        Vector<string> del = list_of({locked, removable});
        ASSERT_EQ(p.sendFileLists(nullptr, nullptr, &del), 1);
        int ack = -9;
        ASSERT_EQ(p.readFinal(ack, why), 1);
        EXPECT_EQ(ack, 0);
        EXPECT_EQ(why, "qwuserproxy: 2539-865 The unlink of file " + locked + " failed, errno=13 [Permission denied].\n");
        EXPECT_EQ(p.wait(), 16);
        EXPECT_TRUE(exists(locked));
        EXPECT_FALSE(exists(removable));
    }
    {
        UserProxyClient p;
        ASSERT_EQ(p.start(QW_USERPROXY_PATH, {"-i", "-p /tmp 9 myhost 2 job.cmd"}, 30), 0);
        ASSERT_EQ(p.sendCredential(*nobody), 1);
        std::string why;
        ASSERT_EQ(p.readReady(why), 1) << why;
        Job* job = nullptr;
        ASSERT_EQ(p.exchangeJobCommandFile(kTwoSteps, job), 1);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->number, 9);
        job->rel_ref("test");
        EXPECT_EQ(p.wait(), 0);
    }
    // A user the system does not know.
    Credential* ghost = Credential::of_user("no_such_user_here");
    ghost->get_ref("test");
    ghost->uid = 4242;
    ghost->gid = 4242;
    UserProxyClient p;
    ASSERT_EQ(p.start(QW_USERPROXY_PATH, {"-i", "-d"}, 30), 0);
    ASSERT_EQ(p.sendCredential(*ghost), 1);
    std::string why;
    EXPECT_EQ(p.readReady(why), 0);
    EXPECT_EQ(why.rfind("qwuserproxy: 2539-871 Cannot set the uid for the specified user on ", 0), 0u) << why;
    EXPECT_EQ(p.wait(), 1);
    ghost->rel_ref("test");
    nobody->rel_ref("test");
}

// File lists that break off are a failure the daemon hears of: the final
// acknowledgement is 0 with 2539-863, and the status 8.
TEST_F(UserProxyTest, BrokenFileListsAreReportedAsAFailure) {
    const std::string a = tree.write("files/a", "a");
    UserProxyClient p;
    start(p, {"-f", "-d"});
    p.to().encode();
    int count = 3, growth = 5;
    string only(a.c_str());
    ASSERT_TRUE(p.to().route(count) && p.to().route(growth) && p.to().route(only) && p.to().endofrecord(1));
    expect_final(p, 0, "qwuserproxy: 2539-863 Cannot read vector of filenames from the Schedd.\n");
    EXPECT_EQ(p.wait(), 8);
    EXPECT_TRUE(exists(a));
}

// SIGTERM while a file is on its way: status 15, and the temporary file the
// file was going to goes with the process.
TEST_F(UserProxyTest, SigtermLeavesNoTemporaryFile) {
    UserProxyClient p;
    start(p, {"-f", "-w"});
    Vector<string> to = list_of({tree.path("dest/never")});
    ASSERT_EQ(p.sendFileLists(nullptr, &to, nullptr), 1);
    int flag = -9;
    p.from().decode();
    ASSERT_TRUE(p.from().route(flag));
    ASSERT_EQ(flag, 1);
    // The temporary file is there now; the proxy waits for the contents.
    auto entries = [&] {
        int n = 0;
        if (DIR* d = ::opendir(tree.path("dest").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ++n;
            ::closedir(d);
        }
        return n;
    };
    EXPECT_EQ(entries(), 1);
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait(), 15);
    EXPECT_EQ(entries(), 0);
}

// The proxy gets none of its caller's descriptors besides its two streams:
// a descriptor the caller holds open (without close-on-exec) cannot be
// read through the proxy's own descriptor table.
TEST_F(UserProxyTest, KeepsNoneOfTheCallersDescriptors) {
    const std::string secret = tree.write("files/secret", "journal\n");
    const int held = ::open(secret.c_str(), O_RDONLY);
    ASSERT_GE(held, 3);
    const std::string through = "/proc/self/fd/" + std::to_string(held);
    UserProxyClient p;
    start(p, {"-f", "-r"});
    Vector<string> from = list_of({through});
    ASSERT_EQ(p.sendFileLists(&from, nullptr, nullptr), 1);
    EXPECT_EQ(p.receiveFile(-1), 0);
    expect_final(p, 0, "qwuserproxy: 2539-868 Cannot open the input file " + through +
                       ", errno = 2 (No such file or directory).\n");
    EXPECT_EQ(p.wait(), 12);
    ::close(held);
}
