// Bit sets over the numbers 0 .. size-1: job keys in use, machines that
// qualify for a node, machines of a reservation, CPUs of a machine.
//
// BitVector is the set itself; BitArray is the same set used as a value
// (the CPU sets of the processor managers, the elements of growable arrays
// of bit sets) and adds the operators that yield new sets.  Every operation
// works a 64-bit word at a time.
//
// Rules shared by all operations:
//  - a bit outside 0 .. size-1 reads as clear;
//  - setting a bit at or past the size grows the set to hold it (the new
//    bits in between are clear); clearing such a bit changes nothing;
//  - negative bit numbers are ignored;
//  - combining two sets of different sizes treats the missing bits of the
//    shorter one as clear, and the result has the larger size.
#pragma once

#include <cstdint>
#include <vector>

#include "util/QwString.h"

class BitVector {
public:
    // A set of `bits` bits, all set when initial is nonzero, else all clear.
    // A negative size is taken as 0.
    BitVector(int bits, int initial);
    BitVector(const BitVector& other) = default;
    BitVector(BitVector&& other) noexcept;
    BitVector& operator=(const BitVector& other) = default;
    BitVector& operator=(BitVector&& other) noexcept;
    virtual ~BitVector() = default;

    int size() const { return bits_; }
    // New bits are clear; shrinking drops the bits past the new size.
    void resize(int bits);
    // Sets every bit (value nonzero) or clears every bit, keeping the size.
    void reset(int value);

    void set(int bit);
    void clear(int bit);
    bool test(int bit) const;
    // Membership: whether the bit is set.
    bool operator==(int bit) const { return test(bit); }

    // Lowest set (clear) bit at or after from, or -1 when there is none
    // within the size.  A negative from starts at bit 0.
    int findFirstSet(int from) const;
    int findFirstClear(int from) const;
    // Lowest and highest set bit, -1 for an empty set.
    int lowestSet() const { return findFirstSet(0); }
    int highestSet() const;

    // Number of set bits.
    int count() const;
    // True when no bit is set (whatever the size).
    bool isEmpty() const;

    BitVector& operator&=(const BitVector& other);
    BitVector& operator|=(const BitVector& other);
    // Flips every bit within the size.
    void complement();

    // Equal when both have the same size and the same bits set.
    bool operator==(const BitVector& other) const;
    bool operator!=(const BitVector& other) const { return !(*this == other); }

    // Text form: one '1' or '0' per bit, bit 0 first; empty for size 0.
    operator string() const;
    // The same text in a new character array that the caller frees with
    // delete[].
    char* output_vector() const;

private:
    using Word = std::uint64_t;
    static constexpr int WORD_BITS = 64;

    static std::size_t wordsFor(int bits);
    // Clears the storage bits past the size, so that whole-word operations
    // (count, equality, searches) never see them.
    void trimTail();
    int scan(int from, bool wantSet) const;

    std::int32_t bits_;
    std::vector<Word> words_;
};

class BitArray : public BitVector {
public:
    BitArray() : BitArray(0, 0) {}
    BitArray(int size, int initial) : BitVector(size, initial) {}
    BitArray(const BitVector& other) : BitVector(other) {}
    BitArray(const BitArray& other) = default;
    BitArray(BitArray&& other) noexcept = default;
    BitArray& operator=(const BitVector& other) {
        BitVector::operator=(other);
        return *this;
    }
    BitArray& operator=(const BitArray& other) = default;
    BitArray& operator=(BitArray&& other) noexcept = default;
    ~BitArray() override = default;

    using BitVector::operator==;
    using BitVector::operator!=;

    BitArray operator&(const BitVector& other) const {
        BitArray r(*this);
        r &= other;
        return r;
    }
    BitArray operator|(const BitVector& other) const {
        BitArray r(*this);
        r |= other;
        return r;
    }
    BitArray operator~() const {
        BitArray r(*this);
        r.complement();
        return r;
    }
};
