// Blocking and packing placement: a step given as a number of tasks has
// them spread over the machines in blocks of its blocking factor, or packed
// onto the machines with the most free task slots first.  Every machine
// chosen is one allocation of node 0 whose tasks field counts its tasks.
#include <algorithm>
#include <memory>
#include <vector>

#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/StepVars.h"

namespace {

// Signature texts handed to MachineWalk. The blocking one serves both the survey and the sweeps
// that follow it, the packing one only the survey, because packing walks the machines once.
const char* const kBlockingSig = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, int)";
const char* const kPackingSig = "int Hard::schedule_by_packing(cmStep*, Accumulator*, long long unsigned int, int)";

}  // namespace

namespace placement_tasks {

// The survey of both methods: for every candidate machine, how many of
// the step's tasks it can take now.  offer(machine, reuse) gives the
// allocation the slot query fills; took(machine, allocation, rc, slots)
// keeps the result.
template <class Give, class Took>
void survey(Hard& hard, cmStep* step, Accumulator* acc, Node* first, unsigned long long fabric, int whatfor,
            cmReservation* reservation, const char* signature, const char* method, bool overlap_test, Give offer,
            Took took) {
    // Read once before the walk, so the overlap test on each machine costs nothing when there are
    // no reservations.
    const bool reservations = placement::any_reservation(hard.state());
    const char* sid = step->id().chars();
    placement::MachineWalk walk(placement::machine_index(*hard.state(), whatfor), signature);
    walk.run(
        [&](cmMachine* m) {
            const char* mname = m->name().chars();
            const int number = m->machine_number;
            if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
            // Packing asks for this test here. Blocking passes overlap_test as false and tests
            // overlap itself during its sweeps. With whatfor 1 neither of them tests it.
            if (overlap_test && whatfor != 1 && reservations && m->overlapWithReservation(step, 0)) {
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "RES(%s): Step %s cannot run on machine %s because it would overlap with a reservation.\n",
                         method, sid, mname);
                // A rejected machine is still reported, with a null allocation and rc -1, so took
                // runs once for each machine visited. Blocking relies on this to leave a rejected
                // machine's table entry at 0 free slots.
                took(m, nullptr, -1, 0);
                return true;
            }
            int state = -1;
            // The order matters: reuse_check runs only for a machine that is usable and, if the
            // step has a reservation, lies inside it. Otherwise state stays -1. Results 0 and 1
            // both make a candidate, and the difference between them is passed on to the slot
            // query below.
            const bool candidate = placement::usable_for(step, 0, m) &&
                                   (!reservation || placement::in_reservation(reservation, m)) &&
                                   ((state = hard.reuse_check(step, acc, 0, m)) == 0 || state == 1);
            if (!candidate) {
                took(m, nullptr, -1, 0);
                return true;
            }
            // Asked for only after the machine has passed the tests, so packing, which allocates
            // here, creates nothing for a rejected machine.
            Machine_Allocation* allocation = offer(m);
            int slots = 0;
            int rc = 0;
            // With whatfor 1 the count is the step's recorded maximum for this machine, not its
            // current free slots, and rc stays 0. A machine number beyond the recorded vector
            // counts as 0 slots.
            if (whatfor == 1) {
                slots = number < step->sched().max_machine_tasks.size() ? step->sched().max_machine_tasks[number] : 0;
            } else {
                rc = hard.get_free_machine_slots(step, first, m, slots, state == 1);
            }
            // Both 0 and 1 mark the machine as reusable for node 0, but only 0 makes its slot
            // count valid. A machine with rc 1 therefore gets no tasks, yet it still counts in
            // not_placed when that decides whether another fabric is worth trying.
            if (rc == 0 || rc == 1) {
                dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", mname, sid);
                acc->reusable[0]->set(number);
            }
            // Only -2 goes into the unusable map; other negative results leave both maps
            // untouched.
            if (rc == -2) acc->unusable->set(number);
            if (rc == 0) {
                StepScheduleResult::storeMachineTasksMet(slots);
                dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: %s: Machine %s [%d] has %d free task slots\n", method,
                         mname, number, slots);
            }
            took(m, allocation, rc, slots);
            return true;
        },
        [&](cmMachine* m) { placement::tell_fabric(m, fabric); });
}

// The end of an attempt that did not place the step: whether another
// fabric may help, by the nodes' reusable machines.
int not_placed(cmStep* step, Accumulator* acc, const char* prefix, const char* method) {
    const int count = step->nodes.count();
    for (int i = 0; i < count; ++i) {
        const bool none = !acc->reusable[i] || acc->reusable[i]->isEmpty();
        dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", prefix, i,
                 none ? "NO" : "  ");
        if (none) {
            dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n");
            dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", method, 3);
            return -1;
        }
    }
    dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", method, 4);
    return 1;
}

// Shared success path of both methods. It runs scrubUsages over the allocations now in the
// accumulator, clears the step's messages and returns 0. Call it only once acc->worker has reached
// 0.
int placed(cmStep* step, Accumulator* acc, const char* method) {
    dprintfx(D_NEGOTIATE, "%s: Step %s can start\n", method, step->id().chars());
    acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
    dprintfx(D_PERF_DETAIL, "%s: Exiting(%d)\n", method, 1);
    step->clearMessages();
    return 0;
}

}  // namespace placement_tasks

// Surveys the machines into a table indexed by machine number, then sweeps them repeatedly, giving
// each machine at most one block per sweep, plus the remainder once. With 10 tasks, a factor of 4
// and machines with 6 and 5 slots, the remainder is 2: the first machine takes 2 + 4, the second
// takes 4, and one sweep is enough. Returns 0 when placed, 1 when another fabric may help, and -1
// when it would not or the attempt could not begin.
int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Entered\n");
    placement::expand_shared_reasons();
    placement::PlacingStep placing(step);
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const char* sid = step->id().chars();
    if (nodes.empty()) {
        dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", 0);
        return -1;
    }
    Node* first = nodes[0];
    const int bits = placement::bit_width(step);
    // Must come before the survey, which sets bits in reusable[0] and unusable without checking
    // that they exist.
    if (!placement::ensure_bit_maps(acc, step, static_cast<int>(nodes.size()), bits)) {
        dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", 0);
        return -1;
    }
    // The callbacks index this table by machine_number with no bounds check, so bits has to exceed
    // the number of each machine walked.
    std::unique_ptr<Machine_Allocation[]> table(placement::new_allocation_table(bits));
    for (int i = 0; i < bits; ++i) table[i].tasks = 0;
    acc->master = 0;
    // worker serves as the countdown of tasks still to hand out; 0 means the step is fully placed.
    // The original total is kept in tasks for the messages.
    acc->worker = first->minInstances();
    const int tasks = first->minInstances();
    StepVars* v = step->stepVars();
    // A factor below 1 would hand out nothing (or divide by zero): one task
    // per block then.
    int factor = v && v->blocking > 0 ? v->blocking : 1;
    // The tasks left after whole blocks, for example 10 % 4 = 2. When tasks is below the factor,
    // say 3 against 4, the factor shrinks to 3 in the sweep and the tasks go out as one block.
    int remainder = tasks % factor;
    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", sid,
             factor, tasks, remainder);

    cmReservation* reservation = step->getReservation();
    placement_tasks::survey(
        *this, step, acc, first, fabric, whatfor, reservation, kBlockingSig, "schedule_by_blocking", false,
        [&](cmMachine* m) {
            table[m->machine_number].machine = m;
            return &table[m->machine_number];
        },
        [&](cmMachine* m, Machine_Allocation*, int rc, int slots) {
            // free_slots is fixed here for the whole attempt, while tasks counts what the sweeps
            // hand out, so the room left on a machine is free_slots - tasks.
            Machine_Allocation& entry = table[m->machine_number];
            entry.machine = m;
            entry.free_slots = rc == 0 ? slots : 0;
            entry.tasks = 0;
        });

    const bool reservations = placement::any_reservation(state());
    bool handed = true;
    // A sweep that hands out nothing ends the loop. The free slots do not change between sweeps,
    // so another pass with the same counts would fail as well.
    while (handed && acc->worker > 0) {
        handed = false;
        placement::MachineWalk sweep(placement::machine_index(*state(), whatfor), kBlockingSig);
        sweep.run([&](cmMachine* m) {
            const char* mname = m->name().chars();
            const int number = m->machine_number;
            // The survey's tests are repeated so that a skipped machine gets its reason recorded.
            // This happens on each sweep, not just the first.
            if (!placement::usable_for(step, 0, m)) return true;
            if (reservation && !placement::in_reservation(reservation, m)) {
                placement::reason("RES: %s", "Machine %s is not in reservation %s.\n", mname,
                                  reservation->reservation_id.chars());
                return true;
            }
            if (whatfor != 1 && reservations && m->overlapWithReservation(step, 0)) {
                placement::reason("RES(schedule_by_blocking): %s",
                                  "Step %s cannot run on machine %s because it would overlap with a reservation.\n",
                                  sid, mname);
                return true;
            }
            Machine_Allocation& entry = table[number];
            // Shrinks the block when fewer tasks than a full block are left. With a factor of 4, a
            // remainder of 2 and machines of 8 and 4 slots, neither has spare room for the
            // remainder, so the first sweep gives 4 and 4. The second sweep cuts the factor to 2
            // and gives the last 2 to the first machine.
            if (acc->worker < factor) factor = acc->worker;
            dprintfx(D_NEGOTIATE,
                     "schedule_by_blocking : Consider machine %s, index = %d, max_tasks = %d, tasks assigned = %d, "
                     "blocking_factor = %d, remainder = %d\n",
                     mname, number, entry.free_slots, entry.tasks, factor, remainder);
            int give = 0;
            // The remainder goes to a machine whose slots beyond whole blocks can hold it, so it
            // does not use up room for a full block: 6 slots with factor 4 leave 2, enough for a
            // remainder of 2. Requiring worker > factor keeps this off the final shrunken block,
            // which already contains the remainder.
            if (remainder > 0 && acc->worker > factor && entry.free_slots % factor >= remainder) {
                dprintfx(D_NEGOTIATE, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                         remainder, mname, number);
                give += remainder;
                remainder = 0;
            }
            // worker has not yet been reduced by a remainder added just above. That still fits,
            // because an unassigned remainder with worker > factor means at least factor +
            // remainder tasks are left.
            if (factor <= acc->worker && entry.free_slots - entry.tasks >= factor) give += factor;
            if (give > 0) {
                entry.tasks += give;
                Machine_Allocation* a = nullptr;
                // Looks for an allocation from an earlier sweep, so a machine keeps a single entry
                // in the run list and its task count grows there.
                for (UiLink<Machine_Allocation>* l = acc->run_list[0].get_head(); l && !a; l = l->next)
                    if (l->elem->machine == m) a = l->elem;
                if (a) {
                    a->tasks += give;
                    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                             give, sid, mname);
                } else {
                    // The table entry carries what the slot query filled in, so it is copied whole
                    // into a separate object. The run list must not point into the table, which is
                    // released before this method returns.
                    a = placement::new_allocation(m);
                    *a = entry;
                    a->tasks = give;
                    acc->run_list[0].insert_last(a);
                    dprintfx(D_NEGOTIATE, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                             give, sid, mname);
                }
                acc->incrementTaskCount(give);
                acc->worker -= give;
                dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                         mname, number, give, a->tasks, acc->worker);
                handed = true;
            }
            // Turns false once the last task is handed out, so the sweep need not go on to further
            // machines.
            return acc->worker > 0;
        });
    }
    // The reservation is last used in the sweeps, so its reference is given back here, ahead of
    // both the success and the failure return.
    if (reservation) reservation->rel_ref(nullptr);
    table.reset();

    if (acc->worker == 0) return placement_tasks::placed(step, acc, "schedule_by_blocking");
    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s cannot start\n", sid);
    const int have = tasks - acc->worker;
    StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "satisfied task instances", sid, have, tasks);
    placement::reason("schedule_by_blocking: %s", "Not enough %s to start step %s, available = %d, needed = %d.\n",
                      "satisfied task instances", sid, have, tasks);
    return placement_tasks::not_placed(step, acc, "by_blocking", "schedule_by_blocking");
}

// Surveys the machines once, sorts them by free slots and fills them greedily from the top, which
// tends to use few machines. For 10 tasks on machines with 4, 8 and 4 slots, the 8-slot machine
// takes 8 and the first 4-slot machine takes 2. The blocking factor plays no part. Return values
// are those of schedule_by_blocking.
int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Entered\n");
    placement::expand_shared_reasons();
    placement::PlacingStep placing(step);
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const char* sid = step->id().chars();
    if (nodes.empty()) {
        dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", 0);
        return -1;
    }
    Node* first = nodes[0];
    if (!placement::ensure_bit_maps(acc, step, static_cast<int>(nodes.size()), placement::bit_width(step))) {
        dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", 0);
        return -1;
    }

    cmReservation* reservation = step->getReservation();
    // The candidates in the order met; sorted once after the survey into
    // the list order (most free slots first, ties in the order met).
    std::vector<Machine_Tasks*> met;
    placement_tasks::survey(
        *this, step, acc, first, fabric, whatfor, reservation, kPackingSig, "schedule_by_packing", true,
        [&](cmMachine* m) {
            // Each candidate gets its own heap allocation. The callback below must either keep it
            // in a Machine_Tasks entry or delete it.
            return placement::new_allocation(m);
        },
        [&](cmMachine*, Machine_Allocation* a, int rc, int slots) {
            // A null allocation means the survey rejected the machine before offer was called, so
            // there is nothing to free.
            if (!a) return;
            if (rc == 0 && slots > 0)
                met.push_back(placement::new_machine_tasks(slots, a));
            else
                delete a;
        });
    // The stable sort keeps machines with equal slots in walk order, which makes the choice among
    // them repeatable.
    std::stable_sort(met.begin(), met.end(),
                     [](const Machine_Tasks* x, const Machine_Tasks* y) { return x->free_slots > y->free_slots; });
    Machine_Tasks* candidates = nullptr;
    // Linking from the back makes the list head the entry with the most free slots and keeps the
    // sorted order.
    for (size_t i = met.size(); i-- > 0;) {
        met[i]->next = candidates;
        candidates = met[i];
    }
    if (reservation) reservation->rel_ref(nullptr);
    acc->master = 0;
    acc->worker = first->minInstances();
    const int tasks = first->minInstances();

    for (Machine_Tasks* e = candidates; e && acc->worker > 0; e = e->next) {
        if (e->free_slots <= 0) continue;
        // The last machine used may be only partly filled: with 2 tasks left and 4 free slots, n
        // is 2.
        const int n = e->free_slots < acc->worker ? e->free_slots : acc->worker;
        Machine_Allocation* a = e->allocation;
        // The allocation now belongs to the run list. Clearing the entry's pointer first keeps
        // delete_list below from reaching it.
        e->allocation = nullptr;
        a->tasks = n;
        acc->incrementTaskCount(n);
        acc->run_list[0].insert_last(a);
        acc->worker -= n;
        dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, tasks remaining = %d\n", a->machine->name().chars(),
                 a->machine->machine_number, n, acc->worker);
    }
    // Entries that were not used still hold their allocations when the list is deleted. The check
    // covers a survey that found no candidate.
    if (candidates) candidates->delete_list();

    if (acc->worker == 0) return placement_tasks::placed(step, acc, "schedule_by_packing");
    dprintfx(D_NEGOTIATE, "schedule_by_packing: Step %s cannot start\n", sid);
    StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "satisfied task instances", sid, tasks - acc->worker, tasks);
    return placement_tasks::not_placed(step, acc, "by_packing", "schedule_by_packing");
}
