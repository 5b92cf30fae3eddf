// The placement test of one combination of wirings: every BP of the box and
// every cable the wirings need on every line the box covers.
#include <algorithm>

#include "log/Debug.h"
#include "model/ClassRec.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "util/VirtualSpaces.h"

namespace {

// A null step counts as unbound, so callers can ask before they know whether there is a step at
// all.
bool bound_to_reservation(cmStep* step) { return step && step->extrasView().reservation_id.length() > 0; }

bool class_allows(cmStep* step, const cmVxBP* bp) { return cmVxBP::classAllows(step, bp); }

}  // namespace

// Runs the wire through a chain of tests: use, own state, exclusion by a reservation, membership
// of the step's reservation, then the switches at both ends. The first test that fails writes the
// reason and the later ones are not reached. Returns 0 when the wire can be used and 1 when it
// cannot. lastReason is written only on refusal and not cleared on success, so a caller may read
// it only after a 1.
int cmVxWire::check_solution(cmStep* step, int forReservation) {
    const VirtualSpaces* vs = virtual_spaces();
    const int first = vs->currentVirtualSpace, last = vs->lastInterferingVirtualSpace;
    string reason;
    const int used = exclusive.getVirtual();
    if (used > 0) {
        dprintfx(D_FULLDEBUG, "VX: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.chars(), used);
        // The wire is in use somewhere in the window. It is called "set aside for top-dog" only if
        // the window starts at space 0, reaches past it, and the wire is free in space 0. With
        // first=0, last=3 and nothing used in space 0 the text is "set aside"; with first=1 it is
        // "busy" whatever space 0 holds.
        if (first != 0 || last <= 0 || exclusive.getVirtual(0) != 0)
            dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Wire \"%s\" is busy.\n", id.chars());
        else
            dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Wire \"%s\" is set aside for top-dog.\n", id.chars());
    } else if (state != VX_WIRE_UP) {
        dprintfx(D_FULLDEBUG, "VX: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id.chars(),
                 enum_to_string(state));
        dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Wire \"%s\" is not UP (state=\"%s\").\n", id.chars(), enum_to_string(state));
    } else if (excluded) {
        dprintfx(D_FULLDEBUG, "VX: check_solution Wire \"%s\" is set aside for advance reservation\n", id.chars());
        dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Wire \"%s\" is set aside for advance reservation.\n", id.chars());
    } else if (bound_to_reservation(step) && !included && forReservation != 1) {
        // Reached only by a step bound to a reservation. With forReservation 1 the membership test
        // is skipped, because the resources of a reservation are then still being chosen and no
        // wire has to belong to one yet.
        dprintfx(D_FULLDEBUG, "VX: check_solution Wire \"%s\" is not included in advance reservation\n", id.chars());
        dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Wire \"%s\" is not included in advance reservation.\n", id.chars());
    } else {
        // A wire is only as good as the switches it joins. A missing switch is passed over, and
        // the loop stops at the first one that is not UP, so one refused wire gives one reason
        // even when both ends are down.
        for (cmVxSwitch* s : {fromSwitch(), toSwitch()}) {
            if (!s || s->state == VX_SWITCH_UP) continue;
            dprintfx(D_FULLDEBUG, "VX: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", s->id.chars(),
                     enum_to_string(s->state));
            dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "Switch \"%s\" is not UP (state=\"%s\").\n", s->id.chars(),
                         enum_to_string(s->state));
            break;
        }
    }
    // The empty reason is the sign of success here: each refusing branch above fills it, and the
    // last branch leaves it empty when both switches pass.
    if (reason.length() > 0) {
        // The machine's combination test records it among the reasons.
        lastReason = reason;
        return 1;
    }
    dprintfx(D_FULLDEBUG, "VX: check_solution Wire \"%s\" can be used\n", id.chars());
    return 0;
}

// Tests the whole box that the three wirings span: first each BP at the crossings of their
// positions, then the cables along Z, Y and X. Returns 0 when all pass and 1 at the first
// obstacle, so the reasons name one obstacle per combination and not all of them. The step must
// not be null, since the requirements test calls into it.
int cmVxMachine::check_solution(cmVxWiring& wiringX, cmVxWiring& wiringY, cmVxWiring& wiringZ, cmStep* step,
                                int forReservation, bool extraSplitWires) {
    const std::vector<int>& xs = wiringX.positions(), &ys = wiringY.positions(), &zs = wiringZ.positions();
    const bool bound = bound_to_reservation(step);
    const int first = virtual_spaces()->currentVirtualSpace;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        dprintfx(D_FULLDEBUG, "VX: check_solution wiringX = %s\n", wiringX.toString().chars());
        dprintfx(D_FULLDEBUG, "VX: check_solution wiringY = %s\n", wiringY.toString().chars());
        dprintfx(D_FULLDEBUG, "VX: check_solution wiringZ = %s\n", wiringZ.toString().chars());
    }
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                cmVxBP* b = bpAt(x, y, z);
                // A hole in the machine refuses the combination without a reason, as there is no
                // BP id to name.
                if (!b) return 1;
                const char* id = b->id.chars();
                string reason;
                // The order of this chain decides which reason the user sees when several apply: a
                // drained BP that is also busy is reported as drained. The tests on use come last,
                // so "busy" means that nothing earlier in the chain stood in the way.
                if (b->drained) {
                    dprintfx(D_FULLDEBUG, "VX: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it.\n",
                             x, y, z, id);
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" is on drain list.\n", id);
                } else if (!class_allows(step, b)) {
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" cannot be used by job class.\n", id);
                    dprintfx(D_FULLDEBUG, "VX: test_schedule_with_requirements() - %s", reason.chars());
                } else if (b->state != VX_BP_UP) {
                    dprintfx(D_FULLDEBUG, "VX: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x,
                             y, z, id, enum_to_string(b->state));
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" is not UP (state=\"%s\").\n", id,
                                 enum_to_string(b->state));
                } else if (b->excluded || b->partlyExcluded) {
                    // A box takes whole BPs, so one that a reservation excludes only in part is
                    // refused like one excluded in full. The search for small partitions differs
                    // here: it tests the node cards one by one instead.
                    dprintfx(D_FULLDEBUG,
                             "VX: check_solution BP(%d, %d, %d)=\"%s\" is set aside for advance reservation\n", x, y,
                             z, id);
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" is set aside for advance reservation.\n", id);
                } else if (bound && !b->included && forReservation != 1) {
                    dprintfx(D_FULLDEBUG,
                             "VX: check_solution BP(%d, %d, %d)=\"%s\" is not included in advance reservation\n", x,
                             y, z, id);
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" is not included in advance reservation.\n", id);
                } else if (!step->vxRequirementsSatisfied(b)) {
                    dprintfx(D_FULLDEBUG, "VX: check_solution BP(%d, %d, %d)=\"%s\" fails vx_requirements check.\n",
                             x, y, z, id);
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER, "BP \"%s\" fails vx_requirements check.\n", id);
                } else if (b->exclusive.getVirtual() > 0) {
                    dprintfx(D_FULLDEBUG,
                             "VX: check_solution BP(%d, %d, %d)=\"%s\" has exclusiveVirt=%d so can not use it\n", x,
                             y, z, id, b->exclusive.getVirtual());
                    // Used at the first space of the window means "busy"; used only further on
                    // means the BP is held for a later start. Both texts take the same single id
                    // argument, so the choice of format does not change the call.
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER,
                                 b->exclusive.getVirtual(first) >= 1 ? "BP \"%s\" is busy.\n"
                                                                     : "BP \"%s\" is set aside for top-dog.\n",
                                 id);
                } else if (b->stepsRunning.getVirtual() > 0) {
                    // Small partitions on a BP show up in stepsRunning and not in exclusive. A box
                    // needs the BP to itself, so one running small partition is enough to refuse
                    // it.
                    dprintfx(D_FULLDEBUG,
                             "VX: check_solution BP(%d, %d, %d)=\"%s\" has stepsRunningVirt=%d so can not use it\n",
                             x, y, z, id, b->stepsRunning.getVirtual());
                    dprintfToBuf(reason, D_ALWAYS | D_NOHEADER,
                                 b->stepsRunning.getVirtual(first) >= 1 ? "BP \"%s\" is busy.\n"
                                                                        : "BP \"%s\" is set aside for top-dog.\n",
                                 id);
                }
                // Common exit of the chain above: a filled reason is recorded with the machine and
                // ends the whole test, not just this BP.
                if (reason.length() > 0) {
                    addReason(reason);
                    return 1;
                }
                dprintfx(D_FULLDEBUG, "VX: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, id);
            }
    // Declared outside the branch because xorder may point at it until the X lines have been
    // tested at the end of the method.
    std::vector<int> extended;
    const std::vector<int>* xorder = &wiringX.wireOrder;
    if (extraSplitWires) {
        // The helper takes its positions by non-const reference, so it is handed a copy of the
        // wiring's own list.
        std::vector<int> xpos = xs;
        wireOrderWithExtraSplitWires(wiringX, xpos, &extended);
        xorder = &extended;
    }
    // A line shorter than the line through 0,0,0 has no cable at a
    // position past its end: the combination cannot be used.
    auto test_line = [&](std::vector<cmVxWire*>* line, const std::vector<int>& order) {
        // The order holds indexes into the line, not wires, so one order serves each parallel line
        // of the box. A missing line or an index outside it refuses the combination without a
        // reason; a refused wire passes on its lastReason.
        for (int i : order) {
            if (!line || i < 0 || static_cast<size_t>(i) >= line->size()) return 1;
            cmVxWire* w = (*line)[static_cast<size_t>(i)];
            if (w->check_solution(step, forReservation) != 0) {
                addReason(w->lastReason);
                return 1;
            }
        }
        return 0;
    };
    // One line is tested for each crossing of the other two dimensions. A box of 2x1x4 BPs tests
    // 2x1=2 lines along Z, then 2x4=8 along Y and 1x4=4 along X.
    for (int x : xs)
        for (int y : ys)
            if (test_line(wireLine(2, x, y), wiringZ.wireOrder)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (test_line(wireLine(1, x, z), wiringY.wireOrder)) return 1;
    for (int y : ys)
        for (int z : zs)
            if (test_line(wireLine(0, y, z), *xorder)) return 1;
    return 0;
}

// Fills order with the X wiring's own wire indexes, followed by those of the cables that directly
// join two chosen positions but are not part of the wiring. The switches are looked up on the line
// at y=0, z=0, and the caller applies the resulting indexes to each X line of the box.
void cmVxMachine::wireOrderWithExtraSplitWires(cmVxWiring& wiringX, std::vector<int>& xPositions,
                                               std::vector<int>* order) {
    order->insert(order->begin(), wiringX.wireOrder.begin(), wiringX.wireOrder.end());
    // Finds the first cable leaving one switch that ends at the other, or null when the two are
    // not directly joined. Direction matters, so the caller asks once each way.
    auto first_to = [](cmVxSwitch* from, cmVxSwitch* to) -> cmVxWire* {
        for (cmVxWire* w : from->wiresFrom)
            if (w->toSwitch() == to) return w;
        return nullptr;
    };
    auto add = [&](cmVxWire* w) {
        // An index already set in the wiring's mask is in the order and would be tested twice. An
        // index the mask does not cover is still appended; check_solution then refuses it if it is
        // negative or past the end of a line.
        const int i = w->lineIndex;
        if (i >= 0 && static_cast<size_t>(i) < wiringX.wire_mask.size() && wiringX.wire_mask[i]) return;
        dprintfx(D_RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n", i);
        order->push_back(i);
    };
    // Visits each unordered pair once: positions 0, 2 and 3 give the pairs (0,2), (0,3) and (2,3).
    for (size_t i = 0; i < xPositions.size(); ++i)
        for (size_t j = i + 1; j < xPositions.size(); ++j) {
            cmVxBP* a = bpAt(xPositions[i], 0, 0);
            cmVxBP* b = bpAt(xPositions[j], 0, 0);
            cmVxSwitch* sa = a ? a->getSwitch(VX_DIM_X) : nullptr;
            cmVxSwitch* sb = b ? b->getSwitch(VX_DIM_X) : nullptr;
            if (!sa || !sb) continue;
            cmVxWire* wa = first_to(sa, sb);
            cmVxWire* wb = first_to(sb, sa);
            // The cables count only as a pair, one in each direction. If either is missing,
            // neither is added.
            if (!wa || !wb) continue;
            add(wa);
            add(wb);
        }
}
