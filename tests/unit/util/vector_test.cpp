/*
 * Checks SimpleVector, and Vector on top of it, through three numbers: the count, the allocated
 * capacity and the increment. Writing through a non-const index can grow the block and raise the
 * count, while reading through a const one changes neither, so many tests pick their access by
 * constness. Slots past the count keep old elements until the block is replaced or freed, and
 * several expectations depend on that. The helpers build arrays, turn their counted elements into
 * standard vectors for comparison, and supply comparators.
 */
#include "stream/Vector.h"
#include "util/SimpleVector.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Elements that count how many of them exist, to watch block allocation.
struct Tracked {
    // Shared by all Tracked objects, so a test sets it to 0 before building its arrays.
    static int live;
    int v = 0;
    Tracked() { ++live; }
    Tracked(const Tracked& o) : v(o.v) { ++live; }
    // Assignment neither creates nor ends an object, so copying values between slots leaves the
    // counter alone.
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;

// Takes the array by const reference, so the reads cannot grow it, and stops at the count, so
// stale slots are left out.
template <class T>
std::vector<T> contents(const SimpleVector<T>& v) {
    std::vector<T> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

std::vector<std::string> texts(const SimpleVector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].chars());
    return out;
}

// With the defaults the first insert allocates 5 slots and a sixth item makes it 10; tests that
// check capacities pass their own increment.
SimpleVector<string> strings(std::initializer_list<const char*> items, int cap = 0, int inc = 5) {
    SimpleVector<string> v(cap, inc);
    for (const char* s : items) v.insert(string(s));
    return v;
}

// Compares instead of subtracting, since the difference of two distant ints can overflow and give
// the wrong sign.
int int_order(const int* a, const int* b) { return *a < *b ? -1 : (*a > *b ? 1 : 0); }
int string_order(const string* a, const string* b) { return strcmpx(a->chars(), b->chars()); }
// Equal when the element begins with the value: not symmetric, so it shows
// which argument is which.
int is_prefix(const string& value, const string& element) {
    // The length is the value's: "ab" against "abc" compares two characters and matches, while
    // "abc" against "ab" meets the terminator at the third and does not.
    return strncmp(value.chars(), element.chars(), value.length()) == 0 ? 0 : 1;
}

}  // namespace

// A write at or past the capacity reallocates to index plus increment, and the count becomes index
// + 1 unless it is already higher. With increment 3, writing index 5 into 5 slots gives 8 slots
// and a count of 6.
TEST(Vector, WritesGrowToIndexPlusIncrement) {
    struct Step { int index; int capacity; int count; };
    struct Case { const char* name; int capacity; int increment; std::vector<Step> steps; };
    const Case cases[] = {
        {"first write of (0,5)", 0, 5, {{0, 5, 1}}},
        {"write 7 of (0,5)", 0, 5, {{7, 12, 8}}},
        {"fill within capacity then reach it", 5, 5, {{1, 5, 2}, {4, 5, 5}, {5, 10, 6}}},
        {"rewrite below count keeps count", 5, 5, {{3, 5, 4}, {1, 5, 4}}},
        {"each growth by exactly the increment", 0, 3, {{2, 5, 3}, {5, 8, 6}, {20, 23, 21}}},
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(c.capacity, c.increment);
        for (const Step& s : c.steps) {
            v[s.index] = s.index * 10;
            EXPECT_EQ(v.get_capacity(), s.capacity) << c.name << " @" << s.index;
            EXPECT_EQ(v.size(), s.count) << c.name << " @" << s.index;
        }
        // Read again after the last step, since a later growth must not lose what earlier steps
        // wrote.
        for (const Step& s : c.steps) EXPECT_EQ(v[s.index], s.index * 10) << c.name;
    }
}

TEST(Vector, GrowthKeepsElementsAndLeavesGapsDefault) {
    SimpleVector<string> v(0, 5);
    v[0] = "zero";
    // One short and one long text, so that the growth copies both an inline and a heap string.
    v[1] = "a text longer than the twenty-three inline bytes";
    v[7] = "seven";  // regrows: 0 and 1 must survive the copy
    EXPECT_EQ(v.get_capacity(), 12);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"zero", "a text longer than the twenty-three inline bytes",
                                                   "", "", "", "", "", "seven"}));
}

TEST(Vector, InsertAppendsAndGrowsWhenFull) {
    SimpleVector<int> v(5, 5);
    // insert returns the index it wrote, which is the count before the call.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v.insert(i), i);
    EXPECT_EQ(v.get_capacity(), 5);
    EXPECT_EQ(v.insert(5), 5);
    EXPECT_EQ(v.get_capacity(), 10);
    EXPECT_EQ(v.size(), 6);
    EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Vector, Resize) {
    SimpleVector<int> v(0, 5);
    // Going down from 7, the first write allocates 7 + 5 = 12 and the others fit. Going up would
    // give 5, then 10, and the capacities expected below would not hold.
    for (int i = 7; i >= 0; --i) v[i] = 100 + i;
    ASSERT_EQ(v.get_capacity(), 12);

    EXPECT_EQ(v.resize(3), 3);  // shrink destroys nothing
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.get_capacity(), 12);
    EXPECT_EQ(v.resize(8), 8);  // growing within the capacity takes old elements back
    EXPECT_EQ(contents(v), (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107}));

    EXPECT_EQ(v.resize(12), 12);  // exactly the capacity already reallocates
    EXPECT_EQ(v.get_capacity(), 17);
    EXPECT_EQ(v.size(), 12);
    EXPECT_EQ(v[7], 107);

    EXPECT_EQ(v.resize(-1), -1);
    EXPECT_EQ(v.resize(INT_MAX), -1);  // index plus increment does not fit
    // Both refused calls left count and capacity as they were.
    EXPECT_EQ(v.size(), 12);
    EXPECT_EQ(v.get_capacity(), 17);
}

TEST(Vector, ArrayThatCannotGrow) {
    // An increment of zero or less means the block keeps its first size.
    for (int increment : {0, -1}) {
        SimpleVector<int> v(2, increment);
        v[0] = 1;
        v[1] = 2;
        // The result is the unchanged count, 2, and not the index of the slot written, which is 1.
        EXPECT_EQ(v.insert(9), 2) << increment;  // overwrites the last element
        EXPECT_EQ(v.size(), 2);
        // Refused although the count is already 2: a size equal to the capacity asks for growth,
        // which this array cannot do.
        EXPECT_EQ(v.resize(2), -1);
        v[40] = 7;  // lands on the last allocated element, count unchanged
        EXPECT_EQ(v.size(), 2);
        EXPECT_EQ(v.get_capacity(), 2);
        // The 9 from insert and then the 7 both went to slot 1, so only the 7 is left.
        EXPECT_EQ(contents(v), (std::vector<int>{1, 7}));
    }
}

TEST(Vector, NegativeWriteIndexGivesElementZero) {
    SimpleVector<int> v(0, 5);
    v.insert(1);
    v.insert(2);
    v[-3] = 9;
    EXPECT_EQ(contents(v), (std::vector<int>{9, 2}));
}

TEST(Vector, ReadAccessIsBoundedByCapacity) {
    SimpleVector<int> v(5, 5);
    for (int i = 0; i < 4; ++i) v[i] = 10 + i;
    // Slots 0 to 3 still hold 10 to 13, but only the first is counted now.
    v.resize(1);
    // The const reference selects the reading access; v[3] on the array itself would raise the
    // count to 4. Negative indexes and those from the capacity up read as element 0.
    const SimpleVector<int>& r = v;
    struct Case { int index; int expected; };
    for (Case c : {Case{0, 10}, Case{3, 13} /* stale, past count */, Case{-1, 10}, Case{5, 10}, Case{INT_MAX, 10}}) {
        EXPECT_EQ(r[c.index], c.expected) << c.index;
    }
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v.get_capacity(), 5);
}

// An array without a block has no element 0 and no last element: reads give
// a default element, writes that find no slot are dropped, nothing changes.
TEST(Vector, ArrayWithoutBlockNeverDereferencesNull) {
    const SimpleVector<int> ints(0, 5);
    const SimpleVector<string> texts_(0, 5);
    const SimpleVector<int*> ptrs(0, 5);
    for (int i : {0, -1, 3}) {
        EXPECT_EQ(ints[i], 0);
        EXPECT_STREQ(texts_[i].chars(), "");
        EXPECT_EQ(ptrs[i], nullptr);
    }

    // No block and no increment: this array can never get a slot, so each write below has nowhere
    // to go.
    SimpleVector<string> fixed(0, 0);
    EXPECT_EQ(fixed.insert(string("lost")), 0);
    fixed[5] = "lost too";
    fixed[-1] = "and this";
    string& slot = fixed[2];
    EXPECT_STREQ(slot.chars(), "");  // nothing written before is read back
    EXPECT_EQ(fixed.size(), 0);
    EXPECT_EQ(fixed.get_capacity(), 0);
    EXPECT_STREQ(static_cast<const SimpleVector<string>&>(fixed)[0].chars(), "");

    SimpleVector<int> growable(0, 5);
    growable[-1] = 4;  // a negative index does not grow the array
    EXPECT_EQ(growable.size(), 0);
    EXPECT_EQ(growable.get_capacity(), 0);
    // Index 0 does reach the capacity of 0, so this write allocates where the negative one did
    // not.
    growable[0] = 1;
    EXPECT_EQ(contents(growable), (std::vector<int>{1}));
}

TEST(Vector, RemoveAndFastRemove) {
    struct Case { const char* name; bool fast; int index; int result; std::vector<std::string> after; };
    // remove closes the gap by shifting the later elements down and keeps their order; fast_remove
    // puts the last element in the gap, so {a, b, c} without its first becomes {c, b}. An index
    // outside the count gives -1 and changes nothing.
    const Case cases[] = {
        {"remove first", false, 0, 0, {"b", "c"}},
        {"remove middle", false, 1, 0, {"a", "c"}},
        {"remove last", false, 2, 0, {"a", "b"}},
        {"remove past end", false, 3, -1, {"a", "b", "c"}},
        {"remove negative", false, -1, -1, {"a", "b", "c"}},
        {"fast remove first", true, 0, 0, {"c", "b"}},
        {"fast remove last", true, 2, 0, {"a", "b"}},
        {"fast remove past end", true, 3, -1, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SimpleVector<string> v = strings({"a", "b", "c"});
        EXPECT_EQ(c.fast ? v.fast_remove(c.index) : v.remove(c.index), c.result) << c.name;
        EXPECT_EQ(texts(v), c.after) << c.name;
    }

    SimpleVector<string> v = strings({"a", "b", "c"});
    v.remove(0);
    // The slots now hold b, c, c with a count of 2, and the const read may look past that count.
    EXPECT_STREQ(static_cast<const SimpleVector<string>&>(v)[2].chars(), "c");  // old last stays in its slot

    SimpleVector<int> empty(0, 5);
    EXPECT_EQ(empty.remove(0), -1);
    EXPECT_EQ(empty.fast_remove(0), -1);
}

TEST(Vector, FindComparesTextsOfStrings) {
    SimpleVector<string> v = strings({"x", "abc"});
    string probe("ab");
    probe += "c";  // a different object holding the same text
    // The result says whether the value is there, not where: a match at index 0 also gives 1, as
    // the pointer test below shows.
    EXPECT_EQ(v.find(probe), 1);
    EXPECT_EQ(v.find(string("abd")), 0);
    EXPECT_EQ(v.find(string("ABC"), CmpNoCase), 1);
    // The comparator sees the value first, the element second.
    EXPECT_EQ(v.find(string("ab"), is_prefix), 1);
    // Only the argument order decides here: with the two swapped, "ab" would count as a prefix of
    // "abc" and be found.
    EXPECT_EQ(strings({"ab"}).find(string("abc"), is_prefix), 0);
    EXPECT_EQ(SimpleVector<string>().find(string("")), 0);
}

TEST(Vector, FindComparesPointersByIdentity) {
    // Equal values at different addresses, so a search that looked through the pointers would
    // wrongly find b.
    int a = 1, b = 1;
    SimpleVector<int*> v(0, 5);
    v.insert(&a);
    EXPECT_EQ(v.find(&a), 1);
    EXPECT_EQ(v.find(&b), 0);
}

TEST(Vector, FindAnyOfAnotherArray) {
    SimpleVector<int> mine(0, 5), theirs(0, 5), none(0, 5);
    for (int x : {1, 2}) mine.insert(x);
    for (int x : {3, 2}) theirs.insert(x);
    none.insert(9);
    // One common element is enough, here the 2.
    EXPECT_EQ(mine.find(theirs), 1);
    EXPECT_EQ(mine.find(none), 0);
    EXPECT_EQ(SimpleVector<int>().find(theirs), 0);
    // This array's element is handed to the comparator as the value.
    SimpleVector<string> prefixes = strings({"zz", "ab"});
    SimpleVector<string> words = strings({"abc"});
    EXPECT_EQ(prefixes.find(words, is_prefix), 1);
    // The roles are turned round: "abc" is now the value and begins neither "zz" nor "ab".
    EXPECT_EQ(words.find(prefixes, is_prefix), 0);
}

TEST(Vector, Locate) {
    SimpleVector<string> v = strings({"a", "b", "c", "b"});
    struct Case { const char* value; int start; int expected; };
    // The search begins at start itself and gives the index of the first match. From 2 it passes
    // over the "b" at 1 and finds the one at 3; a start outside the count gives -1.
    for (Case c : {Case{"b", 0, 1}, Case{"b", 2, 3}, Case{"b", 4, -1}, Case{"b", 99, -1},
                   Case{"b", -1, -1}, Case{"d", 0, -1}}) {
        EXPECT_EQ(v.locate(string(c.value), c.start), c.expected) << c.value << " from " << c.start;
    }
    EXPECT_EQ(strings({"a", "c"}).locate(string("b"), 0), -1);
}

TEST(Vector, SortAndDropDuplicates) {
    struct Case { int flag; std::vector<int> in; std::vector<int> out; };
    const Case cases[] = {
        {1, {3, 1, 3, 2, 1}, {1, 2, 3}},
        {0, {3, 1, 3, 2, 1}, {1, 1, 2, 3, 3}},
        {1, {}, {}},
        {1, {4}, {4}},
        {1, {7, 7, 7}, {7}},
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(0, 5);
        for (int x : c.in) v.insert(x);
        // A flag of 1 drops repeats after sorting, so 3 1 3 2 1 becomes 1 1 2 3 3 and then 1 2 3;
        // with 0 the repeats stay.
        v.qsort(c.flag, int_order);
        EXPECT_EQ(contents(v), c.out);
    }
    SimpleVector<int> natural(0, 5);
    for (int x : {5, 2, 5}) natural.insert(x);
    natural.qsort(1, nullptr);  // the element type's own order
    EXPECT_EQ(contents(natural), (std::vector<int>{2, 5}));
}

TEST(Vector, SortMovesStringsSafely) {
    // Short strings point into themselves; sorting must copy them, not move
    // their bytes.
    const char* longer = "a text longer than the twenty-three inline bytes";
    SimpleVector<string> v = strings({"pear", longer, "apple", "pear", "fig", longer});
    v.qsort(1, string_order);
    // The long text comes first because after the shared 'a' its blank sorts before the 'p' of
    // "apple".
    EXPECT_EQ(texts(v), (std::vector<std::string>{longer, "apple", "fig", "pear"}));
    // Six inserts made 10 slots and the sort left four counted elements, so this write reuses a
    // slot behind them without growing.
    v[4] = "plum";  // the array is still sound after the sort
    EXPECT_STREQ(v[3].chars(), "pear");
}

TEST(Vector, InsertAnotherArray) {
    SimpleVector<int> v(0, 5), empty(0, 5), three(0, 5);
    // Inserting an array with no elements must not even allocate a block.
    v.insert(empty);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.get_capacity(), 0);

    for (int x : {1, 2, 3}) three.insert(x);
    v.insert(three);  // written from the highest index: one growth to 2 + 5
    EXPECT_EQ(v.get_capacity(), 7);
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 3}));

    // The last index written is 5, within the 7 slots, so source and target are the same block
    // throughout. The number of elements to copy has to be fixed before the count rises from 3 to
    // 6.
    v.insert(v);  // with itself
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 3, 1, 2, 3}));

    SimpleVector<string> words = strings({"one"});
    words.insert(strings({"two", "three"}));
    EXPECT_EQ(texts(words), (std::vector<std::string>{"one", "two", "three"}));
    words.insert(words);  // the growth frees the block the elements are read from
    EXPECT_EQ(texts(words), (std::vector<std::string>{"one", "two", "three", "one", "two", "three"}));
}

TEST(Vector, StorageIsBuiltAndFreedWholeBlockAtATime) {
    Tracked::live = 0;
    {
        SimpleVector<Tracked> v(4, 5);
        EXPECT_EQ(Tracked::live, 4);  // the whole block, whatever the count
        v[0].v = 1;
        v[1].v = 2;
        v.remove(0);
        EXPECT_EQ(Tracked::live, 4);  // removal destroys nothing
        v[6].v = 6;
        EXPECT_EQ(Tracked::live, 11);  // old block gone, new one of 6 + 5
        // The 2 moved into slot 0 when the first element was removed, and the new block took it
        // over.
        EXPECT_EQ(v[0].v, 2);
        v.clear();
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_EQ(v.get_increment(), 5);

        // v holds no block any more, so only these 3 + 2 elements are alive.
        SimpleVector<Tracked> source(3, 5), target(2, 5);
        EXPECT_EQ(Tracked::live, 5);
        source.assign(&target);  // target's old block is freed, nothing copied
        EXPECT_EQ(Tracked::live, 3);
        EXPECT_EQ(target.get_capacity(), 3);
    }
    // Only target owned a block at the end of the scope. If source had kept a pointer to the same
    // one, its elements would be destroyed twice and the counter would fall below 0.
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Vector, AssignHandsOverTheStorage) {
    SimpleVector<string> source = strings({"a", "b"}, 0, 3);
    // Its capacity and increment are 5, so the 3 and 3 expected below can only have come from
    // source.
    SimpleVector<string> target = strings({"x", "y", "z"});
    source.assign(&target);
    EXPECT_EQ(texts(target), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(target.get_capacity(), 3);
    EXPECT_EQ(target.get_increment(), 3);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.get_capacity(), 0);
    EXPECT_EQ(source.get_increment(), 3);  // keeps its own step
    // Skips index 0 to show the kept step: 1 + 3 = 4 slots.
    source[1] = "again";
    EXPECT_EQ(source.get_capacity(), 4);
    // Drops the blank element the skipped index left, so "again" is the only one.
    source.remove(0);

    // Onto itself, onto another element type or onto nothing: no change.
    SimpleVector<long> other(0, 5);
    source.assign(&source);
    source.assign(&other);
    source.assign(nullptr);
    EXPECT_EQ(texts(source), (std::vector<std::string>{"again"}));
    EXPECT_EQ(other.get_capacity(), 0);
}

TEST(Vector, CopiesAreDeep) {
    SimpleVector<string> source = strings({"a", "b", "c"}, 0, 4);
    source.resize(2);  // c is stale past the count and is not copied

    SimpleVector<string> built(source);
    // Six elements gave this array 10 slots and an increment of 5; the assignment must replace
    // both, and not merely overwrite the first two elements.
    SimpleVector<string> assigned = strings({"old", "old", "old", "old", "old", "old"});
    assigned = source;
    for (SimpleVector<string>* copy : {&built, &assigned}) {
        EXPECT_EQ(copy->get_capacity(), source.get_capacity());
        EXPECT_EQ(copy->get_increment(), 4);
        EXPECT_EQ(texts(*copy), (std::vector<std::string>{"a", "b"}));
        // Slot 2 lies within the copied capacity of 4, so this reads the slot itself and shows
        // that the stale "c" stayed behind.
        EXPECT_STREQ(static_cast<const SimpleVector<string>&>(*copy)[2].chars(), "");
        (*copy)[0] = "changed";
    }
    EXPECT_STREQ(source[0].chars(), "a");

    SimpleVector<string> empty(0, 7);
    // A source without a block takes the target's block away too; only the increment of 7 arrives.
    assigned = empty;
    EXPECT_EQ(assigned.get_capacity(), 0);
    EXPECT_EQ(assigned.get_increment(), 7);

    source = source;  // assigning to itself keeps everything
    EXPECT_EQ(texts(source), (std::vector<std::string>{"a", "b"}));
}

TEST(Vector, ClearKeepsTheIncrement) {
    SimpleVector<int> v(0, 4);
    v[9] = 1;
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.get_capacity(), 0);
    v[0] = 2;
    // Counted afresh from index 0 plus the increment of 4; the 13 slots from before the clear have
    // no influence.
    EXPECT_EQ(v.get_capacity(), 4);
}

TEST(Vector, VectorBehavesAsItsArray) {
    Vector<string> v;
    v.insert(string("a"));
    Vector<string> copy(v);
    copy.insert(string("b"));
    // By now copy has an element that v lacks, so the assignment has to replace v's content and
    // not just keep it.
    v = copy;
    EXPECT_EQ(texts(v), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(v.get_increment(), 5);
    // The count can also be read through the base type, without knowing the element type.
    GenericVector* g = &v;
    EXPECT_EQ(g->size(), 2);
}
