// Configuration keywords: the typed values of the configuration file
// Qwrt_config, the one table of its keywords, and the cluster record
// QwCluster that the table fills.
//
// Every keyword has one row in QwCluster::keywords(): its name, its value
// type, its default (as text, converted like a value from the file), the
// validator that checks a converted value, the programs that read it and its
// meaning.  The stanza keywords of the administration file use the same rows
// and types (config/Stanzas.h).
//
// Value types and their written forms:
//
//   int          signed 32-bit decimal ("-1" often means no limit)
//   int64        signed 64-bit decimal
//   bool         true/false, yes/no, on/off, 1/0 (case-blind)
//   float        decimal number
//   string       any text, kept as written
//   path         an absolute file or directory name
//   string list  words separated by blanks or commas
//   int list     int values separated by blanks or commas
//   interval     whole seconds, 0 or more
//   limit        "hard" or "hard, soft": whole seconds, -1 for no limit;
//                the soft limit defaults to the hard one and may not exceed it
//   expression   expression text, kept as written for the expression code
//   debug flags  debug flag names, e.g. "D_LOCKING D_FULLDEBUG"
//   choice       one of the keyword's names (case-blind)
//   flag set     names of the keyword's list, OR-ed
//   command      an absolute program path followed by its arguments,
//                separated by blanks; it is run directly, never by a shell
//   counted list entries "name(count)" or "name" (count 1)
//   resource list entries "name(amount)": a whole amount, 0 or more, within
//                the signed 64-bit range, or ALL for ConsumableCpus (all
//                the machine's processors); each name once
//   preempt rule groups "ALL[:method] { class ... }" or
//                "ENOUGH[:method] { class ... }"; methods SU (suspend, the
//                default), VC (vacate), RM (remove), SH (system hold), UH
//                (user hold)
//   start rule   entries "class(count)", and "!class" for a class whose
//                tasks an "allclasses" entry does not count
//
// An empty value stands for the default.  No value is ever handed to a
// shell; values that name files are absolute.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/QwConfig.h"
#include "stream/Vector.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

enum class KwType : int32_t {
    Int,
    Int64,
    Bool,
    Float,
    String,
    Path,
    StringList,
    IntList,
    Interval,
    Limit,
    Expression,
    DebugFlags,
    Choice,
    FlagSet,
    Command,
    CountedList,
    ResourceList,
    PreemptRule,
    StartRule,
};

// A value converted from its text.  Which members hold it depends on the
// type: number (int, int64, interval, bool as 0/1, choice, flag set), flags
// (debug flags), real (float), text (string, path, expression), words (the
// lists, the command, the rules' class names), numbers (int list, the counts
// of counted lists and start rules, the preempt rules' types), methods
// (preempt rules), excluded (start rules), limits (a limit's hard and soft
// values), amounts (a resource list's amounts, KW_RESOURCE_ALL for ALL, with
// its names in words).
struct KwValue {
    int64_t number = 0;
    uint64_t flags = 0;
    double real = 0.0;
    std::string text;
    std::vector<std::string> words;
    std::vector<int32_t> numbers;
    std::vector<int32_t> methods;
    std::vector<std::string> excluded;
    std::vector<int64_t> limits;
    std::vector<int64_t> amounts;
};

// The amount of a resource list entry written as ALL.
constexpr int64_t KW_RESOURCE_ALL = -1;

// A name of a choice or a flag set and its code; a list ends with a null
// name.
struct KwChoice {
    const char* name;
    int32_t code;
};

// Checks a converted value: null when it is acceptable, else the reason.
using KwValidator = const char* (*)(const KwValue& value);
// Stores a value into the record's block of values.  index is the class
// name of an indexed keyword (PREEMPT_CLASS[small]); null elsewhere, and
// null together with the default value when the record is reset.
using KwApply = void (*)(void* block, const KwValue& value, const char* index);

// The programs that read a keyword.
constexpr uint32_t KW_NEGOTIATOR = 0x1;
constexpr uint32_t KW_STARTD = 0x2;
constexpr uint32_t KW_COMMANDS = 0x4;
constexpr uint32_t KW_ALL = KW_NEGOTIATOR | KW_STARTD | KW_COMMANDS;
constexpr uint32_t KW_MASTER = 0x8;

struct KwRow {
    const char* name;
    KwType type;
    const char* default_text;
    KwValidator validator;  // may be null
    uint32_t readers;
    const char* meaning;
    KwApply apply;
    const KwChoice* choices;  // choice and flag set only
};

struct KwTable {
    const KwRow* rows;
    int count;
};

// The type's name as the documentation writes it ("int", "string list" ...).
const char* kw_type_name(KwType type);
// "all", or the readers joined by ", " ("negotiator, startd").
std::string kw_readers_text(uint32_t readers);
// True for the keywords written NAME[index].
bool kw_is_indexed(KwType type);
// The row of a name, compared case-blind; null when the table has none.
const KwRow* kw_find(const KwTable& table, const char* name);
// Converts text (already stripped of surrounding blanks) into out by the
// row's type, then checks it with the row's validator.  An empty text is the
// row's default.  Null when the value is acceptable, else the reason.
const char* kw_convert(const KwRow& row, const std::string& text, KwValue& out);
// Puts every value of the table's record block at its default.
void kw_apply_defaults(const KwTable& table, void* block);
// Text safe to print in a log line: control characters, quotes and
// backslashes are escaped, and a long text is cut.
std::string kw_printable(const std::string& text);

// ---- validators shared by the tables ----
const char* kw_port(const KwValue& v);              // 1 .. 65535
const char* kw_absolute_path(const KwValue& v);     // absolute, no NUL or control character
const char* kw_non_negative(const KwValue& v);      // 0 or more
const char* kw_positive(const KwValue& v);          // 1 or more
const char* kw_minus_one_or_more(const KwValue& v); // -1 (no limit) or more
const char* kw_host_list(const KwValue& v);         // host names
const char* kw_name_list(const KwValue& v);         // user, group or class names
const char* kw_ip_address(const KwValue& v);        // numeric IPv4 or IPv6 address

// ---- storing into a record's block of values ----
namespace kw_detail {

void store(int32_t& dst, const KwValue& v);
void store(int64_t& dst, const KwValue& v);
void store(uint64_t& dst, const KwValue& v);
void store(bool& dst, const KwValue& v);
void store(double& dst, const KwValue& v);
void store(string& dst, const KwValue& v);
void store(Vector<string>& dst, const KwValue& v);
void store(Vector<int>& dst, const KwValue& v);

// R is the type of the block the record hands out; the member may belong to
// a base of R.
template <class R, auto M>
void apply_member(void* block, const KwValue& v, const char*) {
    store(static_cast<R*>(block)->*M, v);
}

// A counted list into a list of names and the parallel list of counts.
template <class R, auto Names, auto Counts>
void apply_counted(void* block, const KwValue& v, const char*) {
    R* r = static_cast<R*>(block);
    store(r->*Names, v);
    Vector<int>& counts = r->*Counts;
    counts.clear();
    for (int32_t n : v.numbers) counts.insert(n);
}

// A resource list into a list of names and the parallel list of amounts.
template <class R, auto Names, auto Amounts>
void apply_resources(void* block, const KwValue& v, const char*) {
    R* r = static_cast<R*>(block);
    store(r->*Names, v);
    r->*Amounts = v.amounts;
}

// A limit into its hard and soft values.
template <class R, auto Hard, auto Soft>
void apply_limit(void* block, const KwValue& v, const char*) {
    R* r = static_cast<R*>(block);
    r->*Hard = v.limits.size() > 0 ? v.limits[0] : -1;
    r->*Soft = v.limits.size() > 1 ? v.limits[1] : r->*Hard;
}

}  // namespace kw_detail

#define KW_MEMBER(R, member) (&kw_detail::apply_member<R, &R::member>)
#define KW_COUNTED(R, names, counts) (&kw_detail::apply_counted<R, &R::names, &R::counts>)
#define KW_RESOURCES(R, names, amounts) (&kw_detail::apply_resources<R, &R::names, &R::amounts>)
#define KW_LIMIT(R, hard, soft) (&kw_detail::apply_limit<R, &R::hard, &R::soft>)

// ---- class rules ----

// Preempt types of a preempt rule's entries.
constexpr int32_t PREEMPT_ALL = 0;
constexpr int32_t PREEMPT_ENOUGH = 1;
// Preempt method codes.
constexpr int32_t PREEMPT_SUSPEND = 0;
constexpr int32_t PREEMPT_VACATE = 1;
constexpr int32_t PREEMPT_REMOVE = 2;
constexpr int32_t PREEMPT_SYSTEM_HOLD = 3;
constexpr int32_t PREEMPT_USER_HOLD = 4;

// The name of a preempt method code ("SU", "VC", "RM", "SH", "UH"), or
// "unknown".
const char* preemptMethodName(int method);

// The parsed PREEMPT_CLASS rule of one class: one entry per class term, in
// rule order; "allclasses" stands for every class.
struct PreemptClassRule {
    SimpleVector<string> names;
    SimpleVector<int> types;    // PREEMPT_ALL or PREEMPT_ENOUGH
    SimpleVector<int> methods;  // preempt method codes
};

// The parsed START_CLASS rule of one class: one entry per class term with
// its count, and the classes that an "allclasses" entry does not count.
struct StartClassRule {
    SimpleVector<string> names;
    SimpleVector<int> counts;
    SimpleVector<string> excluded;
};

// ---- the cluster record ----

// The values of the configuration file, one member per keyword (see the
// table for each keyword's meaning).
struct ClusterValues {
    // Hosts, files and administrators.
    Vector<string> central_manager_list;  // CENTRAL_MANAGER_LIST
    string admin_file;                    // ADMIN_FILE
    string cluster_key_file;              // CLUSTER_KEY_FILE
    Vector<string> administrators;        // QWRT_ADMIN
    // Security (config/Security.h reads these).
    int32_t sec_enablement = 0;           // SEC_ENABLEMENT: SEC_MECH_NONE, SEC_MECH_DCE, SEC_MECH_CSVKSEC
    bool dce_enablement = false;          // DCE_ENABLEMENT
    string sec_admin_group;               // SEC_ADMIN_GROUP
    string sec_services_group;            // SEC_SERVICES_GROUP
    string dce_admin_group;               // DCE_ADMIN_GROUP
    string dce_services_group;            // DCE_SERVICES_GROUP
    string listen_address;                // LISTEN_ADDRESS
    string startd_machine_name;           // STARTD_MACHINE_NAME
    string schedd_machine_name;           // SCHEDD_MACHINE_NAME
    string cluster_name;                  // CLUSTER_NAME
    Vector<string> multicluster_list;     // MULTICLUSTER_LIST
    string cluster_metric;                // CLUSTER_METRIC

    // Ports.
    int32_t negotiator_stream_port = 0;     // NEGOTIATOR_STREAM_PORT
    int32_t negotiator_collector_port = 0;  // NEGOTIATOR_COLLECTOR_PORT
    int32_t startd_stream_port = 0;         // STARTD_STREAM_PORT
    int32_t startd_dgram_port = 0;          // STARTD_DGRAM_PORT
    int32_t schedd_stream_port = 0;         // SCHEDD_STREAM_PORT
    int32_t master_stream_port = 0;         // MASTER_STREAM_PORT

    // Directories.
    string release_dir;  // RELEASEDIR
    string log_dir;      // LOG
    string spool_dir;    // SPOOL
    string global_history;  // GLOBAL_HISTORY
    string execute_dir;  // EXECUTE
    string comm_dir;     // COMM

    // Logs: file (empty: the program's file in the log directory), maximum
    // size in bytes, debug flags, truncation when the log is opened.
    string negotiator_log;
    int32_t max_negotiator_log = 0;
    uint64_t negotiator_debug = 0;
    bool trunc_negotiator_log_on_open = false;
    string startd_log;
    int32_t max_startd_log = 0;
    uint64_t startd_debug = 0;
    bool trunc_startd_log_on_open = false;
    string starter_log;
    int32_t max_starter_log = 0;
    uint64_t starter_debug = 0;
    bool trunc_starter_log_on_open = false;
    int32_t kept_log_files = 0;  // KEPT_LOG_FILES

    // Central manager.
    int32_t Min_CM_cycle_delay = 0;           // NEGOTIATOR_MIN_CYCLE_DELAY
    int32_t Max_CM_cycle_delay = 0;           // NEGOTIATOR_MAX_CYCLE_DELAY
    int32_t max_top_dogs = 0;                 // MAX_TOP_DOGS
    int32_t Sched_Type = 0;                   // SCHEDULER_TYPE: 0 hold and defer, 1 backfill, 2 API
    int32_t rescan_interval = 0;              // NEGOTIATOR_RESCAN_QUEUE
    int32_t parallel_hold_interval = 0;       // NEGOTIATOR_PARALLEL_HOLD
    int32_t remove_completed_interval = 0;    // NEGOTIATOR_REMOVE_COMPLETED
    int32_t reject_defer_interval = 0;        // NEGOTIATOR_REJECT_DEFER
    double loadavg_increment = 0.0;           // NEGOTIATOR_LOADAVG_INCREMENT
    int32_t machine_update_interval = 0;      // MACHINE_UPDATE_INTERVAL
    int32_t sysprio_recalc_interval = 0;      // NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL
    int32_t negotiator_cycle_time_limit = 0;  // NEGOTIATOR_CYCLE_TIME_LIMIT
    string machprio;                          // MACHPRIO expression text; empty: none given
    string sysprio;                           // SYSPRIO expression text; empty: none given
    int32_t sysprio_threshold_to_ignore_step = 0;  // SYSPRIO_THRESHOLD_TO_IGNORE_STEP
    int32_t PmptSupType = 0;                  // PREEMPTION_SUPPORT
    bool take_down_removed_machines = false;  // TAKE_DOWN_REMOVED_MACHINES
    bool rgx_enabled = false;                 // RGX_ENABLEMENT
    int32_t enforce_resources = 0;            // ENFORCE_RESOURCES: RESOURCE_CHECK_ bits
    bool enforce_total_real_memory = false;   // ENFORCE_TOTAL_REAL_MEMORY
    Vector<string> schedule_by_resources;     // SCHEDULE_BY_RESOURCES: consumable resource names
    // FLOATING_RESOURCES: the cluster's own consumable resources, shared by
    // every machine; the names and, at the same positions, their amounts.
    Vector<string> floating_resource_names;
    std::vector<int64_t> floating_resource_amounts;
    bool vx_enabled = false;                  // VEXMESH_SUPPORT
    bool vx_partition_boot = true;            // VEXMESH_PARTITION_BOOT
    int32_t vx_min_partition_size = 0;        // VEXMESH_MIN_PARTITION_SIZE (c-nodes)
    int32_t max_reservations = 0;             // MAX_RESERVATIONS
    int32_t reservation_min_advance_time = 0; // RESERVATION_MIN_ADVANCE_TIME (minutes)
    int32_t reservation_setup_time = 0;       // RESERVATION_SETUP_TIME (seconds)
    string reservation_priority;              // RESERVATION_PRIORITY
    bool reservation_preempt_invading = true;  // RESERVATION_PREEMPT_INVADING_STEPS
    int32_t reservation_preempt_method = 1;    // RESERVATION_PREEMPT_METHOD (a preempt method code)
    string print_btree_info;                  // PRINT_BTREE_INFO
    string print_btree_info_cm;               // PRINT_BTREE_INFO_CM
    int32_t fair_share_total_shares = 0;      // FAIR_SHARE_TOTAL_SHARES
    int32_t fair_share_interval = 0;          // FAIR_SHARE_INTERVAL (hours)
    string vm_image_algorithm;                // VM_IMAGE_ALGORITHM
    std::map<std::string, PreemptClassRule> preempt_rules;  // PREEMPT_CLASS[class]
    std::map<std::string, StartClassRule> start_rules;      // START_CLASS[class]

    // Node daemon.
    string starter_path;                        // STARTER
    int32_t starter_kill_grace = 10;            // STARTER_KILL_GRACE, seconds
    string job_prolog;                          // JOB_PROLOG
    string job_epilog;                          // JOB_EPILOG
    int32_t polling_frequency = 0;              // POLLING_FREQUENCY
    int32_t polls_per_update = 0;               // POLLS_PER_UPDATE
    int32_t job_acct_q_policy = 0;              // JOB_ACCT_Q_POLICY
    int32_t job_limit_policy = 0;               // JOB_LIMIT_POLICY
    int32_t acct_flags = 0;                     // ACCT
    Vector<string> action_on_switch_table_error;  // ACTION_ON_SWITCH_TABLE_ERROR: program and arguments
    bool drain_on_switch_table_error = true;    // DRAIN_ON_SWITCH_TABLE_ERROR
    bool resume_on_switch_table_error_clear = false;  // RESUME_ON_SWITCH_TABLE_ERROR_CLEAR
    bool process_tracking = false;              // PROCESS_TRACKING
    string process_tracking_extension;          // PROCESS_TRACKING_EXTENSION
    string cpu_affinity;                        // CPU_AFFINITY
    string mail_program;                        // MAIL
    string start_expr;                          // START
    string suspend_expr;                        // SUSPEND
    string continue_expr;                       // CONTINUE
    string vacate_expr;                         // VACATE
    string kill_expr;                           // KILL
    int32_t cm_timeout = 0;                     // CENTRAL_MANAGER_TIMEOUT
    bool ckptgrid_enablement = false;           // CKPTGRID_ENABLEMENT
    string ckptgrid_physnet;                    // CKPTGRID_PHYSNET
    int32_t min_ckpt_interval = 900;            // MIN_CKPT_INTERVAL, seconds
    int32_t max_ckpt_interval = 7200;           // MAX_CKPT_INTERVAL, seconds
    Vector<string> custom_metric_command;       // CUSTOM_METRIC_COMMAND: program and arguments
    Vector<string> idle_devices;                // IDLE_DEVICES: at most two names under /dev
    int32_t rset_support = 0;                   // RSET_SUPPORT: an RSET_SUPPORT_ code
    bool enforce_resource_usage = false;        // ENFORCE_RESOURCE_USAGE

    // Master daemon and cluster control.
    string bin_dir;                  // BIN
    string master_path;              // MASTER
    string negotiator_path;          // NEGOTIATOR
    string schedd_path;              // SCHEDD
    string startd_path;              // STARTD
    string master_log;               // MASTER_LOG
    uint64_t master_debug = 0;       // MASTER_DEBUG
    int32_t restarts_per_hour = 0;   // RESTARTS_PER_HOUR
    int32_t restart_delay = 0;       // MASTER_RESTART_DELAY, seconds
    int32_t master_stop_grace = 0;   // MASTER_STOP_GRACE, seconds
    string rsh_command;              // QW_RSH_COMMAND
    bool machine_list_check = false; // MACHINE_LIST_CHECK
};

// Codes of SCHEDULER_TYPE.
constexpr int32_t SEC_MECH_NONE = 0;
constexpr int32_t SEC_MECH_DCE = 1;
constexpr int32_t SEC_MECH_CSVKSEC = 2;
constexpr int32_t SCHEDULER_HOLD_AND_DEFER = 0;
constexpr int32_t SCHEDULER_BACKFILL = 1;
constexpr int32_t SCHEDULER_API = 2;
// The bits of ENFORCE_RESOURCES: the machine resources whose configured
// amounts the central manager holds to what the node daemons report.
constexpr int32_t RESOURCE_CHECK_CPUS = 0x1;
constexpr int32_t RESOURCE_CHECK_MEMORY = 0x2;
// The ACCT flag that turns job accounting on.
constexpr int32_t ACCT_ON = 0x2;
// Codes of RSET_SUPPORT (the values of the library's RSetSupportType).
constexpr int32_t RSET_SUPPORT_MCM_AFFINITY = 0;
constexpr int32_t RSET_SUPPORT_CONSUMABLE_CPUS = 1;
constexpr int32_t RSET_SUPPORT_USER_DEFINED = 2;
constexpr int32_t RSET_SUPPORT_NONE = 3;

// The multicluster this cluster belongs to: its own name (CLUSTER_NAME)
// and the other clusters of MULTICLUSTER_LIST, each with the host and
// stream port of the scheduling daemon that takes the jobs moved to it.
// Every cluster of a multicluster holds the same cluster key.
struct QwMClusterMember {
    string name;
    string schedd_host;
    int32_t schedd_port = 0;
};

class QwMCluster {
public:
    QwMCluster() = default;
    QwMCluster(const QwMCluster&) = delete;
    QwMCluster& operator=(const QwMCluster&) = delete;
    void get_ref() { refs_.fetch_add(1); }
    // Deletes the description with its last reference.
    void rel_ref() {
        if (refs_.fetch_sub(1) == 1) delete this;
    }
    // The member of that name (not this cluster itself); null when the
    // multicluster has none.
    const QwMClusterMember* member(const string& cluster) const;

    string name;
    std::vector<QwMClusterMember> members;

private:
    ~QwMCluster() = default;
    std::atomic<int> refs_{1};
};

// One MULTICLUSTER_LIST entry, "name@host:port": 1 and the member, or 0.
int parse_mcluster_entry(const std::string& entry, QwMClusterMember& out);

// The cluster record: the values of the configuration file.  Reached through
// QwConfig::this_cluster once the configuration has been read; a re-read
// updates the same record in place, so the values are read under the
// process's "Configuration" lock (held shared) or copied at configuration
// time.
class QwCluster : public QwConfig, public ClusterValues {
public:
    // Every value at its default; the name is "cluster".
    QwCluster();
    ~QwCluster() override;

    const char* type_name() const override { return "QwCluster"; }
    void init_default() override { set_defaults(); }
    int default_is_initialized() override { return 1; }

    // The one table of the configuration file's keywords.
    static const KwTable& keywords();
    // Puts every value at its default (and drops the class rules).
    void set_defaults();

    // The class's rules, owned by the record: valid until the next re-read;
    // null when the class has none.
    const PreemptClassRule* getPreemptclass(const string& class_name) const;
    const StartClassRule* getCMStartclass(const string& class_name) const;

    // The log files: the configured file, else the program's file in the
    // log directory ("NegotiatorLog", "StartdLog", "StarterLog").
    string negotiator_log_file() const;
    string startd_log_file() const;
    string starter_log_file() const;
    string master_log_file() const;
    // The path of one of the system's programs (Qwrt_master,
    // Qwrt_negotiator ...): the configured path when there is one, else the
    // program in the BIN directory, else in fallback_dir (the directory of
    // the running program, say).
    string program_path(const string& configured, const char* program, const string& fallback_dir) const;

    // Part of a multicluster: CLUSTER_NAME and MULTICLUSTER_LIST are set.
    bool multicluster() const { return !cluster_name.empty() && multicluster_list.size() > 0; }
    // The multicluster description, with one reference for the caller;
    // null when the cluster is not part of a multicluster.
    QwMCluster* getMCluster() const;

    // Fair share is on when FAIR_SHARE_TOTAL_SHARES is above 0.
    bool fair_share_on() const { return fair_share_total_shares > 0; }
    // The central manager in use: the first host of CENTRAL_MANAGER_LIST,
    // empty when the list is empty.
    string central_manager() const;

    // Set by the torus code when the torus machine's support is loaded and
    // working; not a keyword.
    int32_t vx_active = 0;
};
