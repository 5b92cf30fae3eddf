// The stand-in checkpoint library as the checkpoint tools load it, its
// server ckrts running a cooperating program, and ckrt_checkpoint over
// them: a program checkpointed, ended and restarted goes on from its saved
// count; the tool's refusals and their exit codes; the initialisation
// callback's contract.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CkrtGlue.h"
#include "ProcessTestUtil.h"
#include "ShellRun.h"
#include "ckrt.h"

using qwtest::DaemonProcess;
using qwtest::ScratchTree;
using qwtest::poll_until;
using qwtest::read_file;
using qwtest::run_shell;
using qwtest::shell_quoted;

namespace {

// The build must define these four macros as paths; kPartial is the library without ckrt_restart,
// used for the missing-symbol refusal.
const std::string kLibrary = QW_CKRT_LIB;
const std::string kCounter = QW_CKRT_COUNTER;
const std::string kCheckpoint = QW_CKRT_CHECKPOINT;
const std::string kPartial = QW_CKRT_PARTIAL;

// The library, loaded as the tools load it.
struct Library {
    // This member must stay first: members are initialised in declaration order and the three
    // lookups below read it. When loading fails they are skipped, so dlerror in SetUp still
    // reports the dlopen failure.
    void* handle = dlopen(kLibrary.c_str(), RTLD_LAZY);
    ckrt_execute_t execute = handle ? reinterpret_cast<ckrt_execute_t>(dlsym(handle, "ckrt_execute")) : nullptr;
    ckrt_restart_t restart = handle ? reinterpret_cast<ckrt_restart_t>(dlsym(handle, "ckrt_restart")) : nullptr;
    ckrt_checkpoint_t checkpoint =
        handle ? reinterpret_cast<ckrt_checkpoint_t>(dlsym(handle, "ckrt_checkpoint")) : nullptr;
    ~Library() {
        if (handle) dlclose(handle);
    }
};

// What the library handed the callback last; the answer it gets.
std::vector<std::string> handed;
int handed_mode = -1;
int callback_answer = 0;

// The arguments are copied into strings, so they stay usable after the library call returns. A
// nonzero callback_answer makes the library give up with CKRT_ECALLBACK.
int capture(ckrt_mode_t mode, int, const char**, const char*, const char**, int argc, char** argv, void*) {
    handed.assign(argv, argv + argc);
    handed_mode = mode;
    return callback_answer;
}

// A null result means success. Otherwise entry 0 is the error code and entry 1 its text.
std::string code_of(char** result) { return result ? result[0] : "(none)"; }

// The server's argument vector for a run (restart empty) or a restart.
std::vector<std::string> server_args(Library& lib, const std::string& job, const std::string& restart = "") {
    // Clearing first means a library that never calls back yields an empty vector, not the
    // arguments of the run before.
    handed.clear();
    callback_answer = 0;
    const char* nodes[] = {"localhost"};
    char** r = restart.empty()
                   ? lib.execute(job.c_str(), "net", 0, 0, 1, nodes, "255.0.0.0", nodes, nullptr, capture, 0, 0, 0, 0, 0)
                   : lib.restart(job.c_str(), "net", 1, nodes, restart.c_str(), nullptr, capture, 0, 0, 0, 0, 0, 0, 0);
    // EXPECT is used because ASSERT cannot return from a function that has a value to give back.
    EXPECT_EQ(r, nullptr) << (r ? r[1] : "");
    return handed;
}

// Each test gets a new fixture object, and so its own scratch tree and its own load of the
// library. The environment set in SetUp reaches both the library in this process and the tools and
// servers started from it.
class CkrtTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CKRT_STATE_DIR", tree.path("state").c_str(), 1);
        setenv("QW_CKRT_LIBRARY", kLibrary.c_str(), 1);
        ASSERT_NE(lib.handle, nullptr) << dlerror();
    }
    void TearDown() override { unsetenv("CKRT_STATE_DIR"); }

    // ckrt_checkpoint with these words (quoted) and the environment given.
    qwtest::ShellRun checkpoint_tool(const std::vector<std::string>& words, const std::string& env = "") {
        // The environment text goes in unquoted so that the shell takes it as assignments for this
        // one command, overriding what SetUp exported.
        std::string line = env + " " + shell_quoted(kCheckpoint);
        for (const std::string& w : words) line += " " + shell_quoted(w);
        return run_shell(line);
    }

    // Starts the server with the counter (or the restart's argument vector).
    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args, const std::string& out,
                                         const std::vector<std::string>& program) {
        // The first entry is the server's path, so args must not be empty. It is copied before the
        // erase, which would invalidate a reference to it.
        const std::string server = args.front();
        args.erase(args.begin());
        // A restart passes no program: the one to run comes from the checkpoint.
        if (!program.empty()) {
            args.push_back("--");
            args.insert(args.end(), program.begin(), program.end());
        }
        return std::make_unique<DaemonProcess>(server, args, tree.path(out + ".err"), tree.path(out));
    }

    bool output_shows(const std::string& out, const std::string& text) {
        // This is a substring search over all output so far, so "count 5" is also met by "count
        // 50". The counter flushes after each line, so its progress shows up while it runs.
        return poll_until([&] { return read_file(tree.path(out)).find(text) != std::string::npos; }, 20000);
    }

    ScratchTree tree{"qw_ckrt", {"state", "ckpt"}};
    Library lib;
};

TEST_F(CkrtTest, ACheckpointedCounterRestartsFromItsSavedCount) {
    const std::vector<std::string> run = server_args(lib, "k.1.0");
    ASSERT_EQ(run.size(), 5u);
    EXPECT_EQ(handed_mode, 0);
    // At 20 ms a tick, 100000 counts take at least 2000 seconds, so the counter does not finish by
    // itself during the test.
    auto first = start(run, "first.out", {kCounter, "100000", "20"});
    ASSERT_TRUE(output_shows("first.out", "count 5")) << read_file(tree.path("first.out.err"));
    // The registration appears once the program runs.
    ASSERT_TRUE(poll_until([&] { return access(tree.path("state/k.1.0.reg").c_str(), F_OK) == 0; }, 20000));

    const std::string c1 = tree.path("ckpt/c1");
    const qwtest::ShellRun took = checkpoint_tool({"k.1.0", c1});
    ASSERT_EQ(took.rc, 0) << took.out;
    // The counter looks for a request only at the top of its loop, after the increment. Once
    // "count 5" is printed the saved count is therefore at least 6, and 5 is a loose lower bound.
    const long saved = std::atol(read_file(c1 + "/count").c_str());
    EXPECT_GE(saved, 5);
    char link[256] = {0};
    // readlink adds no terminator; the zeroed buffer and the size less one supply it. The link is
    // relative, holding just the sibling directory's name.
    ASSERT_GT(readlink(tree.path("ckpt/ckpt_current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "c1");
    // SIGKILL leaves the program no chance to save more, so the restart can only build on the
    // checkpoint. The wait makes sure the old server has ended before the same job name is used
    // again.
    first->signal(SIGKILL);
    first->wait(20000);

    const std::vector<std::string> again = server_args(lib, "k.1.0", tree.path("ckpt/ckpt_current"));
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(handed_mode, 1);
    auto second = start(again, "second.out", {});
    // The restarted program prints the saved count first, so with 7 saved it shows 7, 8, 9.
    // Waiting for saved + 2 proves that it goes on counting.
    ASSERT_TRUE(output_shows("second.out", "count " + std::to_string(saved + 2)))
        << read_file(tree.path("second.out")) << read_file(tree.path("second.out.err"));
    const std::string out = read_file(tree.path("second.out"));
    // Position 0 means the restart line comes before any count, and the newline keeps a saved 7
    // from matching 70.
    EXPECT_EQ(out.find("restarted from " + std::to_string(saved) + "\n"), 0u) << out;
    EXPECT_EQ(out.find("count 0\n"), std::string::npos) << out;
    second->signal(SIGTERM);
    // An end by signal is reported as 128 plus its number, so 143 for SIGTERM (15).
    EXPECT_EQ(second->wait(20000), 128 + SIGTERM);
}

TEST_F(CkrtTest, SiblingCheckpointsMoveTheCurrentLinkAndAFailedOneLeavesIt) {
    auto run = start(server_args(lib, "k.2.0"), "run.out", {kCounter, "100000", "20"});
    ASSERT_TRUE(output_shows("run.out", "count 1"));
    ASSERT_TRUE(poll_until([&] { return access(tree.path("state/k.2.0.reg").c_str(), F_OK) == 0; }, 20000));
    // A fourth word other than -k is ignored: the program runs on.
    ASSERT_EQ(checkpoint_tool({"k.2.0", tree.path("ckpt/a"), "-x"}).rc, 0);
    ASSERT_EQ(checkpoint_tool({"k.2.0", tree.path("ckpt/b")}).rc, 0);
    char link[256] = {0};
    ASSERT_GT(readlink(tree.path("ckpt/ckpt_current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "b");
    // -k ends the program once its checkpoint is complete.
    ASSERT_EQ(checkpoint_tool({"k.2.0", tree.path("ckpt/c"), "-k"}).rc, 0);
    // This wait must come before the next request, which relies on the job being gone.
    EXPECT_EQ(run->wait(20000), 128 + SIGKILL);
    // The job runs no more: the library fails, the link stays on c.
    const qwtest::ShellRun failed = checkpoint_tool({"k.2.0", tree.path("ckpt/d")});
    EXPECT_EQ(failed.rc, 1) << failed.out;
    EXPECT_NE(failed.out.find("qw_ckrt-checkpoint: ckrt_checkpoint returns \"CKRT_E"), std::string::npos) << failed.out;
    // The buffer is cleared before reuse so that no byte of the earlier name can trail the new
    // one.
    std::memset(link, 0, sizeof link);
    ASSERT_GT(readlink(tree.path("ckpt/ckpt_current").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "c");
}

TEST_F(CkrtTest, TheToolRefusesWhatItCannotUse) {
    const std::string file = tree.write("plain", "x");
    // The counts in the messages include the program's own name: one word gives "received 2 args",
    // four give 5. Exit code 2 stands for bad arguments, 3 for an unusable directory or library,
    // and 1 for a failure the library returns.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string env;
        int rc;
        std::string text;
    } const cases[] = {
        {"one word", {"k.3.0"}, "", 2, "Incorrect parameters passed (received 2 args)."},
        {"four words", {"k.3.0", tree.path("ckpt/x"), "-k", "more"}, "", 2,
         "Incorrect parameters passed (received 5 args)."},
        {"empty jobid", {"", tree.path("ckpt/x")}, "", 2, "First argument must be the jobid."},
        {"parent missing", {"k.3.0", tree.path("missing/x")}, "", 3,
         "Unable to access " + tree.path("missing") + " for write."},
        {"path through a file", {"k.3.0", file + "/x"}, "", 3, "Unable to access " + file + "/x for write."},
        {"library missing", {"k.3.0", tree.path("ckpt/x")}, "QW_CKRT_LIBRARY=/nonexistent/libckrt.so", 3,
         "2512-027 Dynamic load of /nonexistent/libckrt.so"},
        {"library lacks an entry", {"k.3.0", tree.path("ckpt/x")}, "QW_CKRT_LIBRARY=" + kPartial, 3,
         "2512-713 Dynamic symbol ckrt_restart not found in library " + kPartial},
        {"no such job", {"k.3.0", tree.path("ckpt/x")}, "", 1, "ckrt_checkpoint returns \"CKRT_ENOJOB\""},
    };
    for (const Case& c : cases) {
        const qwtest::ShellRun r = checkpoint_tool(c.words, c.env);
        EXPECT_EQ(r.rc, c.rc) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.name << ": " << r.out;
        // A refusal of the arguments touches no directory.
        if (c.rc == 2) {
            // This depends on the order of the cases: those with code 2 come before the ones that
            // get past the argument check with the same ckpt/x and may create it.
            EXPECT_NE(access(tree.path("ckpt/x").c_str(), F_OK), 0) << c.name;
        }
    }
}

TEST_F(CkrtTest, ADirectoryIsEmptiedWithoutFollowingItsLinks) {
    const std::string outside = tree.path("outside");
    mkdir(outside.c_str(), 0755);
    tree.write("outside/keep", "kept");
    const std::string dir = tree.path("ckpt/old");
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/sub").c_str(), 0700);
    tree.write("ckpt/old/sub/f", "1");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    // No job runs: the directory is prepared, then the library fails.
    EXPECT_EQ(checkpoint_tool({"k.4.0", dir}).rc, 1);
    EXPECT_EQ(access((dir + "/sub").c_str(), F_OK), -1);
    // access follows links and the target still exists, as the next check shows, so a failure here
    // means that the link itself was removed.
    EXPECT_EQ(access((dir + "/link").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(outside + "/keep"), "kept");
}

TEST_F(CkrtTest, TheLibraryRefusesWhatItCannotCheckpoint) {
    const char* nodes[] = {"localhost"};
    // The 1 in third place is what is refused; the next call passes 0 there and gets as far as the
    // callback.
    char** r = lib.execute("k.5.0", "net", 1, 0, 1, nodes, "", nodes, nullptr, capture, 0, 0, 0, 0, 0);
    EXPECT_EQ(code_of(r), "CKRT_ENOTSUP");
    callback_answer = 1;
    r = lib.execute("k.5.0", "net", 0, 0, 1, nodes, "", nodes, nullptr, capture, 0, 0, 0, 0, 0);
    EXPECT_EQ(code_of(r), "CKRT_ECALLBACK");
    // Reset so that the errors below come from the library's own checks and not from the callback.
    callback_answer = 0;
    // The job id becomes part of a file name in the state directory, as in k.1.0.reg, so one with
    // a path in it is refused.
    r = lib.execute("../x", "net", 0, 0, 1, nodes, "", nodes, nullptr, capture, 0, 0, 0, 0, 0);
    EXPECT_EQ(code_of(r), "CKRT_EINVAL");
    r = lib.restart("k.5.0", "net", 1, nodes, tree.path("ckpt/none").c_str(), nullptr, capture, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(code_of(r), "CKRT_ENOCKPT");
    // A directory without a complete checkpoint (no completion mark).
    mkdir(tree.path("ckpt/half").c_str(), 0700);
    tree.write("ckpt/half/ckrt.argv", "1:x\n");
    r = lib.restart("k.5.0", "net", 1, nodes, tree.path("ckpt/half").c_str(), nullptr, capture, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(code_of(r), "CKRT_EBADCKPT");
}

// The callback in a child whose standard output is a pipe: its result and
// what it wrote, and whether standard output was closed.
struct CallbackRun {
    int result = -1;
    std::string out;
    bool closed = false;
};

// The callback closes standard output, so it runs in a forked child to spare the test's own. The
// result travels over a second pipe, because the first may be closed by then.
CallbackRun run_callback(int mode, std::vector<std::string> args) {
    int out[2], status[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(status), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        close(status[0]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        const char* nodes[] = {"n0"};
        int rc = ckrt_init_callback(mode, 1, nodes, "", nodes, static_cast<int>(argv.size()), argv.data(), nullptr);
        // F_GETFD fails on a descriptor that is not open, which tells a closed output from one
        // merely left unused.
        const int closed = fcntl(1, F_GETFD) == -1 ? 1 : 0;
        int words[2] = {rc, closed};
        if (write(status[1], words, sizeof words) < 0) _exit(1);
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the test
        // process.
        _exit(0);
    }
    // The parent has to drop its own write ends, or the read loop below would never see end of
    // file.
    close(out[1]);
    close(status[1]);
    CallbackRun r;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    int words[2] = {-1, 0};
    // If the child died before reporting, the read comes up short and fails here, and result stays
    // -1.
    EXPECT_EQ(read(status[0], words, sizeof words), static_cast<ssize_t>(sizeof words));
    close(out[0]);
    close(status[0]);
    waitpid(pid, nullptr, 0);
    r.result = words[0];
    r.closed = words[1] == 1;
    return r;
}

TEST(CkrtCallback, WritesTheServerArgumentsOnceAndClosesItsOutput) {
    const CallbackRun ok = run_callback(0, {"a", "b", "c"});
    EXPECT_EQ(ok.result, 0);
    // Every argument is followed by a space, the last one too, and then a newline ends the line.
    EXPECT_EQ(ok.out, "a b c \n");
    EXPECT_TRUE(ok.closed);
    const CallbackRun bad_mode = run_callback(2, {"a"});
    EXPECT_EQ(bad_mode.result, 1);
    EXPECT_EQ(bad_mode.out, "");
    EXPECT_FALSE(bad_mode.closed);
    // Mode 1 is valid, so the refusal here is due to the empty argument list alone.
    const CallbackRun no_args = run_callback(1, {});
    EXPECT_EQ(no_args.result, 1);
    EXPECT_EQ(no_args.out, "");
}

}  // namespace
