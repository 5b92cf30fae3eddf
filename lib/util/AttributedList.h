// A list of objects, each with an attribute of its own.  The list holds the
// associations (object and attribute pointers) and frees them when it dies;
// the objects and attributes are not touched.  The links are a UiChain and
// the list has no virtual functions: 24 bytes, one in every node of a step.
#pragma once

#include "util/UiList.h"

template <class A, class B>
class AttributedList {
public:
    struct AttributedAssociation {
        A* object;
        B* attribute;
    };
    using cursor_t = typename UiChain<AttributedAssociation>::cursor_t;

    AttributedList() {}
    AttributedList(const AttributedList&) = delete;
    AttributedList& operator=(const AttributedList&) = delete;
    ~AttributedList() {
        while (AttributedAssociation* a = list_.delete_first()) delete a;
    }

    // Appends an association of obj with attr; the cursor moves to it.
    void insert_last(A* obj, B* attr, cursor_t& c) {
        list_.insert_last(new AttributedAssociation{obj, attr}, c);
    }

    // The associations, for walks with a caller's cursor.
    UiChain<AttributedAssociation>& list() { return list_; }

    // Looks for the association whose object is obj (by address), starting
    // at the cursor's association (the first one for a null cursor) and
    // wrapping from the last to the first at most once.  1 with the cursor
    // on it when found; 0 after one full pass, the cursor back where the
    // search started.  An empty list answers 0 and leaves the cursor alone.
    // Searching in list order from the last hit is therefore cheap.
    int find(A& obj, cursor_t& c) {
        if (list_.get_count() == 0) return 0;
        if (!c) list_.next(c);
        const cursor_t start = c;
        do {
            if (c->elem && c->elem->object == &obj) return 1;
            c = c->next ? c->next : list_.get_head();
        } while (c != start);
        return 0;
    }

private:
    UiChain<AttributedAssociation> list_;
};

// The list, with a check of cursors: verify_cursor answers 1 when the
// cursor is null or one of the list's links, else 0.  A cursor kept from an
// earlier walk (or taken from another list) is checked, and cleared when
// stale, before it is handed to find.
template <class A, class B>
class AttributedSet : public AttributedList<A, B> {
public:
    using cursor_t = typename AttributedList<A, B>::cursor_t;
    int verify_cursor(cursor_t& c) {
        if (!c) return 1;
        for (cursor_t link = this->list().get_head(); link; link = link->next) {
            if (link == c) return 1;
        }
        return 0;
    }
};
