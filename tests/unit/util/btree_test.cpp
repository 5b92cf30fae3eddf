#include "index/BTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/BTreeManager.h"
#include "log/Debug.h"
#include "log/LogCapture.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

namespace {

using Path = SimpleVector<BT_Path::PList>;

// A stored element.  The leading field keeps a key pointer (an int32_t)
// from reading as an element: a comparator given its arguments the wrong
// way round reads the magic word as the key.
struct Item {
    uint32_t magic = 0xfeedf00d;
    int32_t key = 0;
};

int three_way(int32_t a, int32_t b) { return (a > b) - (a < b); }

// Element first, key (an int32_t) second.
int item_vs_int(void* element, void* key) {
    Item* e = static_cast<Item*>(element);
    EXPECT_EQ(e->magic, 0xfeedf00du);
    return three_way(e->key, *static_cast<int32_t*>(key));
}

// Element against element, for trees keyed by their elements.
int item_vs_item(void* element, void* key) {
    return three_way(static_cast<Item*>(element)->key, static_cast<Item*>(key)->key);
}

// Owns the elements of a test tree.
struct Items {
    std::deque<Item> pool;
    Item* make(int32_t key) {
        pool.push_back(Item{});
        pool.back().key = key;
        return &pool.back();
    }
};

std::vector<int32_t> walk(BT_Path& cursor, Path& path) {
    std::vector<int32_t> out;
    for (void* e = cursor.locate_first(path); e; e = cursor.locate_next(path))
        out.push_back(static_cast<Item*>(e)->key);
    return out;
}

// Inserts key through a fresh search; 1 when it was not there.
int add(BT_Path& cursor, Path& path, Items& items, int32_t key) {
    if (cursor.locate_value(path, &key, nullptr)) return 0;
    return cursor.insert_element(path, items.make(key));
}

int erase(BT_Path& cursor, Path& path, int32_t key) {
    if (!cursor.locate_value(path, &key, nullptr)) return 0;
    return cursor.delete_element(path);
}

}  // namespace

// ------------------------------------------------------------- the B-tree

TEST(BTree, RandomEditsMatchAnOrderedMapAndKeepTheTreeSound) {
    for (int32_t capacity : {2, 3, 4, 7, 32}) {
        SCOPED_TRACE("node capacity " + std::to_string(capacity));
        BTree tree(item_vs_int, capacity);
        BT_Path cursor(&tree);
        Path path(0, 5);
        Items items;
        std::map<int32_t, Item*> oracle;
        std::mt19937 rng(1000 + capacity);
        std::uniform_int_distribution<int32_t> key_of(0, 1499);
        std::uniform_int_distribution<int> op_of(0, 9);

        for (int step = 0; step < 12000; ++step) {
            int32_t key = key_of(rng);
            int op = op_of(rng);
            void* found = cursor.locate_value(path, &key, nullptr);
            auto it = oracle.find(key);
            ASSERT_EQ(found, it == oracle.end() ? nullptr : it->second) << "key " << key;
            if (op < 5) {
                if (found) {
                    // A search that found its key offers no place to insert.
                    ASSERT_EQ(cursor.insert_element(path, items.make(key)), 0);
                } else {
                    Item* e = items.make(key);
                    ASSERT_EQ(cursor.insert_element(path, e), 1);
                    oracle[key] = e;
                }
            } else if (op < 9) {
                ASSERT_EQ(cursor.delete_element(path), found ? 1 : 0);
                if (found) oracle.erase(it);
            }
            ASSERT_EQ(tree.size(), int32_t(oracle.size()));
            ASSERT_EQ(tree.verify(item_vs_item), 1) << "after step " << step;
            if (step % 400 == 0) {
                std::vector<int32_t> expected;
                for (auto& kv : oracle) expected.push_back(kv.first);
                ASSERT_EQ(walk(cursor, path), expected);
            }
        }
        // Empty it again through the same operations.
        for (auto& kv : oracle) ASSERT_EQ(erase(cursor, path, kv.first), 1);
        EXPECT_EQ(tree.size(), 0);
        EXPECT_EQ(tree.height(), -1);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        EXPECT_EQ(cursor.locate_first(path), nullptr);
    }
}

TEST(BTree, StaysBalancedUnderSortedInsertsAndDeletes) {
    // Sorted runs split and merge at the same edge of the tree all the time.
    // The height of a tree whose nodes have at least m + 1 children is at
    // most log base m + 1 of n.
    struct Case {
        int32_t capacity;
        int32_t n;
        int32_t max_height;
    } cases[] = {{2, 4095, 11}, {3, 5000, 11}, {32, 100000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("node capacity " + std::to_string(c.capacity));
        BTree tree(item_vs_int, c.capacity);
        BT_Path cursor(&tree);
        Path path;
        Items items;
        for (int32_t k = 0; k < c.n; ++k) ASSERT_EQ(add(cursor, path, items, k), 1);
        EXPECT_LE(tree.height(), c.max_height);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        for (int32_t k = -1; k > -c.n; --k) ASSERT_EQ(add(cursor, path, items, k), 1);
        EXPECT_LE(tree.height(), c.max_height + 1);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        // Remove from the top down, then the rest from the bottom up.
        for (int32_t k = c.n - 1; k >= 0; --k) ASSERT_EQ(erase(cursor, path, k), 1);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        for (int32_t k = -c.n + 1; k <= -1; ++k) ASSERT_EQ(erase(cursor, path, k), 1);
        EXPECT_EQ(tree.size(), 0);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
    }
}

TEST(BTree, KeysEnteredInOrderLeaveTheNodesNearlyFull) {
    // Keys that arrive in order, each after the last (or each before it),
    // or in runs that each go after the last of the run into the middle of
    // the keys held (decimal job numbers compared as text: 10..19 go
    // after 1, 100..109 after 10), leave full nodes behind them.  A tree
    // of n keys whose nodes are full is
    // log base (capacity + 1) of n levels high; one whose nodes were split
    // and left half full is about log base (capacity / 2 + 1) of n.
    enum Order { ASCENDING, DESCENDING, RUNS_INTO_THE_MIDDLE };
    struct Case {
        int32_t capacity;
        Order order;
        int32_t n;
        int32_t max_height;  // a full tree's height, and one level more
    } cases[] = {
        {2, ASCENDING, 6560, 8},           {2, DESCENDING, 6560, 8},  {2, RUNS_INTO_THE_MIDDLE, 6560, 8},
        {4, ASCENDING, 3124, 5},           {4, DESCENDING, 3124, 5},  {4, RUNS_INTO_THE_MIDDLE, 3124, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("node capacity " + std::to_string(c.capacity) + ", order " + std::to_string(c.order));
        std::vector<int32_t> keys(c.n);
        for (int32_t i = 0; i < c.n; ++i) keys[i] = c.order == DESCENDING ? c.n - 1 - i : i;
        if (c.order == RUNS_INTO_THE_MIDDLE) {
            // The key of number i + 1 is its rank among the numbers as texts.
            std::vector<std::string> texts;
            for (int32_t i = 1; i <= c.n; ++i) texts.push_back(std::to_string(i));
            std::vector<std::string> sorted = texts;
            std::sort(sorted.begin(), sorted.end());
            for (int32_t i = 0; i < c.n; ++i)
                keys[i] = int32_t(std::lower_bound(sorted.begin(), sorted.end(), texts[i]) - sorted.begin());
        }
        BTree tree(item_vs_int, c.capacity);
        BT_Path cursor(&tree);
        Path path;
        Items items;
        for (int32_t k : keys) ASSERT_EQ(add(cursor, path, items, k), 1);
        EXPECT_LE(tree.height(), c.max_height);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        std::vector<int32_t> expected(c.n);
        for (int32_t i = 0; i < c.n; ++i) expected[i] = i;
        EXPECT_EQ(walk(cursor, path), expected);
        // Taking every other key out and entering it again keeps the tree
        // sound and in order.
        for (int32_t k = 0; k < c.n; k += 2) ASSERT_EQ(erase(cursor, path, k), 1);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        for (int32_t k = 0; k < c.n; k += 2) ASSERT_EQ(add(cursor, path, items, k), 1);
        EXPECT_EQ(tree.verify(item_vs_item), 1);
        EXPECT_EQ(walk(cursor, path), expected);
    }
}

TEST(BTree, EmptyTree) {
    BTree tree(item_vs_int, 4);
    BT_Path cursor(&tree);
    Path path;
    int32_t key = 5;
    EXPECT_EQ(cursor.locate_first(path), nullptr);
    EXPECT_EQ(cursor.locate_next(path), nullptr);
    EXPECT_EQ(cursor.locate_value(path, &key, nullptr), nullptr);
    EXPECT_EQ(cursor.delete_element(path), 0);
    Items items;
    EXPECT_EQ(cursor.insert_element(path, items.make(5)), 1);
    EXPECT_EQ(walk(cursor, path), std::vector<int32_t>{5});
    EXPECT_EQ(tree.verify(item_vs_item), 1);
}

TEST(BTree, AWalkEndsWithNullAndStaysEnded) {
    BTree tree(item_vs_int, 2);
    BT_Path cursor(&tree);
    Path path;
    Items items;
    for (int32_t k : {50, 20, 80, 10, 30, 70, 90, 60, 40}) add(cursor, path, items, k);
    EXPECT_EQ(walk(cursor, path), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(cursor.locate_next(path), nullptr);
    EXPECT_EQ(cursor.locate_next(path), nullptr);
}

TEST(BTree, ASearchLeavesThePathAtTheKeysPlace) {
    // Keys 10 .. 200 in a tree of small nodes, so places fall in leaves,
    // inner nodes and at both ends.
    BTree tree(item_vs_int, 2);
    BT_Path cursor(&tree);
    Path path;
    Items items;
    for (int32_t k = 10; k <= 200; k += 10) add(cursor, path, items, k);
    ASSERT_GE(tree.height(), 2);

    struct Case {
        int32_t key;
        bool found;
        int32_t next;  // -1: none
    } cases[] = {{5, false, 10},   {10, true, 20},  {15, false, 20}, {40, true, 50},
                 {45, false, 50},  {80, true, 90},  {85, false, 90}, {155, false, 160},
                 {190, true, 200}, {200, true, -1}, {205, false, -1}};
    for (const Case& c : cases) {
        int32_t key = c.key;
        void* e = cursor.locate_value(path, &key, nullptr);
        EXPECT_EQ(e != nullptr, c.found) << c.key;
        void* next = cursor.locate_next(path);
        EXPECT_EQ(next ? static_cast<Item*>(next)->key : -1, c.next) << c.key;
    }
}

TEST(BTree, ASearchCanUseItsOwnComparator) {
    // The tree is ordered by element; the search compares against a bare
    // integer through the function it is given.
    BTree tree(item_vs_item, 3);
    BT_Path cursor(&tree);
    Path path;
    Items items;
    for (int32_t k = 0; k < 100; k += 3) {
        Item* e = items.make(k);
        ASSERT_EQ(cursor.locate_value(path, e, nullptr), nullptr);
        ASSERT_EQ(cursor.insert_element(path, e), 1);
    }
    int32_t key = 42;
    void* e = cursor.locate_value(path, &key, item_vs_int);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<Item*>(e)->key, 42);
    key = 43;
    EXPECT_EQ(cursor.locate_value(path, &key, item_vs_int), nullptr);
}

TEST(BTree, PathsThatAnEditOvertookAreRefused) {
    BTree tree(item_vs_int, 2);
    BT_Path cursor(&tree);
    Path walker, editor;
    Items items;
    for (int32_t k = 0; k < 40; ++k) add(cursor, editor, items, k);

    // A walk in progress ends when the tree changes under it.
    ASSERT_NE(cursor.locate_first(walker), nullptr);
    ASSERT_NE(cursor.locate_next(walker), nullptr);
    ASSERT_EQ(erase(cursor, editor, 30), 1);
    EXPECT_EQ(cursor.locate_next(walker), nullptr);

    // A found place and a gap, both overtaken by an edit.
    int32_t present = 10, absent = 30;
    ASSERT_NE(cursor.locate_value(walker, &present, nullptr), nullptr);
    ASSERT_EQ(add(cursor, editor, items, 1000), 1);
    EXPECT_EQ(cursor.delete_element(walker), 0);
    ASSERT_EQ(cursor.locate_value(walker, &absent, nullptr), nullptr);
    ASSERT_EQ(erase(cursor, editor, 1000), 1);
    EXPECT_EQ(cursor.insert_element(walker, items.make(30)), 0);

    // A path is used up by its edit.
    ASSERT_EQ(cursor.locate_value(walker, &absent, nullptr), nullptr);
    ASSERT_EQ(cursor.insert_element(walker, items.make(30)), 1);
    EXPECT_EQ(cursor.insert_element(walker, items.make(31)), 0);
    EXPECT_EQ(cursor.delete_element(walker), 0);

    EXPECT_EQ(tree.size(), 40);
    EXPECT_EQ(tree.verify(item_vs_item), 1);
}

TEST(BTree, TwoWalksAtOnce) {
    BTree tree(item_vs_int, 3);
    BT_Path cursor(&tree);
    Path a, b;
    Items items;
    for (int32_t k = 0; k < 200; ++k) add(cursor, a, items, (k * 37) % 200);
    std::vector<int32_t> seen_a, seen_b;
    void* ea = cursor.locate_first(a);
    void* eb = cursor.locate_first(b);
    seen_b.push_back(static_cast<Item*>(eb)->key);
    // b runs twice as fast as a.
    while (ea || eb) {
        if (ea) {
            seen_a.push_back(static_cast<Item*>(ea)->key);
            ea = cursor.locate_next(a);
        }
        for (int i = 0; i < 2 && eb; ++i)
            if ((eb = cursor.locate_next(b))) seen_b.push_back(static_cast<Item*>(eb)->key);
    }
    std::vector<int32_t> all(200);
    for (int32_t k = 0; k < 200; ++k) all[k] = k;
    EXPECT_EQ(seen_a, all);
    EXPECT_EQ(seen_b, all);
}

// ------------------------------------------------------- the ordered index

namespace {

// A reference-counted record: made with one reference (its maker's); the
// last release deletes it.
struct Rec {
    Rec(const char* i, int p) : id(i), prio(p) { ++live; }
    virtual ~Rec() { --live; }
    int get_ref(const char* label) {
        last_label = label;
        return ++refs;
    }
    int rel_ref(const char* label) {
        last_label = label;
        int n = --refs;
        if (n == 0) delete this;
        return n;
    }

    string id;
    int prio;
    std::atomic<int> refs{1};
    std::atomic<const char*> last_label{"unset"};
    static inline std::atomic<int> live{0};
};

// Record against record: priority, then identifier.
int rec_by_prio(void* element, void* key) {
    Rec* e = static_cast<Rec*>(element);
    Rec* k = static_cast<Rec*>(key);
    if (e->prio != k->prio) return three_way(e->prio, k->prio);
    return strcmpx(e->id.chars(), k->id.chars());
}

// Record against an identifier.
int rec_by_id(void* element, void* key) {
    return strcmpx(static_cast<Rec*>(element)->id.chars(), static_cast<string*>(key)->chars());
}

std::vector<std::string> ids_in_order(BTreeManager<Rec, Rec>& index) {
    std::vector<std::string> out;
    index.scan([](Rec* r, void* to,
                  void*) { static_cast<std::vector<std::string>*>(to)->push_back(r->id.chars()); },
               &out, nullptr);
    return out;
}

// A record type that is not reference-counted and made on demand.
struct ClassLike {
    explicit ClassLike(const char* n) : name(n) {}
    string name;
};

// Records that print themselves in walks without a callback.
struct StepLike : Rec {
    using Rec::Rec;
};

struct CountingLock {
    int shared = 0, released = 0;
    void pr() { ++shared; }
    void v() { ++released; }
};

struct MachineLike : Rec {
    MachineLike(const char* name, double p, double l) : Rec(name, 0), priority(p), load(l) {}
    double priority, load;
    CountingLock lock;
};

struct JobLike : Rec {
    using Rec::Rec;
};

int class_by_name(void* element, void* key) {
    return strcmpx(static_cast<ClassLike*>(element)->name.chars(), static_cast<char*>(key));
}

}  // namespace

template <>
struct IndexRecordTraits<ClassLike> {
    static constexpr bool counted = false;
    static const char* type_name() { return "ClassRec"; }
    static constexpr bool creates_missing = true;
    static ClassLike* create(char* name) { return new ClassLike(name); }
    static void print(ClassLike* c) { index_print_class(c->name.chars()); }
};

template <>
struct IndexRecordTraits<StepLike> : IndexRecordTraits<Rec> {
    static void print(StepLike* s) { index_print_step(s->id.chars()); }
};

template <>
struct IndexRecordTraits<MachineLike> : IndexRecordTraits<Rec> {
    static void print(MachineLike* m) {
        index_print_machine(m->id.chars(), m->priority, m->load, m->lock);
    }
};

template <>
struct IndexRecordTraits<JobLike> : IndexRecordTraits<Rec> {
    static const char* type_name() { return "cmJob"; }
};

TEST(BTreeManager, StoredRecordsHoldOneReferenceAndLookupsHandOutOne) {
    const int live_before = Rec::live;
    {
        BTreeManager<Rec, string> index(rec_by_id);
        Rec* a = new Rec("a.1", 5);
        Rec* b = new Rec("b.1", 3);
        string ka("a.1"), kb("b.1"), kc("c.1");

        EXPECT_EQ(index.enqueue(a, &ka), 1);
        EXPECT_EQ(index.enqueue(b, &kb), 1);
        EXPECT_EQ(a->refs, 2);
        EXPECT_EQ(a->last_label.load(), nullptr);  // the index passes no label

        // A second record under a stored key is refused and gets nothing.
        Rec* twin = new Rec("a.1", 9);
        EXPECT_EQ(index.enqueue(twin, &ka), 0);
        EXPECT_EQ(twin->refs, 1);
        EXPECT_EQ(twin->last_label.load(), std::string("unset"));

        // Each lookup hands out a reference, through either path buffer.
        Rec* found = index.find(&ka);
        EXPECT_EQ(found, a);
        EXPECT_EQ(a->refs, 3);
        found->rel_ref(nullptr);
        Path mine;
        found = index.find(mine, &kb);
        EXPECT_EQ(found, b);
        EXPECT_EQ(b->refs, 3);
        found->rel_ref(nullptr);
        EXPECT_EQ(index.find(&kc), nullptr);
        EXPECT_EQ(index.find(mine, &kc), nullptr);

        // Removal releases exactly the index's reference.
        EXPECT_EQ(index.dequeue(&kc), 0);
        EXPECT_EQ(a->refs, 2);
        EXPECT_EQ(b->refs, 2);
        EXPECT_EQ(index.dequeue(&ka), 1);
        EXPECT_EQ(a->refs, 1);
        EXPECT_EQ(index.find(&ka), nullptr);
        EXPECT_EQ(index.dequeue(&ka), 0);

        // The index's reference may be the last one: removal deletes then.
        b->rel_ref(nullptr);
        EXPECT_EQ(index.dequeue(&kb), 1);
        EXPECT_EQ(Rec::live, live_before + 2);  // a and twin remain

        a->rel_ref(nullptr);
        twin->rel_ref(nullptr);
    }
    EXPECT_EQ(Rec::live, live_before);
}

TEST(BTreeManager, ARecordKeyedIndexStoresEachRecordUnderItself) {
    BTreeManager<Rec, Rec> index(rec_by_prio);
    std::vector<Rec*> recs = {new Rec("s.3", 30), new Rec("s.1", 10), new Rec("s.2", 20),
                              new Rec("s.0", 10)};
    for (Rec* r : recs) EXPECT_EQ(index.enqueue(r, nullptr), 1);
    EXPECT_EQ(ids_in_order(index), (std::vector<std::string>{"s.0", "s.1", "s.2", "s.3"}));

    // Another record with equal comparator fields finds the stored one and
    // cannot be stored beside it.
    Rec probe("s.2", 20);
    Rec* found = index.find(&probe);
    EXPECT_EQ(found, recs[2]);
    found->rel_ref(nullptr);
    EXPECT_EQ(index.enqueue(&probe, nullptr), 0);
    EXPECT_EQ(probe.refs, 1);

    // A record whose order changes is taken out and put back under the lock.
    index.lock().p();
    EXPECT_EQ(index.do_dequeue(recs[0]), 1);
    recs[0]->prio = 0;
    EXPECT_EQ(index.do_enqueue(recs[0], nullptr), 1);
    index.lock().v();
    EXPECT_EQ(ids_in_order(index), (std::vector<std::string>{"s.3", "s.0", "s.1", "s.2"}));
    EXPECT_EQ(recs[0]->refs, 2);

    for (Rec* r : recs) {
        EXPECT_EQ(index.dequeue(r), 1);
        r->rel_ref(nullptr);
    }
    EXPECT_TRUE(ids_in_order(index).empty());
}

TEST(BTreeManager, DestroyingAnIndexReleasesNothing) {
    Rec* r = new Rec("kept", 1);
    {
        BTreeManager<Rec, Rec> index(rec_by_prio);
        ASSERT_EQ(index.enqueue(r, nullptr), 1);
        ASSERT_EQ(r->refs, 2);
    }
    EXPECT_EQ(r->refs, 2);
    r->rel_ref(nullptr);
    r->rel_ref(nullptr);
}

TEST(BTreeManager, ScanCallsBackInOrderWithItsArguments) {
    BTreeManager<Rec, string> index(rec_by_id);
    int calls = 0;
    auto count = [](Rec*, void* n, void*) { ++*static_cast<int*>(n); };
    {
        LogCapture log(D_ALWAYS);
        index.scan(count, &calls, nullptr);
        Path mine;
        index.scan(mine, count, &calls, nullptr);
        index.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(log.text(), "");
    }

    std::vector<Rec*> recs;
    for (const char* id : {"m.2", "m.10", "m.1", "z", "a"}) {
        recs.push_back(new Rec(id, 0));
        string key(id);
        ASSERT_EQ(index.enqueue(recs.back(), &key), 1);
    }
    struct Seen {
        std::vector<std::string> ids;
        int tag = 0;
    } seen;
    int tag = 7;
    auto record = [](Rec* r, void* s, void* t) {
        static_cast<Seen*>(s)->ids.push_back(r->id.chars());
        static_cast<Seen*>(s)->tag = *static_cast<int*>(t);
    };
    Path mine;
    index.scan(mine, record, &seen, &tag);
    EXPECT_EQ(seen.ids, (std::vector<std::string>{"a", "m.1", "m.10", "m.2", "z"}));
    EXPECT_EQ(seen.tag, 7);
    for (Rec* r : recs) EXPECT_EQ(r->refs, 2);  // callbacks get no reference

    for (Rec* r : recs) {
        ASSERT_EQ(index.dequeue(&r->id), 1);
        r->rel_ref(nullptr);
    }
}

TEST(BTreeManager, AScanWhoseCallbackChangesTheIndexEnds) {
    BTreeManager<Rec, Rec> index(rec_by_prio);
    std::vector<Rec*> recs;
    for (int p = 0; p < 50; ++p) {
        recs.push_back(new Rec("r", p));
        index.enqueue(recs.back(), nullptr);
    }
    // The callback removes (and so frees) each record it is given: the walk
    // must not read past it.
    struct Ctx {
        BTreeManager<Rec, Rec>* index;
        int calls = 0;
    } ctx{&index};
    for (Rec* r : recs) r->rel_ref(nullptr);  // the index holds the only references
    index.scan(
        [](Rec* r, void* c, void*) {
            Ctx* x = static_cast<Ctx*>(c);
            ++x->calls;
            x->index->do_dequeue(r);
        },
        &ctx, nullptr);
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(ids_in_order(index).size(), 49u);

    Rec first("r", 1);
    for (int p = 1; p < 50; ++p) {
        first.prio = p;
        ASSERT_EQ(index.dequeue(&first), 1);
    }
}

TEST(BTreeManager, ScanWithoutACallbackPrintsEachRecordInOrder) {
    {
        BTreeManager<StepLike, StepLike> steps(rec_by_prio);
        std::vector<StepLike*> recs = {new StepLike("node1.12.0", 2), new StepLike("node1.11.0", 1),
                                       new StepLike("node2.3.1", 3)};
        for (StepLike* s : recs) steps.enqueue(s, nullptr);
        LogCapture log(D_ALWAYS);
        steps.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(log.text(),
                  "\t\t\tFound step node1.11.0\n\t\t\tFound step node1.12.0\n\t\t\tFound step "
                  "node2.3.1\n");
        for (StepLike* s : recs) {
            steps.dequeue(s);
            s->rel_ref(nullptr);
        }
    }
    {
        BTreeManager<ClassLike, char> classes(class_by_name);
        char small[] = "small", large[] = "large";
        ClassLike* a = classes.do_get(small);
        ClassLike* b = classes.do_get(large);
        LogCapture log(D_ALWAYS);
        classes.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ(log.text(), "\t\tClass large\n\t\tClass small\n");
        classes.dequeue(small);
        classes.dequeue(large);
        delete a;
        delete b;
    }
    {
        BTreeManager<MachineLike, MachineLike> machines(rec_by_prio);
        MachineLike* m = new MachineLike("c01n07", 2.5, 0.25);
        machines.enqueue(m, nullptr);
        LogCapture log(D_ALWAYS | D_LOCKING);
        Path mine;
        machines.scan(mine, nullptr, nullptr, nullptr);
        EXPECT_EQ(
            log.text(),
            " LOCK: Requested shared lock for cmMachine for machine c01n07 in print_contents\n"
            " LOCK: Acquired shared lock for cmMachine for machine c01n07 in print_contents\n"
            "\t\tmachine c01n07   priority=2.500000   loadavg=0.250000\n"
            " LOCK: Released shared lock for cmMachine for machine c01n07 in print_contents\n\n");
        EXPECT_EQ(m->lock.shared, 1);
        EXPECT_EQ(m->lock.released, 1);
        machines.dequeue(m);
        m->rel_ref(nullptr);
    }
}

TEST(BTreeManager, AClassIndexMakesMissingRecordsAndCountsNothing) {
    BTreeManager<ClassLike, char> classes(class_by_name);
    char name[] = "batch", other[] = "short";
    EXPECT_EQ(classes.find(name), nullptr);

    ClassLike* made = classes.do_get(name);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name.chars(), "batch");
    EXPECT_EQ(classes.do_get(name), made);
    EXPECT_EQ(classes.find(name), made);
    Path mine;
    EXPECT_EQ(classes.do_get(mine, name), made);

    ClassLike* extra = new ClassLike("batch");
    EXPECT_EQ(classes.enqueue(extra, name), 0);
    delete extra;
    ClassLike* second = new ClassLike("short");
    EXPECT_EQ(classes.enqueue(second, other), 1);

    EXPECT_EQ(classes.dequeue(name), 1);
    EXPECT_EQ(classes.find(name), nullptr);
    EXPECT_STREQ(made->name.chars(), "batch");  // still the caller's to free
    delete made;
    EXPECT_EQ(classes.dequeue(other), 1);
    delete second;
}

TEST(BTreeManagerDeathTest, GetOfAMissingJobEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BTreeManager<JobLike, string> jobs(rec_by_id);
    JobLike* job = new JobLike("node1.example.com.12", 0);
    string id("node1.example.com.12"), missing("node1.example.com.99%s");
    ASSERT_EQ(jobs.enqueue(job, &id), 1);

    JobLike* got = jobs.do_get(&id);
    EXPECT_EQ(got, job);
    EXPECT_EQ(job->refs, 3);
    got->rel_ref(nullptr);

    // The default action, whatever a sanitizer may have installed.
    EXPECT_EXIT((std::signal(SIGBUS, SIG_DFL), jobs.do_get(&missing)),
                testing::KilledBySignal(SIGBUS),
                "Invalid use of get function for cmJob node1\\.example\\.com\\.99%s\\.\n");

    jobs.dequeue(&id);
    job->rel_ref(nullptr);
}

TEST(BTreeManager, ConcurrentUseKeepsReferencesBalanced) {
    BTreeManager<Rec, string> index(rec_by_id);
    constexpr int kWriters = 4, kReaders = 3, kRounds = 1500;
    // Records that stay stored throughout, so readers always find them.
    std::vector<Rec*> fixed;
    for (int i = 0; i < 20; ++i) {
        fixed.push_back(new Rec(("fixed." + std::to_string(i)).c_str(), 0));
        ASSERT_EQ(index.enqueue(fixed.back(), &fixed.back()->id), 1);
    }
    std::atomic<int> failures{0};
    std::atomic<bool> writers_done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                string id(("w" + std::to_string(w) + "." + std::to_string(i % 37)).c_str());
                Rec* r = new Rec(id.chars(), 0);
                if (index.enqueue(r, &id) != 1) ++failures;
                Rec* f = index.find(&id);
                if (f != r) ++failures;
                if (f) f->rel_ref(nullptr);
                if (index.dequeue(&id) != 1) ++failures;
                r->rel_ref(nullptr);  // deletes it
            }
        });
    }
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&] {
            Path mine;
            while (!writers_done) {
                string key("fixed.7");
                Rec* f = index.find(mine, &key);
                if (f != fixed[7]) ++failures;
                if (f) f->rel_ref(nullptr);
                struct Walk {
                    std::string last;
                    int fixed_seen = 0;
                    bool ordered = true;
                } walk;
                index.scan(
                    mine,
                    [](Rec* r, void* p, void*) {
                        Walk* w = static_cast<Walk*>(p);
                        if (!w->last.empty() && w->last >= r->id.chars()) w->ordered = false;
                        w->last = r->id.chars();
                        if (std::string(r->id.chars()).rfind("fixed.", 0) == 0) ++w->fixed_seen;
                    },
                    &walk, nullptr);
                if (!walk.ordered || walk.fixed_seen != 20) ++failures;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writers_done = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(failures, 0);
    for (Rec* r : fixed) {
        EXPECT_EQ(r->refs, 2);
        EXPECT_EQ(index.dequeue(&r->id), 1);
        r->rel_ref(nullptr);
    }
    int remaining = 0;
    index.scan([](Rec*, void* n, void*) { ++*static_cast<int*>(n); }, &remaining, nullptr);
    EXPECT_EQ(remaining, 0);
}

// Readers that share the index lock and use the index's own lookup and walk
// forms (the machine updates of several nodes at once, say) each search on
// a buffer of their own thread: every lookup finds its record and every
// walk sees the whole order, with no two readers writing one buffer.
TEST(BTreeManager, ReadersUnderTheSharedLockDoNotShareABuffer) {
    BTreeManager<Rec, string> index(rec_by_id);
    std::vector<Rec*> recs;
    for (int i = 0; i < 200; ++i) {
        recs.push_back(new Rec(("r." + std::to_string(1000 + i)).c_str(), 0));
        ASSERT_EQ(index.enqueue(recs.back(), &recs.back()->id), 1);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                index.lock().pr();
                const int i = (t * 53 + round * 7) % 200;
                Rec* f = index.do_find(&recs[i]->id);
                if (f != recs[i]) ++failures;
                if (f) f->rel_ref(nullptr);
                int seen = 0;
                index.do_scan([](Rec*, void* n, void*) { ++*static_cast<int*>(n); }, &seen, nullptr);
                if (seen != 200) ++failures;
                index.lock().v();
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures, 0);
    for (Rec* r : recs) {
        EXPECT_EQ(index.dequeue(&r->id), 1);
        r->rel_ref(nullptr);
    }
}
