/*
 * Holds the keyword tables of the configuration's stanza types and the sets of records made from
 * parsed stanzas. Text becomes typed values in convert_stanza_value, an install call turns the
 * parsed stanzas into reference-counted records, and the lookups of QwConfig hand these out with a
 * reference that the caller must release. A record's values are layered: built-in defaults, then
 * the "default" stanza of its type, then its own. One process-wide set serves QwConfig, while a
 * StanzaTable has a set of its own, and each set's lock guards its maps. Machine, feature and pool
 * stanzas may be left waiting, in which case the first lookup of such a type converts and installs
 * them before it searches.
 */
#include "config/Stanzas.h"

#include <atomic>
#include <map>
#include <set>

#include "config/Configuration.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

// ---- type names ----

const char* stanza_type_name(QW_Type type) {
    switch (static_cast<int32_t>(type)) {
    case 2: return "class";
    case 3: return "adapter";
    case 4: return "feature";
    case 5: return "group";
    case 6: return "machine";
    case 8: return "pool";
    case 9: return "user";
    // A class's user substanza has the same name in messages as a user stanza, so the name alone
    // does not tell the two types apart.
    case 143: return "user";
    }
    return nullptr;
}

// Compares the name with the names that stanza_type_name gives and returns the type's code, or -1
// when none fits. The substanza type is not in the list, so "user" gives QW_USER_STANZA; a parser
// inside a class stanza has to choose QW_CLASS_USER_STANZA itself.
int32_t stanza_type_code(const char* name) {
    static const QW_Type types[] = {QW_CLASS_STANZA,   QW_ADAPTER_STANZA, QW_FEATURE_STANZA, QW_GROUP_STANZA,
                                    QW_MACHINE_STANZA, QW_POOL_STANZA,    QW_USER_STANZA};
    for (QW_Type t : types) {
        if (stricmp(stanza_type_name(t), name) == 0) return t;
    }
    return -1;
}

// ---- the stanza keyword tables ----

namespace {

// A check returns null for a good value, else the reason that convert_stanza_value puts in its
// message. Zero is refused as well as negative numbers: 0.5 passes, 0 does not.
const char* positive_real(const KwValue& v) { return v.real > 0 ? nullptr : "not above 0"; }

// ALL stands for a machine's processors: a class has none of its own.
const char* class_resources(const KwValue& v) {
    // One ALL among the amounts refuses the whole list, so the keyword then keeps the value it had
    // from the defaults.
    for (int64_t amount : v.amounts)
        if (amount == KW_RESOURCE_ALL) return "ALL is a machine's processor count; a class's resource needs an amount";
    return nullptr;
}

using CV = ClassValues;
using CU = ClassUserValues;
using UV = UserValues;
using GV = GroupValues;
using MV = MachineValues;
using AV = AdapterValues;
// Short names for the masks in the rows below, which tell which programs a keyword matters to.
constexpr uint32_t NEG = KW_NEGOTIATOR;
constexpr uint32_t STD = KW_STARTD;
constexpr uint32_t DAEMONS = KW_NEGOTIATOR | KW_STARTD;

// A limit a class sets on its steps' use of a resource: hard and soft
// values, the member pair name_hard and name_soft of the class's values.
#define QW_CLASS_LIMIT_ROW(name, what)                                                       \
    {#name "_limit", KwType::Limit, "-1", nullptr, KW_COMMANDS,                               \
     "Hard and soft " what "; -1: none. A step that asks for none or more is given the class's.", \
     KW_LIMIT(CV, name##_hard, name##_soft), nullptr}

// Each row binds a keyword to its type, its default as text, an optional check, the programs
// concerned, a help text and the member it fills. QW_CLASS_LIMIT_ROW builds both names from one
// word: cpu gives the keyword cpu_limit and the members cpu_hard and cpu_soft, so a new limit
// needs a member pair named that way. wall_clock_limit is written out because its mask is DAEMONS,
// not KW_COMMANDS.
const KwRow class_rows[] = {
    {"priority", KwType::Int, "0", nullptr, KW_ALL, "The class's priority, which SYSPRIO expressions may use.",
     KW_MEMBER(CV, priority), nullptr},
    {"max_jobs", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most job steps of the class running at once; -1: no limit.", KW_MEMBER(CV, max_jobs), nullptr},
    {"max_top_dogs", KwType::Int, "1", kw_non_negative, NEG,
     "Most blocked steps of the class that get a reserved start time in one cycle.", KW_MEMBER(CV, max_top_dogs),
     nullptr},
    {"max_total_tasks", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most tasks of the class running at once; -1: no limit.", KW_MEMBER(CV, max_total_tasks), nullptr},
    {"master_node_requirement", KwType::Bool, "false", nullptr, NEG,
     "Whether the first machine of a parallel step of the class must be one reserved for master tasks.",
     KW_MEMBER(CV, master_node_requirement), nullptr},
    {"fast_path", KwType::Bool, "false", nullptr, NEG,
     "Whether the class's steps take the fast path: the backfill scheduler looks at them before all others, and "
     "their arrival and status reports start a dispatch cycle at once.",
     KW_MEMBER(CV, fast_path), nullptr},
    {"wall_clock_limit", KwType::Limit, "-1", nullptr, DAEMONS,
     "Hard and soft wall-clock limits of the class's steps; a step may ask for less.",
     KW_LIMIT(CV, wall_clock_hard, wall_clock_soft), nullptr},
    {"admin", KwType::StringList, "", kw_name_list, KW_ALL, "Administrators of the class.", KW_MEMBER(CV, admin),
     nullptr},
    {"include_users", KwType::StringList, "", kw_name_list, KW_ALL,
     "Users who may use the class; empty: everyone not excluded.", KW_MEMBER(CV, include_users), nullptr},
    {"exclude_users", KwType::StringList, "", kw_name_list, KW_ALL, "Users who may not use the class.",
     KW_MEMBER(CV, exclude_users), nullptr},
    {"include_groups", KwType::StringList, "", kw_name_list, KW_ALL,
     "Groups whose members may use the class; empty: every group not excluded.", KW_MEMBER(CV, include_groups),
     nullptr},
    {"exclude_groups", KwType::StringList, "", kw_name_list, KW_ALL, "Groups whose members may not use the class.",
     KW_MEMBER(CV, exclude_groups), nullptr},
    {"comment", KwType::String, "", nullptr, KW_COMMANDS, "A description of the class, which qwclass shows.",
     KW_MEMBER(CV, comment), nullptr},
    {"ckpt_dir", KwType::Path, "", kw_absolute_path, KW_COMMANDS,
     "The checkpoint directory of the class, which qwclass shows.",
     KW_MEMBER(CV, ckpt_dir), nullptr},
    {"resources", KwType::ResourceList, "", class_resources, KW_COMMANDS,
     "The consumable resources each task of the class's steps is meant to ask for, each as name(amount): "
     "ConsumableMemory and ConsumableVirtualMemory in megabytes, any other name in its own unit; qwclass shows them.",
     KW_RESOURCES(CV, resource_names, resource_amounts), nullptr},
    {"node_resources", KwType::ResourceList, "", class_resources, KW_COMMANDS,
     "The consumable resources each node of the class's steps is meant to ask for, as resources gives them; "
     "qwclass shows them.",
     KW_RESOURCES(CV, node_resource_names, node_resource_amounts), nullptr},
    QW_CLASS_LIMIT_ROW(ckpt_time, "checkpoint time limits of the class's steps, in seconds"),
    QW_CLASS_LIMIT_ROW(job_cpu, "CPU time limits of each whole step of the class, in seconds"),
    QW_CLASS_LIMIT_ROW(cpu, "CPU time limits of each process of the class's steps, in seconds"),
    QW_CLASS_LIMIT_ROW(data, "data segment limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(as, "address space limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(nproc, "process count limits of the class's steps"),
    QW_CLASS_LIMIT_ROW(memlock, "locked memory limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(locks, "file lock count limits of the class's steps"),
    QW_CLASS_LIMIT_ROW(nofile, "open file count limits of the class's steps"),
    QW_CLASS_LIMIT_ROW(core, "core file size limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(file, "file size limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(stack, "stack size limits of the class's steps, in bytes"),
    QW_CLASS_LIMIT_ROW(rss, "resident set size limits of the class's steps, in bytes"),
};

#undef QW_CLASS_LIMIT_ROW

// Limits on one user within one class, given in a user substanza of the class. The max_total_tasks
// here counts that user's tasks in the class, while the keyword of the same name in class_rows
// counts the tasks of all its users together.
const KwRow class_user_rows[] = {
    {"max_steps_queued", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most of the user's steps of the class queued for scheduling; -1: no limit.",
     KW_MEMBER(CU, max_steps_queued), nullptr},
    {"max_steps_idle", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most of the user's steps of the class idle at once; -1: no limit.", KW_MEMBER(CU, max_steps_idle), nullptr},
    {"max_steps_running", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most of the user's steps of the class running at once; -1: no limit.", KW_MEMBER(CU, max_steps_running),
     nullptr},
    {"max_total_tasks", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most of the user's tasks of the class running at once; -1: no limit.", KW_MEMBER(CU, max_total_tasks),
     nullptr},
};

// The limits that user and group stanzas share.
#define QW_USER_GROUP_ROWS(R, who)                                                                                     \
    {"priority", KwType::Int, "0", nullptr, KW_ALL, "The " who "'s priority, which SYSPRIO expressions may use.",      \
     KW_MEMBER(R, priority), nullptr},                                                                                 \
    {"max_steps_running", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                                \
     "Most of the " who "'s job steps running at once; -1: no limit.", KW_MEMBER(R, max_steps_running), nullptr},      \
    {"max_steps_queued", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                                 \
     "Most of the " who "'s job steps queued for scheduling; -1: no limit.", KW_MEMBER(R, max_steps_queued), nullptr}, \
    {"max_steps_idle", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                                   \
     "Most of the " who "'s job steps idle at once; -1: no limit.", KW_MEMBER(R, max_steps_idle), nullptr},            \
    {"max_total_tasks", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                                  \
     "Most of the " who "'s tasks running at once; -1: no limit.", KW_MEMBER(R, max_total_tasks), nullptr},            \
    {"max_reservations", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                                 \
     "Most advance reservations of the " who " at once; -1: no limit.", KW_MEMBER(R, max_reservations), nullptr},      \
    {"max_reservation_duration", KwType::Int, "-1", kw_minus_one_or_more, NEG,                                         \
     "Longest advance reservation of the " who ", in seconds; -1: no limit.", KW_MEMBER(R, max_reservation_duration),  \
     nullptr},                                                                                                         \
    {"fair_shares", KwType::Int, "0", kw_non_negative, NEG, "The " who "'s shares of fair share.",                     \
     KW_MEMBER(R, fair_shares), nullptr}

// The shared rows are expanded for UserValues here and for GroupValues below, so a limit added to
// QW_USER_GROUP_ROWS becomes a keyword of both stanza types and needs a member of the same name in
// both structures.
const KwRow user_rows[] = {
    QW_USER_GROUP_ROWS(UV, "user"),
    {"default_group", KwType::String, "", nullptr, KW_COMMANDS, "The group of the user's job steps that name none.",
     KW_MEMBER(UV, default_group), nullptr},
    {"default_class", KwType::StringList, "", kw_name_list, KW_COMMANDS,
     "The user's classes; the monitor's job builder gives a new step the first.", KW_MEMBER(UV, default_class),
     nullptr},
};

// admin, include_users and exclude_users belong to groups alone; the rest comes from the rows
// shared with user stanzas.
const KwRow group_rows[] = {
    QW_USER_GROUP_ROWS(GV, "group"),
    {"admin", KwType::StringList, "", kw_name_list, KW_ALL, "Administrators of the group.", KW_MEMBER(GV, admin),
     nullptr},
    {"include_users", KwType::StringList, "", kw_name_list, KW_ALL,
     "Users who belong to the group; empty: everyone not excluded.", KW_MEMBER(GV, include_users), nullptr},
    {"exclude_users", KwType::StringList, "", kw_name_list, KW_ALL, "Users who do not belong to the group.",
     KW_MEMBER(GV, exclude_users), nullptr},
};

#undef QW_USER_GROUP_ROWS

// The feature and pool_list members do more than describe the machine: register_machine_names
// makes a feature or pool record from each entry. The resources row has no class_resources check,
// since ALL has a meaning for a machine. The class row fills two members side by side, names and
// starter counts, so batch(3) stores the name batch with the count 3.
const KwRow machine_rows[] = {
    {"max_jobs_scheduled", KwType::Int, "-1", kw_minus_one_or_more, NEG,
     "Most jobs of the machine's scheduling daemon running at once; -1: no limit.",
     KW_MEMBER(MV, max_jobs_scheduled), nullptr},
    {"master_node_exclusive", KwType::Bool, "false", nullptr, NEG,
     "Whether the machine is reserved for the master tasks of parallel steps that ask for one.",
     KW_MEMBER(MV, master_node_exclusive), nullptr},
    {"schedd_fenced", KwType::Bool, "false", nullptr, KW_ALL,
     "Whether the machine's scheduling daemon has failed and is fenced off, so that its job steps may be purged.",
     KW_MEMBER(MV, schedd_fenced), nullptr},
    {"schedd_runs_here", KwType::Bool, "true", nullptr, KW_MASTER,
     "Whether the machine's master daemon starts a scheduling daemon there.", KW_MEMBER(MV, schedd_runs_here),
     nullptr},
    {"startd_runs_here", KwType::Bool, "true", nullptr, KW_MASTER,
     "Whether the machine's master daemon starts a node daemon there.", KW_MEMBER(MV, startd_runs_here),
     nullptr},
    {"submit_only", KwType::Bool, "false", nullptr, KW_COMMANDS | KW_MASTER,
     "Whether users only submit jobs from the machine: its master daemon starts neither a scheduling daemon nor a "
     "node daemon there, and qwstatus lists it as submit-only rather than absent.",
     KW_MEMBER(MV, submit_only), nullptr},
    {"max_starters", KwType::Int, "-1", kw_minus_one_or_more, DAEMONS,
     "Most job steps' tasks the machine runs at once; -1: no limit.", KW_MEMBER(MV, max_starters), nullptr},
    {"prestarted_starters", KwType::Int, "1", nullptr, STD,
     "Starters the node daemon keeps started ahead; at most max_starters.", KW_MEMBER(MV, prestarted_starters),
     nullptr},
    {"class", KwType::CountedList, "", nullptr, DAEMONS,
     "The classes the machine runs, each as class(starters) or class (one starter).",
     KW_COUNTED(MV, run_class_names, run_class_counts), nullptr},
    {"machine_mode", KwType::String, "general", nullptr, KW_ALL,
     "What the machine is for: general, batch or interactive.", KW_MEMBER(MV, machine_mode), nullptr},
    {"speed", KwType::Float, "1.0", positive_real, DAEMONS,
     "The machine's speed relative to the others; CPU times are scaled by it.", KW_MEMBER(MV, speed), nullptr},
    {"alias", KwType::StringList, "", kw_host_list, KW_ALL, "Other host names of the machine; a job step's host list may name it by any of them.",
     KW_MEMBER(MV, alias), nullptr},
    {"adapter_stanzas", KwType::StringList, "", nullptr, DAEMONS,
     "The adapter stanzas of the machine's network adapters.", KW_MEMBER(MV, adapter_stanzas), nullptr},
    {"feature", KwType::StringList, "", kw_name_list, KW_ALL,
     "Features of the machine that job steps may ask for.", KW_MEMBER(MV, feature), nullptr},
    {"pool_list", KwType::IntList, "", nullptr, KW_ALL, "Pools the machine belongs to.", KW_MEMBER(MV, pool_list),
     nullptr},
    {"resources", KwType::ResourceList, "", nullptr, DAEMONS,
     "The machine's consumable resources, each as name(amount): ConsumableCpus in processors (ALL: all the "
     "machine's processors), ConsumableMemory in megabytes, any other name in its own unit.",
     KW_RESOURCES(MV, resource_names, resource_amounts), nullptr},
};

// logical_id and port_number use -1 for none, which leaves 0 usable as a real number. network_id
// starts at 0 instead and refuses negative values.
const KwRow adapter_rows[] = {
    {"adapter_name", KwType::String, "", nullptr, DAEMONS, "The adapter's device name (en0, ib0 ...).",
     KW_MEMBER(AV, adapter_name), nullptr},
    {"network_type", KwType::String, "", nullptr, DAEMONS, "The network the adapter is on: ethernet, switch ...",
     KW_MEMBER(AV, network_type), nullptr},
    {"interface_address", KwType::String, "", nullptr, DAEMONS, "The adapter's IP address.",
     KW_MEMBER(AV, interface_address), nullptr},
    {"interface_netmask", KwType::String, "", nullptr, DAEMONS, "The adapter's network mask.",
     KW_MEMBER(AV, interface_netmask), nullptr},
    {"interface_name", KwType::String, "", nullptr, DAEMONS, "The host name of the adapter's address.",
     KW_MEMBER(AV, interface_name), nullptr},
    {"multilink_address", KwType::String, "", nullptr, DAEMONS, "The address of the machine's multilink adapter.",
     KW_MEMBER(AV, multilink_address), nullptr},
    {"multilink_list", KwType::StringList, "", nullptr, DAEMONS,
     "The switch adapters that the multilink adapter stands for.", KW_MEMBER(AV, multilink_list), nullptr},
    {"logical_id", KwType::Int, "-1", nullptr, DAEMONS, "The adapter's logical id on its switch; -1: none.",
     KW_MEMBER(AV, logical_id), nullptr},
    {"adapter_type", KwType::String, "", nullptr, DAEMONS, "The adapter's kind.", KW_MEMBER(AV, adapter_type),
     nullptr},
    {"swx_type", KwType::String, "", nullptr, DAEMONS, "The kind of switch adapter.", KW_MEMBER(AV, swx_type),
     nullptr},
    {"device_driver_name", KwType::String, "", nullptr, DAEMONS, "The adapter's device driver.",
     KW_MEMBER(AV, device_driver_name), nullptr},
    {"network_id", KwType::Int64, "0", kw_non_negative, DAEMONS, "The id of the adapter's network fabric.",
     KW_MEMBER(AV, network_id), nullptr},
    {"port_number", KwType::Int, "-1", nullptr, DAEMONS, "The adapter's port on its switch; -1: none.",
     KW_MEMBER(AV, port_number), nullptr},
};

// The row count is deduced from the array, so a row added to a table is counted without a second
// edit: class_user_rows has four rows and gives a count of 4.
template <std::size_t N>
constexpr KwTable table_of(const KwRow (&rows)[N]) {
    return KwTable{rows, static_cast<int>(N)};
}

const KwTable class_table = table_of(class_rows);
const KwTable class_user_table = table_of(class_user_rows);
const KwTable user_table = table_of(user_rows);
const KwTable group_table = table_of(group_rows);
const KwTable machine_table = table_of(machine_rows);
const KwTable adapter_table = table_of(adapter_rows);
// Features and pools have no keywords. With a count of 0 a keyword lookup finds nothing, and
// install_slot makes no "default" record unless the file has such a stanza.
const KwTable empty_table = {nullptr, 0};

}  // namespace

const KwTable& ClassUserStanza::fields() const { return class_user_table; }
const KwTable& ClassStanza::fields() const { return class_table; }
const KwTable& UserStanza::fields() const { return user_table; }
const KwTable& GroupStanza::fields() const { return group_table; }
const KwTable& MachineStanza::fields() const { return machine_table; }
const KwTable& AdapterStanza::fields() const { return adapter_table; }
const KwTable& FeatureStanza::fields() const { return empty_table; }
const KwTable& PoolStanza::fields() const { return empty_table; }

// Gives the table for a type without needing a record of it, as the conversion of parsed text
// does. It must agree with the fields() methods above and with the cases of make_stanza, because
// the values converted by one table are applied to the record's field block. The answer is null
// for a type that is no stanza.
const KwTable* StanzaSet::fields_of(QW_Type type) {
    switch (static_cast<int32_t>(type)) {
    case 2: return &class_table;
    case 3: return &adapter_table;
    case 4: return &empty_table;
    case 5: return &group_table;
    case 6: return &machine_table;
    case 8: return &empty_table;
    case 9: return &user_table;
    case 143: return &class_user_table;
    }
    return nullptr;
}

// Converts one keyword's text and adds it to the stanza. A bad keyword or value costs only itself:
// it is logged with its file and line and left out, and the rest of the stanza still counts. The
// target's type must be one that fields_of knows, since the table is used without a test for null.
void convert_stanza_value(const std::string& path, int line, ParsedStanza& target, const std::string& keyword,
                          const std::string& value) {
    const char* type_name = stanza_type_name(target.type);
    const KwRow* row = kw_find(*StanzaSet::fields_of(target.type), keyword.c_str());
    if (!row) {
        dprintfx(D_ALWAYS, "%s, line %d: unknown %s stanza keyword %s is ignored.\n", path.c_str(), line, type_name,
                 kw_printable(keyword).c_str());
        return;
    }
    KwValue converted;
    // kw_convert answers null on success and a reason otherwise, so entering this branch means the
    // value was refused.
    if (const char* reason = kw_convert(*row, value, converted)) {
        dprintfx(D_ALWAYS,
                 "%s, line %d: the value \"%s\" of %s in %s stanza \"%s\" is not valid (%s); it is "
                 "ignored.\n",
                 path.c_str(), line, kw_printable(value).c_str(), row->name, type_name, target.name.c_str(), reason);
        return;
    }
    // The row is kept by pointer, which stays valid because the tables live as long as the
    // process. Values keep the order in which they were converted, and apply_values applies them
    // in that order.
    target.values.emplace_back(row, std::move(converted));
}

// ---- the set ----

Stanza::~Stanza() {}

// The user substanzas of one class by name. The list holds one reference to each record and gives
// it up in clear, so a thread that took its own reference through find_substanza keeps its record
// after the list is gone.
class SubstanzaList {
public:
    ~SubstanzaList() { clear(); }
    void clear() {
        for (auto& entry : by_name) entry.second->rel_ref(__PRETTY_FUNCTION__);
        by_name.clear();
    }
    std::map<std::string, ClassUserStanza*> by_name;
};

ClassStanza::ClassStanza() : subs_(new SubstanzaList) {}

ClassStanza::~ClassStanza() { delete subs_; }

// The pointer goes out as void* and find_substanza casts it back to SubstanzaList, so an override
// must answer either null or exactly that type.
void* ClassStanza::select_substanza_list(QW_Type type) {
    return type == QW_CLASS_USER_STANZA ? subs_ : nullptr;
}

void ClassStanza::clearSubstanzas() { subs_->clear(); }

// The names come out in the map's sorted order, not in the order of the file, and include
// "default" once the class's substanzas have been installed.
std::vector<std::string> ClassStanza::substanza_names() const {
    std::vector<std::string> names;
    names.reserve(subs_->by_name.size());
    for (const auto& entry : subs_->by_name) names.push_back(entry.first);
    return names;
}

namespace {

const char* const kSetLock = "ConfigStanzas";

// The records of one stanza type. The map holds one reference to each record, under the key that
// key_of gives.
struct TypeSlot {
    QW_Type type;
    // Records of kept types stay in the set when they leave the file.
    bool kept;
    std::map<std::string, Stanza*> records;
};

// The machine stanzas of the last install_machines_later, until a machine,
// feature or pool stanza is first looked up.
struct WaitingMachines {
    // Tested without the lock by install_waiting_machines, hence atomic; the other members are
    // read and written only under the set's lock.
    std::atomic<bool> waiting{false};
    std::vector<ParsedStanza> stanzas;
    std::string path;
    int32_t generation = 0;
};

// The lock covers the slots, the maps in them, the substanza lists of the class records and the
// waiting machines. Installing takes it exclusively, looking up takes it shared.
struct Set {
    Semaphore lock{1, 0};
    TypeSlot slots[7] = {
        {QW_CLASS_STANZA, false, {}},  {QW_ADAPTER_STANZA, false, {}}, {QW_FEATURE_STANZA, true, {}},
        {QW_GROUP_STANZA, false, {}},  {QW_MACHINE_STANZA, true, {}},  {QW_POOL_STANZA, true, {}},
        {QW_USER_STANZA, false, {}},
    };
    WaitingMachines machines;
};

// Never destroyed: threads may look up stanzas while the process ends.
Set& the_set() {
    // A function's static is initialized once even when several threads get here together, so the
    // first lookup needs no lock to create the set.
    static Set* set = new Set;
    return *set;
}

// Null for a type that has no slot, which includes QW_CLASS_USER_STANZA: those records live in
// their class and are reached through find_substanza.
TypeSlot* slot_of(Set& set, QW_Type type) {
    for (TypeSlot& slot : set.slots) {
        if (slot.type == type) return &slot;
    }
    return nullptr;
}

TypeSlot* slot_of(QW_Type type) { return slot_of(the_set(), type); }

// Machine names are matched without regard to case: Node01 and node01 share the key node01 and so
// one record. All other types keep their names as written. Each insertion and search must go
// through this function, or a machine would be missed or entered twice.
std::string key_of(QW_Type type, const std::string& name) {
    if (type != QW_MACHINE_STANZA) return name;
    std::string key = name;
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; the cast keeps the argument in range.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Gives a bare object: the caller still has to name it, give it values and take a reference. A new
// stanza type needs a case here, in fields_of and in stanza_type_name, and a slot in Set.
Stanza* make_stanza(QW_Type type) {
    switch (static_cast<int32_t>(type)) {
    case 2: return new ClassStanza;
    case 3: return new AdapterStanza;
    case 4: return new FeatureStanza;
    case 5: return new GroupStanza;
    case 6: return new MachineStanza;
    case 8: return new PoolStanza;
    case 9: return new UserStanza;
    case 143: return new ClassUserStanza;
    }
    return nullptr;
}

// A record of the set: the found one, or a new one (with the set's
// reference) filled from the "default" record of its type when there is
// one.  The caller holds the set's lock exclusively.
Stanza* find_or_make(TypeSlot& slot, const std::string& name, int32_t generation, bool* made = nullptr) {
    const std::string key = key_of(slot.type, name);
    auto it = slot.records.find(key);
    if (made) *made = it == slot.records.end();
    // A record found is returned as it is, with its old values and generation; a caller that
    // installs new ones must set both.
    if (it != slot.records.end()) return it->second;
    Stanza* record = make_stanza(slot.type);
    // The record keeps the name as written, while the map uses the key. A machine first seen as
    // Node01 is thus still listed as Node01 when it is looked up as node01.
    record->init(string(name.c_str()));
    // The "default" record's values replace every value the defaults set.
    auto def = slot.records.find("default");
    // When the "default" record itself is being made the search finds nothing, so it starts from
    // the built-in defaults. The copy matters to add_stanza and register_name, which set no values
    // afterwards; install_slot overwrites it through fill.
    if (def != slot.records.end())
        record->copy_values_from(*def->second);
    else
        record->init_default();
    record->set_config_generation(generation);
    record->get_ref(__PRETTY_FUNCTION__);
    slot.records[key] = record;
    return record;
}

// Only the keywords the stanza gave are written, so all other members keep what the earlier layers
// left there.
void apply_values(Stanza& record, const ParsedStanza& parsed) {
    for (const auto& value : parsed.values) value.first->apply(record.field_block(), value.second, nullptr);
}

// Fills a record from the built-in defaults, the parsed "default" stanza of
// its type (when given) and its own parsed values.
void fill(Stanza& record, const ParsedStanza* def, const ParsedStanza* own, int32_t generation) {
    // Starting from the built-in defaults matters for a record that exists already: a keyword
    // deleted from the file must lose its old value. For max_jobs the default is -1; with 10 in
    // the "default" stanza and 5 in the class's own the result is 5, and once the 5 is deleted the
    // next install gives 10.
    record.init_default();
    if (def) apply_values(record, *def);
    if (own) {
        apply_values(record, *own);
        record.set_line(own->line);
    } else {
        // Without a stanza of its own the record takes the line of the "default" stanza, or 0 when
        // it comes from the built-in defaults alone.
        record.set_line(def ? def->line : 0);
    }
    record.set_config_generation(generation);
}

const ParsedStanza* find_parsed(const std::vector<ParsedStanza>& list, QW_Type type, const char* name) {
    // The first match counts, so of two "default" stanzas of a type only the first is used. The
    // name is compared exactly, also for machines.
    for (const ParsedStanza& p : list) {
        if (p.type == type && p.name == name) return &p;
    }
    return nullptr;
}

// The user substanzas of one class: its "default" from the default class
// stanza's "default" substanza and its own, every named one from that.
void install_substanzas(ClassStanza& cls, const ParsedStanza* own, const ParsedStanza* default_class,
                        int32_t generation) {
    // Only the "default" substanza is inherited from the default class. Substanzas the default
    // class has for named users stay with that class.
    const ParsedStanza* base = default_class ? find_parsed(default_class->substanzas, QW_CLASS_USER_STANZA, "default")
                                             : nullptr;
    const ParsedStanza* own_default =
        own ? find_parsed(own->substanzas, QW_CLASS_USER_STANZA, "default") : nullptr;
    if (own == default_class) own_default = nullptr;  // base is the class's own

    auto& subs = cls.substanzas().by_name;
    std::set<std::string> present;
    // Returns the class's record of that name or makes one with the list's reference, and notes
    // the name so that the sweep at the end spares it. An existing record is reused, so its
    // address survives a new install.
    auto get = [&](const std::string& name) -> ClassUserStanza* {
        present.insert(name);
        auto it = subs.find(name);
        if (it != subs.end()) return it->second;
        ClassUserStanza* sub = new ClassUserStanza;
        sub->init(string(name.c_str()));
        sub->get_ref(__PRETTY_FUNCTION__);
        subs[name] = sub;
        return sub;
    };

    // The class's "default" must be filled before the loop, which copies it into each named
    // substanza. Suppose the default class allows 10 running steps and this class's "default" sets
    // 5 idle ones: a user substanza with only max_steps_running = 2 ends with 2 running and 5
    // idle.
    ClassUserStanza* def = get("default");
    fill(*def, base, own_default, generation);
    if (own) {
        for (const ParsedStanza& p : own->substanzas) {
            if (p.name == "default") continue;
            ClassUserStanza* sub = get(p.name);
            // Copying every value first also wipes what an earlier install left in a reused
            // record, as init_default does in fill.
            sub->copy_values_from(*def);
            apply_values(*sub, p);
            sub->set_line(p.line);
            sub->set_config_generation(generation);
        }
    }
    // Drops the substanzas the new file no longer names. "default" was noted above, so it stays
    // even when the file gives none.
    for (auto it = subs.begin(); it != subs.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        it->second->rel_ref(__PRETTY_FUNCTION__);
        it = subs.erase(it);
    }
}

// The record of that type named name in set, with a reference for the
// caller; null when there is none.
Stanza* find_in(Set& set, const string& name, QW_Type type, const char* caller) {
    TypeSlot* slot = slot_of(set, type);
    if (!slot) return nullptr;
    Stanza* found = nullptr;
    read_lock(set.lock, caller, kSetLock);
    auto it = slot->records.find(key_of(type, name.chars()));
    if (it != slot->records.end()) {
        found = it->second;
        // The reference is taken while the lock is still held. After the release an install could
        // drop the set's reference, perhaps the last one, before the caller had its own.
        found->get_ref(caller);
    }
    release_lock(set.lock, caller, kSetLock);
    return found;
}

// Registers a name of a feature or pool; the caller holds the set's lock.
void register_name(Set& set, QW_Type type, const std::string& name, int32_t generation) {
    TypeSlot* slot = slot_of(set, type);
    Stanza* record = find_or_make(*slot, name, generation);
    // find_or_make gives the generation only to a new record, so one that was already there is
    // marked as current here.
    record->set_config_generation(generation);
}

// The types whose records come from the machine stanzas: the machines and
// the features and pools they name.
bool from_machines(QW_Type type) {
    // install_machines_later splits the stanzas by this test and install_waiting_machines installs
    // by it. Both must use the same one, or a type would be installed twice or not at all.
    return type == QW_MACHINE_STANZA || type == QW_FEATURE_STANZA || type == QW_POOL_STANZA;
}

// Installs the records of one type from a newly read file's stanzas; the
// caller holds the set's lock exclusively.
void install_slot(TypeSlot& slot, const std::vector<ParsedStanza>& stanzas, int32_t generation) {
    static const char* const caller = "static void StanzaSet::install(const std::vector<ParsedStanza>&, int32_t)";
    // Null when the file has no "default" stanza of the type; fill then goes from the built-in
    // defaults straight to the record's own values.
    const ParsedStanza* def = find_parsed(stanzas, slot.type, "default");
    std::set<std::string> present;
    // Types with keywords get a "default" record even when the file gives none, so that later
    // additions have one to copy. Features and pools get one only from the file.
    const bool has_fields = StanzaSet::fields_of(slot.type)->count > 0;
    // The "default" record first: the others start from it.
    if (def || has_fields) {
        Stanza* record = find_or_make(slot, "default", generation);
        fill(*record, nullptr, def, generation);
        if (slot.type == QW_CLASS_STANZA)
            install_substanzas(static_cast<ClassStanza&>(*record), def, def, generation);
        present.insert("default");
    }
    for (const ParsedStanza& p : stanzas) {
        // The "default" record was filled above, and further stanzas of that name are skipped. If
        // another name occurs twice, fill starts afresh each time, so the last stanza gives all
        // the values.
        if (p.type != slot.type || p.name == "default") continue;
        Stanza* record = find_or_make(slot, p.name, generation);
        fill(*record, def, &p, generation);
        if (slot.type == QW_CLASS_STANZA) install_substanzas(static_cast<ClassStanza&>(*record), &p, def, generation);
        present.insert(key_of(slot.type, p.name));
    }
    // Machines, features and pools that left the file stay in the set with their old values. Their
    // generation is what tells them apart: it remains that of the last install that named them.
    if (slot.kept) return;
    for (auto it = slot.records.begin(); it != slot.records.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        // This gives up the set's reference only; a thread that holds one of its own can go on
        // using the record.
        it->second->rel_ref(caller);
        it = slot.records.erase(it);
    }
}

// The machines' features and pools are names of the current configuration
// too; the caller holds the set's lock exclusively.
void register_machine_names(Set& set, int32_t generation) {
    // The "default" machine is among these records, so the features and pools it names are
    // registered too, even if no other machine has them.
    for (auto& entry : slot_of(set, QW_MACHINE_STANZA)->records) {
        MachineStanza& m = static_cast<MachineStanza&>(*entry.second);
        // Machines kept from an earlier file have an older generation, and their features and
        // pools must not be marked as current.
        if (m.config_generation() != generation) continue;
        for (int i = 0; i < m.feature.size(); ++i)
            register_name(set, QW_FEATURE_STANZA, m.feature[i].chars(), generation);
        // The pool's number becomes its name in decimal, 7 as "7". add_intlist forms names in the
        // same way, so both reach the same record.
        for (int i = 0; i < m.pool_list.size(); ++i)
            register_name(set, QW_POOL_STANZA, string(m.pool_list[i]).chars(), generation);
    }
}

// Called with the set's lock held exclusively, either after the waiting stanzas were installed or
// when they are to be discarded.
void drop_waiting_machines(WaitingMachines& w) {
    w.stanzas.clear();
    w.path.clear();
    w.waiting.store(false, std::memory_order_release);
}

// Makes the records of the machine stanzas left by install_machines_later,
// before a look-up of a type that comes from them.
void install_waiting_machines(QW_Type type) {
    static const char* const caller = "void install_waiting_machines(QW_Type)";
    Set& set = the_set();
    // The usual lookup ends here without taking the lock. The acquire pairs with the release store
    // that ends an installation, so a thread that reads false also sees that work as finished.
    if (!from_machines(type) || !set.machines.waiting.load(std::memory_order_acquire)) return;
    write_lock(set.lock, caller, kSetLock);
    WaitingMachines& w = set.machines;
    // Tested again because another thread may have installed the machines while this one waited
    // for the lock. The lock already orders the memory, so a relaxed load is enough.
    if (w.waiting.load(std::memory_order_relaxed)) {
        for (ParsedStanza& p : w.stanzas) {
            // Keywords left as text are converted only now, so messages about bad machine values
            // appear at the first lookup, with the path and lines kept for them. This must come
            // before install_slot, which applies converted values only.
            for (const UnconvertedValue& u : p.unconverted) convert_stanza_value(w.path, u.line, p, u.keyword, u.value);
            p.unconverted.clear();
        }
        for (TypeSlot& slot : set.slots)
            if (from_machines(slot.type)) install_slot(slot, w.stanzas, w.generation);
        register_machine_names(set, w.generation);
        // Clearing the flag comes last: a thread that sees it clear goes straight to the search
        // and must find the records there.
        drop_waiting_machines(w);
    }
    release_lock(set.lock, caller, kSetLock);
}

}  // namespace

// Installs all types at once, under one exclusive lock, so that no lookup sees part of the old
// file and part of the new one. Only converted values are applied; text still in a stanza's
// unconverted list is not looked at here.
void StanzaSet::install(const std::vector<ParsedStanza>& stanzas, int32_t generation) {
    static const char* const caller = "static void StanzaSet::install(const std::vector<ParsedStanza>&, int32_t)";
    Set& set = the_set();
    write_lock(set.lock, caller, kSetLock);
    // Machines still waiting from an earlier file are superseded. Left in place, they would be
    // installed over the newer records at the next lookup.
    drop_waiting_machines(set.machines);
    for (TypeSlot& slot : set.slots) install_slot(slot, stanzas, generation);
    register_machine_names(set, generation);
    release_lock(set.lock, caller, kSetLock);
}

// Installs the other types now and leaves machines, features and pools for
// install_waiting_machines. This spares a program that never looks one up the work of converting
// and building them.
void StanzaSet::install_machines_later(std::vector<ParsedStanza> stanzas, int32_t generation,
                                       const std::string& path) {
    static const char* const caller =
        "static void StanzaSet::install_machines_later(std::vector<ParsedStanza>, int32_t, const std::string&)";
    std::vector<ParsedStanza> machines;
    std::vector<ParsedStanza> others;
    // Each stanza is moved into one of the two lists and keeps its order there, which matters
    // where the first or the last of several equal names counts.
    for (ParsedStanza& p : stanzas) (from_machines(p.type) ? machines : others).push_back(std::move(p));
    Set& set = the_set();
    write_lock(set.lock, caller, kSetLock);
    for (TypeSlot& slot : set.slots)
        if (!from_machines(slot.type)) install_slot(slot, others, generation);
    WaitingMachines& w = set.machines;
    // Replaces stanzas that may still wait from an earlier call; those are then never installed,
    // as if their file had not been read.
    w.stanzas = std::move(machines);
    w.path = path;
    w.generation = generation;
    // Set only after the stanzas, path and generation are in place.
    w.waiting.store(true, std::memory_order_release);
    release_lock(set.lock, caller, kSetLock);
}

void StanzaSet::clear() {
    static const char* const caller = "static void StanzaSet::clear()";
    Set& set = the_set();
    write_lock(set.lock, caller, kSetLock);
    // Without this the next lookup of a machine would fill the emptied set again.
    drop_waiting_machines(set.machines);
    for (TypeSlot& slot : set.slots) {
        // Here the kept types are emptied as well, unlike in an install.
        for (auto& entry : slot.records) entry.second->rel_ref(caller);
        slot.records.clear();
    }
    release_lock(set.lock, caller, kSetLock);
}

// Lists every record in the set, which includes "default" and, for the kept types, names that have
// left the file. A type without a slot gives an empty list.
std::vector<std::string> StanzaSet::names(QW_Type type) {
    static const char* const caller = "static std::vector<std::string> StanzaSet::names(QW_Type)";
    std::vector<std::string> out;
    TypeSlot* slot = slot_of(type);
    if (!slot) return out;
    // Must come before the read lock, because it takes the same lock exclusively.
    install_waiting_machines(type);
    Set& set = the_set();
    read_lock(set.lock, caller, kSetLock);
    for (auto& entry : slot->records) out.push_back(entry.second->name().chars());
    release_lock(set.lock, caller, kSetLock);
    return out;
}

// ---- a set of its own ----

struct StanzaTable::Impl {
    Set set;
};

StanzaTable::StanzaTable() : impl_(new Impl) {}

// Takes no lock, so no other thread may still be using the table. Records that were handed out
// live on for as long as their holders keep a reference.
StanzaTable::~StanzaTable() {
    static const char* const caller = "StanzaTable::~StanzaTable()";
    for (TypeSlot& slot : impl_->set.slots) {
        for (auto& entry : slot.records) entry.second->rel_ref(caller);
    }
    delete impl_;
}

// As StanzaSet::install, but on the table's own set, where machines are never left waiting. All
// values must have been converted before.
void StanzaTable::install(const std::vector<ParsedStanza>& stanzas, int32_t generation) {
    static const char* const caller = "void StanzaTable::install(const std::vector<ParsedStanza>&, int32_t)";
    Set& set = impl_->set;
    write_lock(set.lock, caller, kSetLock);
    for (TypeSlot& slot : set.slots) install_slot(slot, stanzas, generation);
    register_machine_names(set, generation);
    release_lock(set.lock, caller, kSetLock);
}

// Null when there is no such record; otherwise the caller gets a reference to release. There is no
// fallback to "default" here.
QwConfig* StanzaTable::find(const string& name, QW_Type type) {
    return find_in(impl_->set, name, type, "QwConfig* StanzaTable::find(const string&, QW_Type)");
}

// ---- the lookups of QwConfig ----

QwCluster* QwConfig::this_cluster = nullptr;

// Finds exactly the name asked for, with no fallback to "default", and returns it with a reference
// for the caller. For a kept type the record found may belong to an older generation.
QwConfig* QwConfig::find_stanza(const string& name, QW_Type type) {
    // A type without a slot is turned away before any waiting machines would be installed.
    if (!slot_of(type)) return nullptr;
    install_waiting_machines(type);
    return find_in(the_set(), name, type, "static QwConfig* QwConfig::find_stanza(const string&, QW_Type)");
}

QwConfig* QwConfig::get_stanza(const string& name, QW_Type type) {
    return Configuration::process().stanza_or_default(name, type);
}

QwConfig* QwConfig::find_substanza(const string& name, QW_Type type) {
    static const char* const caller = "QwConfig* QwConfig::find_substanza(const string&, QW_Type)";
    Set& set = the_set();
    QwConfig* found = nullptr;
    // The set's lock is needed although the list belongs to this record, because an install
    // changes the substanzas of its classes in place while holding that lock.
    read_lock(set.lock, caller, kSetLock);
    // A record that answers a list for the substanza type answers a
    // SubstanzaList.
    if (auto* list = static_cast<SubstanzaList*>(select_substanza_list(type))) {
        auto it = list->by_name.find(name.chars());
        if (it != list->by_name.end()) {
            found = it->second;
            // Taken under the lock for the same reason as in find_in: the list could drop its
            // reference right after the release.
            found->get_ref(caller);
        }
    }
    release_lock(set.lock, caller, kSetLock);
    return found;
}

// Tries the name, then "default", and logs a message when both fail. The result carries a
// reference for the caller; null is possible, for instance for a record whose type has no
// substanzas.
QwConfig* QwConfig::get_substanza(const string& name, QW_Type type) {
    QwConfig* found = find_substanza(name, type);
    // A request for "default" itself is not repeated.
    if (!found && name != "default") found = find_substanza(string("default"), type);
    if (!found) {
        dprintfx(D_ALWAYS, "%s \"%s\" has no substanza \"%s\" and no \"default\" substanza.\n",
                 type_name(), name_.chars(), name.chars());
    }
    return found;
}

// Returns the record of that name, making it from the "default" record when it is new. An existing
// one is returned unchanged. An empty name or a type without a slot gives null.
QwConfig* QwConfig::add_stanza(const string& name, QW_Type type) {
    static const char* const caller = "static QwConfig* QwConfig::add_stanza(const string&, QW_Type)";
    TypeSlot* slot = slot_of(type);
    if (!slot || name.empty()) return nullptr;
    // Waiting machines go in first, so that a new machine can copy the "default" record of the
    // current file.
    install_waiting_machines(type);
    Set& set = the_set();
    write_lock(set.lock, caller, kSetLock);
    Stanza* record = find_or_make(*slot, name.chars(), global_config_count.load());
    // This is the caller's reference, in addition to the one the set took when the record was
    // made; the caller must release it.
    record->get_ref(caller);
    release_lock(set.lock, caller, kSetLock);
    return record;
}

namespace {

// The vector of an array element of the given element type; null otherwise.
template <class V>
V* array_of(Element* list, QW_Type element_type) {
    // A null list ends here too, since dynamic_cast of a null pointer gives null. The element type
    // is checked before the vector is cast, and callers treat null as an empty list.
    auto* array = dynamic_cast<ArrayElement*>(list);
    if (!array || array->element_type() != element_type) return nullptr;
    return dynamic_cast<V*>(array->vector());
}

}  // namespace

// Makes sure each name in the list has a record. The result counts the names that have one,
// whether new or already there, so a list of a, a and b gives 3; empty names are not counted.
int QwConfig::add_stringlist(Element* list, QW_Type type) {
    auto* names = array_of<Vector<string>>(list, QW_STRING);
    if (!names) return 0;
    int added = 0;
    for (int i = 0; i < names->size(); ++i) {
        if (QwConfig* record = add_stanza((*names)[i], type)) {
            // Only the caller's reference is given back; the set's own keeps the record alive.
            record->rel_ref(__PRETTY_FUNCTION__);
            ++added;
        }
    }
    return added;
}

// The same for numbers, such as pools: each is turned into its decimal text, which is the record's
// name.
int QwConfig::add_intlist(Element* list, QW_Type type) {
    auto* numbers = array_of<Vector<int>>(list, QW_INTEGER);
    if (!numbers) return 0;
    int added = 0;
    for (int i = 0; i < numbers->size(); ++i) {
        if (QwConfig* record = add_stanza(string((*numbers)[i]), type)) {
            record->rel_ref(__PRETTY_FUNCTION__);
            ++added;
        }
    }
    return added;
}

// Puts the names into out without looking up or making any record, and returns how many the list
// held. Zero means an empty list or one of another type.
int QwConfig::insert_stringlist(QwConfig*, Element* list, Vector<string>& out) {
    auto* names = array_of<Vector<string>>(list, QW_STRING);
    if (!names) return 0;
    for (int i = 0; i < names->size(); ++i) out.insert((*names)[i]);
    return names->size();
}

int QwConfig::insert_intlist(QwConfig*, Element* list, Vector<int>& out) {
    auto* numbers = array_of<Vector<int>>(list, QW_INTEGER);
    if (!numbers) return 0;
    for (int i = 0; i < numbers->size(); ++i) out.insert((*numbers)[i]);
    return numbers->size();
}

// 1 for the two types whose records can come into being merely because a machine names them,
// without a stanza of their own.
int QwConfig::isHybrid(QW_Type type) { return type == QW_FEATURE_STANZA || type == QW_POOL_STANZA ? 1 : 0; }
