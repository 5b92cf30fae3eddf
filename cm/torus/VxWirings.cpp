// The wirings of each dimension per size: for every set of positions on
// the line through (0, 0, 0), the cables that chain (mesh) or close a ring
// through (torus) those BPs, found once at set-up by a breadth-first search
// over the switch-to-switch cables.
#include <deque>

#include "log/Debug.h"
#include "model/cmVxMachine.h"

// Bit p of m becomes element p, so m = 5 with n = 4 gives true, false, true, false. Positions from
// 31 up stay false, because an int has no value bit to shift down for them. A zero or negative n
// gives an empty vector.
std::vector<bool> int_to_bit_vector(int m, int n) {
    std::vector<bool> v(n > 0 ? n : 0, false);
    for (int p = 0; p < n && p < 31; ++p) v[p] = (m >> p) & 1;
    return v;
}

// The run must fill exactly c places from the first set position f. With four positions, {1, 2}
// has f = 1 and c = 2 and passes, while {0, 3} fails at position 1. Empty and full masks count as
// contiguous.
bool is_contiguous(const std::vector<bool>& mask) {
    const int n = static_cast<int>(mask.size());
    int c = 0, f = -1;
    for (int p = 0; p < n; ++p)
        if (mask[p]) {
            if (f < 0) f = p;
            ++c;
        }
    if (c == 0 || c == n) return true;
    for (int p = f; p < f + c; ++p)
        if (p >= n || !mask[p]) return false;
    return true;
}

// True for a run that crosses from the last position to position 0. A full mask is refused here
// but accepted by is_contiguous; the empty mask passes both tests.
bool is_contiguous_wrap(const std::vector<bool>& mask) {
    const int n = static_cast<int>(mask.size());
    int c = 0;
    for (bool b : mask) c += b;
    if (c == 0) return true;
    if (c == n) return false;
    int s = n;
    bool seen = false;
    // Scanning downwards from the top leaves s at the start of the highest run, which is where a
    // wrapping run has to begin.
    for (int p = n - 1; p >= 0; --p) {
        if (mask[p]) {
            seen = true;
            s = p;
        } else if (seen) {
            break;
        }
    }
    // A run that ends at or before the last position does not wrap. With n = 4, {2, 3} gives 2 + 2
    // = 4 and is refused, while {0, 3} gives s = 3 and 3 + 2 = 5, and positions 3 and 0 are then
    // checked.
    if (s + c <= n) return false;
    for (int i = 0; i < c; ++i)
        if (!mask[(s + i) % n]) return false;
    return true;
}

// As bits these are positions {0, 1, 3} and {0, 2, 3}. Each has a hole, so is_contiguous refuses
// them and the x torus list needs this extra test to take them in.
bool exception_case_wiring(int m) { return m == 11 || m == 13; }

namespace {

int coordinate(const cmVxBP* bp, int d) {
    return d == 0 ? bp->orderedLocation.x : d == 1 ? bp->orderedLocation.y : bp->orderedLocation.z;
}

}  // namespace

// Works in two passes: the first fills the lists with masks, the second searches the cables for
// each entry. By then the lists have stopped growing, so references into them stay valid.
void cmVxMachine::computeSizeToWirings() {
    for (int d = 0; d < 3; ++d) {
        const int n = extent(d);
        if (!sizeToWirings[0][d] || !sizeToWirings[1][d] || n <= 0) continue;
        // At most 11 positions take part, which bounds the masks to 1 through 2047. Mask 0 is left
        // out because its size index c - 1 would be -1.
        const int limit = 1 << (n > 11 ? 11 : n);
        std::vector<cmVxWire*>* line = wireLine(d, 0, 0);
        const size_t wires = line ? line->size() : 0;
        for (int m = 1; m < limit; ++m) {
            cmVxWiring w;
            w.bp_mask = int_to_bit_vector(m, n);
            w.wire_mask.assign(wires, false);
            int c = 0;
            for (bool b : w.bp_mask) c += b;
            const bool plain = is_contiguous(w.bp_mask);
            // The x dimension takes fewer masks than y and z. With four positions, x gets the 10
            // contiguous masks for mesh and 12 for torus; y and z get 13 for mesh, the three
            // wrapping runs included, and all 15 for torus.
            if (d == 0) {
                if (plain) sizeToWirings[VX_MESH][d][c - 1].push_back(w);
                if (plain || exception_case_wiring(m)) sizeToWirings[VX_TORUS][d][c - 1].push_back(w);
            } else {
                if (plain || is_contiguous_wrap(w.bp_mask)) sizeToWirings[VX_MESH][d][c - 1].push_back(w);
                sizeToWirings[VX_TORUS][d][c - 1].push_back(w);
            }
        }
    }
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 3; ++d) {
            if (!sizeToWirings[c][d]) continue;
            // Here s is the number of BPs minus one, so the log line shows size=0 for single-BP
            // wirings.
            for (int s = 0; s < extent(d); ++s) {
                std::vector<cmVxWiring>& list = sizeToWirings[c][d][s];
                for (size_t k = 0; k < list.size(); ++k) {
                    std::vector<cmVxWire*> found;
                    // When no path exists, found stays empty and the wiring remains in its list
                    // with no wires set from the search.
                    findWiring(vx_switch_dimension_t(d), vx_connection_t(c), list[k].bp_mask, found);
                    list[k].setWires(found);
                    dprintfx(D_FULLDEBUG, "VX: sizeToWirings[%s][%s][size=%d][%d] = %s\n",
                             enum_to_string(vx_connection_t(c)), enum_to_string(vx_switch_dimension_t(d)), s,
                             static_cast<int>(k), list[k].toString().chars());
                }
            }
        }
}

// Picks the BP where the search starts. A wrapping mesh must start at the lower end of its top
// run: {0, 3} of four starts at 3, so the chain can go 3 to 0. Other masks start at their lowest
// set position, and an empty one gives 0.
int cmVxMachine::getFirstBPinMask(vx_connection_t c, const std::vector<bool>& bp_mask) const {
    const int n = static_cast<int>(bp_mask.size());
    if (c != VX_TORUS && is_contiguous_wrap(bp_mask)) {
        bool seen = false;
        for (int p = n - 1; p >= 0; --p) {
            if (bp_mask[p]) seen = true;
            else if (seen) return p + 1;
        }
    }
    for (int p = 0; p < n; ++p)
        if (bp_mask[p]) return p;
    return 0;
}

bool cmVxMachine::findWiring_ContainsWire(std::vector<cmVxWire*>& path, const cmVxWire* w) {
    for (cmVxWire* p : path)
        if (p == w) return true;
    return false;
}

// A path solves the mask when it leaves the first BP's switch, returns there for a torus, and
// touches each selected position. The empty path is refused, so single-BP masks must not come
// through here.
bool cmVxMachine::findWiring_CheckSolution(std::vector<cmVxWire*>& path, const std::vector<bool>& bp_mask,
                                           cmVxBP* first, vx_connection_t c) {
    if (path.empty()) return false;
    cmVxSwitch* from = path.front()->fromSwitch();
    if (!from || from->bp != first) return false;
    if (c == VX_TORUS) {
        cmVxSwitch* to = path.back()->toSwitch();
        if (!to || to->bp != first) return false;
    }
    const int d = from->dimension;
    const int n = static_cast<int>(bp_mask.size());
    std::vector<bool> marks(n, false);
    auto mark = [&](const cmVxBP* bp) {
        if (!bp) return;
        const int p = coordinate(bp, d);
        // BPs outside the mask are not marked, so a path may pass through their switches and still
        // match.
        if (p >= 0 && p < n && bp_mask[p]) marks[p] = true;
    };
    mark(first);
    for (cmVxWire* w : path) mark(w->toBP());
    return marks == bp_mask;
}

// Turns the switch-to-switch path into the full cable list by adding the selected BPs' own cables.
// A torus over BPs 0 and 1 becomes: 0 to its switch, cable 0-1, switch to 1, 1 to its switch,
// cable 1-0, switch to 0.
void cmVxMachine::findWiring_PostProcess(std::vector<cmVxWire*>& path, std::vector<cmVxWire*>& wires,
                                         vx_switch_dimension_t d, vx_connection_t c, std::vector<bool>& bp_mask,
                                         cmVxBP* first) {
    // A single BP has no switch-to-switch path: a torus takes its two own cables, a mesh takes
    // none.
    if (path.empty()) {
        if (c == VX_TORUS) {
            if (cmVxWire* in = first->toSwitchWire(d)) wires.push_back(in);
            if (cmVxWire* out = first->fromSwitchWire(d)) wires.push_back(out);
        }
        return;
    }
    const int n = static_cast<int>(bp_mask.size());
    // Two separate flags per position, so a BP that the path meets more than once still
    // contributes each of its two cables once.
    std::vector<bool> entered(n, false), reached(n, false);
    for (cmVxWire* w : path) {
        cmVxBP* a = w->fromBP();
        cmVxBP* b = w->toBP();
        const int pa = a ? coordinate(a, d) : -1;
        const int pb = b ? coordinate(b, d) : -1;
        if (pa >= 0 && pa < n && bp_mask[pa] && !entered[pa]) {
            if (cmVxWire* in = a->toSwitchWire(d)) wires.push_back(in);
            entered[pa] = true;
        }
        wires.push_back(w);
        if (pb >= 0 && pb < n && bp_mask[pb] && !reached[pb]) {
            if (cmVxWire* out = b->fromSwitchWire(d)) wires.push_back(out);
            reached[pb] = true;
        }
    }
}

// Returns 0 with the cables appended to wires, or 1 with wires untouched when the first BP or its
// switch is missing or the paths run out.
int cmVxMachine::findWiring(vx_switch_dimension_t d, vx_connection_t c, std::vector<bool>& bp_mask,
                            std::vector<cmVxWire*>& wires) {
    const int start = getFirstBPinMask(c, bp_mask);
    cmVxBP* first = bpOnAxis(d, start);
    const string mask_text = bit_vector_to_string(bp_mask);
    if (!first) {
        dprintfx(D_ALWAYS, "VX: findWiring() - no solution for \"%s\"\n", mask_text.chars());
        return 1;
    }
    dprintfx(D_FULLDEBUG, "VX: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             enum_to_string(d), enum_to_string(c), mask_text.chars(), first->id.chars(), start);
    int count = 0;
    for (bool b : bp_mask) count += b;
    std::vector<cmVxWire*> path;
    if (count > 1) {
        cmVxSwitch* origin = first->getSwitch(d);
        if (!origin) {
            dprintfx(D_ALWAYS, "VX: findWiring() - no solution for \"%s\"\n", mask_text.chars());
            return 1;
        }
        // Holds whole paths, shortest first, so the first one that passes the check uses the
        // fewest switch-to-switch cables.
        std::deque<std::vector<cmVxWire*>> queue;
        cmVxSwitch* at = origin;
        for (;;) {
            if (findWiring_CheckSolution(path, bp_mask, first, c)) break;
            for (cmVxWire* w : at->wiresFrom) {
                // A cable may appear once per path. This keeps rings from being followed for ever
                // and makes the queue run dry when there is no solution.
                if (!w->toSwitch() || findWiring_ContainsWire(path, w)) continue;
                queue.push_back(path);
                queue.back().push_back(w);
            }
            if (queue.empty()) {
                dprintfx(D_ALWAYS, "VX: findWiring() - no solution for \"%s\"\n", mask_text.chars());
                return 1;
            }
            path = std::move(queue.front());
            queue.pop_front();
            // The next expansion must start where the path just taken from the queue ends.
            at = path.back()->toSwitch();
        }
    }
    findWiring_PostProcess(path, wires, d, c, bp_mask, first);
    if (dprintf_flag_is_set(D_FULLDEBUG))
        for (size_t i = 0; i < wires.size(); ++i) {
            cmVxWire* w = wires[i];
            dprintfx(D_FULLDEBUG, "VX:     wire[%d]: %s from=%s:%s to=%s:%s\n", static_cast<int>(i), w->id.chars(),
                     w->fromComponentId.chars(), enum_to_string(w->fromPort).chars(), w->toComponentId.chars(),
                     enum_to_string(w->toPort).chars());
        }
    return 0;
}
