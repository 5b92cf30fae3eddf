// The node tree's status list: machines with their status records, as a
// node daemon sends its subtree's status up.  Encoding, and decoding into
// an empty list (marker 0) and into a list that already holds every
// machine (marker 1, each entry updated in place), for subtrees of 100 to
// 5,000 machines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model/MachineStatusList.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

void fill(MachineStatusList& list, int n) {
    MachineStatusList::cursor_t c = nullptr;
    for (int i = 0; i < n; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "tree%05d.cluster.example", i);
        Machine* m = Machine::get_machine(name);
        Status* st = new Status(name);
        st->state = Status::RUNNING;
        st->jobUtime = i;
        list.insert_last(m, st, c);
        m->rel_ref("bench");
    }
}

std::vector<uint8_t> encode(MachineStatusList& list, int merge) {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    stream.set_list_update_mode(merge);
    if (!list.route(stream)) std::abort();
    return memory.bytes();
}

void BM_Encode(benchmark::State& state) {
    MachineStatusList list;
    fill(list, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode(list, 0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void decode_into(MachineStatusList& list, const std::vector<uint8_t>& bytes, int64_t expect) {
    QwStream stream;
    XdrMemory memory(bytes.data(), bytes.size());
    stream.xdrs()->x_io = &memory;
    stream.decode();
    if (!list.route(stream) || list.count() != expect) std::abort();
}

void BM_DecodeReplace(benchmark::State& state) {
    MachineStatusList source;
    fill(source, static_cast<int>(state.range(0)));
    const std::vector<uint8_t> bytes = encode(source, 0);
    for (auto _ : state) {
        MachineStatusList list;
        decode_into(list, bytes, state.range(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodeMerge(benchmark::State& state) {
    MachineStatusList source;
    fill(source, static_cast<int>(state.range(0)));
    const std::vector<uint8_t> bytes = encode(source, 1);
    MachineStatusList list;
    fill(list, static_cast<int>(state.range(0)));
    for (auto _ : state) decode_into(list, bytes, state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Encode)->Name("MachineStatusList/Encode")->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_DecodeReplace)->Name("MachineStatusList/DecodeReplace")->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_DecodeMerge)->Name("MachineStatusList/DecodeMerge")->Arg(100)->Arg(1000)->Arg(5000);
