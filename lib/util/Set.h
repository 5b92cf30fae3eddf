// Ordered sets, and small helpers that give arrays and standard vectors
// set behaviour.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "util/UiList.h"

// A list of pointers to values that the caller keeps, in ascending order of
// the values.  The set neither copies nor owns the values.  A value goes in
// by find() followed, when find() answered null, by insert_before() on the
// same cursor: it then lands before the first greater value, or at the tail
// when the cursor came back null.  Pointer values are ordered by address.
template <class T>
class Set : public UiList<T> {
public:
    using typename UiList<T>::cursor_t;

    // Walks from the first link while the values are below key.  At the
    // first value that is not below it, answers that element when it equals
    // key, else null; the cursor stays on that link.  When every value is
    // below key the cursor is reset to null and the answer is null.
    T* find(T& key, cursor_t& c) {
        const std::less<T> less;
        for (c = this->head; c; c = c->next) {
            T* e = c->elem;
            if (e && !less(*e, key)) return less(key, *e) ? nullptr : e;
        }
        c = nullptr;
        return nullptr;
    }
};

// Natural order of two elements: -1, 0 or 1.  Pointers are ordered by
// address.
template <class T>
int elementCompare(const T* a, const T* b) {
    const std::less<T> less;
    if (less(*a, *b)) return -1;
    if (less(*b, *a)) return 1;
    return 0;
}

// Appends value unless the vector already holds an equal one, so the vector
// keeps the order of first insertion.
template <class V>
void insert_unique(std::vector<V>& vec, const V& value) {
    if (std::find(vec.begin(), vec.end(), value) == vec.end()) vec.push_back(value);
}
