// The virtual spaces of a scheduling pass.  Space 0 is the cluster now; each
// later space is the cluster as it is expected to be at a later instant of
// the plan.  Every resource amount keeps one value per space, stored in the
// slot that the index map gives for that space, so that spaces can be put in
// a new order without moving any amount's values.
//
// Each central manager state has a descriptor of its own (cmState::spaces()).
// The code of a pass reaches it through virtual_spaces(): the descriptor
// bound to the calling thread (VirtualSpaces::Use), or the process's one
// while none is bound, which the daemon's state takes as its own so that
// all of the daemon's threads see one descriptor.  Whoever runs a state's
// passes on a thread binds its descriptor there for the run (the trace
// replay does), so that two states scheduled at once on two threads never
// share one.  The backfill scheduler fills the descriptor at the start of
// each pass and sets the range of spaces (currentVirtualSpace ..
// lastInterferingVirtualSpace) around each batch of operations on the
// amounts; the amounts only read it, each operation the descriptor of the
// thread it runs on.  It takes no lock: the scheduler's own locks serialise
// its use.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/SimpleVector.h"

class VirtualSpaces {
public:
    // A single space (now), held in slot 0; the range is space 0 alone.
    VirtualSpaces();

    // The storage slot of a space.  A space outside the map's elements in
    // use is held in the slot of space 0, and an empty map gives slot 0.
    int slot(int space) const;

    // Number of virtual spaces; space 0 is now.
    std::atomic<std::int32_t> count;
    // The time (seconds of the time of day) at which each slot's space
    // begins, filled by the scheduler; empty until a pass has filled it.
    SimpleVector<std::int32_t> times{0, 5};
    // For each space 0 .. count-1, the storage slot that holds its value in
    // every amount.
    SimpleVector<int> vsMap;
    // Slots no space holds, taken again before the map grows: when a space
    // is added and vsMap holds fewer slots than spaces, the last of these
    // is appended (else the slot numbered vsMap's length).  Slots of vsMap
    // beyond count are idle and are the first to be used again.
    SimpleVector<int> freeSlots{0, 5};
    // The time of the space at a position (times of its slot; 0 for a slot
    // never given a time).
    int32_t time_at(int space) const;
    void set_time_at(int space, int32_t t);
    // Sets count to n, appending slots to vsMap (as above) while it holds
    // fewer than n.
    void set_count(int n);
    // Swaps the slots of two positions.
    void swap_positions(int a, int b);
    // First space of the range that the range-less operations act on.
    std::int32_t currentVirtualSpace;
    // Last space of that range, and the last space that a change of a real
    // amount is carried into.
    std::int32_t lastInterferingVirtualSpace;

    // Binds a descriptor to the calling thread for the binding's life; the
    // binding it replaced (none, or an outer one) holds again afterwards.
    class Use {
    public:
        explicit Use(VirtualSpaces& spaces);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        VirtualSpaces* previous_;
    };
};

// The descriptor bound to the calling thread; the process's one when none is.
VirtualSpaces* virtual_spaces();
// The process's descriptor, whatever the calling thread has bound.
VirtualSpaces* process_virtual_spaces();

// A count that grows with every change of an amount kept per virtual space
// and of the spaces themselves: while it stays the same, every schedulable
// amount reads as it did.  The scheduler keeps results of machine walks
// only as long as it is unchanged.
extern std::atomic<std::uint64_t> virtual_amount_changes;
inline void note_virtual_amount_change() { virtual_amount_changes.fetch_add(1, std::memory_order_relaxed); }
