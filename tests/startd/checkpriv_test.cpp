// qwcheckpriv as the starter runs it: the exit status names the first of
// the step's three files that cannot be opened, with one message naming
// its full path; and the retry of opens that fail for a while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "CheckPriv.h"
#include "../support/ProcessTestUtil.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome run_checkpriv(const qwtest::ScratchTree& tree, const std::vector<std::string>& args) {
    std::string cmd = QW_CHECKPRIV_PATH;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " > " + tree.path("out") + " 2>&1";
    Outcome r;
    const int ws = std::system(cmd.c_str());
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = qwtest::read_file(tree.path("out"));
    return r;
}

}  // namespace

TEST(CheckPriv, TheFirstFileThatCannotBeOpenedGivesTheStatus) {
    qwtest::ScratchTree tree("qw_checkpriv", {"job", "other"});
    tree.write("job/in", "data\n");
    const std::string job = tree.path("job");
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;  // "" none
    } cases[] = {
        {"all open", {job, "in", "out1", "err1"}, 0, ""},
        {"no input", {job, "missing", "out2", "err2"}, 255, job + "/missing: No such file or directory (2)\n"},
        {"output in no directory", {job, "in", "nodir/out", "err3"}, 254,
         job + "/nodir/out: No such file or directory (2)\n"},
        {"output a directory", {job, "in", ".", "err4"}, 254, job + "/.: Is a directory (21)\n"},
        {"error under a file", {job, "in", "out5", "in/err"}, 253, job + "/in/err: Not a directory (20)\n"},
        {"absolute output", {job, "in", tree.path("other/out6"), "err6"}, 0, ""},
    };
    for (auto& c : cases) {
        const Outcome r = run_checkpriv(tree, c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.message) << c.name;
    }
    // Created where they were missing, with mode 0666 less the umask; the
    // output file made before the error file failed stays.
    struct stat st;
    ASSERT_EQ(::stat((job + "/out1").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(::stat((job + "/out5").c_str(), &st), 0);
    EXPECT_EQ(::stat(tree.path("other/out6").c_str(), &st), 0);
    EXPECT_NE(::stat((job + "/out6").c_str(), &st), 0);
}

TEST(CheckPriv, TheVersionOptionOpensNothing) {
    qwtest::ScratchTree tree("qw_checkpriv", {});
    const Outcome r = run_checkpriv(tree, {tree.path("none"), "in", "-v", "err"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 17, "qwcheckpriv      "), 0) << r.out;
    EXPECT_NE(r.out.find(" 170\n"), std::string::npos) << r.out;
    struct stat st;
    EXPECT_NE(::stat(tree.path("none/err").c_str(), &st), 0);
}

// Opens that fail with EIO, EINTR or ETIMEDOUT are tried again a second
// apart, at most 30 times; other errors are not tried again.
TEST(CheckPriv, PassingErrorsAreTriedAgain) {
    struct {
        std::vector<int> errors;  // of the opens, in order; then it opens
        int tries;
        int result;
        int opens;
    } cases[] = {
        {{EIO, EIO}, 30, 1, 3},
        {{EINTR, ETIMEDOUT, EIO}, 30, 1, 4},
        {{ENOENT}, 30, 0, 1},
        {{EACCES, EIO}, 30, 0, 1},
        {std::vector<int>(30, EIO), 30, 0, 30},
    };
    for (auto& c : cases) {
        int opens = 0, slept = 0;
        checkpriv::Calls calls;
        calls.open = [&](const char*, int, int) {
            const int i = opens++;
            if (i < static_cast<int>(c.errors.size())) {
                errno = c.errors[i];
                return -1;
            }
            return ::open("/dev/null", O_RDONLY);
        };
        calls.sleep = [&](int s) { slept += s; };
        EXPECT_EQ(checkpriv::open_file("/", "dev/null", O_RDONLY, 0, c.tries, calls), c.result);
        EXPECT_EQ(opens, c.opens);
        EXPECT_EQ(slept, c.opens - 1);
    }
}
