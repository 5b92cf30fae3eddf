// Gives a test a fixed set of virtual spaces (count spaces, space i in slot
// i, the window set by window()) and puts the process-wide descriptor back
// as it was when the guard goes.
#pragma once

#include <vector>

#include "util/VirtualSpaces.h"

class VirtualSpacesGuard {
public:
    explicit VirtualSpacesGuard(int count) {
        VirtualSpaces* vs = virtual_spaces();
        saved_count_ = vs->count;
        saved_current_ = vs->currentVirtualSpace;
        saved_last_ = vs->lastInterferingVirtualSpace;
        for (int i = 0; i < vs->vsMap.size(); ++i) saved_map_.push_back(vs->vsMap[i]);
        vs->count = count;
        for (int i = 0; i < count; ++i) vs->vsMap[i] = i;
    }
    ~VirtualSpacesGuard() {
        VirtualSpaces* vs = virtual_spaces();
        vs->count = saved_count_;
        vs->currentVirtualSpace = saved_current_;
        vs->lastInterferingVirtualSpace = saved_last_;
        vs->vsMap.resize(static_cast<int>(saved_map_.size()));
        for (size_t i = 0; i < saved_map_.size(); ++i) vs->vsMap[static_cast<int>(i)] = saved_map_[i];
    }
    VirtualSpacesGuard(const VirtualSpacesGuard&) = delete;
    VirtualSpacesGuard& operator=(const VirtualSpacesGuard&) = delete;

    static void window(int first, int last) {
        virtual_spaces()->currentVirtualSpace = first;
        virtual_spaces()->lastInterferingVirtualSpace = last;
    }

private:
    int saved_count_ = 1, saved_current_ = 0, saved_last_ = 0;
    std::vector<int> saved_map_;
};
