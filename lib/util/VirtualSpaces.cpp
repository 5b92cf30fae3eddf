#include "util/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces()
    : count(1), vsMap(0, 5), currentVirtualSpace(0), lastInterferingVirtualSpace(0) {
    vsMap[0] = 0;
}

int VirtualSpaces::slot(int space) const {
    if (vsMap.size() == 0) return 0;
    if (space < 0 || space >= vsMap.size()) return vsMap[0];
    return vsMap[space];
}

VirtualSpaces* virtual_spaces() {
    static VirtualSpaces spaces;
    return &spaces;
}
