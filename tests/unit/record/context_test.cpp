/*
 * Checks reference counting, creation by type code, wire encoding and decoding, and field access
 * by number for records. Most wire tests encode a filled record with route, or build bytes by hand
 * with Wire, then feed them to Element::route_decode through a MemStream. The factory registry
 * outlives a single test, so tests that decode or allocate by code register their kinds first.
 * Static live counts on Sample and Item, compared with a baseline taken inside the test, show
 * whether a failed decode or a last release left an object behind.
 */
#include "record/Context.h"

#include <gtest/gtest.h>

#include <memory>

#include "log/LogCapture.h"
#include "record_test_util.h"

namespace {

constexpr QW_Type TEST_CHAIN = static_cast<QW_Type>(9004);
constexpr QW_Specification SPEC_CHILDREN = static_cast<QW_Specification>(9301);

// A record whose field is a list of its own kind, to nest records deeply.
class Chain : public FieldRecord<Chain> {
public:
    QW_Type sub_type() const override { return TEST_CHAIN; }
    // The table is a function-local static, built on the first call and shared by all Chain
    // objects. It has one row, so a Chain on the wire is its type code, the children field and the
    // end number.
    static const FieldTable<Chain>& fields() {
        static const FieldTable<Chain> table{record_field<&Chain::children>(SPEC_CHILDREN)};
        return table;
    }
    Element* key() { return Element::allocate_string("link"); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }
    ContextList<Chain> children;
};

// A chain `depth` records deep, as wire bytes.
Bytes chain_wire(int depth) {
    Chain top;
    Chain* at = &top;
    for (int i = 1; i < depth; ++i) {
        Chain* next = new Chain;
        // A fresh null cursor goes with each list, because every level inserts into a different
        // one. Nothing here deletes next, so the nodes depend on the lists that hold them for
        // their release.
        UiList<Chain>::cursor_t cursor = nullptr;
        at->children.insert_last(next, cursor);
        at = next;
    }
    return encoded([&](QwStream& s) { EXPECT_EQ(top.route(s), 1); });
}

// Sizes are checked with ASSERT because the loops index b up to a's size. A failed ASSERT returns
// from this helper only, so the calling test carries on. Ratios are compared exactly, without
// tolerance, since a round trip must not change them.
void expect_same(Sample& a, Sample& b) {
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.big, b.big);
    EXPECT_EQ(a.ratio, b.ratio);
    EXPECT_STREQ(a.label.chars(), b.label.chars());
    ASSERT_EQ(a.ints.size(), b.ints.size());
    for (int i = 0; i < a.ints.size(); ++i) EXPECT_EQ(a.ints[i], b.ints[i]);
    ASSERT_EQ(a.bigs.size(), b.bigs.size());
    for (int i = 0; i < a.bigs.size(); ++i) EXPECT_EQ(a.bigs[i], b.bigs[i]);
    ASSERT_EQ(a.ratios.size(), b.ratios.size());
    for (int i = 0; i < a.ratios.size(); ++i) EXPECT_EQ(a.ratios[i], b.ratios[i]);
    ASSERT_EQ(a.names.size(), b.names.size());
    for (int i = 0; i < a.names.size(); ++i) EXPECT_STREQ(a.names[i].chars(), b.names[i].chars());
    EXPECT_EQ(names_of(a.items), names_of(b.items));
}

}  // namespace

TEST(Context, IdentityAndDefaults) {
    Context* c = new Context;
    EXPECT_EQ(c->type(), 17);
    EXPECT_EQ(c->sub_type(), 17);
    EXPECT_STREQ(c->type_name(), "Context");
    EXPECT_STREQ(static_cast<Element*>(c)->type_name(), type_to_string(QW_CONTEXT))
        << "the inherited type_name names sub_type()";
    EXPECT_EQ(c->verify_content(), 1);
    EXPECT_EQ(c->fetch(SPEC_COUNT), nullptr);
    EXPECT_EQ(c->fetch("ContextListOwnership"), nullptr);
    EXPECT_EQ(c->fetch_reference(nullptr), nullptr);
    EXPECT_EQ(c->display_ref(), 0);

    MemStream out;
    EXPECT_EQ(c->routeFastPath(out.stream), 1);
    EXPECT_TRUE(out.bytes().empty()) << "no fast path: nothing is sent";
    // The fast path left the stream empty, so the bytes compared next come from this call alone.
    EXPECT_EQ(c->route(out.stream), 1);
    EXPECT_EQ(out.bytes(), Wire().i(17).i(QW_SPEC_END_OF_RECORD).b) << "type code, no fields, end";

    c->deallocate();  // a record is not freed by deallocate
    // The count starts at 0, goes to 1 here and returns to 0 in the next line, which deletes the
    // record. c must not be touched after that.
    EXPECT_EQ(c->get_ref(nullptr), 1);
    EXPECT_EQ(c->rel_ref(nullptr), 0);  // ... but by its last release (the leak checker watches)
}

TEST(Context, LastReleaseDeletesTheRecord) {
    // Counting from a baseline keeps the test independent of Items that are alive elsewhere.
    const int before = Item::live;
    Item* item = new Item("x");
    EXPECT_EQ(item->get_ref("a"), 1);
    EXPECT_EQ(item->get_ref("b"), 2);
    EXPECT_EQ(item->rel_ref("b"), 1);
    EXPECT_EQ(Item::live, before + 1);
    EXPECT_EQ(item->rel_ref("a"), 0);
    EXPECT_EQ(Item::live, before);
}

TEST(ContextDeathTest, CountBelowZeroAborts) {
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // from a bare fork. The expected message is a regular expression, hence the escaped
    // parentheses; one release on a new record takes the count from 0 to -1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Context* c = new Context;
            c->rel_ref(nullptr);
        },
        "Reference count of Context NULL fell below zero \\(-1\\)");
}

TEST(Context, InsertConsumesAPlainValue) {
    Context c;
    Element* v = Element::allocate_int(3);
    // insert takes ownership even when it returns 0, so v must not be used or freed afterwards.
    // do_insert below returns 0 as well but leaves the value alive.
    EXPECT_EQ(c.insert(SPEC_COUNT, v), 0) << "a plain record has no fields";  // v freed
    Element* kept = Element::allocate_int(3);
    EXPECT_EQ(c.do_insert(SPEC_COUNT, kept), 0);
    kept->deallocate();  // do_insert left it to the caller
}

TEST(Context, FactoriesByTypeCode) {
    register_test_kinds();
    EXPECT_EQ(Context::allocate_context(static_cast<QW_Type>(4711)), nullptr);
    std::unique_ptr<Context> item(Context::allocate_context(TEST_ITEM));
    // dynamic_cast of a null pointer yields null, so this one check covers both a missing factory
    // and a record of the wrong class.
    ASSERT_TRUE(dynamic_cast<Item*>(item.get()));
    EXPECT_EQ(item->display_ref(), 0);
    std::unique_ptr<Context> plain(Context::allocate_context(QW_CONTEXT));
    EXPECT_EQ(plain->sub_type(), QW_CONTEXT);

    constexpr QW_Type temporary = static_cast<QW_Type>(9099);
    Context::register_factory(temporary, []() -> Context* { return new Item; });
    delete Context::allocate_context(temporary);
    // Registering a null factory removes the entry, so the temporary code does not stay known to
    // tests that run later in the same process.
    Context::register_factory(temporary, nullptr);
    EXPECT_EQ(Context::allocate_context(temporary), nullptr);
}

TEST(FieldTable, RecordWithEveryFieldKindRoundTrips) {
    register_test_kinds();
    Sample sent;
    fill_sample(sent);
    Bytes wire = encoded([&](QwStream& s) { EXPECT_EQ(sent.route(s), 1); });

    // The frame: type code first, the end number last.
    ASSERT_GE(wire.size(), 8u);
    // Each i() is four bytes, so the first eight hold the type code and the number of the first
    // field. The size check above keeps begin() + 8 and end() - 4 within the buffer.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), Wire().i(TEST_SAMPLE).i(SPEC_COUNT).b);
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Wire().i(QW_SPEC_END_OF_RECORD).b);

    MemStream in(wire);
    // A null pointer makes route_decode allocate the record from the type code it reads; the
    // caller then owns it.
    Element* made = nullptr;
    ASSERT_EQ(Element::route_decode(in.stream, made), 1);
    std::unique_ptr<Sample> back(dynamic_cast<Sample*>(made));
    ASSERT_TRUE(back);
    // Nothing may remain: a decoder that stopped before the end number would leave four bytes
    // here.
    EXPECT_EQ(in.remaining(), 0u);
    expect_same(sent, *back);

    // Decoding into an existing record fills it in place.
    Sample target;
    MemStream again(wire);
    // With a non-null pointer the decoder writes into target, which lives on the stack and must
    // therefore not be handed to a unique_ptr.
    Element* e = &target;
    ASSERT_EQ(Element::route_decode(again.stream, e), 1);
    expect_same(sent, target);
}

// However the record is cut, decoding fails and leaves nothing behind.
TEST(FieldTable, TruncatedRecordFailsAtEveryCut) {
    register_test_kinds();
    Sample sent;
    fill_sample(sent);
    const Bytes wire = encoded([&](QwStream& s) { EXPECT_EQ(sent.route(s), 1); });
    // Both baselines are taken after fill_sample, so they already include sent and whatever Items
    // it holds.
    const int samples = Sample::live;
    const int items = Item::live;
    // The cuts run from an empty stream to one that lacks only the last byte of the end number.
    // The full length is left out because it would decode.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        MemStream in(Bytes(wire.begin(), wire.begin() + cut));
        Element* made = nullptr;
        EXPECT_EQ(Element::route_decode(in.stream, made), 0);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(Sample::live, samples);
        EXPECT_EQ(Item::live, items);
    }
}

TEST(FieldTable, MalformedFieldsFail) {
    register_test_kinds();
    // A complete Item record with its own type code, spliced into the cases below as a field
    // value. The local Item is gone before the live count is taken.
    const Bytes item = encoded([](QwStream& s) {
        Item i("stray");
        i.route(s);
    });
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Each wire opens with a registered type code, so decoding gets as far as the field under
    // test. All but the last case close with the end number 0, so they do not depend on the stream
    // running dry to fail.
    const Case cases[] = {
        {"unknown specification", Wire().i(TEST_SAMPLE).i(9999).int_elem(1).i(0).b},
        {"string where an integer belongs", Wire().i(TEST_SAMPLE).i(SPEC_COUNT).str_elem("1").i(0).b},
        {"int64 where an integer belongs", Wire().i(TEST_SAMPLE).i(SPEC_COUNT).i(QW_INT64).l(1).i(0).b},
        {"integer array where strings belong",
         Wire().i(TEST_SAMPLE).i(SPEC_NAMES).i(QW_ARRAY).i(QW_INTEGER).i(0).i(5).i(0).b},
        {"record value under an unknown specification", Wire().i(TEST_SAMPLE).i(9999).bytes(item).i(0).b},
        {"record value where an integer belongs", Wire().i(TEST_SAMPLE).i(SPEC_COUNT).bytes(item).i(0).b},
        {"wrong record in a record field", Wire().i(TEST_SAMPLE).i(SPEC_ITEMS).bytes(item).i(0).b},
        {"no end number", Wire().i(TEST_SAMPLE).i(SPEC_COUNT).int_elem(1).b},
    };
    const int items = Item::live;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStream in(c.wire);
        Element* made = nullptr;
        EXPECT_EQ(Element::route_decode(in.stream, made), 0);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(Item::live, items) << "a record value nobody keeps is freed";
    }
}

// A row is found by its number whether the numbers lie close together or
// far apart; a number between two rows, before the first or after the last
// finds none, and the first of two rows of one number is the one found.
TEST(FieldTable, FindsEveryRowAndOnlyThose) {
    struct Kind {
        int32_t a = 0, b = 0, c = 0, d = 0;
    };
    auto q = [](int n) { return static_cast<QW_Specification>(n); };
    // Rows are deliberately out of numeric order, 9204 before 9202 and 70000 before 5000, so a
    // lookup cannot rely on the order of declaration. The first table spans just 4 numbers, the
    // second 69991.
    const FieldTable<Kind> close{field(q(9201), &Kind::a), field(q(9204), &Kind::b), field(q(9202), &Kind::c),
                                 field(q(9204), &Kind::d)};
    const FieldTable<Kind> apart{field(q(10), &Kind::a), field(q(70000), &Kind::b), field(q(5000), &Kind::c)};
    struct Case {
        const FieldTable<Kind>* table;
        int spec;
        int32_t Kind::*member;  // null: no row
    };
    // The misses sit right beside real rows, such as 9203 in the gap and 9200 and 9205 at the
    // edges. Zero and -9201 check that a number far below the first row is not turned into a bad
    // index.
    const Case cases[] = {
        {&close, 9201, &Kind::a}, {&close, 9202, &Kind::c}, {&close, 9204, &Kind::b}, {&close, 9203, nullptr},
        {&close, 9200, nullptr},  {&close, 9205, nullptr},  {&close, 0, nullptr},     {&close, -9201, nullptr},
        {&apart, 10, &Kind::a},   {&apart, 5000, &Kind::c}, {&apart, 70000, &Kind::b}, {&apart, 11, nullptr},
        {&apart, 69999, nullptr}, {&apart, 70001, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const Field<Kind>* f = c.table->find(q(c.spec));
        if (!c.member) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->spec, q(c.spec));
        // The number alone cannot tell the two 9204 rows apart; the member pointer shows that the
        // row for b was found and not the one for d.
        EXPECT_EQ(f->integer, c.member);
    }
}

TEST(FieldTable, FetchAndInsertByNumber) {
    Sample s;
    fill_sample(s);
    // Fetching a plain field hands the caller an element to free, hence the unique_ptr. The record
    // field fetched below is the member inside s and must not be freed.
    std::unique_ptr<Element> count(s.fetch(SPEC_COUNT));
    int n = 0;
    ASSERT_TRUE(count && count->to_int(n));
    EXPECT_EQ(n, -7);
    std::unique_ptr<Element> names(s.fetch(SPEC_NAMES));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->type(), QW_ARRAY);
    EXPECT_EQ(s.fetch(SPEC_ITEMS), &s.items) << "a record field is fetched as the member itself";
    EXPECT_EQ(s.fetch(static_cast<QW_Specification>(9999)), nullptr);

    EXPECT_EQ(s.insert(SPEC_COUNT, Element::allocate_int(12)), 1);
    EXPECT_EQ(s.count, 12);
    // The refused element is consumed by insert all the same, and the label keeps its earlier
    // text.
    EXPECT_EQ(s.insert(SPEC_LABEL, Element::allocate_int(1)), 0) << "a value of another kind is refused";
    EXPECT_STREQ(s.label.chars(), "sample-with-a-label-longer-than-23");
    EXPECT_EQ(s.insert(static_cast<QW_Specification>(9999), Element::allocate_int(1)), 0);

    Vector<int> ints;
    ints.insert(5);
    Element* view = Element::allocate_array(QW_INTEGER, &ints);
    EXPECT_EQ(s.do_insert(SPEC_INTS, view), 1);
    // The array replaces what the field held: only the single 5 is left, whatever fill_sample had
    // put there.
    EXPECT_EQ(s.ints.size(), 1);
    EXPECT_EQ(s.ints[0], 5);
    view->deallocate();  // do_insert leaves the value to the caller
}

TEST(FieldTable, RouteVariableLogsItsOutcome) {
    Sample s;
    const char* caller = "int Sample::encode(QwStream&)";
    {
        LogCapture log(D_ALWAYS);
        MemStream out;
        EXPECT_EQ(s.route_variable(out.stream, SPEC_COUNT, caller), 1);
        // A single field goes out as its number and value, without the type code or end number
        // that route adds around a whole record. The value is 0 because s was never filled.
        EXPECT_EQ(out.bytes(), Wire().i(SPEC_COUNT).int_elem(0).b);
        EXPECT_EQ(log.text(), "") << "success is logged only under D_XDR";
    }
    {
        LogCapture log(D_ALWAYS | D_XDR);
        MemStream out;
        EXPECT_EQ(s.route_variable(out.stream, SPEC_COUNT, caller), 1);
        // The log shows UnknownSpecification even for a field that Sample has, because the test
        // numbers are not in the table of names.
        EXPECT_TRUE(log.contains(": Routed UnknownSpecification (9201) in int Sample::encode(QwStream&)\n"))
            << log.text();
    }
    {
        LogCapture log(D_ALWAYS);
        MemStream out;
        EXPECT_EQ(s.route_variable(out.stream, static_cast<QW_Specification>(9999), caller), 0);
        EXPECT_TRUE(out.bytes().empty()) << "nothing is written for a field the record lacks";
        EXPECT_TRUE(log.contains(": Failed to route UnknownSpecification (9999) in int Sample::encode(QwStream&)\n"))
            << log.text();
    }
}

TEST(FieldTable, NestingIsBounded) {
    register_test_kinds();
    // Decoding from a null pointer needs this factory. Without it the too-deep chain would also
    // return 0, but for a reason unrelated to depth.
    Context::register_factory(TEST_CHAIN, []() -> Context* { return new Chain; });
    for (int depth : {2, QW_MAX_RECORD_DEPTH / 2}) {
        MemStream in(chain_wire(depth));
        Element* made = nullptr;
        EXPECT_EQ(Element::route_decode(in.stream, made), 1) << depth;
        delete made;
    }
    // chain_wire expects encoding to succeed at this depth too, so the limit shows itself on the
    // decoding side.
    MemStream in(chain_wire(QW_MAX_RECORD_DEPTH + 1));
    Element* made = nullptr;
    EXPECT_EQ(Element::route_decode(in.stream, made), 0) << "deeper than the limit";
    EXPECT_EQ(made, nullptr);
}

TEST(Specification, OneTableOfNumbersAndNames) {
    EXPECT_STREQ(specification_name(QW_ContextListElements), "ContextListElements");
    EXPECT_STREQ(specification_name(QW_ContextListAuxiliary), "ContextListAuxiliary");
    EXPECT_STREQ(specification_name(static_cast<QW_Specification>(1)), "UnknownSpecification");
    QW_Specification spec = QW_SPEC_END_OF_RECORD;
    ASSERT_TRUE(specification_from_name("ContextListOwnership", spec));
    EXPECT_EQ(spec, 5003);
    EXPECT_FALSE(specification_from_name("NoSuchField", spec));
    EXPECT_FALSE(specification_from_name(nullptr, spec));
    // Failed lookups leave the output argument alone, so it still holds the number from the one
    // that succeeded.
    EXPECT_EQ(spec, 5003);

    // Every number and every name appears once.
#define QW_TEST_ROW(id, number, text)                              \
    {                                                              \
        QW_Specification found;                                    \
        EXPECT_TRUE(specification_from_name(text, found)) << text; \
        EXPECT_EQ(found, number) << text;                          \
        EXPECT_STREQ(specification_name(id), text);                \
    }
    // Expands to one block per table row, checking name to number and number to name. A lookup
    // returns one answer, so if two rows shared a number under different names, specification_name
    // would fail the comparison for one of them; a repeated name with two numbers fails the other
    // way round.
    QW_SPECIFICATION_TABLE(QW_TEST_ROW)
#undef QW_TEST_ROW
}
