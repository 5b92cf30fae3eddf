// Task-geometry placement: every group of task ids (one node per group)
// gets one machine, the largest group first, and the checked-machine state
// that every placement method consults.
#include "model/ClassRec.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RSet.h"

namespace {

const char* const kGeometrySig = "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, long long unsigned int, int)";

char mark(const BitVector* map, int bit) { return map && map->test(bit) ? 'X' : '-'; }

bool requires_master(cmStep* step) { return step->class_rec && step->class_rec->requires_master(); }

// The row's node index; the geometry order names one node per row.
int row_node(cmStep* step, int r) {
    // With a geometry order of {2, 0, 1}, row 0 is node 2 and row 1 is node 0. Past the end of the
    // order, or without one, row and node are the same number. Run, slot, checked and reusable
    // lists are indexed by node, while top_row and non_pref_seq hold rows, so the two must not be
    // mixed.
    return r < step->sched().geometry_order.size() ? step->sched().geometry_order[r] : r;
}

// The first row the machine can serve (0 when the vector map has no entry
// for it).
int qualified_row(cmStep* step, const cmMachine* m) {
    const int n = m->machine_number;
    // A negative or unlisted machine number gives 0, which lets the machine be tried for every
    // row. A value of 2 keeps it away from rows 0 and 1.
    return n >= 0 && n < step->sched().node_qualified.size() ? step->sched().node_qualified[n] : 0;
}

// The test is on the node index, not the row: node 0 is the one that can take the master, wherever
// the geometry order puts it.
bool master_row(cmStep* step, int n) { return n == 0 && requires_master(step); }

}  // namespace

// Answers whether node n may still try the machine: -2 when it is unusable for the whole step, 0
// on the first visit, 1 when an earlier visit left it reusable, -1 when an earlier visit ruled it
// out for this node. Asking changes the state, since the first call marks the machine checked, so
// call it once per node and attempt and keep the answer.
int Hard::reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* machine) {
    const int number = machine->machine_number;
    BitVector* checked = acc->checkHistory[n];
    BitVector* reusable = acc->reusable[n];
    dprintfx(D_FULLDEBUG,
             "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n",
             number, machine->name().chars(), n, n, mark(acc->unusable, number), mark(checked, number),
             mark(reusable, number), step->id().chars());
    // Tested before the history, so an unusable machine is refused for every node and leaves no
    // checked mark.
    if (acc->unusable && acc->unusable->test(number)) return -2;
    if (!checked || !checked->test(number)) {
        if (!checked) checked = acc->checkHistory[n] = new BitVector(placement::bit_width(step), 0);
        checked->set(number);
        dprintfx(D_NEGOTIATE, "Machine %s is marked checked for step %s\n", machine->name().chars(),
                 step->id().chars());
        return 0;
    }
    // A machine checked before counts as refused unless the caller set its reusable bit
    // afterwards. A missing reusable map therefore reads as a refusal.
    return reusable && reusable->test(number) ? 1 : -1;
}

// Walks the machines once, offering each to check_all_nodes until the last node is filled, then
// falls back on machines held for not being preferred. Returns 0 when the step is placed, 1 when
// another fabric is worth a try, and -1 when it is not or the bit maps cannot be set up. The
// accumulator carries the checked and reusable marks, so a later call with the same one skips
// machines already ruled out.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Entered\n");
    placement::expand_shared_reasons();
    placement::PlacingStep placing(step);
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    if (!placement::ensure_bit_maps(acc, step, count, placement::bit_width(step))) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return -1;
    }
    acc->top_row = 0;
    // Master and worker count the places still open, one per node. Four nodes with a master give
    // master 1 and worker 3; without one they give master 0 and worker 4.
    acc->worker = count;
    if (requires_master(step)) {
        acc->master = 1;
        acc->worker -= 1;
        // The master's row is never filled by a worker, so when it comes first the worker rows
        // start at row 1. A master row further down is stepped over in move_top_row_down.
        if (count > 0 && row_node(step, 0) == 0) acc->top_row = 1;
    } else {
        acc->master = 0;
    }
    // Passed by reference through check_all_nodes and move_top_row_down, which lower it for every
    // node they fill, so it must live outside the walk.
    int nodes_to_go = count;
    int found = 0;

    cmReservation* reservation = step->getReservation();
    const bool reservations = placement::any_reservation(state());
    const char* sid = step->id().chars();
    placement::MachineWalk walk(placement::machine_index(*state(), whatfor), kGeometrySig);
    walk.run([&](cmMachine* m) {
        const char* mname = m->name().chars();
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        dprintfx(D_NEGOTIATE,
                 "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt "
                 "cnt=%d\n",
                 sid, mname, acc->master, acc->worker, m->virtual_preempt_count);
        if (whatfor != 1 && reservations && m->overlapWithReservation(step, 0)) {
            placement::reason("RES(schedule_by_task_geometry): %s",
                              "Step %s cannot run on machine %s because it would overlap with a reservation.\n", sid,
                              mname);
            return true;
        }
        // Exclusive master machines are good only for the master and all others only for workers,
        // so a machine is passed over once its kind of place is full. A step that needs no master
        // never uses an exclusive one.
        if (m->master_node_exclusive ? acc->master == 0 : acc->worker == 0) return true;
        if (!placement::usable_for(step, 0, m)) return true;
        if (reservation && !placement::in_reservation(reservation, m)) {
            placement::reason("RES(schedule_by_task_geometry): %s", "Machine %s is not in reservation %s.\n", mname,
                              reservation->reservation_id.chars());
            return true;
        }
        // The fabric has to be set on the machine before check_all_nodes, whose resource check
        // runs afterwards.
        placement::tell_fabric(m, fabric);
        found = check_all_nodes(step, acc, m, nodes_to_go, whatfor);
        // True asks for the next machine. The walk ends at the first machine that completes the
        // step.
        return found == 0;
    });
    if (reservation) reservation->rel_ref(nullptr);

    // The held machines can fill worker places only, so the fallback is pointless while the master
    // is still open. Preferences are read from node 0 alone and stand for the whole step.
    if (!found && acc->master == 0 && count > 0 && !nodes[0]->preferences.empty())
        found = preference_nodes_for_tg(step, acc) == 0 ? 1 : 0;

    if (found) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 1);
        return 0;
    }
    // Decides between 1 and -1. Reusable machines include those check_resources answered with 1,
    // which may pass on another fabric. A node that needs 1 machine and has 0 reusable ones cannot
    // be helped by a new fabric, and one such node settles it for the step.
    for (int i = 0; i < count; ++i) {
        const int reusable = acc->reusable[i] ? acc->reusable[i]->count() : 0;
        dprintfx(D_NEGOTIATE, "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", i, reusable,
                 nodes[i]->maxInstances());
        if (reusable < nodes[i]->maxInstances()) {
            dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n");
            dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 2);
            return -1;
        }
    }
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 3);
    return 1;
}

// Offers one machine to the rows in order and stops at the first that takes it: the top row fills
// at once, a lower row keeps it as a candidate, and a machine that is not preferred is held back.
// Returns 1 only when every node and the master are placed, otherwise 0.
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& nodes_to_go, int whatfor) {
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    const char* mname = machine->name().chars();
    const int number = machine->machine_number;
    const bool mne = machine->master_node_exclusive != 0;
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", mname, sid, acc->top_row);

    const bool has_prefs = count > 0 && !nodes[0]->preferences.empty();
    int prefer = 0;
    if (has_prefs) {
        string statement;
        const int rc = placement::evaluate_preferences(nodes[0]->preferences, machine, step, statement);
        prefer = rc;
        if (rc < 0) {
            dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
            // Preferences that cannot be evaluated count as not met, so the machine is held back
            // rather than dropped.
            prefer = 0;
        }
        dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", sid, statement.chars(), prefer);
    }

    for (int r = 0; r < count; ++r) {
        const int n = row_node(step, r);
        Node* node = nodes[n];
        // The skips here and just below come before reuse_check on purpose: a machine passed over
        // for them is not marked checked for that node.
        if (acc->run_list[n].get_count() >= node->maxInstances()) {
            dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                     acc->run_list[n].get_count());
            continue;
        }
        // An exclusive master machine may go to node 0 only; any other machine may go everywhere
        // except to a master row.
        if (mne ? n != 0 : master_row(step, n)) continue;
        const int qualified = qualified_row(step, machine);
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", mname, sid,
                 qualified, r);
        if (qualified > r) continue;
        const int state = reuse_check(step, acc, n, machine);
        // Unusable holds for the whole step, so no further row is tried. The -1 below concerns
        // this node alone, and a later row may still accept the machine.
        if (state == -2) return 0;
        if (state == -1) continue;
        const bool reuse = state == 1;
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", number,
                 n, sid, qualified);

        // Every row tried gets a fresh allocation. It is either deleted on failure or stored in a
        // run list, the held list or the candidates.
        Machine_Allocation* allocation = placement::new_allocation(machine);
        const int rc = whatfor == 1 ? 0 : check_resources(node, allocation, reuse);
        // Both 0 and 1 leave the machine reusable, but only 0 places it now. With 1 the row is
        // given up and the next one is tried.
        if (rc == 0 || rc == 1) {
            dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", mname, sid);
            acc->reusable[n]->set(number);
        }
        if (rc == -2) {
            delete allocation;
            acc->unusable->set(number);
            return 0;
        }
        if (rc != 0) {
            delete allocation;
            continue;
        }
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
                 number, sid, n, acc->master, acc->worker, r);
        // Workers are placed strictly from the top row down, so a machine that fits only a lower
        // row waits as its candidate. The master stands outside that order.
        if (r != acc->top_row && !mne) {
            process_secondary_nodes(step, acc, allocation, prefer, r);
            return 0;
        }
        if (has_prefs && !mne && prefer == 0) {
            acc->non_pref_list[0].insert_last(allocation);
            // The row is kept with the machine so that preference_nodes_for_tg gives it to this
            // row or a later one, never to an earlier one it did not qualify for.
            acc->non_pref_seq[number] = r;
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list "
                     "size %d\n",
                     sid, mname, r, acc->non_pref_list[0].get_count());
            return 0;
        }
        nodes_to_go -= 1;
        if (mne) {
            acc->run_list[n].insert_first(allocation);
            acc->master -= 1;
        } else {
            acc->run_list[n].insert_last(allocation);
            acc->incrementTaskCount(node->initiatorCount(0));
            // Here r equals the old top row. The move has to come before move_top_row_down, which
            // starts at the new top row.
            acc->top_row = r + 1;
            acc->worker -= 1;
        }
        if (acc->master == 0 && nodes_to_go == 0) return 1;
        // Filling a worker row may let waiting candidates fill the rows below it. Placing the
        // master changes no worker row, so there is nothing to move.
        return mne ? 0 : move_top_row_down(step, acc, nodes_to_go);
    }
    return 0;
}

// Queues the allocation for its row and for following rows until one that had no candidate has
// received it. If row 2 has candidates and row 3 has none, a machine for row 2 joins both lists
// and the loop ends at row 3. The slots share one allocation, and later rows are not checked
// again, which relies on larger groups coming first.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* allocation, int prefer,
                                  int seq) {
    const int count = step->nodes.count();
    const char* sid = step->id().chars();
    dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n",
             sid, acc->master, acc->worker, seq, acc->top_row, prefer);
    acc->candidates.push_back(allocation);
    for (int r = seq; r < count; ++r) {
        const int n = row_node(step, r);
        if (master_row(step, n)) continue;
        // Must be read before the insertion, after which the list is no longer empty.
        const bool was_empty = acc->slot_list[n] == nullptr;
        Slot* slot = new Slot(allocation->machine->machine_number, allocation->machine, prefer, allocation);
        slot->order_insert(&acc->slot_list[n]);
        acc->num_slot[n] += 1;
        // Row r keeps at most one candidate for each row from the top row down to itself: with top
        // row 1 and r 3, that is 3. The count is then lowered by what was freed.
        const int freed = Slot::within_bound(&acc->slot_list[n], r - acc->top_row + 1);
        acc->num_slot[n] -= freed;
        dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", sid,
                 n, freed, acc->num_slot[n], r + 1, acc->top_row);
        if (was_empty) break;
    }
    return 0;
}

// Runs after the top row was filled and goes on filling rows from the head of their candidate
// lists until one cannot be filled. With rows 1 and 2 left and a candidate for row 1 only, it
// fills row 1, leaves the top row at 2 and returns 0. Returns 1 when the step is complete.
int Hard::move_top_row_down(cmStep* step, Accumulator* acc, int& nodes_to_go) {
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    const bool has_prefs = count > 0 && !nodes[0]->preferences.empty();
    dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", sid, acc->master,
             acc->worker, acc->top_row);
    for (int r = acc->top_row; r < count; ++r) {
        const int n = row_node(step, r);
        if (master_row(step, n)) {
            acc->top_row = r + 1;
            continue;
        }
        Slot* slot = acc->slot_list[n];
        // The row stays the top row, so the next machine that passes check_all_nodes for it is
        // placed directly.
        if (!slot) return 0;
        // The top row is not advanced here, which leaves the row open for a preferred machine
        // later in the walk.
        if (has_prefs && slot->prefer == 0) {
            acc->non_pref_list[0].insert_last(slot->allocation);
            acc->non_pref_seq[slot->machine_number] = r;
            dprintfx(D_NEGOTIATE,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size "
                     "%d, more %d, m %d\n",
                     sid, slot->machine->name().chars(), acc->non_pref_list[0].get_count(), r, n);
            return 0;
        }
        acc->run_list[n].insert_last(slot->allocation);
        acc->incrementTaskCount(nodes[n]->initiatorCount(0));
        acc->top_row += 1;
        acc->worker -= 1;
        nodes_to_go -= 1;
        dprintfx(D_NEGOTIATE,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, "
                 "more %d, top row %d\n",
                 sid, n, acc->master, acc->worker, nodes_to_go, r, acc->top_row);
        // With the master still open this is not the end: the walk goes on, and only exclusive
        // master machines are looked at.
        if (acc->master == 0 && nodes_to_go == 0) return 1;
    }
    return 0;
}

// Fills what the walk left open, row by row, from candidates and then from held machines. Returns
// 0 when every row reaches its minimum, else -1.
int Hard::preference_nodes_for_tg(cmStep* step, Accumulator* acc) {
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    int nodes_to_go = count;
    bool first = true;
    UiList<Machine_Allocation>& held = acc->non_pref_list[0];
    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", sid, nodes_to_go);
    for (int r = 0; r < count && nodes_to_go > 0; ++r) {
        const int n = row_node(step, r);
        const int min = nodes[n]->minInstances();
        UiList<Machine_Allocation>& run = acc->run_list[n];
        if (run.get_count() < min) {
            dprintfx(D_NEGOTIATE,
                     "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n", sid,
                     r, n, nodes_to_go, held.get_count());
            // Candidates are used only while every earlier row has reached its minimum. The
            // allocation may also be in the held list, so it is taken out there before it is
            // placed.
            if (first && acc->slot_list[n]) {
                Machine_Allocation* a = acc->slot_list[n]->allocation;
                UiList<Machine_Allocation>::cursor_t c = nullptr;
                held.delete_elem(a, c);
                run.insert_last(a);
                acc->incrementTaskCount(nodes[n]->initiatorCount(0));
                acc->worker -= 1;
                if (run.get_count() == min) nodes_to_go -= 1;
                dprintfx(D_NEGOTIATE,
                         "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                         sid, n, acc->worker, nodes_to_go);
                continue;
            }
            if (held.get_count() == 0) break;
            int position = 0;
            for (UiList<Machine_Allocation>::cursor_t c = held.get_head(); c; c = c->next, ++position) {
                Machine_Allocation* a = c->elem;
                dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", sid,
                         held.get_count(), position, a->machine->name().chars());
                const int number = a->machine->machine_number;
                const int seq = number < acc->non_pref_seq.size() ? acc->non_pref_seq[number] : 0;
                // A machine held for row 2 may serve row 2 or 3 but not row 1. A number without an
                // entry counts as row 0 and fits any row.
                if (seq > r) continue;
                // The removal works on a copy of the cursor, and the loop ends right after it, so
                // the removed position is not followed further.
                UiList<Machine_Allocation>::cursor_t at = c;
                held.delete_next(at);
                run.insert_last(a);
                acc->incrementTaskCount(nodes[n]->initiatorCount(0));
                acc->worker -= 1;
                break;
            }
        }
        // Also counts rows the walk had already filled, since nodes_to_go starts here at the full
        // number of nodes.
        if (run.get_count() == min)
            nodes_to_go -= 1;
        else
            first = false;
    }
    return nodes_to_go == 0 ? 0 : -1;
}
