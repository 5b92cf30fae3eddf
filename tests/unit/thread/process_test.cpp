#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "thread/Event.h"
#include "thread/ProcessMgr.h"
#include "thread/Thread.h"

namespace {

bool sigchld_caught() {
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

void reset_sigchld() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
}

// Ends with the status its initialize() prepared, so the status shows that
// both ran in the child.
class Child : public Process {
public:
    explicit Child(SynchronizationEvent* end = nullptr) : Process(end) {}
    void initialize() override { status_ = 7; }
    int execIt() override { return status_; }

private:
    int status_ = 1;
};

// Ends a little later, so the test can act while it still runs.
class SlowChild : public Child {
public:
    int execIt() override {
        usleep(100000);
        return Child::execIt();
    }
};

// Ends with 0 only when it starts as a fresh program would: nothing blocked
// and the hang-up signal at its default action.
class MaskChild : public Process {
public:
    using Process::Process;
    int execIt() override {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (int signo = 1; signo < NSIG; ++signo)
            if (sigismember(&mask, signo) == 1) return 10;
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        return now.sa_handler == SIG_DFL ? 0 : 11;
    }
};

}  // namespace

TEST(ProcessMgr, InitRegistersTheChildHandlerOnlyOnce) {
    reset_sigchld();
    ProcessMgr first;
    EXPECT_EQ(first.initialized(), 0);
    first.init();
    EXPECT_EQ(first.initialized(), 1);
    EXPECT_TRUE(sigchld_caught());
    reset_sigchld();
    first.init();
    first.lock();
    EXPECT_FALSE(sigchld_caught()) << "registered a second time";

    ProcessMgr second;
    second.lock();  // lock() initialises a fresh manager
    EXPECT_EQ(second.initialized(), 1);
    EXPECT_TRUE(sigchld_caught());
    EXPECT_EQ(second.initial_code(), 0);
}

TEST(ProcessMgr, SpawnedChildIsReapedAndItsEndPosted) {
    Event ended;
    Child child(&ended);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.status(), -1);
    const int pid = ProcessMgr::instance().spawn(&child);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(child.pid(), pid);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(ended.wait(), 0);
    EXPECT_EQ(child.status(), status);
}

TEST(ProcessMgr, ForkAnswersZeroInTheChild) {
    Process child;
    const int pid = ProcessMgr::instance().fork(&child);
    if (pid == 0) _exit(3);
    ASSERT_GT(pid, 0);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessMgr, AProcessGoneBeforeItsChildIsNotTouched) {
    pid_t pid;
    {
        SlowChild child;
        pid = ProcessMgr::instance().spawn(&child);
        ASSERT_GT(pid, 0);
    }
    // The child ends after its Process has gone; the handler must not use it.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Another child's end runs the handler over the table again.
    Child later;
    ProcessMgr::instance().spawn(&later);
    EXPECT_EQ(WEXITSTATUS(later.wait()), 7);
}

// A child started from a thread that keeps signals off starts with its
// signals open and the parent's handlers gone.
TEST(ProcessMgr, ChildStartsWithNoSignalBlockedAndDefaultActions) {
    ASSERT_EQ(Thread::register_signal_handler(SIGHUP, [] {}), 0);
    int status = -1;
    std::thread spawner([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        MaskChild child;
        if (ProcessMgr::instance().spawn(&child) > 0) status = child.wait();
    });
    spawner.join();
    Thread::register_signal_handler(SIGHUP, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Runs a shell through an exec plan; the shell writes what it was started
// with to the file out: its signal mask and ignored signals, its user ids,
// where its standard input points and its open descriptors.
class PlanChild : public Process {
public:
    explicit PlanChild(const std::string& out) {
        words_ = {"/bin/sh", "-c",
                  // The status is read with the shell's own commands: a
                  // shell blocks its signals while it starts a command.
                  "exec >\"$1\"; while read -r line; do case $line in SigBlk:*|SigIgn:*|Uid:*) "
                  "echo \"$line\";; esac; done </proc/$$/status; readlink /proc/$$/fd/0; echo fds; ls /proc/$$/fd",
                  "sh", out};
        for (std::string& w : words_) argv_.push_back(&w[0]);
        argv_.push_back(nullptr);
        plan.path = argv_[0];
        plan.argv = argv_.data();
    }
    ExecPlan* exec_plan() override { return &plan; }
    ExecPlan plan;

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

std::string file_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

std::string field(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + ":");
    if (at == std::string::npos) return "";
    std::size_t from = text.find_first_not_of(" \t", at + name.size() + 1);
    return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

// A child started from an exec plan, in a daemon with threads and signals
// blocked, starts as a fresh program would: no signal blocked, the parent's
// caught signals not ignored, its descriptors only 0-2 (onto /dev/null),
// and as the effective user the plan asks for, while the parent keeps its
// own.
TEST(ProcessMgr, AnExecPlanChildStartsWithOnlyWhatThePlanGives) {
    char dir[] = "/tmp/qw_plan_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/child";
    ASSERT_EQ(Thread::register_signal_handler(SIGHUP, [] {}), 0);
    // A descriptor the parent leaves open across exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const bool root = ::getuid() == 0;
    int status = -1, parent_euid = -1, pid = -1;
    std::thread spawner([&] {
        sigset_t set;
        sigfillset(&set);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        PlanChild child(out);
        child.plan.std_onto_null = true;
        child.plan.close_from = 3;
        if (root) {
            // The parent is under another effective user for the moment.
            child.plan.effective_uid = 0;
            if (::seteuid(65534) != 0) return;
        }
        pid = ProcessMgr::instance().spawn(&child);
        parent_euid = static_cast<int>(::geteuid());
        if (root && ::seteuid(0) != 0) return;
        if (pid > 0) status = child.wait();
        EXPECT_EQ(child.plan.effective_uid_error, 0);
    });
    spawner.join();
    Thread::register_signal_handler(SIGHUP, nullptr);
    ::close(leaked);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = file_text(out);
    EXPECT_EQ(field(text, "SigBlk"), "0000000000000000") << text;
    // Signals 32 and 33 are the C library's own, which it cannot reset and
    // takes over when a program uses them; make, for one, leaves them
    // ignored in what it runs. No other signal is ignored.
    const unsigned long long ignored = std::stoull(field(text, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ~((1ULL << 31) | (1ULL << 32)), 0ULL) << text;
    EXPECT_NE(text.find("/dev/null\n"), std::string::npos) << text;
    // The shell's own descriptors: its input and error, and its output,
    // which it has just opened onto the file.
    EXPECT_NE(text.find("fds\n0\n1\n2\n"), std::string::npos) << text;
    if (root) {
        EXPECT_EQ(parent_euid, 65534);
        // Real, effective, saved and file-system user of the child.
        EXPECT_EQ(field(text, "Uid"), "0\t0\t0\t0") << text;
    }
    ::unlink(out.c_str());
    ::rmdir(dir);
}

// A program that cannot be run ends the child with 127 and its error number
// on the plan's reporting descriptor.
TEST(ProcessMgr, AnExecPlanChildThatCannotRunItsProgramReportsWhy) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    PlanChild child("/dev/null");
    child.plan.path = "/nonexistent/program";
    child.plan.report_fd = report[1];
    child.plan.close_from = 3;
    const int pid = ProcessMgr::instance().spawn(&child);
    ::close(report[1]);
    ASSERT_GT(pid, 0);
    int err = 0;
    EXPECT_EQ(::read(report[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
    ::close(report[0]);
    EXPECT_EQ(err, ENOENT);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}
