// Encoding and decoding a context list of 1,000 small records, in the
// tagged form (specification numbers, keys, end marker) and the fast path.
#include <benchmark/benchmark.h>

#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Times a ContextList of Item records being written to memory and read back, through route or
// routeFastPath as the FastPath flag selects. fill builds the list, encode turns it into bytes,
// and BM_Decode feeds such bytes to a new list. The stream's direction has to be set before
// routing, because the same route calls serve for writing and reading. A failed route aborts the
// process, so no figure is reported for it.
constexpr QW_Type BENCH_ITEM = static_cast<QW_Type>(9802);
constexpr QW_Specification SPEC_NAME = static_cast<QW_Specification>(9811);
constexpr QW_Specification SPEC_VALUE = static_cast<QW_Specification>(9812);

class Item : public FieldRecord<Item> {
public:
    Item() = default;
    Item(const char* n, int32_t v) : name(n), value(v) {}
    QW_Type sub_type() const override { return BENCH_ITEM; }
    static const FieldTable<Item>& fields() {
        static const FieldTable<Item> table{
            field(SPEC_NAME, &Item::name),
            field(SPEC_VALUE, &Item::value),
        };
        return table;
    }
    Element* key() { return Element::allocate_string(name); }
    // The null and type tests come first, so to_string is reached only for a string element; any
    // other key gives 0.
    int matches(Element* k) {
        string text;
        return k && k->type() == QW_STRING && k->to_string(text) == name ? 1 : 0;
    }
    int enableRoute() { return 1; }
    // Name goes before value in both directions, so the bytes are read in the order they were
    // written, and a failed name skips the value. The cast is unchecked: the stream passed in must
    // be a NetStream.
    int routeFastPath(QwStream& s) override {
        return static_cast<NetStream&>(s).route(name) && xdr_int(s.xdrs(), &value);
    }
    string name;
    int32_t value = 0;
};

// The constant exists for its initialiser, which registers the Item factory before main runs the
// benchmarks.
const int registered = Context::register_factory(BENCH_ITEM, []() -> Context* { return new Item; });

using ItemList = ContextList<Item>;

void fill(ItemList& list, int n) {
    ItemList::cursor_t cursor = nullptr;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "node%05d.cluster.example", i);
        list.insert_last(new Item(name, i), cursor);
    }
}

template <bool FastPath>
std::vector<uint8_t> encode(ItemList& list) {
    QwStream stream;
    XdrMemory memory;
    stream.xdrs()->x_io = &memory;
    stream.encode();
    int ok = FastPath ? list.routeFastPath(stream) : list.route(stream);
    if (!ok) std::abort();
    return memory.bytes();
}

template <bool FastPath>
void BM_Encode(benchmark::State& state) {
    ItemList list;
    fill(list, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode<FastPath>(list));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool FastPath>
void BM_Decode(benchmark::State& state) {
    ItemList source;
    fill(source, static_cast<int>(state.range(0)));
    const std::vector<uint8_t> bytes = encode<FastPath>(source);
    for (auto _ : state) {
        // List, stream and reader are new in each pass, so decoding starts at the first byte with
        // an empty list; setting them up and destroying them is part of the measured time.
        ItemList list;
        QwStream stream;
        XdrMemory memory(bytes.data(), bytes.size());
        stream.xdrs()->x_io = &memory;
        stream.decode();
        int ok = FastPath ? list.routeFastPath(stream) : list.route(stream);
        if (!ok || list.count() != state.range(0)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Encode<false>)->Name("ContextList/EncodeTagged")->Arg(1000);
BENCHMARK(BM_Decode<false>)->Name("ContextList/DecodeTagged")->Arg(1000);
BENCHMARK(BM_Encode<true>)->Name("ContextList/EncodeFastPath")->Arg(1000);
BENCHMARK(BM_Decode<true>)->Name("ContextList/DecodeFastPath")->Arg(1000);
