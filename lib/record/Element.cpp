/*
 * Carries typed values over an XDR stream, each as a type code followed by its body, and gives
 * elements their default answers and conversions. On decoding, route_decode reads the code, makes
 * the matching element and lets route_decode_value call its route(); the code passes through the
 * thread-local pending_code, which route_header picks up before the body is read. The plain_wire
 * functions put the same form on the wire straight from variables, without making an element for
 * the expected type. Arrays take either way through route_values. A failure answers 0 and does not
 * rewind the stream, so bytes already read stay consumed.
 */
#include "record/Element.h"

#include <climits>
#include <cstdio>

#include "record/Context.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// The type code that route_decode_value has already read for an element
// whose route() is about to run on this thread.  route_header takes it
// instead of reading one; any other route_header call clears it, so a code
// read for one element is never taken by another.
struct PendingCode {
    // Null while no code is pending; a real call always stores the address of its stream.
    const QwStream* stream = nullptr;
    // Compared by address only, never dereferenced, so it does not keep the element alive.
    const Element* element = nullptr;
    int32_t code = 0;
};
// Initial-exec, as the library is linked: no call to reach it.
__attribute__((tls_model("initial-exec"))) thread_local PendingCode pending_code;

// Arrays: the vector type of each element type and how one value travels.
template <class T>
struct ArrayKind;

// Each specialization gives the code that names the element type on the wire, the fewest bytes one
// value can take (used to judge a received count before allocating), and the routing of one value
// in either direction.
template <>
struct ArrayKind<int> {
    static constexpr QW_Type code = QW_INTEGER;
    static constexpr uint32_t wire_size = 4;
    static int route(QwStream& s, int& v) { return xdr_int(s.xdrs(), &v); }
};

template <>
struct ArrayKind<long long> {
    static constexpr QW_Type code = QW_INT64;
    static constexpr uint32_t wire_size = 8;
    static int route(QwStream& s, long long& v) {
        // The value goes through an int64_t because that may be long, a type distinct from long
        // long even at the same size, and a pointer to one does not convert to the other.
        int64_t wire = static_cast<int64_t>(v);
        if (!qw_linux_xdr_int64_t(s.xdrs(), &wire)) return 0;
        v = static_cast<long long>(wire);
        return 1;
    }
};

template <>
struct ArrayKind<double> {
    static constexpr QW_Type code = QW_FLOAT;
    static constexpr uint32_t wire_size = 8;
    static int route(QwStream& s, double& v) { return xdr_double(s.xdrs(), &v); }
};

template <>
struct ArrayKind<string> {
    static constexpr QW_Type code = QW_STRING;
    // A lower bound only: text adds to it, so passing the count check does not promise that all
    // the strings are there. Each one can still fail in the loop.
    static constexpr uint32_t wire_size = 4;  // the length unit
    // The cast is unchecked, so a stream that carries strings must really be a NetStream.
    static int route(QwStream& s, string& v) { return static_cast<NetStream&>(s).route(v); }
};

// Count, increment and values of a vector.  A decoded count is refused
// before anything is allocated when it is negative, above the stream's
// limit, or more than the stream still holds.
template <class T>
int route_values(QwStream& s, Vector<T>& v) {
    XDR* xdrs = s.xdrs();
    if (xdrs->x_op == XDR_DECODE) {
        int32_t n = 0;
        if (!xdr_int(xdrs, &n)) return 0;
        // The increment's unit follows the count.
        if (n < 0 || !xdr_check_count(xdrs, n, ArrayKind<T>::wire_size, 4)) return 0;
        int32_t inc = 0;
        if (!xdr_int(xdrs, &inc)) return 0;
        // An increment of 0 or less is raised to 1. Values are read into a separate vector and
        // assigned only once all have arrived, so a sequence that breaks off leaves v as it was.
        Vector<T> fresh(n, inc < 1 ? 1 : inc);
        for (int32_t i = 0; i < n; ++i) {
            if (!ArrayKind<T>::route(s, fresh[i])) return 0;
        }
        v = fresh;
        return 1;
    }
    // Encoding passes copies of the size and increment, since xdr_int needs the address of a
    // variable.
    int32_t n = v.size();
    int32_t inc = v.get_increment();
    if (!xdr_int(xdrs, &n) || !xdr_int(xdrs, &inc)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!ArrayKind<T>::route(s, v[i])) return 0;
    }
    return 1;
}

template <class T>
GenericVector* new_vector_like(GenericVector* source) {
    // Without a source the result is an empty vector of increment 5; with one it is a copy, or
    // null when the source holds another type.
    if (!source) return new Vector<T>(0, 5);
    Vector<T>* typed = dynamic_cast<Vector<T>*>(source);
    return typed ? new Vector<T>(*typed) : nullptr;
}

// Calls fn with the typed vector of an element type.
template <class Fn>
int with_vector(QW_Type element_type, GenericVector* vector, Fn fn) {
    // The code picks the cast and the cast checks the code: a null vector, or one whose real type
    // differs, answers 0 and fn never runs. A generic lambda passed as fn is compiled for all four
    // vector types and must return an int for each.
    switch (element_type) {
    case QW_INTEGER:
        if (auto* v = dynamic_cast<Vector<int>*>(vector)) return fn(*v);
        return 0;
    case QW_INT64:
        if (auto* v = dynamic_cast<Vector<long long>*>(vector)) return fn(*v);
        return 0;
    case QW_FLOAT:
        if (auto* v = dynamic_cast<Vector<double>*>(vector)) return fn(*v);
        return 0;
    case QW_STRING:
        if (auto* v = dynamic_cast<Vector<string>*>(vector)) return fn(*v);
        return 0;
    default:
        return 0;
    }
}

// The caller owns the result. Null means a code outside these four or a source whose type
// disagrees with the code.
GenericVector* new_vector(QW_Type element_type, GenericVector* source) {
    switch (element_type) {
    case QW_INTEGER: return new_vector_like<int>(source);
    case QW_INT64: return new_vector_like<long long>(source);
    case QW_FLOAT: return new_vector_like<double>(source);
    case QW_STRING: return new_vector_like<string>(source);
    default: return nullptr;
    }
}

// The element that a type code read from the wire stands for: a plain value
// or a record of a registered kind; null for an unknown code.
Element* make_element(int32_t code) {
    // Plain values start with their default contents, and an array with no vector; the route()
    // that follows fills them in.
    switch (code) {
    case QW_INTEGER: return new IntegerElement;
    case QW_INT64: return new Integer64Element;
    case QW_FLOAT: return new FloatElement;
    case QW_STRING: return new StringElement;
    case QW_ARRAY: return new ArrayElement;
    default: return Context::allocate_context(static_cast<QW_Type>(code));
    }
}

}  // namespace

const char* type_to_string(QW_Type type) {
    switch (type) {
    case QW_MACHINE: return "MACHINE";
    case QW_ARRAY: return "ARRAY";
    case QW_CONTEXT: return "CONTEXT";
    case QW_FLOAT: return "FLOAT";
    case QW_INT64: return "INT64";
    case QW_INTEGER: return "INTEGER";
    case QW_STRING: return "STRING";
    }
    // Reached by a value without a case above, such as an integer cast to QW_Type.
    return "UNKNOWN";
}

// ---- Element: the defaults ----

Element::~Element() {}

// Uses sub_type() because type() answers QW_CONTEXT for every record and would hide its kind.
const char* Element::type_name() { return type_to_string(sub_type()); }

// Unlike the numeric conversions below, this one changes its argument: the caller's text is
// emptied.
string& Element::to_string(string& out) {
    out = "";
    return out;
}

// These conversions answer 0 and leave the argument alone, so a value the caller put there
// survives. ContextList::insert relies on this to keep its flag when the element is no integer.
int Element::to_int(int&) { return 0; }
int Element::to_int64(long long&) { return 0; }
int Element::to_float(double&) { return 0; }
int Element::to_vector(GenericVector&) { return 0; }
int Element::to_ELEM(ELEM*&) { return 0; }
void Element::deallocate() { delete this; }
Element* Element::arithmetic(Element*, Operator) { return nullptr; }
Element* Element::logical(Element*, Operator) { return nullptr; }
Element* Element::unary_plus() { return nullptr; }
Element* Element::unary_minus() { return nullptr; }
Element* Element::unary_not() { return nullptr; }
Element* Element::eval(Vector<Context*>&) { return nullptr; }
// The default hands back this same object, not a duplicate, so the caller has no second element to
// free.
Element* Element::copy() { return this; }

// ---- allocation ----

Element* Element::allocate_int(int32_t value) { return new IntegerElement(value); }
// The caller of an allocate function owns the new element.
Element* Element::allocate_int64(int64_t value) { return new Integer64Element(value); }
Element* Element::allocate_float(double value) { return new FloatElement(value); }
Element* Element::allocate_string(const string& value) { return new StringElement(value); }
Element* Element::allocate_string(const char* value) { return new StringElement(string(value)); }

Element* Element::allocate_array(QW_Type element_type, GenericVector* vector, int owns) {
    if (!vector) return nullptr;
    // The lambda does nothing: the call only tests that the vector really has the stated element
    // type. On a null answer the vector stays with the caller, even when owns is non-zero.
    if (!with_vector(element_type, vector, [](auto&) { return 1; })) return nullptr;
    return new ArrayElement(element_type, vector, owns);
}

// ---- decoding ----

int Element::route_type_code(QwStream& stream, int32_t& code) {
    return xdr_get_int(stream.xdrs(), &code);
}

int Element::route_decode_value(QwStream& stream, Element* target, int32_t code) {
    // The code is compared before anything is stored or read, so a mismatch consumes no bytes of
    // the body.
    if (!target || code != target->sub_type()) return 0;
    pending_code = PendingCode{&stream, target, code};
    int ok = target->route(stream);
    // Clears the code again in case route() returned without calling route_header; otherwise it
    // could outlive the element whose address it holds.
    pending_code = PendingCode{};
    return ok;
}

int Element::route_decode(QwStream& stream, Element*& element) {
    if (stream.xdrs()->x_op != XDR_DECODE) return 0;
    // An existing element is decoded in place and its own route() deals with the type code, as
    // when ContextList updates a matching record. It stays the caller's on failure.
    if (element) return element->route(stream);
    int32_t code = 0;
    if (!route_type_code(stream, code)) return 0;
    Element* made = make_element(code);
    if (!made) return 0;
    if (!route_decode_value(stream, made, code)) {
        // Nothing holds the new element yet: a record too goes at once.
        delete made;
        return 0;
    }
    // Set only after complete success, so a caller that passed null still has null after a failure
    // and nothing to free.
    element = made;
    return 1;
}

void Element::discard(Element* element) {
    if (!element) return;
    // Every record, and only a record, answers QW_CONTEXT.
    if (element->type() == QW_CONTEXT) {
        Context* record = static_cast<Context*>(element);
        // A record that still has references stays alive for its holders; one that nobody took,
        // such as a key just decoded for a search, is deleted.
        if (record->display_ref() == 0) delete record;
        return;
    }
    element->deallocate();
}

int Element::route_header(QwStream& stream) {
    XDR* xdrs = stream.xdrs();
    int32_t code = sub_type();
    if (xdrs->x_op == XDR_ENCODE) return xdr_int(xdrs, &code);
    // Any operation other than encoding and decoding fails.
    if (xdrs->x_op != XDR_DECODE) return 0;
    // Copied and cleared before use, so that elements nested in this one's body find nothing
    // pending and read their own codes.
    PendingCode pending = pending_code;
    pending_code = PendingCode{};
    int32_t read = 0;
    if (pending.stream == &stream && pending.element == this) {
        read = pending.code;
    } else if (!xdr_get_int(xdrs, &read)) {
        return 0;
    }
    // A code of another type fails, but it has been consumed by now.
    return read == code ? 1 : 0;
}

int route_element_slot(QwStream& stream, Element*& slot) {
    XDR* xdrs = stream.xdrs();
    // An empty slot cannot be encoded: no code is written for it, and the call fails.
    if (xdrs->x_op == XDR_ENCODE) return slot ? slot->route(stream) : 0;
    if (xdrs->x_op != XDR_DECODE) return 0;
    // Must be null, or route_decode would read into the old element instead of making one. What
    // the slot held is not freed here.
    slot = nullptr;
    return Element::route_decode(stream, slot);
}

// Vectors of pointers to elements and records go through route_record_vector, since ArrayKind
// covers the four plain value types only.
template <>
int Vector<Element*>::route(QwStream& stream) {
    return route_record_vector(*this, stream);
}

template <>
int Vector<Context*>::route(QwStream& stream) {
    return route_record_vector(*this, stream);
}

// ---- integers ----

string& IntegerElement::to_string(string& out) {
    out = string(static_cast<int>(value_));
    return out;
}

int IntegerElement::to_int(int& out) {
    out = value_;
    return 1;
}

int IntegerElement::to_int64(long long& out) {
    out = value_;
    return 1;
}

int IntegerElement::to_float(double& out) {
    out = value_;
    return 1;
}

int IntegerElement::route(QwStream& stream) {
    if (!route_header(stream)) return 0;
    // One path serves both directions: encoding sends the copy, decoding overwrites it. value_
    // changes only after success, so a failed read keeps the old number. The 64-bit and float
    // versions work the same way.
    int v = value_;
    if (!xdr_int(stream.xdrs(), &v)) return 0;
    value_ = v;
    return 1;
}

string& Integer64Element::to_string(string& out) {
    out = string(static_cast<long long>(value_));
    return out;
}

int Integer64Element::to_int(int& out) {
    // A value beyond 32 bits is refused, not cut: 2147483648 answers 0 and leaves out unchanged,
    // while 2147483647 passes.
    if (value_ < INT32_MIN || value_ > INT32_MAX) return 0;
    out = static_cast<int>(value_);
    return 1;
}

int Integer64Element::to_int64(long long& out) {
    out = value_;
    return 1;
}

int Integer64Element::to_float(double& out) {
    // Beyond 2^53 a double cannot hold every integer, so the result may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(value_);
    return 1;
}

int Integer64Element::route(QwStream& stream) {
    if (!route_header(stream)) return 0;
    int64_t v = value_;
    if (!qw_linux_xdr_int64_t(stream.xdrs(), &v)) return 0;
    value_ = v;
    return 1;
}

// ---- floats ----

string& FloatElement::to_string(string& out) {
    // %g keeps six significant digits, so 1234567 reads as 1.23457e+06. The text is not enough to
    // restore the exact value.
    out = string::format("%g", value_);
    return out;
}

int FloatElement::to_float(double& out) {
    out = value_;
    return 1;
}

int FloatElement::route(QwStream& stream) {
    if (!route_header(stream)) return 0;
    double v = value_;
    if (!xdr_double(stream.xdrs(), &v)) return 0;
    value_ = v;
    return 1;
}

// ---- strings ----

string& StringElement::to_string(string& out) {
    out = value_;
    return out;
}

int StringElement::route(QwStream& stream) {
    if (!route_header(stream)) return 0;
    // Routed straight into value_, without the copy that the numeric elements use.
    return static_cast<NetStream&>(stream).route(value_);
}

// ---- arrays ----

ArrayElement::ArrayElement() : element_type_(static_cast<QW_Type>(0)), vector_(nullptr), owns_(0) {}

// With a non-zero owns the destructor deletes the vector; with zero the caller must keep it alive
// as long as the element.
ArrayElement::ArrayElement(QW_Type element_type, GenericVector* vector, int owns)
    : element_type_(element_type), vector_(vector), owns_(owns) {}

ArrayElement::~ArrayElement() {
    if (owns_) delete vector_;
}

// Takes the raw integer so that a received kind is checked before it is cast to QW_Type. Arrays of
// arrays and of records are refused.
bool ArrayElement::valid_element_type(int32_t element_type) {
    return element_type == QW_INTEGER || element_type == QW_INT64 || element_type == QW_FLOAT ||
           element_type == QW_STRING;
}

int ArrayElement::to_vector(GenericVector& out) {
    return with_vector(element_type_, vector_, [&out](auto& mine) {
        using V = std::remove_reference_t<decltype(mine)>;
        // The types must match exactly, with no conversion between them: an int array does not
        // fill a Vector<double>, and out is left as it was.
        V* target = dynamic_cast<V*>(&out);
        if (!target) return 0;
        *target = mine;
        return 1;
    });
}

Element* ArrayElement::copy() {
    GenericVector* twin = new_vector(element_type_, vector_);
    // No twin can be made for an array that has no element type yet, so its copy is another empty
    // array.
    if (!twin) return new ArrayElement;
    // The copy owns its twin even when this element only borrows its vector, so either can go
    // first.
    return new ArrayElement(element_type_, twin, 1);
}

void ArrayElement::clear() {
    // Empties the vector itself, so a borrowed one is emptied for its owner too. Without a vector
    // nothing happens.
    with_vector(element_type_, vector_, [](auto& mine) {
        mine.clear();
        return 1;
    });
}

int ArrayElement::route(QwStream& stream) {
    if (!route_header(stream)) return 0;
    XDR* xdrs = stream.xdrs();
    // After the header come the element type, the count, the increment and the values. Two ints
    // with increment 5 make the units array code, int code, 2, 5 and the two values: 24 bytes.
    int32_t kind = element_type_;
    if (!xdr_int(xdrs, &kind)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        if (!valid_element_type(kind)) return 0;
        if (!vector_) {
            // A fresh array takes the element type it receives.
            vector_ = new_vector(static_cast<QW_Type>(kind), nullptr);
            element_type_ = static_cast<QW_Type>(kind);
            owns_ = 1;
        } else if (kind != element_type_) {
            // An array that already has a vector never changes its element type, which keeps
            // element_type_ and the vector's real type in step, as with_vector requires.
            return 0;
        }
    }
    return with_vector(element_type_, vector_, [&stream](auto& v) { return route_values(stream, v); });
}

// ---- plain values without elements ----

namespace {

// Reads and drops the element whose type code was just read; answers 0.
int drop_element(QwStream& stream, int32_t code) {
    // The body is read even though the answer is 0 either way: that leaves the stream at the start
    // of the next element. An unknown code gives no way to tell where its body ends, so nothing
    // more is read.
    Element* made = make_element(code);
    if (!made) return 0;
    if (!Element::route_decode_value(stream, made, code)) {
        delete made;
        return 0;
    }
    Element::discard(made);
    return 0;
}

template <class T>
int encode_array(QwStream& stream, Vector<T>& v) {
    int32_t code = QW_ARRAY;
    int32_t kind = ArrayKind<T>::code;
    // The same units in the same order as ArrayElement::route writes, so either side may use an
    // element or a bare vector.
    return xdr_int(stream.xdrs(), &code) && xdr_int(stream.xdrs(), &kind) && route_values(stream, v);
}

template <class T>
int decode_array(QwStream& stream, Vector<T>& v) {
    XDR* xdrs = stream.xdrs();
    if (xdrs->x_op != XDR_DECODE) return 0;
    int32_t code = 0;
    if (!xdr_int(xdrs, &code)) return 0;
    if (code != QW_ARRAY) return drop_element(stream, code);
    int32_t kind = 0;
    if (!xdr_int(xdrs, &kind)) return 0;
    if (kind == ArrayKind<T>::code) return route_values(stream, v);
    if (!ArrayElement::valid_element_type(kind)) return 0;
    // An array of another element type is read whole and dropped.
    GenericVector* other = new_vector(static_cast<QW_Type>(kind), nullptr);
    // The result is ignored because the answer is 0 in any case; the call only moves the stream
    // past the values. Doubles sent for a Vector<int> end here, and v keeps its contents.
    with_vector(static_cast<QW_Type>(kind), other, [&stream](auto& w) { return route_values(stream, w); });
    delete other;
    return 0;
}

// Reads a type code; 1 when it is want, else drops the element and answers 0.
int expect_code(QwStream& stream, int32_t want) {
    XDR* xdrs = stream.xdrs();
    if (xdrs->x_op != XDR_DECODE) return 0;
    int32_t code = 0;
    if (!xdr_get_int(xdrs, &code)) return 0;
    // On a match only the code has been consumed, and the caller must read the body next.
    return code == want ? 1 : drop_element(stream, code);
}

int put_code(QwStream& stream, int32_t code) { return xdr_int(stream.xdrs(), &code); }

}  // namespace

namespace plain_wire {

int encode(QwStream& stream, int32_t& value) {
    int v = value;
    // Eight bytes in all, code then value, which is the size that ContextList asks for when it
    // takes an integer without an element.
    return put_code(stream, QW_INTEGER) && xdr_int(stream.xdrs(), &v);
}

int encode(QwStream& stream, int64_t& value) {
    int64_t v = value;
    return put_code(stream, QW_INT64) && qw_linux_xdr_int64_t(stream.xdrs(), &v);
}

int encode(QwStream& stream, double& value) {
    double v = value;
    return put_code(stream, QW_FLOAT) && xdr_double(stream.xdrs(), &v);
}

int encode(QwStream& stream, string& value) {
    return put_code(stream, QW_STRING) && static_cast<NetStream&>(stream).route(value);
}

int encode(QwStream& stream, Vector<int>& value) { return encode_array(stream, value); }
int encode(QwStream& stream, Vector<long long>& value) { return encode_array(stream, value); }
int encode(QwStream& stream, Vector<double>& value) { return encode_array(stream, value); }
int encode(QwStream& stream, Vector<string>& value) { return encode_array(stream, value); }

int decode_routed(QwStream& stream, int32_t& value) {
    // Only the exact type is accepted: a 64-bit element holding 5 is dropped and answers 0,
    // although its to_int would succeed. The same holds for the overloads below.
    if (!expect_code(stream, QW_INTEGER)) return 0;
    int v = 0;
    if (!xdr_get_int(stream.xdrs(), &v)) return 0;
    // Assigned last, so on any failure the caller keeps its former value.
    value = v;
    return 1;
}

int decode_routed(QwStream& stream, int64_t& value) {
    if (!expect_code(stream, QW_INT64)) return 0;
    int64_t v = 0;
    if (!xdr_get_int64(stream.xdrs(), &v)) return 0;
    value = v;
    return 1;
}

int decode_routed(QwStream& stream, double& value) {
    if (!expect_code(stream, QW_FLOAT)) return 0;
    double v = 0;
    if (!xdr_double(stream.xdrs(), &v)) return 0;
    value = v;
    return 1;
}

int decode_routed(QwStream& stream, string& value) {
    if (!expect_code(stream, QW_STRING)) return 0;
    return static_cast<NetStream&>(stream).route(value);
}

int decode(QwStream& stream, Vector<int>& value) { return decode_array(stream, value); }
int decode(QwStream& stream, Vector<long long>& value) { return decode_array(stream, value); }
int decode(QwStream& stream, Vector<double>& value) { return decode_array(stream, value); }
int decode(QwStream& stream, Vector<string>& value) { return decode_array(stream, value); }

}  // namespace plain_wire
