// The accounting side: qwsummary's library over a history of 100,000 and
// 1,000,000 jobs with every report and every data section (-r all -d all),
// each run in a child process so that its peak memory is its own; and the
// merge of 100 machines' histories of 10,000 jobs each into one file, as
// qwacctmrg's side of the transfer writes it, read back whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "acct/History.h"
#include "acct/Summary.h"

namespace {

// A history of n one-step jobs of 200 users, 20 groups, 4 classes and 50
// accounts on 1,000 machines over 60 days; job names repeat per user.
std::string history_of(long n) {
    const std::string path = "/tmp/qw_bench_history_" + std::to_string(::getpid()) + "_" + std::to_string(n);
    if (::access(path.c_str(), R_OK) == 0) return path;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return std::string();
    static const char* const classes[] = {"small", "medium", "large", "night"};
    const int32_t t0 = 1767000000;
    for (long i = 1; i <= n; ++i) {
        qwacct::JobHistory j;
        j.id = "sched" + std::to_string(i % 4) + ".cluster.example." + std::to_string(i);
        j.owner = "user" + std::to_string(i % 200);
        j.uid = static_cast<uint32_t>(1000 + i % 200);
        j.unix_group = "ugroup" + std::to_string(i % 10);
        j.submit_host = "sched" + std::to_string(i % 4) + ".cluster.example";
        j.job_name = "job_" + std::to_string(i % 200) + "_" + std::to_string(i % 7);
        j.queued = t0 + static_cast<int32_t>(i * 5);
        j.ended = j.queued + 600 + static_cast<int32_t>(i % 900);
        j.utime = 1000000 * (i % 500);
        j.stime = 1000 * (i % 90);
        j.state = "Completed";
        qwacct::StepHistory s;
        s.job_class = classes[i % 4];
        s.group = "group" + std::to_string(i % 20);
        s.account = std::to_string(1000 + i % 50);
        s.state = "Completed";
        s.how = qwacct::EndHow::COMPLETED;
        s.wait_status = 0;
        s.dispatches = 1;
        s.start = j.queued + static_cast<int32_t>(i % 300);
        s.end = j.ended;
        s.machines.push_back({"node" + std::to_string(i % 1000) + ".cluster.example", j.utime, j.stime});
        j.steps.push_back(s);
        const std::string line = qwacct::format_history_line(j);
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    return path;
}

void BM_SummaryEverySection(benchmark::State& state) {
    const std::string path = history_of(state.range(0));
    if (path.empty()) {
        state.SkipWithError("cannot write the history");
        return;
    }
    long max_rss_kb = 0;
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int none[4] = {0, 0, 0, 0};
            const int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, 1);
            const int n = qwsummary(path.c_str(), nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, 31, 2047, none, qwacct::kSummaryInterface, 0, "bench");
            display_lists();
            std::fflush(stdout);
            ::_exit(n == state.range(0) ? 0 : 1);
        }
        int status = 0;
        struct rusage ru;
        if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the summary failed");
            break;
        }
        max_rss_kb = std::max<long>(max_rss_kb, ru.ru_maxrss);
    }
    state.counters["jobs"] = static_cast<double>(state.range(0));
    state.counters["peak_MB"] = static_cast<double>(max_rss_kb) / 1024.0;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummaryEverySection)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100 machines' files of 10,000 jobs each appended into one merged file and
// synced (what the receiving side of each transfer does), then read whole.
void BM_MergeHundredMachines(benchmark::State& state) {
    const std::string one = history_of(10000);
    std::string text;
    {
        FILE* f = std::fopen(one.c_str(), "r");
        char buf[1 << 16];
        for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        if (f) std::fclose(f);
    }
    const std::string merged = "/tmp/qw_bench_merged_" + std::to_string(::getpid());
    for (auto _ : state) {
        ::unlink(merged.c_str());
        for (int m = 0; m < 100; ++m) {
            const int fd = ::open(merged.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
            ::fdatasync(fd);
            ::close(fd);
        }
        qwacct::HistoryScan scan;
        std::string error;
        qwacct::read_history_file(merged, [](const qwacct::JobHistory&) {}, scan, error);
        if (scan.records != 1000000) state.SkipWithError("the merged file lost records");
    }
    ::unlink(merged.c_str());
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MergeHundredMachines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
