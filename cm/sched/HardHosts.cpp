// Host-list placement: a step that names its hosts gets exactly those, one
// per node; every reason a named host cannot be used is recorded, so that
// one attempt explains every host.
#include <string>
#include <utility>
#include <vector>

#include "model/Consumables.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RSet.h"

namespace {

const char* const kHostsSig = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, int)";

// Adds a reason without logging it.
void add_reason(const string& text) { SchedulingReasons::add(text); }

// The machine's mode from its stanza ("general" without one).
string machine_mode(cmMachine* m) {
    static const char* const fn = "machine_mode";
    string mode("general");
    QwConfig* stanza = m->config().stanza(m->name(), QW_MACHINE_STANZA);
    // The default stays when there is no stanza, when it is of another type, or when its mode is
    // empty; a cast of a null pointer simply gives null.
    if (MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza))
        if (!ms->machine_mode.empty()) mode = ms->machine_mode;
    // Released through the base pointer, so that a stanza of another type is let go as well, and
    // only after the mode was copied.
    if (stanza) stanza->rel_ref(fn);
    return mode;
}

// The machine of the index that has the host name as an alias, with a
// reference for the caller; null when none has.
Machine* machine_by_alias(BTreeManager<cmMachine, cmMachine>& index, const string& host) {
    for (cmMachine* m : placement::index_copy(index).order) {
        if (!m->named(host)) continue;
        // Matches the lookup by name in schedule_by_hostlist, whose result is released in the same
        // way, so the caller need not know which one found the machine.
        m->get_ref(nullptr);
        return m;
    }
    return nullptr;
}

// Compares the machine object, not its name.
bool on_index(BTreeManager<cmMachine, cmMachine>& index, cmMachine* m) {
    return placement::index_copy(index).members.count(m) != 0;
}

}  // namespace

// Tries node i on the host its list index names and goes on to the next node after a failure, so
// that the reasons cover the whole list. Returns 0 when all nodes are placed, 1 when every failure
// was one that another fabric may cure, and -1 otherwise.
int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Entered\n");
    placement::expand_shared_reasons();
    placement::PlacingStep placing(step);
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    if (!placement::ensure_bit_maps(acc, step, count, placement::bit_width(step))) {
        dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Exiting(%d)\n", 0);
        return -1;
    }
    int remaining = count;
    int adapter_failures = 0;
    bool hard_failure = false;

    // The cluster's floating resources must be able to serve every node on
    // its one host at all.
    std::vector<std::pair<Node*, int64_t>> placed;
    // Each node counts once, as it gets one host. This is a check on the step as a whole and comes
    // before any machine is looked up.
    for (Node* n : nodes) placed.emplace_back(n, 1);
    std::string short_of;
    if (!floating_fit(step->env().floating, placed, short_of, true)) {
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist: step %s: %s\n", sid, short_of.c_str());
        add_reason(string("Floating consumable resources are not sufficient.\n"));
        dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Exiting(%d)\n", -1);
        return -1;
    }

    // Fetched after the last early return. The loop leaves only by continue, so the one release
    // behind it is enough.
    cmReservation* reservation = step->getReservation();
    const bool reservations = placement::any_reservation(state());
    BTreeManager<cmMachine, cmMachine>& index = placement::machine_index(*state(), whatfor);
    Job* job = step->job();
    // A step without a job is treated as batch.
    const bool interactive = job && job->jobType == 1;

    for (int i = 0; i < count; ++i) {
        Node* node = nodes[i];
        const int h = step->host_list_index(i);
        // An index outside the list gives an empty name. That skips both lookups and ends in the
        // reason for a host that is not in the cluster.
        const string host = h >= 0 && h < step->sched().host_list.size() ? step->sched().host_list[h] : string();
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", h, host.chars());
        Machine* found = host.empty() ? nullptr : step->env().machines->find(host.chars());
        // An entry may name the machine by one of its aliases.
        if (!found && !host.empty()) found = machine_by_alias(index, host);
        // The lookup may yield a machine of another type. It then counts as missing, but its
        // reference still has to be given back.
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            if (found) found->rel_ref(nullptr);
            string text;
            dprintfToBuf(text, D_NOHEADER,
                         "Machine %s in hostlist is not in the cluster when Step %s is being considered.\n",
                         host.chars(), sid);
            add_reason(text);
            hard_failure = true;
            continue;
        }
        const char* mname = m->name().chars();
        if (reservation && !placement::in_reservation(reservation, m)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", mname,
                     reservation->reservation_id.chars());
            string text;
            dprintfToBuf(text, D_NOHEADER,
                         "Machine %s in hostlist is not in reservation %s when step %s is being considered.\n",
                         host.chars(), step->extrasView().reservation_id.chars(), sid);
            add_reason(text);
            m->rel_ref(nullptr);
            hard_failure = true;
            continue;
        }
        // A known machine can be absent from the index chosen by whatfor; it is then reported as
        // unavailable, not as unknown. Up to this point there is no lock, so only the reference is
        // released.
        if (!on_index(index, m)) {
            string text;
            dprintfToBuf(text, D_NOHEADER, "Machine %s in hostlist is unavailable when Step %s is being considered.\n",
                         mname, sid);
            add_reason(text);
            m->rel_ref(nullptr);
            hard_failure = true;
            continue;
        }
        lock_machine(m, kHostsSig);
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", sid, mname);
        // Every exit below must go through this. The lock is dropped before the reference, since
        // the machine must still exist while it is unlocked.
        auto let_go = [&]() {
            unlock_machine(m, kHostsSig);
            m->rel_ref(nullptr);
        };

        const int state = reuse_check(step, acc, i, m);
        // Machines refused earlier add no reason here. They stay in the remaining count without
        // counting as adapter failures, which turns the final result to -1.
        if (state != 0 && state != 1) {
            let_go();
            continue;
        }
        // Done on the first visit only. A machine gets its reusable mark below after passing these
        // checks, so a later attempt on another fabric does not repeat them.
        if (state == 0) {
            if (whatfor != 1 && reservations && m->overlapWithReservation(step, 0)) {
                string text;
                dprintfToBuf(text, D_NOHEADER,
                             "Step %s cannot run on machine %s because it would overlap with a reservation.\n", sid,
                             mname);
                dprintfx(D_NEGOTIATE | D_RESERVATION, "RES(schedule_by_hostlist): %s", text.chars());
                add_reason(text);
                let_go();
                continue;
            }
            const string mode = machine_mode(m);
            dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", mname, mode.chars());
            if (interactive && mode == string("batch")) {
                dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, mode is %s\n", sid, mname,
                         mode.chars());
                // Other interactive steps get just the log line, without a recorded reason.
                if (step->fast_path) {
                    string text;
                    dprintfToBuf(text, D_NOHEADER | D_NLS, 30, 25,
                                 "%s: 2544-875 Interactive step cannot run on machine %s, machine mode is %s.\n",
                                 dprintf_command(), mname, mode.chars());
                    add_reason(text);
                }
                hard_failure = true;
                let_go();
                continue;
            }
            if (!interactive && mode == string("interactive")) {
                string text;
                dprintfToBuf(text, D_NOHEADER, "Batch step %s cannot run on machine %s, mode is %s\n", sid, mname,
                             mode.chars());
                add_reason(text);
                dprintfx(D_NEGOTIATE, "%s", text.chars());
                hard_failure = true;
                let_go();
                continue;
            }
            // Once some host has failed for good the step cannot be placed, so the resource check
            // is spared. The test stands after the mode checks so that this host's own reasons are
            // still recorded.
            if (hard_failure) {
                let_go();
                continue;
            }
            // The affinity and adapter checks have nothing to look at: steps
            // carry no processor-set or adapter requests in this model.
            placement::tell_fabric(m, 0);
        }

        // Must come before check_resources, and applies to first and repeated visits alike.
        placement::tell_fabric(m, fabric);
        Machine_Allocation* allocation = placement::new_allocation(m);
        int rc = 0;
        if (whatfor != 1) {
            rc = check_resources(node, allocation, state == 1);
            // Result 1 is the failure tied to the adapters, the only kind that trying the next
            // fabric can change.
            if (rc == 1) ++adapter_failures;
        }
        if (rc == 0 || rc == 1) {
            dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", mname, sid);
            acc->reusable[i]->set(m->machine_number);
        }
        // From now on reuse_check answers -2 for this machine, whichever node asks, for instance
        // when the list names the host twice.
        if (rc == -2) acc->unusable->set(m->machine_number);
        let_go();
        // Only a full success goes into the run list. On any other result the allocation is
        // deleted here, while the reusable mark set above stays for the next attempt.
        if (rc == 0) {
            --remaining;
            acc->run_list[i].insert_last(allocation);
            acc->incrementTaskCount(node->initiatorCount(0));
        } else {
            delete allocation;
        }
    }
    if (reservation) reservation->rel_ref(nullptr);

    if (remaining == 0) {
        dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Exiting(%d)\n", 1);
        return 0;
    }
    dprintfx(D_NEGOTIATE,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
             "equal, no need to try next fabric.\n",
             remaining, adapter_failures);
    dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Exiting(%d)\n", 2);
    // If 2 of 4 nodes fail and both failures are due to adapters, 2 equals 2 and the result is 1.
    // If a third host is missing from the cluster, 3 nodes remain against 2 adapter failures and
    // the result is -1.
    return adapter_failures == remaining ? 1 : -1;
}
