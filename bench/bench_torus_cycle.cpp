// The torus part of one backfill cycle on a machine of 8x8x16 base
// partitions (512 c-nodes each) of the stand-in control system: the pass's
// set-up (machine, partitions and jobs loaded, V0 booked), then the
// placement of every waiting torus step in V0, each placed one booked until
// the machine is full, and of the top dogs in V1 (the machine free again),
// each booked there.  The steps ask for mixed sizes (1 to 16 BPs) and a few
// for shapes; time per cycle, per step tried.
//
//   build/bench/bench_torus_cycle 2>/dev/null
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/Debug.h"
#include "model/RecordEnv.h"
#include "model/ClassRec.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "torus/VxScheduling.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"
#include "util/VirtualSpaces.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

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

// As the scheduler books a placement: the partition's components only.
void book(cmVxMachine& m, VxPartition* p) {
    m.initializeRequirementsOnResources(p);
    m.increaseRequirementsOnResourcesBy(p);
    m.decreaseVirtualResourcesByRequirements(p);
}

void window(int v) {
    virtual_spaces()->currentVirtualSpace = v;
    virtual_spaces()->lastInterferingVirtualSpace = v;
}

// range(0) waiting steps, range(1) top dogs, on a machine of
// range(2) x range(3) x range(4) BPs.
void BM_TorusCycle(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    const int topDogs = static_cast<int>(state.range(1));
    Scratch scratch(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)),
                    static_cast<int>(state.range(4)));
    set_dprintf_flags(0);
    cmVxManager manager;
    cmVxMachine machine;
    if (manager.loadResources(&machine, 1) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    cmVxPartitionManager registry(&machine);
    cmVxScheduling scheduling(nullptr, &manager, &machine, &registry);
    VirtualSpaces& vs = *virtual_spaces();
    vs.set_count(2);
    ClassRec cls{const_cast<char*>("small")};
    cmJob* job = new cmJob(&record_env());
    job->owner = "alice";
    std::vector<cmStep*> steps;
    static const int kSizes[] = {512, 1024, 2048, 4096, 8192, 700, 1500, 3000};
    for (int i = 0; i < waiting + topDogs; ++i) {
        cmStep* s = new cmStep;
        s->setId(string(("s" + std::to_string(i)).c_str()));
        s->mode = 4;
        s->class_rec = &cls;
        StepVars* v = s->stepVars();
        if (i % 10 == 9) {
            v->vxShape.x = 2;
            v->vxShape.y = 2;
            v->vxShape.z = 1 + i % 4;
        } else {
            v->vxSize = kSizes[i % 8];
        }
        job->addStep(s);
        steps.push_back(s);
    }
    int64_t tried = 0, placed = 0;
    std::vector<string> reasons;
    for (auto _ : state) {
        window(0);
        scheduling.initializeVexmeshResources();
        machine.initializeVirtualResourcesFromVirtualSpace(1);
        std::vector<VxPartition*> held;
        for (int i = 0; i < waiting + topDogs; ++i) {
            const bool topDog = i >= waiting;
            window(topDog ? 1 : 0);
            reasons.clear();
            VxPartition* p = nullptr;
            ++tried;
            if (scheduling.schedule_vexmesh(steps[i], p, reasons, 0) != 0) continue;
            ++placed;
            book(machine, p);
            held.push_back(p);
        }
        for (VxPartition* p : held) p->rel_ref(nullptr);
    }
    window(0);
    vs.set_count(1);
    for (cmStep* s : steps) s->class_rec = nullptr;
    delete job;
    state.counters["steps_tried"] = benchmark::Counter(static_cast<double>(tried), benchmark::Counter::kIsRate |
                                                                                         benchmark::Counter::kInvert);
    state.counters["placed_per_cycle"] = static_cast<double>(placed) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_TorusCycle)
    ->Args({2000, 10, 8, 8, 16})
    ->Args({1000, 10, 8, 8, 16})
    ->Args({2000, 10, 4, 4, 8})
    ->Args({500, 10, 4, 4, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
