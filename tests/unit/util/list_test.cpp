/*
 * Checks an intrusive-looking but separately linked list, UiList, and the containers and helpers
 * used with it: Set, AttributedList, SimpleVector sorting, insert_unique and GenericFunctor. The
 * lists hold pointers to objects the tests own, and positions are cursors, which are link pointers
 * where null means before the first element for next and past the last for insert_before. Calls
 * take a caller's cursor or fall back on the list's own, so several walks can run at once. Set
 * builds on the same links: find leaves the cursor where insert_before has to put a new element.
 */
#include "util/AttributedList.h"
#include "util/Set.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using IntList = UiList<int>;
using Cursor = IntList::cursor_t;

// The elements in order, after checking that the links agree both ways and
// with the count.
std::vector<int*> elements(IntList& list) {
    // Walks forward while checking each back link against the link just left. An empty list passes
    // with a null head, a null tail and a count of 0.
    std::vector<int*> forward;
    UiLink<int>* last = nullptr;
    for (UiLink<int>* l = list.get_head(); l; l = l->next) {
        EXPECT_EQ(l->prev, last);
        forward.push_back(l->elem);
        last = l;
    }
    EXPECT_EQ(list.get_tail(), last);
    EXPECT_EQ(static_cast<int>(forward.size()), list.get_count());
    return forward;
}

// Gives each test a fresh list and three ints. The list is declared after the ints, so it is
// destroyed before them.
class ListTest : public ::testing::Test {
protected:
    int p = 1, q = 2, r = 3;
    IntList list;

    // Appends in the given order with a local cursor, not the one the list keeps for itself.
    void fill(std::initializer_list<int*> items) {
        Cursor c = nullptr;
        for (int* e : items) list.insert_last(e, c);
    }
    // A cursor on the link that holds e.
    Cursor on(int* e) {
        // Compares addresses, not values, and gives null when no link holds e.
        for (UiLink<int>* l = list.get_head(); l; l = l->next)
            if (l->elem == e) return l;
        return nullptr;
    }
};

}  // namespace

TEST_F(ListTest, NextOnEmptyList) {
    Cursor c = nullptr;
    EXPECT_EQ(list.next(c), nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(list.next(), nullptr);
}

TEST_F(ListTest, WalkStopsOnTailAndSeesLaterAppends) {
    fill({&p, &q});
    Cursor c = nullptr;
    EXPECT_EQ(list.next(c), &p);
    EXPECT_EQ(list.next(c), &q);
    // At the end next returns null but leaves the cursor on the tail. Asking again is harmless,
    // and an element appended later through another cursor is still reached.
    EXPECT_EQ(list.next(c), nullptr);
    EXPECT_EQ(list.next(c), nullptr);
    EXPECT_EQ(c, on(&q));

    Cursor other = nullptr;
    list.insert_last(&r, other);
    EXPECT_EQ(other, on(&r));
    EXPECT_EQ(list.next(c), &r);
}

TEST_F(ListTest, InsertFirstAndLastMoveTheCursor) {
    Cursor c = nullptr;
    list.insert_last(&q, c);
    list.insert_first(&p, c);
    EXPECT_EQ(c, on(&p));
    list.insert_last(&r, c);
    EXPECT_EQ(c, on(&r));
    EXPECT_EQ(elements(list), (std::vector<int*>{&p, &q, &r}));
}

// A null cursor appends, so there is no special case for inserting after the last element. In each
// case the cursor ends on the new link.
TEST_F(ListTest, InsertBefore) {
    struct Case { int cursor; std::vector<int> order; };  // cursor -1: null, 0: on p, 1: on q
    const Case cases[] = {
        {-1, {1, 2, 9}},
        {0, {9, 1, 2}},
        {1, {1, 9, 2}},
    };
    for (const Case& k : cases) {
        IntList l;
        Cursor c = nullptr;
        int a = 1, b = 2, e = 9;
        l.insert_last(&a, c);
        l.insert_last(&b, c);
        // The list has two links at this point, so head and tail stand for p and q of the table.
        c = k.cursor < 0 ? nullptr : (k.cursor == 0 ? l.get_head() : l.get_tail());
        l.insert_before(&e, c);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->elem, &e);
        std::vector<int> got;
        for (int* v : elements(l)) got.push_back(*v);
        EXPECT_EQ(got, k.order) << "cursor " << k.cursor;
        EXPECT_EQ(l.get_count(), 3);
    }
}

// Removes the link the cursor is on and steps the cursor back to the one before, so that next
// continues with the element after the removed one. Removing the head leaves a null cursor, from
// which next starts at the new head: on 1 of 1, 2, 3 it gives 2.
TEST_F(ListTest, DeleteNext) {
    struct Case { int at; std::vector<int> left; int cursor_on; int following; };  // 0: null
    const Case cases[] = {
        {1, {2, 3}, 0, 2},
        {2, {1, 3}, 1, 3},
        {3, {1, 2}, 2, 0},
    };
    for (const Case& k : cases) {
        IntList l;
        int v[] = {1, 2, 3};
        Cursor c = nullptr;
        for (int& e : v) l.insert_last(&e, c);
        c = l.get_head();
        while (*c->elem != k.at) c = c->next;
        l.delete_next(c);
        std::vector<int> got;
        for (int* e : elements(l)) got.push_back(*e);
        EXPECT_EQ(got, k.left) << "on " << k.at;
        // 0 stands for a null cursor here and for the end of the list below; neither can be
        // mistaken for an element, as those are 1 to 3.
        EXPECT_EQ(c ? *c->elem : 0, k.cursor_on) << "on " << k.at;
        int* after = l.next(c);
        EXPECT_EQ(after ? *after : 0, k.following) << "on " << k.at;
        EXPECT_EQ(v[0] + v[1] + v[2], 6);  // elements untouched
    }

    fill({&p});
    // With a null cursor there is no current link, so nothing is removed.
    Cursor none = nullptr;
    list.delete_next(none);
    EXPECT_EQ(list.get_count(), 1);
}

TEST_F(ListTest, DeleteElem) {
    fill({&p, &q, &r});
    Cursor c = nullptr;
    EXPECT_EQ(list.delete_elem(&q, c), &q);
    // As with delete_next, the cursor falls back to the link before the removed one.
    EXPECT_EQ(c, on(&p));
    EXPECT_EQ(elements(list), (std::vector<int*>{&p, &r}));

    int same_value = 1;  // equal to p but another object: identity counts
    EXPECT_EQ(list.delete_elem(&same_value, c), nullptr);
    // An unsuccessful search runs through the whole list and leaves the cursor on the tail.
    EXPECT_EQ(c, list.get_tail());
    EXPECT_EQ(elements(list), (std::vector<int*>{&p, &r}));

    EXPECT_EQ(list.delete_elem(&r), &r);  // through the own cursor
    EXPECT_EQ(list.delete_elem(&p), &p);
    // The list is empty by now, so the search finds nothing and the cursor ends up null.
    EXPECT_EQ(list.delete_elem(&p, c), nullptr);
    EXPECT_EQ(c, nullptr);
}

TEST_F(ListTest, DeleteFirstAndLast) {
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.delete_last(), nullptr);
    // One element is both head and tail, so removing it has to clear both ends.
    fill({&p});
    EXPECT_EQ(list.delete_first(), &p);
    EXPECT_EQ(list.get_head(), nullptr);
    EXPECT_EQ(list.get_tail(), nullptr);
    EXPECT_EQ(list.get_count(), 0);

    fill({&p, &q, &r});
    EXPECT_EQ(list.delete_first(), &p);
    EXPECT_EQ(list.delete_last(), &r);
    EXPECT_EQ(elements(list), (std::vector<int*>{&q}));
    EXPECT_EQ(list.delete_last(), &q);
    EXPECT_EQ(elements(list), (std::vector<int*>{}));
}

TEST_F(ListTest, DestroyFreesLinksOnly) {
    // The ints are allocated here and deleted at the end of the test. If the list freed them too,
    // that would be a double delete.
    std::vector<int*> owned = {new int(1), new int(2), new int(3)};
    {
        IntList l;
        for (int* e : owned) l.insert_last(e);
        // Afterwards the list is empty but usable, its own cursor included, which is why it can be
        // filled again below.
        l.destroy();
        EXPECT_EQ(l.get_count(), 0);
        EXPECT_EQ(l.get_head(), nullptr);
        EXPECT_EQ(l.get_tail(), nullptr);
        EXPECT_EQ(l.get_cur(), nullptr);
        for (int* e : owned) l.insert_last(e);  // the destructor frees these links
    }
    EXPECT_EQ(*owned[0] + *owned[1] + *owned[2], 6);
    for (int* e : owned) delete e;
}

TEST_F(ListTest, NestedWalksWithOwnAndCallerCursors) {
    fill({&p, &q, &r});
    int pairs = 0;
    // get_cur returns a reference, so this assignment resets the list's own cursor and the next
    // call starts at the head.
    list.get_cur() = nullptr;
    while (int* outer = list.next()) {
        Cursor inner = nullptr;
        while (int* e = list.next(inner)) pairs += (*outer) * (*e);
        EXPECT_EQ(list.get_cur()->elem, outer);  // the inner walk left it alone
    }
    // The inner walk runs in full for each outer element, so the sum of products is 6 * 6 = 36.
    EXPECT_EQ(pairs, (1 + 2 + 3) * (1 + 2 + 3));
}

namespace {

// Inserts the slot into the set; true when its value was not there yet.
template <class T>
bool set_insert(Set<T>& set, T* slot) {
    // The set keeps the pointer to the slot, not a copy of the value, so the slot must outlive the
    // set's use of it.
    typename Set<T>::cursor_t c = nullptr;
    if (set.find(*slot, c)) return false;
    // find has just left c on the first larger element, or null when there is none. Inserting
    // before it, or appending on null, keeps the set sorted.
    set.insert_before(slot, c);
    return true;
}

// The tests tell machines apart by address, not by id, which is 0 in all of them.
struct Machine { int id = 0; };

}  // namespace

TEST(Set, FindPlacesTheCursorForInsertion) {
    int v[] = {10, 20, 30, 5, 40, 25};
    Set<int> set;
    // Takes just 10, 20 and 30; the remaining values are probes, inserted by hand or merely looked
    // up.
    for (int i = 0; i < 3; ++i) set_insert(set, &v[i]);

    Set<int>::cursor_t c = nullptr;
    EXPECT_EQ(set.find(v[3], c), nullptr);  // below every element
    EXPECT_EQ(c, set.get_head());
    set.insert_before(&v[3], c);
    EXPECT_EQ(set.get_head()->elem, &v[3]);

    EXPECT_EQ(set.find(v[4], c), nullptr);  // above every element
    EXPECT_EQ(c, nullptr);
    set.insert_before(&v[4], c);
    EXPECT_EQ(set.get_tail()->elem, &v[4]);

    EXPECT_EQ(set.find(v[5], c), nullptr);  // between 20 and 30
    EXPECT_EQ(*c->elem, 30);

    // A separate variable with an equal value: the set compares values, and find returns the
    // stored pointer, not the address of the probe.
    int probe = 20;
    EXPECT_EQ(set.find(probe, c), &v[1]);  // found by value
    EXPECT_EQ(c->elem, &v[1]);

    std::vector<int> order;
    for (UiLink<int>* l = set.get_head(); l; l = l->next) order.push_back(*l->elem);
    EXPECT_EQ(order, (std::vector<int>{5, 10, 20, 30, 40}));
}

TEST(Set, MachineSlotsGoInOnceInAddressOrder) {
    // Elements of one array have ascending addresses, so the expected order is known in advance.
    Machine m[3];
    Machine* slots[] = {&m[2], &m[0], &m[1], &m[0], &m[2]};
    Set<Machine*> set;
    std::vector<bool> fresh;
    // The reference matters: &s must be the address of the array slot, which stays valid, and not
    // that of a loop variable.
    for (Machine*& s : slots) fresh.push_back(set_insert(set, &s));
    EXPECT_EQ(fresh, (std::vector<bool>{true, true, true, false, false}));
    std::vector<Machine*> order;
    for (UiLink<Machine*>* l = set.get_head(); l; l = l->next) order.push_back(*l->elem);
    EXPECT_EQ(order, (std::vector<Machine*>{&m[0], &m[1], &m[2]}));
}

TEST(ElementCompare, OrdersPointersAndMakesASetOfAnArray) {
    Machine m[2];
    Machine* lo = &m[0];
    Machine* hi = &m[1];
    // The comparison receives pointers to the elements. As the elements are pointers themselves,
    // it takes the addresses of lo and hi.
    EXPECT_EQ(elementCompare<Machine*>(&lo, &lo), 0);
    EXPECT_EQ(elementCompare<Machine*>(&lo, &hi), -1);
    EXPECT_EQ(elementCompare<Machine*>(&hi, &lo), 1);

    SimpleVector<Machine*> machines(0, 5);
    for (Machine* e : {hi, lo, hi}) machines.insert(e);
    // Sorting with a first argument of 1 also drops duplicates: hi, lo, hi becomes lo, hi.
    machines.qsort(1, elementCompare<Machine*>);
    ASSERT_EQ(machines.size(), 2);
    EXPECT_EQ(machines[0], lo);
    EXPECT_EQ(machines[1], hi);
}

TEST(InsertUnique, KeepsFirstInsertionOrder) {
    Machine a, b;
    std::vector<Machine*> v;
    // b goes in before a, and the result must keep that order whatever the addresses of the two
    // locals are.
    for (Machine* e : {&b, &a, &b, &a}) insert_unique(v, e);
    EXPECT_EQ(v, (std::vector<Machine*>{&b, &a}));
}

// The search begins on the cursor's own link and wraps from the last to the first. It stops after
// one full pass, so an absent target ends the search too.
TEST(AttributedList, FindWrapsFromTheCursor) {
    struct Usage { int n; };
    Machine m[5];
    Usage u[4] = {{0}, {1}, {2}, {3}};
    AttributedList<Machine, Usage> list;
    using Cur = AttributedList<Machine, Usage>::cursor_t;
    Cur c = nullptr;
    EXPECT_EQ(list.find(m[0], c), 0);  // empty
    EXPECT_EQ(c, nullptr);
    for (int i = 0; i < 4; ++i) list.insert_last(&m[i], &u[i], c);

    // Finds the link by index, counted from 0. The index must be below 4, as the loop does not
    // look for the end.
    auto link = [&](int i) {
        Cur l = list.list().get_head();
        while (i-- > 0) l = l->next;
        return l;
    };
    struct Case { int start; int target; int found; int cursor_after; };  // start -1: null
    const Case cases[] = {
        {2, 1, 1, 1},   // third, then fourth, first, second
        {-1, 3, 1, 3},  // a null cursor starts at the first
        {1, 1, 1, 1},   // already on it
        {3, 0, 1, 0},
        {2, 4, 0, 2},   // not there: one full pass, back at the start
        {-1, 4, 0, 0},
    };
    for (const Case& k : cases) {
        c = k.start < 0 ? nullptr : link(k.start);
        EXPECT_EQ(list.find(m[k.target], c), k.found) << k.start << "->" << k.target;
        EXPECT_EQ(c, link(k.cursor_after)) << k.start << "->" << k.target;
    }
    c = link(2);
    ASSERT_EQ(list.find(m[1], c), 1);
    // The cursor gives access to the attribute stored with the object, here u[1] for m[1].
    EXPECT_EQ(c->elem->attribute->n, 1);
}

TEST(GenericFunctor, CallsTheMemberOnEachObject) {
    struct Alloc {
        int scrubbed = 0;
        void scrub() { ++scrubbed; }
    };
    using Scrub = GenericFunctor<Alloc, void, void (Alloc::*)(), int****, int*****>;
    Alloc a[2];
    UiList<Alloc> allocs;
    allocs.insert_last(&a[0]);
    allocs.insert_last(&a[1]);
    Scrub scrub(&Alloc::scrub);
    // The copy must carry the member pointer along, since the loop below calls through it.
    Scrub copy(scrub);
    UiList<Alloc>::cursor_t c = nullptr;
    while (Alloc* e = allocs.next(c)) copy(e);
    scrub(a[0]);
    scrub(static_cast<Alloc*>(nullptr));  // skipped
    // One call came from the loop through the copy and one from the direct call by reference; the
    // null pointer added none.
    EXPECT_EQ(a[0].scrubbed, 2);
    EXPECT_EQ(a[1].scrubbed, 1);
}
