// Growable arrays.
//
// GenericVector is the abstract base of every array; SimpleVector<T> is the
// array itself.  An array owns its element block and nothing else: the
// objects that pointer elements point to are never deleted by the array.
//
// Growth is linear, never geometric: an array grows only when a write
// reaches its capacity, and then to exactly the written index plus the
// array's increment.  An increment below 1 means the array cannot grow.
//
// The whole block is constructed when it is allocated (array new) and
// destroyed when it is freed, all `capacity` elements at once.  Plain values
// and pointers in a fresh block are not initialised.  Removing an element
// never destroys it; elements past `count` keep whatever they last held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "util/QwString.h"

class QwStream;

class GenericVector {
public:
    virtual ~GenericVector() {}
    // Number of elements in use.
    virtual int size() const = 0;
    // Wire form; a plain array has none: it sends and receives nothing and
    // reports success.
    virtual int route(QwStream&) { return 1; }
    // Hands this array's storage over to target.
    virtual void assign(GenericVector* target) = 0;
};

namespace qw_vector_detail {

// Default equality of find and locate: == for values and pointers, the text
// for strings.
template <class T>
inline bool default_equal(const T& a, const T& b) { return a == b; }
inline bool default_equal(const string& a, const string& b) {
    return strcmpx(a.chars(), b.chars()) == 0;
}

template <class T, class = void>
struct has_less : std::false_type {};
template <class T>
struct has_less<T, std::void_t<decltype(std::declval<const T&>() < std::declval<const T&>())>>
    : std::true_type {};

// The element type's own order, used by qsort when no comparator is given.
template <class T>
int natural_compare(const T* a, const T* b) {
    if (*a < *b) return -1;
    if (*b < *a) return 1;
    return 0;
}

// Hands a typed comparator to the C library's qsort.  The comparator in use
// is kept per thread and restored afterwards, so a comparator may itself
// sort another array.
template <class T>
struct QsortTrampoline {
    using cmp_t = int (*)(const T*, const T*);
    static inline thread_local cmp_t current = nullptr;

    // Elements sorted in place.
    static int direct(const void* a, const void* b) {
        return current(static_cast<const T*>(a), static_cast<const T*>(b));
    }
    // Pointers to elements sorted in place of the elements themselves.
    static int indirect(const void* a, const void* b) {
        return current(*static_cast<T* const*>(a), *static_cast<T* const*>(b));
    }
};

}  // namespace qw_vector_detail

template <class T>
class SimpleVector : public GenericVector {
public:
    using cmp_fn = int (*)(const T&, const T&);
    using sort_fn = int (*)(const T*, const T*);

    explicit SimpleVector(int initial_capacity = 0, int growth = 5)
        : capacity(initial_capacity > 0 ? initial_capacity : 0),
          count(0),
          increment(growth),
          data(nullptr) {
        if (capacity > 0) data = new T[capacity];
    }

    SimpleVector(const SimpleVector& other)
        : capacity(other.capacity), count(other.count), increment(other.increment), data(nullptr) {
        if (capacity > 0) {
            data = new T[capacity];
            for (int32_t i = 0; i < count; ++i) data[i] = other.data[i];
        }
    }

    ~SimpleVector() override { clear(); }

    int size() const override { return count; }
    int get_capacity() const { return capacity; }
    int get_increment() const { return increment; }

    // Write access.  A write at or past the capacity grows the block to the
    // index plus the increment; a write past the count raises the count.  A
    // negative index gives element 0.  When the array cannot grow, a write
    // past the capacity gives the last allocated element and the count stays.
    // An array without a block has neither element 0 nor a last element:
    // such writes land in a per-thread scratch element and are lost.
    T& operator[](int i) {
        if (i < 0) return data ? data[0] : scratch();
        if (i >= capacity) {
            if (resize(i) < 0) return data ? data[capacity - 1] : scratch();
        }
        if (i >= count) count = i + 1;
        return data[i];
    }

    // Read access; never grows.  The bound is the capacity, not the count:
    // an index outside the block gives element 0, and an array without a
    // block gives a default-constructed element.
    const T& operator[](int i) const {
        if (!data) return empty_element();
        if (i < 0 || i >= capacity) return data[0];
        return data[i];
    }

    // Sets the count to n.  Shrinking destroys nothing; reaching the capacity
    // reallocates to n plus the increment.  -1 when n is negative or the
    // array would have to grow and cannot.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity) {
            count = n;
            return n;
        }
        if (increment < 1) return -1;
        if (n > std::numeric_limits<int32_t>::max() - increment) return -1;
        const int32_t new_capacity = n + increment;
        T* block = new T[new_capacity];
        for (int32_t i = 0; i < count; ++i) block[i] = data[i];
        delete[] data;
        data = block;
        capacity = new_capacity;
        count = n;
        return n;
    }

    // Appends a copy of value; returns the index it was written at.
    int insert(T value) {
        const int i = count;
        (*this)[i] = std::move(value);
        return i;
    }

    // Appends copies of every element of other.  The highest index is
    // written first so that the array grows at most once.
    SimpleVector& insert(const SimpleVector& other) {
        const int s = size();
        const int m = other.size();
        for (int i = m - 1; i >= 0; --i) {
            // Grow first, then read: other may be this array.
            T& slot = (*this)[s + i];
            slot = other[i];
        }
        return *this;
    }

    // Removes element i keeping the order; 0, or -1 for an index outside
    // the elements in use.
    int remove(int i) {
        if (count <= 0 || i < 0 || i >= count) return -1;
        --count;
        for (int32_t k = i; k < count; ++k) data[k] = data[k + 1];
        return 0;
    }

    // Removes element i by moving the last element into its place.
    int fast_remove(int i) {
        if (count <= 0 || i < 0 || i >= count) return -1;
        --count;
        if (i < count) data[i] = data[count];
        return 0;
    }

    // 1 when both hold the same count of elements, equal index by index
    // (the element type's own equality), else 0.
    int operator==(const SimpleVector& other) const {
        if (count != other.count) return 0;
        for (int32_t i = 0; i < count; ++i) {
            if (!qw_vector_detail::default_equal(data[i], other.data[i])) return 0;
        }
        return 1;
    }

    // 1 when an element equals value, else 0.  The comparator is called as
    // cmp(value, element) and answers 0 for equal; null means the element
    // type's own equality.
    int find(T value, cmp_fn cmp = nullptr) const {
        for (int32_t i = 0; i < count; ++i) {
            if (matches(value, data[i], cmp)) return 1;
        }
        return 0;
    }

    // 1 when any element of this array is found in other.
    int find(SimpleVector& other, cmp_fn cmp = nullptr) const {
        for (int32_t i = 0; i < count; ++i) {
            if (other.find(data[i], cmp)) return 1;
        }
        return 0;
    }

    // Index of the first element at or after start that equals value; -1
    // when there is none or start is negative.
    int locate(T value, int start = 0, cmp_fn cmp = nullptr) const {
        if (start < 0) return -1;
        for (int32_t i = start; i < count; ++i) {
            if (matches(value, data[i], cmp)) return i;
        }
        return -1;
    }

    // Sorts the elements in use (not stable).  A nonzero flag also drops
    // duplicates, keeping the first of each run of equal elements.  A null
    // comparator means the element type's own order.
    void qsort(int drop_duplicates, sort_fn cmp) {
        if (!cmp) cmp = default_order();
        if (!cmp || count <= 0) return;
        sort_elements(cmp);
        if (!drop_duplicates) return;
        int32_t j = 0;
        for (int32_t i = 1; i < count; ++i) {
            if (cmp(&data[j], &data[i]) != 0) {
                ++j;
                if (i > j) data[j] = data[i];
            }
        }
        count = j + 1;
    }

    // Moves this array's storage into target, which must be an array of the
    // same element type (anything else, null, or this array itself is left
    // alone).  Target's old storage is freed; this array keeps only its
    // increment.
    void assign(GenericVector* target) override {
        SimpleVector* to = dynamic_cast<SimpleVector*>(target);
        if (!to || to == this) return;
        if (to->data) to->clear();
        to->capacity = capacity;
        to->count = count;
        to->increment = increment;
        to->data = data;
        capacity = 0;
        count = 0;
        data = nullptr;
    }

    // Deep copy: other's capacity, count and increment, its elements in use
    // copied.  Assigning an array to itself changes nothing.
    SimpleVector& operator=(const SimpleVector& other) {
        if (&other == this) return *this;
        T* block = other.capacity > 0 ? new T[other.capacity] : nullptr;
        for (int32_t i = 0; i < other.count; ++i) block[i] = other.data[i];
        delete[] data;
        data = block;
        capacity = other.capacity;
        count = other.count;
        increment = other.increment;
        return *this;
    }

    // Frees the block (object elements are destroyed, pointed-to objects
    // are not).  The increment stays, so the array grows again by it.
    void clear() {
        delete[] data;
        data = nullptr;
        count = 0;
        capacity = 0;
    }

protected:
    int32_t capacity;   // elements allocated in data
    int32_t count;      // elements in use, indices 0 .. count-1
    int32_t increment;  // growth step; below 1 the array cannot grow
    T* data;            // the block, null when nothing is allocated

private:
    static bool matches(const T& value, const T& element, cmp_fn cmp) {
        return cmp ? cmp(value, element) == 0 : qw_vector_detail::default_equal(value, element);
    }

    static sort_fn default_order() {
        if constexpr (qw_vector_detail::has_less<T>::value) {
            return &qw_vector_detail::natural_compare<T>;
        } else {
            return nullptr;
        }
    }

    void sort_elements(sort_fn cmp) {
        using Tramp = qw_vector_detail::QsortTrampoline<T>;
        struct Restore {
            sort_fn saved;
            ~Restore() { Tramp::current = saved; }
        } restore{Tramp::current};
        Tramp::current = cmp;
        if constexpr (std::is_trivially_copyable<T>::value) {
            std::qsort(data, static_cast<std::size_t>(count), sizeof(T), &Tramp::direct);
        } else {
            // Objects may point into themselves (a short string does), so
            // they are never moved byte by byte: sort pointers to them and
            // copy the elements into place in that order.
            T** order = new T*[count];
            for (int32_t i = 0; i < count; ++i) order[i] = &data[i];
            std::qsort(order, static_cast<std::size_t>(count), sizeof(T*), &Tramp::indirect);
            T* sorted = new T[count];
            for (int32_t i = 0; i < count; ++i) sorted[i] = *order[i];
            for (int32_t i = 0; i < count; ++i) data[i] = std::move(sorted[i]);
            delete[] sorted;
            delete[] order;
        }
    }

    // What read access gives for an array without a block.
    static const T& empty_element() {
        static const T element{};
        return element;
    }

    // Where writes go that have no element to land on.  It is reset each
    // time, so nothing written there is ever read back.
    static T& scratch() {
        static thread_local T element{};
        element = T{};
        return element;
    }
};
