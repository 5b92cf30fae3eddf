/*
 * Exercises the XDR routines on an in-memory buffer, with no stream or descriptor involved. The
 * table test encodes a value, compares the bytes with a fixed list, then decodes that list with a
 * second handle, so both directions are held to the same layout. The refusal tests feed short or
 * oversized input and check that the outputs keep the values they had before the call. The last
 * tests attach a writing and a reading handle to one buffer and follow how many bytes remain.
 */
#include "stream/Xdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a buffer and the handle set up on it together. The direction constructor starts with an
// empty buffer for encoding; the Bytes constructor starts on given input and decodes.
struct Handle {
    XdrMemory mem;
    XDR xdr;
    explicit Handle(xdr_op op) { xdr_init(&xdr, &mem, op); }
    Handle(const Bytes& b) : mem(b.data(), b.size()) { xdr_init(&xdr, &mem, XDR_DECODE); }
};

// One item: how to encode it, its exact bytes, and a check that decoding
// those bytes gives the item back.
struct Golden {
    const char* name;
    std::function<int(XDR*)> encode;
    Bytes bytes;
    // True when the call succeeds and the value matches, so a routine that returns 1 with a wrong
    // value still fails the case.
    std::function<bool(XDR*)> decodes_back;
};

}  // namespace

TEST(Xdr, ItemsEncodeToBigEndianUnitsAndDecodeBack) {
    const Golden cases[] = {
        {"int 1", [](XDR* x) { int v = 1; return xdr_int(x, &v); }, {0, 0, 0, 1},
         [](XDR* x) { int v = 0; return xdr_int(x, &v) && v == 1; }},
        {"int -2", [](XDR* x) { int v = -2; return xdr_int(x, &v); }, {0xff, 0xff, 0xff, 0xfe},
         [](XDR* x) { int v = 0; return xdr_int(x, &v) && v == -2; }},
        {"unsigned top bit", [](XDR* x) { unsigned v = 0x80000001u; return xdr_u_int(x, &v); },
         {0x80, 0, 0, 1}, [](XDR* x) { unsigned v = 0; return xdr_u_int(x, &v) && v == 0x80000001u; }},
        {"int64 high word first",
         [](XDR* x) { int64_t v = 0x0102030405060708LL; return qw_linux_xdr_int64_t(x, &v); },
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](XDR* x) { int64_t v = 0; return qw_linux_xdr_int64_t(x, &v) && v == 0x0102030405060708LL; }},
        {"int64 -2", [](XDR* x) { int64_t v = -2; return qw_linux_xdr_int64_t(x, &v); },
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
         [](XDR* x) { int64_t v = 0; return qw_linux_xdr_int64_t(x, &v) && v == -2; }},
        {"bool 7 sends 1", [](XDR* x) { int v = 7; return xdr_bool(x, &v); }, {0, 0, 0, 1},
         [](XDR* x) { int v = 0; return xdr_bool(x, &v) && v == 1; }},
        {"float 1.0", [](XDR* x) { float v = 1.0f; return xdr_float(x, &v); }, {0x3f, 0x80, 0, 0},
         [](XDR* x) { float v = 0; return xdr_float(x, &v) && v == 1.0f; }},
        {"double -2.5", [](XDR* x) { double v = -2.5; return xdr_double(x, &v); },
         {0xc0, 0x04, 0, 0, 0, 0, 0, 0},
         [](XDR* x) { double v = 0; return xdr_double(x, &v) && v == -2.5; }},
        {"string padded to the unit",
         [](XDR* x) { char s[] = "abcde"; char* p = s; return xdr_string(x, &p, 100); },
         {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0},
         [](XDR* x) {
             // A null pointer asks the decoder to allocate the text, which the caller then
             // releases with free.
             char* p = nullptr;
             const bool ok = xdr_string(x, &p, 100) && std::string(p) == "abcde";
             std::free(p);
             return ok;
         }},
        {"string of a whole unit has no padding",
         [](XDR* x) { char s[] = "abcd"; char* p = s; return xdr_string(x, &p, 4); },
         {0, 0, 0, 4, 'a', 'b', 'c', 'd'},
         [](XDR* x) {
             // A non-null pointer makes the decoder fill the caller's buffer. Length 4 is exactly
             // the maximum passed, and the fifth byte takes the terminator.
             char buf[5];
             char* p = buf;
             return xdr_string(x, &p, 4) && std::string(buf) == "abcd";
         }},
        {"empty string", [](XDR* x) { char s[] = ""; char* p = s; return xdr_string(x, &p, 10); },
         {0, 0, 0, 0},
         [](XDR* x) {
             // An empty text still yields an allocated string, so p[0] can be read and p has to be
             // freed.
             char* p = nullptr;
             const bool ok = xdr_string(x, &p, 10) && p[0] == '\0';
             std::free(p);
             return ok;
         }},
        {"bytes with a zero inside",
         [](XDR* x) { char s[] = {'x', 0, 'y'}; char* p = s; unsigned n = 3; return xdr_bytes(x, &p, &n, 8); },
         {0, 0, 0, 3, 'x', 0, 'y', 0},
         [](XDR* x) {
             char* p = nullptr;
             unsigned n = 0;
             // Compared by length, because a C string comparison would stop at the zero in the
             // middle.
             const bool ok = xdr_bytes(x, &p, &n, 8) && n == 3 && std::memcmp(p, "x\0y", 3) == 0;
             std::free(p);
             return ok;
         }},
        {"opaque of fixed length",
         [](XDR* x) { char s[] = {1, 2, 3, 4, 5}; return xdr_opaque(x, s, 5); },
         {1, 2, 3, 4, 5, 0, 0, 0},
         [](XDR* x) {
             // Fixed-length data has no length unit on the wire: 5 bytes and 3 of padding make 8,
             // and the reader must know the 5 beforehand.
             char s[5] = {};
             return xdr_opaque(x, s, 5) && s[0] == 1 && s[4] == 5;
         }},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        Handle enc(XDR_ENCODE);
        ASSERT_EQ(c.encode(&enc.xdr), 1);
        EXPECT_EQ(enc.mem.bytes(), c.bytes);
        // Decodes the table's bytes, not the encoder's output, so matching mistakes in both
        // directions cannot cancel out.
        Handle dec(c.bytes);
        EXPECT_TRUE(c.decodes_back(&dec.xdr));
        EXPECT_EQ(dec.mem.remaining(), 0u) << "padding must be consumed";
    }
}

TEST(Xdr, HostileLengthsFailBeforeAllocating) {
    struct Case {
        const char* name;
        Bytes bytes;
        unsigned maxsize;
        // Goes into x_maxbytes and applies beside the maxsize argument; the smaller of the two
        // decides. A length of 5 is refused with 4 and the default, and also with 100 and 4.
        uint32_t handle_limit;
    };
    // The huge length has both limits lifted to the 32-bit maximum, so the two bytes of input are
    // what refuse it. "padding missing" carries its full text but lacks the two zeros that
    // complete the unit.
    const Case cases[] = {
        {"length above the caller's maximum", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4,
         QW_XDR_DEFAULT_MAX_BYTES},
        {"length above the handle's limit", {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 100, 4},
        {"length beyond the input", {0, 0, 0, 9, 'a', 'b'}, 100, QW_XDR_DEFAULT_MAX_BYTES},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 'a', 'b'}, 0xffffffffu, 0xffffffffu},
        {"padding missing", {0, 0, 0, 2, 'a', 'b'}, 100, QW_XDR_DEFAULT_MAX_BYTES},
        {"length unit cut short", {0, 0, 1}, 100, QW_XDR_DEFAULT_MAX_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Handle h(c.bytes);
            h.xdr.x_maxbytes = c.handle_limit;
            char* p = nullptr;
            EXPECT_EQ(xdr_string(&h.xdr, &p, c.maxsize), 0);
            EXPECT_EQ(p, nullptr);
        }
        {
            Handle h(c.bytes);
            h.xdr.x_maxbytes = c.handle_limit;
            char* p = nullptr;
            // A marker value: if it is still 77 after the call, the refused decode did not store
            // the length it had read.
            unsigned n = 77;
            EXPECT_EQ(xdr_bytes(&h.xdr, &p, &n, c.maxsize), 0);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(n, 77u);
        }
    }
}

TEST(Xdr, TruncatedItemsFailAndTakeNothing) {
    // Seven bytes are one short of a 64-bit item. The failed read must not consume the first word,
    // so the next xdr_int still finds 1; three bytes then remain and another int is refused.
    Handle h(Bytes{0, 0, 0, 1, 0, 0, 0});
    int64_t v64 = 5;
    EXPECT_EQ(qw_linux_xdr_int64_t(&h.xdr, &v64), 0);
    EXPECT_EQ(v64, 5);
    int v = 0;
    EXPECT_EQ(xdr_int(&h.xdr, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(xdr_int(&h.xdr, &v), 0);
    EXPECT_EQ(v, 1);
}

TEST(Xdr, CountCheckWeighsLimitAndRemainingInput) {
    Handle h(Bytes(20, 0));  // room for 5 units
    h.xdr.x_maxcount = 10;
    // The last two arguments are the bytes per item and the bytes that must follow the items: 4 *
    // 4 + 4 = 20 fits, 5 * 4 + 4 = 24 does not.
    EXPECT_EQ(xdr_check_count(&h.xdr, 4, 4, 4), 1) << "4 units and one more fill 20 bytes";
    EXPECT_EQ(xdr_check_count(&h.xdr, 5, 4, 4), 0) << "one unit more than the input holds";
    // With nothing to follow, 2 * 8 = 16 fits in 20 bytes and 3 * 8 = 24 does not.
    EXPECT_EQ(xdr_check_count(&h.xdr, 2, 8, 0), 1);
    EXPECT_EQ(xdr_check_count(&h.xdr, 3, 8, 0), 0);
    // Items of size zero need no input, so the limit of 10 is what refuses 11.
    EXPECT_EQ(xdr_check_count(&h.xdr, 11, 0, 0), 0) << "above the count limit";
    EXPECT_EQ(xdr_check_count(&h.xdr, -1, 4, 0), 0);
    EXPECT_EQ(xdr_check_count(&h.xdr, 0, 4, 0), 1);
    h.xdr.x_maxcount = 0xffffffffu;
    // In 32-bit arithmetic the product wraps to 1 and adding 0xffffffff wraps to 0, which would
    // look as if it fitted; the sum has to be formed in a wider type.
    EXPECT_EQ(xdr_check_count(&h.xdr, 0xffffffffLL, 0xffffffffu, 0xffffffffu), 0) << "no overflow";
}

TEST(Xdr, FreeDirectionReleasesDecodedText) {
    Handle h(Bytes{0, 0, 0, 2, 'h', 'i', 0, 0});
    char* p = nullptr;
    ASSERT_EQ(xdr_string(&h.xdr, &p, 10), 1);
    ASSERT_NE(p, nullptr);
    h.xdr.x_op = XDR_FREE;
    // The eight input bytes are used up by now, so success here also shows that freeing reads
    // nothing from the buffer.
    EXPECT_EQ(xdr_string(&h.xdr, &p, 10), 1);
    EXPECT_EQ(p, nullptr);
}

TEST(Xdr, EncodingRefusesWhatCannotBeSent) {
    Handle h(XDR_ENCODE);
    char* none = nullptr;
    EXPECT_EQ(xdr_string(&h.xdr, &none, 10), 0);
    char s[] = "toolong";
    char* p = s;
    EXPECT_EQ(xdr_string(&h.xdr, &p, 3), 0);
    unsigned n = 4;
    EXPECT_EQ(xdr_bytes(&h.xdr, &none, &n, 10), 0);
    // None of the refusals may leave a length unit behind, since a reader would take it as the
    // start of an item.
    EXPECT_TRUE(h.mem.bytes().empty());
    int v = 1;
    EXPECT_EQ(xdr_int(nullptr, &v), 0);
}

namespace {

// A memory buffer written and read through its window in turns, looked at
// and copied part way: every byte is where the wire puts it.
TEST(XdrMemory, WritesAndReadsInTurnsThroughTheWindowAndCopiesWhereItStands) {
    // Two handles share this buffer: out appends at the end while in reads from the front.
    XdrMemory mem;
    XDR out;
    xdr_init(&out, &mem, XDR_ENCODE);
    XDR in;
    xdr_init(&in, &mem, XDR_DECODE);
    int v = 0;
    for (int i = 0; i < 100; ++i) {  // past the first growth of the buffer
        int w = i * 7;
        ASSERT_TRUE(xdr_int(&out, &w));
    }
    EXPECT_EQ(mem.bytes().size(), 400u);
    EXPECT_EQ(mem.remaining(), 400u);
    ASSERT_TRUE(xdr_int(&in, &v));
    EXPECT_EQ(v, 0);
    char text[] = "abcde";
    char* p = text;
    ASSERT_TRUE(xdr_string(&out, &p, 16));  // written after a read
    // One int has been read, leaving 396. The text adds 12: a length unit, five characters and
    // three zeros.
    EXPECT_EQ(mem.remaining(), 396u + 12u);
    ASSERT_TRUE(xdr_int(&in, &v));
    EXPECT_EQ(v, 7);

    XdrMemory copy(mem);  // reads on from the same place
    XDR again;
    xdr_init(&again, &copy, XDR_DECODE);
    // Starts at 2 because values 0 and 1 were read from mem before the copy was made.
    for (int i = 2; i < 100; ++i) {
        ASSERT_TRUE(xdr_int(&again, &v));
        ASSERT_EQ(v, i * 7);
    }
    std::vector<char> scratch;
    const char* view = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(xdr_bytes_view(&again, &view, &n, 16, scratch));
    // The text is built from the pointer and the length, so the test does not rely on a terminator
    // after the view.
    EXPECT_EQ(std::string(view, n), "abcde");
    EXPECT_EQ(copy.remaining(), 0u);
    EXPECT_FALSE(xdr_int(&again, &v)) << "nothing is left to read";

    const Bytes& all = mem.bytes();
    ASSERT_EQ(all.size(), 412u);
    EXPECT_EQ(all[3], 0u);
    EXPECT_EQ(all[7], 7u);
    // The 100 ints fill bytes 0 to 399 and the length unit 400 to 403, so the text starts at 404
    // and its padding at 409.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&all[404]), 5), "abcde");
    EXPECT_EQ(all[409] | all[410] | all[411], 0) << "padding is zero";
}

// A text longer than what is left is refused before anything is taken,
// through the view as through the copying decoder.
TEST(XdrMemory, ViewRefusesATextLongerThanTheInput) {
    const Bytes b = {0, 0, 0, 9, 'a', 'b', 'c', 'd'};
    Handle h(b);
    std::vector<char> scratch;
    const char* view = nullptr;
    unsigned int n = 0;
    // The maximum of 100 allows a length of 9; the four bytes left in the input do not.
    EXPECT_FALSE(xdr_bytes_view(&h.xdr, &view, &n, 100, scratch));
    EXPECT_EQ(view, nullptr);
}

}  // namespace
