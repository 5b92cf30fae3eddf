// The torus availability tests: whether a step may use an existing
// partition, and each of its components, in the evaluation window.
#include <algorithm>

#include "log/Debug.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "util/VirtualSpaces.h"

namespace {

// Debug mask for the messages that name the refused partition. The component tests log their
// details under D_FULLDEBUG, so the two sets of messages carry different masks.
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;

// True when the step carries a reservation id. A null step counts as unbound, so the "not
// included" checks below never refuse it.
bool bound(cmStep* step) { return step && step->extrasView().reservation_id.length() > 0; }

// Top-dog when the window starts at V0, reaches past it and the component
// is free in V0; busy otherwise.
bool top_dog(bool free_in_v0) {
    const VirtualSpaces* vs = virtual_spaces();
    // With the current space 0, the last interfering space 3 and the component free in V0, the
    // refusal is blamed on the top-dog. If the last space is 0 the window never leaves V0, so the
    // same refusal reads as busy.
    return vs->currentVirtualSpace == 0 && vs->lastInterferingVirtualSpace > 0 && free_in_v0;
}

const char* quarter_name(vx_quarter_t q) {
    static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NONE"};
    // The range check guards the table index: a quarter outside 0 to 4 yields a printable text
    // instead of a read past the array. A new quarter value needs a new name and a new upper
    // bound.
    return (q >= 0 && q <= 4) ? names[q] : "(unknown)";
}

// A component test called outside a machine test has no machine set, and its reason text is then
// dropped while its return code still refuses.
void refuse(cmVxMachine* m, const string& reason) {
    if (m) m->addReason(reason);
}

}  // namespace

// Adds the text unless the list already holds it. The lookup goes through reasonsIndex_, which
// mirrors the list so that repeated refusals need no scan. With no list set, the reason is
// discarded.
void cmVxMachine::addReason(const string& text) {
    if (!schedulingReasons) return;
    // The mirror is rebuilt when the list is another one or its size is not the size last recorded
    // here, which is how entries added or removed by other code are noticed.
    if (reasonsIndexed_ != schedulingReasons || reasonsIndexedSize_ != schedulingReasons->size()) {
        reasonsIndex_.clear();
        for (const string& r : *schedulingReasons) reasonsIndex_.emplace(r.chars(), r.length());
        reasonsIndexed_ = schedulingReasons;
    }
    if (reasonsIndex_.emplace(text.chars(), text.length()).second) schedulingReasons->push_back(text);
    // Recorded after the append, so this method's own additions do not look like an outside change
    // and force a rebuild on the next call.
    reasonsIndexedSize_ = schedulingReasons->size();
}

// Stores the caller's pointer without copying the list, so the list must outlive its use here or
// be replaced first. Null turns the collecting off.
void cmVxMachine::setSchedulingReasons(std::vector<string>* reasons) {
    schedulingReasons = reasons;
    // Forgetting the old address matters even when the same pointer is passed again: a new list at
    // a reused address and of equal size would otherwise be matched against stale index entries.
    reasonsIndexed_ = nullptr;
    reasonsIndexedSize_ = 0;
    reasonsIndex_.clear();
}

bool cmVxBP::classAllows(cmStep* step, const cmVxBP*) { return step && step->class_rec; }

// The machine whose reasons list the component tests write to: set for the
// duration of one machine test.
static thread_local cmVxMachine* reasons_machine = nullptr;

// Returns 1 to refuse and 0 to accept. Reservation marks are judged before the use counters, so a
// node that fails on both reports the reservation. The unnamed last parameter has no effect here.
int cmVxIONode::test_schedule_with_requirements(bool have, cmStep* step, int mode, bool) {
    string reason;
    // An excluded node is refused in every mode. Mode 1 waives only the next check, which asks
    // that a step bound to a reservation stay on included nodes.
    if (excluded) {
        dprintfToBuf(reason, D_NOHEADER, "IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n",
                     id.chars(), nodeCardId.chars());
    } else if (bound(step) && !included && mode != 1) {
        dprintfToBuf(reason, D_NOHEADER, "IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n",
                     id.chars(), nodeCardId.chars());
    }
    if (reason.length() > 0) {
        dprintfx(D_FULLDEBUG, "VX: test_schedule_with_requirements() - %s", reason.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    // A non-zero requirement refuses even a step that has the resource, while virtual use counts
    // only against one that does not. With req 0 and virt 1, have=false is refused and have=true
    // passes.
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxIONode::exclusive overbooked (IONode=%s NC=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), nodeCardId.chars(), have, req, virt);
        // The wording depends on V0, not on the values that caused the refusal: a node free in V0
        // but taken in the tested window can be reported as held for the top-dog.
        dprintfToBuf(reason, D_NOHEADER,
                     top_dog(exclusive.getVirtual(0) == 0) ? "IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n"
                                                           : "IONode \"%s\" of NC \"%s\" is busy.\n",
                     id.chars(), nodeCardId.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    return 0;
}

int cmVxNodeCard::test_schedule_with_requirements(cmVxPartition* p, bool have, cmStep* step, int mode,
                                                  bool ignoreState) {
    // A partition of at most 31 takes single I/O nodes of a card and can share it with others. A
    // null partition is judged as one that needs the whole card.
    const bool smaller = p && p->size <= 31;
    const char* q = quarter_name(quarter);
    string reason;
    // State comes first, then exclusion, then inclusion, and the chain stops at the first hit, so
    // one reason is reported per card. With ignoreState set, a card that is not UP goes on to the
    // reservation checks.
    if (state != VX_NODE_CARD_UP && !ignoreState) {
        dprintfToBuf(reason, D_NOHEADER,
                     "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n",
                     id.chars(), q, bpId.chars(), enum_to_string(state));
    } else if (excluded || (!smaller && partlyExcluded)) {
        // A partly excluded card blocks a partition that needs all of it. A smaller one passes
        // here, because the excluded I/O nodes carry their own marks and are tested separately.
        dprintfToBuf(reason, D_NOHEADER, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n",
                     id.chars(), q, bpId.chars());
    } else if (bound(step) && !included && (!smaller || !partlyIncluded) && mode != 1) {
        dprintfToBuf(reason, D_NOHEADER,
                     "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n",
                     id.chars(), q, bpId.chars());
    }
    if (reason.length() > 0) {
        dprintfx(D_FULLDEBUG, "VX: test_schedule_with_requirements() - %s", reason.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    const int run_req = stepsRunning.getAmountRequirement(), run_virt = stepsRunning.getVirtual();
    // exclusive counts partitions that take the whole card, stepsRunning counts those that touch
    // it at all. If one partition of size 16 is counted on the card, exclusive is 0 and
    // stepsRunning is 1: another of size 16 passes, one of size 32 is refused.
    if (req != 0 || (!smaller && run_req > 0) || (!have && (virt != 0 || (!smaller && run_virt > 0)))) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
                 "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
                 id.chars(), bpId.chars(), have, req, virt, run_req, run_virt, smaller ? 1 : 0);
        // Applies the same sharing rule to V0 as the refusal above: for a partition needing the
        // whole card, steps running on part of it also make it not free.
        const bool free_v0 = exclusive.getVirtual(0) == 0 && (smaller || stepsRunning.getVirtual(0) == 0);
        dprintfToBuf(reason, D_NOHEADER,
                     top_dog(free_v0) ? "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n"
                                      : "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n",
                     id.chars(), q, bpId.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    return 0;
}

int cmVxBP::test_schedule_with_requirements(cmVxPartition* p, bool have, cmStep* step, int mode, bool ignoreState) {
    const bool small_p = p && p->small;
    string reason;
    if (state != VX_BP_UP) {
        // For a small partition a BP that is not UP gives only a warning, left out in mode 1, and
        // the remaining checks still run. The node cards it uses are tested for their own state.
        if (small_p) {
            if (mode != 1)
                dprintfx(D_FULLDEBUG,
                         "VX: test_schedule_with_requirements() - WARNING! cmVxBP is not UP (BP=\"%s\" state=\"%s\")\n",
                         id.chars(), enum_to_string(state));
        } else if (!ignoreState) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" is not UP (state=\"%s\").\n", id.chars(), enum_to_string(state));
        }
    }
    // Entered only if the state check gave no reason. The null test on step comes first in the
    // chain because the calls after it need a step, so a null step is refused with the
    // vx_requirements text.
    if (reason.length() == 0) {
        if (!step || !step->vxRequirementsSatisfied(this)) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" does not pass vx_requirements check.\n", id.chars());
        } else if (drained) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" is on drain list.\n", id.chars());
        } else if (!classAllows(step, this)) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" cannot be used by job class.\n", id.chars());
        } else if (excluded || (!small_p && partlyExcluded)) {
            // Partial marks count only against a partition that needs the full BP; for a small one
            // the node card tests settle which part is set aside.
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" is set aside for advance reservation.\n", id.chars());
        } else if (bound(step) && !included && (!small_p || !partlyIncluded) && mode != 1) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" is not included in advance reservation.\n", id.chars());
        }
    }
    if (reason.length() > 0) {
        dprintfx(D_FULLDEBUG, "VX: test_schedule_with_requirements() - %s", reason.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    const int run_req = stepsRunning.getAmountRequirement(), run_virt = stepsRunning.getVirtual();
    // As on a node card, a full-BP partition collides with anything running in the BP, whereas a
    // small one collides only with a use of the whole BP. Two small partitions with stepsRunning
    // at 1 can therefore share it.
    if (req != 0 || (!small_p && run_req > 0) || (!have && (virt != 0 || (!small_p && run_virt > 0)))) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxBP::exclusive overbooked (BP=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
                 "steps_running_virtual=%d small_partition=%d)\n",
                 id.chars(), have, req, virt, run_req, run_virt, p ? p->small : 0);
        const bool free_v0 = exclusive.getVirtual(0) == 0 && (small_p || stepsRunning.getVirtual(0) == 0);
        dprintfToBuf(reason, D_NOHEADER, top_dog(free_v0) ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n",
                     id.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    return 0;
}

// Unlike the BP and card tests, this one looks at the use counters before state and reservation
// marks, so a wire that is both busy and down is reported as busy.
int cmVxWire::test_schedule_with_requirements(bool have, cmStep* step, int mode, bool ignoreState) {
    string reason;
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), have, req, virt);
        dprintfToBuf(reason, D_NOHEADER,
                     top_dog(exclusive.getVirtual(0) == 0) ? "Wire \"%s\" is set aside for top-dog.\n"
                                                           : "Wire \"%s\" is busy.\n",
                     id.chars());
        refuse(reasons_machine, reason);
        return 1;
    }
    const char* st = enum_to_string(state);
    if (state != VX_WIRE_UP && !ignoreState) {
        dprintfx(D_FULLDEBUG, "VX: test_schedule_with_requirements() - cmVxWire is not UP (Wire=\"%s\" state=\"%s\"\n",
                 id.chars(), st);
        dprintfToBuf(reason, D_NOHEADER, "Wire \"%s\" is not UP (state = %s).\n", id.chars(), st);
    } else if (excluded) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxWire is set aside for advance reservation (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 id.chars(), st);
        dprintfToBuf(reason, D_NOHEADER, "Wire \"%s\" is set aside for advance reservation.\n", id.chars());
    } else if (bound(step) && !included && mode != 1) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxWire is not included in advance reservation "
                 "(Wire=\"%s\" state=\"%s\"\n",
                 id.chars(), st);
        dprintfToBuf(reason, D_NOHEADER, "Wire \"%s\" is not included in advance reservation.\n", id.chars());
    } else {
        // Reached only when the wire itself passes. A missing end switch is skipped, and the first
        // one that is not UP ends the loop, so the refusal names a single switch.
        for (cmVxSwitch* s : {fromSwitch(), toSwitch()}) {
            if (!s || s->state == VX_SWITCH_UP || ignoreState) continue;
            dprintfx(D_FULLDEBUG,
                     "VX: test_schedule_with_requirements() - cmVxSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                     s->id.chars(), enum_to_string(s->state));
            dprintfToBuf(reason, D_NOHEADER, "Switch \"%s\" is not UP (state = %s).\n", s->id.chars(),
                         enum_to_string(s->state));
            break;
        }
    }
    if (reason.length() > 0) {
        // The debug lines were already written in the branches above, so only the reason list is
        // left to fill.
        refuse(reasons_machine, reason);
        return 1;
    }
    return 0;
}

// Tests the partition's own counter rather than its parts. The reason goes to the partition's own
// machine, so this works without a machine test in progress. The machine test below walks the
// components and does not consult this counter.
int cmVxPartition::test_schedule_with_requirements(bool have) {
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "VX: test_schedule_with_requirements() - cmVxPartition::exclusive overbooked (Partition=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), have, req, virt);
        string reason;
        dprintfToBuf(reason, D_NOHEADER,
                     top_dog(exclusive.getVirtual(0) == 0) ? "Partition \"%s\" is set aside for top-dog.\n"
                                                           : "Partition \"%s\" is busy.\n",
                     id.chars());
        refuse(machine, reason);
        return 1;
    }
    return 0;
}

// True at the first BP that is drained or that the step's class may not use; both give the same
// answer and differ only in the log line. Without a machine the result is false, and without a
// step only the drain flags count.
bool cmVxPartition::isOnDrain(cmStep* step) {
    if (!machine) return false;
    for (cmVxBP* b : bps) {
        if (b->drained) {
            dprintfx(D_FULLDEBUG, "VX: BP \"%s\" of partition \"%s\" is on drain list\n", b->id.chars(), id.chars());
            return true;
        }
        if (step && !cmVxBP::classAllows(step, b)) {
            dprintfx(D_FULLDEBUG, "VX: BP \"%s\" of partition \"%s\" cannot be used by job class.\n", b->id.chars(),
                     id.chars());
            return true;
        }
    }
    return false;
}

// Returns 0 if the step may use the partition. It first turns the partition's state into "have",
// which decides whether virtual use counts against the step, then tests BPs with their cards and
// I/O nodes, then wires, stopping at the first refusal.
int cmVxMachine::test_schedule_with_requirements(cmStep* step, VxPartition* given, bool reusable, int mode,
                                                 bool ignoreState) {
    static const char* const name =
        "VxManager::return_codes cmVxMachine::test_schedule_with_requirements(cmStep*, cmVxPartition*, bool, int, "
        "bool)";
    cmVxPartition* p = dynamic_cast<cmVxPartition*>(given);
    // Null and partitions of another type are refused with no reason recorded.
    if (!p) return 1;
    string reason;
    bool have = false;
    int st = p->state;
    if ((st == 5 || st == 6) && ignoreState) st = -1;  // no longer a recognised case
    switch (st) {
    case 0: have = false; break;
    // A partition held by a step counts as had only by the step whose schedule view points at it.
    // With no step recorded, have is true and virtual use of its parts is not held against the
    // request.
    case 2: have = p->step ? (step && step->schedView().torus_partition == p) : true; break;
    case 1: case 3: case 4: {
        const bool listed = terminatingAndAvailable &&
                            std::find(terminatingAndAvailable->begin(), terminatingAndAvailable->end(), p->id) !=
                                terminatingAndAvailable->end();
        // In these states the partition is usable if a step is recorded on it or its id is in the
        // terminating list, which may be null. It is not yet had, so virtual use still counts.
        if (p->step || listed) {
            have = false;
            break;
        }
        dprintfToBuf(reason, D_NOHEADER,
                     "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Queuewright does "
                     "not own this partition so it cannot be used.\n",
                     p->id.chars(), enum_to_string(p->state));
        dprintfx(D_VX_BRIDGE, "VX: test_schedule_with_requirements() - %s", reason.chars());
        addReason(reason);
        return 1;
    }
    case 5: case 6:
        dprintfToBuf(reason, D_NOHEADER, "partition \"%s\" is in \"%s\" state so it can not be used.\n", p->id.chars(),
                     enum_to_string(p->state));
        dprintfx(D_VX_BRIDGE, "VX: test_schedule_with_requirements() - %s. (cmVxMachine)\n", reason.chars());
        addReason(reason);
        return 1;
    default:
        dprintfToBuf(reason, D_NOHEADER, "partition \"%s\" has unrecognizable state %d and can not be used.\n",
                     p->id.chars(), static_cast<int>(p->state));
        dprintfx(D_ALWAYS, "VX: ERROR in %s: %s", name, reason.chars());
        addReason(reason);
        return 1;
    }
    // Overrides whatever the state gave: for a reusable partition the virtual counters are checked
    // as for a newcomer.
    if (reusable) have = false;
    // The previous pointer is kept and put back at the end, so a nested test does not lose the
    // outer machine. From here on leave by break, not return, or the component tests would keep
    // writing to this machine.
    cmVxMachine* saved = reasons_machine;
    reasons_machine = this;
    int result = 0;
    for (cmVxBP* b : p->bps) {
        // Small partitions are tested from the finest part upwards: I/O nodes when the size is at
        // most 31, then node cards, then the BP itself. A partition of whole BPs goes straight to
        // the BP test.
        if (p->small) {
            if (p->size <= 31)
                for (cmVxIONode* n : p->ioNodes)
                    if (n->test_schedule_with_requirements(have, step, mode, ignoreState)) {
                        dprintfToBuf(reason, D_NOHEADER, "IONode \"%s\" of Partition \"%s\" is not available.\n",
                                     n->fullName.chars(), p->id.chars());
                        result = 1;
                        break;
                    }
            if (!result)
                for (cmVxNodeCard* c : p->nodeCards)
                    if (c->test_schedule_with_requirements(p, have, step, mode, ignoreState)) {
                        dprintfToBuf(reason, D_NOHEADER, "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                     c->id.chars(), b->id.chars(), p->id.chars());
                        result = 1;
                        break;
                    }
            if (result) {
                dprintfx(D_VX_BRIDGE, "VX: test_schedule_with_requirements() - %s\n", reason.chars());
                break;
            }
        }
        if (b->test_schedule_with_requirements(p, have, step, mode, ignoreState)) {
            dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" of Partition \"%s\" is not available.\n", b->id.chars(),
                         p->id.chars());
            dprintfx(D_VX_BRIDGE, "VX: test_schedule_with_requirements() - %s", reason.chars());
            result = 1;
            break;
        }
    }
    if (!result)
        for (cmVxWire* w : p->wires)
            if (w->test_schedule_with_requirements(have, step, mode, ignoreState)) {
                dprintfToBuf(reason, D_NOHEADER, "Wire \"%s\" of Partition \"%s\" is not available.\n", w->id.chars(),
                             p->id.chars());
                dprintfx(D_VX_BRIDGE, "VX: test_schedule_with_requirements() - %s", reason.chars());
                result = 1;
                break;
            }
    reasons_machine = saved;
    // The component test has already recorded why the part was refused; this adds the line that
    // ties it to the partition. One refusal can therefore leave two entries.
    if (result) addReason(reason);
    return result;
}
