// A step's usage on the road of its status reports: the copy the node
// daemon takes of the step's dispatch usage for every report (figures and
// accounting events), and its encoding and decoding, for usages of 0 to
// 1,000 events.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "model/Usage.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Odd events get code 2 and the name nightly, even ones code 1 and preempt_start: with 3 events
// the calls are (1, preempt_start, 0), (2, nightly, 1), (1, preempt_start, 2). With 0 events only
// the starter and job figures are filled in.
void fill(DispatchUsage& d, int events) {
    Rusage starter, job;
    starter.set_times_us(1200, 3400);
    job.set_times_us(56000000, 7800000);
    d.update_usage(0, string(), &starter, &job);
    for (int i = 0; i < events; ++i) d.update_event(i % 2 ? 2 : 1, string(i % 2 ? "nightly" : "preempt_start"), i);
}

std::vector<uint8_t> encode(DispatchUsage& d) {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    Element* e = &d;
    // A failed encoding ends the run, so a cut-short one is never timed or handed to the decoder.
    if (!e->route(stream)) std::abort();
    return memory.bytes();
}

void BM_Copy(benchmark::State& state) {
    DispatchUsage d;
    fill(d, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DispatchUsage* copy = d.dup();
        // The reference is taken and given back within the iteration, so the time covers the
        // release as well as the copy.
        copy->get_ref(nullptr);
        benchmark::DoNotOptimize(copy);
        copy->rel_ref(nullptr);
    }
}

void BM_Encode(benchmark::State& state) {
    DispatchUsage d;
    fill(d, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode(d));
    // One more encoding, outside the timed loop, gives the size.
    state.counters["bytes"] = static_cast<double>(encode(d).size());
}

void BM_Decode(benchmark::State& state) {
    DispatchUsage d;
    fill(d, static_cast<int>(state.range(0)));
    // Encoded once before the loop, so that only decoding is timed.
    const std::vector<uint8_t> bytes = encode(d);
    for (auto _ : state) {
        DispatchUsage* back = new DispatchUsage;
        back->get_ref(nullptr);
        QwStream stream;
        // A new stream and memory for each iteration, so that every decode starts at the first
        // byte.
        XdrMemory memory(bytes.data(), bytes.size());
        stream.xdrs()->x_io = &memory;
        stream.decode();
        Element* target = back;
        // The count is read through back, not target, so the decode must have filled the object
        // made above; for Arg(0) it must hold no events.
        if (!Element::route_decode(stream, target) || back->eventCount() != state.range(0)) std::abort();
        back->rel_ref(nullptr);
    }
}

}  // namespace

BENCHMARK(BM_Copy)->Arg(0)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(0)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
