// Preemption in the backfill cycle, driven through the trace replay (no
// daemon): M machines of 5 initiators each run 5 one-task steps of class
// low each (5 x M running steps); P one-task steps of class high, which may
// suspend low steps, arrive.  Measured: the cycle in which every high step
// finds its candidate set (every running step), orders it, searches it and
// hands its victim to the coordinator (the cycle also files the high jobs); and the next cycle, whose first pass
// dispatches the starts once every victim has reported Preempted.
//
// BM_CandidateOrder times the candidate ordering alone (the sorters and
// their merge) over N candidates, to show how it grows.
// One size per process for the cycle (the state's records live for the
// whole process): run the sizes with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sched/PreemptResourcesTracker.h"
#include "sched/PreemptSearch.h"
#include "sched/ResourceContainers.h"
#include "model/cmStep.h"
#include "state/cmState.h"
#include "replay_orders.h"

namespace {

std::string cluster_text(int machines) {
    std::ostringstream c;
    c << "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\nPREEMPT_CLASS[high] = ENOUGH:SU { low }\n"
      << "MAX_TOP_DOGS = 0\nNEGOTIATOR_REMOVE_COMPLETED = 600\n\n"
      << "default: type = class\n  priority = 1\nlow: type = class\n  priority = 1\n"
      << "high: type = class\n  priority = 100\n"
      << "default: type = user\n  priority = 1\nalice: type = user\n"
      << "default: type = group\n  priority = 1\nscience: type = group\nschedd0: type = machine\n";
    for (int m = 0; m < machines; ++m) c << "node" << m << ": type = machine\n";
    return c.str();
}

// M machines of 5 initiators each come up and run 5 one-task steps of
// class low each (jobs schedd0.<prefix><j>); the second cycle applies their
// running reports.
void run_low_steps(BenchReplay& replay, int machines, int per_machine, const std::string& prefix) {
    auto run = [&](const std::string& line) { replay.run(line); };
    run("at 1");
    run("schedd up schedd0");
    for (int m = 0; m < machines; ++m)
        run("machine up node" + std::to_string(m) + " cpus=5 classes=low:5,high:5 starters=5");
    const int running = machines * per_machine;
    for (int j = 0; j < running; ++j) {
        run("job schedd0." + prefix + std::to_string(j) + " owner=alice group=science class=low schedd=schedd0 queued=0");
        run("  step r wall=" + std::to_string(3600 + 60 * (j % 100)));
    }
    run("cycle");
    for (int j = 0; j < running; ++j) run("report schedd0." + prefix + std::to_string(j) + ".0 started");
    run("cycle");
}

void BM_PreemptCycle(benchmark::State& state) {
    const int preempting = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    constexpr int kPerMachine = 5;
    ReplayScratch scratch(state, cluster_text(machines));
    if (!scratch.ok()) return;
    Orders sink;
    sink.keep_preempted_steps();
    std::ostream out(&sink);
    double search_ms = 0;
    double passes_ms = 0;
    long long victims = 0;
    long long started = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        BenchReplay replay(state, scratch, out);
        if (!replay.ok()) break;
        auto run = [&](const std::string& line) { replay.run(line); };
        state.PauseTiming();
        run_low_steps(replay, machines, kPerMachine, "r");
        run("at 2");
        for (int j = 0; j < preempting; ++j) {
            run("job schedd0.h" + std::to_string(j) + " owner=alice group=science class=high schedd=schedd0 queued=" +
                std::to_string(2 + j));
            run("  step h wall=600");
        }
        sink.starts = 0;
        sink.preempted.clear();
        // The measured cycle files the high jobs (a small part of it) and
        // searches for their victims.
        state.ResumeTiming();
        auto t = clock::now();
        run("cycle");
        search_ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        state.PauseTiming();
        victims = static_cast<long long>(sink.preempted.size());
        for (const std::string& id : sink.preempted) run("report " + id + " preempted");
        sink.starts = 0;
        state.ResumeTiming();
        t = clock::now();
        run("cycle");
        passes_ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        started = sink.starts;
    }
    state.counters["search_cycle_ms"] = search_ms;
    state.counters["start_cycle_ms"] = passes_ms;
    state.counters["victims"] = static_cast<double>(victims);
    state.counters["started"] = static_cast<double>(started);
    state.counters["us_per_preempting"] = preempting ? search_ms * 1000.0 / preempting : 0.0;
}

BENCHMARK(BM_PreemptCycle)
    ->ArgNames({"preempting", "machines"})
    ->Args({100, 1000})
    ->Args({100, 250})
    ->Args({100, 2000})
    ->Args({25, 1000})
    ->Args({400, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The ordering of N candidates (running steps with different preemption
// counts and times) for one preempting step: every sorter's sort and the
// random merge.
void BM_CandidateOrder(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<cmStep*> steps;
    for (int i = 0; i < count; ++i) {
        cmStep* s = new cmStep;
        s->setId(string(("schedd0.r" + std::to_string(i) + ".0").c_str()));
        s->sched().preempt_count = i % 3;
        s->extras().preemptTime = 1000 + (i * 7919) % 500;
        steps.push_back(s);
    }
    cmStep* preemptor = new cmStep;
    preemptor->setId(string("schedd0.h.0"));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ResourceUpdatingContainer*> list;
        for (cmStep* s : steps) list.push_back(new ResourceUpdatingCMStepContainer(s, 0, PreemptResourcesTracker::SUSPEND));
        state.ResumeTiming();
        {
            JobSortHeuristic h(preemptor, &list);
            h.sort();
        }
        state.PauseTiming();
        for (ResourceUpdatingContainer* c : list) delete c;
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    for (cmStep* s : steps) delete s;
    delete preemptor;
}

BENCHMARK(BM_CandidateOrder)->RangeMultiplier(4)->Range(1250, 80000)->Complexity()->Unit(benchmark::kMillisecond);

// The bookkeeping dumps of the daemon-info request (the analysis, the step
// path and the inventory) over M machines running 5 steps each: the
// analysis walks the steps once, so the time grows with machines + steps.
void BM_BookkeepingDumps(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    constexpr int kPerMachine = 5;
    ReplayScratch scratch(state, cluster_text(machines));
    if (!scratch.ok()) return;
    Orders sink;
    std::ostream out(&sink);
    bool mismatch = false;
    for (auto _ : state) {
        state.PauseTiming();
        BenchReplay replay(state, scratch, out);
        if (!replay.ok()) break;
        run_low_steps(replay, machines, kPerMachine, "d" + std::to_string(machines) + "x");
        if (state.error_occurred()) break;
        state.ResumeTiming();
        mismatch = PreemptResourcesTracker::printAnalysis(cmState::thecm) || mismatch;
        PreemptResourcesTracker::printGlobalStepPath(cmState::thecm);
        PreemptResourcesTracker::printInventory(cmState::thecm);
    }
    state.counters["mismatch"] = mismatch ? 1 : 0;
}

// The job names differ by size: a later replay in the same process
// refuses the reports of jobs named as an earlier one's were.
BENCHMARK(BM_BookkeepingDumps)
    ->ArgName("machines")
    ->Arg(250)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
