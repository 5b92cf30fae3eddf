/*
 * Checks how a list of machine and status pairs is written to and read from two wire forms, a
 * tagged one through route and a bare one through routeFastPath. The usual path is append into a
 * sending list, encode to bytes with tagged or fast, decode into a second list, then compare that
 * list as text or through statusOf. The stream carries the merge marker, which decides how
 * arriving entries join those the receiver already holds. Indexed machines outlive the test that
 * made them, so the tests use different machine names and compare reference counts with a value
 * taken beforehand. The last test covers equality and search in SimpleVector.
 */
#include "model/MachineStatusList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/LogCapture.h"
#include "machine_test_util.h"
#include "thread/Thread.h"
#include "util/SimpleVector.h"
#include "../../support/PeerScope.h"

using namespace machine_test;

namespace {

using qwtest::PeerScope;

// A machine of the process's index (the index keeps it for good); the
// caller's reference is given back at once.
QwMachine* indexed(const char* name) {
    Machine* m = Machine::get_machine(name);
    m->rel_ref("test");
    return dynamic_cast<QwMachine*>(m);
}

// The CPU time and the message are derived from the state, so a decoded record can be checked
// against the state alone: state 11 gives jobUtime 1011 and the message "state 11". The tests hand
// the new record to append and do not delete it themselves.
Status* status(const char* machine, int32_t state, int32_t exit_status = 0) {
    Status* s = new Status(machine);
    s->state = state;
    s->exitStatus = exit_status;
    s->jobUtime = 1000 + state;
    s->setMessage(string::format("state %d", state), 2);
    return s;
}

// The cursor is only an out-parameter that insert_last requires. Entries end up in call order,
// which the comparisons with entries() depend on.
void append(MachineStatusList& list, Machine* m, Status* s) {
    MachineStatusList::cursor_t c = nullptr;
    list.insert_last(m, s, c);
}

// The list's entries as "machine:state" texts, in list order.
std::vector<std::string> entries(MachineStatusList& list) {
    std::vector<std::string> out;
    // A null cursor starts the walk at the head; next moves it on and ends the loop with null
    // after the last entry.
    MachineStatusList::cursor_t c = nullptr;
    while (auto* a = list.list().next(c))
        out.push_back(std::string(a->object->name().chars()) + ":" + std::to_string(a->attribute->state));
    return out;
}

Bytes tagged(MachineStatusList& list, int merge) {
    MemStream out;
    // The marker is a property of the stream, not of the list, so it has to be set before route
    // writes it out as item 2002.
    out.stream.set_list_update_mode(merge);
    EXPECT_EQ(list.route(out.stream), 1);
    return out.memory.bytes();
}

Bytes fast(MachineStatusList& list, int merge) {
    MemStream out;
    out.stream.set_list_update_mode(merge);
    EXPECT_EQ(list.routeFastPath(out.stream), 1);
    return out.memory.bytes();
}

// Hands back the route result unchecked, 1 for success and 0 for failure, because several tests
// expect decoding to fail.
int decode_tagged(const Bytes& b, MachineStatusList& into) {
    MemStream in(b);
    return into.route(in.stream);
}

int decode_fast(const Bytes& b, MachineStatusList& into) {
    MemStream in(b);
    return into.routeFastPath(in.stream);
}

// A machine that is never sent.
class HiddenMachine : public QwMachine {
public:
    // Answering 0 makes the encoder skip the entry that holds this machine, in both wire forms.
    int enableRoute() override { return 0; }
};

}  // namespace

TEST(MachineStatusList, EmptyListWireFormsAreExact) {
    MachineStatusList empty;
    // Tagged: record type, 2003 locate flag, 2002 merge marker, 2001, the
    // end string, the end of the record.
    Wire t;
    // The locate flag is 1 here because that is what a list sends when set_locate was not called.
    // The merge marker is the 1 passed to tagged.
    t.i(QW_CONTEXT).i(2003).int_elem(1).i(2002).int_elem(1).i(2001).str_elem(".end of attributed list.").i(0);
    EXPECT_EQ(tagged(empty, 1), t.b);
    // Fast path: locate flag, merge marker, count.
    Wire f;
    f.i(1).i(0).i(0);
    EXPECT_EQ(fast(empty, 0), f.b);

    // A received empty list with marker 0 empties the receiver; with 1 it
    // leaves the receiver's entries.
    QwMachine* a = indexed("msl-empty-a.example");
    for (int merge : {0, 1}) {
        for (bool use_fast : {false, true}) {
            MachineStatusList receiver;
            // One entry beforehand makes the two outcomes distinct: marker 0 leaves a count of 0,
            // marker 1 leaves 1.
            append(receiver, a, status("msl-empty-a.example", 4));
            Bytes b = use_fast ? fast(empty, merge) : tagged(empty, merge);
            ASSERT_EQ(use_fast ? decode_fast(b, receiver) : decode_tagged(b, receiver), 1);
            EXPECT_EQ(receiver.count(), merge == 0 ? 0 : 1) << merge << use_fast;
        }
    }
}

TEST(MachineStatusList, EntriesRoundTripOntoTheIndexedMachines) {
    QwMachine* a = indexed("msl-rt-a.example");
    QwMachine* b = indexed("msl-rt-b.example");
    // Held by the test: a machine that is not in the index.
    HiddenMachine& hidden = *new HiddenMachine;
    // This reference keeps the record alive until the rel_ref at the end of the test, whatever the
    // lists take and give back in between.
    hidden.get_ref("test");
    hidden.init("msl-rt-hidden.example");
    // Taken before any list holds the machine; the count must rise by one with the append and
    // return to this value after removeAll.
    const int refs_a = a->display_ref();

    MachineStatusList sent;
    append(sent, a, status("msl-rt-a.example", 4));
    append(sent, &hidden, status("msl-rt-hidden.example", 11));
    append(sent, b, status("msl-rt-b.example", 11, 3 << 8));
    EXPECT_EQ(a->display_ref(), refs_a + 1);

    for (bool use_fast : {false, true}) {
        MachineStatusList got;
        Bytes wire = use_fast ? fast(sent, 0) : tagged(sent, 0);
        ASSERT_EQ(use_fast ? decode_fast(wire, got) : decode_tagged(wire, got), 1) << use_fast;
        ASSERT_EQ(got.count(), 2) << "the machine that may not be routed is left out";
        EXPECT_NE(got.statusOf(*a), nullptr);
        EXPECT_NE(got.statusOf(*b), nullptr);
        EXPECT_EQ(got.statusOf(hidden), nullptr);
        if (!use_fast) {
            // The tagged form carries the status records whole.
            EXPECT_EQ(entries(got), (std::vector<std::string>{"msl-rt-a.example:4", "msl-rt-b.example:11"}));
            Status* sb = got.statusOf(*b);
            // An exit status of 3 << 8, which is 768, must arrive unshifted, and jobUtime is 1000
            // + 11.
            EXPECT_EQ(sb->exitStatus, 3 << 8);
            EXPECT_EQ(sb->jobUtime, 1011);
            ASSERT_EQ(sb->messages.size(), 1);
            EXPECT_STREQ(sb->messages[0].chars(), "state 11");
        }
    }
    // Emptying the list gives back its references, so a is at its starting count and hidden is
    // left with the test's reference alone.
    sent.removeAll();
    EXPECT_EQ(a->display_ref(), refs_a);
    hidden.rel_ref("test");
}

TEST(MachineStatusList, ADaemonsOwnMachineRecordTravelsByItsName) {
    // A machine record of another kind than QwMachine (a daemon's own).
    Machine* own = new Machine;
    own->get_ref("test");
    own->init("msl-own-kind.example");
    Bytes wire;
    {
        // The inner block destroys the sending list, and with it the list's hold on the record,
        // before the test releases its own reference. Decoding then has only the bytes to work
        // from.
        MachineStatusList sent;
        append(sent, own, status("msl-own-kind.example", 4));
        wire = tagged(sent, 0);
    }
    own->rel_ref("test");
    MachineStatusList got;
    // With locate 0 the receiver may create a machine that the index does not know.
    got.set_locate(0);
    ASSERT_EQ(decode_tagged(wire, got), 1);
    EXPECT_EQ(entries(got), (std::vector<std::string>{"msl-own-kind.example:4"}));
    // The receiver builds a QwMachine although the sender's record was a plain Machine; only the
    // name and the status came across.
    EXPECT_NE(dynamic_cast<QwMachine*>(got.list().get_head()->elem->object), nullptr);
}

TEST(MachineStatusList, MergeMarkerUpdatesInPlaceOrReplaces) {
    QwMachine* a = indexed("msl-merge-a.example");
    QwMachine* b = indexed("msl-merge-b.example");
    QwMachine* c = indexed("msl-merge-c.example");
    MachineStatusList sent;
    append(sent, a, status("msl-merge-a.example", 11));
    append(sent, b, status("msl-merge-b.example", 4));

    // The receiver starts with a:5, c:2 and is sent a:11, b:4. Marker 1 changes a where it stands,
    // keeps c and adds b at the end; marker 0 drops a:5 and c:2 first.
    struct Case {
        int merge;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {1, {"msl-merge-a.example:11", "msl-merge-c.example:2", "msl-merge-b.example:4"}},
        {0, {"msl-merge-a.example:11", "msl-merge-b.example:4"}},
        // Any other marker appends: a second entry for a.
        {2, {"msl-merge-a.example:5", "msl-merge-c.example:2", "msl-merge-a.example:11", "msl-merge-b.example:4"}},
    };
    for (const Case& k : cases) {
        MachineStatusList receiver;
        append(receiver, a, status("msl-merge-a.example", 5));
        append(receiver, c, status("msl-merge-c.example", 2));
        // Kept to compare addresses, and only for marker 1. With marker 0 the receiver is emptied,
        // so this pointer must not be dereferenced after the decode.
        Status* held_a = receiver.statusOf(*a);
        MemStream out;
        out.stream.set_list_update_mode(k.merge);
        ASSERT_EQ(sent.route(out.stream), 1);
        MemStream in(out.memory.bytes());
        // 7 differs from the markers sent (0, 1 and 2), so reading 7 afterwards shows that the
        // stream's own mode was put back.
        in.stream.set_list_update_mode(7);
        ASSERT_EQ(receiver.route(in.stream), 1);
        EXPECT_EQ(in.stream.list_update_mode(), 7) << "the received marker ends with the list";
        EXPECT_EQ(entries(receiver), k.expect) << k.merge;
        if (k.merge == 1) {
            EXPECT_EQ(receiver.statusOf(*a), held_a) << "updated in place";
        }
    }
}

TEST(MachineStatusList, UnknownMachinesFailUnlessTheReceiverMayMakeThem) {
    // A sender's own machine record that is not in the index.
    QwMachine* stranger = new QwMachine;
    stranger->get_ref("test");
    stranger->init("msl-not-in-the-index.example");
    Bytes tagged_wire, fast_wire;
    {
        MachineStatusList sent;
        // Puts a locate flag of 0 on the wire. The first receiver below keeps its default of 1 and
        // still refuses, which shows that the arriving flag does not grant permission.
        sent.set_locate(0);
        append(sent, stranger, status("msl-not-in-the-index.example", 4));
        tagged_wire = tagged(sent, 0);
        fast_wire = fast(sent, 0);
    }
    stranger->rel_ref("test");

    // The receiver's own flag decides, not the one that arrives.
    MachineStatusList locating;
    EXPECT_EQ(decode_tagged(tagged_wire, locating), 0);
    // The arriving flag is recorded even though the decode fails, so it is read before the entry
    // that is refused.
    EXPECT_EQ(locating.received_locate(), 0);
    EXPECT_EQ(decode_fast(fast_wire, locating), 0);
    EXPECT_EQ(locating.count(), 0);
    EXPECT_EQ(Machine::find_machine("msl-not-in-the-index.example"), nullptr);

    // A list of its own machines reads the entry and enters nothing.
    {
        MachineStatusList scratch;
        // A private list gets a machine object for the entry while the index stays unaware of the
        // name, as the lookup after it confirms.
        scratch.set_locate(MachineStatusList::LOCATE_PRIVATE);
        ASSERT_EQ(decode_tagged(tagged_wire, scratch), 1);
        EXPECT_EQ(entries(scratch), (std::vector<std::string>{"msl-not-in-the-index.example:4"}));
        EXPECT_EQ(Machine::find_machine("msl-not-in-the-index.example"), nullptr);
    }

    MachineStatusList making;
    // This step has to come after the refusals: the machine it makes goes into the index, where a
    // locating receiver would then find it.
    making.set_locate(0);
    ASSERT_EQ(decode_tagged(tagged_wire, making), 1);
    ASSERT_EQ(making.count(), 1);
    Machine* made = Machine::find_machine("msl-not-in-the-index.example");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(making.list().get_head()->elem->object, made);
    // Pairs with the find_machine call above, which handed out a reference.
    made->rel_ref("test");
}

TEST(MachineStatusList, AnOldPeerGetsAndSendsNoLocateFlag) {
    QwMachine* a = indexed("msl-old-a.example");
    Machine* old_peer = Machine::get_machine("msl-old-peer.example");
    old_peer->setLastKnownVersion(99);
    MachineStatusList empty;
    Bytes t, f;
    {
        // For the length of the block old_peer is the peer at the other end, and its last known
        // version selects the wire layout.
        PeerScope scope(old_peer);
        t = tagged(empty, 1);
        f = fast(empty, 1);
    }
    EXPECT_EQ(t, Wire().i(QW_CONTEXT).i(2002).int_elem(1).i(2001).str_elem(".end of attributed list.").i(0).b);
    EXPECT_EQ(f, Wire().i(1).i(0).b);

    // From the old peer the fast path's first word is the merge marker.
    MachineStatusList receiver;
    append(receiver, a, status("msl-old-a.example", 4));
    {
        PeerScope scope(old_peer);
        // Read the old way, the two words are merge marker 0 and count 0, so the receiver is
        // emptied. Read the new way, the count would be missing and the decode would fail.
        ASSERT_EQ(decode_fast(Wire().i(0).i(0).b, receiver), 1);
    }
    EXPECT_EQ(receiver.count(), 0);
    old_peer->setLastKnownVersion(200);
    {
        PeerScope scope(old_peer);
        // The 12 extra bytes are three words: the number 2003, the integer type word and the
        // flag's value.
        EXPECT_EQ(tagged(empty, 1).size(), t.size() + 12) << "a newer peer gets the locate flag";
    }
    old_peer->rel_ref("test");
}

TEST(MachineStatusList, TruncatedInputFailsAtEveryCut) {
    QwMachine* a = indexed("msl-cut-a.example");
    QwMachine* b = indexed("msl-cut-b.example");
    MachineStatusList sent;
    append(sent, a, status("msl-cut-a.example", 4));
    append(sent, b, status("msl-cut-b.example", 11));
    // Taken after the appends, so it already includes the reference held by sent.
    const int refs_a = a->display_ref();
    for (bool use_fast : {false, true}) {
        const Bytes whole = use_fast ? fast(sent, 0) : tagged(sent, 0);
        // Cuts fall on 4-byte word boundaries, from no input at all up to one word short of the
        // whole.
        for (std::size_t cut = 0; cut < whole.size(); cut += 4) {
            MachineStatusList got;
            Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
            EXPECT_EQ(use_fast ? decode_fast(part, got) : decode_tagged(part, got), 0) << use_fast << " cut " << cut;
        }
        // Every list made here is gone with its references.
        EXPECT_EQ(a->display_ref(), refs_a);
    }
    // A tagged sequence without its end string is not complete.
    Bytes no_end = Wire().i(QW_CONTEXT).i(2002).int_elem(0).i(2001).i(0).b;
    MachineStatusList got;
    EXPECT_EQ(decode_tagged(no_end, got), 0);
}

TEST(MachineStatusList, FindWrapsAndForeignCursorsAreRefused) {
    QwMachine* a = indexed("msl-find-a.example");
    QwMachine* b = indexed("msl-find-b.example");
    QwMachine* c = indexed("msl-find-c.example");
    MachineStatusSet set;
    MachineStatusSet::cursor_t cur = nullptr;
    EXPECT_EQ(set.find(*a, cur), 0);
    append(set, a, status("msl-find-a.example", 1));
    append(set, b, status("msl-find-b.example", 2));
    append(set, c, status("msl-find-c.example", 3));

    // The search starts at the tail while a sits at the head, so it can succeed only by wrapping
    // around.
    MachineStatusSet::cursor_t past_a = set.list().get_tail();
    ASSERT_EQ(set.find(*a, past_a), 1);
    EXPECT_EQ(past_a, set.list().get_head());
    QwMachine* absent = indexed("msl-find-absent.example");
    MachineStatusSet::cursor_t start = set.list().get_head()->next;
    // A search for a missing machine from the middle of the list must stop after one round instead
    // of circling.
    EXPECT_EQ(set.find(*absent, start), 0);

    MachineStatusSet other;
    append(other, a, status("msl-find-a.example", 1));
    MachineStatusSet::cursor_t foreign = other.list().get_head();
    MachineStatusSet::cursor_t none = nullptr;
    // The foreign cursor points at an entry for the same machine a, yet it is refused because it
    // belongs to another list. A null cursor is accepted.
    EXPECT_EQ(set.verify_cursor(foreign), 0);
    EXPECT_EQ(set.verify_cursor(none), 1);
    EXPECT_EQ(set.verify_cursor(past_a), 1);
}

TEST(MachineStatusList, FieldsByNumber) {
    MachineStatusList list;
    list.set_locate(0);
    // The caller owns the fetched element, hence the unique_ptr.
    std::unique_ptr<Element> flag(list.fetch(QW_AttributedListLocate));
    int value = -1;
    ASSERT_TRUE(flag && flag->to_int(value));
    EXPECT_EQ(value, 0);
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(list.fetch(QW_AttributedListMerge), nullptr);
        EXPECT_TRUE(log.contains("does not recognize specification AttributedListMerge(2002)")) << log.text();
        EXPECT_TRUE(log.contains("2539-568")) << log.text();
    }
    EXPECT_EQ(list.insert(QW_AttributedListLocate, Element::allocate_int(1)), 1);
    // Inserting the flag changes only the received value; the list's own setting stays at the 0
    // given above.
    EXPECT_EQ(list.received_locate(), 1);
    EXPECT_EQ(list.locate(), 0);
    EXPECT_EQ(list.insert(QW_AttributedListMerge, Element::allocate_int(1)), 1);
}

TEST(SimpleVectorOfInt, EqualityAndFind) {
    auto vec = [](std::initializer_list<int> values) {
        SimpleVector<int> v(0, 5);
        for (int x : values) v.insert(x);
        return v;
    };
    struct Case {
        std::initializer_list<int> a, b;
        int equal;
    };
    // Order and length both count: a permutation is unequal, and so is a prefix.
    const Case cases[] = {{{}, {}, 1}, {{1, 2, 3}, {1, 2, 3}, 1}, {{1, 2, 3}, {1, 3, 2}, 0}, {{1, 2}, {1, 2, 3}, 0}};
    for (const Case& k : cases) {
        SimpleVector<int> a = vec(k.a), b = vec(k.b);
        EXPECT_EQ(a == b, k.equal);
        EXPECT_EQ(b == a, k.equal);
    }
    SimpleVector<int> windows = vec({4, 9, 16});
    EXPECT_EQ(windows.find(9), 1);
    EXPECT_EQ(windows.find(5), 0);
    // A compare function answers 0 for a match: here "same parity as".
    auto same_parity = [](const int& x, const int& y) { return (x - y) % 2 == 0 ? 0 : 1; };
    // 4 - 2 is even, so the first element matches. The answer 1 means found and is not a position,
    // since 4 sits at index 0.
    EXPECT_EQ(windows.find(2, same_parity), 1);
    EXPECT_EQ(vec({3, 5}).find(2, same_parity), 0);
}
