/*
 * Checks the bytes that Vector's route writes and accepts: a count unit, an increment unit, then
 * the elements, big-endian throughout. Encoding tests capture the output with written_by and
 * compare what follows the 4-byte fragment header. Decoding tests wrap hand-made units with
 * framed, or reuse bytes just written, and route them into a vector through reading. Where
 * decoding stops early, the tests look at both the vector and the next unit on the stream, since
 * together they show how far it got.
 */
#include "stream/Vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire_helpers.h"

namespace {

// Shifts give the high byte first whatever the host's byte order; units({300}) is 0, 0, 1, 44.
Bytes units(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 24));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// The payload of the one single-fragment record in raw.
Bytes payload_of(const Bytes& raw) {
    EXPECT_GE(raw.size(), 4u);
    EXPECT_EQ(raw[0] & 0x80, 0x80) << "a single, last fragment";
    // Strips one header, so output split over several fragments would keep the later headers in
    // the payload and fail the comparison.
    return Bytes(raw.begin() + 4, raw.end());
}

template <class T>
Bytes payload_of_vector(Vector<T>& v) {
    // The stream's direction decides whether route reads or writes, so v has to be non-const even
    // though it is being encoded here.
    return payload_of(written_by([&](QwStream& s) { EXPECT_EQ(v.route(s), 1); }));
}

}  // namespace

TEST(VectorWire, EncodesCountIncrementAndElements) {
    Vector<int> empty(0, 5);
    EXPECT_EQ(payload_of_vector(empty), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));

    Vector<int> ints(0, 5);
    ints.insert(1);
    ints.insert(-1);
    ints.insert(300);
    // Elements follow the two leading units with nothing between them; -1 goes out in two's
    // complement.
    EXPECT_EQ(payload_of_vector(ints), units({3, 5, 1, 0xffffffffu, 300}));

    Vector<unsigned long long> ids(0, 2);
    ids.insert(0x0102030405060708ULL);
    ids.insert(0xFFFFFFFFFFFFFFFFULL);
    // The count is in elements, not units: 2 announces four units of data, the high word of each
    // element first.
    EXPECT_EQ(payload_of_vector(ids),
              units({2, 2, 0x01020304u, 0x05060708u, 0xffffffffu, 0xffffffffu}));

    Vector<string> names(0, 5);
    names.insert(string("ab"));
    names.insert(string(""));
    names.insert(string("abcd"));
    // A string is its length, its bytes and zero padding up to four: "ab" gets two zeros, "" is a
    // bare length, "abcd" needs no padding.
    Bytes expected = units({3, 5, 2});
    for (uint8_t b : Bytes{'a', 'b', 0, 0}) expected.push_back(b);
    for (uint8_t b : units({0, 4})) expected.push_back(b);
    for (uint8_t b : Bytes{'a', 'b', 'c', 'd'}) expected.push_back(b);
    EXPECT_EQ(payload_of_vector(names), expected);
}

TEST(VectorWire, DecodedArrayIsSizedToTheCountAndKeepsTheIncrement) {
    Vector<string> sent(0, 5);
    for (const char* t : {"one", "a text long enough to live on the heap", ""}) sent.insert(string(t));
    const Bytes raw = written_by([&](QwStream& s) { EXPECT_EQ(sent.route(s), 1); });

    auto in = reading(raw);
    Vector<string> got(10, 2);  // an old block that decoding replaces
    got.insert(string("old"));
    ASSERT_EQ(got.route(*in), 1);
    EXPECT_EQ(got.get_capacity(), 3);
    EXPECT_EQ(got.size(), 3);
    EXPECT_EQ(got.get_increment(), 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], sent[i]);
    got.insert(string("four"));
    // The decoded block was exactly full, so this insert grew it by the sender's increment, 3 + 5
    // = 8; the target's own increment of 2 would have given 5.
    EXPECT_EQ(got.get_capacity(), 8);
    EXPECT_EQ(got.size(), 4);

    Vector<unsigned long long> ids(0, 5);
    // With the top and bottom bits set, a dropped or swapped word changes the value.
    ids.insert(0x8000000000000001ULL);
    const Bytes raw_ids = written_by([&](QwStream& s) { EXPECT_EQ(ids.route(s), 1); });
    auto in_ids = reading(raw_ids);
    Vector<unsigned long long> got_ids;
    ASSERT_EQ(got_ids.route(*in_ids), 1);
    ASSERT_EQ(got_ids.size(), 1);
    EXPECT_EQ(got_ids[0], 0x8000000000000001ULL);
}

TEST(VectorWire, RefusedCountsLeaveTheArrayAsItWas) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t count_limit;
        bool increment_unread;  // the increment is still the next unit
    };
    // The 11 elements of the second case are all present, so the limit of 10 is what refuses them.
    // The count of 2^31 - 1 has its limit lifted, which leaves the missing input as the ground for
    // refusal.
    const Case cases[] = {
        {"negative count", units({0xffffffffu, 5}), QW_XDR_DEFAULT_MAX_COUNT, true},
        {"count above the limit", units({11, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 10, true},
        {"count the record cannot hold", units({1000, 5, 1, 2}), QW_XDR_DEFAULT_MAX_COUNT, true},
        {"count of 2^31 - 1", units({0x7fffffffu, 5}), 0xffffffffu, true},
        {"increment missing", units({0}), QW_XDR_DEFAULT_MAX_COUNT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = reading(framed(c.payload));
        in->xdrs()->x_maxcount = c.count_limit;
        Vector<int> v(4, 3);
        v.insert(42);
        EXPECT_EQ(v.route(*in), 0);
        // A refused count consumes its own unit and nothing more. A count of 0 is accepted, so the
        // last case fails one step later, and there the contents are not compared.
        if (c.increment_unread) {
            EXPECT_EQ(v.size(), 1);
            EXPECT_EQ(v.get_capacity(), 4);
            EXPECT_EQ(v[0], 42);
            int next = 0;
            EXPECT_EQ(in->route(next), 1);
            EXPECT_EQ(next, 5) << "the increment was not read";
        }
        EXPECT_EQ(v.get_increment(), 3);
    }
}

TEST(VectorWire, DecodedIncrementBelowOneIsRaisedToOne) {
    for (uint32_t inc : {0u, 0xfffffffdu /* -3 */, 0x80000000u}) {
        SCOPED_TRACE(inc);
        auto in = reading(framed(units({2, inc, 7, 8})));
        Vector<int> v;
        ASSERT_EQ(v.route(*in), 1);
        EXPECT_EQ(v.get_increment(), 1);
        // insert returns the index of the new element. The block of 2 was full, so the raised
        // increment makes the capacity 2 + 1 = 3.
        EXPECT_EQ(v.insert(9), 2) << "the array can still grow";
        EXPECT_EQ(v.get_capacity(), 3);
        EXPECT_EQ(v[2], 9);
    }
}

TEST(VectorWire, EmptyArrayOnTheWireReadsOnlyTwoUnits) {
    auto in = reading(framed(units({0, 5, 123})));
    Vector<int> v(4, 3);
    v.insert(1);
    ASSERT_EQ(v.route(*in), 1);
    EXPECT_EQ(v.size(), 0);
    // The old block of 4 is given up, so the next insert has to allocate.
    EXPECT_EQ(v.get_capacity(), 0);
    EXPECT_EQ(v.get_increment(), 5);
    v.insert(6);
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v[0], 6);
    int next = 0;
    EXPECT_EQ(in->route(next), 1);
    EXPECT_EQ(next, 123);
}

TEST(VectorWire, FailedElementKeepsWhatWasRouted) {
    // Two strings announced, the second cut off by the end of the record.
    Bytes payload = units({2, 5, 1});
    for (uint8_t b : Bytes{'a', 0, 0, 0}) payload.push_back(b);
    // Announces 40 bytes of text with none behind it.
    for (uint8_t b : units({40})) payload.push_back(b);
    auto in = reading(framed(payload));
    Vector<string> v;
    EXPECT_EQ(v.route(*in), 0);
    // The size is already the announced count although route returned 0, so a caller that goes on
    // after a failure finds default elements behind the decoded ones.
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.get_capacity(), 2);
    EXPECT_STREQ(v[0].chars(), "a");
    EXPECT_STREQ(v[1].chars(), "");
}
