// A part of a record that is made the first time something writes to it:
// the slot holds null until then.  Two threads that arrive at once get the
// same part (one atomic exchange; the loser's is freed), and readers that
// only look see an empty part without making one.
#pragma once

#include <atomic>

// The part in slot, made now if it was never made.
template <class T>
T& lazy_part(std::atomic<T*>& slot) {
    T* have = slot.load(std::memory_order_acquire);
    if (have) return *have;
    T* made = new T();
    if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
    delete made;
    return *have;
}

// The part in slot as it stands: an empty one (shared, never written) when
// it was never made.
template <class T>
const T& lazy_part_view(const std::atomic<T*>& slot) {
    static const T none;
    const T* have = slot.load(std::memory_order_acquire);
    return have ? *have : none;
}

// The part in slot when it was made; null otherwise.
template <class T>
T* lazy_part_made(const std::atomic<T*>& slot) {
    return slot.load(std::memory_order_acquire);
}
