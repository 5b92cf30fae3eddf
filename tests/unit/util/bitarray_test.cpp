/*
 * Checks the bit set classes at the places where they can go wrong: word edges, empty and negative
 * sizes, growth, shrinking and operands of unequal size. Each test builds its own arrays, so the
 * tests share no state and can run in any order. Contents are mostly compared through two helpers,
 * one that makes an array from a list of positions and one that reads the positions back by
 * repeated searching, so a broken search also shows up in tests of other operations.
 */
#include "util/BitArray.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "util/SimpleVector.h"

namespace {

// Positions should be below size: set() grows the array, so a larger one would give back an array
// longer than asked for.
BitArray withBits(int size, std::initializer_list<int> bits) {
    BitArray a(size, 0);
    for (int b : bits) a.set(b);
    return a;
}

std::vector<int> setBits(const BitVector& v) {
    std::vector<int> out;
    // The search includes its starting position, so it must resume at b + 1 or it would find the
    // same bit forever. When the last bit is set, b + 1 equals the size, and the loop relies on -1
    // coming back for that.
    for (int b = v.findFirstSet(0); b >= 0; b = v.findFirstSet(b + 1)) out.push_back(b);
    return out;
}

// The unqualified string is the project's own class, which has chars(). Its characters are copied
// into the result before the temporary is destroyed.
std::string text(const BitVector& v) { return static_cast<string>(v).chars(); }

}  // namespace

TEST(BitArray, ConstructionSizesAndInitialValue) {
    struct Case { int size; int initial; int expectSize; int expectCount; };
    // A nonzero initial value such as 7 means every bit is set, and a negative size gives an empty
    // array.
    for (Case c : {Case{0, 0, 0, 0}, Case{0, 1, 0, 0}, Case{1, 1, 1, 1}, Case{63, 1, 63, 63},
                   Case{64, 1, 64, 64}, Case{65, 1, 65, 65}, Case{65519, 0, 65519, 0},
                   Case{65519, 7, 65519, 65519}, Case{-3, 1, 0, 0}}) {
        BitVector v(c.size, c.initial);
        EXPECT_EQ(v.size(), c.expectSize) << c.size;
        EXPECT_EQ(v.count(), c.expectCount) << c.size;
        EXPECT_EQ(v.isEmpty(), c.expectCount == 0) << c.size;
        // Storage past the size never reads as a member.
        EXPECT_FALSE(v == c.expectSize) << c.size;
        // An empty array has count 0 equal to size 0, so it expects -1 like a full one; 65519
        // clear bits expect 0.
        EXPECT_EQ(v.findFirstClear(0), c.expectCount == c.expectSize ? -1 : 0) << c.size;
    }
    BitArray empty;
    EXPECT_EQ(empty.size(), 0);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(BitArray, SetClearTestAndGrowthOnSet) {
    BitArray a;  // a reservation's machine set starts with no bits at all
    a.set(70);
    EXPECT_EQ(a.size(), 71);
    // Comparing with an int asks whether that bit is set; it does not compare sizes or counts.
    EXPECT_TRUE(a == 70);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.findFirstSet(0), 70);

    a.set(3);
    a.set(3);
    EXPECT_EQ(a.size(), 71);
    EXPECT_EQ(setBits(a), (std::vector<int>{3, 70}));

    a.clear(70);
    a.clear(500);  // past the size: nothing happens, no growth
    a.clear(-1);
    a.set(-1);
    EXPECT_EQ(a.size(), 71);
    EXPECT_EQ(setBits(a), (std::vector<int>{3}));
    EXPECT_FALSE(a.test(-1));
    EXPECT_FALSE(a.test(1000));
    EXPECT_FALSE(a == 70);
}

TEST(BitArray, FindFirstAcrossWordBoundaries) {
    // The bits sit on both sides of the word edges. From 63 the first clear bit is 65, since 63
    // and 64 are both set; from 129 there is none, since 129 is the last position.
    const BitArray a = withBits(130, {0, 63, 64, 127, 129});
    struct Case { int from; int set; int clear; };
    for (Case c : {Case{-5, 0, 1}, Case{0, 0, 1}, Case{1, 63, 1}, Case{63, 63, 65}, Case{64, 64, 65},
                   Case{65, 127, 65}, Case{127, 127, 128}, Case{128, 129, 128}, Case{129, 129, -1},
                   Case{130, -1, -1}, Case{5000, -1, -1}}) {
        EXPECT_EQ(a.findFirstSet(c.from), c.set) << c.from;
        EXPECT_EQ(a.findFirstClear(c.from), c.clear) << c.from;
    }
    EXPECT_EQ(a.lowestSet(), 0);
    EXPECT_EQ(a.highestSet(), 129);

    // A full set has no clear bit, even though its last word has room.
    const BitVector full(130, 1);
    EXPECT_EQ(full.findFirstClear(0), -1);
    EXPECT_EQ(full.highestSet(), 129);
    const BitVector none(130, 0);
    EXPECT_EQ(none.findFirstSet(0), -1);
    EXPECT_EQ(none.lowestSet(), -1);
    EXPECT_EQ(none.highestSet(), -1);
}

TEST(BitArray, JobKeyStyleSearchSkipsHeldKeys) {
    BitVector keys(65519, 0);
    for (int b = 100; b < 300; ++b) keys.set(b);
    keys.set(65518);
    EXPECT_EQ(keys.size(), 65519);
    EXPECT_EQ(keys.findFirstClear(100), 300);
    // The search does not wrap round: bits 0 to 99 are clear, yet starting at the held last
    // position gives -1.
    EXPECT_EQ(keys.findFirstClear(65518), -1);
    EXPECT_EQ(keys.findFirstSet(300), 65518);
    EXPECT_EQ(keys.count(), 201);
}

TEST(BitArray, ResizeKeepsLowBitsAndNeverRevivesDroppedOnes) {
    BitArray a = withBits(100, {1, 70, 99});
    a.resize(200);
    EXPECT_EQ(a.size(), 200);
    EXPECT_EQ(setBits(a), (std::vector<int>{1, 70, 99}));

    a.resize(65);  // drops 70 and 99, cuts into the second word
    EXPECT_EQ(a.size(), 65);
    EXPECT_EQ(setBits(a), (std::vector<int>{1}));
    a.resize(128);
    EXPECT_EQ(setBits(a), (std::vector<int>{1}));
    EXPECT_EQ(a.count(), 1);

    // Shrinking to 66 drops bits 66 to 69 inside a word that stays in use. Growing back to 70 must
    // show them clear, so 66 bits remain and the first clear one is 66.
    BitArray b(70, 1);
    b.resize(66);
    b.resize(70);
    EXPECT_EQ(b.count(), 66);
    EXPECT_EQ(b.findFirstClear(0), 66);

    b.resize(-4);
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.isEmpty());
}

TEST(BitArray, ResetAndComplementStayWithinTheSize) {
    BitArray a = withBits(70, {0, 69});
    BitArray c = ~a;
    EXPECT_EQ(c.size(), 70);
    // 70 bits less the two that were set. Flipped storage past bit 69 would raise this count and
    // the highest set bit.
    EXPECT_EQ(c.count(), 68);
    EXPECT_FALSE(c == 0);
    EXPECT_FALSE(c == 69);
    EXPECT_EQ(c.highestSet(), 68);
    EXPECT_TRUE(~c == a);

    // The argument is the value given to every bit, not a position.
    a.reset(1);
    EXPECT_EQ(a.count(), 70);
    a.complement();
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.size(), 70);
}

TEST(BitArray, AndOrOverEqualAndUnequalSizes) {
    struct Case {
        int sizeA; std::initializer_list<int> bitsA;
        int sizeB; std::initializer_list<int> bitsB;
        int size; std::vector<int> both; std::vector<int> either;
    };
    // The result takes the larger size, and the shorter operand counts as clear past its end. With
    // 10 bits {1, 3} and 100 bits {3, 90}, "and" leaves {3} and "or" gives {1, 3, 90}, both of
    // size 100, whichever operand comes first.
    const Case cases[] = {
        {128, {0, 64, 127}, 128, {64, 100}, 128, {64}, {0, 64, 100, 127}},
        {10, {1, 3}, 100, {3, 90}, 100, {3}, {1, 3, 90}},
        {100, {3, 90}, 10, {1, 3}, 100, {3}, {1, 3, 90}},
        {0, {}, 70, {5, 69}, 70, {}, {5, 69}},
    };
    for (const Case& c : cases) {
        const BitArray a = withBits(c.sizeA, c.bitsA);
        const BitArray b = withBits(c.sizeB, c.bitsB);
        const BitArray both = a & b;
        const BitArray either = a | b;
        EXPECT_EQ(both.size(), c.size);
        EXPECT_EQ(either.size(), c.size);
        EXPECT_EQ(setBits(both), c.both) << c.sizeA << "/" << c.sizeB;
        EXPECT_EQ(setBits(either), c.either) << c.sizeA << "/" << c.sizeB;

        BitArray inPlace = a;
        inPlace &= b;
        EXPECT_TRUE(inPlace == both);
        inPlace = a;
        inPlace |= b;
        EXPECT_TRUE(inPlace == either);
    }
    // Here the operand being read is also the one being written.
    BitArray self = withBits(70, {2, 66});
    self &= self;
    self |= self;
    EXPECT_EQ(setBits(self), (std::vector<int>{2, 66}));
}

TEST(BitArray, EqualityNeedsSizeAndBits) {
    EXPECT_TRUE(BitArray(70, 0) == BitArray(70, 0));
    EXPECT_TRUE(BitArray(5, 0) != BitArray(6, 0));
    EXPECT_TRUE(withBits(70, {3}) != withBits(70, {4}));
    // The same set reached two ways: by setting bits and by clearing them.
    BitArray down(70, 1);
    for (int b = 0; b < 70; ++b) {
        if (b != 65) down.clear(b);
    }
    EXPECT_TRUE(down == withBits(70, {65}));
}

TEST(BitArray, CopiesAreIndependentAndArraysOfBitArraysKeepTheirBits) {
    BitVector v = withBits(40, {7});
    BitArray a;
    a = v;  // a bit array takes a plain bit vector's bits
    // Bit 8 is within the 40 bits, so no growth takes place that could hide storage shared with v.
    a.set(8);
    EXPECT_EQ(setBits(v), (std::vector<int>{7}));
    EXPECT_EQ(setBits(a), (std::vector<int>{7, 8}));

    BitArray moved(std::move(a));
    EXPECT_EQ(setBits(moved), (std::vector<int>{7, 8}));

    SimpleVector<BitArray> perSpace(0, 5);
    perSpace[0] = withBits(16, {1, 15});
    perSpace[1] = withBits(16, {2});
    perSpace[12] = withBits(16, {3});  // grows the block: elements are copied over
    EXPECT_EQ(perSpace.size(), 13);
    EXPECT_EQ(setBits(perSpace[0]), (std::vector<int>{1, 15}));
    EXPECT_EQ(setBits(perSpace[1]), (std::vector<int>{2}));
    // The const reference selects the subscript for const vectors, so this read cannot go through
    // the one that grows the vector.
    const SimpleVector<BitArray>& read = perSpace;
    EXPECT_EQ(read[5].size(), 0);  // default element: no bits
}

TEST(BitArray, TextFormOneCharacterPerBit) {
    EXPECT_EQ(text(BitArray()), "");
    // Bit 0 is the leftmost character, unlike the usual way of writing binary numbers.
    EXPECT_EQ(text(withBits(5, {0, 2})), "10100");
    const BitArray wide = withBits(70, {0, 64, 69});
    const std::string t = text(wide);
    ASSERT_EQ(t.size(), 70u);
    EXPECT_EQ(t.find('1'), 0u);
    EXPECT_EQ(t.find('1', 1), 64u);
    EXPECT_EQ(t.rfind('1'), 69u);

    for (const BitArray& a : {BitArray(), withBits(70, {0, 64, 69})}) {
        // The caller owns the returned buffer and frees it with delete[]. It must be a terminated
        // string even for an array with no bits.
        char* out = a.output_vector();
        EXPECT_EQ(std::string(out), text(a));
        delete[] out;
    }
}
