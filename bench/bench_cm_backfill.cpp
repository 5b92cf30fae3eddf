// One backfill dispatch cycle driven through the trace replay (no daemon):
// N waiting steps of 1 to 64 tasks (up to 16 machines of 4 tasks) and wall
// clock limits of a minute to a day, on M machines of 4 initiators each
// that already run one long step of 1 to 4 tasks each and a step in the
// rest of their initiators, with MAX_TOP_DOGS of T.  The waiting steps are
// filed and looked at by one cycle that can start none; then the steps of
// one machine in ten end, and the next cycle is measured: its time, per
// step tried and per step placed.  Intake and the earlier cycles are not
// counted.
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
        // The running state is built directly: every machine runs a long
        // step of 1 to 4 tasks and a step of the rest of its initiators
        // in the gap, each started on its machine by hand.  They are filed
        // by a cycle before any machine is up, which places nothing.
        auto running = [&](const std::string& job, int m, int tasks, int wall) {
            run("job schedd0." + job + " owner=user" + std::to_string(m % kUsers) +
                " group=science class=small schedd=schedd0 queued=0");
            run("  step r instances=" + std::to_string(tasks) + " wall=" + std::to_string(wall));
        };
        static const int gap_limits[] = {600, 3600, 14400, 86400};
        for (int m = 0; m < machines; ++m) {
            running("r" + std::to_string(m), m, 1 + m % 4, 3600 + 60 * (m % 100));
            if (m % 4 != 3) running("g" + std::to_string(m), m, 3 - m % 4, gap_limits[(m / 4) % 4]);
        }
        run("cycle");
        for (int m = 0; m < machines; ++m) run("machine up node" + std::to_string(m) + " cpus=4 classes=small:4");
        for (int m = 0; m < machines; ++m) {
            for (const char* kind : {"r", "g"}) {
                if (*kind == 'g' && m % 4 == 3) continue;
                const std::string id = "schedd0." + std::string(kind) + std::to_string(m) + ".0";
                run("start " + id + " on node" + std::to_string(m));
                run("report " + id + " started");
            }
        }
        // The waiting steps are filed (and looked at once) by a cycle in
        // which every initiator is taken, so none starts; the measured one
        // looks at every one of them again, after the steps of one machine
        // in ten have ended.
        for (int j = 0; j < steps; ++j) {
            run("job schedd0." + std::to_string(j) + " owner=user" + std::to_string(j % kUsers) +
                " group=science class=small schedd=schedd0 queued=" + std::to_string(1 + j));
            run(step_line(j));
        }
        run("cycle");
        for (int m = 0; m < machines; m += 10) {
            run("report schedd0.r" + std::to_string(m) + ".0 completed 0");
            if (m % 4 != 3) run("report schedd0.g" + std::to_string(m) + ".0 completed 0");
        }
        sink.starts = 0;
        run("at 2");
        // A refused line (a second size in one process meets the first
        // one's records) ends the run with its error.
        if (state.error_occurred()) break;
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
