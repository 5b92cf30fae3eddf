// The backfill scheduler's top-dog search on a busy cluster (no daemon):
// M machines of one initiator, each running one step whose wall-clock end
// falls between now + 1 minute and now + 1 day, W waiting steps on the step
// index beside them, and T top dogs already made in the cycle.  Each
// iteration searches the earliest start of a 64-machine step and undoes it
// (outside the timing) as a preemption of the top dog would.  The time is
// that of one search.  With memory, every machine counts 1024 MB of
// ConsumableMemory and every task needs 512 MB of it, so that each move of
// a step's holding moves its memory too.
//
// The placement the search asks is a first fit by free initiators
// (tests/cm/top_dog_cluster.h), which stands for the scheduler's own.
// The search walks the step index once (every step, waiting or not), sorts
// the holders of resources by end time, and bisects over them: about
// log2(M) placements, each as dear as one placement of the step now.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sched/AvailabilitySpace.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PreemptResourcesTracker.h"
#include "sched/ResourceContainers.h"
#include "sched/TopDog.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "util/VirtualSpaces.h"
#include "top_dog_cluster.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

constexpr int32_t kNow = 1000000;

struct Cluster {
    cmState state{record_env()};
    Hard* hard = new Hard(&state);
    std::vector<cmStep*> steps;
    uint32_t seed = 12345;

    uint32_t next() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    }

    cmStep* step(const std::string& id, int machines, int32_t limit, int32_t code) {
        cmStep* s = new_step(state, id, machines, limit, code);
        if (memory) needs_memory(s);
        steps.push_back(s);
        return s;
    }

    // Each task of the step needs half a machine's memory.
    static void needs_memory(cmStep* s) {
        s->nodes.list().get_head()->elem->tasks.list().get_head()->elem->addResourceReq(string(kMemory), 512);
    }
    static constexpr const char* kMemory = "ConsumableMemory";

    Cluster(int machines, int waiting, bool memory) : memory(memory) {
        ClusterAvailabilitySpace::placement = &first_fit;
        state.scheduler = hard;
        start_pass(kNow);
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = new cmMachine(record_env());
            m->init(string(("bm" + std::to_string(i)).c_str()));
            m->get_ref(nullptr);
            m->max_starters = 1;
            state.machine_table.insert(m);
            if (memory) m->addResource(string(kMemory), 1024, 1024);
            const int32_t end = kNow + 60 + static_cast<int32_t>(next() % 86340);
            cmStep* r = step("run" + std::to_string(i), 1, end - kNow, Step::RUNNING);
            run_on(r, {m}, end);
            if (memory) {
                m->consumable_used[kMemory].increaseReal(512);
                r->sched().consumable_charges.push_back({m, kMemory, 512});
            }
        }
        for (int i = 0; i < waiting; ++i)
            step("wait" + std::to_string(i), 1 + static_cast<int>(next() % 64), 60 + next() % 86340, Step::IDLE);
    }

    bool memory;

    TopDog* search(cmStep* s) {
        hard->start_graph().lock.pr();
        s->stepLock().pr_promote();
        TopDog* td = hard->compute_top_dog_start_time(s);
        s->stepLock().v();
        hard->start_graph().lock.v();
        return td;
    }

    // Undoes a top dog as a preemption of it does.
    void drop(TopDog* td) {
        ResourceUpdatingTopDogContainer back(td, PreemptResourcesTracker::TERMINATE);
        back.increaseVirtualResources();
        td->preempt(&state);
        if (cmStep::Scheduling* part = td->step->schedMade()) part->top_dog = nullptr;
        td->step->removeMachines();
        td->step->run_mach_count = 0;
        delete td;
    }
};

void BM_TopDogSearch(benchmark::State& st) {
    const int machines = static_cast<int>(st.range(0));
    const int waiting = static_cast<int>(st.range(1));
    const int dogs = static_cast<int>(st.range(2));
    const bool memory = st.range(3) != 0;
    static Printer* quiet = new Printer(new PrinterToFile("/dev/null", 0), D_ALWAYS);
    Printer::setDefPrinter(quiet);
    Cluster c(machines, waiting, memory);
    for (int i = 0; i < dogs; ++i) c.search(c.step("dog" + std::to_string(i), 64, 3600, Step::IDLE));
    cmStep* blocked = c.step("blocked", 64, 3600, Step::IDLE);
    long found = 0;
    for (auto _ : st) {
        TopDog* td = c.search(blocked);
        st.PauseTiming();
        if (!td) {
            st.SkipWithError("no start found");
            break;
        }
        ++found;
        c.drop(td);
        st.ResumeTiming();
    }
    st.counters["found"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_TopDogSearch)
    ->ArgNames({"machines", "waiting", "topdogs", "memory"})
    ->Args({500, 1000, 1, 0})
    ->Args({500, 1000, 10, 0})
    ->Args({500, 1000, 10, 1})
    ->Args({5000, 1000, 1, 0})
    ->Args({5000, 1000, 10, 0})
    ->Args({5000, 50000, 1, 0})
    ->Args({5000, 50000, 10, 0})
    ->Args({5000, 50000, 1, 1})
    ->Args({5000, 50000, 10, 1})
    ->Unit(benchmark::kMillisecond);
