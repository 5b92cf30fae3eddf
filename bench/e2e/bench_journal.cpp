// The scheduling daemon's journal under concurrent appends: each append
// waits until its record is on disk, as a start order, a submission or a
// step's end does before it is acknowledged.  Items per second are durable
// records; the threads stand for the daemon's connection threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Journal.h"

namespace {

Journal* journal = nullptr;
std::string journal_path;

void open_journal(const benchmark::State&) {
    char dir[] = "/tmp/qw_bench_journal.XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    journal_path = std::string(dir) + "/job_queue.journal";
    journal = new Journal;
    std::string note, error;
    if (!journal->open(journal_path, [](uint64_t, const std::string&) {}, note, error)) std::abort();
}

void close_journal(const benchmark::State&) {
    delete journal;
    journal = nullptr;
    ::unlink(journal_path.c_str());
    ::rmdir(journal_path.substr(0, journal_path.rfind('/')).c_str());
}

void BM_DurableAppends(benchmark::State& state) {
    // About the size of a dispatch record with one machine.
    const std::string record(200, 'D');
    for (auto _ : state)
        if (journal->append(record) < 0) state.SkipWithError("the journal cannot be written");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableAppends)
    ->Setup(open_journal)
    ->Teardown(close_journal)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
