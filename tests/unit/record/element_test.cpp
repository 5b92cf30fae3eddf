/*
 * Checks how elements convert, copy, own their vectors and travel over a stream. The round-trip
 * cases spell out the expected bytes with Wire, compare them with what the element writes, decode
 * them through Element::route_decode and encode the result again, so both directions are held to
 * one format. A decoded element belongs to the caller only after success, and is then freed
 * through unique_ptr or deallocate. An array made from a caller's vector only views it, so that
 * vector has to outlive the element.
 */
#include "record/Element.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "record_test_util.h"

namespace {

// The characters are copied into the returned std::string before the local string is destroyed.
// The element stays with the caller.
std::string text_of(Element* e) {
    string out;
    return e->to_string(out).chars();
}

// An element that replaces only what it must.
class Bare : public Element {
public:
    // Static, so it can still be read after the object is gone. The test resets it just before the
    // release it wants to count.
    static inline int destroyed = 0;
    ~Bare() override { ++destroyed; }
    // A code without a name, which is what makes type_name answer UNKNOWN.
    QW_Type type() const override { return static_cast<QW_Type>(77); }
    int route(QwStream&) override { return 1; }
    void clear() override {}
};

// Gives the eight bytes of a double's bit pattern, high word first: 2.5 has the bits
// 0x4004000000000000 and so begins 40 04. memcpy reads the bits without breaking the aliasing
// rules.
Bytes double_units(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return Wire().l(static_cast<int64_t>(u)).b;
}

}  // namespace

TEST(Element, DefaultsOfTheBase) {
    Bare* e = new Bare;
    EXPECT_EQ(e->sub_type(), e->type());
    EXPECT_STREQ(e->type_name(), "UNKNOWN");

    string s("left alone");
    EXPECT_STREQ(e->to_string(s).chars(), "") << "to_string gives the empty text";
    // Nonzero starting values, so that a refused conversion which still wrote a zero would be
    // noticed below.
    int i = 42;
    long long ll = 43;
    double d = 4.5;
    Vector<int> v;
    ELEM* elem = nullptr;
    EXPECT_EQ(e->to_int(i), 0);
    EXPECT_EQ(e->to_int64(ll), 0);
    EXPECT_EQ(e->to_float(d), 0);
    EXPECT_EQ(e->to_vector(v), 0);
    EXPECT_EQ(e->to_ELEM(elem), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(ll, 43);
    EXPECT_EQ(d, 4.5);

    // Null is the base's answer for an operation it does not support, so callers of these
    // operators must check before using the result.
    EXPECT_EQ(e->arithmetic(e, static_cast<Operator>(0)), nullptr);
    EXPECT_EQ(e->logical(e, static_cast<Operator>(0)), nullptr);
    EXPECT_EQ(e->unary_plus(), nullptr);
    EXPECT_EQ(e->unary_minus(), nullptr);
    EXPECT_EQ(e->unary_not(), nullptr);
    Vector<Context*> contexts;
    EXPECT_EQ(e->eval(contexts), nullptr);
    // As the base hands back the same object, a caller that frees both the original and its copy
    // would free it twice. Kinds that hold values must override this.
    EXPECT_EQ(e->copy(), e) << "the base makes no copy";

    // Reset first so the count covers only this release. The pointer e must not be used after
    // deallocate.
    Bare::destroyed = 0;
    e->deallocate();
    EXPECT_EQ(Bare::destroyed, 1) << "deallocate frees a plain value";
}

TEST(Element, TypeNames) {
    EXPECT_STREQ(type_to_string(QW_INTEGER), "INTEGER");
    EXPECT_STREQ(type_to_string(QW_STRING), "STRING");
    EXPECT_STREQ(type_to_string(QW_CONTEXT), "CONTEXT");
    // A code outside the table, even a negative one, gives a printable text and never a null
    // pointer.
    EXPECT_STREQ(type_to_string(static_cast<QW_Type>(-3)), "UNKNOWN");
    std::unique_ptr<Element> s(Element::allocate_string("x"));
    EXPECT_STREQ(s->type_name(), "STRING");
}

TEST(Element, Conversions) {
    // One row per kind. Where a to_ flag is false the value beside it is ignored, and the loop
    // expects the output variable to be untouched.
    struct Case {
        const char* what;
        // A function instead of a ready element, so each element is made in its own turn and owned
        // by the loop's unique_ptr.
        std::function<Element*()> make;
        const char* text;
        bool to_int;
        int int_value;
        bool to_int64;
        long long int64_value;
        bool to_float;
        double float_value;
    };
    // Conversions widen but never lose anything. An int64 becomes an int only if it fits, so 70000
    // passes and 1099511627776 is refused; 2.5 does not become an integer, and the string "17" is
    // not parsed as a number.
    const Case cases[] = {
        {"int", [] { return Element::allocate_int(-12); }, "-12", true, -12, true, -12, true, -12.0},
        {"int64 in range", [] { return Element::allocate_int64(70000); }, "70000", true, 70000, true, 70000,
         true, 70000.0},
        {"int64 past 32 bits", [] { return Element::allocate_int64(INT64_C(1) << 40); }, "1099511627776",
         false, 0, true, INT64_C(1) << 40, true, 1099511627776.0},
        {"float", [] { return Element::allocate_float(2.5); }, "2.5", false, 0, false, 0, true, 2.5},
        {"string", [] { return Element::allocate_string("17"); }, "17", false, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Element> e(c.make());
        EXPECT_EQ(text_of(e.get()), c.text);
        // 99 is no expected value of any row, so finding it afterwards proves that a refused
        // conversion wrote nothing.
        int i = 99;
        long long ll = 99;
        double d = 99;
        EXPECT_EQ(e->to_int(i), c.to_int ? 1 : 0);
        EXPECT_EQ(i, c.to_int ? c.int_value : 99);
        EXPECT_EQ(e->to_int64(ll), c.to_int64 ? 1 : 0);
        EXPECT_EQ(ll, c.to_int64 ? c.int64_value : 99);
        EXPECT_EQ(e->to_float(d), c.to_float ? 1 : 0);
        EXPECT_EQ(d, c.to_float ? c.float_value : 99);

        std::unique_ptr<Element> twin(e->copy());
        ASSERT_NE(twin.get(), e.get()) << "values copy themselves";
        EXPECT_EQ(text_of(twin.get()), c.text);
    }
}

// Every plain kind travels as its type code and its value, and comes back
// whole through route_decode.
TEST(Element, EveryKindRoundTrips) {
    // These vectors are declared outside the cases because the array elements view them and the
    // lambdas capture them by reference.
    Vector<int> ints;
    ints.insert(3);
    ints.insert(-4);
    Vector<long long> bigs;
    bigs.insert(INT64_MIN);
    Vector<double> reals;
    reals.insert(0.5);
    Vector<string> texts;
    texts.insert(string("ab"));
    texts.insert(string(""));
    Vector<string> none;

    // Forty characters fill whole words and need no padding, while "abc" needs one zero byte, so
    // both sides of the padding rule are covered.
    const std::string long_text(40, 'q');
    struct Case {
        const char* what;
        std::function<Element*()> make;
        Bytes wire;
    };
    // A string is its code, its length and its padded text: "abc" is 55, 3, then a b c and a zero
    // byte. An array begins with its own code, the code of its element type and the count, so {3,
    // -4} starts 14, 29, 2. The numbers are written out on purpose: a changed constant in the
    // library must fail here, because a peer would no longer understand it.
    const Case cases[] = {
        {"int", [] { return Element::allocate_int(-5); }, Wire().i(29).i(-5).b},
        {"int64", [] { return Element::allocate_int64(INT64_C(0x123456789)); }, Wire().i(28).l(0x123456789).b},
        {"float", [] { return Element::allocate_float(2.5); }, Wire().i(27).bytes(double_units(2.5)).b},
        {"empty string", [] { return Element::allocate_string(""); }, Wire().i(55).i(0).b},
        {"short string", [] { return Element::allocate_string("abc"); }, Wire().i(55).text("abc").b},
        {"long string", [&] { return Element::allocate_string(long_text.c_str()); },
         Wire().i(55).text(long_text).b},
        {"int array", [&] { return Element::allocate_array(QW_INTEGER, &ints); },
         Wire().i(14).i(29).i(2).i(5).i(3).i(-4).b},
        {"int64 array", [&] { return Element::allocate_array(QW_INT64, &bigs); },
         Wire().i(14).i(28).i(1).i(5).l(INT64_MIN).b},
        {"float array", [&] { return Element::allocate_array(QW_FLOAT, &reals); },
         Wire().i(14).i(27).i(1).i(5).bytes(double_units(0.5)).b},
        {"string array", [&] { return Element::allocate_array(QW_STRING, &texts); },
         Wire().i(14).i(55).i(2).i(5).text("ab").i(0).b},
        {"empty array", [&] { return Element::allocate_array(QW_STRING, &none); },
         Wire().i(14).i(55).i(0).i(5).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Element> original(c.make());
        ASSERT_TRUE(original);
        Bytes wire = encoded([&](QwStream& s) { EXPECT_EQ(original->route(s), 1); });
        EXPECT_EQ(wire, c.wire);

        MemStream in(wire);
        Element* back = nullptr;
        ASSERT_EQ(Element::route_decode(in.stream, back), 1);
        std::unique_ptr<Element> owned(back);
        EXPECT_EQ(back->type(), original->type());
        // Nothing may be left over, padding included, or the next value on the same stream would
        // start at the wrong place.
        EXPECT_EQ(in.remaining(), 0u);
        // Comparing bytes checks the whole value without a separate comparison for each kind.
        EXPECT_EQ(encoded([&](QwStream& s) { EXPECT_EQ(back->route(s), 1); }), wire)
            << "the decoded element encodes the same bytes";
    }
}

// A decoded array has no caller's vector to view, so it has to own the one it filled, and
// owns_vector tells the two cases apart.
TEST(Element, DecodedArrayOwnsItsVector) {
    Vector<string> texts;
    texts.insert(string("x"));
    std::unique_ptr<Element> sent(Element::allocate_array(QW_STRING, &texts));
    MemStream in(encoded([&](QwStream& s) { sent->route(s); }));
    Element* back = nullptr;
    ASSERT_EQ(Element::route_decode(in.stream, back), 1);
    ArrayElement* array = dynamic_cast<ArrayElement*>(back);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->element_type(), QW_STRING);
    EXPECT_EQ(array->owns_vector(), 1);
    Vector<string> copy;
    EXPECT_EQ(back->to_vector(copy), 1);
    ASSERT_EQ(copy.size(), 1);
    EXPECT_STREQ(copy[0].chars(), "x");
    Vector<int> wrong;
    EXPECT_EQ(back->to_vector(wrong), 0) << "a vector of another type is not filled";
    back->deallocate();  // frees the vector too (the leak checker watches)
}

// The vector arrives without its element type being known, so a mismatch with the requested type
// must give null instead of a misread vector. A null vector is refused as well.
TEST(Element, ArrayAllocationChecksTheVectorType) {
    Vector<int> ints;
    EXPECT_EQ(Element::allocate_array(QW_STRING, &ints), nullptr);
    EXPECT_EQ(Element::allocate_array(QW_CONTEXT, &ints), nullptr);
    EXPECT_EQ(Element::allocate_array(QW_INTEGER, nullptr), nullptr);

    ints.insert(8);
    std::unique_ptr<Element> view(Element::allocate_array(QW_INTEGER, &ints));
    // The copy has to be taken before the change below. The caller's value goes from 8 to 9, and
    // the twin must still show 8.
    std::unique_ptr<Element> twin(view->copy());
    ints[0] = 9;
    Vector<int> seen;
    ASSERT_EQ(twin->to_vector(seen), 1);
    EXPECT_EQ(seen[0], 8) << "a copy has a vector of its own";
    // Released while ints is still in scope, so the next line can see that its contents survived.
    view.reset();
    EXPECT_EQ(ints.size(), 1) << "a view leaves the caller's vector alone";
}

// Hostile bytes: every one fails cleanly, leaves nothing allocated and the
// element pointer null.
TEST(Element, MalformedInputFails) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Most rows promise more than they hold: "string cut short" announces 8 bytes and brings 4. In
    // "array of strings cut short" the first string is already decoded when the second is missing,
    // so the failure path has something to free.
    const Case cases[] = {
        {"no input", {}},
        {"half a type code", {0, 0}},
        {"unknown type code", Wire().i(12345).i(1).b},
        {"integer without its value", Wire().i(29).b},
        {"int64 cut short", Wire().i(28).i(1).b},
        {"string longer than the input", Wire().i(55).i(0x7fffffff).b},
        {"string past the stream's limit", Wire().i(55).i(0x01000001).b},
        {"string cut short", Wire().i(55).i(8).i(0x41414141).b},
        {"string with a zero byte", Wire().i(55).i(3).bytes({'a', 0, 'b', 0}).b},
        {"array with a negative count", Wire().i(14).i(29).i(-1).i(5).b},
        {"array counting more than the input", Wire().i(14).i(29).i(0x7fffffff).i(5).b},
        {"array with a record element type", Wire().i(14).i(17).i(0).i(5).b},
        {"array of strings cut short", Wire().i(14).i(55).i(2).i(5).text("ok").b},
        {"record kind without a factory", Wire().i(4242).i(0).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStream in(c.wire);
        // Null on entry asks route_decode to make the element itself; it must still be null after
        // a failure, so a caller has nothing to clean up.
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(in.stream, e), 0);
        EXPECT_EQ(e, nullptr);
    }
}

TEST(Element, DecodingIntoAGivenElementChecksTheCode) {
    IntegerElement target(5);
    Element* e = &target;
    // A string element arrives for an integer target. The type code is compared before the value
    // is stored, so the target keeps its 5.
    MemStream in(Wire().str_elem("7").b);
    EXPECT_EQ(Element::route_decode(in.stream, e), 0);
    EXPECT_EQ(target.value(), 5);

    MemStream good(Wire().int_elem(7).b);
    EXPECT_EQ(Element::route_decode(good.stream, e), 1);
    EXPECT_EQ(target.value(), 7);
    EXPECT_EQ(e, &target) << "the given element is filled, not replaced";
}

TEST(Element, ArraysOfElementsAndRecords) {
    register_test_kinds();

    Vector<Element*> values;
    values.insert(Element::allocate_int(1));
    values.insert(Element::allocate_string("two"));
    Bytes wire = encoded([&](QwStream& s) { EXPECT_EQ(values.route(s), 1); });
    // The count is followed by 5 and then by whole elements, each with a type code of its own,
    // which is how one vector can mix kinds: 2, 5, 29, 1, 55, 3, then "two" and a zero byte.
    EXPECT_EQ(wire, Wire().i(2).i(5).int_elem(1).str_elem("two").b);
    {
        MemStream in(wire);
        Vector<Element*> back;
        ASSERT_EQ(back.route(in.stream), 1);
        ASSERT_EQ(back.size(), 2);
        EXPECT_EQ(text_of(back[0]), "1");
        EXPECT_EQ(text_of(back[1]), "two");
        for (int i = 0; i < back.size(); ++i) back[i]->deallocate();
    }
    {
        // Cut inside the second element: the first stays for the caller,
        // the second slot is null.
        Bytes cut(wire.begin(), wire.end() - 4);
        // The four bytes removed are the text "two" and its padding, so the decoder reads the
        // length 3 and then finds nothing.
        MemStream in(cut);
        Vector<Element*> back;
        EXPECT_EQ(back.route(in.stream), 0);
        ASSERT_EQ(back.size(), 2);
        ASSERT_NE(back[0], nullptr);
        EXPECT_EQ(back[1], nullptr);
        back[0]->deallocate();
    }
    for (int i = 0; i < values.size(); ++i) values[i]->deallocate();

    Vector<Context*> records;
    // The item lives on the stack and the vector only points to it, so it is not released after
    // the encoding.
    Item a("a", 1);
    records.insert(&a);
    wire = encoded([&](QwStream& s) { EXPECT_EQ(records.route(s), 1); });
    {
        MemStream in(wire);
        Vector<Context*> back;
        ASSERT_EQ(back.route(in.stream), 1);
        ASSERT_EQ(back.size(), 1);
        // The cast succeeds only if decoding went through the factory registered for TEST_ITEM and
        // made a real Item.
        Item* item = dynamic_cast<Item*>(back[0]);
        ASSERT_TRUE(item);
        EXPECT_STREQ(item->name.chars(), "a");
        EXPECT_EQ(item->value, 1);
        delete item;
    }
    {
        // A plain value where a record belongs fails, and is freed.
        MemStream in(Wire().i(1).i(5).int_elem(3).b);
        // The integer itself decodes well but is no Context, so the slot must end up null instead
        // of pointing at the freed value.
        Vector<Context*> back;
        EXPECT_EQ(back.route(in.stream), 0);
        EXPECT_EQ(back[0], nullptr);
    }
    // There is no type code to write for a null slot, so route answers 0.
    Vector<Element*> holes;
    holes.insert(nullptr);
    MemStream out;
    EXPECT_EQ(holes.route(out.stream), 0) << "a null slot cannot be sent";
}
