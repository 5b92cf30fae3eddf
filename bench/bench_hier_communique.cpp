// The node tree's message (103): a job command for a step on 100 to 16,384
// machines, encoded and decoded as each node of the tree receives it, and
// the split of its destination list into the subtrees of the children
// (what a node does before it passes the message on).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/NetConnection.h"
#include "stream/NetStream.h"
#include "trans/Hierarchical.h"

namespace {

std::unique_ptr<HierarchicalCommunique> make(int machines, int fanout) {
    auto* cmd = new HierJobCmd;
    cmd->stepId = "bench.1.0";
    cmd->command = 53;
    cmd->dispatchTime = 1000;
    std::unique_ptr<HierarchicalCommunique> c(new HierarchicalCommunique(2, 4, cmd));
    c->fanout = fanout;
    c->originator = "schedd.cluster.example";
    c->sender = c->originator;
    for (int i = 0; i < machines; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "tree%05d.cluster.example", i);
        c->destinations.push_back(string(name));
    }
    return c;
}

void BM_EncodeDecode(benchmark::State& state) {
    auto c = make(static_cast<int>(state.range(0)), 8);
    for (auto _ : state) {
        QwStream out(new MemoryFileDesc());
        out.encode();
        if (!c->route(out) || !out.endofrecord(1)) std::abort();
        const std::vector<uint8_t> bytes = static_cast<const MemoryFileDesc*>(out.file_desc())->written();
        QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
        in.decode();
        HierarchicalCommunique back;
        if (!back.route(in)) std::abort();
        benchmark::DoNotOptimize(back.destinations.size());
    }
}
BENCHMARK(BM_EncodeDecode)->Arg(100)->Arg(1000)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_SplitIntoSubtrees(benchmark::State& state) {
    auto c = make(static_cast<int>(state.range(0)), 8);
    for (auto _ : state) {
        std::size_t total = 0;
        for (int32_t i = 1; i <= c->children(); ++i) total += c->subtree(i).size();
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_SplitIntoSubtrees)->Arg(100)->Arg(1000)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
