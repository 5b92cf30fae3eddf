// Doubly linked list of pointers to elements it does not own.
//
// Removing a link or destroying the list frees the links only, never the
// elements.  A walk is driven by a cursor: null means "before the first
// link", otherwise it names the link whose element the walk returned last.
// Every operation that takes a cursor takes it by reference and may move
// it; the forms without a cursor use the list's own one (get_cur()).  A
// caller may keep cursors of its own, so one list can be walked inside
// another walk of it.
//
// Removing a link moves only the cursor passed to the removing operation
// (delete_first and delete_last move none): any other cursor left on the
// removed link must be reset to null before it is used again.
//
// No operation takes a lock; a shared list is guarded by its owner.
#pragma once

#include <cstdint>
#include <type_traits>

template <class T>
class UiLink {
public:
    UiLink* next;  // following link; null at the tail
    UiLink* prev;  // preceding link; null at the head
    T* elem;       // the element
};

// The links alone: a head, a tail and a count, no cursor of its own and no
// virtual functions (24 bytes).  Every walk takes a cursor from its caller.
// Records that hold many lists use it; UiList adds the list's own cursor.
template <class T>
class UiChain {
public:
    using cursor_t = UiLink<T>*;

    UiChain() : head(nullptr), tail(nullptr), count(0) {}
    // A list owns its links: copies would free them twice.
    UiChain(const UiChain&) = delete;
    UiChain& operator=(const UiChain&) = delete;
    ~UiChain() { free_links(); }

    // Number of links.
    int get_count() const { return count; }
    UiLink<T>* get_head() const { return head; }
    UiLink<T>* get_tail() const { return tail; }

    // Advances the cursor and returns its element; null at the end.  The
    // cursor then stays on the last link, so a link appended meanwhile is
    // returned by the following call.
    T* next(cursor_t& c) {
        if (c == tail) return nullptr;
        c = c ? c->next : head;
        return c->elem;
    }

    // New link at the tail; the cursor moves to it.
    void insert_last(T* e, cursor_t& c) {
        UiLink<T>* link = new UiLink<T>{nullptr, tail, e};
        if (tail) tail->next = link; else head = link;
        tail = link;
        ++count;
        c = link;
    }

    // New link at the head; the cursor moves to it.
    void insert_first(T* e, cursor_t& c) {
        UiLink<T>* link = new UiLink<T>{head, nullptr, e};
        if (head) head->prev = link; else tail = link;
        head = link;
        ++count;
        c = link;
    }

    // New link before the cursor's link; a null cursor appends.  The cursor
    // ends on the new link.
    void insert_before(T* e, cursor_t& c) {
        if (!c) {
            insert_last(e, c);
        } else if (c == head) {
            insert_first(e, c);
        } else {
            UiLink<T>* link = new UiLink<T>{c, c->prev, e};
            c->prev->next = link;
            c->prev = link;
            ++count;
            c = link;
        }
    }

    // Unlinks the first link and returns its element; null when empty.
    T* delete_first() {
        UiLink<T>* link = head;
        if (!link) return nullptr;
        head = link->next;
        if (head) head->prev = nullptr; else tail = nullptr;
        T* e = link->elem;
        delete link;
        --count;
        return e;
    }

    // Unlinks the last link and returns its element; null when empty.
    T* delete_last() {
        UiLink<T>* link = tail;
        if (!link) return nullptr;
        tail = link->prev;
        if (tail) tail->next = nullptr; else head = nullptr;
        T* e = link->elem;
        delete link;
        --count;
        return e;
    }

    // Removes the link the cursor is on, so that the following next(c)
    // returns the element after it.  The cursor moves back to the previous
    // link (null when the head was removed).  A null cursor does nothing.
    void delete_next(cursor_t& c) {
        if (!c) return;
        if (c == head) {
            delete_first();
            c = nullptr;
        } else if (c == tail) {
            delete_last();
            c = tail;
        } else {
            UiLink<T>* prev = c->prev;
            prev->next = c->next;
            c->next->prev = prev;
            delete c;
            c = prev;
            --count;
        }
    }

    // Finds the element by identity and unlinks it; returns it, or null when
    // it is not in the list (the cursor is then on the tail).
    T* delete_elem(T* e, cursor_t& c) {
        for (c = head; c; c = c->next) {
            if (c->elem == e) {
                delete_next(c);
                return e;
            }
            if (c == tail) return nullptr;
        }
        return nullptr;
    }

    // Frees every link; the elements are untouched.  The cursor is reset.
    void destroy(cursor_t& c) {
        free_links();
        c = nullptr;
    }

protected:
    void free_links() {
        while (head) delete_first();
        head = nullptr;
        tail = nullptr;
        count = 0;
    }

    UiLink<T>* head;    // first link; null when empty
    UiLink<T>* tail;    // last link; null when empty
    int32_t count;      // number of links
};

// A chain of links with a cursor of its own, which the forms without a
// cursor argument use.
template <class T>
class UiList : public UiChain<T> {
public:
    using cursor_t = UiLink<T>*;
    using UiChain<T>::next;
    using UiChain<T>::insert_last;
    using UiChain<T>::insert_first;
    using UiChain<T>::delete_next;
    using UiChain<T>::delete_elem;
    using UiChain<T>::destroy;

    UiList() : cursor(nullptr) {}

    // The list's own cursor.
    virtual cursor_t& get_cur() { return cursor; }
    virtual ~UiList() { destroy(); }

    T* next() { return next(get_cur()); }
    void insert_last(T* e) { insert_last(e, get_cur()); }
    void insert_first(T* e) { insert_first(e, get_cur()); }
    void delete_next() { delete_next(get_cur()); }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }
    void destroy() { destroy(get_cur()); }

protected:
    UiLink<T>* cursor;  // the list's own cursor
};

// Calls a member function of T, taking no argument, on each object it is
// applied to.  A1 and A2 name the argument types; the placeholders int****
// and int***** stand for "no argument", the only form there is.
template <class T, class R, class F, class A1, class A2>
class GenericFunctor {
    static_assert(std::is_same<A1, int****>::value && std::is_same<A2, int*****>::value,
                  "only member functions without arguments are supported");

public:
    explicit GenericFunctor(F fn)
        : fn_(fn), arg1_(new unsigned char[ARG_BYTES]()), arg2_(new unsigned char[ARG_BYTES]()),
          word1_(0), word2_(0) {}
    GenericFunctor(const GenericFunctor& other) : GenericFunctor(other.fn_) {}
    GenericFunctor& operator=(const GenericFunctor& other) {
        fn_ = other.fn_;
        return *this;
    }
    ~GenericFunctor() {
        delete[] arg1_;
        delete[] arg2_;
    }

    R operator()(T& obj) const { return (obj.*fn_)(); }
    // A null object is skipped.
    R operator()(T* obj) const {
        if (!obj) return R();
        return (obj->*fn_)();
    }

private:
    static constexpr int ARG_BYTES = 8;

    F fn_;
    unsigned char* arg1_;  // argument buffers
    unsigned char* arg2_;
    long word1_;
    long word2_;
};
