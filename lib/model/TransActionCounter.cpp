/*
 * Counts are bumped with relaxed atomics, so no increment is lost, but a copy or a sum loads each
 * kind separately and may mix moments while other threads count.
 */
#include "model/TransActionCounter.h"

namespace {

// COUNT_KINDS itself must fail here: as an index it would be one past the end of counts_.
bool valid(int kind) { return kind >= 0 && kind < TransActionCounter::COUNT_KINDS; }

}  // namespace

TransActionCounter::TransActionCounter() {
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
}

// Atomics cannot be copied, so the assignment stores every count one by one.
TransActionCounter::TransActionCounter(const TransActionCounter& other) { *this = other; }

TransActionCounter& TransActionCounter::operator=(const TransActionCounter& other) {
    if (this == &other) return *this;
    for (int i = 0; i < COUNT_KINDS; ++i)
        counts_[i].store(other.counts_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

void TransActionCounter::incrData(countType kind) {
    if (valid(kind)) counts_[kind].fetch_add(1, std::memory_order_relaxed);
}

void TransActionCounter::accumData(const TransActionCounter& other) {
    for (int i = 0; i < COUNT_KINDS; ++i)
        counts_[i].fetch_add(other.counts_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
}

int32_t TransActionCounter::getCount(countType kind) const {
    return valid(kind) ? counts_[kind].load(std::memory_order_relaxed) : 0;
}
