// The central manager's state driven by a generated trace through the
// replay (no daemon): 5,000 machines report, 50,000 one-step jobs of 50
// users arrive from 10 scheduling daemons in the order they were queued and
// are filed, 5,000 steps start and run, and machine monitoring takes the
// half of the machines that stopped reporting down (with the machines-down
// orders of their steps).  The phases' times
// and the process's peak memory are the counters.  Runs once per process:
// the state's records live for the whole process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <sstream>
#include <string>

#include "replay_orders.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kJobs = 50000;
constexpr int kSchedds = 10;
constexpr int kUsers = 50;

// Counts what the replay prints and keeps none of it.
std::string cluster_text() {
    std::ostringstream c;
    c << "NEGOTIATOR_REMOVE_COMPLETED = 600\nNEGOTIATOR_REJECT_DEFER = 600\nNEGOTIATOR_PARALLEL_HOLD = 600\n"
      << "SYSPRIO = 0 - UserRunningJobs\n\n"
      << "default: type = class\n  priority = 1\nsmall: type = class\n  priority = 10\n"
      << "large: type = class\n  priority = 5\ndefault: type = user\n  priority = 1\n"
      << "default: type = group\n  priority = 1\n";
    for (int u = 0; u < kUsers; ++u) c << "user" << u << ": type = user\n";
    c << "science: type = group\n";
    for (int s = 0; s < kSchedds; ++s) c << "schedd" << s << ": type = machine\n";
    for (int m = 0; m < kMachines; ++m) c << "node" << m << ": type = machine\n";
    return c.str();
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void BM_ReplayIntakeFilingMonitoring(benchmark::State& state) {
    // The state logs every state change; the figures are of the work, not
    // of a terminal.
    ReplayScratch scratch(state, cluster_text());
    if (!scratch.ok()) return;
    Orders sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        BenchReplay replay(state, scratch, out);
        if (!replay.ok()) break;
        auto run = [&](const std::string& line) { replay.run(line); };
        auto t = std::chrono::steady_clock::now();
        for (int m = 0; m < kMachines; ++m) run("machine up node" + std::to_string(m) + " cpus=4 memory=8192");
        for (int s = 0; s < kSchedds; ++s) run("schedd up schedd" + std::to_string(s));
        state.counters["machines_ms"] = ms_since(t);

        t = std::chrono::steady_clock::now();
        for (int j = 0; j < kJobs; ++j) {
            const std::string schedd = "schedd" + std::to_string(j % kSchedds);
            run("job " + schedd + "." + std::to_string(j) + " owner=user" + std::to_string(j % kUsers) +
                " group=science class=" + (j % 3 ? "small" : "large") + " schedd=" + schedd +
                " queued=" + std::to_string(j));
            run("  step s");
        }
        run("cycle");
        state.counters["intake_filing_ms"] = ms_since(t);

        t = std::chrono::steady_clock::now();
        for (int m = 0; m < kMachines; ++m) {
            const int j = m * (kJobs / kMachines);
            const std::string step = "schedd" + std::to_string(j % kSchedds) + "." + std::to_string(j) + ".0";
            run("start " + step + " on node" + std::to_string(m));
            run("report " + step + " started");
        }
        run("cycle");
        state.counters["start_report_ms"] = ms_since(t);

        t = std::chrono::steady_clock::now();
        run("at 200");
        for (int m = 0; m < kMachines / 2; ++m) run("machine up node" + std::to_string(m) + " cpus=4 memory=8192");
        for (int s = 0; s < kSchedds; ++s) run("schedd up schedd" + std::to_string(s));
        run("at 400");
        run("monitor 300");
        run("monitor 300");
        state.counters["monitoring_ms"] = ms_since(t);
    }
    state.counters["output_lines"] = static_cast<double>(sink.lines);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_mb());
}

BENCHMARK(BM_ReplayIntakeFilingMonitoring)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
