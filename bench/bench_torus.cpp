// Loading the torus machine from the stand-in control system
// (platform/vxctl) through the bridge, as the central manager's torus pass
// does at its start: the first load builds the model with its shape,
// wire-line and wiring tables; later loads refresh the state.
//
//   build/bench/bench_torus 2>/dev/null
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "torus/cmVxManager.h"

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

}  // namespace

BENCHMARK(BM_TorusFirstLoad)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorusLaterLoad)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorusWiringTables)->Args({4, 4, 8})->Args({8, 8, 16})->Unit(benchmark::kMillisecond);
