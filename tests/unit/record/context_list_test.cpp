/*
 * Holds ContextList to its wire format and to its rules for owning and counting elements. A list
 * travels in two forms: a tagged one, where each field follows its code and a marker ends the
 * elements, and a fast path of bare integers with an element count. Most tests encode a list,
 * compare the bytes with ones built by hand in a Wire, then read them into another list and look
 * at its elements. The stream carries the update mode and the flag settings, which a list must
 * leave as it found them. Item::live and the recorded reference labels show who deleted or
 * released an element.
 */
#include "record/ContextList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "model/Machine.h"
#include "record_test_util.h"
#include "thread/Thread.h"
#include "../../support/PeerScope.h"

namespace {

using ItemList = ContextList<Item>;

using qwtest::PeerScope;

// A list that counts its hooks.
class HookedList : public ItemList {
public:
    // Plain counters, so a test can tell that a hook ran exactly once, or not at all for a null
    // element.
    int inserted = 0;
    int deleted = 0;
    void actionOnInsert(Item*) override { ++inserted; }
    void actionOnDelete(Item*) override { ++deleted; }
};

// For tests that have no use for the cursor insert_last leaves on the new link.
void append(ItemList& list, Item* item) {
    ItemList::cursor_t cursor = nullptr;
    list.insert_last(item, cursor);
}

// Takes the bytes from the item's own route, so the list tests do not depend on how an item lays
// out its fields.
Bytes item_wire(const char* name, int32_t value) {
    Item item(name, value);
    return encoded([&](QwStream& s) { EXPECT_EQ(item.route(s), 1); });
}

// The tagged element sequence: keys and items, then the end marker.
Bytes sequence(std::initializer_list<std::pair<const char*, int32_t>> items) {
    // Written in the order a list sends it: the code 5001 once, then each key directly before its
    // element.
    Wire w;
    w.i(5001);
    for (auto& [name, value] : items) w.str_elem(name).bytes(item_wire(name, value));
    return w.end_marker().b;
}

// The list passes its full function signature as the label when it takes or drops a reference, and
// Item records it behind a plus or minus sign. The comparison is exact, so a changed signature or
// template parameter name has to be changed here too.
const char* const LABEL_INSERT_LAST =
    "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&) [with Object = Item]";
const char* const LABEL_CLEAR = "void ContextList<Object>::clearList() [with Object = Item]";
const char* const LABEL_DESTROY =
    "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&) [with Object = Item]";

}  // namespace

TEST(ContextList, NewListFlagsAndFields) {
    ItemList list;
    EXPECT_EQ(list.ownership(), 1);
    EXPECT_EQ(list.auxiliary(), 1);
    EXPECT_TRUE(list.refcounting());
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.type(), QW_CONTEXT);

    // 6 differs from the default of 1, so the fetch by name below cannot pass by returning a
    // default or the ownership flag.
    list.set_auxiliary(6);
    std::unique_ptr<Element> own(list.fetch(QW_ContextListOwnership));
    std::unique_ptr<Element> aux(list.fetch("ContextListAuxiliary"));
    int v = 0;
    ASSERT_TRUE(own && own->to_int(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(aux && aux->to_int(v));
    EXPECT_EQ(v, 6);

    // The element sequence and the update mode exist only on the wire, so fetching them gives null
    // and logs a message.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(list.fetch(QW_ContextListElements), nullptr);
    EXPECT_EQ(list.fetch(QW_ContextListUpdateMode), nullptr);
    EXPECT_TRUE(log.contains("2539-591 ContextListElements (5001) not recognized by fetch()\n"));
    EXPECT_TRUE(log.contains("2539-591 ContextListUpdateMode (5002) not recognized by fetch()\n"));

    log.clear();
    // The values are handed over with new and not freed here; insert takes charge of them.
    EXPECT_EQ(list.insert(QW_ContextListOwnership, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.insert(QW_ContextListAuxiliary, Element::allocate_int(9)), 1);
    EXPECT_EQ(list.ownership(), 0);
    EXPECT_EQ(list.auxiliary(), 9);
    // An unknown field is reported both on stderr and in the log, yet insert still returns 1, so
    // the return value does not reveal it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.insert(QW_ContextListUpdateMode, Element::allocate_int(1)), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ContextListUpdateMode(5002) not recognized by int ContextList<Object>::insert(QW_Specification, "
                   "Element*) [with Object = Item]\n");
    EXPECT_TRUE(log.contains("2539-592 ContextListUpdateMode (5002) not recognized by insert()\n"));
}

// Unlike the update mode, which is reported and passed over, an element sequence given to insert
// ends the process.
TEST(ContextListDeathTest, InsertOfTheElementSequenceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ItemList list;
            list.insert(QW_ContextListElements, Element::allocate_int(0));
        },
        "");
}

TEST(ContextList, InsertLastCountsAndHooks) {
    HookedList list;
    ItemList::cursor_t cursor = nullptr;
    Item* a = new Item("a");
    list.insert_last(a, cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->elem, a) << "the cursor is left on the new link";
    EXPECT_EQ(a->display_ref(), 1);
    // Exactly one reference was taken, and insert_last took it.
    EXPECT_EQ(a->labels, std::vector<std::string>{std::string("+") + LABEL_INSERT_LAST});
    EXPECT_EQ(list.inserted, 1);

    list.insert_last(nullptr, cursor);
    EXPECT_EQ(list.count(), 2) << "a null element is linked";
    EXPECT_EQ(list.inserted, 1) << "... without the hook";
    // The null link is taken off through the underlying list, so only the real element remains
    // when the list is destroyed.
    list.list().delete_last();

    ItemList plain;
    // Both flags are turned off because b lives on the stack: the list may neither delete it nor
    // count references on it.
    plain.set_refcounting(false);
    Item b("b");
    plain.set_ownership(0);
    plain.insert_last(&b, cursor);
    EXPECT_EQ(b.display_ref(), 0) << "no reference without reference counting";
}

// What clearList does to each element, by the two flags.
TEST(ContextList, ClearListByOwnershipAndCounting) {
    struct Case {
        int32_t ownership;
        bool counting;
        bool deleted;
        int count_after;  // the element's count when it survives
    };
    // The item starts with the test's own reference. A counting list raises it to 2 and clearList
    // brings it back to 1; a list that does not count leaves it at 1 throughout. An owning list
    // deletes the item whatever its count.
    const Case cases[] = {
        {1, true, true, 0},
        {1, false, true, 0},
        {0, true, false, 1},
        {0, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ownership) + (c.counting ? " counting" : " not counting"));
        // Taken before the item exists, so a surviving item shows as one more.
        const int before = Item::live;
        HookedList list;
        list.set_ownership(c.ownership);
        list.set_refcounting(c.counting);
        Item* item = new Item("x");
        item->get_ref("test");  // the test's own reference
        append(list, item);
        list.clearList();
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(list.deleted, 1);
        EXPECT_EQ(Item::live, c.deleted ? before : before + 1);
        // Only a surviving item may be looked at; after a deletion the pointer dangles.
        if (!c.deleted) {
            EXPECT_EQ(item->display_ref(), c.count_after);
            if (c.counting) {
                EXPECT_EQ(item->labels.back(), std::string("-") + LABEL_CLEAR);
            }
            // Drops the last reference, which deletes the item.
            item->rel_ref("test");
        }
    }
}

// destroy() unlinks one element and gives up only the list's reference. The count goes from 2 to 1
// here even though the list owns its elements, which is where it differs from clearList.
TEST(ContextList, DestroyNeverDeletesAndNullsTheCursor) {
    const int before = Item::live;
    HookedList list;  // owning and counting
    Item* item = new Item("x");
    item->get_ref("test");
    append(list, item);
    ItemList::cursor_t cursor = list.list().get_head();
    list.destroy(cursor);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.deleted, 1);
    EXPECT_EQ(Item::live, before + 1) << "destroy never deletes, even an owning list";
    EXPECT_EQ(item->display_ref(), 1);
    EXPECT_EQ(item->labels.back(), std::string("-") + LABEL_DESTROY);
    item->rel_ref("test");
    EXPECT_EQ(Item::live, before) << "the last release deletes it";
}

// The tagged and fast-path forms of an empty list, for each kind of peer.
TEST(ContextList, EmptyListGoldenBytesByPeerVersion) {
    // The auxiliary flag is withheld only from the peer at version 99. A peer at 100, an unknown
    // peer and no transaction at all get the full form.
    Machine old_peer, new_peer;
    old_peer.setLastKnownVersion(99);
    new_peer.setLastKnownVersion(100);
    struct Case {
        const char* what;
        Machine* peer;
        // Kept apart from a null peer, because a transaction that knows no peer is a case of its
        // own.
        bool no_transaction;
        bool aux;
    };
    const Case cases[] = {
        {"no transaction", nullptr, true, true},
        {"transaction without a peer", nullptr, false, true},
        {"peer at 99", &old_peer, false, false},
        {"peer at 100", &new_peer, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<PeerScope> scope;
        // Lives to the end of the loop body, so the reading below happens under the same peer as
        // the writing; otherwise the two sides could disagree on whether the auxiliary flag is
        // there.
        if (!c.no_transaction) scope = std::make_unique<PeerScope>(c.peer);
        ItemList list;

        Wire tagged;
        // The order is fixed: the record type, auxiliary (5004), ownership (5003), update mode
        // (5002), the elements (5001) with their marker, and the end of the record.
        tagged.i(QW_CONTEXT);
        if (c.aux) tagged.i(5004).int_elem(1);
        tagged.i(5003).int_elem(1).i(5002).int_elem(0).i(5001).end_marker().i(QW_SPEC_END_OF_RECORD);
        Bytes wire = encoded([&](QwStream& s) { EXPECT_EQ(list.route(s), 1); });
        EXPECT_EQ(wire, tagged.b);

        Wire fast;
        // The fast path has no codes, so position alone gives meaning: auxiliary if sent, then
        // ownership, mode and count. A flag too many or too few would shift everything after it.
        if (c.aux) fast.i(1);
        fast.i(1).i(0).i(0);
        Bytes fast_wire = encoded([&](QwStream& s) { EXPECT_EQ(list.routeFastPath(s), 1); });
        EXPECT_EQ(fast_wire, fast.b);

        // The same peer reads both back whole.
        ItemList back;
        MemStream in(wire);
        EXPECT_EQ(back.route(in.stream), 1);
        EXPECT_EQ(in.remaining(), 0u);
        MemStream fast_in(fast_wire);
        EXPECT_EQ(back.routeFastPath(fast_in.stream), 1);
        EXPECT_EQ(fast_in.remaining(), 0u);
    }
}

TEST(ContextList, ElementsGoldenBytes) {
    ItemList list;
    append(list, new Item("a", 1));
    Item* hidden = new Item("hidden", 9);
    // Placed between the two others, so that leaving it out also shows that the elements after it
    // still go out.
    hidden->routable = 0;
    append(list, hidden);
    append(list, new Item("b", 2));

    MemStream out;
    out.stream.set_list_update_mode(2);
    // encode writes the fields alone. The record type before them and the end of record after them
    // come from route, so they are missing from the expected bytes here.
    ASSERT_EQ(list.encode(out.stream), 1);
    Wire tagged;
    tagged.i(5004).int_elem(1).i(5003).int_elem(1).i(5002).int_elem(2).bytes(sequence({{"a", 1}, {"b", 2}}));
    EXPECT_EQ(out.bytes(), tagged.b) << "an element that is not routable is not sent";

    MemStream fast;
    fast.stream.set_list_update_mode(2);
    ASSERT_EQ(list.routeFastPath(fast.stream), 1);
    Wire f;
    // Auxiliary 1, ownership 1, mode 2, count 2, though the list holds three elements. The count
    // goes out before any element, so it must already leave out those that will not be sent, or
    // the receiver would wait for one more.
    f.i(1).i(1).i(2).i(2);
    // Each element in the fast path is its key, its type code and then its bare fields.
    f.str_elem("a").i(TEST_ITEM).text("a").i(1);
    f.str_elem("b").i(TEST_ITEM).text("b").i(2);
    EXPECT_EQ(fast.bytes(), f.b) << "nor counted in the fast path";

    // Each element is encoded under its read lock.
    Item* a = list.list().get_head()->elem;
    // One lock and unlock for each of the two encodings; the hidden element is passed over before
    // it is locked.
    EXPECT_EQ(a->read_locks, 2);
    EXPECT_EQ(a->unlocks, 2);
    EXPECT_EQ(hidden->read_locks, 0);
}

// The flag values sent under each stream setting: 0 sends 0, 2 the list's
// own flag, anything else 1.
TEST(ContextList, FlagValuesFollowTheStreamSettings) {
    struct Case {
        int setting;
        int32_t own;
        int32_t sent;
    };
    // The setting and not the flag decides in most rows: an own flag of 1 goes out as 0 under
    // setting 0, and an own flag of 0 goes out as 1 under settings 1, 3 and -1. Only setting 2
    // lets the 5 through.
    const Case cases[] = {{0, 1, 0}, {2, 0, 0}, {2, 5, 5}, {1, 0, 1}, {3, 0, 1}, {-1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.own));
        ItemList list;
        list.set_ownership(c.own);
        // Both flags get the same value and both settings the same number, so one expected value
        // covers the two of them.
        list.set_auxiliary(c.own);

        MemStream out;
        out.stream.set_ownership_setting(c.setting);
        out.stream.set_auxiliary_setting(c.setting);
        ASSERT_EQ(list.encode(out.stream), 1);
        const Bytes expect = Wire().i(5004).int_elem(c.sent).i(5003).int_elem(c.sent).i(5002).int_elem(0).b;
        // Only the head is compared, since the element sequence follows it.
        const Bytes got = out.bytes();
        ASSERT_GE(got.size(), expect.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + expect.size()), expect);
        EXPECT_EQ(out.stream.auxiliary_setting(), c.setting) << "restored after the encoding";
        EXPECT_EQ(out.stream.ownership_setting(), c.setting);

        MemStream fast;
        fast.stream.set_ownership_setting(c.setting);
        fast.stream.set_auxiliary_setting(c.setting);
        ASSERT_EQ(list.routeFastPath(fast.stream), 1);
        // Auxiliary, ownership, mode 0 and a count of 0: with no elements this is the whole
        // output.
        EXPECT_EQ(fast.bytes(), Wire().i(c.sent).i(c.sent).i(0).i(0).b);
        EXPECT_EQ(fast.stream.auxiliary_setting(), c.setting);
    }
}

TEST(ContextList, OwnFlagsAreRoutedAndLogged) {
    ItemList list;
    LogCapture log(D_ALWAYS | D_XDR);
    MemStream out;  // settings 2: the list's own flags
    ASSERT_EQ(list.encode(out.stream), 1);
    const char* where = "in int ContextList<Object>::encode(QwStream&) [with Object = Item]\n";
    // Matched from the colon on, so whatever the line has before it is left open.
    EXPECT_TRUE(log.contains(std::string(": Routed ContextListAuxiliary (5004) ") + where)) << log.text();
    EXPECT_TRUE(log.contains(std::string(": Routed ContextListOwnership (5003) ") + where)) << log.text();
}

// Inside a list's encoding the auxiliary setting reads 2, so a list nested
// in an element sends its own auxiliary flag; the ownership rule and the
// mode come from the stream for both.
TEST(ContextList, NestedListsSendTheirOwnAuxiliaryFlag) {
    ContextList<Sample> outer;
    // 7, 5 and 4 all differ, so a wrong flag in the output shows which list it came from.
    outer.set_auxiliary(7);
    Sample* s = new Sample;
    s->label = "s";
    s->items.set_auxiliary(5);
    s->items.set_ownership(4);
    ContextList<Sample>::cursor_t cursor = nullptr;
    outer.insert_last(s, cursor);

    MemStream out;
    // Setting 0 makes the outer list send 0 and not its own 7. Setting 3 makes both lists send
    // ownership 1, although the nested one has 4.
    out.stream.set_auxiliary_setting(0);
    out.stream.set_ownership_setting(3);
    out.stream.set_list_update_mode(2);
    ASSERT_EQ(outer.encode(out.stream), 1);
    const Bytes b = out.bytes();
    const Bytes outer_head = Wire().i(5004).int_elem(0).i(5003).int_elem(1).i(5002).int_elem(2).b;
    const Bytes nested_head =
        Wire().i(SPEC_ITEMS).i(QW_CONTEXT).i(5004).int_elem(5).i(5003).int_elem(1).i(5002).int_elem(2).b;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + outer_head.size()), outer_head);
    // Searched for rather than compared at a fixed place, because the sample's key and other
    // fields come before it. The nested list is routed as a whole record and so starts with its
    // own type code.
    EXPECT_NE(std::search(b.begin(), b.end(), nested_head.begin(), nested_head.end()), b.end())
        << "the nested list sends its own auxiliary 5, ownership by the rule (1) and the stream's mode";
    EXPECT_EQ(out.stream.auxiliary_setting(), 0);
}

// A receiver reconciles what arrives with what it holds by the update mode,
// in both forms.
TEST(ContextList, UpdateModes) {
    struct Case {
        int mode;
        std::vector<std::string> after;
        int32_t old_b;  // the value of the b it held; -1: b was deleted
    };
    // The receiver holds a=1 and b=2, and b=20 and c=3 arrive. Mode 0 replaces everything, mode 1
    // updates the element with the same key and keeps the rest, and mode 2 appends without looking
    // at keys, so b is there twice.
    const Case cases[] = {
        {0, {"b=20", "c=3"}, -1},
        {1, {"a=1", "b=20", "c=3"}, 20},
        {2, {"a=1", "b=2", "b=20", "c=3"}, 2},
    };
    for (bool fast : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fast ? "fast path" : "tagged") + " mode " + std::to_string(c.mode));
            ItemList sender;
            append(sender, new Item("b", 20));
            append(sender, new Item("c", 3));
            MemStream out;
            out.stream.set_list_update_mode(c.mode);
            ASSERT_EQ(fast ? sender.routeFastPath(out.stream) : sender.route(out.stream), 1);

            // Counted after the sender's two items exist, so in mode 0 the result must be exactly
            // two more; old elements left behind would make it four.
            const int before = Item::live;
            ItemList receiver;
            append(receiver, new Item("a", 1));
            Item* b = new Item("b", 2);
            append(receiver, b);
            MemStream in(out.bytes());
            // A mode that no row sends, so the check below can tell restoring it from leaving the
            // received one behind.
            in.stream.set_list_update_mode(7);
            ASSERT_EQ(fast ? receiver.routeFastPath(in.stream) : receiver.route(in.stream), 1);
            EXPECT_EQ(names_of(receiver), c.after);
            EXPECT_EQ(in.stream.list_update_mode(), 7) << "the received mode ends with the list";
            if (c.old_b >= 0) {
                // The pointer is still valid in modes 1 and 2. In mode 0 the item is gone, so only
                // the live count can be checked.
                EXPECT_EQ(b->value, c.old_b) << "mode 1 merges into the element it had";
            } else {
                EXPECT_EQ(Item::live, before + 2) << "the old elements were deleted";
            }
        }
    }
}

TEST(ContextList, MergeReleasesByCountingWhenNotOwning) {
    ItemList sender;
    append(sender, new Item("n", 1));
    MemStream out;
    // Mode 0 makes the receiver empty itself first, the step whose release is checked here.
    out.stream.set_list_update_mode(0);
    ASSERT_EQ(sender.route(out.stream), 1);

    const int before = Item::live;
    ItemList receiver;
    receiver.set_ownership(0);
    Item* old = new Item("old");
    // Stands for a user outside the list. With the list's own reference the count is 2, so the
    // item outlives its removal.
    old->get_ref("holder");
    append(receiver, old);  // count 2
    MemStream in(out.bytes());
    ASSERT_EQ(receiver.route(in.stream), 1);
    EXPECT_EQ(names_of(receiver), std::vector<std::string>{"n=1"});
    EXPECT_EQ(old->display_ref(), 1) << "mode 0 released the list's reference";
    old->rel_ref("holder");
    // The one extra item is the "n" that arrived; dropping the holder's reference deleted the old
    // one.
    EXPECT_EQ(Item::live, before + 1);
}

TEST(ContextList, KeysEndMarkerAndTruncation) {
    // A string key with another text, and a key that is no string, are
    // ordinary keys.
    Wire ordinary;
    ordinary.i(5002).int_elem(2).i(5001);
    // A key is judged by more than being a string: one with this text must not end the list early.
    ordinary.str_elem(".end of context list").bytes(item_wire("p", 1));
    ordinary.int_elem(4).bytes(item_wire("q", 2));
    ordinary.end_marker().i(QW_SPEC_END_OF_RECORD);
    {
        ItemList list;
        MemStream in(Wire().i(QW_CONTEXT).bytes(ordinary.b).b);
        ASSERT_EQ(list.route(in.stream), 1);
        EXPECT_EQ(names_of(list), (std::vector<std::string>{"p=1", "q=2"}));
    }
    // A sequence cut anywhere fails: without its end marker a list is not
    // complete.  What arrived before the cut stays; nothing leaks.
    const Bytes whole = Wire().i(QW_CONTEXT).bytes(ordinary.b).b;
    const int before = Item::live;
    // Tries each proper prefix, from no bytes to all but the last, so even a missing end of record
    // counts as a failure.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        {
            // The list lives in its own block, so it has freed the elements that arrived before
            // the live count is checked.
            ItemList list;
            MemStream in(Bytes(whole.begin(), whole.begin() + cut));
            EXPECT_EQ(list.route(in.stream), 0);
        }
        EXPECT_EQ(Item::live, before);
    }
    {
        ItemList list;
        Bytes no_marker = Wire().i(QW_CONTEXT).i(5002).int_elem(2).bytes(sequence({{"p", 1}})).b;
        // Cuts off exactly the marker, so the element before it is complete and must stay in the
        // list although the routing fails.
        no_marker.resize(no_marker.size() - Wire().end_marker().b.size());
        MemStream in(no_marker);
        EXPECT_EQ(list.route(in.stream), 0);
        EXPECT_EQ(names_of(list), std::vector<std::string>{"p=1"});
    }
}

TEST(ContextList, OnlyItsOwnElementTypeIsTaken) {
    // Registers the factories for the test kinds, so the refusals below come from the element's
    // type and not from a code nobody knows.
    register_test_kinds();
    const Bytes other = encoded([](QwStream& s) {
        OtherItem o;
        o.route(s);
    });
    const Bytes sample = encoded([](QwStream& s) {
        Sample o;
        o.route(s);
    });
    // The refused elements may have been made before their type was checked, so both counts must
    // return to where they were.
    const int items = Item::live;
    const int samples = Sample::live;
    for (const Bytes* stranger : {&other, &sample}) {
        ItemList list;
        MemStream in(Wire().i(5001).str_elem("k").bytes(*stranger).end_marker().b);
        EXPECT_EQ(list.decode(QW_ContextListElements, in.stream), 0);
        EXPECT_EQ(list.count(), 0);

        // A well-formed header and key for one element, with a type code of another kind.
        MemStream fast(Wire().i(1).i(1).i(2).i(1).str_elem("k").i(TEST_OTHER_ITEM).b);
        EXPECT_EQ(list.routeFastPath(fast.stream), 0);
        MemStream fast2(Wire().i(1).i(1).i(2).i(1).str_elem("k").i(TEST_SAMPLE).b);
        EXPECT_EQ(list.routeFastPath(fast2.stream), 0);
        MemStream fast3(Wire().i(1).i(1).i(2).i(1).str_elem("k").i(4711).b);
        EXPECT_EQ(list.routeFastPath(fast3.stream), 0) << "a code without a factory";
        EXPECT_EQ(list.count(), 0);
    }
    EXPECT_EQ(Item::live, items);
    EXPECT_EQ(Sample::live, samples);
}

// The ownership flag that arrives is kept aside; the receiving list's own
// flag alone decides what it deletes.
TEST(ContextList, ReceivedOwnershipNeverDecidesDeletion) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "tagged");
        ItemList sender;  // sends ownership 1
        MemStream out;
        // Mode 2 only appends, so the element the receiver already has stays linked and the
        // received flag has something it could wrongly delete.
        out.stream.set_list_update_mode(2);
        ASSERT_EQ(fast ? sender.routeFastPath(out.stream) : sender.route(out.stream), 1);

        ItemList receiver;
        receiver.set_ownership(0);
        Item shared("shared");  // held elsewhere: deleting it would be fatal
        append(receiver, &shared);
        MemStream in(out.bytes());
        ASSERT_EQ(fast ? receiver.routeFastPath(in.stream) : receiver.route(in.stream), 1);
        EXPECT_EQ(receiver.ownership(), 0);
        // The value that came in can still be read, but apart from the flag the list acts on.
        EXPECT_EQ(receiver.received_ownership(), 1);
        // The list has taken a reference on the stack object, the only one. Dropping it would
        // bring the count to zero and delete the object, so counting is turned off before the list
        // is cleared.
        receiver.set_refcounting(false);
        receiver.clearList();  // unlinks only
    }
}

// A list is 40 bytes.  The auxiliary value keeps all its bits, so a list
// sends back exactly what it received; ownership and the received
// ownership are kept in fewer bits, a value beyond them as the nearest that
// fits: its sign and whether it is zero stay as they were.
TEST(ContextList, FortyBytesAndFlagsKeepTheirMeaning) {
    // The size must not depend on the element type, since the list holds only links to its
    // elements.
    EXPECT_EQ(sizeof(ItemList), 40u);
    EXPECT_EQ(sizeof(ContextList<Sample>), 40u);

    // Values beyond 16 bits and both ends of the 32-bit range, since a narrower field would lose
    // them.
    for (int32_t aux : {70000, -70000, INT32_MAX, INT32_MIN}) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::to_string(aux) + (fast ? " fast path" : " tagged"));
            ItemList sender;
            sender.set_auxiliary(aux);
            append(sender, new Item("a", 1));
            MemStream out;  // settings 2: the list's own flags
            out.stream.set_list_update_mode(2);
            ASSERT_EQ(fast ? sender.routeFastPath(out.stream) : sender.route(out.stream), 1);

            ItemList receiver;
            MemStream in(out.bytes());
            ASSERT_EQ(fast ? receiver.routeFastPath(in.stream) : receiver.route(in.stream), 1);
            EXPECT_EQ(receiver.auxiliary(), aux);
            MemStream again;
            // The list does not keep the mode it received, so the sending stream must be given the
            // same one for the bytes to match.
            again.stream.set_list_update_mode(2);
            ASSERT_EQ(fast ? receiver.routeFastPath(again.stream) : receiver.route(again.stream), 1);
            EXPECT_EQ(again.bytes(), out.bytes()) << "sent on as it came";
        }
    }

    struct Case {
        int32_t set;
        int32_t kept;
    };
    // The own flag keeps a signed 8-bit range, and larger values stop at its ends: 300 becomes 127
    // and -300 becomes -128. Merely cutting 256 to its low 8 bits would give 0 and turn an owning
    // list into one that leaks.
    const Case owns[] = {{0, 0}, {1, 1}, {2, 2}, {127, 127}, {300, 127}, {256, 127}, {-1, -1}, {-300, -128}};
    for (const Case& c : owns) {
        for (bool by_insert : {false, true}) {
            SCOPED_TRACE(std::to_string(c.set) + (by_insert ? " insert" : " set_ownership"));
            // Taken before "held" is made, which accounts for the one extra item expected after
            // clearing.
            const int before = Item::live;
            Item held("held");  // an unowning list leaves it to its holder
            {
                ItemList list;
                if (by_insert) {
                    EXPECT_EQ(list.insert(QW_ContextListOwnership, Element::allocate_int(c.set)), 1);
                } else {
                    list.set_ownership(c.set);
                }
                EXPECT_EQ(list.ownership(), c.kept);
                std::unique_ptr<Element> own(list.fetch(QW_ContextListOwnership));
                int v = 0;
                ASSERT_TRUE(own && own->to_int(v));
                EXPECT_EQ(v, c.kept);
                MemStream out;
                ASSERT_EQ(list.routeFastPath(out.stream), 1);
                EXPECT_EQ(out.bytes(), Wire().i(1).i(c.kept).i(0).i(0).b) << "the flag sent as kept";
                // Turned off before the append, so that no reference is taken on the stack item.
                list.set_refcounting(false);
                // A flag kept as non-zero gets a heap item that the list must delete; a zero flag
                // gets the stack item that it must leave alone.
                append(list, c.kept ? new Item("owned") : &held);
                list.clearList();
                EXPECT_EQ(Item::live, before + 1) << "a non-zero flag still deletes";
            }
        }
    }

    // The received flag keeps a signed 16-bit range. 70000 becomes 32767, and INT32_MIN becomes
    // -32768, where its low 16 bits alone would read as 0.
    const Case received[] = {{0, 0}, {1, 1}, {32767, 32767}, {70000, 32767}, {-70000, -32768}, {INT32_MIN, -32768}};
    for (const Case& c : received) {
        SCOPED_TRACE(c.set);
        ItemList tagged;
        // Holds only the value, because the field's code is given to decode as an argument.
        MemStream in(Wire().int_elem(c.set).b);
        ASSERT_EQ(tagged.decode(QW_ContextListOwnership, in.stream), 1);
        EXPECT_EQ(tagged.received_ownership(), c.kept);
        EXPECT_EQ(tagged.ownership(), 1) << "never the list's own flag";
        ItemList fast;
        // Auxiliary 1, the ownership under test, mode 2 and no elements.
        MemStream fin(Wire().i(1).i(c.set).i(2).i(0).b);
        ASSERT_EQ(fast.routeFastPath(fin.stream), 1);
        EXPECT_EQ(fast.received_ownership(), c.kept);
    }
}

// The update mode a nested list receives never reaches the list that
// encloses it, in the tagged form and in the fast path.
TEST(ContextList, NestedModeDoesNotLeak) {
    register_test_kinds();
    // Encodes one sample whose nested list holds a single item, with mode 0 written inside it.
    auto sample_wire = [](const char* label, const char* item) {
        Sample s;
        s.label = label;
        append(s.items, new Item(item, 1));
        MemStream out;
        out.stream.set_list_update_mode(0);  // the nested list carries mode 0
        EXPECT_EQ(s.route(out.stream), 1);
        return out.bytes();
    };
    // The outer list carries mode 1 (merge).
    Wire w;
    w.i(QW_CONTEXT).i(5002).int_elem(1).i(5001);
    // s1 comes first, so its nested mode 0 has been read by the time the outer list decides what
    // to do with s2.
    w.str_elem("s1").bytes(sample_wire("s1", "x"));
    w.str_elem("s2").bytes(sample_wire("s2", "y"));
    w.end_marker().i(QW_SPEC_END_OF_RECORD);

    ContextList<Sample> receiver;
    // Already in the receiver under the key s2. Only mode 1 merges the arriving s2 into it and so
    // ends with two elements.
    Sample* s2 = new Sample;
    s2->label = "s2";
    ContextList<Sample>::cursor_t cursor = nullptr;
    receiver.insert_last(s2, cursor);
    MemStream in(w.b);
    in.stream.set_list_update_mode(9);
    ASSERT_EQ(receiver.route(in.stream), 1);
    EXPECT_EQ(receiver.count(), 2) << "s2 was merged, not appended: the outer mode stayed 1";
    // The nested list did follow its own mode 0, and the item arrived in the sample that was
    // already there.
    EXPECT_EQ(names_of(s2->items), std::vector<std::string>{"y=1"});
    EXPECT_EQ(in.stream.list_update_mode(), 9);

    // Fast path: a list read from the fast path leaves the stream's mode as
    // it found it.
    ItemList fast_list;
    // Carries mode 0 while the stream is set to 1, so a mode left behind would show.
    MemStream fast(Wire().i(1).i(1).i(0).i(0).b);
    fast.stream.set_list_update_mode(1);
    ASSERT_EQ(fast_list.routeFastPath(fast.stream), 1);
    EXPECT_EQ(fast.stream.list_update_mode(), 1);
}

TEST(ContextList, HostileFastPathCounts) {
    struct Case {
        const char* what;
        Bytes wire;
        // A failure does not undo what came before it. A count of 2 with one element present fails
        // but leaves that element in the list.
        int kept;  // elements that arrived before the failure
    };
    const Case cases[] = {
        {"negative count", Wire().i(1).i(1).i(2).i(-1).b, 0},
        {"count beyond the input", Wire().i(1).i(1).i(2).i(0x7fffffff).b, 0},
        {"count beyond what arrives", Wire().i(1).i(1).i(2).i(2).str_elem("a").i(TEST_ITEM).text("a").i(1).b, 1},
        {"a key of no known type", Wire().i(1).i(1).i(2).i(1).i(0).i(0).i(0).b, 0},
        {"flags cut short", Wire().i(1).b, 0},
    };
    // Needed for the row whose first element must be built before the input runs out.
    register_test_kinds();
    const int before = Item::live;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ItemList list;
        MemStream in(c.wire);
        EXPECT_EQ(list.routeFastPath(in.stream), 0);
        EXPECT_EQ(list.count(), c.kept);
    }
    // Each list ended with its loop round, so the elements kept after a failure must be freed by
    // now.
    EXPECT_EQ(Item::live, before);

    ItemList list;
    QwStream neither;
    // XDR's third operation, which neither writes nor reads. The list has to refuse it rather than
    // treat it as one of the two.
    neither.xdrs()->x_op = XDR_FREE;
    EXPECT_EQ(list.routeFastPath(neither), 0) << "a stream that neither encodes nor decodes";
}

TEST(ContextList, EncoderStopsAtTheFirstFailure) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "tagged");
        ItemList list;
        Item* bad = new Item("bad");
        // Makes the item's own encoding fail, so the failure comes from inside an element and not
        // from the stream.
        bad->broken = 1;
        append(list, bad);
        append(list, new Item("after"));
        MemStream out;
        // Differs from the 2 that the list sets while it encodes its elements, so a missing
        // restore on the failure path would show.
        out.stream.set_auxiliary_setting(3);
        EXPECT_EQ(fast ? list.routeFastPath(out.stream) : list.encode(out.stream), 0);
        EXPECT_EQ(out.stream.auxiliary_setting(), 3) << "restored after a failure too";
        const Bytes b = out.bytes();
        // Neither the next key nor the end marker may appear. Without the marker a receiver of the
        // tagged form cannot take the broken list for a complete one.
        const Bytes after = Wire().str_elem("after").b;
        EXPECT_EQ(std::search(b.begin(), b.end(), after.begin(), after.end()), b.end());
        const Bytes marker = Wire().end_marker().b;
        EXPECT_EQ(std::search(b.begin(), b.end(), marker.begin(), marker.end()), b.end());
    }
}

// Both ends of a real connection, a list with an element in each form.
TEST(ContextList, TravelsOverAStreamPair) {
    register_test_kinds();
    QwStream* ends[2];
    ASSERT_EQ(QwStream::stream_pair(ends), 0);
    // The pair comes back as raw pointers, so both ends are given owners before anything else can
    // fail.
    std::unique_ptr<QwStream> a(ends[0]), b(ends[1]);

    ItemList sent;
    append(sent, new Item("one", 1));
    append(sent, new Item("two", 2));
    a->encode();
    // Mode 2 is sent along in both forms, and appending to the empty receivers gives the elements
    // in the order sent.
    a->set_list_update_mode(2);
    ASSERT_EQ(sent.route(*a), 1);
    ASSERT_EQ(sent.routeFastPath(*a), 1);
    // Both forms share one record, which must be finished here because the same thread goes on to
    // read the other end.
    ASSERT_EQ(a->endofrecord(1), 1);

    b->decode();
    ItemList tagged, fast;
    // Read in the order they were written, since nothing on the wire says which of the two forms
    // comes next.
    ASSERT_EQ(tagged.route(*b), 1);
    ASSERT_EQ(fast.routeFastPath(*b), 1);
    EXPECT_EQ(names_of(tagged), (std::vector<std::string>{"one=1", "two=2"}));
    EXPECT_EQ(names_of(fast), (std::vector<std::string>{"one=1", "two=2"}));
}
