// Job steps through a real node daemon and its real starters: steps of
// /bin/true started, run and reported, one after another and 15 at a time,
// with prestarted starters.  Counters: steps per second and the latency
// from the start order to the final status report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "JobPeer.h"

using namespace jobtest;

namespace {

// One node for the whole run; it is stopped and its tree removed at exit.
JobNode& node() {
    static JobNode n("\tmax_starters = 16\n\tprestarted_starters = 15\n");
    return n;
}

int next_id = 0;

// Starts one step of /bin/true over the scheduling daemon's connection;
// answers its id.
std::string start_true(JobNode& n) {
    static OrderLink link(n.tree.startd_port(), n.tree.key());
    const std::string id = "b." + std::to_string(++next_id) + ".0";
    StepPlan p = n.plan(id, "/bin/true");
    p.output = "/dev/null";
    if (link.start(p) != 1) std::abort();
    return id;
}

void run_batch(benchmark::State& state, int width) {
    JobNode& n = node();
    if (!n.ready) {
        state.SkipWithError("the node daemon did not start");
        return;
    }
    double latency_total = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        std::vector<std::string> ids;
        std::vector<std::chrono::steady_clock::time_point> started;
        for (int i = 0; i < width; ++i) {
            started.push_back(std::chrono::steady_clock::now());
            ids.push_back(start_true(n));
        }
        for (int i = 0; i < width; ++i) {
            if (n.schedd.final_of(ids[i], 60000).state != Status::COMPLETED) {
                state.SkipWithError("a step did not complete");
                return;
            }
            latency_total +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started[i]).count();
        }
        steps += width;
    }
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = latency_total / static_cast<double>(steps ? steps : 1);
}

void BM_StepsOneAfterAnother(benchmark::State& state) { run_batch(state, 1); }
void BM_Steps15AtATime(benchmark::State& state) { run_batch(state, 15); }

BENCHMARK(BM_StepsOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Steps15AtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
