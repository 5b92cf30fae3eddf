// Encoding and decoding 10,000 job steps, each with its step variables (all
// limits set), one node request with two tasks, and the usual texts, one
// step after another on one record stream; beside them a hand-written XDR
// coder of the same bytes (every step's items as plain words and texts,
// written and read with inline big-endian stores) and a bare copy of the
// bytes, as the limits the record coder is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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
    // The stream's own copy of the input is made (and the last one freed)
    // outside the timing: the hand-written decoder reads the bytes where
    // they are.
    std::unique_ptr<XdrMemory> memory;
    for (auto _ : state) {
        state.PauseTiming();
        memory.reset(new XdrMemory(bytes.data(), bytes.size()));
        QwStream stream;
        stream.xdrs()->x_io = memory.get();
        state.ResumeTiming();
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

// ---- the hand-written coder ----

// One step's wire items: 4-byte units and byte runs (a text's bytes), in
// order, with the value of each.
struct Items {
    std::vector<bool> is_text;
    std::vector<uint32_t> units;
    std::vector<std::string> texts;
};

// Records what an encoding writes, one put at a time: a run of 4 bytes is a
// unit, anything else the bytes of a text (its padding is written by the
// coder from the length).
class Recorder : public XdrIo {
public:
    explicit Recorder(Items& out) : out_(out) {}
    int put_bytes(const void* src, std::size_t n) override {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        if (pad_ && n < 4 && std::all_of(p, p + n, [](uint8_t b) { return b == 0; })) {
            pad_ = false;
            return 1;
        }
        pad_ = false;
        if (n == 4 && !text_next_) {
            out_.is_text.push_back(false);
            out_.units.push_back(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
            return 1;
        }
        out_.is_text.push_back(true);
        out_.texts.emplace_back(reinterpret_cast<const char*>(p), n);
        text_next_ = false;
        pad_ = n % 4 != 0;
        return 1;
    }
    int get_bytes(void*, std::size_t) override { return 0; }
    int has_remaining(std::uint64_t) override { return 0; }

private:
    Items& out_;
    bool text_next_ = false;
    bool pad_ = false;
};

const std::vector<Items>& items() {
    static std::vector<Items>* all = [] {
        auto* v = new std::vector<Items>;
        for (Step* s : steps()) {
            v->emplace_back();
            Recorder rec(v->back());
            QwStream stream;
            stream.xdrs()->x_io = &rec;
            stream.encode();
            if (!s->route(stream)) std::abort();
        }
        return v;
    }();
    return *all;
}

inline uint8_t* put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

inline uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::size_t hand_encode_all(std::vector<uint8_t>& out) {
    out.clear();
    std::size_t at = 0;
    for (const Items& it : items()) {
        std::size_t u = 0, t = 0;
        // Room for the step: every unit and every padded text.
        std::size_t need = it.units.size() * 4;
        for (const std::string& text : it.texts) need += (text.size() + 3) & ~std::size_t{3};
        out.resize(at + need);
        uint8_t* p = out.data() + at;
        for (bool text : it.is_text) {
            if (!text) {
                p = put_be32(p, it.units[u++]);
                continue;
            }
            const std::string& s = it.texts[t++];
            std::memcpy(p, s.data(), s.size());
            const std::size_t padded = (s.size() + 3) & ~std::size_t{3};
            std::memset(p + s.size(), 0, padded - s.size());
            p += padded;
        }
        at = static_cast<std::size_t>(p - out.data());
    }
    return at;
}

// Reads every step's items back into their words and texts.
void hand_decode_all(const std::vector<uint8_t>& in, std::vector<Items>& out) {
    const uint8_t* p = in.data();
    const uint8_t* end = p + in.size();
    std::size_t n = 0;
    for (const Items& shape : items()) {
        Items& it = out[n++];
        std::size_t u = 0, t = 0;
        for (bool text : shape.is_text) {
            if (p + 4 > end) std::abort();
            if (!text) {
                it.units[u++] = get_be32(p);
                p += 4;
                continue;
            }
            // The length is the unit just read.
            const std::size_t len = it.units[u - 1];
            if (p + len > end) std::abort();
            it.texts[t++].assign(reinterpret_cast<const char*>(p), len);
            p += (len + 3) & ~std::size_t{3};
        }
    }
}

void BM_HandEncodeSteps(benchmark::State& state) {
    items();
    std::vector<uint8_t> out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A fresh buffer each round, as the record coder's memory is.
        std::vector<uint8_t> fresh;
        bytes = hand_encode_all(fresh);
        benchmark::DoNotOptimize(fresh.data());
        state.PauseTiming();
        out.swap(fresh);
        state.ResumeTiming();
    }
    std::vector<uint8_t> record_bytes;
    encode_all(&record_bytes);
    if (record_bytes.size() != bytes || std::memcmp(record_bytes.data(), out.data(), bytes) != 0) std::abort();
    state.SetItemsProcessed(state.iterations() * STEPS);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HandEncodeSteps)->Unit(benchmark::kMillisecond);

void BM_HandDecodeSteps(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    encode_all(&bytes);
    std::vector<Items> out(items());
    for (auto _ : state) {
        hand_decode_all(bytes, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_HandDecodeSteps)->Unit(benchmark::kMillisecond);

void BM_CopySteps(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    encode_all(&bytes);
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopySteps)->Unit(benchmark::kMillisecond);

}  // namespace
