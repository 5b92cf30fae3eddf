// The start of a child that runs /bin/true from a process the size of a
// busy node daemon (a 256 MB heap in use, 16 threads): through an exec plan
// (the child shares the parent's memory until its exec) and through fork
// (the child gets a copy of the page tables).  Each iteration starts one
// child and waits for its end; the figure is the time of one.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "thread/ProcessMgr.h"

namespace {

// The daemon-sized parent: the heap touched page by page, threads that
// wait.
struct Ballast {
    Ballast() : heap(256u << 20) {
        std::memset(heap.data(), 1, heap.size());
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([this] {
                while (!stop.load()) ::usleep(10000);
            });
    }
    ~Ballast() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    std::vector<char> heap;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
};

Ballast& ballast() {
    static Ballast b;
    return b;
}

char true_path[] = "/bin/true";
char* true_argv[] = {true_path, nullptr};

class PlanTrue : public Process {
public:
    PlanTrue() {
        plan_.path = true_path;
        plan_.argv = true_argv;
        plan_.close_from = 3;
    }
    ExecPlan* exec_plan() override { return &plan_; }

private:
    ExecPlan plan_;
};

class ForkTrue : public Process {
public:
    int execIt() override {
        ::execv(true_path, true_argv);
        return 127;
    }
};

template <class Child>
void start_true(benchmark::State& state) {
    ballast();
    for (auto _ : state) {
        Child child;
        if (ProcessMgr::instance().spawn(&child) <= 0) {
            state.SkipWithError("the child could not be started");
            return;
        }
        const int status = child.wait();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("/bin/true did not end with 0");
            return;
        }
    }
}

void BM_StartThroughExecPlan(benchmark::State& state) { start_true<PlanTrue>(state); }
void BM_StartThroughFork(benchmark::State& state) { start_true<ForkTrue>(state); }

}  // namespace

BENCHMARK(BM_StartThroughExecPlan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartThroughFork)->Unit(benchmark::kMicrosecond)->UseRealTime();
