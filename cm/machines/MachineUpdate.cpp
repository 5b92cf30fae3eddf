// The node daemon's machine update as the central manager applies it: the
// decode into the machine record, the starters (initiators) of its
// classes, the change test that tells the schedulers to look again, and
// the machine's place on the server path.
#include <ctime>
#include <vector>

#include "model/Adapter.h"
#include "model/AdapterUsage.h"
#include "model/CmClock.h"
#include "state/cmState.h"
#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
#include "machines/ServerPath.h"
#include "state/Outbound.h"
#include "state/ports/FairSharePort.h"
#include "model/cmReservation.h"
#include "model/cmMachine.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/Runpolicy.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "record/Specification.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"

namespace {

// Calls fn on every run class of the machine's run policy, in its order.
template <class F>
void for_each_runclass(cmMachine* m, F fn) {
    // A machine without a current run policy makes no calls at all, so a caller's counters keep
    // their starting values. check_initiators relies on this to recognise a machine that lists no
    // classes.
    QwRunpolicy* policy = m->getCurrentRunpolicy();
    if (!policy) return;
    UiList<QwRunclass>::cursor_t cursor = nullptr;
    while (QwRunclass* rc = policy->runclass_list().list().next(cursor)) fn(rc);
}

// Either of the bits 0x2 and 0x4 is enough: state 4 answers true, state 8 answers false.
// set_initiators tests the wider mask 0xE when it counts draining starters.
bool drained(const QwRunclass* rc) { return (rc->state & 0x6) != 0; }

// The reservations whose reserved machine names list the machine (exact
// text), each with a reference for the caller.
void collect_reservations(cmState& state, cmMachine* m, std::vector<cmReservation*>& out) {
    static const char* const fn = "int cmMachine::startdInfo(QwStream&)";
    BTreeManager<cmReservation, string>& index = state.global_reservation_path;
    read_lock(index.lock(), fn, "global_reservation_path.lock");
    std::vector<cmReservation*> found;
    // The callback captures nothing; the machine and the result list reach it as the two untyped
    // arguments passed after it, so their order there must match the parameters. Each
    // reservation's lock is taken inside the index's read lock.
    index.do_scan(
        [](cmReservation* r, void* machine, void* list) {
            const char* name = static_cast<cmMachine*>(machine)->name().chars();
            bool listed = false;
            r->reservationLock().pr();
            for (int i = 0; i < r->reserved_nodes.size() && !listed; ++i)
                listed = strcmpx(r->reserved_nodes[i].chars(), name) == 0;
            r->reservationLock().v();
            if (!listed) return;
            // Taken while the index is still read-locked, so the reservation is already held when
            // the lock goes. startdInfo gives the reference back after addMachine.
            r->get_ref("int cmMachine::startdInfo(QwStream&)");
            static_cast<std::vector<cmReservation*>*>(list)->push_back(r);
        },
        m, &found);
    release_lock(index.lock(), fn, "global_reservation_path.lock");
    out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

// Overwrites this record's fields in place, so whatever the caller wants to compare afterwards has
// to be copied beforehand. startdInfo reads an answer of 0 as a failed update.
int cmMachine::decode_update(QwStream& stream) {
    // The node daemon sends its machine as the library's machine record:
    // plain attributes as values, the adapters, the run policy and the
    // processor managers as the library's records, decoded in place.
    stream.decode();
    return decode_peer_record(stream);
}

// Clears the run and defer stamps and the RESCAN bit of each run class the machine holds.
// startdInfo calls it when update_from_context reports a change.
void cmMachine::rescan_runclasses() {
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk)) {
        RunClassRec* r = static_cast<RunClassRec*>(e);
        r->run_stamp = 0;
        r->defer_stamp = 0;
        r->flags &= ~ClassRec::RESCAN;
    }
}

// Works in two steps whose order matters: the ALL reserved word first makes the configured CPU
// count equal to the reported one, then the enforcement step bounds CPUs and memory by what the
// node reported. After the first step the CPU bound finds nothing left to correct. startdInfo
// calls it with the machine locked.
void cmMachine::check_resources(cmState& state) {
    QwResource* ccpus = getResource(string("ConsumableCpus"), 0);
    if (consumable_cpus_all && ccpus && ccpus->flag(QwResource::ALL)) {
        dprintfx(D_FULLDEBUG,
                 "RGX(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 cpus);
        dprintfx(D_FULLDEBUG, "RGX(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 static_cast<int>(ccpus->initial()), cpus);
        // Compared before the new amount is stored, since afterwards the difference would be gone.
        // The amounts and the CHANGED flag are written on each pass, whether or not they differ.
        if (ccpus->initial() != static_cast<int64_t>(cpus)) inform_changes(state, this);
        ccpus->initial(cpus);
        ccpus->total(static_cast<uint64_t>(static_cast<int64_t>(cpus)));
        ccpus->set_flag(QwResource::CHANGED);
        consumable_cpus_configured = cpus;
    }

    const QwCluster* cluster = state.cluster();
    // Enforcement needs both the cluster's switch and the machine's own. The ALL handling above
    // has already run by then and depends on neither.
    if (!cluster || !cluster->rgx_enabled || !enforce_resource_usage) return;
    if ((cluster->enforce_resources & RESOURCE_CHECK_CPUS) && ccpus) {
        // Compared as unsigned, like the amounts they bound.
        const uint32_t configured = static_cast<uint32_t>(consumable_cpus_configured);
        const uint32_t reported = static_cast<uint32_t>(cpus);
        // The smaller of the two counts wins: 8 configured and 4 reported give 4, and a later
        // report of 16 gives 8 again, so the amount can recover up to the configured number. A
        // configured count of -1 becomes 4294967295 as unsigned, and the reported count is used.
        const uint32_t actual = configured < reported ? configured : reported;
        const uint32_t current = static_cast<uint32_t>(ccpus->initial());
        if (current != actual) {
            dprintfx(D_FULLDEBUG,
                     "RGX(startdInfo): ConsumableCpus current value %d is different with the actual available value "
                     "Startd reported. Resetting to %d.\n",
                     static_cast<int>(current), static_cast<int>(actual));
            inform_changes(state, this);
            ccpus->initial(static_cast<int64_t>(actual));
            ccpus->total(actual);
            ccpus->set_flag(QwResource::CHANGED);
        }
    }
    QwResource* cmem = getResource(string("ConsumableMemory"), 0);
    if ((cluster->enforce_resources & RESOURCE_CHECK_MEMORY) && cmem) {
        // The cluster's setting chooses which of the node's two memory figures is the bound.
        const int64_t reported = cluster->enforce_total_real_memory ? total_real_memory : real_memory;
        // Memory is only lowered here: an initial amount of 4096 with 2048 reported becomes 2048,
        // while 2048 with 4096 reported stays as it is.
        if (cmem->initial() > reported) {
            dprintfx(D_FULLDEBUG,
                     "RGX(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                     "Resetting to %lld.\n",
                     static_cast<long long>(cmem->initial()), static_cast<long long>(reported));
            cmem->initial(reported);
            cmem->set_flag(QwResource::CHANGED);
        }
    }
}

namespace {

// What the scheduler knows of an adapter before an update: one slot per
// adapter, in list order.  Window counts are the adapter record's own, so
// every adapter's count is compared (one without windows stays at -1); a
// switch adapter's slot also holds its window connectivity.
struct AdapterState {
    int32_t windows = -1;
    int32_t op_state = QwAdapter::ADAPTER_UP;
    bool is_switch = false;
    // Stands for adapters that are not switch adapters. The comparison reads connectivity only
    // when both the old and the new slot are switch adapters.
    float connectivity = 1.0F;
};

AdapterState state_of(QwAdapter* a) {
    AdapterState s{a->windowCount(), a->op_state, false, 1.0F};
    if (a->isType(QW_SWITCH_ADAPTER)) {
        s.is_switch = true;
        // The snapshot and the later comparison both narrow the value to float here, so an
        // unchanged connectivity compares exactly equal.
        s.connectivity = static_cast<float>(static_cast<QwSwitchAdapter*>(a)->window_connectivity);
    }
    return s;
}

// Copies values rather than keeping adapter pointers, because the decode that follows works on the
// machine's own adapter list.
std::vector<AdapterState> adapter_snapshot(QwMachine& m) {
    std::vector<AdapterState> slots;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = m.adapter_list().list().next(cursor)) slots.push_back(state_of(a));
    return slots;
}

// Compares the decoded adapters with the snapshot, slot by slot: the first
// adapter whose window count changed, whose window connectivity changed
// (a switch adapter in a slot that held one), or whose link went down or
// came up, is logged and answers true.
bool adapters_changed(const std::vector<AdapterState>& before, cmMachine& m) {
    static const char* const fn = "Boolean cmMachine::startdInfo(QwStream&)::AdapterState::changed(QwSwitchAdapter*)";
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    // Old and new adapters are paired by position, not by name, for as long as both lists last.
    // The first difference ends the comparison, so one update logs at most one adapter change.
    for (const AdapterState& old : before) {
        QwAdapter* a = m.adapter_list().list().next(cursor);
        if (!a) break;
        if (old.windows != a->windowCount()) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window count of %s on %s has changed from %d to %d\n", fn,
                     a->adapterName().chars(), m.name().chars(), old.windows, a->windowCount());
            return true;
        }
        const AdapterState now = state_of(a);
        if (old.is_switch && now.is_switch && old.connectivity != now.connectivity) {
            dprintfx(D_NEGOTIATE, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", fn,
                     a->adapterName().chars(), m.name().chars(), static_cast<double>(old.connectivity),
                     static_cast<double>(now.connectivity));
            return true;
        }
        if (old.op_state != a->op_state) {
            dprintfx(D_NEGOTIATE, "%s: Adapter %s on %s is now %s\n", fn, a->adapterName().chars(), m.name().chars(),
                     a->op_state == QwAdapter::ADAPTER_DOWN ? "down" : "up");
            return true;
        }
    }
    return false;
}

}  // namespace

// Applies one update under the server path's read lock and then the machine lock, in that order.
// Old values are saved, the record is decoded over them, and the differences decide whether the
// schedulers are informed and a cycle is requested. Answers the decode's result, so a failure
// still reaches the caller although the resource checks ran.
int cmMachine::startdInfo(cmState& state, QwStream& stream) {
    static const char* const fn = "int cmMachine::startdInfo(QwStream&)";
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name().chars());
    read_lock(state.serverpath.lock(), fn, "serverpath");
    lock_machine(this, fn);

    // Has to come before STARTD_AVAIL is set further down. Clearing VERIFY_JOBS keeps the request
    // from being repeated at the next update, and VERIFYING_JOBS makes check_initiators run once
    // this update is decoded.
    if (!flag(STARTD_AVAIL) && flag(VERIFY_JOBS)) {
        state.outbound().verify_jobs(this);
        clear_flag(VERIFY_JOBS);
        set_flag(VERIFYING_JOBS);
    }
    // Saved before the decode replaces it; compared near the end, even when the decode fails.
    const int smt_before = smt_state;
    std::vector<cmReservation*> listed_by;
    const std::vector<AdapterState> adapters_before = adapter_snapshot(*this);

    const int decoded = decode_update(stream);
    if (!decoded) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().chars());
    } else {
        // Moves only on a decoded update, so a failed one leaves the time of the last good update
        // in place.
        time_stamp = cmclock::now();
        scrubAdapterList();
        never_heard_reported = 0;
        // The modules and cores of the update are new records: the CPU sets
        // of the steps running here count on them again.
        recharge_running_cpus();
        bool cycle_wanted = false;
        if (!flag(STARTD_AVAIL)) {
            set_flag(STARTD_AVAIL);
            down_count = 0;
            // The load baseline starts at the load just reported, so update_from_context sees no
            // load difference on the update that brings the machine back. The cycle is wanted
            // regardless.
            adjusted_loadavg = static_cast<float>(load_average);
            loadavg_adjust_count = 0;
            cycle_wanted = true;
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().chars());
        }
        int initiators_changed = 0;
        // A configuration time of 0 resets the remembered time to -1. The comparison below then
        // always differs (0 against -1), and the initiators are rebuilt at each such update.
        if (startd_configtime == 0) {
            last_startd_configtime = -1;
            last_startd_microsec_time = -1;
        }
        // The microseconds tell apart two configurations that fall within the same second.
        if (startd_configtime != last_startd_configtime || startd_microsec_time != last_startd_microsec_time) {
            last_startd_configtime = startd_configtime;
            last_startd_microsec_time = startd_microsec_time;
            initiators_changed = 1;
            set_initiators();
            inform_changes(state, this);
        } else if (adapters_changed(adapters_before, *this)) {
            // Reached only when the configuration is unchanged; the branch above has already
            // informed the schedulers, so adapters need no comparison there.
            inform_changes(state, this);
        }
        // Follows set_initiators, because the check derives the available starters from the
        // maximum set there. NOT_VERIFIED brings the check back on later updates until the
        // starters are accounted for.
        if (flag(VERIFYING_JOBS) || flag(NOT_VERIFIED)) check_initiators();
        // Called on each decoded update, not just after a change, since it also counts down the
        // load adjustment. Passing 1 for changed initiators guarantees a cycle and a rescan.
        if (update_from_context(state, initiators_changed)) {
            cycle_wanted = true;
            rescan_runclasses();
        }
        update_serverpath(state);
        // Tested after update_serverpath, so the flag is read as that call leaves it. While it is
        // set, this function requests no cycle.
        if (cycle_wanted && !flag(SERVERPATH_PENDING))
            state.request_cycle(CycleRequest::post, "StartdInfoInboundTx::do_command");
        // Guards work done once per machine record. Without it a second update would add the same
        // processors to the fair-share total again.
        if (!flag(FIRST_UPDATE_DONE)) {
            // The reservations are only gathered here, while the locks are held; the machine
            // enters them at the end of the function.
            collect_reservations(state, this, listed_by);
            set_flag(FIRST_UPDATE_DONE);
            // The steps started here before the node reported its
            // processors take their CPU sets now.
            charge_unaccounted();
            if (state.fair_share) state.fair_share->add_processors(cpus, name(), fn);
        }
    }
    // The resource checks run whether or not the update decoded, and the
    // modules are given their adapters (either list may be new, even after
    // a decode that failed half-way).
    check_resources(state);
    attach_module_adapters();
    if (smt_state != smt_before) {
        dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", name().chars());
        inform_changes(state, this);
    }
    // The locks are released in the reverse of the order they were taken.
    unlock_machine(this, fn);
    release_lock(state.serverpath.lock(), fn, "serverpath");
    // Entering the machine takes the reservation's lock and machine_lock,
    // so it runs once both of the update's locks are given up.
    for (cmReservation* r : listed_by) {
        r->addMachine(this);
        r->rel_ref(fn);
    }
    return decoded;
}

// Rebuilds the starter limits from the run policy in stages: zero all maximums, fill in the
// classes the policy lists, drop records no longer needed, then total the rest. startdInfo calls
// it when the daemon's configuration time differs from the remembered one.
void cmMachine::set_initiators() {
    static const char* const fn = "void cmMachine::set_initiators()";
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name().chars());
    {
        // Zeroing comes first so that a class missing from the new policy ends with a maximum of 0
        // and can be dropped below.
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk))
            static_cast<RunClassRec*>(e)->max = 0;
    }
    RecordEnv& env = this->env();
    draining_starters = 0;
    write_lock(env.classpath.lock(), fn, "classpath");
    for_each_runclass(this, [&](QwRunclass* rc) {
        int draining = 0;
        ClassRec* cls = ClassRec::get(env.classpath, rc->class_name.chars());
        RunClassRec* r = get_runclass(cls);
        r->max = drained(rc) ? 0 : rc->max_starters;
        // Negative when more starters run than the class now allows. A maximum of 4 with 6 in use
        // gives -2: nothing is available, and 2 starters count as draining if one of the 0xE bits
        // is set. A drained class with 3 in use has maximum 0 and so counts 3.
        const int d = r->max - rc->starter_inuse;
        if (d < 0 && (rc->state & 0xE) != 0) {
            draining = -d;
            draining_starters += -d;
        }
        r->avail = d >= 0 ? d : 0;
        r->run_stamp = 0;
        r->defer_stamp = 0;
        dprintfx(D_ALWAYS, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name().chars(),
                 rc->class_name.chars(), r->max, rc->starter_inuse, draining);
    });
    release_lock(env.classpath.lock(), fn, "classpath");

    // Records of classes the machine neither offers nor runs go: found in
    // one walk, then taken out one by one.
    std::vector<RunClassRec*> unused;
    {
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk)) {
            RunClassRec* r = static_cast<RunClassRec*>(e);
            // A class that is no longer offered keeps its record while steps still count on it or
            // it has preempted tasks; all three values must be 0 before it goes.
            if (r->max == 0 && r->count.getReal() == 0 && r->preempted_tasks == 0) unused.push_back(r);
        }
    }
    for (RunClassRec* r : unused) {
        SimpleVector<BT_Path::PList> at(0, 5);
        // The tree is searched by class name; a record without a class is looked up under the
        // empty name.
        void* key = r->class_rec ? static_cast<void*>(r->class_rec->name) : const_cast<char*>("");
        if (runclass_path_.locate_value(at, key, nullptr)) runclass_path_.delete_element(at);
        delete r;
    }

    int total = 0;
    SimpleVector<BT_Path::PList> walk(0, 5);
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk)) {
        RunClassRec* r = static_cast<RunClassRec*>(e);
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", r->class_rec ? r->class_rec->name : "", r->max,
                 r->count.getReal());
        total += r->max;
    }
    QwRunpolicy* policy = getCurrentRunpolicy();
    // A run policy that lists no classes offers its starters to every
    // class.
    if (policy && policy->runclass_list().count() == 0) total = policy->max_starters;
    // Draining starters are still occupied, so they are added back before the policy's limit is
    // applied. Maximums of 4 and 2 with 3 draining make 9, and a policy limit of 8 brings that to
    // 8.
    total += draining_starters;
    if (policy && total > policy->max_starters) total = policy->max_starters;
    max_starters = total;
    dprintfx(D_MACHINE, "Max starters is %d\n", max_starters);
    dprintfx(D_MACHINE, "Draining starters is %d\n", draining_starters);
}

// Compares the starters the node reports in use with the counts kept in this record, to decide
// whether the machine's running work is fully known. The outcome is left in the flags and in each
// class's available count, which drops to 0 for a class that does not match.
void cmMachine::check_initiators() {
    static const char* const fn = "void cmMachine::check_initiators()";
    RecordEnv& env = this->env();
    int total_inuse = 0, total_count = 0, classes = 0;
    bool all_accounted = true;
    write_lock(env.classpath.lock(), fn, "classpath");
    for_each_runclass(this, [&](QwRunclass* rc) {
        ++classes;
        ClassRec* cls = ClassRec::get(env.classpath, rc->class_name.chars());
        RunClassRec* r = get_runclass(cls);
        dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                 rc->class_name.chars(), r->max, rc->starter_inuse);
        total_inuse += rc->starter_inuse;
        total_count += r->count.getReal();
        // Repeated from set_initiators, since this check also runs on updates where the
        // configuration is unchanged and the initiators were not rebuilt.
        if (drained(rc)) r->max = 0;
        r->avail = r->max - rc->starter_inuse;
        if (r->avail < 0) r->avail = 0;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc->class_name.chars(), r->max,
                 r->count.getReal(), r->avail);
        // Once the machine has preempted initiators, a class difference alone is not held against
        // it; the comparison of totals below takes them into account instead. Otherwise 3 in use
        // against a count of 2 withholds the class's remaining starters.
        if (rc->starter_inuse != r->count.getReal() && preempted_initiators == 0) {
            dprintfx(D_MACHINE, "Class %s initiators not accounted for.\n", rc->class_name.chars());
            all_accounted = false;
            r->avail = 0;
        }
    });
    release_lock(env.classpath.lock(), fn, "classpath");
    QwRunpolicy* policy = getCurrentRunpolicy();
    // With no classes listed the loop above added nothing, so the policy's own figure supplies the
    // starters in use while the counted total stays 0.
    const bool classless = classes == 0 && policy && policy->max_starters > 0;
    if (classless) total_inuse = policy->starters_inuse;

    // A machine with neither classes nor a policy allowing starters goes to the other branch and
    // is marked unaccounted.
    if (all_accounted && (classes > 0 || classless)) {
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt "
                 "count=%d\n",
                 total_inuse, total_count, preempted_initiators);
        // Preempted initiators make up for missing counts: 3 counted and 1 preempted fall short of
        // 5 in use, but cover 4.
        if (total_count + preempted_initiators < total_inuse) {
            dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().chars());
            set_flag(INITIATORS_UNACCOUNTED);
        } else {
            dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().chars());
            // NOT_VERIFIED cleared here may be set again just below, while the machine is still
            // verifying its jobs.
            clear_flag(NOT_VERIFIED | INITIATORS_UNACCOUNTED | VERIFY_DUE);
        }
    } else {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().chars());
        set_flag(INITIATORS_UNACCOUNTED);
    }
    if (flag(VERIFYING_JOBS)) {
        // Stricter than the test above, because counted steps do not help: 2 in use and none
        // preempted keep the machine unverified even when both are counted. Verification ends once
        // the starters in use are no more than the preempted ones.
        if (preempted_initiators < total_inuse) {
            set_flag(NOT_VERIFIED);
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name().chars());
        } else {
            clear_flag(VERIFYING_JOBS);
        }
    }
}

// Answers 1 when the caller already saw a change, or when swap space, disk or load moved far
// enough from the remembered values; otherwise 0.
int cmMachine::update_from_context(cmState& state, int changed) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name().chars());
    // Only growth counts, measured from the last accepted value, so small steps add up. From
    // 10000, a report of 13000 changes nothing and the baseline stays; 15200 is then 5200 above it
    // and counts. Disk follows the same rule.
    if (swap_space - last_swap_space > 5120) changed = 1;
    if (disk - last_disk > 5120) changed = 1;
    const float now_load = static_cast<float>(load_average);
    const float old_load = adjusted_loadavg;
    const long double inc = loadavg_increment(state);
    // A rise beyond the increment always counts, a fall only when no load adjustment is pending.
    // With an increment of 0.5 and an old load of 2.0, a load of 2.6 is a change at once, while
    // 1.4 is ignored until the adjustment count reaches 0.
    const bool load_changed =
        (static_cast<long double>(old_load) - now_load > inc && loadavg_adjust_count == 0) ||
        (static_cast<long double>(now_load) - old_load > inc);
    if (load_changed) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().chars(), static_cast<double>(now_load), static_cast<double>(old_load),
                 static_cast<double>(inc));
        changed = 1;
        adjusted_loadavg = now_load;
    } else {
        dprintfx(D_MACHINE,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name().chars(), static_cast<double>(now_load), static_cast<double>(old_load),
                 static_cast<double>(inc));
    }
    if (changed) {
        last_swap_space = swap_space;
        last_disk = disk;
        // A change of another kind also moves the load baseline, unless an adjustment is pending;
        // then the adjusted value is kept.
        if (loadavg_adjust_count == 0) adjusted_loadavg = now_load;
    }
    // Counted down after the tests, so a count of 1 still holds back a fall during this update and
    // stops doing so at the next.
    if (loadavg_adjust_count > 0) --loadavg_adjust_count;
    return changed;
}
