// Cost of the ordered index and the hash table as they grow: building
// them, looking records up, walking them, and (for the index) taking a
// record out and putting it back.  Each runs at 10^4, 10^5 and 10^6
// records and fits a complexity.  The index benchmarks also report the
// comparator calls per operation, which grow as log n: beyond that, time
// per operation grows with the cache misses of a working set that outgrows
// the caches (the hash lookups, constant in work, show the same drift).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "index/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/QwString.h"

namespace {

// Measures a BTreeManager index and a Hashtable over the same shuffled BenchRec records. records,
// filled_index, filled_table and probes each build their data once per size and keep it in a
// static map, so later benchmarks of that size reuse it. The insert benchmarks build a container
// of their own in each iteration, while find, walk and dequeue work on the shared ones and must
// leave them as they found them. rec_by_id counts its calls in one global, which the index
// benchmarks that report it clear after their setup.
struct BenchRec {
    explicit BenchRec(const char* i) : id(i) {}
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) { return --refs; }  // the bench owns the records
    string id;
    int refs = 1;
};

int64_t compares = 0;

// The index passes untyped pointers, so the casts have to agree with the Index type: a BenchRec
// element and a string key. The sign of the result orders the element's id against the key.
int rec_by_id(void* element, void* key) {
    ++compares;
    return strcmpx(static_cast<BenchRec*>(element)->id.chars(), static_cast<string*>(key)->chars());
}

using Index = BTreeManager<BenchRec, string>;

void report_compares(benchmark::State& state, int64_t operations) {
    state.counters["compares/op"] = operations ? double(compares) / double(operations) : 0.0;
}

// n records with step-like identifiers, in random order.
struct Records {
    explicit Records(int64_t n) {
        recs.reserve(std::size_t(n));
        char buf[64];
        for (int64_t i = 0; i < n; ++i) {
            // The serial number keeps every id unique while the prefix repeats after 997 records:
            // i = 1000 gives c003.cluster.example.com.0001000.0. Many ids thus share a prefix and
            // differ only near the end.
            std::snprintf(buf, sizeof buf, "c%03d.cluster.example.com.%07lld.0", int(i % 997),
                          static_cast<long long>(i));
            recs.emplace_back(new BenchRec(buf));
        }
        // A fixed seed gives the same insertion order on each run, so runs can be compared.
        std::shuffle(recs.begin(), recs.end(), std::mt19937(42));
    }
    std::vector<std::unique_ptr<BenchRec>> recs;
};

// The returned reference stays good when other sizes are added, since each Records is a separate
// heap object owned by the map.
Records& records(int64_t n) {
    static std::map<int64_t, std::unique_ptr<Records>> cache;
    auto& slot = cache[n];
    if (!slot) slot.reset(new Records(n));
    return *slot;
}

Index& filled_index(int64_t n) {
    static std::map<int64_t, std::unique_ptr<Index>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot.reset(new Index(rec_by_id));
        // The key is the id inside the record itself, and rec_by_id reads that id again on later
        // comparisons, so a record must keep its id while it is indexed.
        for (auto& r : records(n).recs) slot->enqueue(r.get(), &r->id);
    }
    return *slot;
}

using Table = Hashtable<string, BenchRec*>;

Table& filled_table(int64_t n) {
    static std::map<int64_t, std::unique_ptr<Table>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot.reset(new Table(19));
        for (auto& r : records(n).recs) slot->insert(r->id, r.get());
    }
    return *slot;
}

// Random probe order over the records, cycled through by lookups.
const std::vector<BenchRec*>& probes(int64_t n) {
    static std::map<int64_t, std::vector<BenchRec*>> cache;
    auto& v = cache[n];
    if (v.empty()) {
        for (auto& r : records(n).recs) v.push_back(r.get());
        // A seed other than the one used for insertion makes the probe order differ from the order
        // the records went in.
        std::shuffle(v.begin(), v.end(), std::mt19937(7));
    }
    return v;
}

void BM_IndexInsert(benchmark::State& state) {
    const int64_t n = state.range(0);
    Records& rs = records(n);
    compares = 0;
    for (auto _ : state) {
        auto index = std::make_unique<Index>(rec_by_id);
        for (auto& r : rs.recs) index->enqueue(r.get(), &r->id);
        // Tearing the index down is kept out of the time, which covers only construction and n
        // insertions.
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    report_compares(state, state.iterations() * n);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void BM_IndexFind(benchmark::State& state) {
    const int64_t n = state.range(0);
    Index& index = filled_index(n);
    const std::vector<BenchRec*>& p = probes(n);
    std::size_t i = 0;
    // Cleared after filled_index, whose building on first use also runs the comparator and would
    // inflate the count per lookup.
    compares = 0;
    for (auto _ : state) {
        BenchRec* r = index.find(&p[i]->id);
        benchmark::DoNotOptimize(r);
        // The result is used with no null test, which holds because every probe is a record of the
        // filled index.
        r->rel_ref(nullptr);
        if (++i == p.size()) i = 0;
    }
    report_compares(state, state.iterations());
    state.SetComplexityN(n);
}

// Take a record out and put it back: one removal and one insertion.
void BM_IndexDequeueEnqueue(benchmark::State& state) {
    const int64_t n = state.range(0);
    Index& index = filled_index(n);
    const std::vector<BenchRec*>& p = probes(n);
    std::size_t i = 0;
    compares = 0;
    for (auto _ : state) {
        // The same record goes back in before the next pass, so the shared index again holds n
        // records for whichever benchmark follows. One operation here is the pair, so compares/op
        // adds up the removal and the insertion.
        index.dequeue(&p[i]->id);
        index.enqueue(p[i], &p[i]->id);
        if (++i == p.size()) i = 0;
    }
    report_compares(state, state.iterations());
    state.SetComplexityN(n);
}

void BM_IndexWalk(benchmark::State& state) {
    const int64_t n = state.range(0);
    Index& index = filled_index(n);
    for (auto _ : state) {
        int64_t seen = 0;
        // The lambda captures nothing and gets the counter through the untyped argument, &seen;
        // the last argument is unused.
        index.scan([](BenchRec*, void* c, void*) { ++*static_cast<int64_t*>(c); }, &seen, nullptr);
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void BM_HashInsert(benchmark::State& state) {
    const int64_t n = state.range(0);
    Records& rs = records(n);
    for (auto _ : state) {
        auto table = std::make_unique<Table>(19);
        for (auto& r : rs.recs) table->insert(r->id, r.get());
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void BM_HashFind(benchmark::State& state) {
    const int64_t n = state.range(0);
    Table& table = filled_table(n);
    const std::vector<BenchRec*>& p = probes(n);
    std::size_t i = 0;
    for (auto _ : state) {
        // The table yields a pointer to its stored BenchRec pointer, and no reference is released
        // here, unlike in BM_IndexFind.
        BenchRec** r = table.find(p[i]->id);
        benchmark::DoNotOptimize(r);
        if (++i == p.size()) i = 0;
    }
    state.SetComplexityN(n);
}

void BM_HashWalk(benchmark::State& state) {
    const int64_t n = state.range(0);
    Table& table = filled_table(n);
    for (auto _ : state) {
        int64_t seen = 0;
        for (auto it = table.begin(); it != table.end(); ++it) ++seen;
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

}  // namespace

// The range gives sizes 10,000, 100,000 and 1,000,000. One iteration inserts all n records, hence
// the n log n fit, whereas an iteration of BM_IndexFind is a single lookup and is fitted to log n.
BENCHMARK(BM_IndexInsert)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_IndexFind)->RangeMultiplier(10)->Range(10000, 1000000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_IndexDequeueEnqueue)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Complexity(benchmark::oLogN);
BENCHMARK(BM_IndexWalk)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HashInsert)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HashFind)->RangeMultiplier(10)->Range(10000, 1000000)->Complexity(benchmark::o1);
BENCHMARK(BM_HashWalk)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
