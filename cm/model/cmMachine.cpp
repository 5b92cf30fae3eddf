/*
 * Implements the central manager's record of one machine: its number in the machine table, its
 * trees of steps, its run classes, and the values that expressions and queries read from it.
 * Construction enters the record in the environment's table, and init then applies the
 * configuration stanza found by the machine's name. Steps enter and leave the trees under
 * machine_lock, one machine at a time. The per-state counts of the scheduling daemon's steps use
 * atomic operations instead, with each step remembering the slot it is counted in.
 */
#include "model/cmMachine.h"
#include "model/CmConfig.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "model/ClassRec.h"
#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
#include "config/Keywords.h"
#include "model/cmCpuManager.h"
#include "model/cmMcmManager.h"
#include "model/cmStep.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "model/Runpolicy.h"
#include "log/QwExcept.h"
#include "record/Specification.h"

cmMachine::cmMachine(RecordEnv& env)
    : QwMachine(),
      pending_steppath(step_compare),
      running_steppath(step_compare),
      machine_steppath(step_compare),
      runclass_tree_(runclass_name_compare, 32),
      runclass_path_(&runclass_tree_),
      schedd_steppath(step_compare) {
    startd_state = "Down";
    schedd_state_code = SCHEDD_STATE_DOWN;
    env_ = &env;
    static const char* fn = "cmMachine constructor";
    dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock requested for %s\n", fn);
    env.machine_number_lock.p();
    dprintfx(D_LOCKING, " LOCK: Update MachineNumber lock was acquired for %s\n", fn);
    // The number is read, used as table index and advanced under one lock, so no two machines get
    // the same one. With next_machine_number at 7, this record takes slot 7 and the next one slot
    // 8.
    machine_number = env.next_machine_number;
    env.machine_table[machine_number] = this;
    ++env.next_machine_number;
    env.machine_number_lock.v();
    dprintfx(D_LOCKING, " LOCK: MachineNumber lock was released for %s\n", fn);
    // The processor managers decoded into any machine of this process are
    // the central manager's own.
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
    QwMcm::registerAlloc(&cmMcm::allocMcm);
    QwPCore::registerAlloc(&cmPCore::allocPCore);
}

cmMachine::~cmMachine() {
    // The number is never given to another machine; the table no longer
    // points at a record that is gone.
    RecordEnv& env = *env_;
    env.machine_number_lock.p();
    // The slot is cleared only if it still points at this record, so an entry that belongs to
    // another one is left alone.
    if (machine_number >= 0 && machine_number < env.machine_table.size() &&
        env.machine_table[machine_number] == this) {
        env.machine_table[machine_number] = nullptr;
    }
    env.machine_number_lock.v();
    // The list holds a reference for each of its steps, given back here before the list is
    // emptied.
    for (cmStep* s : unaccounted_recovery_steps_list) s->rel_ref(nullptr);
    unaccounted_recovery_steps_list.clear();
    SimpleVector<BT_Path::PList> walk(0, 5);
    // The tree stores plain pointers to the records get_runclass made, so they are deleted here.
    // The tree itself is a member and still exists while this body runs.
    for (void* e = runclass_path_.locate_first(walk); e; e = runclass_path_.locate_next(walk)) {
        delete static_cast<RunClassRec*>(e);
    }
}

// The reservation list is built anew for each fetch; other specifications go to the base class.
Element* cmMachine::fetch(QW_Specification spec) {
    if (spec == QW_MachineReservationList) {
        return Element::allocate_array(QW_STRING, build_reservation_list(), 1);
    }
    return QwMachine::fetch(spec);
}

namespace {

// Picks the element type by range: 2147483647 still becomes a 32-bit integer, 2147483648 a 64-bit
// one.
Element* int_value(int64_t v) {
    if (v >= INT32_MIN && v <= INT32_MAX) return Element::allocate_int(static_cast<int32_t>(v));
    return Element::allocate_int64(v);
}

// The share of the machine's switch adapters that are up; 0 without any.
double connectivity(cmMachine& m) {
    int all = 0, up = 0;
    for (UiLink<QwAdapter>* l = m.adapter_list().list().get_head(); l; l = l->next) {
        if (!l->elem || !l->elem->isType(QW_SWITCH_ADAPTER)) continue;
        ++all;
        if (l->elem->op_state == QwAdapter::ADAPTER_UP) ++up;
    }
    // With three of four switch adapters up this gives 0.75; the test for zero avoids dividing by
    // it when the machine has none.
    return all ? static_cast<double>(up) / all : 0.0;
}

// The machine's variables of requirements, preferences and MACHPRIO, by
// name (compared without regard to case), with the units qwstatus -l gives
// them: memories in megabytes, disk, swap and /tmp in kilobytes.
struct MachineVariable {
    const char* name;
    Element* (*value)(cmMachine&);
};

// Each entry pairs a name with a function that makes a new element from the machine's current
// value. A new variable needs only a new entry, since fetch by name scans the whole table.
const MachineVariable kMachineVariables[] = {
    {"Arch", [](cmMachine& m) { return Element::allocate_string(m.architecture); }},
    {"OpSys", [](cmMachine& m) { return Element::allocate_string(m.opsys); }},
    {"Machine", [](cmMachine& m) { return Element::allocate_string(m.name()); }},
    {"Memory", [](cmMachine& m) { return int_value(m.real_memory); }},
    {"TotalMemory", [](cmMachine& m) { return int_value(m.total_real_memory); }},
    {"FreeRealMemory", [](cmMachine& m) { return int_value(m.free_real_memory); }},
    {"LargePageMemory",
     [](cmMachine& m) {
         // Negative sizes and counts are treated as 0, so they cannot produce a negative memory
         // value.
         const int64_t size = m.large_page_size > 0 ? m.large_page_size : 0;
         const int64_t count = m.large_page_count > 0 ? m.large_page_count : 0;
         int64_t bytes = 0;
         if (__builtin_mul_overflow(size, count, &bytes)) bytes = INT64_MAX;
         // The shift turns bytes into megabytes: 10 pages of 16777216 bytes are 167772160 bytes,
         // giving 160. A product beyond 64 bits has been capped at INT64_MAX before.
         return int_value(bytes >> 20);
     }},
    {"Disk", [](cmMachine& m) { return int_value(m.disk); }},
    {"VirtualMemory", [](cmMachine& m) { return int_value(m.swap_space); }},
    {"Tmp", [](cmMachine& m) { return int_value(m.tmp); }},
    {"Feature",
     [](cmMachine& m) {
         // The element gets a copy of the list, so it does not refer to the machine's own vector;
         // Pool does the same.
         auto* v = new Vector<string>(m.feature_list);
         return Element::allocate_array(QW_STRING, v, 1);
     }},
    {"Pool",
     [](cmMachine& m) {
         auto* v = new Vector<int>(m.pool_list);
         return Element::allocate_array(QW_INTEGER, v, 1);
     }},
    {"QW_Version", [](cmMachine& m) { return Element::allocate_string(m.startd_qwversion); }},
    {"Connectivity", [](cmMachine& m) { return Element::allocate_float(connectivity(m)); }},
    {"Cpus", [](cmMachine& m) { return Element::allocate_int(m.cpus); }},
    {"LoadAvg", [](cmMachine& m) { return Element::allocate_float(m.load_average); }},
    {"Speed", [](cmMachine& m) { return Element::allocate_float(m.machine_speed); }},
    {"CustomMetric", [](cmMachine& m) { return Element::allocate_int(m.custom_metric); }},
    {"KeyboardIdle", [](cmMachine& m) { return Element::allocate_int(m.keyboard_idle); }},
};

}  // namespace

// The table is searched before the base class, so its entry wins when both know a name. A null
// name goes straight to the base class.
Element* cmMachine::fetch(const char* name) {
    if (name)
        for (const MachineVariable& v : kMachineVariables)
            if (stricmp(name, v.name) == 0) return v.value(*this);
    return QwMachine::fetch(name);
}

// fn serves only the trace lines. Each call needs a matching unlock_machine, which
// MachineLockGuard supplies at the end of its scope.
void lock_machine(cmMachine* m, const char* fn) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().chars());
    m->machine_lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().chars());
}

void unlock_machine(cmMachine* m, const char* fn) {
    m->machine_lock.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().chars());
}

// The guard keeps the bare pointer, so the machine must outlive it: the destructor both unlocks
// the machine and logs its name.
MachineLockGuard::MachineLockGuard(cmMachine* m, const char* fn) : m_(m), fn_(fn) { lock_machine(m_, fn_); }

MachineLockGuard::~MachineLockGuard() { unlock_machine(m_, fn_); }

// Puts the step into the given tree of this machine, then into machine_steppath of every machine
// it runs on. The result tells only about the first insertion. The three texts are formats that
// must take an index and a machine name, in that order.
int cmMachine::enqueue_first(StepTree& tree, cmStep* step, const char* fn, const char* requested,
                             const char* acquired, const char* released) {
    if (!step) return 0;
    lock_machine(this, fn);
    const int result = tree.insert(step);
    // This lock is released before the loop because this machine may itself be among the step's
    // run machines. Holding one lock at a time also keeps two steps that list the same machines in
    // different orders from blocking each other.
    unlock_machine(this, fn);
    const int n = step->run_mach ? step->run_mach_count : 0;
    for (int i = 0; i < n; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        dprintfx(D_LOCKING, requested, i, m->name().chars());
        m->machine_lock.p();
        dprintfx(D_LOCKING, acquired, i, m->name().chars());
        // The id is appended only when the step is new to the tree, so a step enqueued as pending
        // and later as running is listed once.
        if (m->machine_steppath.insert(step)) m->append_step(step->id());
        m->machine_lock.v();
        dprintfx(D_LOCKING, released, i, m->name().chars());
    }
    return result;
}

int cmMachine::enqueue_pending(cmStep* step) {
    return enqueue_first(pending_steppath, step, "int cmMachine::enqueue_pending(cmStep*)",
                         " LOCK: Requested lock for cm_machine[%d] for machine %s in cmMachine::enqueue_pending\n",
                         " LOCK: Acquired lock for cm_machine[%d] for machine %s in cmMachine::enqueue_pending\n",
                         " LOCK: Released lock for cm_machine[%d] for machine %s in cmMachine::enqueue_pending\n\n");
}

int cmMachine::enqueue_running(cmStep* step) {
    return enqueue_first(running_steppath, step, "int cmMachine::enqueue_running(cmStep*)",
                         " LOCK: Requested lock cm_machine[%d] for machine %s in cmMachine::enqueue_running\n",
                         " LOCK: Acquired lock for cm_machine[%d] for machine %s in cmMachine::enqueue_running\n",
                         " LOCK: Released lock for cm_machine[%d] for machine %s in cmMachine::enqueue_running\n\n");
}

// Undoes only the first half of enqueue_first: the step stays in machine_steppath of its run
// machines.
int cmMachine::dequeue_first(StepTree& tree, cmStep* step, const char* fn) {
    if (!step) return 0;
    lock_machine(this, fn);
    const int result = tree.remove(step);
    unlock_machine(this, fn);
    return result;
}

int cmMachine::dequeue_pending(cmStep* step) {
    return dequeue_first(pending_steppath, step, "int cmMachine::dequeue_pending(cmStep*)");
}

int cmMachine::dequeue_running(cmStep* step) {
    return dequeue_first(running_steppath, step, "int cmMachine::dequeue_running(cmStep*)");
}

namespace {
std::atomic<uint64_t> runclasses_made{0};
}  // namespace

// The count covers all machines of the process and only grows. Two equal readings mean that
// get_runclass completed no addition in between.
uint64_t cmMachine::runclass_additions() { return runclasses_made.load(std::memory_order_acquire); }

// Falls back to the current configuration while the record has no environment.
Configuration& cmMachine::config() const { return env_ ? env_->config() : cmconfig::current(); }

cmMachine* cmMachine::known_or_configured(RecordEnv& env, const string& host) {
    static const char* const label = "static cmMachine* cmMachine::known_or_configured(const string&)";
    if (host.empty()) return nullptr;
    Machine* m = env.machines->find(host.chars());
    if (!m) {
        // A configured machine that has not been seen yet gets its record
        // now; a host the configuration does not name gets none.
        QwConfig* stanza = env.config().stanza(host, QW_MACHINE_STANZA);
        // The stanza serves only as proof that the host is configured, so its reference is dropped
        // at once and the record is then made by name.
        if (!stanza) return nullptr;
        stanza->rel_ref(label);
        m = env.machines->get(host.chars());
    }
    cmMachine* cmm = dynamic_cast<cmMachine*>(m);
    // A record of another type is not returned, so its reference is released here; the caller gets
    // null and could not do it.
    if (!cmm && m) m->rel_ref(label);
    return cmm;
}

// Finds the machine's record for the class or makes it, whereas find_runclass only looks. A null
// class uses the empty name as its key, so repeated calls with null reach the same record.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    void* key = cls ? cls->name : const_cast<char*>("");
    if (void* found = runclass_path_.locate_value(BT_Path::scratch(), key, nullptr)) {
        return static_cast<RunClassRec*>(found);
    }
    RunClassRec* rec = new (std::nothrow) RunClassRec(cls);
    if (!rec || !runclass_path_.insert_element(BT_Path::scratch(), rec)) {
        _qwexcept_File = "cm/cmMachine";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("No storage for a runclass.");
        return nullptr;
    }
    // Counted only after the insertion succeeded, so lookups that find an existing record and
    // failed insertions leave the count alone.
    runclasses_made.fetch_add(1, std::memory_order_acq_rel);
    return rec;
}


RunClassRec* cmMachine::find_runclass(ClassRec* cls) {
    void* key = cls ? cls->name : const_cast<char*>("");
    return static_cast<RunClassRec*>(runclass_path_.locate_value(BT_Path::scratch(), key, nullptr));
}

void cmMachine::init(const string& n) {
    // The base class goes first because both configuration steps look up the stanza by the
    // machine's name.
    QwMachine::init(n);
    configure_consumables();
    configure_aliases();
}

void cmMachine::configure_aliases() {
    static const char* const fn = "void cmMachine::configure_aliases()";
    // Cleared first so that a repeated call drops aliases that have left the configuration.
    // Without a machine stanza the set stays empty and schedd_fenced becomes 0.
    aliases.clear();
    QwConfig* stanza = config().stanza(name(), QW_MACHINE_STANZA);
    if (MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza))
        for (int i = 0; i < ms->alias.size(); ++i) aliases.insert(ms->alias[i]);
    // The stanza fences the machine's scheduling daemon (schedd_fenced).
    MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
    schedd_fenced = ms && ms->schedd_fenced ? 1 : 0;
    // Released only after the last use of ms, which points into the same stanza.
    if (stanza) stanza->rel_ref(fn);
}

// Collects step ids rather than step pointers, so the answer does not depend on the steps living
// on. Without a cluster configuration the four expressions keep their initial values.
QwMachine::QueryExtras cmMachine::queryExtras() {
    QueryExtras x;
    x.time_stamp = time_stamp;
    machine_steppath.for_each([&x](cmStep* s) { x.steps.insert(s->id()); });
    if (const QwCluster* c = config().cluster()) {
        x.suspend_expr = c->suspend_expr;
        x.continue_expr = c->continue_expr;
        x.vacate_expr = c->vacate_expr;
        x.kill_expr = c->kill_expr;
    }
    return x;
}

namespace {

// States from 0 to RESUME_PENDING are their own slot; any other value shares the last one, which
// scheddJobCounts reports as -1.
int schedd_count_slot_of(int32_t state) {
    return state >= 0 && state <= Step::RESUME_PENDING ? state : cmMachine::SCHEDD_COUNT_SLOTS - 1;
}

}  // namespace

ScheddJobCounts cmMachine::scheddJobCounts() {
    ScheddJobCounts counts;
    for (int slot = 0; slot < SCHEDD_COUNT_SLOTS; ++slot) {
        const int32_t n = __atomic_load_n(&schedd_counts_[slot], __ATOMIC_RELAXED);
        // A count read while a step moves between two slots may be one
        // short for a moment; it is never shown below zero.
        if (n > 0) counts.add(slot == SCHEDD_COUNT_SLOTS - 1 ? -1 : slot, n);
    }
    return counts;
}

// A negative slot stands for "not counted" and is skipped, so one function serves entering (-1 to
// 3), leaving (3 to -1) and moving (3 to 5).
void cmMachine::schedd_count_move(int from_slot, int to_slot) {
    if (from_slot >= 0) __atomic_fetch_sub(&schedd_counts_[from_slot], 1, __ATOMIC_RELAXED);
    if (to_slot >= 0) __atomic_fetch_add(&schedd_counts_[to_slot], 1, __ATOMIC_RELAXED);
}

void cmMachine::schedd_step_entered(cmStep* step) {
    const int slot = schedd_count_slot_of(__atomic_load_n(&step->state, __ATOMIC_RELAXED));
    // The exchange yields the slot the step was counted in before. Entering it again in the same
    // state therefore subtracts and adds one in the same slot and counts it once.
    schedd_count_move(__atomic_exchange_n(&step->schedd_count_slot, slot, __ATOMIC_ACQ_REL), slot);
    // A change made while the step was entered is taken now.
    schedd_step_changed(step, __atomic_load_n(&step->state, __ATOMIC_RELAXED));
}

void cmMachine::schedd_step_left(cmStep* step) {
    // The exchange lets only one caller take the slot; a second call finds -1 and changes no
    // count.
    schedd_count_move(__atomic_exchange_n(&step->schedd_count_slot, -1, __ATOMIC_ACQ_REL), -1);
}

// Moves a counted step to the slot of its new state. A step that has not entered or has already
// left holds -1 and is ignored, so a late state change cannot count it again.
void cmMachine::schedd_step_changed(cmStep* step, int32_t to) {
    const int slot = schedd_count_slot_of(to);
    // A failed compare-exchange reloads old, and the loop tests it again. Of several threads
    // changing the step at once, each moves the count from the slot it really replaced, so no slot
    // is decremented twice for one step.
    int32_t old = __atomic_load_n(&step->schedd_count_slot, __ATOMIC_ACQUIRE);
    do {
        if (old < 0 || old == slot) return;  // not counted, or counted there already
    } while (!__atomic_compare_exchange_n(&step->schedd_count_slot, &old, slot, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    // The count moves on the machine the step names as its schedd_machine, so that field must
    // still be the machine the step was entered on.
    if (cmMachine* m = dynamic_cast<cmMachine*>(step->schedd_machine)) m->schedd_count_move(old, slot);
}

void cmMachine::configure_consumables() {
    // The resources must be rebuilt first, since ConsumableCpus is looked up among them just
    // below.
    configure_resources();
    const QwResource* ccpus = getResource(string("ConsumableCpus"), 0);
    consumable_cpus_configured = ccpus ? static_cast<int32_t>(ccpus->initial()) : 0;
    // Enabled needs both the machine's own ConsumableCpus resource and a cluster that schedules by
    // it; the configured amount is kept either way.
    consumable_cpus_enabled = ccpus && schedules_by_consumable_cpus() ? 1 : 0;
}

void cmMachine::configure_resources() {
    static const char* const fn = "void cmMachine::configure_resources()";
    // Emptied first so that configuring again replaces the resources instead of adding to them.
    clearResources();
    QwConfig* stanza = config().stanza(name(), QW_MACHINE_STANZA);
    if (MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza)) {
        const int n = ms->resource_names.size();
        // Names and amounts are parallel lists, and the shorter one ends the loop: three names
        // with two amounts add two resources.
        for (int i = 0; i < n && i < static_cast<int>(ms->resource_amounts.size()); ++i) {
            const int64_t amount = ms->resource_amounts[static_cast<size_t>(i)];
            // The keyword stands for as many units as the machine has CPUs, so cpus must be set
            // before this runs; with 8 CPUs it adds 8, marked as ALL.
            if (amount == KW_RESOURCE_ALL) {
                addResource(ms->resource_names[i], cpus, static_cast<uint64_t>(static_cast<int64_t>(cpus)),
                            QwResource::ALL);
            } else {
                addResource(ms->resource_names[i], amount, static_cast<uint64_t>(amount));
            }
        }
    }
    if (stanza) stanza->rel_ref(fn);
}

// The machine's own name is tried before the aliases, with the same comparison for both, so an
// alias matches by the same rules as the name.
bool cmMachine::named(const string& host) const {
    if (Machine::nameCompare(name(), host) == 0) return true;
    for (int i = 0; i < aliases.size(); ++i)
        if (Machine::nameCompare(aliases[i], host) == 0) return true;
    return false;
}

// Answers -1 when the expression cannot be scanned or evaluated, else 0 with the outcome in value.
// Without a policy or with an empty expression it answers 0 and value stays 1.
int cmMachine::evaluate_start(Context* first, Context* second, int& value) {
    value = 1;
    const string& text = getCurrentRunpolicy() ? getCurrentRunpolicy()->start_expr : string();
    if (text.empty()) return 0;
    // The scanner is given an assignment, so a bare condition gets one put before it: "Speed == 2"
    // becomes "START = Speed == 2", while "START = T" stays as it is.
    string stmt = strstr(text.chars(), "=") && !strstr(text.chars(), "==") ? text : string("START = ") + text;
    EXPR* e = scan(stmt.chars());
    const int rc = e ? evaluate_bool(e, value, first, second) : -1;
    free_expr(e);
    return rc < 0 ? -1 : 0;
}
