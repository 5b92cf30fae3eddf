// One backfill dispatch cycle driven through the trace replay (no daemon):
// N waiting steps of 1 to 64 tasks (up to 16 machines of 4 tasks) and wall
// clock limits of a minute to a day, on M machines of 4 initiators each
// that already run one long step of 1 to 4 tasks each, with MAX_TOP_DOGS
// of T.  The waiting steps are filed and looked at by one cycle; then the
// long steps of one machine in ten end, and the next cycle is measured:
// its time, per step tried and per step placed.  Intake and the earlier
// cycles are not counted.
// One size per process (the state's records live for the whole process):
// run the sizes with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "replay_orders.h"

namespace {

constexpr int kUsers = 50;

std::string cluster_text(int machines, int top_dogs) {
    std::ostringstream c;
    c << "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = " << top_dogs << "\n"
      << "NEGOTIATOR_REMOVE_COMPLETED = 600\nNEGOTIATOR_REJECT_DEFER = 600\nNEGOTIATOR_PARALLEL_HOLD = 600\n"
      << "SYSPRIO = 0 - UserRunningJobs\n\n"
      << default_stanzas(kUsers, "  max_top_dogs = " + std::to_string(top_dogs) + "\n") << "schedd0: type = machine\n";
    for (int m = 0; m < machines; ++m) c << "node" << m << ": type = machine\n";
    return c.str();
}

// A step of 1 to 64 tasks: up to 4 tasks on each of up to 16 machines.
std::string step_line(int j) {
    static const int limits[] = {60, 600, 3600, 14400, 86400};
    const int tasks = 1 + (j * 37) % 64;
    const int machines = (tasks + 3) / 4;
    const int per_machine = (tasks + machines - 1) / machines;
    return "  step s machines=" + std::to_string(machines) + " instances=" + std::to_string(per_machine) +
           " wall=" + std::to_string(limits[j % 5]);
}

void BM_BackfillCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int top_dogs = static_cast<int>(state.range(2));
    ReplayScratch scratch(state, cluster_text(machines, top_dogs));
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
        for (int m = 0; m < machines; ++m) run("machine up node" + std::to_string(m) + " cpus=4 classes=small:4");
        // A long step of 1 to 4 tasks on every machine: the cluster is
        // busy, and the waiting steps find gaps of different sizes.
        for (int m = 0; m < machines; ++m) {
            run("job schedd0.r" + std::to_string(m) + " owner=user" + std::to_string(m % kUsers) +
                " group=science class=small schedd=schedd0 queued=0");
            run("  step r require=node" + std::to_string(m) + " instances=" + std::to_string(1 + m % 4) +
                " wall=" + std::to_string(3600 + 60 * (m % 100)));
        }
        run("cycle");
        for (int j = 0; j < steps; ++j) {
            run("job schedd0." + std::to_string(j) + " owner=user" + std::to_string(j % kUsers) +
                " group=science class=small schedd=schedd0 queued=" + std::to_string(1 + j));
            run(step_line(j));
        }
        // The jobs are filed (and looked at once) by this cycle; the
        // measured one looks at every one of them again, after the long
        // steps of one machine in ten have ended.
        run("cycle");
        for (int m = 0; m < machines; m += 10) {
            run("report schedd0.r" + std::to_string(m) + ".0 started");
            run("report schedd0.r" + std::to_string(m) + ".0 completed 0");
        }
        sink.starts = 0;
        run("at 2");
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        run("cycle");
        cycle_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }
    state.counters["cycle_ms"] = cycle_ms;
    state.counters["placed"] = static_cast<double>(sink.starts);
    state.counters["us_per_step"] = cycle_ms * 1000.0 / steps;
    state.counters["us_per_placed"] = sink.starts ? cycle_ms * 1000.0 / static_cast<double>(sink.starts) : 0.0;
}

BENCHMARK(BM_BackfillCycle)
    ->ArgNames({"steps", "machines", "topdogs"})
    ->ArgsProduct({{1000, 10000, 50000}, {500, 5000}, {1, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
