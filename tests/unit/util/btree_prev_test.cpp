// Walking a B-tree backward: locate_prev from an element, from the gap a
// failed search leaves, across leaf and inner-node boundaries, and mixed
// with locate_next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "index/BTree.h"
#include "util/SimpleVector.h"

namespace {

using Path = SimpleVector<BT_Path::PList>;

int int_vs_int(void* element, void* key) {
    const int32_t a = *static_cast<int32_t*>(element), b = *static_cast<int32_t*>(key);
    return (a > b) - (a < b);
}

// A tree of the even numbers 0, 2, ..., 2(n-1), built in a shuffled order
// and thinned by removing some, so that nodes of every fill take part.
struct Fixture {
    std::vector<int32_t> store;
    std::vector<int32_t> present;
    BTree tree;
    BT_Path cursor{&tree};
    Path path{0, 5};

    Fixture(int32_t capacity, int32_t n, uint32_t seed) : tree(int_vs_int, capacity) {
        store.resize(static_cast<size_t>(n));
        std::vector<int32_t> order;
        for (int32_t i = 0; i < n; ++i) {
            store[static_cast<size_t>(i)] = 2 * i;
            order.push_back(i);
        }
        std::mt19937 rng(seed);
        std::shuffle(order.begin(), order.end(), rng);
        for (int32_t i : order) {
            int32_t* e = &store[static_cast<size_t>(i)];
            EXPECT_EQ(cursor.locate_value(path, e, nullptr), nullptr);
            EXPECT_EQ(cursor.insert_element(path, e), 1);
        }
        for (int32_t i = 0; i < n; ++i) {
            if (i % 3 == 1) {
                int32_t* e = &store[static_cast<size_t>(i)];
                EXPECT_EQ(cursor.locate_value(path, e, nullptr), e);
                EXPECT_EQ(cursor.delete_element(path), 1);
            } else {
                present.push_back(2 * i);
            }
        }
        EXPECT_EQ(tree.verify(), 1);
    }
};

int32_t value_of(void* e) { return e ? *static_cast<int32_t*>(e) : -1; }

TEST(BTreePrev, WalksBackwardFromEveryElementAndGap) {
    struct Case {
        int32_t capacity, n;
    };
    const Case cases[] = {{2, 1}, {2, 40}, {3, 57}, {4, 200}, {32, 5}, {32, 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.n << " elements");
        Fixture f(c.capacity, c.n, static_cast<uint32_t>(c.n));
        const std::vector<int32_t>& v = f.present;
        for (size_t i = 0; i < v.size(); ++i) {
            // From the element itself: the one before it, then on to the front.
            int32_t key = v[i];
            ASSERT_EQ(value_of(f.cursor.locate_value(f.path, &key, nullptr)), key);
            for (size_t j = i; j-- > 0;) ASSERT_EQ(value_of(f.cursor.locate_prev(f.path)), v[j]);
            ASSERT_EQ(f.cursor.locate_prev(f.path), nullptr);

            // From the gap just after it (an odd key is never stored).
            int32_t gap = v[i] + 1;
            ASSERT_EQ(f.cursor.locate_value(f.path, &gap, nullptr), nullptr);
            ASSERT_EQ(value_of(f.cursor.locate_prev(f.path)), v[i]);
            // ... and forward again from there.
            ASSERT_EQ(value_of(f.cursor.locate_next(f.path)), i + 1 < v.size() ? v[i + 1] : -1);
        }
        // From the gap before the first element there is nothing before.
        int32_t low = -1;
        ASSERT_EQ(f.cursor.locate_value(f.path, &low, nullptr), nullptr);
        EXPECT_EQ(f.cursor.locate_prev(f.path), nullptr);
    }
}

TEST(BTreePrev, EmptyAndStalePathsYieldNothing) {
    BTree tree(int_vs_int, 4);
    BT_Path cursor(&tree);
    Path path(0, 5);
    int32_t k = 5;
    EXPECT_EQ(cursor.locate_value(path, &k, nullptr), nullptr);
    EXPECT_EQ(cursor.locate_prev(path), nullptr);

    int32_t a = 1, b = 3;
    ASSERT_EQ(cursor.insert_element(path, &a), 1);
    ASSERT_EQ(cursor.locate_value(path, &b, nullptr), nullptr);
    ASSERT_EQ(cursor.insert_element(path, &b), 1);
    Path other(0, 5);
    ASSERT_EQ(cursor.locate_value(other, &b, nullptr), &b);
    // An edit through another path buffer makes this one stale.
    int32_t c = 2;
    ASSERT_EQ(cursor.locate_value(path, &c, nullptr), nullptr);
    ASSERT_EQ(cursor.insert_element(path, &c), 1);
    EXPECT_EQ(cursor.locate_prev(other), nullptr);
}

}  // namespace
