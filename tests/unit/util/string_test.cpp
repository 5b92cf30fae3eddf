/*
 * Exercises the string class from construction through editing, number conversion and comparison,
 * then the free function compare_and_swap. Much of it turns on where the characters live: up to 23
 * sit inside the object, from 24 on they are in a heap block, and on_heap() tells which. The tests
 * push texts over that line in both directions by appending, moving, copying, assigning and
 * cutting, and check that content and length hold.
 */
#include "util/QwString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(String, InlineUpTo23HeapFrom24) {
    struct Case { int len; bool heap; };
    for (Case c : {Case{0, false}, Case{1, false}, Case{22, false}, Case{23, false}, Case{24, true}, Case{200, true}}) {
        std::string text(c.len, 'x');
        string s(text.c_str());
        EXPECT_EQ(s.length(), c.len);
        EXPECT_EQ(s.on_heap(), c.heap) << c.len;
        EXPECT_STREQ(s.chars(), text.c_str());
        // Grown one character at a time from empty, moved and copied, the
        // text keeps its length and characters on either side of the line.
        string grown;
        // For 24 characters only the last append leaves the inline buffer, so the move to the heap
        // happens in the middle of a growing text.
        for (int i = 0; i < c.len; ++i) grown += 'x';
        string moved(std::move(grown));
        string copied;
        copied = moved;
        for (const string* t : {&moved, &copied}) {
            EXPECT_EQ(t->length(), c.len);
            EXPECT_EQ(t->on_heap(), c.heap) << c.len;
            EXPECT_STREQ(t->chars(), text.c_str());
            EXPECT_TRUE(*t == s);
        }
    }
}

TEST(String, CopyHasItsOwnBuffer) {
    for (const char* text : {"short", "a text well past the twenty-three byte inline buffer"}) {
        string a(text);
        string b(a);
        string c;
        c = a;
        // Different addresses hold for both texts: inline characters lie within each object, and
        // heap texts must have a block each.
        EXPECT_NE(a.chars(), b.chars());
        EXPECT_NE(a.chars(), c.chars());
        a += "!";
        EXPECT_STREQ(b.chars(), text);
        EXPECT_STREQ(c.chars(), text);
    }
}

TEST(String, ConcatenationCrossesTheInlineBoundary) {
    string s("0123456789");
    // Twenty characters still fit the 23 inline ones; the four appended next make 24.
    s += "0123456789";
    EXPECT_FALSE(s.on_heap());
    s += "abcd";  // 24 characters now
    EXPECT_TRUE(s.on_heap());
    EXPECT_STREQ(s.chars(), "01234567890123456789abcd");
    // The source is the buffer being grown, so its 24 characters must still be readable while the
    // result of 48 is built.
    s += s;  // appending to itself
    EXPECT_EQ(s.length(), 48);
    EXPECT_STREQ((string("a") + "b" + string("c")).chars(), "abc");
    s = "back to short";
    EXPECT_FALSE(s.on_heap());
    EXPECT_STREQ(s.chars(), "back to short");
}

TEST(String, SelfAssignmentAndMoves) {
    string s("a text well past the twenty-three byte inline buffer");
    s = s;
    EXPECT_STREQ(s.chars(), "a text well past the twenty-three byte inline buffer");
    string m(std::move(s));
    // Unlike a standard library string, whose moved-from content is unspecified, this one is
    // expected to be empty.
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(m.on_heap());
    string n("x");
    n = std::move(m);
    EXPECT_STREQ(n.chars(), "a text well past the twenty-three byte inline buffer");
}

TEST(String, DecimalConversion) {
    EXPECT_STREQ(string(0).chars(), "0");
    // The smallest int has no positive counterpart, so a conversion that simply negates it would
    // overflow.
    EXPECT_STREQ(string(-2147483647 - 1).chars(), "-2147483648");
    EXPECT_STREQ(string(9223372036854775807LL).chars(), "9223372036854775807");
    string s("job.");
    s += 42;
    EXPECT_STREQ(s.chars(), "job.42");
    // Leading digits are read up to the first other character; a text without any gives 0.
    EXPECT_EQ(string("123abc").toint(), 123);
    EXPECT_EQ(string("abc").toint(), 0);
}

TEST(String, Comparisons) {
    // A null pointer compares like an empty text.
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_LT(strcmpx("a", "b"), 0);
    EXPECT_GT(strcmpx("b", nullptr), 0);
    EXPECT_EQ(stricmp("HeLLo", "hello"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    EXPECT_EQ(CmpNoCase(string("Default"), string("DEFAULT")), 0);
    EXPECT_NE(CmpNoCase(string("class1"), string("class2")), 0);
    // The order is by character, not by number: after the shared "a.1" comes '.' against '0', and
    // '.' has the lower code.
    EXPECT_TRUE(string("a.1.0") < string("a.10.0"));
    EXPECT_TRUE(string("abc") == "abc");
    EXPECT_TRUE(string("abc") != string("abd"));
}

// An edit whose source is the string's own heap text, leaving a text short
// enough for the inline characters (which share their place with the heap
// block's pointer), or long enough to stay on the heap.
TEST(String, EditsFromItsOwnHeapText) {
    // Two blanks at each end surround 53 characters, 57 in all. Offset 46 is the 'd' of
    // "down.host", which the own-tail case relies on.
    const char* const long_text = "  a text well past the inline characters, cut down.host  ";
    struct Case {
        const char* what;
        void (*edit)(string&);
        const char* result;
    };
    const Case cases[] = {
        {"strip, stays long", [](string& s) { s.strip(); }, "a text well past the inline characters, cut down.host"},
        {"cut at the last dot to short", [](string& s) { s = "0123456789.0123456789abcdef"; s.strtrunc('.'); },
         "0123456789"},
        {"assigned its own tail", [](string& s) { s = s.chars() + 46; }, "down.host  "},
        {"assigned its own long tail", [](string& s) { s = s.chars() + 2; },
         "a text well past the inline characters, cut down.host  "},
        {"a short piece of itself", [](string& s) { s = s.substr(2, 6); }, "a text"},
        {"upper-cased on the heap", [](string& s) { s.strip().to_upper(); },
         "A TEXT WELL PAST THE INLINE CHARACTERS, CUT DOWN.HOST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        string s(long_text);
        ASSERT_TRUE(s.on_heap());
        c.edit(s);
        EXPECT_STREQ(s.chars(), c.result);
        EXPECT_EQ(s.length(), static_cast<int>(std::strlen(c.result)));
        // Storage must follow the new length both ways: the stripped 53 characters stay on the
        // heap, while the 11 of "down.host  " go back inline.
        EXPECT_EQ(s.on_heap(), s.length() > string::INLINE_MAX);
        string copy(s);
        EXPECT_TRUE(copy == s);
    }
    EXPECT_EQ(sizeof(string), 24u) << "a text costs 24 bytes wherever it is a member";
}

TEST(String, Editing) {
    struct Case { const char* in; const char* stripped; };
    // Blanks between words stay, and a text of blanks alone becomes empty.
    for (Case c : {Case{"  x y \t\n", "x y"}, Case{"", ""}, Case{"   ", ""}, Case{"z", "z"}}) {
        string s(c.in);
        EXPECT_STREQ(s.strip().chars(), c.stripped);
    }
    string addr("192.168.7.12");
    // The cut is at the last separator, so only ".12" goes; a text without one is left as it is.
    EXPECT_STREQ(addr.strtrunc('.').chars(), "192.168.7");
    string none("nodots");
    EXPECT_STREQ(none.strtrunc('.').chars(), "nodots");
    string id("12.3");
    // Fields count from 1, and one past the last is empty. Field 2 is still found after field 1
    // was taken, so strcut leaves id itself unchanged.
    EXPECT_STREQ(id.strcut('.', 1).chars(), "12");
    EXPECT_STREQ(id.strcut('.', 2).chars(), "3");
    EXPECT_STREQ(id.strcut('.', 3).chars(), "");
    EXPECT_STREQ(string("MiXed").to_lower().chars(), "mixed");
    EXPECT_STREQ(string::format("%s-%05d", "k", 42).chars(), "k-00042");
    std::string big(300, 'q');
    EXPECT_EQ(string::format("%s", big.c_str()).length(), 300);
}

TEST(String, CompareAndSwap) {
    int word = 0, expected = 0;
    EXPECT_EQ(compare_and_swap(&word, &expected, 2), 1);
    EXPECT_EQ(word, 2);
    expected = 0;
    // The word holds 2 by now, so comparing it with 0 fails: the result is 0 and 3 is not stored.
    EXPECT_EQ(compare_and_swap(&word, &expected, 3), 0);
    EXPECT_EQ(word, 2);
}
