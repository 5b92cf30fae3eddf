/*
 * Exercises a chained hash table from outside: hash values, bucket counts, growth, iteration
 * order, removal, clearing and a long random run against std::map. Most tests fill a table from
 * key_name and then check find, the size or the walk that keys_in_order turns into a vector.
 * Bucket counts step through 19, 53, 151 and 383, and the expected thresholds are three quarters
 * of them, rounded down. Several tests stop exactly one insertion short of a threshold, so
 * changing a loop count or a key can move a test to another table size.
 */
#include "util/Hashtable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/QwString.h"

namespace {

using StrTable = Hashtable<string, string>;
using IntTable = Hashtable<string, int>;

std::string key_name(int i) { return "key-" + std::to_string(i); }

template <class Table>
std::vector<std::string> keys_in_order(const Table& t) {
    // Keys are copied out as std::string, so the result can be compared with a literal vector and
    // a key visited twice would show up twice.
    std::vector<std::string> out;
    for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it->key.chars());
    return out;
}

// A hash that counts its calls, to see which operations hash a key.
struct CountingHash {
    // Static, so a test can read the count without reaching the hash object the table uses. It is
    // shared by all instances and must be set to zero before a measurement.
    static inline int calls = 0;
    uint32_t operator()(const string& s) const {
        ++calls;
        return hashfunction<string>()(s);
    }
};

// Every key lands in the same bucket.
struct OneBucketHash {
    // With equal hashes the keys collide whatever the bucket count is, so the order of the walk is
    // the order of one chain.
    uint32_t operator()(const string&) const { return 7; }
};

}  // namespace

// The hash starts at 0 and takes h * 5 + byte for each character. For "abc" that is 97, then 97 *
// 5 + 98 = 583, then 583 * 5 + 99 = 3014.
TEST(HashtableHash, MultiplierFiveOverUnsignedBytes) {
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"abc", 3014},
        {"\xff", 255},  // bytes are unsigned
        {"\x80\x80", 768},
        {"zzzzzzzzzzzzzzzzzzzz", 193365176u},  // wraps in 32 bits
        {"queuewright-step-000001.example.com", 3630512924u},
    };
    for (const Case& c : cases) EXPECT_EQ(hashfunction<string>()(string(c.text)), c.hash) << c.text;
    // 3014 = 158 * 19 + 12, the bucket that the iteration test below relies on for "abc".
    EXPECT_EQ(hashfunction<string>()(string("abc")) % 19, 12u);
}

// A size that is itself one of the primes is kept, as 151 shows, while 152 moves on to 383. The
// threshold is rounded down: 53 * 3 / 4 = 39.75 gives 39.
TEST(Hashtable, InitialSizeIsFirstPrimeNotBelowIt) {
    struct Case {
        uint32_t initial, buckets, threshold;
    } cases[] = {{0, 19, 14},  {1, 19, 14},     {19, 19, 14},
                 {20, 53, 39}, {151, 151, 113}, {152, 383, 287}};
    for (const Case& c : cases) {
        IntTable t(c.initial);
        EXPECT_EQ(t.bucket_count(), c.buckets) << c.initial;
        EXPECT_EQ(t.threshold(), c.threshold) << c.initial;
        EXPECT_EQ(t.size(), 0u);
        EXPECT_TRUE(t.begin() == t.end());
    }
}

TEST(Hashtable, GrowsOnePrimeStepWhenTheNextKeyWouldReachTheThreshold) {
    // Entries held -> bucket count and threshold after that insertion.
    struct Step {
        // up_to is the last entry count that still has this bucket count. With threshold 14 the
        // table holds 13 entries in 19 buckets, and the 14th insertion takes it to 53.
        uint32_t up_to, buckets, threshold;
    } steps[] = {{13, 19, 14}, {38, 53, 39}, {112, 151, 113}, {200, 383, 287}};
    IntTable t(19);
    int n = 0;
    for (const Step& s : steps) {
        // n carries on from one step to the next, so a single table grows through all the sizes.
        for (; uint32_t(n) < s.up_to; ++n) {
            t.insert(string(key_name(n).c_str()), n);
            ASSERT_EQ(t.size(), uint32_t(n + 1));
            ASSERT_EQ(t.bucket_count(), s.buckets) << "after " << n + 1 << " keys";
            ASSERT_EQ(t.threshold(), s.threshold) << "after " << n + 1 << " keys";
        }
    }
    // Looks up each key again after three growths, to show that relinking lost no entry and mixed
    // up no values.
    for (int i = 0; i < n; ++i) {
        int* v = t.find(string(key_name(i).c_str()));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i);
    }
}

// The growth check runs before the lookup for an existing key. With 13 entries, 13 + 1 reaches the
// threshold of 14, so even an insertion that adds nothing enlarges the table.
TEST(Hashtable, ReplacingAValueChecksGrowthFirst) {
    IntTable t;
    for (int i = 0; i < 13; ++i) t.insert(string(key_name(i).c_str()), i);
    ASSERT_EQ(t.bucket_count(), 19u);

    t.insert(string(key_name(5).c_str()), 500);
    EXPECT_EQ(t.bucket_count(), 53u);
    EXPECT_EQ(t.threshold(), 39u);
    EXPECT_EQ(t.size(), 13u);
    ASSERT_NE(t.find(string(key_name(5).c_str())), nullptr);
    EXPECT_EQ(*t.find(string(key_name(5).c_str())), 500);
}

TEST(Hashtable, InsertOfAPresentKeyReplacesItsValueOnly) {
    StrTable t;
    const string long_value("a value long enough to live on the heap, first");
    t.insert(string("alpha"), long_value);
    t.insert(string("beta"), string("b"));
    // Points at the value inside the node. It can be compared later because two entries stay far
    // below the threshold, so no growth happens in between.
    const string* first_address = t.find(string("alpha"));

    t.insert(string("alpha"), string("a second value that also lives on the heap"));
    EXPECT_EQ(t.size(), 2u);
    ASSERT_NE(t.find(string("alpha")), nullptr);
    EXPECT_STREQ(t.find(string("alpha"))->chars(), "a second value that also lives on the heap");
    EXPECT_EQ(t.find(string("alpha")), first_address);  // same node, value overwritten
    EXPECT_STREQ(t.find(string("beta"))->chars(), "b");
}

TEST(Hashtable, IteratesBucketsInIndexOrderAndEachBucketInAppendOrder) {
    // Buckets of 19: "" 0, "t" 2, "a" 2, "b" 3, "abc" 12.
    IntTable t;
    // "t" (116) and "a" (97) both leave 2 modulo 19. "t" is inserted first and so must come first
    // within that bucket, although "a" sorts before it.
    for (const char* k : {"abc", "t", "b", "a", ""}) t.insert(string(k), 1);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"", "t", "a", "b", "abc"}));
}

TEST(Hashtable, GrowthReappendsNodesInTheOldIterationOrder) {
    // "aa" (hash 582) and "gx" (hash 635) share bucket 52 of 53; in 19
    // buckets "gx" (8) comes before "aa" (12) although inserted after it.
    // No other key used here lands in bucket 52 of 53.
    IntTable t;
    t.insert(string("aa"), 1);
    t.insert(string("gx"), 2);
    // "k04" is left out on purpose: its hash 2967 is 55 * 53 + 52, which would put it in bucket 52
    // as well. These eleven keys and the two above make 13, the most that 19 buckets hold.
    for (const char* k :
         {"k01", "k02", "k03", "k05", "k06", "k07", "k08", "k09", "k10", "k11", "k12"})
        t.insert(string(k), 0);
    ASSERT_EQ(t.bucket_count(), 19u);
    // The 14th key triggers the growth. The old buckets are walked in index order, so "gx" from
    // bucket 8 is appended to the new chain before "aa" from bucket 12.
    t.insert(string("k13"), 0);
    ASSERT_EQ(t.bucket_count(), 53u);

    std::vector<std::string> order = keys_in_order(t);
    ASSERT_EQ(order.size(), 14u);
    // Bucket 52 is the last of 53, so its two nodes end the walk at positions 12 and 13.
    EXPECT_EQ(order[12], "gx");
    EXPECT_EQ(order[13], "aa");
}

TEST(Hashtable, GrowthUsesTheStoredHash) {
    CountingHash::calls = 0;
    Hashtable<string, int, CountingHash> t;
    // Growth happens at the 14th and the 39th insertion. Rehashing keys there would push the count
    // above 40.
    for (int i = 0; i < 40; ++i) t.insert(string(key_name(i).c_str()), i);
    ASSERT_EQ(t.bucket_count(), 151u);   // grown twice
    EXPECT_EQ(CountingHash::calls, 40);  // once per insertion, never on growth
}

TEST(Hashtable, ChainsInOneBucketKeepAppendOrderThroughRemoval) {
    Hashtable<string, int, OneBucketHash> t;
    const char* names[] = {"n0", "n1", "n2", "n3", "n4"};
    for (int i = 0; i < 5; ++i) t.insert(string(names[i]), i);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));

    // "n2" sits in the middle of the chain, so its removal has to join "n1" to "n3". The second
    // call finds nothing and answers 0.
    EXPECT_EQ(t.remove(string("n2")), 1);
    EXPECT_EQ(t.remove(string("n2")), 0);
    EXPECT_EQ(t.find(string("n2")), nullptr);
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"n0", "n1", "n3", "n4"}));
    for (int i : {0, 1, 3, 4}) {
        ASSERT_NE(t.find(string(names[i])), nullptr);
        EXPECT_EQ(*t.find(string(names[i])), i);
    }
    // A key that was removed comes back as a new node at the end of the chain, not in its former
    // place.
    t.insert(string("n2"), 22);
    EXPECT_EQ(keys_in_order(t).back(), "n2");
}

TEST(Hashtable, RemoveAnswersWhetherTheKeyWasThereAndNeverShrinks) {
    IntTable t;
    for (int i = 0; i < 20; ++i) t.insert(string(key_name(i).c_str()), i);
    ASSERT_EQ(t.bucket_count(), 53u);

    EXPECT_EQ(t.remove(string("absent")), 0);
    EXPECT_EQ(t.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t.remove(string(key_name(i).c_str())), 1) << i;
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.bucket_count(), 53u);
    EXPECT_EQ(t.threshold(), 39u);
    EXPECT_EQ(t.find(string(key_name(3).c_str())), nullptr);
    EXPECT_TRUE(t.begin() == t.end());
}

TEST(Hashtable, ClearKeepsTheSizeAndEmptiesTheTable) {
    StrTable t;
    // Twenty entries pass the first growth, so a clear that fell back to the initial 19 buckets
    // would be noticed.
    for (int i = 0; i < 20; ++i)
        t.insert(string(key_name(i).c_str()), string(("heap value number " + key_name(i)).c_str()));
    ASSERT_EQ(t.bucket_count(), 53u);

    t.clear();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.bucket_count(), 53u);
    EXPECT_EQ(t.threshold(), 39u);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_EQ(t.find(string(key_name(1).c_str())), nullptr);

    t.insert(string("again"), string("v"));
    EXPECT_EQ(keys_in_order(t), (std::vector<std::string>{"again"}));
}

TEST(Hashtable, PointerValuesAreNeverDeleted) {
    // The pointed-to objects live on the stack: a delete through the table
    // would be caught by the address sanitizer.
    int a = 1, b = 2;
    {
        Hashtable<string, int*> t;
        t.insert(string("a"), &a);
        t.insert(string("b"), &b);
        EXPECT_EQ(t.remove(string("a")), 1);
        // Replacing a value is a third way to drop a pointer, next to remove and the destructor at
        // the end of this block.
        t.insert(string("b"), &a);
        EXPECT_EQ(*t.find(string("b")), &a);
    }
    EXPECT_EQ(a + b, 3);
}

TEST(Hashtable, RandomEditsMatchAMapAndIterationVisitsEachEntryOnce) {
    // The fixed seed makes the generator yield the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> key_of(0, 399), op_of(0, 9);
    StrTable t;
    std::map<std::string, std::string> oracle;
    for (int step = 0; step < 6000; ++step) {
        // Keys of both short (inline) and long (heap) text.
        std::string k = (step % 2 ? "a long key that is kept on the heap #" : "k") +
                        std::to_string(key_of(rng));
        // Of the ten values, 0 to 5 insert, 6 to 8 remove and 9 looks up. Insertions outnumber
        // removals, so the table fills, while 800 possible keys make repeats frequent.
        int op = op_of(rng);
        if (op < 6) {
            std::string v = "v" + std::to_string(step);
            t.insert(string(k.c_str()), string(v.c_str()));
            oracle[k] = v;
        } else if (op < 9) {
            // erase returns the number of entries it took out, 0 or 1 for a map, which is the
            // answer expected from remove.
            EXPECT_EQ(t.remove(string(k.c_str())), oracle.erase(k) ? 1 : 0);
        } else {
            string* v = t.find(string(k.c_str()));
            auto it = oracle.find(k);
            ASSERT_EQ(v != nullptr, it != oracle.end()) << k;
            if (v) {
                EXPECT_EQ(v->chars(), it->second);
            }
        }
        ASSERT_EQ(t.size(), oracle.size());
        // The full walk is costly, so it runs every 500 steps and once more after the last one.
        if (step % 500 == 0 || step == 5999) {
            std::map<std::string, std::string> seen;
            for (auto it = t.begin(); it != t.end(); ++it)
                ASSERT_TRUE(seen.emplace(it->key.chars(), it->value.chars()).second)
                    << "visited twice: " << it->key.chars();
            EXPECT_EQ(seen, oracle);
        }
    }
    EXPECT_GE(t.bucket_count(), 53u);
}
