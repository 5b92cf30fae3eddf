// Vector<T>: a growable array (SimpleVector<T>) that also travels on a
// record stream.  It has no fields of its own.
#pragma once

#include "stream/NetStream.h"
#include "util/SimpleVector.h"

template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int initial_capacity = 0, int growth = 5)
        : SimpleVector<T>(initial_capacity, growth) {}
    Vector(const Vector& other) = default;
    Vector& operator=(const Vector& other) = default;
    ~Vector() override = default;

    // ---- wire form: count, increment, then the elements ----

    // Routes the count and the increment.  On decode the block is replaced
    // by one of exactly the received count (a count of 0 allocates and
    // frees nothing).  A received count is refused, before anything is
    // allocated and with the array left as it was, when it is negative,
    // above the stream's count limit, or more than the record can still
    // hold; a received increment below 1 is taken as 1, so that the array
    // can grow.
    int route_size(QwStream& stream) {
        XDR* xdrs = stream.xdrs();
        const bool decoding = xdrs->x_op == XDR_DECODE;
        int n = this->count;
        if (!xdr_int(xdrs, &n)) return 0;
        if (n < 0) return 0;
        if (decoding) {
            // The increment's unit follows the count.
            if (!xdr_check_count(xdrs, n, WireElement<T>::min_size, 4)) return 0;
            if (n > 0) {
                T* block = new T[n];
                delete[] this->data;
                this->data = block;
            }
            this->capacity = n;
            this->count = n;
        }
        int inc = this->increment;
        if (!xdr_int(xdrs, &inc)) return 0;
        if (decoding) this->increment = inc < 1 ? 1 : inc;
        return 1;
    }

    // Routes the whole array: route_size, then elements 0 to count - 1.
    // A failure leaves what was routed so far; on decode the elements not
    // yet routed keep their initial state.
    int route(QwStream& stream) override {
        if (!route_size(stream)) return 0;
        for (int32_t i = 0; i < this->count; ++i) {
            if (!WireElement<T>::route(stream, this->data[i])) return 0;
        }
        return 1;
    }
};

// Arrays of elements and of records: each slot travels as the element it
// points to (type code, then value).  Decoding makes every element anew,
// so the slots of a decoded array point to elements the caller now owns;
// after a failed decode the slots not yet decoded are null.  Defined with
// the records (record/Element.cpp).
class Element;
class Context;
template <>
int Vector<Element*>::route(QwStream& stream);
template <>
int Vector<Context*>::route(QwStream& stream);
