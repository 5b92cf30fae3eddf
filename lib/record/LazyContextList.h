// LazyContextList<Object>: a record's list of records that most records of
// its kind leave empty, made the first time an element goes into it (8 bytes
// while it was never made, where a ContextList takes 40).
//
// Readers see it as the list it stands for: list() and count() read the made
// list, or an empty one (shared, never written) while there is none.  Only
// insert_last and made() make it; a change through list() is for a made list
// only (made() first).  The list is made by one atomic exchange, so two first
// writers make one; like a ContextList it takes no lock of its own.
//
// On the wire it is the list it stands for: an unmade list travels as an
// empty ContextList of the defaults, and a received list that is empty and
// carries the default auxiliary value (the only value of it a list sends
// back) makes none.  The field table's row: lazy_record_field<&Kind::member>.
#pragma once

#include <atomic>

#include "record/ContextList.h"
#include "record/FieldTable.h"
#include "util/LazyPart.h"

template <class Object>
class LazyContextList {
public:
    using cursor_t = typename ContextList<Object>::cursor_t;

    LazyContextList() = default;
    ~LazyContextList() { delete made_.load(std::memory_order_acquire); }
    LazyContextList(const LazyContextList&) = delete;
    LazyContextList& operator=(const LazyContextList&) = delete;

    // The list, made now if it was never made.
    ContextList<Object>& made() { return lazy_part(made_); }
    // The list when it was made; null otherwise.
    ContextList<Object>* made_if() const { return lazy_part_made(made_); }
    // The list as it stands (the shared empty one while unmade): for
    // encoding and reading.
    ContextList<Object>& view() const {
        ContextList<Object>* have = made_if();
        return have ? *have : none();
    }

    // The links, to walk with a cursor of the caller's.
    UiChain<Object>& list() const { return view().list(); }
    int count() const {
        ContextList<Object>* have = made_if();
        return have ? have->count() : 0;
    }
    void insert_last(Object* element, cursor_t& cursor) { made().insert_last(element, cursor); }
    // Empties a made list (it stays made); nothing to do for an unmade one.
    void clearList() {
        if (ContextList<Object>* have = made_if()) have->clearList();
    }

    // Decodes a received list into this one: a list that ends empty with the
    // defaults, where none was made before, is not kept.
    int decode(QwStream& stream) {
        const bool had = made_if() != nullptr;
        ContextList<Object>& list = made();
        Element* target = &list;
        const int ok = Element::route_decode(stream, target);
        if (!had && list.count() == 0 && list.auxiliary() == none().auxiliary()) {
            ContextList<Object>* expected = &list;
            if (made_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) delete &list;
        }
        return ok;
    }

private:
    static ContextList<Object>& none() {
        static ContextList<Object> empty;
        return empty;
    }
    std::atomic<ContextList<Object>*> made_{nullptr};
};

namespace field_table_detail {
template <class P>
struct lazy_list_of;
template <class R, class Object>
struct lazy_list_of<LazyContextList<Object> R::*> {
    using record = R;
};
}  // namespace field_table_detail

// The field table's row of a LazyContextList member: it encodes and is
// fetched as the list as it stands, and decodes through the member.
template <auto Member>
Field<typename field_table_detail::lazy_list_of<decltype(Member)>::record> lazy_record_field(
    QW_Specification spec) {
    using R = typename field_table_detail::lazy_list_of<decltype(Member)>::record;
    Field<R> f{spec, FieldKind::Record};
    f.record = [](R& r) -> Context* { return &(r.*Member).view(); };
    f.record_decode = [](R& r, QwStream& stream) -> int { return (r.*Member).decode(stream); };
    return f;
}
