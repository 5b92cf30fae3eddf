/*
 * Keeps the process's machine records: a name index that finds or makes each machine once, traced
 * reference counts, extra addresses, and the wire form of QwMachine. The static lookups of Machine
 * go to MachineIndex::process(), whose lock covers the search and the insertion together. An
 * indexed machine keeps its name, since the tree is sorted by it, and init, decode and insert all
 * ask may_take_name before changing it. Encoding and decoding run over the table in fields(), with
 * the name, the protocol version and the fields of a query's answer handled beside it. Records
 * from a machine's own daemon enter through decode_peer_record, which filters them before the
 * general decode.
 */
#include "model/Machine.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "model/CpuManager.h"
#include "model/RecordMakers.h"
#include "model/Runpolicy.h"
#include "model/Step.h"
#include "record/ContextList.h"
#include "record/RouteRequest.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/SimpleVector.h"

namespace {

// The default behind Machine::_allocFcn; a program may point that at another factory to have its
// own class made when no record makers apply.
Machine* make_machine() { return new QwMachine; }

// Every record of type code QW_MACHINE is made through the makers of the
// calling thread (or the hook), so that a program's own machine class, of
// the owner the thread works for, is what decoders create.
Context* allocate_through_hook() { return RecordMakers::new_machine(); }

// The call matters, not the number it yields: initialising this constant enters the hook for
// QW_MACHINE during static initialisation, so decoders can make machines without any set-up call.
[[maybe_unused]] const int machine_factory_registered =
    Context::register_factory(QW_MACHINE, &allocate_through_hook);

// Both flags must be on. The trace lines themselves are written under D_ALWAYS, so this test is
// the only thing that keeps them out of the log.
bool refcount_traced() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }

constexpr const char* MACHINE_SYNC = "MachineSync";


// The row of the protocol version.  The version is kept by Machine under
// its protocol lock, so the row names no member: QwMachine's fetch, decode
// and insert answer it before the table is asked.
template <class M>
Field<M> protocol_version_row() {
    // A row without a member still gives the version its number and its place in the wire order.
    return Field<M>{QW_MachineProtocolVersion, FieldKind::Integer};
}

// The command code of a route flag, and that of the adapter report.
constexpr uint32_t COMMAND_CODE_MASK = 0xFFFFFFu;
// Compared after masking with COMMAND_CODE_MASK, so bits above the low 24 do not matter: a route
// flag of 0x01000078 gives 0x78, which is 120 and selects the adapter report.
constexpr uint32_t ADAPTER_REPORT = 120;
constexpr uint32_t MACHINE_QUERY = 32;

// The job counts in their wire order.
constexpr QW_Specification SCHEDD_COUNT_SPECS[] = {
    QW_MachineScheddRunning, QW_MachineScheddPending,        QW_MachineScheddStarting,
    QW_MachineScheddIdle,    QW_MachineScheddUnexpanded,     QW_MachineScheddHeld,
    QW_MachineScheddRemoved, QW_MachineScheddRemovedPending, QW_MachineScheddCompleted,
    QW_MachineScheddTotalJobs,
};

// Maps a count's number to its member, or null for any other number, which makes it the membership
// test too. A number added to SCHEDD_COUNT_SPECS needs a case here, because encode dereferences
// the result unchecked.
int32_t* schedd_count(ScheddJobCounts& c, QW_Specification spec) {
    switch (spec) {
        case QW_MachineScheddRunning: return &c.running;
        case QW_MachineScheddPending: return &c.pending;
        case QW_MachineScheddStarting: return &c.starting;
        case QW_MachineScheddIdle: return &c.idle;
        case QW_MachineScheddUnexpanded: return &c.unexpanded;
        case QW_MachineScheddHeld: return &c.held;
        case QW_MachineScheddRemoved: return &c.removed;
        case QW_MachineScheddRemovedPending: return &c.removed_pending;
        case QW_MachineScheddCompleted: return &c.completed;
        case QW_MachineScheddTotalJobs: return &c.total;
        default: return nullptr;
    }
}

}  // namespace

Machine* (*Machine::_allocFcn)() = &make_machine;

// The path is built on the address of the tree, so tree has to stay declared before path in the
// class. The tree sorts by compare_name, which reads each machine's name_ in place rather than a
// copy of the key.
MachineIndex::MachineIndex(std::function<Machine*()> factory)
    : tree(&Machine::compare_name), path(&tree, nullptr), factory_(std::move(factory)) {}

MachineIndex& MachineIndex::process() {
    // It lives as long as the process: threads may still look machines up
    // while it exits.
    static MachineIndex* index = new MachineIndex;
    return *index;
}

// Falls back in two steps: no record makers for the thread, or makers that name no index, both
// lead to the process's index. The result is therefore always usable.
MachineIndex& MachineIndex::current() {
    RecordMakers* makers = RecordMakers::current();
    MachineIndex* own = makers ? makers->machine_index() : nullptr;
    return own ? *own : process();
}

// These are other names for the process index's own lock and path, not copies, so locking
// Machine::MachineSync and locking process().sync exclude each other. Calling process() here
// creates the index if nothing has asked for it yet, whatever the order of static initialisation.
Semaphore& Machine::MachineSync = MachineIndex::process().sync;
BT_Path& Machine::machineNamePath = MachineIndex::process().path;

// A version of 0 stands until setLastKnownVersion records a reported one. The machine starts
// outside the index and may be renamed freely until MachineIndex::get enters it.
Machine::Machine() : protocol_lock_(1, 0, Semaphore::ON_FIRST_USE), last_known_version_(0), indexed_(false) {}

Machine::~Machine() {}

int Machine::get_ref(const char* label) {
    string name = name_;
    int count = add_ref();
    if (refcount_traced()) {
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

int Machine::rel_ref(const char* label) {
    // The release may delete the record: everything the trace needs is
    // taken before.
    string name = name_;
    const bool traced = refcount_traced();
    int count = release_ref("MACHINE", name.chars());
    if (traced) {
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

Element* Machine::key() { return Element::allocate_string(name_); }

// The type is checked before the text is taken, so a null key or an element of another kind is
// simply no match. The comparison is exact, like the index's order and unlike nameCompare.
int Machine::matches(Element* key) {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == name_ ? 1 : 0;
}

// A refused name leaves the old one in place and is only logged; a caller that needs to know has
// to compare the name afterwards.
void Machine::init(const string& name) {
    if (may_take_name(name, "virtual void Machine::init(const string&)")) name_ = name;
}

// The same name is accepted even for an indexed machine, so that reInit, which calls init with the
// machine's own name, passes without a log line. Any other name would leave the record at a place
// in the sorted tree where a search by its new name does not look.
bool Machine::may_take_name(const string& name, const char* caller) const {
    if (!indexed() || name == name_) return true;
    dprintfx(D_ALWAYS, "%s: Machine %s is known by that name and cannot be renamed %s.\n", caller,
             name_.chars(), name.chars());
    return false;
}

int Machine::getLastKnownVersion() {
    static const char* const caller = "int Machine::getLastKnownVersion()";
    read_lock(protocol_lock_, caller, "protocol lock");
    int version = last_known_version_;
    release_lock(protocol_lock_, caller, "protocol lock");
    return version;
}

void Machine::setLastKnownVersion(int version) {
    static const char* const caller = "void Machine::setLastKnownVersion(int)";
    write_lock(protocol_lock_, caller, "protocol lock");
    last_known_version_ = version;
    release_lock(protocol_lock_, caller, "protocol lock");
}

// ---- the machine index ----

int Machine::compare_name(void* machine, void* name) {
    return std::strcmp(static_cast<Machine*>(machine)->name_.chars(), static_cast<const char*>(name));
}

int Machine::nameCompare(const string& a, const string& b) { return strcasecmp(a.chars(), b.chars()); }

namespace {

// The extra addresses, each with the machine that holds it (the index
// keeps its machines for the life of the process).
std::mutex& aux_mutex() {
    static std::mutex m;
    return m;
}
// The map holds bare pointers without references of their own. They stay valid because every
// machine put in comes from get_machine, and the index keeps its reference for good. Each use
// needs aux_mutex held.
std::map<uint32_t, Machine*>& aux_addresses() {
    static std::map<uint32_t, Machine*> addresses;
    return addresses;
}

}  // namespace

// Adding the same pair again succeeds; an address held by another machine stays with its first
// holder. For one address, adding it to "a" gives 1, to "a" again gives 1, and to "b" gives 0. The
// machine is looked up before the address is checked, so a refused call may still have entered
// host into the index.
int Machine::add_aux_in_addr(const char* host, uint32_t address) {
    Machine* m = get_machine(host);
    if (!m) return 0;
    int ok = 1;
    {
        // get_machine has already released MachineSync at this point, so the two locks are never
        // held together here.
        std::lock_guard<std::mutex> lk(aux_mutex());
        auto at = aux_addresses().emplace(address, m);
        if (!at.second && at.first->second != m) ok = 0;
    }
    // Gives back the reference that get_machine took for this caller; the index's own reference
    // keeps the pointer in the map alive.
    m->rel_ref("static int Machine::add_aux_in_addr(const char*, uint32_t)");
    return ok;
}

int Machine::remove_aux_in_addr(uint32_t address) {
    std::lock_guard<std::mutex> lk(aux_mutex());
    return aux_addresses().erase(address) ? 1 : 0;
}

// The name is copied into the returned string while the mutex is held, so the caller needs no lock
// to use it.
string Machine::aux_in_addr_machine(uint32_t address) {
    std::lock_guard<std::mutex> lk(aux_mutex());
    auto it = aux_addresses().find(address);
    return it == aux_addresses().end() ? string() : it->second->name();
}

Machine* Machine::find_machine(const char* name) { return MachineIndex::process().find(name); }

Machine* Machine::do_find_machine(const char* name) { return MachineIndex::process().do_find(name); }

Machine* Machine::get_machine(const char* name) { return MachineIndex::process().get(name); }

Machine* MachineIndex::find(const char* name) {
    static const char* const caller = "static Machine* Machine::find_machine(const char*)";
    write_lock(sync, caller, MACHINE_SYNC);
    // do_find takes the caller's reference before the lock is released.
    Machine* machine = do_find(name);
    release_lock(sync, caller, MACHINE_SYNC);
    return machine;
}

// Takes no lock: the caller must hold sync. A machine that is found comes back with one more
// reference, which the caller owes back through rel_ref, just as with find.
Machine* MachineIndex::do_find(const char* name) {
    static const char* const label = "static Machine* Machine::do_find_machine(const char*)";
    if (!name) return nullptr;
    SimpleVector<BT_Path::PList> walk(0, 5);
    auto* machine = static_cast<Machine*>(path.locate_value(walk, const_cast<char*>(name), nullptr));
    if (machine) machine->get_ref(label);
    return machine;
}

// The search and the insertion share one hold of the write lock, so two threads asking for the
// same new name get the same record. If they were split, both could miss and both insert. A null
// or empty name is turned away before the lock is taken.
Machine* MachineIndex::get(const char* name) {
    static const char* const caller = "static Machine* Machine::get_machine(const char*)";
    if (!name || !*name) return nullptr;
    write_lock(sync, caller, MACHINE_SYNC);
    // The search leaves in walk the position where the name belongs, and insert_element uses it
    // below; the same vector must reach both calls.
    SimpleVector<BT_Path::PList> walk(0, 5);
    auto* machine = static_cast<Machine*>(path.locate_value(walk, const_cast<char*>(name), nullptr));
    if (!machine) {
        // The factory and init run with the index locked for writing. They must not enter machines
        // into this index themselves, since the position kept in walk would no longer fit the
        // tree.
        machine = factory_ ? factory_() : RecordMakers::new_machine();
        if (machine) {
            machine->init(string(name));
            // The index is ordered by the name it was asked for.
            machine->name_ = name;
            // The path still stands where the name goes: nothing changed
            // the index since the search, under the lock.
            path.insert_element(walk, machine);
            // Set last, once the final name is in place and the record is in the tree. The release
            // store pairs with the acquire load in indexed(), so a thread that sees true also sees
            // the name that may no longer change.
            machine->indexed_.store(true, std::memory_order_release);
            machine->get_ref(caller);  // the index's own
        }
    }
    // A new machine gets two references in this function, the index's above and the caller's here;
    // one that was already indexed gets only the caller's.
    if (machine) machine->get_ref(caller);
    release_lock(sync, caller, MACHINE_SYNC);
    return machine;
}

// ---- the peer of the calling thread ----

Machine* Machine::peer_of_calling_thread() {
    RouteRequest* request = RouteRequest::of_calling_thread();
    return request ? request->peer_machine() : nullptr;
}

// ---- QwMachine ----

QwMachine* QwMachine::default_values = nullptr;

QwMachine::QwMachine() : adapters_(new ContextList<QwAdapter>) {
    // Adapters live by their references: others (a node's list of failed
    // adapters) may hold one that outlasts the machine's.
    adapters_->set_ownership(0);
}

// Gives up the references taken by the setters or by the getters that make a record on demand; an
// empty slot is skipped. The policy and the managers are released rather than deleted, because
// other holders may still use them.
QwMachine::~QwMachine() {
    static const char* const label = "virtual QwMachine::~QwMachine()";
    delete adapters_;
    if (runpolicy_) runpolicy_->rel_ref(label);
    if (CpuManager* m = cpu_manager_.load()) m->rel_ref(label);
    if (McmManager* m = mcm_manager_.load()) m->rel_ref(label);
    if (PCoreManager* m = pcore_manager_.load()) m->rel_ref(label);
}

// The order of the rows is the order on the wire. A row over a member reads and writes it
// directly, while a pointer_field row calls its lambda to reach the record. The getters of the run
// policy and the managers make a missing record, so even encoding a machine can create them.
// Members without a row, such as step_list, reservation_permitted and consumable_cpus_enabled, do
// not travel.
const FieldTable<QwMachine>& QwMachine::fields() {
    using M = QwMachine;
    // The name's row needs its cast because name_ is declared in a base class: the plain member
    // pointer would have the base's type and the row would not be one of QwMachine.
    static const FieldTable<M> table{
        field(QW_MachineName, static_cast<string M::*>(&M::name_)),
        pointer_field<M>(QW_MachineAdapterList, [](M& m) -> Context* { return m.adapters_; }),
        field(QW_MachineArchitecture, &M::architecture),
        field(QW_MachineCpus, &M::cpus),
        field(QW_MachineCustomMetric, &M::custom_metric),
        field(QW_MachineDisk, &M::disk),
        field(QW_MachineFeatureList, &M::feature_list),
        field(QW_MachineKeyboardIdle, &M::keyboard_idle),
        field(QW_MachineLoadAverage, &M::load_average),
        field(QW_MachineLevel, &M::level_text),
        pointer_field<M>(QW_MachineRunpolicy, [](M& m) -> Context* { return m.getCurrentRunpolicy(); }),
        field(QW_MachineSpeed, &M::machine_speed),
        field(QW_MachineTmp, &M::tmp),
        field(QW_MachineMasterNodeExclusive, &M::master_node_exclusive),
        field(QW_MachineOpsys, &M::opsys),
        field(QW_MachinePoolList, &M::pool_list),
        protocol_version_row<M>(),
        field(QW_MachineRealMemory, &M::real_memory),
        field(QW_MachineScheddRunsHere, &M::schedd_runs_here),
        field(QW_MachineScheddState, &M::schedd_state_code),
        field(QW_MachineStartdConfigTime, &M::startd_configtime),
        field(QW_MachineStartdRunning, &M::startd_running),
        field(QW_MachineStartdRunsHere, &M::startd_runs_here),
        field(QW_MachineStartdVersion, &M::startd_qwversion),
        field(QW_MachineStartdCkptVersion, &M::startd_ckptversion),
        field(QW_MachineStartdEnteredState, &M::startd_enteredstate),
        field(QW_MachineStartdState, &M::startd_state),
        field(QW_MachineSubnet, &M::subnet),
        field(QW_MachineSwapSpace, &M::swap_space),
        field(QW_MachinePagesPagedIn, &M::pages_paged_in),
        field(QW_MachinePagesPagedOut, &M::pages_paged_out),
        field(QW_MachinePagesFreed, &M::pages_freed),
        field(QW_MachinePagesScanned, &M::pages_scanned),
        field(QW_MachineFreeRealMemory, &M::free_real_memory),
        field(QW_MachineHierarchicalLevelDelay, &M::hierarchical_level_delay),
        field(QW_MachineLargePageSize, &M::large_page_size),
        field(QW_MachineLargePageCount, &M::large_page_count),
        field(QW_MachineLargePageFree, &M::large_page_free),
        field(QW_MachineLargePageRealMemory, &M::large_page_real_memory),
        field(QW_MachineTotalRealMemory, &M::total_real_memory),
        field(QW_MachineStartdMicrosecTime, &M::startd_microsec_time),
        field(QW_MachineRdmaCount, &M::rdma_count),
        field(QW_MachineReservationList, &M::reservation_list),
        pointer_field<M>(QW_MachineCpuManager, [](M& m) -> Context* { return m.getCpuManager(); }),
        pointer_field<M>(QW_MachineMcmManager, [](M& m) -> Context* { return m.getMcmManager(); }),
        field(QW_MachineRSetSupport, &M::rset_support),
        field(QW_MachineOperatingSystemCode, &M::mach_operating_system),
        field(QW_MachineSmtStartState, &M::smt_start_state),
        field(QW_MachineSmtState, &M::smt_state),
        pointer_field<M>(QW_MachinePCoreManager, [](M& m) -> Context* { return m.getPCoreManager(); }),
        field(QW_MachineConsumableCpusAll, &M::consumable_cpus_all),
        field(QW_MachineEnforceResourceUsage, &M::enforce_resource_usage),
    };
    return table;
}

// The total grows before the state is looked at, so a state without a case still counts there.
// Adding 2 steps in DEFERRED raises total and idle by 2 each; adding 1 in an unlisted state raises
// total alone. The named counts can therefore sum to less than the total.
void ScheddJobCounts::add(int32_t state, int32_t n) {
    total += n;
    switch (state) {
        case Step::RUNNING: running += n; break;
        case Step::PENDING: pending += n; break;
        case Step::STARTING: starting += n; break;
        case Step::IDLE:
        case Step::DEFERRED:
        case Step::NOTQUEUED: idle += n; break;
        case Step::UNEXPANDED: unexpanded += n; break;
        case Step::HOLD: held += n; break;
        case Step::REMOVED: removed += n; break;
        case Step::REMOVE_PENDING: removed_pending += n; break;
        case Step::COMPLETED: completed += n; break;
        default: break;
    }
}

// The counts here are a throwaway; only whether schedd_count finds a member is used, so this test
// cannot drift from the mapping.
bool QwMachine::is_schedd_count(QW_Specification spec) {
    ScheddJobCounts c;
    return schedd_count(c, spec) != nullptr;
}

// The last test takes a whole range of numbers, from the time stamp to the KILL expression, 25214
// to 25219. A new specification numbered inside that range would be refused in daemons' records as
// well.
bool QwMachine::is_query_answer_only(QW_Specification spec) {
    return is_schedd_count(spec) || spec == QW_MachineConsumableNames || spec == QW_MachineConsumableFree ||
           spec == QW_MachineConsumableTotal || (spec >= QW_MachineTimeStamp && spec <= QW_MachineKillExpression);
}

QwMachine::QueryExtras QwMachine::queryExtras() { return query_extras; }

namespace {

// The member of the query's extras a specification names; null for another.
string* extras_text(QwMachine::QueryExtras& x, int32_t spec) {
    // Every number from the SUSPEND to the KILL expression needs a case, because encode loops over
    // that range and dereferences the result unchecked.
    switch (spec) {
        case QW_MachineSuspendExpression: return &x.suspend_expr;
        case QW_MachineContinueExpression: return &x.continue_expr;
        case QW_MachineVacateExpression: return &x.vacate_expr;
        case QW_MachineKillExpression: return &x.kill_expr;
        default: return nullptr;
    }
}

}  // namespace

// Three forms leave here, chosen by the command code: the adapter list alone for an adapter
// report, the table's fields for an ordinary record, and for a machine query the table's fields
// followed by the extras. The first write that fails ends the encoding with 0, and what was
// already written stays in the stream.
int QwMachine::encode(QwStream& stream) {
    const uint32_t code = stream.route_flag() & COMMAND_CODE_MASK;
    if (code == ADAPTER_REPORT) return route_variable(stream, QW_MachineAdapterList, __PRETTY_FUNCTION__);
    if (!ModelRecord::encode(stream)) return 0;
    if (code != MACHINE_QUERY) return 1;
    // Taken once through the virtual call, so all the counts sent come from one answer even if a
    // subclass works them out anew each time. queryExtras below is treated the same way.
    ScheddJobCounts counts = scheddJobCounts();
    for (QW_Specification spec : SCHEDD_COUNT_SPECS) {
        int32_t number = spec;
        if (!Context::report_route(spec, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) &&
                                       plain_wire::encode(stream, *schedd_count(counts, spec))))
            return 0;
    }
    QueryExtras extras = queryExtras();
    {
        int32_t number = QW_MachineTimeStamp;
        if (!Context::report_route(QW_MachineTimeStamp, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, extras.time_stamp)))
            return 0;
        number = QW_MachineStepList;
        if (!Context::report_route(QW_MachineStepList, __PRETTY_FUNCTION__,
                                   xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, extras.steps)))
            return 0;
        for (int32_t spec = QW_MachineSuspendExpression; spec <= QW_MachineKillExpression; ++spec) {
            number = spec;
            if (!Context::report_route(static_cast<QW_Specification>(spec), __PRETTY_FUNCTION__,
                                       xdr_int(stream.xdrs(), &number) &&
                                           plain_wire::encode(stream, *extras_text(extras, spec))))
                return 0;
        }
    }
    // A machine without resources sends none of the three consumable fields, rather than three
    // empty lists.
    if (resources_.empty()) return 1;
    Vector<string> names(0, 5);
    Vector<long long> free_amounts(0, 5), totals(0, 5);
    // One pass fills the three lists, so position i of each speaks of the same resource; the
    // reader can only match them by position. Amounts are unsigned 64-bit but travel signed, so
    // anything larger is cut to INT64_MAX: 9223372036854775808 is sent as 9223372036854775807
    // instead of turning negative.
    for (const std::unique_ptr<QwResource>& r : resources_) {
        names.insert(r->name());
        free_amounts.insert(static_cast<long long>(std::min<uint64_t>(consumableFree(*r), INT64_MAX)));
        totals.insert(static_cast<long long>(std::min<uint64_t>(r->total(), INT64_MAX)));
    }
    int32_t n1 = QW_MachineConsumableNames, n2 = QW_MachineConsumableFree, n3 = QW_MachineConsumableTotal;
    return Context::report_route(QW_MachineConsumableNames, __PRETTY_FUNCTION__,
                                 xdr_int(stream.xdrs(), &n1) && plain_wire::encode(stream, names) &&
                                     xdr_int(stream.xdrs(), &n2) && plain_wire::encode(stream, free_amounts) &&
                                     xdr_int(stream.xdrs(), &n3) && plain_wire::encode(stream, totals));
}

// Answers 0 for a missing element, one that is not a string, or a name the index forbids. It
// leaves the element to the caller, which is why decode discards it and insert deallocates it
// after the call.
int QwMachine::take_name(Element* value, const char* caller) {
    if (!value || value->type() != QW_STRING) return 0;
    string text;
    value->to_string(text);
    if (!may_take_name(text, caller)) return 0;
    // A record that names the machine as it is named writes nothing: other
    // threads read the name of an indexed machine without its lock while
    // its daemons' updates are decoded.
    if (text != name_) name_ = text;
    return 1;
}

// The version goes through setLastKnownVersion, so it is written under the protocol lock even in
// the middle of a decode. An element of the wrong kind leaves the recorded version as it was.
int QwMachine::take_version(Element* value) {
    int version = 0;
    if (!value || value->type() != QW_INTEGER || !value->to_int(version)) return 0;
    setLastKnownVersion(version);
    return 1;
}

// The numbers of a query's answer have no row in the table, so they are tried first and land in
// their own members. This function accepts them from any stream; keeping them out of a daemon's
// record is the work of decode_peer_record. The name and the version are decoded as elements and
// go through their checks, and everything else is left to the table.
int QwMachine::decode(QW_Specification spec, QwStream& stream) {
    if (int32_t* count = schedd_count(schedd_jobs, spec)) return plain_wire::decode(stream, *count);
    if (spec == QW_MachineConsumableNames) return plain_wire::decode(stream, consumable_names);
    if (spec == QW_MachineConsumableFree) return plain_wire::decode(stream, consumable_free_amounts);
    if (spec == QW_MachineConsumableTotal) return plain_wire::decode(stream, consumable_totals);
    if (spec == QW_MachineTimeStamp) return plain_wire::decode(stream, query_extras.time_stamp);
    if (spec == QW_MachineStepList) return plain_wire::decode(stream, query_extras.steps);
    if (string* text = extras_text(query_extras, spec)) return plain_wire::decode(stream, *text);
    if (spec != QW_MachineName && spec != QW_MachineProtocolVersion) return ModelRecord::decode(spec, stream);
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    int ok = spec == QW_MachineName ? take_name(value, __PRETTY_FUNCTION__) : take_version(value);
    Element::discard(value);
    return ok;
}

// The job counts and the version are answered here because the table cannot: the counts have no
// row, and the version's row has no member.
Element* QwMachine::fetch(QW_Specification spec) {
    if (int32_t* count = schedd_count(schedd_jobs, spec)) return Element::allocate_int(*count);
    if (spec == QW_MachineProtocolVersion) return Element::allocate_int(getLastKnownVersion());
    return ModelRecord::fetch(spec);
}

// For the name and the version the element is used up whether or not it was accepted, so the
// caller must not touch it afterwards. do_insert applies the same checks but leaves the element
// alone.
int QwMachine::insert(QW_Specification spec, Element* value) {
    if (spec != QW_MachineName && spec != QW_MachineProtocolVersion) return ModelRecord::insert(spec, value);
    int ok = spec == QW_MachineName ? take_name(value, __PRETTY_FUNCTION__) : take_version(value);
    if (value) value->deallocate();
    return ok;
}

int QwMachine::do_insert(QW_Specification spec, Element* value) {
    if (spec == QW_MachineProtocolVersion) return take_version(value);
    if (spec != QW_MachineName) return ModelRecord::do_insert(spec, value);
    return take_name(value, __PRETTY_FUNCTION__);
}

int QwMachine::decode_peer_record(QwStream& stream) {
    static const char* const fn = "int QwMachine::decode_peer_record(QwStream&)";
    // This pointer into name_ stays good for the whole loop, because a name field is only compared
    // below and never reaches decode, which could store it.
    const char* me = name_.chars();
    int32_t code = 0;
    if (!Element::route_type_code(stream, code)) {
        dprintfx(D_ALWAYS, "%s: The record from the daemon of %s ends before its type code.\n", fn, me);
        return 0;
    }
    // Checked before any field is read, so a record of another type changes nothing in this
    // machine.
    if (code != sub_type()) {
        dprintfx(D_ALWAYS, "%s: The record from the daemon of %s is not a machine record (type code %d).\n", fn, me,
                 static_cast<int>(code));
        return 0;
    }
    // The machine itself is one level of the records that nest in it.
    RecordDepthGuard depth;
    if (!depth.ok()) return 0;
    // Every round takes at least the four bytes of a number, so the loop
    // ends with the input.
    for (;;) {
        int32_t spec = 0;
        if (!xdr_int(stream.xdrs(), &spec)) {
            dprintfx(D_ALWAYS, "%s: The record from the daemon of %s ends before its end of record.\n", fn, me);
            return 0;
        }
        if (spec == QW_SPEC_END_OF_RECORD) return 1;
        // This has to come before decode, which would accept these numbers and overwrite the
        // counts, resources or extras kept in this record.
        if (is_query_answer_only(static_cast<QW_Specification>(spec))) {
            // The central manager counts a daemon's steps and what its
            // steps use itself.
            dprintfx(D_ALWAYS, "%s: The record from the daemon of %s carries %s (%d), which it may not send.\n", fn,
                     me, specification_name(static_cast<QW_Specification>(spec)), static_cast<int>(spec));
            return 0;
        }
        if (spec == QW_MachineName) {
            // The daemon speaks for its own machine only: a record naming
            // another one changes nothing of that name.
            Element* value = nullptr;
            // The text is copied out and the element discarded before any verdict, so each exit
            // below leaves nothing behind. A matching name is consumed and the loop goes on; a
            // different one ends the record, though fields decoded before it keep their new
            // values.
            string named;
            const bool is_text = Element::route_decode(stream, value) && value && value->type() == QW_STRING;
            if (is_text) value->to_string(named);
            Element::discard(value);
            if (!is_text) {
                dprintfx(D_ALWAYS, "%s: The record from the daemon of %s carries a name that cannot be decoded.\n",
                         fn, me);
                return 0;
            }
            if (named != name_) {
                dprintfx(D_ALWAYS, "%s: The record from the daemon of %s names machine %s; the record is refused.\n",
                         fn, me, named.chars());
                return 0;
            }
            continue;
        }
        if (!decode(static_cast<QW_Specification>(spec), stream)) {
            dprintfx(D_ALWAYS, "%s: The record from the daemon of %s carries %s (%d) that cannot be decoded.\n", fn,
                     me, specification_name(static_cast<QW_Specification>(spec)), static_cast<int>(spec));
            return 0;
        }
    }
}

int QwMachine::default_is_initialized() { return default_values ? 1 : 0; }

// The hybrid test comes first, so such a type succeeds even when no defaults have been read. The
// default values are only tested for presence here; nothing is copied from them.
int QwMachine::reInit() {
    if (QwConfig::isHybrid(sub_type())) return 1;
    if (!default_values) return 0;
    init(name_);
    return 1;
}

// ---- setters ----

void QwMachine::set_architecture(const string& value) { architecture = value; }
void QwMachine::set_cpus(int value) { cpus = value; }
void QwMachine::set_custom_metric(int value) { custom_metric = value; }
void QwMachine::set_disk(long long value) { disk = value; }
void QwMachine::set_free_real_memory(long long value) { free_real_memory = value; }
void QwMachine::set_large_page_size(long long value) { large_page_size = value; }
void QwMachine::set_large_page_count(long long value) { large_page_count = value; }
void QwMachine::set_large_page_free(long long value) { large_page_free = value; }
void QwMachine::set_large_page_real_memory(long long value) { large_page_real_memory = value; }
void QwMachine::set_total_real_memory(long long value) { total_real_memory = value; }
void QwMachine::set_load_average(double value) { load_average = value; }
void QwMachine::set_machine_speed(double value) { machine_speed = value; }
void QwMachine::set_master_node_exclusive(int value) { master_node_exclusive = value; }
void QwMachine::set_opsys(const string& value) { opsys = value; }
void QwMachine::set_mach_operating_system(int value) { mach_operating_system = value; }
void QwMachine::set_pages_freed(long long value) { pages_freed = value; }
void QwMachine::set_pages_paged_in(long long value) { pages_paged_in = value; }
void QwMachine::set_pages_paged_out(long long value) { pages_paged_out = value; }
void QwMachine::set_pages_scanned(long long value) { pages_scanned = value; }
void QwMachine::set_real_memory(long long value) { real_memory = value; }
void QwMachine::set_subnet(const string& value) { subnet = value; }
void QwMachine::set_swap_space(long long value) { swap_space = value; }
Vector<string>* QwMachine::get_reservation_list() { return &reservation_list; }
void QwMachine::set_startd_configtime(int value) { startd_configtime = value; }
void QwMachine::set_startd_microsec_time(int value) { startd_microsec_time = value; }
void QwMachine::set_startd_enteredstate(int value) { startd_enteredstate = value; }
void QwMachine::set_startd_running(int value) { startd_running = value; }
void QwMachine::set_startd_state(const string& value) { startd_state = value; }
void QwMachine::set_startd_qwversion(const string& value) { startd_qwversion = value; }
void QwMachine::set_startd_ckptversion(int value) { startd_ckptversion = value; }
void QwMachine::set_keyboard_idle(int value) { keyboard_idle = value; }
void QwMachine::set_tmp(long long value) { tmp = value; }

void QwMachine::set_hierarchical_level_delay(double delay) {
    // Written so that a value that is not a number stores 0.0 too.
    hierarchical_level_delay = delay > 0.0 ? delay : 0.0;
}

// ---- lists ----

void QwMachine::set_feature_list(Element* list) {
    feature_list.clear();
    append_feature_list(list);
}

void QwMachine::append_feature_list(Element* list) {
    if (!list) return;
    QwConfig::add_stringlist(list, QW_FEATURE_STANZA);
    QwConfig::insert_stringlist(this, list, feature_list);
}

// A name already in the list returns early and is not registered again. add_stanza hands back a
// stanza with a reference, which is released at once since only the registration is wanted; a null
// result is passed over.
void QwMachine::append_feature(const string& name) {
    for (int i = 0; i < feature_list.size(); ++i) {
        if (feature_list[i] == name) return;
    }
    feature_list.insert(name);
    if (QwConfig* stanza = QwConfig::add_stanza(name, QW_FEATURE_STANZA)) stanza->rel_ref(nullptr);
}

void QwMachine::set_pool_list(Element* list) {
    pool_list.clear();
    append_pool_list(list);
}

void QwMachine::append_pool_list(Element* list) {
    if (!list) return;
    QwConfig::add_intlist(list, QW_POOL_STANZA);
    QwConfig::insert_intlist(this, list, pool_list);
}

// Works like append_feature: a number already listed changes nothing, and the reference on the
// stanza is given back at once.
void QwMachine::append_pool(int pool) {
    for (int i = 0; i < pool_list.size(); ++i) {
        if (pool_list[i] == pool) return;
    }
    pool_list.insert(pool);
    if (QwConfig* stanza = QwConfig::add_stanza(string(pool), QW_POOL_STANZA)) stanza->rel_ref(nullptr);
}

void QwMachine::set_step_list(Element* list) {
    step_list.clear();
    if (list) QwConfig::insert_stringlist(this, list, step_list);
}

void QwMachine::append_step_list(Element* list) { QwConfig::insert_stringlist(this, list, step_list); }

void QwMachine::append_step(const string& name) { step_list.insert(name); }

// ---- consumable resources ----

QwResource* QwMachine::getResource(const string& name, int index) {
    if (index != 0) return nullptr;
    for (const std::unique_ptr<QwResource>& r : resources_) {
        if (r->name() == name) return r.get();
    }
    return nullptr;
}

// A replacement takes the old resource's position, so the order that resource_at and the query's
// answer show stays the same. The old object is destroyed on the spot, and pointers to it from
// getResource or an earlier addResource must not be used again.
QwResource* QwMachine::addResource(const string& name, int64_t initial, uint64_t total, uint32_t flags) {
    auto made = std::make_unique<QwResource>(name, initial, total, flags);
    QwResource* added = made.get();
    for (std::unique_ptr<QwResource>& r : resources_) {
        if (r->name() == name) {
            r = std::move(made);
            return added;
        }
    }
    resources_.push_back(std::move(made));
    return added;
}

// ---- the records the machine holds ----

namespace {

// Installs held in slot: a reference on the new record before the old one
// is released.
template <class R>
void replace_held(R*& slot, R* record, const char* label) {
    if (record == slot) return;
    if (record) record->get_ref(label);
    R* old = slot;
    slot = record;
    if (old) old->rel_ref(label);
}

}  // namespace

void QwMachine::setCurrentRunpolicy(QwRunpolicy* policy) {
    replace_held(runpolicy_, policy, "virtual void QwMachine::setCurrentRunpolicy(QwRunpolicy*)");
}

QwRunpolicy* QwMachine::getCurrentRunpolicy() {
    if (!runpolicy_) {
        // Through the record registry, so that a program's own policy class
        // is what the machine makes and decodes into.
        Context* made = Context::allocate_context(QW_RUNPOLICY);
        // The cast gives null both when the registry made nothing and when it made something other
        // than a policy. Either way the plain policy takes its place, so this getter does not
        // return null.
        auto* policy = dynamic_cast<QwRunpolicy*>(made);
        if (!policy) {
            delete made;
            policy = new QwRunpolicy;
        }
        setCurrentRunpolicy(policy);
    }
    return runpolicy_;
}

// A held manager's slot: the record is given its hold and its machine before
// it is published, the one it replaces is released.
template <class R>
void replace_manager(std::atomic<R*>& slot, R* record, QwMachine* machine, const char* label) {
    if (record == slot.load(std::memory_order_acquire)) return;
    if (record) {
        record->get_ref(label);
        record->set_machine(machine);
    }
    if (R* old = slot.exchange(record, std::memory_order_acq_rel)) old->rel_ref(label);
}

// The slot's manager, made through its factory when there is none; of two
// threads making one at once, the first to publish wins.
template <class R>
R* manager_or_made(std::atomic<R*>& slot, QwMachine* machine, const char* label) {
    R* have = slot.load(std::memory_order_acquire);
    if (have) return have;
    R* made = R::allocate();
    if (!made) return nullptr;
    made->get_ref(label);
    made->set_machine(machine);
    // The new manager already has its reference and its machine here, so a reader that loads it
    // from the slot never sees it half set up. When another thread was faster, the failed exchange
    // puts that thread's manager into have, the one made here is released, and both threads return
    // the same manager.
    if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    made->rel_ref(label);
    return have;
}

void QwMachine::setCpuManager(CpuManager* manager) {
    replace_manager(cpu_manager_, manager, this, "void QwMachine::setCpuManager(CpuManager*)");
}

void QwMachine::setMcmManager(McmManager* manager) {
    replace_manager(mcm_manager_, manager, this, "void QwMachine::setMcmManager(McmManager*)");
}

void QwMachine::setPCoreManager(PCoreManager* manager) {
    replace_manager(pcore_manager_, manager, this, "void QwMachine::setPCoreManager(PCoreManager*)");
}

CpuManager* QwMachine::getCpuManager() {
    // The label is the setter's, so the trace shows the reference the same way whether the manager
    // was installed or made on demand.
    return manager_or_made(cpu_manager_, this, "void QwMachine::setCpuManager(CpuManager*)");
}

McmManager* QwMachine::getMcmManager() {
    return manager_or_made(mcm_manager_, this, "void QwMachine::setMcmManager(McmManager*)");
}

PCoreManager* QwMachine::getPCoreManager() {
    return manager_or_made(pcore_manager_, this, "void QwMachine::setPCoreManager(PCoreManager*)");
}
