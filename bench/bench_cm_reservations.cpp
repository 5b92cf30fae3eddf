// Advance reservations driven through the trace replay (no daemon): M
// machines of 4 initiators, R reservations of 5 machines each chosen by
// count (every choice classifies every machine for the window), their
// windows an hour long and spread over the next 100 hours so that each
// machine holds several.  Measured: the time to make one reservation (the
// average over the R, and the last one, made with R-1 already booked), the
// central manager's memory per reservation (resident size before and after
// making them), and one backfill cycle of N waiting steps around them (a
// step of 1 to 4 machines, wall clock limits of a minute to a day), the
// first reservation active and two steps bound to it: the cycle that
// places what fits, and the next one, which looks at every step left.
// Intake (a cycle before the machines come up) is not counted.
// One size per process (the state's records live for the whole process):
// run the sizes with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "replay_orders.h"

namespace {

constexpr int kUsers = 50;

std::string cluster_text(int machines) {
    std::ostringstream c;
    c << "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 1\nRESERVATION_SETUP_TIME = 60\n"
      << "NEGOTIATOR_REMOVE_COMPLETED = 600\nNEGOTIATOR_REJECT_DEFER = 600\nNEGOTIATOR_PARALLEL_HOLD = 600\n"
      << "SYSPRIO = 0 - UserRunningJobs\n\n"
      << default_stanzas(kUsers) << "schedd0: type = machine\n";
    for (int m = 0; m < machines; ++m) c << "node" << m << ": type = machine\n";
    return c.str();
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Reservations(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int reservations = static_cast<int>(state.range(2));
    ReplayScratch scratch(state, cluster_text(machines));
    if (!scratch.ok()) return;
    Orders sink;
    std::ostream out(&sink);
    double make_ms = 0, last_ms = 0, cycle_ms = 0, again_ms = 0, kb_per = 0;
    long placed = 0;
    for (auto _ : state) {
        BenchReplay replay(state, scratch, out);
        if (!replay.ok()) break;
        auto run = [&](const std::string& line) { replay.run(line); };
        run("schedd up schedd0");
        // The waiting steps are filed by a cycle before any machine is up,
        // which places nothing; the two bound ones wait on the orphanpath
        // until their reservation is made.
        static const int limits[] = {60, 600, 3600, 14400, 86400};
        for (int j = 0; j < steps; ++j) {
            run("job schedd0." + std::to_string(j) + " owner=user" + std::to_string(j % kUsers) +
                " group=science class=small schedd=schedd0 queued=" + std::to_string(1 + j));
            std::string line = "  step s machines=" + std::to_string(1 + j % 4) + " wall=" + std::to_string(limits[j % 5]);
            if (reservations > 0 && j < 2) line += " reservation=schedd0.0.r";
            run(line);
        }
        run("cycle");
        for (int m = 0; m < machines; ++m) run("machine up node" + std::to_string(m) + " cpus=4 classes=small:4");
        const long before = resident_kb();
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reservations; ++r) {
            // The first starts at 100; the others over the next 100 hours.
            const int start = r == 0 ? 100 : 3600 + 3600 * (r % 100);
            const auto t = std::chrono::steady_clock::now();
            run("reservation make schedd0." + std::to_string(r) + ".r owner=user" + std::to_string(r % kUsers) +
                " start=" + std::to_string(start) + " duration=3600 nodes=5" + (r == 0 ? " users=user1" : ""));
            last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
        }
        make_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        kb_per = reservations ? static_cast<double>(resident_kb() - before) / reservations : 0.0;
        run("at 100");
        sink.starts = 0;
        if (state.error_occurred()) break;
        // The cycle that places what fits.
        const auto t = std::chrono::steady_clock::now();
        run("cycle");
        cycle_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
        placed = sink.starts;
        // The next one looks at every step left waiting again.
        const auto t2 = std::chrono::steady_clock::now();
        run("cycle");
        again_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count();
    }
    state.counters["make_ms_avg"] = reservations ? make_ms / reservations : 0.0;
    state.counters["make_ms_last"] = last_ms;
    state.counters["kb_per_reservation"] = kb_per;
    state.counters["cycle_ms"] = cycle_ms;
    state.counters["again_ms"] = again_ms;
    state.counters["placed"] = static_cast<double>(placed);
}

BENCHMARK(BM_Reservations)
    ->ArgNames({"steps", "machines", "reservations"})
    ->ArgsProduct({{10000}, {5000}, {0, 100, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
