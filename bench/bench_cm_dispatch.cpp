// One hold-and-defer dispatch cycle driven through the trace replay (no
// daemon): N idle one-machine steps of 50 users on M machines of 4
// initiators each.  The cycle's time is the counter, with the time per step
// placed; the steps' intake is not counted.  One size per process (the
// state's records live for the whole process): run the sizes with
// --benchmark_filter.  A third size L gives the cluster L floating licences
// (FLOATING_RESOURCES) and every step asks for one: the cycle then places
// L steps and every other machine walks the whole queue in vain.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "replay_orders.h"

namespace {

constexpr int kUsers = 50;

std::string cluster_text(int machines, int licences) {
    std::ostringstream c;
    c << "NEGOTIATOR_REMOVE_COMPLETED = 600\nNEGOTIATOR_REJECT_DEFER = 600\nNEGOTIATOR_PARALLEL_HOLD = 600\n"
      << "SYSPRIO = 0 - UserRunningJobs\n";
    if (licences > 0) c << "FLOATING_RESOURCES = Licenses(" << licences << ")\n";
    c << "\n"
      << default_stanzas(kUsers) << "schedd0: type = machine\n";
    for (int m = 0; m < machines; ++m) c << "node" << m << ": type = machine\n";
    return c.str();
}

void BM_HoldDeferCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int licences = state.range(2) > 0 ? static_cast<int>(state.range(2)) : 0;
    ReplayScratch scratch(state, cluster_text(machines, licences));
    if (!scratch.ok()) return;
    Orders sink;
    std::ostream out(&sink);
    double cycle_ms = 0;
    for (auto _ : state) {
        BenchReplay replay(state, scratch, out);
        if (!replay.ok()) break;
        auto run = [&](const std::string& line) { replay.run(line); };
        state.PauseTiming();
        run("at 1");
        run("schedd up schedd0");
        for (int j = 0; j < steps; ++j) {
            run("job schedd0." + std::to_string(j) + " owner=user" + std::to_string(j % kUsers) +
                " group=science class=small schedd=schedd0 queued=" + std::to_string(j));
            run(licences > 0 ? "  step s resources=Licenses:1" : "  step s");
        }
        // The jobs are filed by a cycle that finds no machine; the
        // machines come up after it.
        run("cycle");
        for (int m = 0; m < machines; ++m) run("machine up node" + std::to_string(m) + " cpus=4 classes=small:4");
        sink.starts = 0;
        run("at 2");
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        run("cycle");
        cycle_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }
    state.counters["cycle_ms"] = cycle_ms;
    state.counters["placed"] = static_cast<double>(sink.starts);
    state.counters["us_per_placed"] = sink.starts ? cycle_ms * 1000.0 / static_cast<double>(sink.starts) : 0.0;
}

BENCHMARK(BM_HoldDeferCycle)
    ->Args({1000, 500, 0})
    ->Args({10000, 500, 0})
    ->Args({10000, 5000, 0})
    ->Args({50000, 5000, 0})
    ->Args({1000, 500, 100})
    ->Args({10000, 500, 100})
    ->Args({10000, 5000, 1000})
    ->Args({50000, 5000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
