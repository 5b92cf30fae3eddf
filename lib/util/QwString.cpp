/*
 * Implements a text string whose characters sit inline or in an owned heap block, plus
 * null-tolerant comparisons, a compare-and-swap and a hash. Construction starts from the empty
 * inline text; copies and edits that change the length then go through assign() or append(), which
 * end with set_length() so that the last byte tells the storage form. Moves use take(), which
 * hands a block over without allocating. A block has one owner at a time, and that string frees
 * it.
 */
#include "util/QwString.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

int strcmpx(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "");
}

int stricmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        int cx = std::tolower(*x), cy = std::tolower(*y);
        // Two zeros end the loop with 0; "ab" against "ABC" stops at 0 - 'c' = -99.
        if (cx != cy || cx == 0) return cx - cy;
    }
}

int compare_and_swap(int* word, int* expected, int value) {
    // On failure the value found in *word is stored in *expected, so a retry loop need not load it
    // again.
    return __atomic_compare_exchange_n(word, expected, value, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

string::string() { clear_inline(); }

// string() has to run first because assign() reads the last byte to learn whether an old block
// must be freed.
string::string(const char* text) : string() { assign(text ? text : "", text ? (int)std::strlen(text) : 0); }

string::string(const char* text, int length) : string() {
    if (!text || length < 0) length = 0;
    assign(text ? text : "", length);
}

string::string(const string& other) : string() { assign(other.chars(), other.length()); }

string::string(string&& other) noexcept : string() { take(other); }

void string::take(string& other) noexcept {
    // this holds no heap block here
    if (other.on_heap()) {
        heap_ = other.heap_;
        set_length(other.heap_.length);
        // The source must stop looking like a heap string once its block has moved, or both
        // destructors would free it.
        other.clear_inline();
    } else {
        std::memcpy(inline_, other.inline_, sizeof inline_);
    }
}

string::string(int value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    assign(buf, n);
}

string::string(long long value) : string() {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    assign(buf, n);
}

string::~string() {
    if (on_heap()) delete[] heap_.block;
}

void string::assign(const char* text, int length) {
    // text may point into this string's own characters: the old heap block
    // is freed only after the copy
    char* old = on_heap() ? heap_.block : nullptr;
    if (length > INLINE_MAX) {
        char* block = new char[length + 1];
        std::memcpy(block, text, length);
        block[length] = '\0';
        heap_.block = block;
    } else {
        // strip() and strtrunc() pass a piece of this same text, so the ranges can overlap.
        std::memmove(inline_, text, length);
        inline_[length] = '\0';
    }
    set_length(length);
    delete[] old;
}

void string::append(const char* text, int length) {
    if (length <= 0) return;
    const int had = this->length();
    int total = had + length;
    if (total > INLINE_MAX) {
        char* block = new char[total + 1];
        // Both parts are copied before the old block is freed, since text may lie inside it.
        std::memcpy(block, chars(), had);
        std::memcpy(block + had, text, length);
        block[total] = '\0';
        if (on_heap()) delete[] heap_.block;
        heap_.block = block;
    } else {
        // A total of at most 23 means the text was already inline, as only longer texts carry the
        // heap mark.
        std::memmove(inline_ + had, text, length);
        inline_[total] = '\0';
    }
    set_length(total);
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.chars(), other.length());
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    // take() overwrites the storage without freeing it, so the old block goes first; the self
    // check keeps a string from losing its own text here.
    if (on_heap()) delete[] heap_.block;
    clear_inline();
    take(other);
    return *this;
}

string& string::operator=(const char* text) {
    assign(text ? text : "", text ? (int)std::strlen(text) : 0);
    return *this;
}

string& string::operator+=(const string& other) {
    if (&other == this) {
        string copy(other);
        append(copy.chars(), copy.length());
    } else {
        append(other.chars(), other.length());
    }
    return *this;
}

string& string::operator+=(const char* text) {
    if (text) append(text, (int)std::strlen(text));
    return *this;
}

string& string::operator+=(char c) {
    append(&c, 1);
    return *this;
}

string& string::operator+=(int value) { return *this += string(value); }
string& string::operator+=(long long value) { return *this += string(value); }

string& string::strip() {
    const char* t = chars();
    int b = 0, e = length();
    while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    if (b != 0 || e != length()) assign(t + b, e - b);
    return *this;
}

string& string::strtrunc(char c) {
    const char* t = chars();
    const char* p = std::strrchr(t, c);
    if (p) assign(t, (int)(p - t));
    return *this;
}

// Skips field - 1 separators, then cuts at the next one or the end. For "a:b:c" and field 2, start
// is 2 and end is 3, so substr(2, 1) gives "b"; field 4 runs out of separators and gives the empty
// text.
string string::strcut(char c, int field) const {
    if (field < 1) return string();
    int start = 0;
    for (int f = 1; f < field; ++f) {
        int at = find(c, start);
        if (at < 0) return string();
        start = at + 1;
    }
    int end = find(c, start);
    return substr(start, end < 0 ? -1 : end - start);
}

int string::toint() const { return std::atoi(chars()); }

string& string::to_lower() {
    char* t = text();
    for (int i = 0, n = length(); i < n; ++i) t[i] = (char)std::tolower((unsigned char)t[i]);
    return *this;
}

string& string::to_upper() {
    char* t = text();
    for (int i = 0, n = length(); i < n; ++i) t[i] = (char)std::toupper((unsigned char)t[i]);
    return *this;
}

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    const char* t = chars();
    for (int i = from, n = length(); i < n; ++i)
        if (t[i] == c) return i;
    return -1;
}

string string::substr(int from, int count) const {
    if (from < 0) from = 0;
    const int n = length();
    if (from >= n) return string();
    int avail = n - from;
    // A negative count means the rest of the text; strcut() relies on this when no separator
    // follows its field.
    if (count < 0 || count > avail) count = avail;
    return string(chars() + from, count);
}

string string::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

string string::vformat(const char* fmt, va_list ap) {
    char small[128];
    va_list copy;
    // The first vsnprintf uses up ap, and a long text needs a second pass over the same arguments.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    // n leaves out the terminating zero: 127 characters fit in small, 128 need the larger buffer.
    if (n < (int)sizeof small) {
        out.assign(small, n);
    } else {
        char* big = new char[n + 1];
        std::vsnprintf(big, n + 1, fmt, copy);
        out.assign(big, n);
        delete[] big;
    }
    va_end(copy);
    return out;
}

bool operator==(const string& a, const string& b) {
    const int n = a.length();
    // memcmp over the full length also covers bytes after an embedded zero, which the overload for
    // plain C text does not reach.
    return n == b.length() && std::memcmp(a.chars(), b.chars(), n) == 0;
}

bool operator==(const string& a, const char* b) { return strcmpx(a.chars(), b) == 0; }

bool operator<(const string& a, const string& b) { return strcmpx(a.chars(), b.chars()) < 0; }

string operator+(const string& a, const string& b) {
    string out(a);
    out += b;
    return out;
}

string operator+(const string& a, const char* b) {
    string out(a);
    out += b;
    return out;
}

string operator+(const char* a, const string& b) {
    string out(a);
    out += b;
    return out;
}

int CmpNoCase(const string& a, const string& b) { return stricmp(a.chars(), b.chars()); }

std::size_t string_hash(const string& s) {
    // FNV-1a over the bytes of the text
    std::uint64_t h = 1469598103934665603ull;
    // Runs over length() bytes, the same ones operator== compares, so equal strings hash alike.
    for (int i = 0; i < s.length(); ++i) {
        h ^= static_cast<unsigned char>(s.chars()[i]);
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}
