// The machine's topology: switches and wires tied to their ends, the BPs
// renumbered along each dimension by the order their switches are cabled
// in, and the wires of every line in order.
#include <algorithm>
#include <vector>

#include "log/Debug.h"
#include "model/cmVxMachine.h"

namespace {

// Links switches, BPs and wires by id, then derives from those links a cyclic order of the
// switches in each dimension and moves the BPs to match. The steps depend on each other: the cycle
// search follows the wire lists that wireBPsAndSwitches fills, and applyBPOrder needs each
// switch's BP. The line tables are keyed by BP position, so computeWireIndices belongs after the
// ordering. The linking and the line tables append to their lists without clearing them, so each
// is meant to run once on empty lists.
const char* kind_of(Context* c) { return c->sub_type() == QW_VX_BP ? "BP" : "switch"; }

// Tests one direction only, since it reads the wires leaving from; callers that need a two-way
// connection ask twice with the ends swapped.
bool wired_to(cmVxSwitch* from, cmVxSwitch* to) {
    for (cmVxWire* w : from->wiresFrom)
        if (w->toSwitch() == to) return true;
    return false;
}

}  // namespace

int cmVxMachine::wireBPsAndSwitches() {
    int rc = 0;
    switchList.each([&](VxSwitch* base) {
        // The callback cannot stop the walk, so after the first error the remaining entries are
        // passed over and that error's code is returned. Links made before it stay in place.
        if (rc) return;
        cmVxSwitch* s = static_cast<cmVxSwitch*>(base);
        cmVxBP** bp = bpIndex.find(s->bpId);
        if (!bp) {
            dprintfx(D_ALWAYS, "VX: ERROR - bp %s assigned to switch %s is not found in bp hash.\n", s->bpId.chars(),
                     s->id.chars());
            rc = 1;
            return;
        }
        s->bp = *bp;
        (*bp)->switches.push_back(s);
        dprintfx(D_FULLDEBUG, "VX: wireBPsAndSwitches() switch %s assigned to BP %s\n", s->id.chars(),
                 (*bp)->id.chars());
    });
    if (rc) return rc;
    // Switches are looked up first, so an id found in both indexes means the switch. The subtype
    // of the result decides the casts below.
    auto resolve = [this](const string& id) -> Context* {
        if (cmVxSwitch** s = switchIndex.find(id)) return *s;
        if (cmVxBP** b = bpIndex.find(id)) return *b;
        return nullptr;
    };
    wireList.each([&](VxWire* base) {
        if (rc) return;
        cmVxWire* w = static_cast<cmVxWire*>(base);
        Context* from = resolve(w->fromComponentId);
        if (!from) {
            dprintfx(D_ALWAYS, "VX: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->id.chars(), w->fromComponentId.chars());
            rc = 1;
            return;
        }
        Context* to = resolve(w->toComponentId);
        if (!to) {
            dprintfx(D_ALWAYS, "VX: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->id.chars(), w->toComponentId.chars());
            rc = 1;
            return;
        }
        const bool from_bp = from->sub_type() == QW_VX_BP, to_bp = to->sub_type() == QW_VX_BP;
        if (!from_bp && !to_bp) {
            cmVxSwitch* a = static_cast<cmVxSwitch*>(from);
            cmVxSwitch* b = static_cast<cmVxSwitch*>(to);
            // computeBPOrderCycle follows wires without looking at the dimension. This check is
            // what keeps a search that starts in one dimension from wandering into another.
            if (a->dimension != b->dimension) {
                dprintfx(D_ALWAYS,
                         "VX: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                         "different dimensions.\n",
                         w->id.chars(), a->id.chars(), a->dimension, b->id.chars(), b->dimension);
                rc = 4;
                return;
            }
        }
        if (from_bp && to_bp) {
            dprintfx(D_ALWAYS, "VX: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
                     w->id.chars(), w->fromComponentId.chars(), w->toComponentId.chars());
            rc = 4;
            return;
        }
        // Both ends are set only after every check has passed, so a refused wire is in no wire
        // list.
        w->fromComponent = from;
        if (from_bp) static_cast<cmVxBP*>(from)->wiresFrom.push_back(w);
        else static_cast<cmVxSwitch*>(from)->wiresFrom.push_back(w);
        w->toComponent = to;
        if (to_bp) static_cast<cmVxBP*>(to)->wiresTo.push_back(w);
        else static_cast<cmVxSwitch*>(to)->wiresTo.push_back(w);
        dprintfx(D_FULLDEBUG, "VX: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->id.chars(),
                 kind_of(from), w->fromComponentId.chars(), kind_of(to), w->toComponentId.chars());
    });
    return rc;
}

// Each dimension is tried whatever became of the one before; one without a usable order keeps its
// numbering, and the result is 0 either way. A later dimension starts from the BP that the earlier
// ones moved to the origin.
int cmVxMachine::orderBPsRelativeToTopology() {
    orderBPsRelativeToTopology(VX_DIM_X);
    orderBPsRelativeToTopology(VX_DIM_Y);
    orderBPsRelativeToTopology(VX_DIM_Z);
    return 0;
}

int cmVxMachine::orderBPsRelativeToTopology(vx_switch_dimension_t d) {
    const int n = extent(d);
    if (n <= 0) return 1;
    std::vector<cmVxSwitch*> order(n, nullptr);
    int rc;
    if (d == VX_DIM_X) {
        rc = computeBPOrderXOrder(d, n, order.data());
        // The X order also needs two-way pairs of switches. Without them the plain cycle is used,
        // searched again from -1 because the failed attempt may have left the array rotated.
        if (rc) rc = computeBPOrderCycle(d, n, order.data(), -1);
    } else {
        rc = computeBPOrderCycle(d, n, order.data(), -1);
    }
    if (rc) return rc;
    dprintfx(D_ALWAYS, "VX: orderBPsRelativeToTopology dim=%d dim_size=%d\n", d, n);
    for (cmVxSwitch* s : order) dprintfx(D_ALWAYS, "VX: switch=%s bp=%s\n", s->id.chars(), s->bp->id.chars());
    applyBPOrder(order.data(), d);
    return 0;
}

// Here last is the final element itself, not one past it.
bool cmVxMachine::SWinSWs(cmVxSwitch* s, cmVxSwitch** first, cmVxSwitch** last) {
    for (cmVxSwitch** p = first; p <= last; ++p)
        if (*p == s) return true;
    return false;
}

// Depth-first search with backtracking for a closed ring through n switches. pos is the last index
// filled, and -1 means start with the origin BP's switch. Returns 0 with order complete, or 1 when
// no ring exists from this prefix. Entries past pos may be left over from a failed branch and must
// not be read.
int cmVxMachine::computeBPOrderCycle(vx_switch_dimension_t d, int n, cmVxSwitch** order, int pos) {
    if (pos == -1) {
        cmVxBP* origin = bpAt(0, 0, 0);
        cmVxSwitch* s = origin ? origin->getSwitch(d) : nullptr;
        if (!s) return 1;
        order[0] = s;
        pos = 0;
    }
    if (pos == n - 1) {
        // A single switch counts as a ring without a wire to itself; longer rings need a wire from
        // the last switch back to the first.
        if (n == 1) return 0;
        return wired_to(order[n - 1], order[0]) ? 0 : 1;
    }
    for (cmVxWire* w : order[pos]->wiresFrom) {
        cmVxSwitch* t = w->toSwitch();
        // A wire ending at a BP yields no switch, and a switch already on the path would close the
        // ring too early.
        if (!t || SWinSWs(t, order, order + pos)) continue;
        order[pos + 1] = t;
        if (computeBPOrderCycle(d, n, order, pos + 1) == 0) return 0;
    }
    return 1;
}

int cmVxMachine::computeBPOrderXOrder(vx_switch_dimension_t d, int n, cmVxSwitch** order) {
    int rc = computeBPOrderCycle(d, n, order, -1);
    if (rc) {
        dprintfx(D_ALWAYS, "VX: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", d, rc);
        return rc;
    }
    if (n >= 2) {
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i) {
            cmVxSwitch* a = order[i];
            cmVxSwitch* b = order[(i + 1) % n];
            // Looks for neighbours on the ring wired in both directions, including the last and
            // the first. Only the first such pair is tried as the starting point.
            if (wired_to(a, b) && wired_to(b, a)) found = i;
        }
        if (found < 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - computeBPOrderXOrder() VX split wires incorrectly configured.\n");
            return 1;
        }
        // Rotation keeps the ring intact and puts the pair at 0 and 1. The other switches must
        // then pair off across the ring: for n = 8 these are 2 with 7, 3 with 6 and 4 with 5.
        std::rotate(order, order + found, order + n);
        for (int k = 2; k <= n / 2; ++k) {
            cmVxSwitch* a = order[k];
            cmVxSwitch* b = order[n + 1 - k];
            if (!(wired_to(a, b) && wired_to(b, a))) {
                dprintfx(D_ALWAYS, "VX: ERROR - computeBPOrderXOrder() VX split wires incorrectly configured.\n");
                return 1;
            }
        }
    }
    if (n <= 2) return 0;
    std::vector<cmVxSwitch*> interleaved(n, nullptr);
    for (int m = 1; m <= n / 2; ++m) {
        // Places the two of each pair side by side: for n = 8 the old positions come out as 0, 1,
        // 7, 2, 6, 3, 5, 4. With n odd one switch has no partner and goes last, so n = 5 gives 0,
        // 1, 4, 2, 3.
        interleaved[2 * m - 2] = order[(n - m + 1) % n];
        interleaved[2 * m - 1] = order[m];
    }
    if (n % 2) interleaved[n - 1] = order[(n + 1) / 2];
    std::copy(interleaved.begin(), interleaved.end(), order);
    return 0;
}

// Moves whole planes of BPs: the plane of order[i]'s BP along d becomes plane i, while the other
// two axes take their coordinates from bpOnAxis. Returns 1 with nothing changed if a BP is
// missing.
int cmVxMachine::applyBPOrder(cmVxSwitch** order, vx_switch_dimension_t d) {
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
    std::vector<int> xs(X), ys(Y), zs(Z);
    bool missing = false;
    auto coordinate = [&](int axis, int i) {
        cmVxBP* bp = (axis == d) ? (order[i] ? order[i]->bp : nullptr) : bpOnAxis(axis, i);
        if (!bp) {
            missing = true;
            return 0;
        }
        return axis == 0 ? bp->orderedLocation.x : axis == 1 ? bp->orderedLocation.y : bp->orderedLocation.z;
    };
    for (int i = 0; i < X; ++i) xs[i] = coordinate(0, i);
    for (int j = 0; j < Y; ++j) ys[j] = coordinate(1, j);
    for (int k = 0; k < Z; ++k) zs[k] = coordinate(2, k);
    // The new layout is gathered in full before BPs or any ordered location is written, because
    // the lookups still go by the old coordinates.
    std::vector<cmVxBP*> grid(static_cast<size_t>(X) * Y * Z, nullptr);
    for (int k = 0; k < Z && !missing; ++k)
        for (int j = 0; j < Y && !missing; ++j)
            for (int i = 0; i < X && !missing; ++i) {
                cmVxBP* bp = bpAt(xs[i], ys[j], zs[k]);
                if (!bp) missing = true;
                else grid[i + X * (j + Y * k)] = bp;
            }
    if (missing) {
        dprintfx(D_ALWAYS, "VX: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
        return 1;
    }
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < Y; ++j)
            for (int i = 0; i < X; ++i) {
                cmVxBP* bp = grid[i + X * (j + Y * k)];
                bp->orderedLocation = VxSize(i, j, k);
                const VxSize& l = bp->location;
                // Maps a BP's location, which renumbering leaves alone, to its new index in BPs.
                // With X = 4 and Y = 2, a BP now at (1,1,1) has index 1 + 4 * (1 + 2 * 1) = 13.
                rmToQWloc[l.x + X * (l.y + Y * l.z)] = i + X * (j + Y * k);
            }
    std::copy(grid.begin(), grid.end(), BPs);
    return 0;
}

void cmVxMachine::insertWireToWireIndex(cmVxWire* w, std::vector<cmVxWire*>& line) {
    line.push_back(w);
    size_t at = line.size() - 1;
    // One insertion sort step, which relies on the line being sorted already. A wire that compares
    // equal to one present goes in front of it.
    while (at > 0 && !(*line[at - 1] < *w)) {
        line[at] = line[at - 1];
        --at;
    }
    line[at] = w;
}

namespace {

void print_wire_index(std::vector<cmVxWire*>* table, int rows, int columns, const char* name) {
    for (int a = 0; a < rows; ++a)
        for (int b = 0; b < columns; ++b) {
            const std::vector<cmVxWire*>& line = table[a * columns + b];
            for (size_t i = 0; i < line.size(); ++i)
                dprintfx(D_FULLDEBUG, "VX: wireIndexToWire_%s[%d][%d][%d]=%s\n", name, a, b, static_cast<int>(i),
                         line[i]->id.chars());
        }
}

}  // namespace

void cmVxMachine::computeWireIndices() {
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
    if (!wireIndexToWire_X || !wireIndexToWire_Y || !wireIndexToWire_Z) return;
    auto insert = [&](cmVxWire* w, int dim, int x, int y, int z) {
        // A line is keyed by the two coordinates it does not run along: with Z = 2, the X line at
        // y = 3, z = 1 is entry 7.
        if (dim == VX_DIM_X) insertWireToWireIndex(w, wireIndexToWire_X[y * Z + z]);
        else if (dim == VX_DIM_Y) insertWireToWireIndex(w, wireIndexToWire_Y[x * Z + z]);
        else if (dim == VX_DIM_Z) insertWireToWireIndex(w, wireIndexToWire_Z[x * Y + y]);
    };
    for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
            for (int z = 0; z < Z; ++z) {
                cmVxBP* b = bpAt(x, y, z);
                if (!b) continue;
                for (cmVxSwitch* s : b->switches)
                    for (cmVxWire* w : s->wiresFrom) insert(w, s->dimension, x, y, z);
                for (cmVxWire* w : b->wiresFrom) insert(w, w->vxDimension(), x, y, z);
            }
    // Numbering waits until all wires are in, since each insertion can shift those behind it.
    auto number = [](std::vector<cmVxWire*>* table, int lines) {
        for (int i = 0; i < lines; ++i)
            for (size_t p = 0; p < table[i].size(); ++p) table[i][p]->lineIndex = static_cast<int>(p);
    };
    number(wireIndexToWire_X, Y * Z);
    number(wireIndexToWire_Y, X * Z);
    number(wireIndexToWire_Z, X * Y);
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        print_wire_index(wireIndexToWire_X, Y, Z, "X");
        print_wire_index(wireIndexToWire_Y, X, Z, "Y");
        print_wire_index(wireIndexToWire_Z, X, Y, "Z");
    }
}
