// The record lock: a hold taken and given back with no one else about, and
// the same under threads that share one lock or spread over many.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "thread/Semaphore.h"

namespace {

void BM_ExclusiveAlone(benchmark::State& state) {
    Semaphore lock(1, 0);
    for (auto _ : state) {
        lock.p();
        lock.v();
    }
}
BENCHMARK(BM_ExclusiveAlone);

void BM_SharedAlone(benchmark::State& state) {
    Semaphore lock(1, 0);
    for (auto _ : state) {
        lock.pr();
        lock.v();
    }
}
BENCHMARK(BM_SharedAlone);

void BM_PromoteAndDemoteAlone(benchmark::State& state) {
    Semaphore lock(1, 0);
    for (auto _ : state) {
        lock.pr_promote();
        lock.promote();
        lock.demote();
        lock.v();
    }
}
BENCHMARK(BM_PromoteAndDemoteAlone);

// Threads taking one lock: writers every eighth time, readers otherwise.
Semaphore* shared_lock = nullptr;
void BM_OneLockManyThreads(benchmark::State& state) {
    if (state.thread_index() == 0) shared_lock = new Semaphore(1, 0);
    long i = 0;
    for (auto _ : state) {
        if ((++i & 7) == 0) {
            shared_lock->p();
            shared_lock->v();
        } else {
            shared_lock->pr();
            shared_lock->v();
        }
    }
    if (state.thread_index() == 0) {
        delete shared_lock;
        shared_lock = nullptr;
    }
}
BENCHMARK(BM_OneLockManyThreads)->Threads(2)->Threads(4)->UseRealTime();

// Threads each walking 10,000 records' locks of their own, as a queue walk
// does: the locks share the stripes.
void BM_ManyLocksManyThreads(benchmark::State& state) {
    std::vector<std::unique_ptr<Semaphore>> locks;
    for (int i = 0; i < 10000; ++i) locks.push_back(std::make_unique<Semaphore>(1, 0));
    std::size_t i = 0;
    for (auto _ : state) {
        Semaphore& lock = *locks[i++ % locks.size()];
        lock.pr();
        lock.v();
    }
}
BENCHMARK(BM_ManyLocksManyThreads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
