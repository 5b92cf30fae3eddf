// The processor placements of one large machine: CPU sets with consumable
// CPUs, whole-core placement on SMT cores, the core search that ends at its
// trial limit, and the module search, strict and relaxed to module pairs.
// The machine has Arg(0) CPUs: two threads per core, 64 CPUs per module.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/cmCpuManager.h"
#include "model/cmMachine.h"
#include "model/cmMcmManager.h"
#include "util/VirtualSpaces.h"
#include "../tests/support/TestRecordEnv.h"

namespace {

struct BigMachine {
    explicit BigMachine(int ncpus) {
        virtual_spaces()->currentVirtualSpace = 0;
        virtual_spaces()->lastInterferingVirtualSpace = 0;
        m = new cmMachine(record_env());
        m->init(string("bench-big"));
        m->smt_state = 1;
        m->consumable_cpus_enabled = 1;
        cpu = new cmCpuManager;
        cpu->setAvailCpusBArray(BitArray(ncpus, 1));
        cpu->_used_cpus_ba.real = BitArray(ncpus, 0);
        cpu->_used_cpus_ba.spaces = {BitArray(ncpus, 0)};
        m->setCpuManager(cpu);
        cores = new cmPCoreManager;
        m->setPCoreManager(cores);
        for (int c = 0; c < ncpus / 2; ++c) {
            cmPCore* core = new cmPCore;
            core->core_id = c;
            core->cpus = BitArray(ncpus, 0);
            core->cpus.set(2 * c);
            core->cpus.set(2 * c + 1);
            ContextList<QwPCore>::cursor_t cur = nullptr;
            cores->pcore_list().insert_last(core, cur);
        }
        mcms = new cmMcmManager;
        m->setMcmManager(mcms);
        for (int k = 0; k < ncpus / 64; ++k) {
            cmMcm* mcm = new cmMcm;
            mcm->mcm_id = k;
            mcm->physical_id = k;
            mcm->cpus = BitArray(ncpus, 0);
            for (int i = 0; i < 64; ++i) mcm->cpus.set(64 * k + i);
            ContextList<QwMcm>::cursor_t cur = nullptr;
            mcms->mcm_list().insert_last(mcm, cur);
        }
    }
    ~BigMachine() { delete m; }
    // Every odd CPU (the second thread of each core) in use.
    void busy_odd() {
        for (int i = 1; i < cpu->cpuCount(); i += 2) cpu->_used_cpus_ba.spaces[0].set(i);
    }
    // All but three CPUs of each module in use.
    void three_free_per_module() {
        for (int i = 0; i < cpu->cpuCount(); ++i)
            if (i % 64 >= 3) cpu->_used_cpus_ba.spaces[0].set(i);
    }

    cmMachine* m;
    cmCpuManager* cpu;
    cmPCoreManager* cores;
    cmMcmManager* mcms;
};

void release(std::vector<CpuUsage*>& v) {
    for (CpuUsage* u : v) u->rel_ref(nullptr);
    v.clear();
}

void BM_CpuSets(benchmark::State& state) {
    BigMachine big(static_cast<int>(state.range(0)));
    const int wanted = big.cpu->cpuCount() / 4;
    std::vector<CpuUsage*> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(big.cpu->check_usage(4, wanted, wanted, out, nullptr, 0));
        release(out);
    }
    state.SetItemsProcessed(state.iterations() * wanted);
}
BENCHMARK(BM_CpuSets)->Arg(256)->Arg(1024)->Arg(4096);

void BM_WholeCores(benchmark::State& state) {
    BigMachine big(static_cast<int>(state.range(0)));
    PCoreReq r;
    r.affinity_kind = 1;
    r.core_count = 2;
    const int wanted = big.cpu->cpuCount() / 4;
    std::vector<CpuUsage*> out;
    int placed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(big.cores->check_usage(r, wanted, wanted, out, nullptr, 0, placed));
        release(out);
    }
    state.SetItemsProcessed(state.iterations() * wanted);
}
BENCHMARK(BM_WholeCores)->Arg(256)->Arg(1024)->Arg(4096);

// Every core has one free CPU and a task needs five on three cores: no
// combination fits and the search ends at its trial limit.
void BM_CoreSearchAtTrialLimit(benchmark::State& state) {
    BigMachine big(static_cast<int>(state.range(0)));
    big.busy_odd();
    PCoreReq r;
    r.affinity_kind = 2;
    r.core_count = 5;
    std::vector<CpuUsage*> out;
    int placed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(big.cores->check_usage(r, 1, 1, out, nullptr, 0, placed));
}
BENCHMARK(BM_CoreSearchAtTrialLimit)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// One module placement per iteration: wanted tasks of 4 CPUs each with the
// memory option given.
void place_on_modules(benchmark::State& state, BigMachine& big, int memory, int wanted) {
    RSetReq rset;
    rset.cpu_req = 4;
    McmReq req;
    req.mem_affinity = memory;
    req.adapter_affinity = McmReq::MCM_SNI_NONE;
    req.rset = &rset;
    std::vector<RSetUsage*> out;
    int met = 0, pref = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(big.mcms->check_usage(req, 1, wanted, out, nullptr, 0, met, pref));
        for (RSetUsage* u : out) delete u;
        out.clear();
    }
    state.counters["tasks_met"] = met;
}

void BM_ModulesStrict(benchmark::State& state) {
    BigMachine big(static_cast<int>(state.range(0)));
    place_on_modules(state, big, McmReq::MCM_MEM_REQ, big.cpu->cpuCount() / 4);
}
BENCHMARK(BM_ModulesStrict)->Arg(256)->Arg(1024)->Arg(4096);

// Three free CPUs per module and four per task: the strict stage fails on
// every module, the relaxed stage joins modules pairwise.
void BM_ModulesRelaxedToPairs(benchmark::State& state) {
    BigMachine big(static_cast<int>(state.range(0)));
    big.three_free_per_module();
    place_on_modules(state, big, McmReq::MCM_MEM_PREF, big.cpu->cpuCount() / 64);
}
BENCHMARK(BM_ModulesRelaxedToPairs)->Arg(256)->Arg(1024)->Arg(4096);

}  // namespace
