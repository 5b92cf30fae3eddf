// Helpers of the record tests: in-memory streams, hand-made wire bytes and
// two small record kinds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../../support/MemStream.h"

using Bytes = std::vector<uint8_t>;

using testsupport::MemStream;

// Builds wire bytes by hand.
struct Wire {
    // Public so that a chain of calls can end in .b. Every method appends and returns the same
    // object, which lets a message be written in one expression.
    Bytes b;

    // Appends four bytes, most significant first: -5 becomes FF FF FF FB. The shifts work on the
    // unsigned value, so the sign plays no part.
    Wire& i(int32_t v) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(u >> shift));
        return *this;
    }
    // The high word goes first: 0x123456789 becomes the words 0x00000001 and 0x23456789.
    Wire& l(int64_t v) {
        i(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
        return i(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    }
    // The length excludes the padding: "abc" gives 3, a b c and one zero byte, and an empty text
    // gives a single zero word. Padding is worked out from the size of the whole buffer, so what
    // came before must already fill whole words.
    Wire& text(const std::string& s) {
        i(static_cast<int32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // Adds no length and no padding, so a caller that wants aligned data passes complete words.
    Wire& bytes(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // Elements.
    Wire& int_elem(int32_t v) { return i(QW_INTEGER).i(v); }
    Wire& str_elem(const std::string& s) { return i(QW_STRING).text(s); }
    // The marker is an ordinary string element, so on the wire only its text sets it apart from
    // other strings.
    Wire& end_marker() { return str_elem(".end of context list."); }
};

// Encodes with fill and answers the bytes written.
template <class Fill>
Bytes encoded(Fill fill) {
    // Each call gets a fresh stream. The result of fill is dropped, so a caller that cares whether
    // routing succeeded checks it inside fill.
    MemStream out;
    fill(out.stream);
    return out.bytes();
}

// ---- record kinds of the tests ----

constexpr QW_Type TEST_ITEM = static_cast<QW_Type>(9002);
// Several of these type and specification numbers are repeated in the table of interesting words
// in decode_fuzz_test.cpp; change them there too, or the fuzzer stops steering into these kinds.
constexpr QW_Type TEST_OTHER_ITEM = static_cast<QW_Type>(9003);
constexpr QW_Type TEST_SAMPLE = static_cast<QW_Type>(9001);

// Specification numbers of the test kinds (not the library's).
constexpr QW_Specification SPEC_ITEM_NAME = static_cast<QW_Specification>(9101);
constexpr QW_Specification SPEC_ITEM_VALUE = static_cast<QW_Specification>(9102);
constexpr QW_Specification SPEC_COUNT = static_cast<QW_Specification>(9201);
constexpr QW_Specification SPEC_BIG = static_cast<QW_Specification>(9202);
constexpr QW_Specification SPEC_RATIO = static_cast<QW_Specification>(9203);
constexpr QW_Specification SPEC_LABEL = static_cast<QW_Specification>(9204);
constexpr QW_Specification SPEC_INTS = static_cast<QW_Specification>(9205);
constexpr QW_Specification SPEC_BIGS = static_cast<QW_Specification>(9206);
constexpr QW_Specification SPEC_RATIOS = static_cast<QW_Specification>(9207);
constexpr QW_Specification SPEC_NAMES = static_cast<QW_Specification>(9208);
constexpr QW_Specification SPEC_ITEMS = static_cast<QW_Specification>(9209);

// A list element: a name (its key) and a value.  Counts the live items and
// remembers the labels of its reference changes.
class Item : public FieldRecord<Item> {
public:
    // Every constructor written here adds one and the destructor takes one away. Tests compare the
    // count before and after to find leaked items, so a new constructor must count as well. It is
    // atomic so that items may be made on several threads.
    static inline std::atomic<int> live{0};

    Item() { ++live; }
    explicit Item(const char* n, int32_t v = 0) : name(n), value(v) { ++live; }
    ~Item() override { --live; }

    QW_Type sub_type() const override { return TEST_ITEM; }
    // The table is built on first use and then shared by all items. It ties each specification
    // number to a member, so a new member travels with route only once it is listed here.
    static const FieldTable<Item>& fields() {
        static const FieldTable<Item> table{
            field(SPEC_ITEM_NAME, &Item::name),
            field(SPEC_ITEM_VALUE, &Item::value),
        };
        return table;
    }

    // Makes a new element each time, which the caller must free.
    Element* key() { return Element::allocate_string(name); }
    // The type is checked before the text, so an integer element 1 does not match an item named
    // "1". A null key answers 0.
    int matches(Element* k) {
        string text;
        return k && k->type() == QW_STRING && k->to_string(text) == name ? 1 : 0;
    }
    // A test can set routable to 0 to make an item decline routing.
    int enableRoute() { return routable; }

    // When broken is set, this fails before touching the stream, so no part of the item is written
    // or read.
    int route(QwStream& s) override { return broken ? 0 : Context::route(s); }
    int routeFastPath(QwStream& s) override {
        if (broken) return 0;
        // The same line writes or reads, depending on the stream. Only the name and value travel,
        // without specification numbers, so both ends must keep this order. The cast is unchecked:
        // the stream must really be a NetStream.
        return static_cast<NetStream&>(s).route(name) && xdr_int(s.xdrs(), &value);
    }
    // Only counts the calls and takes no lock, so tests can check that locks and unlocks pair up.
    void contextReadLock() override { ++read_locks; }
    void contextUnLock() override { ++unlocks; }

    int get_ref(const char* label) override {
        // A null label is recorded as "+NULL", because building a std::string from a null pointer
        // is not allowed.
        labels.push_back(std::string("+") + (label ? label : "NULL"));
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        // The release may delete the item: note first.
        labels.push_back(std::string("-") + (label ? label : "NULL"));
        return Context::rel_ref(label);
    }

    string name;
    int32_t value = 0;
    int routable = 1;
    int broken = 0;  // its routing fails
    int read_locks = 0;
    int unlocks = 0;
    // Goes away with the item, so a test that reads the labels after a release must still hold a
    // reference.
    std::vector<std::string> labels;
};

// A record of another kind, for lists that must refuse it.
class OtherItem : public Context {
public:
    QW_Type sub_type() const override { return TEST_OTHER_ITEM; }
};

// A record with a field of every kind, a nested list among them.
class Sample : public FieldRecord<Sample> {
public:
    static inline std::atomic<int> live{0};

    Sample() { ++live; }
    ~Sample() override { --live; }

    QW_Type sub_type() const override { return TEST_SAMPLE; }
    static const FieldTable<Sample>& fields() {
        static const FieldTable<Sample> table{
            field(SPEC_COUNT, &Sample::count),
            field(SPEC_BIG, &Sample::big),
            field(SPEC_RATIO, &Sample::ratio),
            field(SPEC_LABEL, &Sample::label),
            field(SPEC_INTS, &Sample::ints),
            field(SPEC_BIGS, &Sample::bigs),
            field(SPEC_RATIOS, &Sample::ratios),
            field(SPEC_NAMES, &Sample::names),
            record_field<&Sample::items>(SPEC_ITEMS),
        };
        return table;
    }

    Element* key() { return Element::allocate_string(label); }
    int matches(Element* k) {
        string text;
        return k && k->type() == QW_STRING && k->to_string(text) == label ? 1 : 0;
    }
    int enableRoute() { return 1; }

    int32_t count = 0;
    int64_t big = 0;
    double ratio = 0.0;
    string label;
    Vector<int> ints;
    Vector<long long> bigs;
    Vector<double> ratios;
    Vector<string> names;
    // The sample owns these items, so a leaked sample also shows in Item::live.
    ContextList<Item> items;
};

// Registers the test kinds' factories once.
inline void register_test_kinds() {
    // The initializer of a local static runs once, even with several threads calling, so tests may
    // call this again although the header already does.
    static const bool done = [] {
        // Each factory returns a new object, which whoever asked for the record then owns.
        Context::register_factory(TEST_ITEM, []() -> Context* { return new Item; });
        Context::register_factory(TEST_OTHER_ITEM, []() -> Context* { return new OtherItem; });
        Context::register_factory(TEST_SAMPLE, []() -> Context* { return new Sample; });
        return true;
    }();
    (void)done;
}

// Every test program that includes this header has the kinds registered.
inline const bool test_kinds_registered = (register_test_kinds(), true);

// A fully filled sample.
inline void fill_sample(Sample& s) {
    // Expects a fresh sample: the vectors and the list are appended to, so a second call would
    // leave four ints instead of two. The values cover negative numbers, both int64 limits and an
    // empty string between two others.
    s.count = -7;
    s.big = INT64_C(0x123456789abcdef0);
    s.ratio = 2.5;
    // 34 characters, so on the wire it takes two bytes of padding.
    s.label = "sample-with-a-label-longer-than-23";
    s.ints.insert(1);
    s.ints.insert(-2);
    s.bigs.insert(INT64_MIN);
    s.bigs.insert(INT64_MAX);
    s.ratios.insert(0.125);
    s.names.insert(string("a"));
    s.names.insert(string(""));
    s.names.insert(string("c"));
    UiList<Item>::cursor_t cursor = nullptr;
    // The list takes ownership of the new items; they must not be deleted separately.
    s.items.insert_last(new Item("first", 1), cursor);
    s.items.insert_last(new Item("second", 2), cursor);
}

// The names and values of a list, in order.
template <class T>
std::vector<std::string> names_of(ContextList<T>& list) {
    std::vector<std::string> out;
    // A null cursor starts at the front, and next answers null after the last element. An item
    // named first with value 1 comes out as "first=1".
    typename UiList<T>::cursor_t cursor = nullptr;
    while (T* e = list.list().next(cursor)) out.push_back(std::string(e->name.chars()) + "=" + std::to_string(e->value));
    return out;
}
