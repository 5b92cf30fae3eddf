// The node daemon's snapshot of the processes on this machine's own /proc:
// every process (the read where the kernel keeps no lists of children),
// against the trees of the starters alone, here 15 stand-in starters each
// with one child (a busy node of 15 initiators).  The machine's other
// processes are whatever runs beside the benchmark; it prints their count.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "host/ProcessTable.h"

namespace {

// Fifteen children, each with a sleeping child of its own; each ends with
// its parent.
struct Starters {
    std::vector<int> pids;
    Starters() {
        std::fflush(nullptr);
        for (int i = 0; i < 15; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (::fork() == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                for (;;) ::pause();
            }
            if (pid > 0) pids.push_back(static_cast<int>(pid));
        }
    }
    ~Starters() {
        for (int pid : pids) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

void BM_SnapshotEveryProcess(benchmark::State& state) {
    Starters starters;
    ProcessTable table;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.walk_tree());
        table.freeNodes();
    }
    state.counters["processes"] = table.processCount();
}

void BM_SnapshotOfTheStartersTrees(benchmark::State& state) {
    Starters starters;
    ProcessTable table;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.walk_tree(starters.pids));
        table.freeNodes();
    }
    state.counters["processes"] = table.processCount();
}

BENCHMARK(BM_SnapshotEveryProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotOfTheStartersTrees)->Unit(benchmark::kMicrosecond);

}  // namespace
