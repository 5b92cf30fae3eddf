// A step's orders to its starter, on a step record without a daemon: the
// signal each order sends and the forced kill of a step that does not end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "steps/StartdStep.h"

namespace {

// The exit status of a stand-in that received SIGTSTP.
constexpr int kGotTstp = 0x40 | SIGTSTP;

void exit_on_tstp(int) { ::_exit(kGotTstp); }

// A child that waits for a signal and stands in for the step's starter.
// SIGTSTP's default (stop) is dropped by the kernel in a process group
// without a controlling parent, as under some test runners, so the child
// catches it and says so in its exit status.  The signal is blocked across
// the fork, so one sent before the handler is in place waits for it.
int stand_in() {
    sigset_t tstp, old;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &tstp, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = exit_on_tstp;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTSTP, &sa, nullptr);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        for (;;) ::pause();
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// The signal that ended the child; 0 when it is still running (it is
// then ended).
int ending_signal(int pid, bool expect_end) {
    int status = 0;
    if (!expect_end) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return r == 0 ? 0 : -1;
    }
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return -1;
    return WTERMSIG(status);
}

TEST(StepOrders, EachOrderSendsItsSignalToTheStarter) {
    const struct {
        const char* order;
        void (*give)(StartdStep&);
        int signal;
        int32_t state;
    } cases[] = {
        {"ordinary kill", [](StartdStep& s) { s.kill_job(1); }, SIGINT, StartdStep::STEP_KILLING},
        {"abnormal kill", [](StartdStep& s) { s.kill_job(0); }, SIGQUIT, StartdStep::STEP_KILLING},
        {"vacate", [](StartdStep& s) { s.vacate_order(SIGTSTP); }, SIGTSTP, StartdStep::STEP_VACATING},
        {"checkpoint and vacate", [](StartdStep& s) { s.ckpt_and_vacate_order(); }, SIGUSR2,
         StartdStep::STEP_VACATING},
        {"suspend", [](StartdStep& s) { s.suspend_order(); }, SIGUSR1, StartdStep::STEP_SUSPENDED},
    };
    for (const auto& c : cases) {
        StartdStep step;
        const int pid = stand_in();
        ASSERT_GT(pid, 0);
        step.starter_pid.store(pid);
        c.give(step);
        if (c.signal == SIGTSTP) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kGotTstp) << c.order << " " << status;
        } else {
            EXPECT_EQ(ending_signal(pid, true), c.signal) << c.order;
        }
        EXPECT_EQ(step.nodeState(), c.state) << c.order;
        EXPECT_EQ((step.Flags & StartdStep::F_TERMINATION_SENT) != 0, c.signal != SIGUSR1) << c.order;
    }
    // Resume continues a stopped starter; without a starter nothing moves.
    StartdStep step;
    const int pid = stand_in();
    ASSERT_GT(pid, 0);
    step.starter_pid.store(pid);
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    step.resume_order();
    ASSERT_EQ(::waitpid(pid, &status, WCONTINUED), pid);
    EXPECT_TRUE(WIFCONTINUED(status));
    EXPECT_EQ(step.nodeState(), StartdStep::STEP_RUNNING);
    EXPECT_EQ(ending_signal(pid, false), 0);
    StartdStep idle;
    idle.suspend_order();
    EXPECT_EQ(idle.nodeState(), StartdStep::STEP_NEW);
}

// A step killing for more than 240 seconds gets SIGKILL on its starter;
// at exactly 240 it does not, nor in any other state.
TEST(StepOrders, ForcedKillAfterTheKillingTime) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    const struct {
        int32_t state;
        int32_t age;
        bool forced;
    } cases[] = {
        {StartdStep::STEP_KILLING, 240, false},
        {StartdStep::STEP_KILLING, 241, true},
        {StartdStep::STEP_VACATING, 1000, false},
        {StartdStep::STEP_RUNNING, 1000, false},
    };
    for (const auto& c : cases) {
        StartdStep step;
        const int pid = stand_in();
        ASSERT_GT(pid, 0);
        step.starter_pid.store(pid);
        step.node_state = c.state;
        step.state_timer = now - c.age;
        EXPECT_EQ(step.force_overdue_kill(now), c.forced ? 1 : 0) << c.state << " " << c.age;
        EXPECT_EQ(ending_signal(pid, c.forced), c.forced ? SIGKILL : 0) << c.state << " " << c.age;
    }
    StartdStep without;
    without.node_state = StartdStep::STEP_KILLING;
    without.state_timer = now - 1000;
    EXPECT_EQ(without.force_overdue_kill(now), 0) << "no starter runs";
}

// An extension moves only the limits it names, by the same seconds; an
// unset or unlimited limit stays so, a sum stays within 32 bits and a
// limit shortened below its start is passed at once.
TEST(StepOrders, WallClockExtensionMovesTheNamedLimits) {
    const int64_t unlimited = QW_WALL_CLOCK_UNLIMITED;
    const struct {
        int64_t hard, soft;
        int64_t inc;
        int inc_hard, inc_soft;
        int64_t new_hard, new_soft;
    } cases[] = {
        {100, 50, 30, 1, 1, 130, 80},
        {100, 50, 30, 1, 0, 130, 50},
        {100, 50, 30, 0, 0, 100, 50},
        {-1, 50, 30, 1, 1, -1, 80},
        {unlimited, 50, 30, 1, 0, unlimited, 50},
        {0x7ffffff0, 50, 1000, 1, 0, 0x7fffffff, 50},
        {100, 50, -3600, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        // The limits are moved on the step's primary node: this machine is
        // the first of the step's machines.
        StartdStep step;
        ContextList<Status>::cursor_t sc = nullptr;
        Status* mine = new Status(string("node1"));
        step.machineStatus.insert_last(mine, sc);
        step.machine_status = mine;
        step.stepVars()->wallClockLimit.hard = c.hard;
        step.stepVars()->wallClockLimit.soft = c.soft;
        step.adjustWallClock(c.inc, c.inc_hard, c.inc_soft);
        EXPECT_EQ(step.stepVars()->wallClockLimit.hard, c.new_hard) << c.hard << " + " << c.inc;
        EXPECT_EQ(step.stepVars()->wallClockLimit.soft, c.new_soft) << c.soft << " + " << c.inc;
    }
    // On any other machine of the step nothing moves.
    StartdStep step;
    ContextList<Status>::cursor_t sc = nullptr;
    step.machineStatus.insert_last(new Status(string("node1")), sc);
    Status* second = new Status(string("node2"));
    step.machineStatus.insert_last(second, sc);
    step.machine_status = second;
    step.stepVars()->wallClockLimit.hard = 100;
    step.adjustWallClock(30, 1, 0);
    EXPECT_EQ(step.stepVars()->wallClockLimit.hard, 100);
}

}  // namespace
