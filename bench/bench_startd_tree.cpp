// A step started and ended down a tree of real node daemons: 64 node
// daemons on loopback addresses (127.0.0.2 ..), a step of 1,024 tasks, 16
// on each, sent as one start order down a tree of fan-out 16 by the test's
// scheduling daemon.  Counters: the time from the order to the last node's
// RUNNING status at the scheduling daemon (start_s), and from the kill
// sent down the same tree to the last node's end there (end_s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>

#include "TreeCluster.h"

using namespace jobtest;

namespace {

constexpr int kDaemons = 64;
constexpr int kTasks = 1024;
constexpr int kFanout = 16;

using BenchCluster = TreeClusterOf<kDaemons>;

BenchCluster& cluster(bool& ready) {
    static bool up = false;
    static BenchCluster* c = [] {
        auto* made = new BenchCluster(kTasks / kDaemons, "D_STARTD");
        up = true;
        for (int i = 0; i < kDaemons && up; ++i) up = made->start(i);
        return made;
    }();
    ready = up;
    return *c;
}

// Waits until the scheduling daemon has had, over all the step's lists,
// every machine in a state that done accepts; false after the time-out.
template <class P>
bool every_machine(BenchCluster& c, const std::string& id, P done) {
    std::set<std::string> seen;
    const Report r = c.schedd.wait_for_tree(
        id,
        [&](const Report& rep) {
            for (const auto& e : entries_of(rep))
                if (done(e.second)) seen.insert(e.first);
            return seen.size() == static_cast<std::size_t>(kDaemons);
        },
        600000);
    return r.step == id;
}

HierarchicalCommunique* kill_order(const std::string& id) {
    auto* cmd = new HierJobCmd;
    cmd->stepId = string(id.c_str());
    cmd->command = 53;
    cmd->dispatchTime = 1000;
    auto* k = new HierarchicalCommunique(2, 4, cmd);
    k->originator = "127.0.0.1";
    k->sender = "127.0.0.1";
    k->fanout = kFanout;
    for (int i = 0; i < kDaemons; ++i) k->destinations.push_back(string(machine_of(i).c_str()));
    return k;
}

void BM_TreeStartAndEnd(benchmark::State& state) {
    bool ready = false;
    BenchCluster& c = cluster(ready);
    if (!ready) {
        state.SkipWithError("the node daemons did not start");
        return;
    }
    static int next = 0;
    double start_total = 0, end_total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const std::string id = "tb." + std::to_string(++next) + ".0";
        StepPlan plan = c.plan(id, kDaemons);
        plan.taskCount = kTasks;
        std::unique_ptr<HierarchicalCommunique> order(start_order(plan, kFanout));
        const auto t0 = std::chrono::steady_clock::now();
        if (send_communique(machine_of(0), c.port(), c.key(), *order) != 1) {
            state.SkipWithError("the top node refused the start order");
            return;
        }
        if (!every_machine(c, id, [](int s) { return s == Status::RUNNING; })) {
            state.SkipWithError("not every node reported RUNNING");
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::unique_ptr<HierarchicalCommunique> kill(kill_order(id));
        if (send_communique(machine_of(0), c.port(), c.key(), *kill) != 1) {
            state.SkipWithError("the top node refused the kill");
            return;
        }
        if (!every_machine(c, id, [](int s) { return Status::isTerminated(s); })) {
            state.SkipWithError("not every node reported the end");
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        start_total += std::chrono::duration<double>(t1 - t0).count();
        end_total += std::chrono::duration<double>(t2 - t1).count();
        ++runs;
    }
    if (runs) {
        state.counters["start_s"] = start_total / static_cast<double>(runs);
        state.counters["end_s"] = end_total / static_cast<double>(runs);
    }
}

BENCHMARK(BM_TreeStartAndEnd)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
