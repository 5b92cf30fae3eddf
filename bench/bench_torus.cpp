// Loading the torus machine from the stand-in control system
// (platform/vxctl) through the bridge, as the central manager's torus pass
// does at its start: the first load builds the model with its shape,
// wire-line and wiring tables; later loads refresh the state.  Then the
// placement search the replay's torus driver uses, on a machine with half its
// BPs booked, for a step of each size: time per search and per combination
// of wirings tested.
//
//   build/bench/bench_torus 2>/dev/null
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/ClassRec.h"
#include "model/cmStep.h"
#include "torus/VxBoxSearch.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"

namespace {

// A machine description in a scratch directory, removed at the end.
struct Scratch {
    std::string dir;
    Scratch(int x, int y, int z) {
        char tmpl[] = "/tmp/qw-bench-torus-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string path = dir + "/machine";
        std::ofstream(path) << "machine " << x << " " << y << " " << z << "\n";
        setenv("VXCTL_MACHINE", path.c_str(), 1);
        setenv("QW_VX_BRIDGE_LIBRARY", QW_VXBRIDGE_PATH, 1);
    }
    ~Scratch() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
};

void BM_TorusFirstLoad(benchmark::State& state) {
    Scratch scratch(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2)));
    cmVxManager manager;
    for (auto _ : state) {
        auto m = std::make_unique<cmVxMachine>();
        if (manager.loadResources(m.get(), 1) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(m->sizeToWirings[1][2]);
    }
    state.counters["BPs"] = static_cast<double>(state.range(0) * state.range(1) * state.range(2));
}

void BM_TorusLaterLoad(benchmark::State& state) {
    Scratch scratch(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2)));
    cmVxManager manager;
    cmVxMachine m;
    if (manager.loadResources(&m, 1) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    for (auto _ : state) {
        if (manager.loadResources(&m, 1) != 0) {
            state.SkipWithError("load failed");
            break;
        }
    }
}

// The wiring tables alone, on a loaded machine: one dimension's masks and
// their breadth-first searches.
void BM_TorusWiringTables(benchmark::State& state) {
    Scratch scratch(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<int>(state.range(2)));
    cmVxManager manager;
    cmVxMachine m;
    if (manager.loadResources(&m, 1) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    size_t wirings = 0;
    for (auto _ : state) {
        for (auto& per_connection : m.sizeToWirings)
            for (int d = 0; d < 3; ++d) {
                delete[] per_connection[d];
                per_connection[d] = new std::vector<cmVxWiring>[m.extent(d)];
            }
        m.computeSizeToWirings();
        wirings = 0;
        for (auto& per_connection : m.sizeToWirings)
            for (int d = 0; d < 3; ++d)
                for (int s = 0; s < m.extent(d); ++s) wirings += per_connection[d][s].size();
    }
    state.counters["wirings"] = static_cast<double>(wirings);
}

// A loaded machine set up as a torus pass leaves it (registry read, levels
// from the evaluation window), with partitions of an eighth of the machine
// each placed by the search and booked until half the BPs are busy.
struct HalfBusy {
    Scratch scratch;
    cmVxManager manager;
    std::unique_ptr<cmVxMachine> machine = std::make_unique<cmVxMachine>();
    std::unique_ptr<cmVxPartitionManager> registry;
    ClassRec classRec{const_cast<char*>("bench")};
    cmStep probe;
    std::vector<cmVxPartition*> booked;
    int busy = 0;
    std::string error;

    HalfBusy(int x, int y, int z) : scratch(x, y, z) {
        probe.class_rec = &classRec;
        if (manager.loadResources(machine.get(), 1) != 0) {
            error = "load failed";
            return;
        }
        registry = std::make_unique<cmVxPartitionManager>(machine.get());
        registry->loadPartitions();
        manager.setupPartitionData(registry.get());
        machine->initializeVirtualResourcesFromVirtualSpace(0);
        const int eighth = machine->bpCount() / 8;
        while (busy < machine->bpCount() / 2) {
            VxBoxChoice c = searchBox(*machine, eighth, VX_MESH, &probe, "bench");
            if (!c.partition) {
                error = "cannot book half the machine";
                return;
            }
            c.partition->connection = VX_MESH;
            c.partition->shape = c.shape;
            machine->initializeRequirementsOnResources(nullptr);
            machine->increaseRequirementsOnResourcesBy(c.partition);
            machine->decreaseVirtualResourcesByRequirements(nullptr);
            booked.push_back(c.partition);
            busy += static_cast<int>(c.partition->bps.size());
        }
    }
    ~HalfBusy() {
        for (cmVxPartition* p : booked) p->rel_ref("bench");
        probe.class_rec = nullptr;
        registry.reset();
        machine.reset();
    }
};

// One search per iteration for the size in range(3) (mesh, or torus when
// range(4) is 1).
void BM_TorusSearch(benchmark::State& state) {
    HalfBusy m(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2)));
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const int bps = static_cast<int>(state.range(3));
    const vx_connection_t c = state.range(4) ? VX_TORUS : VX_MESH;
    int64_t tested = 0, found = 0;
    for (auto _ : state) {
        VxBoxChoice choice = searchBox(*m.machine, bps, c, &m.probe, "bench");
        tested += choice.tested;
        if (choice.partition) {
            ++found;
            choice.partition->rel_ref("bench");
        }
    }
    state.counters["tested"] = benchmark::Counter(static_cast<double>(tested), benchmark::Counter::kAvgIterations);
    state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
    if (tested > 0)
        state.counters["per_test"] =
            benchmark::Counter(static_cast<double>(tested), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every size from one BP to the whole machine in each iteration.
void BM_TorusSearchEverySize(benchmark::State& state) {
    HalfBusy m(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2)));
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const vx_connection_t c = state.range(3) ? VX_TORUS : VX_MESH;
    const int sizes = m.machine->bpCount();
    int64_t tested = 0, found = 0, searches = 0;
    for (auto _ : state) {
        for (int n = 1; n <= sizes; ++n) {
            VxBoxChoice choice = searchBox(*m.machine, n, c, &m.probe, "bench");
            tested += choice.tested;
            if (choice.partition) {
                ++found;
                choice.partition->rel_ref("bench");
            }
        }
        searches += sizes;
    }
    state.counters["tested"] = benchmark::Counter(static_cast<double>(tested), benchmark::Counter::kAvgIterations);
    state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
    state.counters["per_search"] =
        benchmark::Counter(static_cast<double>(searches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (tested > 0)
        state.counters["per_test"] =
            benchmark::Counter(static_cast<double>(tested), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Sizes by powers of two up to the whole machine, and the sizes of the
// machine's own boxes: 4x4x8 = 128 BPs, 8x8x16 = 1024 BPs.
void search_args(benchmark::internal::Benchmark* b) {
    for (const auto& dims : {std::vector<int64_t>{4, 4, 8}, std::vector<int64_t>{8, 8, 16}}) {
        const int64_t all = dims[0] * dims[1] * dims[2];
        for (int64_t conn = 0; conn < 2; ++conn)
            for (int64_t n = 1; n <= all; n *= 2) b->Args({dims[0], dims[1], dims[2], n, conn});
    }
}

}  // namespace

BENCHMARK(BM_TorusFirstLoad)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorusLaterLoad)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorusWiringTables)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorusSearch)->Apply(search_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TorusSearchEverySize)
    ->Args({4, 4, 8, 0})
    ->Args({4, 4, 8, 1})
    ->Args({8, 8, 16, 0})
    ->Args({8, 8, 16, 1})
    ->Unit(benchmark::kMillisecond);
