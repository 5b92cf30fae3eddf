/*
 * Stores a set of bits in 64-bit words and searches, counts and combines them a word at a time.
 * Two rules tie the methods together: the word count always matches the size, and storage bits
 * past the size are zero. Operations that could set such bits, or that change the size, restore
 * the second rule through trimTail. Counting, equality, highestSet and the text form then use
 * whole words without checking the size again.
 */
#include "util/BitArray.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The builtins here and below are undefined for 0, so callers test the word first.
inline int lowestBit(std::uint64_t w) { return __builtin_ctzll(w); }
inline int highestBit(std::uint64_t w) { return 63 - __builtin_clzll(w); }

}  // namespace

std::size_t BitVector::wordsFor(int bits) {
    // Rounds up: 64 bits need (64 + 63) / 64 = 1 word, 65 bits need 2. Widening before the
    // addition keeps sizes near the largest int from overflowing.
    return bits > 0 ? (static_cast<std::size_t>(bits) + WORD_BITS - 1) / WORD_BITS : 0;
}

BitVector::BitVector(int bits, int initial)
    : bits_(bits > 0 ? bits : 0), words_(wordsFor(bits), initial ? ~Word(0) : Word(0)) {
    trimTail();
}

BitVector::BitVector(BitVector&& other) noexcept
    : bits_(other.bits_), words_(std::move(other.words_)) {
    // The source becomes a valid set of size 0, so its size and word count still agree and it can
    // be used again.
    other.bits_ = 0;
    other.words_.clear();
}

BitVector& BitVector::operator=(BitVector&& other) noexcept {
    if (this != &other) {
        bits_ = other.bits_;
        words_ = std::move(other.words_);
        other.bits_ = 0;
        other.words_.clear();
    }
    return *this;
}

void BitVector::trimTail() {
    const int used = bits_ % WORD_BITS;
    // With 70 bits, used is 6 and the last word keeps its low 6 bits. When used is 0 the last word
    // is full, and the mask would be 0 and wipe it, hence the test.
    if (used != 0 && !words_.empty()) words_.back() &= (Word(1) << used) - 1;
}

void BitVector::resize(int bits) {
    if (bits < 0) bits = 0;
    bits_ = bits;
    words_.resize(wordsFor(bits), 0);
    // Matters when shrinking: bits dropped from the last word would otherwise reappear as set
    // after a later growth.
    trimTail();
}

void BitVector::reset(int value) {
    std::fill(words_.begin(), words_.end(), value ? ~Word(0) : Word(0));
    trimTail();
}

void BitVector::set(int bit) {
    // The largest int can not be held: the size would not fit an int.
    if (bit < 0 || bit == std::numeric_limits<int>::max()) return;
    if (bit >= bits_) resize(bit + 1);
    words_[bit / WORD_BITS] |= Word(1) << (bit % WORD_BITS);
}

void BitVector::clear(int bit) {
    if (bit < 0 || bit >= bits_) return;
    words_[bit / WORD_BITS] &= ~(Word(1) << (bit % WORD_BITS));
}

bool BitVector::test(int bit) const {
    if (bit < 0 || bit >= bits_) return false;
    return (words_[bit / WORD_BITS] >> (bit % WORD_BITS)) & 1;
}

// Shared search for both kinds of bit: a clear search inverts each word, so the lowest 1 is the
// answer in either case. From 66 it starts in word 1 and masks off that word's low 2 bits.
int BitVector::scan(int from, bool wantSet) const {
    if (from < 0) from = 0;
    if (from >= bits_) return -1;
    std::size_t i = static_cast<std::size_t>(from) / WORD_BITS;
    // Bits below from in the first word are masked away.
    Word w = wantSet ? words_[i] : ~words_[i];
    w &= ~Word(0) << (from % WORD_BITS);
    while (true) {
        if (w != 0) {
            const int bit = static_cast<int>(i * WORD_BITS) + lowestBit(w);
            // A clear search may find the storage bits past the size.
            return bit < bits_ ? bit : -1;
        }
        // Later words need no mask, since all their bits lie above from.
        if (++i >= words_.size()) return -1;
        w = wantSet ? words_[i] : ~words_[i];
    }
}

int BitVector::findFirstSet(int from) const { return scan(from, true); }

int BitVector::findFirstClear(int from) const { return scan(from, false); }

int BitVector::highestSet() const {
    // The index is tested before it is decremented, so the unsigned counter stops at 0 instead of
    // wrapping.
    for (std::size_t i = words_.size(); i-- > 0;) {
        if (words_[i] != 0) return static_cast<int>(i * WORD_BITS) + highestBit(words_[i]);
    }
    return -1;
}

int BitVector::count() const {
    int n = 0;
    for (Word w : words_) n += __builtin_popcountll(w);
    return n;
}

bool BitVector::isEmpty() const {
    return std::all_of(words_.begin(), words_.end(), [](Word w) { return w == 0; });
}

BitVector& BitVector::operator&=(const BitVector& other) {
    if (other.bits_ > bits_) resize(other.bits_);
    const std::size_t common = std::min(words_.size(), other.words_.size());
    for (std::size_t i = 0; i < common; ++i) words_[i] &= other.words_[i];
    // Words the other set lacks count as clear, so they are zeroed rather than kept.
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(common), words_.end(), Word(0));
    return *this;
}

BitVector& BitVector::operator|=(const BitVector& other) {
    if (other.bits_ > bits_) resize(other.bits_);
    // After the resize this set has at least as many words as the other, so the index stays in
    // range.
    for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
    return *this;
}

void BitVector::complement() {
    for (Word& w : words_) w = ~w;
    // Inverting turned the zero storage bits past the size into ones.
    trimTail();
}

bool BitVector::operator==(const BitVector& other) const {
    return bits_ == other.bits_ && words_ == other.words_;
}

BitVector::operator string() const {
    std::vector<char> text(static_cast<std::size_t>(bits_) + 1, '0');
    for (std::size_t i = 0; i < words_.size(); ++i) {
        // The step w &= w - 1 drops the lowest set bit, so the loop runs once per set bit: 0b1010
        // writes positions 1 and 3.
        for (Word w = words_[i]; w != 0; w &= w - 1) text[i * WORD_BITS + lowestBit(w)] = '1';
    }
    text[static_cast<std::size_t>(bits_)] = '\0';
    return string(text.data(), bits_);
}

char* BitVector::output_vector() const {
    const string text = static_cast<string>(*this);
    char* out = new char[static_cast<std::size_t>(text.length()) + 1];
    // The extra byte copies the terminating zero.
    std::memcpy(out, text.chars(), static_cast<std::size_t>(text.length()) + 1);
    return out;
}
