// The fields of a record kind, declared once.
//
// A record kind lists its fields in one table: specification number and
// member (the field kind follows from the member's type).  The same table
// drives encode, decode, fetch by number, fetch by name (the name is the
// specification's, record/Specification.h) and insert, so adding a field is
// one line:
//
//     class Partition : public FieldRecord<Partition> {
//     public:
//         static const FieldTable<Partition>& fields() {
//             static const FieldTable<Partition> table{
//                 field(QW_PartitionName, &Partition::name),
//                 field(QW_PartitionSize, &Partition::size),
//                 record_field<&Partition::switches>(QW_PartitionSwitches),
//             };
//             return table;
//         }
//         string name;
//         int32_t size = 0;
//         ContextList<Switch> switches;
//     };
//
// Encoding writes the fields in table order, each as its specification
// number and an element (Context::route_variable); a plain field goes
// straight from its member to the stream in that same form, without an
// element being made, unless the record fetches it some other way.  Decoding takes a field
// only from the element of its own kind (an integer field from an integer
// element, an array field from an array of its element type, ...); any other
// element, or a specification the table does not have, fails.  Plain values
// are read straight into their members; a record field (a nested record or
// context list) is decoded in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "record/Context.h"
#include "record/Element.h"
#include "record/Specification.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"
#include "util/QwString.h"

enum class FieldKind {
    Integer,         // int32_t
    Integer64,       // int64_t
    Float,           // double
    String,          // string
    IntegerArray,    // Vector<int>
    Integer64Array,  // Vector<long long>
    FloatArray,      // Vector<double>
    StringArray,     // Vector<string>
    Record,          // a member record (Context or a subclass)
};

template <class R>
struct Field {
    QW_Specification spec;
    FieldKind kind;
    int32_t R::*integer = nullptr;
    int64_t R::*integer64 = nullptr;
    double R::*real = nullptr;
    string R::*text = nullptr;
    Vector<int> R::*integers = nullptr;
    Vector<long long> R::*integers64 = nullptr;
    Vector<double> R::*reals = nullptr;
    Vector<string> R::*texts = nullptr;
    Context* (*record)(R&) = nullptr;
    // A record field that decodes through its member rather than into the
    // record that f.record gives (a list made on first use).
    int (*record_decode)(R&, QwStream&) = nullptr;
    // A text or list kept in a part of the record made on first use: the
    // place of the field in the part, the part made now when make is set;
    // null (make unset) while the part was never made.  The field reads as
    // empty then, and an empty value stored or decoded leaves the part
    // unmade.
    string* (*text_in)(R&, bool make) = nullptr;
    Vector<string>* (*texts_in)(R&, bool make) = nullptr;
    // A whole number kept so: it reads as integer_unmade while the part was
    // never made, and a value stored or decoded that equals it leaves the
    // part unmade.
    int32_t* (*integer_in)(R&, bool make) = nullptr;
    int32_t integer_unmade = 0;
};

template <class R>
Field<R> field(QW_Specification spec, int32_t R::*member) {
    Field<R> f{spec, FieldKind::Integer};
    f.integer = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, int64_t R::*member) {
    Field<R> f{spec, FieldKind::Integer64};
    f.integer64 = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, double R::*member) {
    Field<R> f{spec, FieldKind::Float};
    f.real = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, string R::*member) {
    Field<R> f{spec, FieldKind::String};
    f.text = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, Vector<int> R::*member) {
    Field<R> f{spec, FieldKind::IntegerArray};
    f.integers = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, Vector<long long> R::*member) {
    Field<R> f{spec, FieldKind::Integer64Array};
    f.integers64 = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, Vector<double> R::*member) {
    Field<R> f{spec, FieldKind::FloatArray};
    f.reals = member;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, Vector<string> R::*member) {
    Field<R> f{spec, FieldKind::StringArray};
    f.texts = member;
    return f;
}

template <class R>
Field<R> field(QW_Specification spec, string* (*in_part)(R&, bool)) {
    Field<R> f{spec, FieldKind::String};
    f.text_in = in_part;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, Vector<string>* (*in_part)(R&, bool)) {
    Field<R> f{spec, FieldKind::StringArray};
    f.texts_in = in_part;
    return f;
}
template <class R>
Field<R> field(QW_Specification spec, int32_t* (*in_part)(R&, bool), int32_t unmade) {
    Field<R> f{spec, FieldKind::Integer};
    f.integer_in = in_part;
    f.integer_unmade = unmade;
    return f;
}

namespace field_table_detail {
// The class that declares the fetch(QW_Specification) a kind has.
template <class C>
C* fetch_owner(Element* (C::*)(QW_Specification));

template <class P>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
    using record = R;
};
}  // namespace field_table_detail

// A member record: record_field<&Kind::member>(spec).
template <auto Member>
Field<typename field_table_detail::member_of<decltype(Member)>::record> record_field(QW_Specification spec) {
    using R = typename field_table_detail::member_of<decltype(Member)>::record;
    Field<R> f{spec, FieldKind::Record};
    f.record = [](R& r) -> Context* { return &(r.*Member); };
    return f;
}

// The specification numbers that the transaction the calling thread runs
// wants encoded (RouteRequest::specificationVector); null when it wants
// every field or the thread runs none.  A record field travels only when
// its own number is wanted, and then with its wanted fields.
const Vector<int>* wanted_specifications();

template <class R>
class FieldTable {
public:
    FieldTable(std::initializer_list<Field<R>> rows) : rows_(rows), sorted_(rows) {
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [](const Field<R>& a, const Field<R>& b) { return a.spec < b.spec; });
        // A kind's numbers lie close together: when they do, a row is found
        // by its number's offset from the first, without a search.
        if (!sorted_.empty()) {
            const long span = static_cast<long>(sorted_.back().spec) - static_cast<long>(sorted_.front().spec) + 1;
            if (span <= 4 * static_cast<long>(sorted_.size()) + 64 && sorted_.size() < 0x7fff) {
                first_ = static_cast<long>(sorted_.front().spec);
                index_.assign(static_cast<std::size_t>(span), -1);
                for (std::size_t i = 0; i < sorted_.size(); ++i) {
                    int16_t& slot = index_[static_cast<std::size_t>(static_cast<long>(sorted_[i].spec) - first_)];
                    if (slot < 0) slot = static_cast<int16_t>(i);
                }
            }
        }
    }

    const std::vector<Field<R>>& rows() const { return rows_; }

    // The field of spec; null when the kind has none.
    const Field<R>* find(QW_Specification spec) const {
        if (!index_.empty()) {
            const long at = static_cast<long>(spec) - first_;
            if (at < 0 || at >= static_cast<long>(index_.size())) return nullptr;
            const int16_t row = index_[static_cast<std::size_t>(at)];
            return row < 0 ? nullptr : &sorted_[static_cast<std::size_t>(row)];
        }
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), spec,
                                   [](const Field<R>& f, QW_Specification s) { return f.spec < s; });
        return it != sorted_.end() && it->spec == spec ? &*it : nullptr;
    }

    // Every field in table order, or only those the running transaction
    // asks for (wanted_specifications); stops at the first that fails.  A
    // field that the record fetches plainly (plain_field) goes straight from
    // its member to the stream; the others through fetch (route_variable).
    int encode(R& record, QwStream& stream, const char* caller) const {
        if (const Vector<int>* wanted = wanted_specifications()) {
            // The wanted list is short: each of its numbers is looked up.
            for (int i = 0; i < wanted->size(); ++i) {
                const Field<R>* f = find(static_cast<QW_Specification>((*wanted)[i]));
                if (f && !encode_field(record, *f, stream, caller)) return 0;
            }
            return 1;
        }
        for (const Field<R>& f : rows_)
            if (!encode_field(record, f, stream, caller)) return 0;
        return 1;
    }

    int encode_field(R& record, const Field<R>& f, QwStream& stream, const char* caller) const {
        return record.plain_field(f.spec) ? Context::report_route(f.spec, caller, write(record, f, stream))
                                          : record.route_variable(stream, f.spec, caller);
    }

    // The field's number and its value, as route_variable writes them.
    int write(R& r, const Field<R>& f, QwStream& stream) const {
        int32_t number = f.spec;
        if (!xdr_int(stream.xdrs(), &number)) return 0;
        switch (f.kind) {
        // A reply may encode a record while its owner's thread changes a
        // number in it (a step's state): whole numbers are read as one
        // access, and writers that run beside replies store them so too.
        case FieldKind::Integer: {
            int32_t v = integer_of(r, f);
            return plain_wire::encode(stream, v);
        }
        case FieldKind::Integer64: {
            int64_t v = __atomic_load_n(&(r.*f.integer64), __ATOMIC_RELAXED);
            return plain_wire::encode(stream, v);
        }
        case FieldKind::Float: return plain_wire::encode(stream, r.*f.real);
        case FieldKind::String: return plain_wire::encode(stream, text_of(r, f));
        case FieldKind::IntegerArray: return plain_wire::encode(stream, r.*f.integers);
        case FieldKind::Integer64Array: return plain_wire::encode(stream, r.*f.integers64);
        case FieldKind::FloatArray: return plain_wire::encode(stream, r.*f.reals);
        case FieldKind::StringArray: return plain_wire::encode(stream, texts_of(r, f));
        case FieldKind::Record: return f.record(r)->route(stream);
        }
        return 0;
    }

    // A new element with the field's value; for a record field the member
    // record itself (its deallocate does nothing).  Array values view the
    // member's vector (a list in a part never made: an empty vector of the
    // element's own).
    Element* fetch(R& r, const Field<R>& f) const {
        switch (f.kind) {
        case FieldKind::Integer: return Element::allocate_int(f.integer_in ? integer_of(r, f) : r.*f.integer);
        case FieldKind::Integer64: return Element::allocate_int64(r.*f.integer64);
        case FieldKind::Float: return Element::allocate_float(r.*f.real);
        case FieldKind::String: return Element::allocate_string(text_of(r, f));
        case FieldKind::IntegerArray: return Element::allocate_array(QW_INTEGER, &(r.*f.integers));
        case FieldKind::Integer64Array: return Element::allocate_array(QW_INT64, &(r.*f.integers64));
        case FieldKind::FloatArray: return Element::allocate_array(QW_FLOAT, &(r.*f.reals));
        case FieldKind::StringArray:
            if (!f.texts_in) return Element::allocate_array(QW_STRING, &(r.*f.texts));
            if (Vector<string>* in = f.texts_in(r, false)) return Element::allocate_array(QW_STRING, in);
            return Element::allocate_array(QW_STRING, new Vector<string>, 1);
        case FieldKind::Record: return f.record(r);
        }
        return nullptr;
    }

    // Stores a value of the field's own kind; 1, or 0 (field unchanged) for
    // a value of another kind.  The value stays the caller's.  A record
    // field takes no value: it is filled by decoding.
    int store(R& r, const Field<R>& f, Element* value) const {
        if (!value || !accepts(f, value)) return 0;
        switch (f.kind) {
        case FieldKind::Integer: {
            int v = 0;
            if (!value->to_int(v)) return 0;
            if (f.integer_in)
                put_integer(r, f, v);
            else
                r.*f.integer = v;
            return 1;
        }
        case FieldKind::Integer64: {
            long long v = 0;
            if (!value->to_int64(v)) return 0;
            r.*f.integer64 = v;
            return 1;
        }
        case FieldKind::Float: {
            double v = 0;
            if (!value->to_float(v)) return 0;
            r.*f.real = v;
            return 1;
        }
        case FieldKind::String: {
            if (!f.text_in) {
                value->to_string(r.*f.text);
                return 1;
            }
            string v;
            value->to_string(v);
            put_text(r, f, v);
            return 1;
        }
        case FieldKind::IntegerArray: return value->to_vector(r.*f.integers);
        case FieldKind::Integer64Array: return value->to_vector(r.*f.integers64);
        case FieldKind::FloatArray: return value->to_vector(r.*f.reals);
        case FieldKind::StringArray: {
            if (!f.texts_in) return value->to_vector(r.*f.texts);
            Vector<string> v;
            if (!value->to_vector(v)) return 0;
            put_texts(r, f, v);
            return 1;
        }
        case FieldKind::Record: return 0;
        }
        return 0;
    }

    // Reads the element that follows the field's number into the field: a
    // plain value straight into the member, a record field in place.
    int decode(R& r, const Field<R>& f, QwStream& stream) const {
        switch (f.kind) {
        case FieldKind::Integer: {
            if (!f.integer_in) return plain_wire::decode(stream, r.*f.integer);
            int32_t v = 0;
            if (!plain_wire::decode(stream, v)) return 0;
            put_integer(r, f, v);
            return 1;
        }
        case FieldKind::Integer64: return plain_wire::decode(stream, r.*f.integer64);
        case FieldKind::Float: return plain_wire::decode(stream, r.*f.real);
        case FieldKind::String: {
            if (!f.text_in) return plain_wire::decode(stream, r.*f.text);
            string v;
            if (!plain_wire::decode(stream, v)) return 0;
            put_text(r, f, v);
            return 1;
        }
        case FieldKind::IntegerArray: return plain_wire::decode(stream, r.*f.integers);
        case FieldKind::Integer64Array: return plain_wire::decode(stream, r.*f.integers64);
        case FieldKind::FloatArray: return plain_wire::decode(stream, r.*f.reals);
        case FieldKind::StringArray: {
            if (!f.texts_in) return plain_wire::decode(stream, r.*f.texts);
            Vector<string> v;
            if (!plain_wire::decode(stream, v)) return 0;
            put_texts(r, f, v);
            return 1;
        }
        case FieldKind::Record: {
            if (f.record_decode) return f.record_decode(r, stream);
            Element* target = f.record(r);
            return Element::route_decode(stream, target);
        }
        }
        return 0;
    }

private:
    // A text or list field's value: the member, or its place in the part
    // (an empty value, never written, while the part was never made).
    // Non-const only because the encoders take their value so.
    static string& text_of(R& r, const Field<R>& f) {
        static string none;
        if (!f.text_in) return r.*f.text;
        string* in = f.text_in(r, false);
        return in ? *in : none;
    }
    static Vector<string>& texts_of(R& r, const Field<R>& f) {
        static Vector<string> none;
        if (!f.texts_in) return r.*f.texts;
        Vector<string>* in = f.texts_in(r, false);
        return in ? *in : none;
    }
    // A whole number field's value, read as one access (the member, its
    // place in the part, or the unmade value).
    static int32_t integer_of(R& r, const Field<R>& f) {
        if (!f.integer_in) return __atomic_load_n(&(r.*f.integer), __ATOMIC_RELAXED);
        const int32_t* in = f.integer_in(r, false);
        return in ? __atomic_load_n(in, __ATOMIC_RELAXED) : f.integer_unmade;
    }
    // Stores a value into a field kept in a part.  A value that reads and
    // travels as the part's default does (an empty text; an empty list of
    // the default increment, which the wire carries; a number equal to its
    // unmade value) makes no part.
    static void put_integer(R& r, const Field<R>& f, int32_t v) {
        if (int32_t* in = f.integer_in(r, v != f.integer_unmade)) __atomic_store_n(in, v, __ATOMIC_RELAXED);
    }
    static void put_text(R& r, const Field<R>& f, const string& v) {
        if (string* in = f.text_in(r, v.length() > 0)) *in = v;
    }
    static void put_texts(R& r, const Field<R>& f, const Vector<string>& v) {
        const bool plain = v.size() == 0 && v.get_increment() == Vector<string>().get_increment();
        if (Vector<string>* in = f.texts_in(r, !plain)) *in = v;
    }

    // Whether value is an element of the field's own kind.
    static bool accepts(const Field<R>& f, Element* value) {
        switch (f.kind) {
        case FieldKind::Integer: return value->type() == QW_INTEGER;
        case FieldKind::Integer64: return value->type() == QW_INT64;
        case FieldKind::Float: return value->type() == QW_FLOAT;
        case FieldKind::String: return value->type() == QW_STRING;
        case FieldKind::IntegerArray: return is_array_of(value, QW_INTEGER);
        case FieldKind::Integer64Array: return is_array_of(value, QW_INT64);
        case FieldKind::FloatArray: return is_array_of(value, QW_FLOAT);
        case FieldKind::StringArray: return is_array_of(value, QW_STRING);
        case FieldKind::Record: return false;
        }
        return false;
    }

    static bool is_array_of(Element* value, QW_Type element_type) {
        // Every array, and only an array, answers QW_ARRAY.
        return value->type() == QW_ARRAY && static_cast<ArrayElement*>(value)->element_type() == element_type;
    }

    std::vector<Field<R>> rows_;
    std::vector<Field<R>> sorted_;
    // The row in sorted_ of each number from first_ on (-1: none); empty
    // when the numbers lie too far apart, and the rows are searched.
    long first_ = 0;
    std::vector<int16_t> index_;
};

// The record operations of a kind R whose fields are in R::fields().
// Specifications the table does not have go to Base.
template <class R, class Base = Context>
class FieldRecord : public Base {
public:
    // Whether fetch(spec) gives the value of the table's member as it
    // stands, so that encoding may write the member itself.  True for a
    // record of exactly kind R when R keeps this fetch; a kind (or a
    // subclass) with a fetch of its own answers for itself.
    bool plain_field(QW_Specification) override {
        using Owner = std::remove_pointer_t<decltype(field_table_detail::fetch_owner(&R::fetch))>;
        return std::is_same<Owner, FieldRecord>::value && typeid(*this) == typeid(R);
    }

    int encode(QwStream& stream) override {
        return table_of().encode(self(), stream, __PRETTY_FUNCTION__);
    }

    int decode(QW_Specification spec, QwStream& stream) override {
        const FieldTable<R>& table = table_of();
        if (const Field<R>* f = table.find(spec)) return table.decode(self(), *f, stream);
        return Base::decode(spec, stream);
    }

    Element* fetch(QW_Specification spec) override {
        const FieldTable<R>& table = table_of();
        if (const Field<R>* f = table.find(spec)) return table.fetch(self(), *f);
        return Base::fetch(spec);
    }

    Element* fetch(const char* name) override { return Context::fetch(name); }

    // Stores the value into its field, then frees the value.
    int insert(QW_Specification spec, Element* value) override {
        const Field<R>* f = table_of().find(spec);
        if (!f) return Base::insert(spec, value);
        int result = table_of().store(self(), *f, value);
        if (value) value->deallocate();
        return result;
    }

    // Stores the value into its field; the value stays the caller's.
    int do_insert(QW_Specification spec, Element* value) override {
        if (const Field<R>* f = table_of().find(spec)) return table_of().store(self(), *f, value);
        return Base::do_insert(spec, value);
    }

private:
    R& self() { return static_cast<R&>(*this); }
    // The kind's table, fetched once (it lives as long as the process).
    static const FieldTable<R>& table_of() {
        static const FieldTable<R>& table = R::fields();
        return table;
    }
};
