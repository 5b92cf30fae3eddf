// Encoding and decoding 1,000 machine records with every advertised
// attribute set: two adapters, a run policy with two run classes and the
// three processor managers (two modules, four cores) each.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "model/Adapter.h"
#include "model/CpuManager.h"
#include "model/Machine.h"
#include "model/Runpolicy.h"
#include "record/ContextList.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Building, decoding and the per-machine figures share this count. The decode loop reads exactly
// this many records back, so it has to equal the number that encode_all writes.
constexpr int kMachines = 1000;

// Sets the bits first to first + count - 1 in a map of size bits: cpus(32, 32, 64) sets 32 to 63.
// Callers keep first + count within size.
BitArray cpus(int first, int count, int size) {
    BitArray b(size, 0);
    for (int i = first; i < first + count; ++i) b.set(i);
    return b;
}

// The caller takes ownership of the returned record. The values depend on n alone, so the input is
// the same on each run; only a few fields, such as the name, the adapter addresses and the disk,
// differ between records.
QwMachine* make_machine(int n) {
    auto* m = new QwMachine;
    m->init(string::format("node%04d.cluster.example.org", n));
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    for (int k = 0; k < 2; ++k) {
        auto* a = new QwAdapter;
        a->init(string::format("ib%d", k));
        a->interface_name = string::format("ib%d", k);
        a->interface_address = string::format("10.%d.%d.%d", k, n / 256, n % 256);
        a->interface_netmask = "255.255.0.0";
        a->network_type = "infiniband";
        a->network_id = 1000 + k;
        a->logical_id = k;
        a->port_number = 1;
        a->adapter_type = "InfiniBand";
        m->adapter_list().insert_last(a, cursor);
    }
    m->architecture = "x86_64";
    m->cpus = 64;
    m->custom_metric = 1;
    m->disk = 500000000 + n;
    m->feature_list.insert(string("gpu"));
    m->feature_list.insert(string("fast"));
    m->keyboard_idle = 86400;
    m->load_average = 0.5 + n % 7;
    m->level_text = "5.1.0.3";
    QwRunpolicy* policy = m->getCurrentRunpolicy();
    policy->max_starters = 64;
    // The remainder stays within 0 to 63, below the max_starters of 64.
    policy->starters_inuse = n % 64;
    policy->start_expr = "(LoadAvg <= 64) && (KeyboardIdle > 900)";
    UiList<QwRunclass>::cursor_t rc = nullptr;
    policy->runclass_list().insert_last(new QwRunclass("small", 32), rc);
    policy->runclass_list().insert_last(new QwRunclass("parallel", 32), rc);
    m->machine_speed = 1.0;
    m->tmp = 40000000;
    m->opsys = "Linux6";
    m->pool_list.insert(1);
    m->real_memory = 256000;
    m->schedd_runs_here = n % 10 == 0;
    m->startd_configtime = 1700000000;
    m->startd_running = 1;
    m->startd_runs_here = 1;
    m->startd_qwversion = "5.1.0.3";
    m->startd_ckptversion = 1;
    m->startd_enteredstate = 1700000100;
    m->startd_state = "Running";
    m->subnet = "10.0";
    m->swap_space = 16000000;
    m->pages_paged_in = 12;
    m->pages_paged_out = 3;
    m->pages_freed = 100;
    m->pages_scanned = 200;
    m->free_real_memory = 128000;
    m->hierarchical_level_delay = 0.1;
    m->large_page_size = 2097152;
    m->large_page_count = 1024;
    m->large_page_free = 512;
    m->large_page_real_memory = 2048;
    m->total_real_memory = 262144;
    m->startd_microsec_time = 500000;
    m->rdma_count = 0;
    // The three managers describe the same 64 CPUs. The maps below keep the full width of 64 bits,
    // so a bit number means the same CPU in each of them.
    m->getCpuManager()->setAvailCpusBArray(cpus(0, 64, 64));
    UiList<QwMcm>::cursor_t mc = nullptr;
    for (int id = 0; id < 2; ++id) {
        QwMcm* mcm = QwMcm::allocate();
        mcm->mcm_id = id;
        mcm->physical_id = id;
        // The two modules split the CPUs into 0-31 and 32-63.
        mcm->cpus = cpus(id * 32, 32, 64);
        m->getMcmManager()->mcm_list().insert_last(mcm, mc);
    }
    UiList<QwPCore>::cursor_t pc = nullptr;
    for (int id = 0; id < 4; ++id) {
        QwPCore* core = QwPCore::allocate();
        core->core_id = id;
        // Four cores of 16 CPUs each: id 3 covers 48 to 63.
        core->cpus = cpus(id * 16, 16, 64);
        m->getPCoreManager()->pcore_list().insert_last(core, pc);
    }
    m->rset_support = 0;
    m->mach_operating_system = 1;
    m->smt_start_state = 1;
    m->smt_state = 1;
    return m;
}

struct Machines {
    std::vector<std::unique_ptr<QwMachine>> records;
    Machines() {
        for (int n = 0; n < kMachines; ++n) records.emplace_back(make_machine(n));
    }
};

// Built on the first call and kept until the program ends, so later calls cost next to nothing.
const Machines& machines() {
    static const Machines built;
    return built;
}

// Writes the records back to back into one memory stream, with no count in front. An empty result
// means that a record failed to encode.
std::vector<uint8_t> encode_all() {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    for (const auto& m : machines().records) {
        if (!m->route(stream)) return {};
    }
    return memory.bytes();
}

void BM_EncodeMachines(benchmark::State& state) {
    // Builds the records before the loop, so that their construction is not timed.
    machines();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> out = encode_all();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_per_machine"] = static_cast<double>(bytes) / kMachines;
    state.SetItemsProcessed(state.iterations() * kMachines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeMachines)->Unit(benchmark::kMillisecond);

void BM_DecodeMachines(benchmark::State& state) {
    const std::vector<uint8_t> wire = encode_all();
    if (wire.empty()) {
        state.SkipWithError("encoding failed");
        return;
    }
    for (auto _ : state) {
        // A fresh stream and memory in each iteration start the reading at the first byte again.
        QwStream stream;
        XdrMemory memory(wire.data(), wire.size());
        stream.xdrs()->x_io = &memory;
        stream.decode();
        for (int n = 0; n < kMachines; ++n) {
            Element* decoded = nullptr;
            if (!Element::route_decode(stream, decoded)) {
                state.SkipWithError("decoding failed");
                // SkipWithError only marks the run as failed; the return is what leaves the loop.
                return;
            }
            // Discarding lies inside the timed loop, so its cost is part of the decoding figure.
            Element::discard(decoded);
        }
    }
    state.SetItemsProcessed(state.iterations() * kMachines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeMachines)->Unit(benchmark::kMillisecond);

}  // namespace
