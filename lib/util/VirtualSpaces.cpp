/*
 * Maps virtual spaces to storage slots and picks the descriptor a thread works on. Times are
 * reached through the map, so reordering spaces moves map entries alone. The setters and the swap
 * bump the change counter first, which marks results kept from earlier as stale.
 */
#include "util/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces()
    : count(1), vsMap(0, 5), currentVirtualSpace(0), lastInterferingVirtualSpace(0) {
    // This write grows the empty map and raises its size to 1.
    vsMap[0] = 0;
}

int VirtualSpaces::slot(int space) const {
    if (vsMap.size() == 0) return 0;
    if (space < 0 || space >= vsMap.size()) return vsMap[0];
    return vsMap[space];
}

int32_t VirtualSpaces::time_at(int space) const {
    const int s = slot(space);
    return s < times.size() ? times[s] : 0;
}

std::atomic<std::uint64_t> virtual_amount_changes{0};

void VirtualSpaces::set_time_at(int space, int32_t t) {
    note_virtual_amount_change();
    times[slot(space)] = t;
}

void VirtualSpaces::set_count(int n) {
    note_virtual_amount_change();
    // A smaller n leaves the map as it is. With vsMap {0, 2} and freeSlots {1}, n = 4 gives {0, 2,
    // 1, 3}.
    while (vsMap.size() < n) {
        const int free = freeSlots.size();
        int s = vsMap.size();
        if (free > 0) {
            s = freeSlots[free - 1];
            freeSlots.resize(free - 1);
        }
        vsMap.insert(s);
    }
    count = n;
}

void VirtualSpaces::swap_positions(int a, int b) {
    note_virtual_amount_change();
    const int sa = vsMap[a];
    vsMap[a] = vsMap[b];
    vsMap[b] = sa;
}

namespace {

thread_local VirtualSpaces* bound_spaces = nullptr;

VirtualSpaces& the_process_spaces() {
    static VirtualSpaces spaces;
    return spaces;
}

}  // namespace

VirtualSpaces::Use::Use(VirtualSpaces& spaces) : previous_(bound_spaces) { bound_spaces = &spaces; }

// Nested bindings must end in reverse order, on the thread that made them.
VirtualSpaces::Use::~Use() { bound_spaces = previous_; }

VirtualSpaces* process_virtual_spaces() { return &the_process_spaces(); }

VirtualSpaces* virtual_spaces() {
    VirtualSpaces* const bound = bound_spaces;
    return bound ? bound : &the_process_spaces();
}
