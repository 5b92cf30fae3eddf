// The shapes of each size in BPs and the orientations of a shape.
#include <algorithm>
#include <cstdio>

#include "log/Debug.h"
#include "model/cmVxMachine.h"

// Tabulates the box shapes of each size, spreads a shape over the axes and scores the results for
// sorting. Table entries have their sides in rising order and say nothing of x, y or z.
// addValidRotationsOf supplies the axes and drops what exceeds the machine.
void cmVxMachine::computeSizeToShapes() {
    if (!sizeToShapes) return;
    int e[3] = {machineSize.x, machineSize.y, machineSize.z};
    std::sort(e, e + 3);
    const int a = e[0], b = e[1], c = e[2];
    const int n = bpCount();
    for (int i = 1; i <= a; ++i)
        for (int j = i; j <= b; ++j)
            for (int k = j; k <= c; ++k) sizeToShapes[i * j * k].push_back(VxSize(i, j, k));
    // Going downwards lets a gap copy the already filled list of the next larger size: on a 4x2x2
    // machine no box has 5 BPs, so size 5 gets the 1x2x3 of size 6.
    for (int s = n - 1; s >= 0; --s)
        if (sizeToShapes[s].empty()) sizeToShapes[s] = sizeToShapes[s + 1];
}

void cmVxMachine::addValidRotationsOf(const VxSize& shape, std::vector<VxSize>& out) {
    const int d[3] = {shape.x, shape.y, shape.z};
    for (int p = 0; p < 6; ++p) {
        const int h = p / 2;
        // For p from 0 to 5 the side indices are 012, 021, 120, 102, 201 and 210, so every order
        // occurs once.
        const VxSize o(d[h], d[(p - h + 1) % 3], d[((p + 1) % 2 + h + 1) % 3]);
        if (std::find(out.begin(), out.end(), o) != out.end()) continue;
        if (o.x <= machineSize.x && o.y <= machineSize.y && o.z <= machineSize.z) {
            out.push_back(o);
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", o.x, o.y, o.z,
                      machineSize.x, machineSize.y, machineSize.z);
        dprintfx(D_FULLDEBUG, "VX: addValidRotationsOf: %s", text);
        if (schedulingReasons) {
            string reason(text);
            if (std::find(schedulingReasons->begin(), schedulingReasons->end(), reason) == schedulingReasons->end())
                schedulingReasons->push_back(reason);
        }
    }
}

void cmVxMachine::sortShapesByRotationPreference(std::vector<VxSize>& shapes) {
    std::sort(shapes.begin(), shapes.end(), shape_compare_rot_pref(this));
}

int32_t shape_compare_rot_pref::getScore(const VxSize& s) const {
    const VxSize& m = machine->machineSize;
    // Full y or z outweighs a side of 1, which outweighs the side sum. For volumes up to 999 the
    // last terms only break ties.
    return 10000000 * (s.y == m.y) + 10000000 * (s.z == m.z) + 1000000 * (s.y == 1) + 1000000 * (s.z == 1) +
           1000 * (s.y + s.z) - s.x * s.y * s.z + 999;
}
