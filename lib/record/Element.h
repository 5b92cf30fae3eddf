// Elements: every value and record that travels on a record stream, is
// fetched by specification number or takes part in an expression.
//
// Wire form of an element: its type code (the XDR integer sub_type()), then
// its value.  The value of
//   - an integer (QW_INTEGER) is one XDR integer;
//   - a 64-bit integer (QW_INT64) is the library's 64-bit XDR integer;
//   - a float (QW_FLOAT) is an XDR double;
//   - a string (QW_STRING) is the stream's string form (length, bytes,
//     padding);
//   - an array (QW_ARRAY) is the XDR integer of its element type (QW_INTEGER,
//     QW_INT64, QW_FLOAT or QW_STRING), then the array's count, its growth
//     increment and the bare values of its elements;
//   - a record is framed by Context::route (record/Context.h).
//
// route() writes the code and the value when the stream encodes and reads
// both when it decodes; a decoded code that is not the element's own fails.
// Element::route_decode reads an element whose kind the reader does not
// know yet: it reads the code first and makes the element of that kind.
//
// Decoding is safe against hostile input: lengths and counts are checked
// against the stream's limits and against what the stream still holds before
// anything is allocated, an unknown type code fails, and a failed decode
// frees whatever it made.
#pragma once

#include <cstdint>
#include <cstring>

#include "record/Specification.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class QwStream;
class Context;
class GenericVector;
struct ELEM;
// The operators of expressions; enumerated by the expression code.
enum Operator : int32_t;

// Type codes.  A record answers type() with QW_CONTEXT and tells its kind by
// sub_type(); the other codes are those of the plain values.
enum QW_Type : int32_t {
    QW_MACHINE = 6,
    QW_ARRAY = 14,
    QW_CONTEXT = 17,
    QW_FLOAT = 27,
    QW_INT64 = 28,
    QW_INTEGER = 29,
    QW_STRING = 55,
};

// The library's name of a type code; "UNKNOWN" for a code it does not know.
const char* type_to_string(QW_Type type);

class Element {
public:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;

    virtual ~Element();

    virtual QW_Type type() const = 0;
    // The kind within the type; the type itself unless a subclass says more.
    virtual QW_Type sub_type() const { return type(); }
    virtual const char* type_name();
    // Conversions.  to_string sets out to the element's text (the empty text
    // when the element has none) and returns it.  The others answer 1 and set
    // their argument when the element converts, 0 (argument untouched) when
    // it does not.
    virtual string& to_string(string& out);
    virtual int to_int(int& out);
    virtual int to_int64(long long& out);
    virtual int to_float(double& out);
    virtual int to_vector(GenericVector& out);
    virtual int to_ELEM(ELEM*& out);
    // Frees an element handed out by a fetch, a key or an allocation.
    virtual void deallocate();
    virtual int route(QwStream& stream) = 0;
    // Operators; an element that does not take part in expressions answers
    // null.
    virtual Element* arithmetic(Element* other, Operator op);
    virtual Element* logical(Element* other, Operator op);
    virtual Element* unary_plus();
    virtual Element* unary_minus();
    virtual Element* unary_not();
    virtual Element* eval(Vector<Context*>& contexts);
    // A copy of the element; the element itself unless a subclass copies.
    virtual Element* copy();
    virtual void clear() = 0;

    // ---- plain values ----
    static Element* allocate_int(int32_t value);
    static Element* allocate_int64(int64_t value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const string& value);
    static Element* allocate_string(const char* value);
    // An array value over vector, which must be the vector type of
    // element_type (Vector<int>, Vector<long long>, Vector<double> or
    // Vector<string> for QW_INTEGER, QW_INT64, QW_FLOAT, QW_STRING); null
    // otherwise.  With owns set the array value deletes the vector when it
    // goes; otherwise the vector stays the caller's.
    static Element* allocate_array(QW_Type element_type, GenericVector* vector, int owns = 0);

    // ---- decoding ----

    // Reads one element.  With a null element: reads the type code, makes an
    // element of that code (plain values here, records through
    // Context::allocate_context) and decodes its value into it; on success
    // element holds the new element, on failure it stays null and nothing is
    // left allocated.  With a given element: decodes into it (the code read
    // must be its own); on failure it keeps what was decoded so far.
    // Answers 1 or 0.
    static int route_decode(QwStream& stream, Element*& element);

    // Reads just a type code.  1, or 0 at the end of the input.
    static int route_type_code(QwStream& stream, int32_t& code);
    // Decodes the value of target after its type code was already read with
    // route_type_code; code must be target's own.  1 or 0; target is never
    // freed.
    static int route_decode_value(QwStream& stream, Element* target, int32_t code);

    // Frees an element that was decoded and is not kept: a record that no
    // one holds a reference on is deleted, a value is deallocated.
    static void discard(Element* element);

protected:
    // Every route() starts here: on encode writes sub_type(), on decode reads
    // a code (or takes the one route_decode_value already read for this
    // element) and answers 0 when it is not sub_type().
    int route_header(QwStream& stream);
};

// ---- the plain value elements ----

class IntegerElement : public Element {
public:
    explicit IntegerElement(int32_t value = 0) : value_(value) {}
    QW_Type type() const override { return QW_INTEGER; }
    string& to_string(string& out) override;
    int to_int(int& out) override;
    int to_int64(long long& out) override;
    int to_float(double& out) override;
    int route(QwStream& stream) override;
    Element* copy() override { return new IntegerElement(value_); }
    void clear() override { value_ = 0; }
    int32_t value() const { return value_; }

private:
    int32_t value_;
};

class Integer64Element : public Element {
public:
    explicit Integer64Element(int64_t value = 0) : value_(value) {}
    QW_Type type() const override { return QW_INT64; }
    string& to_string(string& out) override;
    // Only a value within the signed 32-bit range converts to int.
    int to_int(int& out) override;
    int to_int64(long long& out) override;
    int to_float(double& out) override;
    int route(QwStream& stream) override;
    Element* copy() override { return new Integer64Element(value_); }
    void clear() override { value_ = 0; }
    int64_t value() const { return value_; }

private:
    int64_t value_;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double value = 0.0) : value_(value) {}
    QW_Type type() const override { return QW_FLOAT; }
    string& to_string(string& out) override;
    int to_float(double& out) override;
    int route(QwStream& stream) override;
    Element* copy() override { return new FloatElement(value_); }
    void clear() override { value_ = 0.0; }
    double value() const { return value_; }

private:
    double value_;
};

class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const string& value) : value_(value) {}
    QW_Type type() const override { return QW_STRING; }
    string& to_string(string& out) override;
    int route(QwStream& stream) override;
    Element* copy() override { return new StringElement(value_); }
    void clear() override { value_ = ""; }
    const string& value() const { return value_; }

private:
    string value_;
};

class ArrayElement : public Element {
public:
    // An empty array of no element type yet: decoding gives it the type and
    // a vector of its own.
    ArrayElement();
    ArrayElement(QW_Type element_type, GenericVector* vector, int owns);
    ~ArrayElement() override;
    ArrayElement(const ArrayElement&) = delete;
    ArrayElement& operator=(const ArrayElement&) = delete;

    QW_Type type() const override { return QW_ARRAY; }
    // Copies the elements into out when out is a vector of the same type.
    int to_vector(GenericVector& out) override;
    int route(QwStream& stream) override;
    // A copy that owns a copy of the vector.
    Element* copy() override;
    // Empties the vector.
    void clear() override;

    // QW_INTEGER, QW_INT64, QW_FLOAT or QW_STRING; 0 before a decode gave
    // it one.
    QW_Type element_type() const { return element_type_; }
    GenericVector* vector() const { return vector_; }
    int owns_vector() const { return owns_; }
    void set_owns_vector(int owns) { owns_ = owns; }

    // True when element_type is one an array can hold.
    static bool valid_element_type(int32_t element_type);

private:
    QW_Type element_type_;
    GenericVector* vector_;
    int owns_;
};

// Plain values straight between a member and the stream, in the wire form
// of their element (type code, then value; an array as QW_ARRAY, its element
// type and its values), without making an element.  Encoding answers 1 or 0.
// Decoding reads a type code: a value of the member's own kind goes into the
// member (1); any other element is read whole, dropped, and answers 0, the
// member unchanged.
namespace plain_wire {
int encode(QwStream& stream, int32_t& value);
int encode(QwStream& stream, int64_t& value);
int encode(QwStream& stream, double& value);
int encode(QwStream& stream, string& value);
int encode(QwStream& stream, Vector<int>& value);
int encode(QwStream& stream, Vector<long long>& value);
int encode(QwStream& stream, Vector<double>& value);
int encode(QwStream& stream, Vector<string>& value);
// The whole way of the four decoders below, for a value whose type code and
// bytes do not lie in the stream's read window (or whose code is another).
int decode_routed(QwStream& stream, int32_t& value);
int decode_routed(QwStream& stream, int64_t& value);
int decode_routed(QwStream& stream, double& value);
int decode_routed(QwStream& stream, string& value);

// A value of type code `code` that lies whole (code and value, n bytes) in
// the read window of a decoding stream: taken, and answers where the value
// starts; null, nothing taken, otherwise.
inline const uint8_t* take_coded(QwStream& stream, int32_t code, std::size_t n) {
    XDR* xdrs = stream.xdrs();
    if (xdrs->x_op != XDR_DECODE || !xdrs->x_io) return nullptr;
    const uint8_t* at = xdrs->x_io->peek_in_place(n);
    if (!at || xdr_detail::load_be32(at) != static_cast<uint32_t>(code)) return nullptr;
    xdrs->x_io->skip_in_place(n);
    return at + 4;
}

inline int decode(QwStream& stream, int32_t& value) {
    if (const uint8_t* at = take_coded(stream, QW_INTEGER, 8)) {
        value = static_cast<int32_t>(xdr_detail::load_be32(at));
        return 1;
    }
    return decode_routed(stream, value);
}
inline int decode(QwStream& stream, int64_t& value) {
    if (const uint8_t* at = take_coded(stream, QW_INT64, 12)) {
        value = static_cast<int64_t>((uint64_t{xdr_detail::load_be32(at)} << 32) | xdr_detail::load_be32(at + 4));
        return 1;
    }
    return decode_routed(stream, value);
}
inline int decode(QwStream& stream, double& value) {
    if (const uint8_t* at = take_coded(stream, QW_FLOAT, 12)) {
        const uint64_t bits = (uint64_t{xdr_detail::load_be32(at)} << 32) | xdr_detail::load_be32(at + 4);
        std::memcpy(&value, &bits, sizeof value);
        return 1;
    }
    return decode_routed(stream, value);
}
inline int decode(QwStream& stream, string& value) {
    // The text's own length and bytes are read by the stream.
    if (take_coded(stream, QW_STRING, 4)) return static_cast<NetStream&>(stream).route(value);
    return decode_routed(stream, value);
}
int decode(QwStream& stream, Vector<int>& value);
int decode(QwStream& stream, Vector<long long>& value);
int decode(QwStream& stream, Vector<double>& value);
int decode(QwStream& stream, Vector<string>& value);
}  // namespace plain_wire

// Routes one pointer slot of an array of elements or records: on encode the
// element the slot points to (a null slot fails), on decode a new element
// made by Element::route_decode, which the slot then holds (null after a
// failure).  Defined in record/Element.cpp.
int route_element_slot(QwStream& stream, Element*& slot);

// The wire form of an array of record pointers (Vector<R*>): count,
// increment, then each record as an element.  Decoding makes every record
// anew; a decoded element that is not an R fails.  After a failed decode the
// records decoded so far stay in the array for the caller to release and the
// other slots are null.  A record kind declares its array's route with
//     template <> inline int Vector<Job*>::route(QwStream& s) {
//         return route_record_vector(*this, s);
//     }
template <class R>
int route_record_vector(Vector<R*>& vector, QwStream& stream) {
    if (!vector.route_size(stream)) return 0;
    const int n = vector.size();
    const bool decoding = stream.xdrs()->x_op == XDR_DECODE;
    if (decoding) {
        for (int i = 0; i < n; ++i) vector[i] = nullptr;
    }
    for (int i = 0; i < n; ++i) {
        if (!decoding) {
            Element* slot = vector[i];
            if (!route_element_slot(stream, slot)) return 0;
            continue;
        }
        Element* made = nullptr;
        if (!route_element_slot(stream, made)) return 0;
        R* record = dynamic_cast<R*>(made);
        if (!record) {
            Element::discard(made);
            return 0;
        }
        vector[i] = record;
    }
    return 1;
}
