// The record operations shared by the machine, adapter, run-policy and
// processor records.
//
// A kind R lists its fields once, in R::fields() (record/FieldTable.h), and
// its processor sets, when it has any, in R::bit_sets(): a bit set travels
// as a string element holding one '1' or '0' per bit, bit 0 first (the text
// form of BitVector), so that its size travels with it.  Encoding writes the
// table's fields in table order and then the bit sets; decoding, fetch by
// number and by name and insert all come from the same two tables.
//
// Decoding is strict: a specification that neither table has fails the
// decoding (after one log line), as does a value of the wrong kind or a bit
// set text with any character besides '0' and '1'.
//
// Record fields held by pointer are declared with pointer_field: the
// accessor hands out the record to encode, fetch and decode (making it first
// when the holder makes its records on demand).
#pragma once

#include <vector>

#include "log/Debug.h"
#include "record/Context.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "record/Specification.h"
#include "util/BitArray.h"
#include "util/QwString.h"

template <class R>
struct BitSetField {
    QW_Specification spec;
    BitArray R::*member;
};

// A record field reached through an accessor.
template <class R>
Field<R> pointer_field(QW_Specification spec, Context* (*accessor)(R&)) {
    Field<R> f{spec, FieldKind::Record};
    f.record = accessor;
    return f;
}

// The wire text of a bit set, and back.  bit_set_from_text answers 1, or 0
// (out unchanged) for a text with a character besides '0' and '1'.
string bit_set_text(const BitVector& bits);
int bit_set_from_text(const string& text, BitArray& out);
// Logs a specification that a record kind does not have; answers 0.
int unknown_specification(const char* kind, QW_Specification spec, const char* caller);

template <class R, class Base = Context>
class ModelRecord : public FieldRecord<R, Base> {
    using Fields = FieldRecord<R, Base>;

public:
    // No bit sets unless R declares its own.
    static const std::vector<BitSetField<R>>& bit_sets() {
        static const std::vector<BitSetField<R>> none;
        return none;
    }

    int encode(QwStream& stream) override {
        if (!Fields::encode(stream)) return 0;
        for (const BitSetField<R>& f : R::bit_sets()) {
            if (!this->route_variable(stream, f.spec, __PRETTY_FUNCTION__)) return 0;
        }
        return 1;
    }

    int decode(QW_Specification spec, QwStream& stream) override {
        if (const BitSetField<R>* f = find_bit_set(spec)) {
            Element* value = nullptr;
            if (!Element::route_decode(stream, value)) return 0;
            int ok = store_bit_set(*f, value);
            Element::discard(value);
            return ok;
        }
        if (!R::fields().find(spec)) return unknown_specification(self().type_name(), spec, __PRETTY_FUNCTION__);
        return Fields::decode(spec, stream);
    }

    Element* fetch(QW_Specification spec) override {
        if (const BitSetField<R>* f = find_bit_set(spec)) {
            return Element::allocate_string(bit_set_text(self().*(f->member)));
        }
        return Fields::fetch(spec);
    }

    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(QW_Specification spec, Element* value) override {
        if (const BitSetField<R>* f = find_bit_set(spec)) {
            int result = store_bit_set(*f, value);
            if (value) value->deallocate();
            return result;
        }
        return Fields::insert(spec, value);
    }

    int do_insert(QW_Specification spec, Element* value) override {
        if (const BitSetField<R>* f = find_bit_set(spec)) return store_bit_set(*f, value);
        return Fields::do_insert(spec, value);
    }

private:
    R& self() { return static_cast<R&>(*this); }

    static const BitSetField<R>* find_bit_set(QW_Specification spec) {
        for (const BitSetField<R>& f : R::bit_sets()) {
            if (f.spec == spec) return &f;
        }
        return nullptr;
    }

    int store_bit_set(const BitSetField<R>& f, Element* value) {
        if (!value || value->type() != QW_STRING) return 0;
        string text;
        value->to_string(text);
        return bit_set_from_text(text, self().*(f.member));
    }
};
