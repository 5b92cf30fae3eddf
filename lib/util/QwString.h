// The system's text string.  Texts of up to 23 characters live inside the
// object; longer ones in a heap block of their own.  A copy always points at
// its own buffer, never at the source's.  The object is 24 bytes and has no
// virtual table: the inline characters share their place with the heap
// block's pointer and length, and the last byte tells the two apart.  Inline,
// it holds how many of the 23 places are free, so that a text of 23
// characters finds its terminating zero there; on the heap it holds a mark
// above 23.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Byte-order comparison that treats a null pointer as the empty text.
int strcmpx(const char* a, const char* b);
// Case-blind comparison (ASCII), null treated as the empty text.
int stricmp(const char* a, const char* b);
// Atomically: if *word == *expected store value and answer 1, else answer 0.
int compare_and_swap(int* word, int* expected, int value);

class string {
public:
    static constexpr int INLINE_MAX = 23;

    string();
    string(const char* text);
    string(const char* text, int length);
    string(const string& other);
    string(string&& other) noexcept;
    explicit string(int value);        // decimal form
    explicit string(long long value);  // decimal form
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* text);

    string& operator+=(const string& other);
    string& operator+=(const char* text);
    string& operator+=(char c);
    string& operator+=(int value);
    string& operator+=(long long value);

    const char* chars() const { return on_heap() ? heap_.block : inline_; }
    const char* c_str() const { return chars(); }
    int length() const { return on_heap() ? heap_.length : INLINE_MAX - static_cast<unsigned char>(inline_[INLINE_MAX]); }
    bool empty() const { return length() == 0; }
    bool on_heap() const { return static_cast<unsigned char>(inline_[INLINE_MAX]) > INLINE_MAX; }
    char operator[](int i) const { return (i >= 0 && i < length()) ? chars()[i] : '\0'; }

    // Removes leading and trailing blanks (space, tab, newline, return).
    string& strip();
    // Cuts the text at the last occurrence of c (c itself is dropped); a text
    // without c is kept whole.
    string& strtrunc(char c);
    // The field-th piece (1-based) of the text split at c; empty when absent.
    string strcut(char c, int field) const;
    // Leading decimal integer of the text; 0 when there is none.
    int toint() const;
    // Lower/upper-cases the text in place (ASCII).
    string& to_lower();
    string& to_upper();
    // Index of the first c at or after from; -1 when absent.
    int find(char c, int from = 0) const;
    string substr(int from, int count = -1) const;
    // The text formatted like printf.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // The same from an argument list (which it consumes).
    static string vformat(const char* fmt, va_list ap);

    friend bool operator==(const string& a, const string& b);
    friend bool operator==(const string& a, const char* b);
    friend bool operator!=(const string& a, const string& b) { return !(a == b); }
    friend bool operator!=(const string& a, const char* b) { return !(a == b); }
    friend bool operator<(const string& a, const string& b);

private:
    void assign(const char* text, int length);
    void append(const char* text, int length);
    // Moves other's text into this string, which holds no heap block.
    void take(string& other) noexcept;
    char* text() { return on_heap() ? heap_.block : inline_; }
    // Records the length of the text now in place: inline for a length up
    // to INLINE_MAX (the characters and their zero already written), else in
    // heap_ (its block already set).
    void set_length(int length) {
        if (length > INLINE_MAX) {
            heap_.length = length;
            inline_[INLINE_MAX] = static_cast<char>(HEAP_MARK);
        } else {
            inline_[INLINE_MAX] = static_cast<char>(INLINE_MAX - length);
        }
    }
    // The empty inline text.
    void clear_inline() {
        inline_[0] = '\0';
        inline_[INLINE_MAX] = static_cast<char>(INLINE_MAX);
    }

    static constexpr unsigned char HEAP_MARK = 0xff;
    struct Heap {
        char* block;
        int32_t length;
    };
    union {
        char inline_[INLINE_MAX + 1];
        Heap heap_;
    };
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);

// Case-blind comparison of two strings through stricmp.
int CmpNoCase(const string& a, const string& b);

// Hash of the text, for the hash tables.
std::size_t string_hash(const string& s);
