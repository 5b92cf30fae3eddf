// One schedulable quantity (steps running in a class, nodes or initiators
// free, tasks of a user, a consumable resource in use ...), held four ways:
//  - the real amount: what is true now;
//  - one amount per virtual space (see VirtualSpaces), stored in the slot
//    that the index map of the calling thread's descriptor gives for the
//    space;
//  - the requirement of the step being placed, accumulated by the caller;
//  - the connotation: whether the number counts what is free
//    (AMOUNT_AVAILABLE: a step's requirement is subtracted and a range of
//    spaces reads as its least value) or what is in use (AMOUNT_USED: the
//    requirement is added and a range reads as its greatest value).
//
// Each operation reads the descriptor of the thread it runs on
// (virtual_spaces()), so an amount is used in the spaces of the state whose
// pass runs there.  The range-less operations act on the descriptor's
// current range: the
// virtual ones on spaces currentVirtualSpace .. lastInterferingVirtualSpace,
// the real ones on the real amount and spaces 0 .. lastInterferingVirtualSpace.
//
// An unsigned amount never wraps below zero: taking more than a value holds
// leaves it at 0.  The requirement is exempt; it is plain arithmetic and is
// read through getBoundedAmountRequirement(), which never goes below 0.
//
// No operation takes a lock; the records that own amounts are locked by
// their owners.
#pragma once

#include <cstdint>
#include <type_traits>

#include "util/QwString.h"
#include "util/SimpleVector.h"
#include "util/VirtualSpaces.h"

template <class T>
class ResourceAmount {
public:
    enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

    // Real amount and requirement 0, and a 0 for each space (at least one).
    explicit ResourceAmount(_amount_connotation connotation = AMOUNT_USED)
        : _real(0),
          _virtual(2, 3),
          _requirement(0),
          _connotation(connotation) {
        _virtual[0] = 0;
        const int count = virtual_spaces()->count;
        for (int i = 1; i < count; ++i) _virtual[i] = 0;
    }
    ResourceAmount(const ResourceAmount& other) = default;
    virtual ~ResourceAmount() = default;

    // Carries the whole state: real amount, every per-space amount,
    // requirement and connotation.
    virtual ResourceAmount& operator=(const ResourceAmount& other) {
        if (this != &other) {
            note_virtual_amount_change();
            _real = other._real;
            _virtual = other._virtual;
            _requirement = other._requirement;
            _connotation = other._connotation;
        }
        return *this;
    }

    // "cVS:<current> Real:<real> Req:<requirement>" followed by
    // " V<slot>:<amount>" for each space in order.
    virtual operator string() const {
        const VirtualSpaces* vs = virtual_spaces();
        string text("cVS:");
        text += static_cast<int>(vs->currentVirtualSpace);
        text += " Real:";
        appendNumber(text, _real);
        text += " Req:";
        appendNumber(text, _requirement);
        for (int i = 0; i < vs->count; ++i) {
            const int slot = vs->slot(i);
            text += " V";
            text += slot;
            text += ":";
            appendNumber(text, readSlot(slot));
        }
        return text;
    }

    virtual T getReal() const { return _real; }

    // The bound over the current range; one space when the range is one.
    virtual T getVirtual() const {
        const VirtualSpaces* vs = virtual_spaces();
        const int from = vs->currentVirtualSpace;
        const int to = vs->lastInterferingVirtualSpace;
        if (from == to) return readSpace(vs, to);
        return bound(vs, from, to);
    }

    virtual T getVirtual(int const& space) const { return readSpace(virtual_spaces(), space); }

    // The least (available) or greatest (used) value over spaces
    // from .. to; the value of space from alone when from >= to.
    virtual T getVirtual(int const& from, int const& to) const { return bound(virtual_spaces(), from, to); }

    // The requirement, never below 0.
    virtual T getBoundedAmountRequirement() {
        if constexpr (std::is_signed<T>::value) {
            return _requirement < 0 ? T(0) : _requirement;
        } else {
            return _requirement;
        }
    }

    virtual T getAmountRequirement() { return _requirement; }

    virtual void increaseReal(T const& amount) {
        increaseReal(amount, virtual_spaces()->lastInterferingVirtualSpace);
    }
    // Adds to the real amount and to every space 0 .. last.
    virtual void increaseReal(T const& amount, int const& last) {
        note_virtual_amount_change();
        _real += amount;
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = 0; i <= last; ++i) {
            const int space = static_cast<int>(i);
            writeSpace(vs, space, readSpace(vs, space) + amount);
        }
    }

    virtual void decreaseReal(T const& amount) {
        decreaseReal(amount, virtual_spaces()->lastInterferingVirtualSpace);
    }
    // Subtracts from the real amount and from every space 0 .. last.
    virtual void decreaseReal(T const& amount, int const& last) {
        note_virtual_amount_change();
        _real = less(_real, amount);
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = 0; i <= last; ++i) {
            const int space = static_cast<int>(i);
            writeSpace(vs, space, less(readSpace(vs, space), amount));
        }
    }

    virtual void setReal(T const& amount) { setReal(amount, virtual_spaces()->lastInterferingVirtualSpace); }
    // Sets the real amount and every space 0 .. last.
    virtual void setReal(T const& amount, int const& last) {
        note_virtual_amount_change();
        _real = amount;
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = 0; i <= last; ++i) writeSpace(vs, static_cast<int>(i), amount);
    }

    virtual void increaseVirtual(T const& amount) {
        const VirtualSpaces* vs = virtual_spaces();
        increaseVirtual(amount, vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
    }
    // Adds to every space from .. to; the real amount is untouched.
    virtual void increaseVirtual(T const& amount, int const& from, int const& to) {
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = from; i <= to; ++i) {
            const int space = static_cast<int>(i);
            writeSpace(vs, space, readSpace(vs, space) + amount);
        }
    }

    virtual void decreaseVirtual(T const& amount) {
        const VirtualSpaces* vs = virtual_spaces();
        decreaseVirtual(amount, vs->currentVirtualSpace, vs->lastInterferingVirtualSpace);
    }
    // Subtracts from every space from .. to; the real amount is untouched.
    virtual void decreaseVirtual(T const& amount, int const& from, int const& to) {
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = from; i <= to; ++i) {
            const int space = static_cast<int>(i);
            writeSpace(vs, space, less(readSpace(vs, space), amount));
        }
    }

    // Rebuilds a space from the one before it: space 0 from the real amount.
    virtual void resetVirtual(int const& space) {
        const VirtualSpaces* vs = virtual_spaces();
        if (space == 0) {
            writeSpace(vs, space, _real);
        } else {
            writeSpace(vs, space, readSpace(vs, space - 1));
        }
    }

    // Give back (increase) or take (decrease) the bounded requirement in the
    // current range of spaces, or now and in spaces 0 .. last.  What giving
    // back means depends on the connotation: it frees an available amount
    // and lowers a used one.
    virtual void increaseVirtualResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (_connotation == AMOUNT_AVAILABLE) increaseVirtual(b);
        else decreaseVirtual(b);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (_connotation == AMOUNT_AVAILABLE) decreaseVirtual(b);
        else increaseVirtual(b);
    }
    virtual void increaseRealResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (_connotation == AMOUNT_AVAILABLE) increaseReal(b);
        else decreaseReal(b);
    }
    virtual void decreaseRealResourcesByRequirements() {
        const T b = getBoundedAmountRequirement();
        if (_connotation == AMOUNT_AVAILABLE) decreaseReal(b);
        else increaseReal(b);
    }

    virtual void resetRequirement() { _requirement = 0; }
    virtual void increaseRequirement(T const& amount) { _requirement += amount; }
    virtual void decreaseRequirement(T const& amount) { _requirement -= amount; }

    virtual void setAmountConnotation(_amount_connotation connotation) { _connotation = connotation; }

    // The tighter of two values: the smaller for an available amount, the
    // larger for a used one.
    virtual T boundByAmountConnotation(T const& a, T const& b) const {
        if (_connotation == AMOUNT_AVAILABLE) return b < a ? b : a;
        return a < b ? b : a;
    }

protected:
    // value - amount, held at 0 for an unsigned type.
    static T less(T const& value, T const& amount) {
        if constexpr (std::is_unsigned<T>::value) {
            return value > amount ? T(value - amount) : T(0);
        } else {
            return value - amount;
        }
    }

    // A slot that has never been written reads as slot 0.
    T readSlot(int slot) const {
        if (slot < 0 || slot >= _virtual.size()) slot = 0;
        return _virtual[slot];
    }
    T readSpace(const VirtualSpaces* vs, int space) const { return readSlot(vs->slot(space)); }

    // The least (available) or greatest (used) value over spaces from .. to
    // of the descriptor; the value of space from alone when from >= to.
    T bound(const VirtualSpaces* vs, int from, int to) const {
        T b = readSpace(vs, from);
        for (std::int64_t i = std::int64_t(from) + 1; i <= to; ++i)
            b = boundByAmountConnotation(b, readSpace(vs, static_cast<int>(i)));
        return b;
    }

    // Writing a slot past the array grows it.  The slots that the growth
    // brings into use keep what they read as until then, the amount of
    // slot 0, rather than whatever the new storage held.
    void writeSpace(const VirtualSpaces* vs, int space, T const& value) {
        note_virtual_amount_change();
        const int slot = vs->slot(space);
        const int used = _virtual.size();
        if (slot <= used) {
            _virtual[slot] = value;
            return;
        }
        const T fill = readSlot(0);
        _virtual[slot] = value;  // grows once
        for (int i = used; i < slot; ++i) _virtual[i] = fill;
    }

    static void appendNumber(string& text, T const& value) {
        if constexpr (std::is_signed<T>::value) {
            text += static_cast<long long>(value);
        } else {
            text += string::format("%llu", static_cast<unsigned long long>(value));
        }
    }

    T _real;
    SimpleVector<T> _virtual;
    T _requirement;
    _amount_connotation _connotation;
};

// An unsigned amount (T) whose requirement is read as the signed type of the
// same width (S), so that a requirement decreased below zero counts as 0,
// and whose real decrease takes no more than the real amount holds.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
    using Base = ResourceAmount<T>;

public:
    static_assert(std::is_unsigned<T>::value && std::is_signed<S>::value && sizeof(T) == sizeof(S),
                  "an unsigned amount type and the signed type of its width");

    explicit ResourceAmountUnsigned(typename Base::_amount_connotation connotation = Base::AMOUNT_USED)
        : Base(connotation) {}
    using Base::operator=;

    T getBoundedAmountRequirement() override {
        const S signedRequirement = static_cast<S>(this->_requirement);
        return signedRequirement < 0 ? T(0) : this->_requirement;
    }

    void decreaseReal(T const& amount) override {
        decreaseReal(amount, virtual_spaces()->lastInterferingVirtualSpace);
    }

    // Takes d, the smaller of the amount and the real amount, from the real
    // amount and from every space 0 .. last, so the real amount stops at 0.
    // A space that holds less than d stops at 0 as well.
    void decreaseReal(T const& amount, int const& last) override {
        const T d = this->_real > amount ? amount : this->_real;
        note_virtual_amount_change();
        this->_real -= d;
        const VirtualSpaces* vs = virtual_spaces();
        for (std::int64_t i = 0; i <= last; ++i) {
            const int space = static_cast<int>(i);
            this->writeSpace(vs, space, Base::less(this->readSpace(vs, space), d));
        }
    }
};
