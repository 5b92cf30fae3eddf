// Encoding and decoding 10,000 job steps, each with its step variables (all
// limits set), one node request with two tasks, and the usual texts, one
// step after another on one record stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model/Step.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

constexpr int STEPS = 10000;

void fill(Step& s, int i) {
    char id[64];
    std::snprintf(id, sizeof id, "submit%03d.cluster.example.%d.%d", i % 100, i / 4, i % 4);
    s.setId(string(id));
    s.name = "step";
    s.number = i % 4;
    s.state = Step::IDLE;
    s.stateChangeTime = 1700000000 + i;
    s.prio = 50;
    s.dispatchTime = 0;
    s.setMessages(string("waiting for resources"));
    Node* node = new Node;
    node->name = "node0";
    node->min_instances = 1;
    node->max_instances = 4;
    node->requirements = "(Arch == \"x86_64\") && (OpSys == \"Linux\")";
    for (int t = 0; t < 2; ++t) {
        Task* task = new Task;
        task->name = t == 0 ? "master" : "worker";
        task->taskType = t == 0 ? Task::TASK_MASTER : Task::TASK_ORDINARY;
        task->instances = t == 0 ? 1 : 8;
        task->addResourceReq(string("ConsumableMemory"), INT64_C(2) << 30);
        ContextList<Task>::cursor_t c = nullptr;
        node->tasks.insert_last(task, c);
    }
    ContextList<Node>::cursor_t c = nullptr;
    s.nodes.insert_last(node, c);

    StepVars& v = *s.stepVars();
    v.account = "acct-1";
    v.jobClass = "batch";
    v.group = "physics";
    v.initialDir = "/home/user/work";
    v.outputFile = "/home/user/work/out.%j";
    v.errorFile = "/home/user/work/err.%j";
    v.shell = "/bin/bash";
    v.imageSize = 4096;
    QwLimit* limits[] = {&v.coreLimit, &v.cpuLimit,  &v.dataLimit,      &v.asLimit,
                         &v.fileLimit, &v.rssLimit,  &v.stackLimit,     &v.wallClockLimit,
                         &v.originalWallClockLimit,  &v.stepCpuLimit,   &v.ckptTimeLimit};
    for (QwLimit* l : limits) {
        l->hard = 3600 + i;
        l->soft = 3000 + i;
    }
}

std::vector<Step*>& steps() {
    static std::vector<Step*>* all = [] {
        auto* v = new std::vector<Step*>;  // kept for the whole run
        for (int i = 0; i < STEPS; ++i) {
            Step* s = new Step;
            fill(*s, i);
            s->get_ref(nullptr);
            v->push_back(s);
        }
        return v;
    }();
    return *all;
}

// Encodes every step into memory; answers the number of bytes written
// (and a copy of them when out is given).
std::size_t encode_all(std::vector<uint8_t>* out = nullptr) {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    for (Step* s : steps()) {
        if (!s->route(stream)) std::abort();
    }
    if (out) *out = memory.bytes();
    return memory.bytes().size();
}

void BM_EncodeSteps(benchmark::State& state) {
    steps();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode_all();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes_per_step"] = static_cast<double>(bytes) / STEPS;
}
BENCHMARK(BM_EncodeSteps)->Unit(benchmark::kMillisecond);

void BM_DecodeSteps(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    encode_all(&bytes);
    for (auto _ : state) {
        QwStream stream;
        XdrMemory memory(bytes.data(), bytes.size());
        stream.xdrs()->x_io = &memory;
        stream.decode();
        for (int i = 0; i < STEPS; ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(stream, e)) std::abort();
            Element::discard(e);
        }
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSteps)->Unit(benchmark::kMillisecond);

}  // namespace
