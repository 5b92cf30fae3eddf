#include "util/ResourceAmount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "util/SimpleVector.h"
#include "util/VirtualSpaces.h"

namespace {

using IntAmount = ResourceAmount<int>;
using U64Amount = ResourceAmount<unsigned long long>;
using U64Unsigned = ResourceAmountUnsigned<unsigned long long, long long>;

// Exposes how many slots an amount holds.
template <class A>
struct Probe : A {
    using A::A;
    int slots() const { return this->_virtual.size(); }
};

// The tests work in the process's descriptor (the thread binds none):
// every test sets it up and puts the previous state back.
class ResourceAmountTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualSpaces* vs = virtual_spaces();
        savedCount = vs->count;
        savedMap = vs->vsMap;
        savedCurrent = vs->currentVirtualSpace;
        savedLast = vs->lastInterferingVirtualSpace;
        spaces(3);
    }
    void TearDown() override {
        VirtualSpaces* vs = virtual_spaces();
        vs->count = savedCount;
        vs->vsMap = savedMap;
        vs->currentVirtualSpace = savedCurrent;
        vs->lastInterferingVirtualSpace = savedLast;
    }

    // n spaces with the identity map, or with the given slots.
    static void spaces(int n, std::initializer_list<int> map = {}) {
        VirtualSpaces* vs = virtual_spaces();
        vs->count = n;
        vs->vsMap.clear();
        int i = 0;
        if (map.size() == 0) {
            for (; i < n; ++i) vs->vsMap[i] = i;
        } else {
            for (int slot : map) vs->vsMap[i++] = slot;
        }
        range(0, 0);
    }
    static void range(int current, int last) {
        virtual_spaces()->currentVirtualSpace = current;
        virtual_spaces()->lastInterferingVirtualSpace = last;
    }

    template <class A>
    static std::vector<long long> values(const A& a, int n) {
        std::vector<long long> out;
        for (int i = 0; i < n; ++i) out.push_back(static_cast<long long>(a.getVirtual(i)));
        return out;
    }

    // Sets real amount and spaces 0 .. n-1 individually.
    template <class A, class T>
    static void load(A& a, T real, std::initializer_list<T> perSpace) {
        a.setReal(real, -1);
        int i = 0;
        for (T v : perSpace) {
            a.increaseVirtual(v - a.getVirtual(i), i, i);
            ++i;
        }
    }

    int savedCount = 0;
    SimpleVector<int> savedMap;
    int savedCurrent = 0;
    int savedLast = 0;
};

using LL = std::vector<long long>;

}  // namespace

TEST_F(ResourceAmountTest, NewAmountHasASlotPerSpaceAndAtLeastOne) {
    struct Case { int spaces; int slots; };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{7, 7}}) {
        spaces(c.spaces);
        Probe<IntAmount> a;
        EXPECT_EQ(a.slots(), c.slots) << c.spaces;
        EXPECT_EQ(a.getReal(), 0);
        EXPECT_EQ(a.getAmountRequirement(), 0);
        for (int i = 0; i < c.slots; ++i) EXPECT_EQ(a.getVirtual(i), 0);
    }
}

TEST_F(ResourceAmountTest, RangeBoundIsMinimumForAvailableAndMaximumForUsed) {
    for (auto connotation : {IntAmount::AMOUNT_AVAILABLE, IntAmount::AMOUNT_USED}) {
        IntAmount a(connotation);
        a.setReal(4, 2);
        EXPECT_EQ(a.getReal(), 4);
        EXPECT_EQ(values(a, 3), (LL{4, 4, 4}));
        a.decreaseVirtual(1, 1, 2);
        EXPECT_EQ(a.getReal(), 4);
        EXPECT_EQ(values(a, 3), (LL{4, 3, 3}));
        EXPECT_EQ(a.getVirtual(0, 2), connotation == IntAmount::AMOUNT_AVAILABLE ? 3 : 4);
        EXPECT_EQ(a.getVirtual(2, 1), 3);  // reversed range: space 2 alone
    }

    // An uneven profile over five spaces: the bound is the tightest space.
    spaces(5);
    struct Case { int from; int to; int available; int used; };
    IntAmount avail(IntAmount::AMOUNT_AVAILABLE), used(IntAmount::AMOUNT_USED);
    load(avail, 5, {5, 2, 7, 3, 6});
    load(used, 5, {5, 2, 7, 3, 6});
    for (Case c : {Case{0, 4, 2, 7}, Case{2, 4, 3, 7}, Case{3, 4, 3, 6}, Case{0, 1, 2, 5},
                   Case{4, 4, 6, 6}, Case{4, 0, 6, 6}}) {
        EXPECT_EQ(avail.getVirtual(c.from, c.to), c.available) << c.from << ".." << c.to;
        EXPECT_EQ(used.getVirtual(c.from, c.to), c.used) << c.from << ".." << c.to;
        range(c.from, c.to);
        EXPECT_EQ(avail.getVirtual(), c.from == c.to ? avail.getVirtual(c.to) : c.available);
        EXPECT_EQ(used.getVirtual(), c.from == c.to ? used.getVirtual(c.to) : c.used);
    }
}

TEST_F(ResourceAmountTest, RangesOutsideTheSpacesChangeNothingOrOnlyTheRealAmount) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(4, 2);
    a.increaseVirtual(5, 3, 2);
    a.decreaseVirtual(5, 3, 2);
    EXPECT_EQ(values(a, 3), (LL{4, 4, 4}));
    a.increaseReal(5, -1);
    EXPECT_EQ(a.getReal(), 9);
    EXPECT_EQ(values(a, 3), (LL{4, 4, 4}));
    a.setReal(1, 0);
    EXPECT_EQ(a.getReal(), 1);
    EXPECT_EQ(values(a, 3), (LL{1, 4, 4}));
}

TEST_F(ResourceAmountTest, RangeLessOperationsUseTheDescriptorsRange) {
    spaces(4);
    IntAmount a(IntAmount::AMOUNT_USED);
    range(1, 2);
    a.setReal(3);  // real and spaces 0 .. last
    EXPECT_EQ(values(a, 4), (LL{3, 3, 3, 0}));
    a.increaseReal(2);
    EXPECT_EQ(a.getReal(), 5);
    EXPECT_EQ(values(a, 4), (LL{5, 5, 5, 0}));
    a.decreaseReal(1);
    EXPECT_EQ(values(a, 4), (LL{4, 4, 4, 0}));
    a.increaseVirtual(10);  // current .. last only
    EXPECT_EQ(values(a, 4), (LL{4, 14, 14, 0}));
    a.decreaseVirtual(4);
    EXPECT_EQ(values(a, 4), (LL{4, 10, 10, 0}));
    EXPECT_EQ(a.getReal(), 4);
}

// Each state binds its own descriptor on the thread that runs its passes:
// an amount then works in that descriptor's map and range, whichever
// descriptor was in force where it was made; another thread sees only its
// own binding, or the process's descriptor; a binding that ends gives back
// the one it replaced.
TEST_F(ResourceAmountTest, OperationsUseTheDescriptorBoundToTheCallingThread) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);  // made under the process's: 3 spaces, range 0 .. 0
    a.setReal(4, 2);
    VirtualSpaces mine;
    mine.set_count(3);
    mine.swap_positions(1, 2);  // space 1 in slot 2, space 2 in slot 1
    mine.currentVirtualSpace = 1;
    mine.lastInterferingVirtualSpace = 1;
    {
        VirtualSpaces::Use use(mine);
        EXPECT_EQ(virtual_spaces(), &mine);
        a.decreaseVirtual(3);  // space 1 of mine: slot 2
        EXPECT_EQ(a.getVirtual(), 1);
        std::thread other([&a] {
            EXPECT_EQ(virtual_spaces(), process_virtual_spaces());
            EXPECT_EQ(a.getVirtual(), 4);  // the process's range: space 0
            VirtualSpaces theirs;
            VirtualSpaces::Use bound(theirs);
            EXPECT_EQ(virtual_spaces(), &theirs);
        });
        other.join();
        {
            VirtualSpaces inner;
            VirtualSpaces::Use nested(inner);
            EXPECT_EQ(virtual_spaces(), &inner);
        }
        EXPECT_EQ(virtual_spaces(), &mine);
        EXPECT_EQ(a.getVirtual(), 1);
    }
    EXPECT_EQ(virtual_spaces(), process_virtual_spaces());
    // Through the process's identity map the change is in space 2.
    EXPECT_EQ(values(a, 3), (LL{4, 4, 1}));
}

TEST_F(ResourceAmountTest, ResetVirtualBuildsEachSpaceFromThePreviousOne) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(6, -1);
    a.increaseVirtual(9, 0, 2);  // overwritten below
    for (int i = 0; i < 3; ++i) {
        a.resetVirtual(i);
        if (i == 1) a.decreaseVirtual(2, 1, 1);  // something ends later: space 1 differs
    }
    EXPECT_EQ(values(a, 3), (LL{6, 4, 4}));
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 6);
    a.increaseVirtual(1, 1, 1);
    a.resetVirtual(2);
    EXPECT_EQ(values(a, 3), (LL{6, 5, 5}));
}

TEST_F(ResourceAmountTest, ByRequirementOperationsMoveByConnotation) {
    // Each operation moves the requirement (2) in the direction its
    // connotation gives; the virtual ones over current .. last (1 .. 2),
    // the real ones on the real amount and spaces 0 .. last.
    struct Case {
        void (IntAmount::*op)();
        IntAmount::_amount_connotation connotation;
        int real;
        LL perSpace;
    };
    const Case cases[] = {
        {&IntAmount::increaseVirtualResourcesByRequirements, IntAmount::AMOUNT_AVAILABLE, 10, {10, 12, 12}},
        {&IntAmount::increaseVirtualResourcesByRequirements, IntAmount::AMOUNT_USED, 10, {10, 8, 8}},
        {&IntAmount::decreaseVirtualResourcesByRequirements, IntAmount::AMOUNT_AVAILABLE, 10, {10, 8, 8}},
        {&IntAmount::decreaseVirtualResourcesByRequirements, IntAmount::AMOUNT_USED, 10, {10, 12, 12}},
        {&IntAmount::increaseRealResourcesByRequirements, IntAmount::AMOUNT_AVAILABLE, 12, {12, 12, 12}},
        {&IntAmount::increaseRealResourcesByRequirements, IntAmount::AMOUNT_USED, 8, {8, 8, 8}},
        {&IntAmount::decreaseRealResourcesByRequirements, IntAmount::AMOUNT_AVAILABLE, 8, {8, 8, 8}},
        {&IntAmount::decreaseRealResourcesByRequirements, IntAmount::AMOUNT_USED, 12, {12, 12, 12}},
    };
    int n = 0;
    for (const Case& c : cases) {
        IntAmount a(c.connotation);
        a.setReal(10, 2);
        a.increaseRequirement(5);
        a.decreaseRequirement(3);
        range(1, 2);
        (a.*c.op)();
        EXPECT_EQ(a.getReal(), c.real) << "case " << n;
        EXPECT_EQ(values(a, 3), c.perSpace) << "case " << n;
        EXPECT_EQ(a.getAmountRequirement(), 2);
        ++n;
    }
}

TEST_F(ResourceAmountTest, NegativeIntRequirementMovesNothing) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(4, 2);
    a.increaseRequirement(1);
    a.decreaseRequirement(3);
    EXPECT_EQ(a.getAmountRequirement(), -2);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
    range(0, 2);
    for (auto connotation : {IntAmount::AMOUNT_AVAILABLE, IntAmount::AMOUNT_USED}) {
        a.setAmountConnotation(connotation);
        a.increaseVirtualResourcesByRequirements();
        a.decreaseVirtualResourcesByRequirements();
        a.increaseRealResourcesByRequirements();
        a.decreaseRealResourcesByRequirements();
    }
    EXPECT_EQ(a.getReal(), 4);
    EXPECT_EQ(values(a, 3), (LL{4, 4, 4}));
    a.resetRequirement();
    EXPECT_EQ(a.getAmountRequirement(), 0);
}

TEST_F(ResourceAmountTest, IntAmountsMayGoBelowZero) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(1, 2);
    a.decreaseReal(3, 2);
    EXPECT_EQ(a.getReal(), -2);
    EXPECT_EQ(values(a, 3), (LL{-2, -2, -2}));
}

TEST_F(ResourceAmountTest, BoundByConnotationComparesInTheAmountsOwnType) {
    IntAmount ia(IntAmount::AMOUNT_AVAILABLE), iu(IntAmount::AMOUNT_USED);
    EXPECT_EQ(ia.boundByAmountConnotation(3, 3), 3);
    EXPECT_EQ(iu.boundByAmountConnotation(3, 3), 3);
    EXPECT_EQ(ia.boundByAmountConnotation(-1, 2), -1);
    EXPECT_EQ(iu.boundByAmountConnotation(-1, 2), 2);

    const unsigned long long big = 1ULL << 63;  // negative if read as signed
    U64Amount ua(U64Amount::AMOUNT_AVAILABLE), uu(U64Amount::AMOUNT_USED);
    EXPECT_EQ(ua.boundByAmountConnotation(big, 1ULL), 1ULL);
    EXPECT_EQ(uu.boundByAmountConnotation(big, 1ULL), big);
}

TEST_F(ResourceAmountTest, UnsignedRequirementBelowZeroIsBoundedOnlyByTheUnsignedTwin) {
    const unsigned long long wrapped = ~0ULL - 1;  // 2^64 - 2
    U64Unsigned twin;
    twin.increaseRequirement(1);
    twin.decreaseRequirement(3);
    EXPECT_EQ(twin.getAmountRequirement(), wrapped);
    EXPECT_EQ(twin.getBoundedAmountRequirement(), 0ULL);

    U64Amount plain(U64Amount::AMOUNT_USED);
    plain.increaseRequirement(1);
    plain.decreaseRequirement(3);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), wrapped);

    // A wrapped requirement leaves the twin's amounts alone.
    twin.setReal(7, 2);
    range(0, 2);
    twin.decreaseRealResourcesByRequirements();
    twin.increaseRealResourcesByRequirements();
    twin.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(twin.getReal(), 7ULL);
    EXPECT_EQ(values(twin, 3), (LL{7, 7, 7}));
}

TEST_F(ResourceAmountTest, UnsignedTwinNeverGoesBelowZero) {
    struct Case {
        unsigned long long real;
        std::initializer_list<unsigned long long> perSpace;
        unsigned long long take;
        unsigned long long realAfter;
        LL perSpaceAfter;
    };
    const Case cases[] = {
        {5, {5, 5, 5}, 8, 0, {0, 0, 0}},
        {5, {5, 7, 9}, 8, 0, {0, 2, 4}},  // spaces move by what the real amount held
        {5, {5, 7, 9}, 5, 0, {0, 2, 4}},
        {5, {5, 7, 9}, 2, 3, {3, 5, 7}},
        {5, {5, 3, 9}, 5, 0, {0, 0, 4}},  // a space holding less than that stops at 0
        {0, {0, 4, 0}, 3, 0, {0, 4, 0}},
    };
    for (const Case& c : cases) {
        U64Unsigned a;
        load(a, c.real, c.perSpace);
        a.decreaseReal(c.take, 2);
        EXPECT_EQ(a.getReal(), c.realAfter) << c.real << " - " << c.take;
        EXPECT_EQ(values(a, 3), c.perSpaceAfter) << c.real << " - " << c.take;
    }

    // Virtual decreases of an unsigned amount stop at 0 as well.
    U64Unsigned v;
    load(v, 5ULL, {5ULL, 1ULL, 9ULL});
    v.decreaseVirtual(4, 0, 2);
    EXPECT_EQ(values(v, 3), (LL{1, 0, 5}));
    U64Amount p(U64Amount::AMOUNT_AVAILABLE);
    load(p, 2ULL, {2ULL, 6ULL, 0ULL});
    p.decreaseVirtual(3, 0, 2);
    p.decreaseReal(3, -1);
    EXPECT_EQ(p.getReal(), 0ULL);
    EXPECT_EQ(values(p, 3), (LL{0, 3, 0}));
}

TEST_F(ResourceAmountTest, UnsignedTwinGivesBackThroughTheClampedDecrease) {
    // Giving back a used amount's requirement goes through the twin's own
    // decrease, also when called through the base type.
    U64Unsigned a;
    ResourceAmount<unsigned long long>& base = a;
    range(0, 2);
    base.setReal(2);
    base.increaseVirtual(6, 1, 2);
    base.increaseRequirement(5);
    base.increaseRealResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 0ULL);
    EXPECT_EQ(values(a, 3), (LL{0, 6, 6}));
    base.decreaseRealResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 5ULL);
    EXPECT_EQ(values(a, 3), (LL{5, 11, 11}));
    base.decreaseReal(100);
    EXPECT_EQ(a.getReal(), 0ULL);
    EXPECT_EQ(values(a, 3), (LL{0, 6, 6}));
}

TEST_F(ResourceAmountTest, SpacesGoThroughTheIndexMap) {
    // Space 0 in slot 2, space 1 in slot 0, space 2 in slot 1.
    spaces(3, {2, 0, 1});
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(4, 2);
    a.decreaseVirtual(3, 1, 1);
    a.increaseVirtual(2, 2, 2);
    EXPECT_EQ(values(a, 3), (LL{4, 1, 6}));
    EXPECT_EQ(std::string(static_cast<string>(a).chars()), "cVS:0 Real:4 Req:0 V2:4 V0:1 V1:6");

    // Spaces added after the amount was made: a slot it has not written
    // yet reads as slot 0 (slot 1 is allocated but was never written).
    spaces(1);
    IntAmount b(IntAmount::AMOUNT_USED);
    b.setReal(5, 0);
    spaces(4, {0, 1, 2, 6});
    EXPECT_EQ(values(b, 4), (LL{5, 5, 5, 5}));
    EXPECT_EQ(b.getVirtual(0, 3), 5);
    // Writing slot 6 brings slots 1 .. 5 into use holding what they read as.
    b.increaseVirtual(1, 3, 3);
    EXPECT_EQ(values(b, 4), (LL{5, 5, 5, 6}));
    b.increaseVirtual(2, 1, 1);
    EXPECT_EQ(values(b, 4), (LL{5, 7, 5, 6}));
    b.resetVirtual(2);
    EXPECT_EQ(values(b, 4), (LL{5, 7, 7, 6}));
}

TEST_F(ResourceAmountTest, TextForm) {
    IntAmount a(IntAmount::AMOUNT_AVAILABLE);
    a.setReal(4, 2);
    a.decreaseVirtual(1, 1, 1);
    a.increaseRequirement(2);
    EXPECT_EQ(std::string(static_cast<string>(a).chars()), "cVS:0 Real:4 Req:2 V0:4 V1:3 V2:4");

    a.decreaseRequirement(4);
    range(2, 2);
    EXPECT_EQ(std::string(static_cast<string>(a).chars()), "cVS:2 Real:4 Req:-2 V0:4 V1:3 V2:4");

    spaces(1);
    U64Unsigned big;
    big.setReal(6000000000ULL, 0);
    big.decreaseRequirement(2);
    EXPECT_EQ(std::string(static_cast<string>(big).chars()),
              "cVS:0 Real:6000000000 Req:18446744073709551614 V0:6000000000");

    spaces(0);
    EXPECT_EQ(std::string(static_cast<string>(IntAmount()).chars()), "cVS:0 Real:0 Req:0");
}

TEST_F(ResourceAmountTest, ArraysOfAmountsCarryTheWholeStateWhenTheyGrow) {
    SimpleVector<U64Unsigned> amounts(0, 5);
    amounts[0].setAmountConnotation(U64Amount::AMOUNT_AVAILABLE);
    amounts[0].setReal(9, 2);
    amounts[0].decreaseVirtual(4, 2, 2);
    amounts[0].increaseRequirement(3);
    amounts[1].setReal(1, 0);
    amounts[20].setReal(2, 0);  // reallocates: elements are copied by assignment
    EXPECT_EQ(amounts.size(), 21);

    const U64Unsigned& first = amounts[0];
    EXPECT_EQ(first.getReal(), 9ULL);
    EXPECT_EQ(values(first, 3), (LL{9, 9, 5}));
    EXPECT_EQ(const_cast<U64Unsigned&>(first).getAmountRequirement(), 3ULL);
    EXPECT_EQ(first.boundByAmountConnotation(1, 2), 1ULL);  // still available
    EXPECT_EQ(amounts[1].getReal(), 1ULL);

    // A default element counts what is in use.
    EXPECT_EQ(amounts[7].boundByAmountConnotation(1, 2), 2ULL);
    EXPECT_EQ(amounts[7].getReal(), 0ULL);

    SimpleVector<IntAmount> ints(0, 5);
    EXPECT_EQ(ints[0].boundByAmountConnotation(1, 2), 2);
}
