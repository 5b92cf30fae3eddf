// Stanza records: one configuration record per stanza of the administration
// file, and the process-wide set of them that QwConfig::find_stanza and its
// companions look in.
//
// Stanza types and their codes:
//
//   class 2 (with user substanzas, code 143), adapter 3, feature 4,
//   group 5, machine 6, pool 8, user 9
//
// Each type has a table of its stanza keywords (the rows of
// config/Keywords.h, written in lower case and matched case-blind).  A
// stanza takes every value it does not set from the stanza named "default"
// of its type, and that one from the built-in defaults of the table; a class
// stanza's user substanzas take theirs from the class's "default" user
// substanza, which takes its own from the "default" class stanza's.  The
// reader always installs a "default" stanza of every type that has keywords
// (built from the table when the file has none), and a "default" user
// substanza in every class stanza.
//
// Generations: every record installed by a read carries that read's
// configuration generation.  A re-read updates the records of stanzas that
// remain in place (the same objects), makes records for new ones and drops
// the others from the set: their holders keep them, with the old generation,
// so isCurrent() answers 0.  Machine, feature and pool records are never
// dropped: a machine that left the file is still found, with its old
// generation.
//
// Names are compared exactly, except machine names (host names), which are
// compared case-blind.
//
// Locking: the set has a lock of its own; the records' values are changed
// only by a re-read, which the daemons run under their "Configuration" lock
// taken exclusively, so a thread that holds that lock shared may read any
// record's values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "record/Element.h"
#include "stream/Vector.h"
#include "util/QwString.h"

// Stanza type codes.
constexpr QW_Type QW_CLASS_STANZA = static_cast<QW_Type>(2);
constexpr QW_Type QW_ADAPTER_STANZA = static_cast<QW_Type>(3);
constexpr QW_Type QW_FEATURE_STANZA = static_cast<QW_Type>(4);
constexpr QW_Type QW_GROUP_STANZA = static_cast<QW_Type>(5);
constexpr QW_Type QW_MACHINE_STANZA = static_cast<QW_Type>(6);
constexpr QW_Type QW_POOL_STANZA = static_cast<QW_Type>(8);
constexpr QW_Type QW_USER_STANZA = static_cast<QW_Type>(9);
constexpr QW_Type QW_CLASS_USER_STANZA = static_cast<QW_Type>(143);

// "class", "adapter" ... "user" for the types above ("user" also for the
// class user substanza); null for another code.
const char* stanza_type_name(QW_Type type);
// The code of a type name (case-blind; the substanza is written "user");
// -1 for an unknown name.
int32_t stanza_type_code(const char* name);

// ---- the values of each stanza type ----

struct ClassValues {
    int32_t priority = 0;
    int32_t max_jobs = -1;
    int32_t max_top_dogs = 1;
    int32_t max_total_tasks = -1;
    bool master_node_requirement = false;
    bool fast_path = false;
    int64_t wall_clock_hard = -1;
    int64_t wall_clock_soft = -1;
    Vector<string> admin;
    Vector<string> include_users;
    Vector<string> exclude_users;
    Vector<string> include_groups;
    Vector<string> exclude_groups;
    string comment;
    string ckpt_dir;
    // The consumable resources each task (resources) and each node
    // (node_resources) of the class's steps is meant to ask for; the names
    // and, at the same positions, their amounts.
    Vector<string> resource_names;
    std::vector<int64_t> resource_amounts;
    Vector<string> node_resource_names;
    std::vector<int64_t> node_resource_amounts;
    // The class's limits, hard and soft; -1 no limit.  Times in seconds,
    // sizes in bytes, the others counts.
    int64_t ckpt_time_hard = -1, ckpt_time_soft = -1;
    int64_t job_cpu_hard = -1, job_cpu_soft = -1;
    int64_t cpu_hard = -1, cpu_soft = -1;
    int64_t data_hard = -1, data_soft = -1;
    int64_t as_hard = -1, as_soft = -1;
    int64_t nproc_hard = -1, nproc_soft = -1;
    int64_t memlock_hard = -1, memlock_soft = -1;
    int64_t locks_hard = -1, locks_soft = -1;
    int64_t nofile_hard = -1, nofile_soft = -1;
    int64_t core_hard = -1, core_soft = -1;
    int64_t file_hard = -1, file_soft = -1;
    int64_t stack_hard = -1, stack_soft = -1;
    int64_t rss_hard = -1, rss_soft = -1;
};

// The limits of one user within a class.
struct ClassUserValues {
    int32_t max_steps_queued = -1;
    int32_t max_steps_idle = -1;
    int32_t max_steps_running = -1;
    int32_t max_total_tasks = -1;
};

// Users and groups have the same limits.
struct UserGroupValues {
    int32_t priority = 0;
    int32_t max_steps_running = -1;
    int32_t max_steps_queued = -1;
    int32_t max_steps_idle = -1;
    int32_t max_total_tasks = -1;
    int32_t max_reservations = -1;
    int32_t max_reservation_duration = -1;
    int32_t fair_shares = 0;
};

struct UserValues : UserGroupValues {
    string default_group;
    Vector<string> default_class;
};

struct GroupValues : UserGroupValues {
    Vector<string> admin;
    Vector<string> include_users;
    Vector<string> exclude_users;
};

struct MachineValues {
    int32_t max_jobs_scheduled = -1;
    bool master_node_exclusive = false;
    // Set by the administrator once the machine's scheduling daemon has
    // failed: its job steps may be purged.
    bool schedd_fenced = false;
    // Which daemons the machine's master daemon starts.
    bool schedd_runs_here = true;
    bool startd_runs_here = true;
    // A machine users only submit from: it runs neither daemon.
    bool submit_only = false;
    int32_t max_starters = -1;
    int32_t prestarted_starters = 1;
    Vector<string> run_class_names;  // "class": the run classes ...
    Vector<int> run_class_counts;    // ... and the starters of each
    string machine_mode;
    double speed = 1.0;
    Vector<string> alias;
    Vector<string> adapter_stanzas;
    Vector<string> feature;
    Vector<int> pool_list;
    // "resources": the machine's consumable resources and their amounts
    // (KW_RESOURCE_ALL: ConsumableCpus of all the machine's processors).
    Vector<string> resource_names;
    std::vector<int64_t> resource_amounts;
};

struct AdapterValues {
    string adapter_name;
    string network_type;
    string interface_address;
    string interface_netmask;
    string interface_name;
    string multilink_address;
    Vector<string> multilink_list;
    int32_t logical_id = -1;
    string adapter_type;
    string swx_type;
    string device_driver_name;
    int64_t network_id = 0;
    int32_t port_number = -1;
};

struct NoValues {};

// ---- the records ----

// The base of every stanza record.
class Stanza : public QwConfig {
public:
    explicit Stanza(QW_Type type) : type_(type) {}
    ~Stanza() override;

    QW_Type sub_type() const override { return type_; }
    // The stanza's keywords.
    virtual const KwTable& fields() const = 0;
    // The record's block of values, as the table's rows store into it.
    virtual void* field_block() = 0;
    // Copies the values (not the name, the generation or the substanzas) of
    // a record of the same type.
    virtual void copy_values_from(Stanza& other) = 0;

    // Puts every value at the table's default.
    void init_default() override { kw_apply_defaults(fields(), field_block()); }
    int default_is_initialized() override { return 1; }

    // The line of the administration file the stanza was read from; 0 for a
    // stanza the reader made.
    int line() const { return line_; }
    void set_line(int line) { line_ = line; }

private:
    QW_Type type_;
    int line_ = 0;
};

template <class V, int Code>
class StanzaOf : public Stanza, public V {
public:
    StanzaOf() : Stanza(static_cast<QW_Type>(Code)) {}
    void* field_block() override { return static_cast<V*>(this); }
    void copy_values_from(Stanza& other) override {
        static_cast<V&>(*this) = static_cast<V&>(static_cast<StanzaOf&>(other));
    }
};

class ClassUserStanza : public StanzaOf<ClassUserValues, 143> {
public:
    const char* type_name() const override { return "ClassUserStanza"; }
    const KwTable& fields() const override;
};

// The user substanzas of a class stanza, by name.
class SubstanzaList;

class ClassStanza : public StanzaOf<ClassValues, 2> {
public:
    ClassStanza();
    ~ClassStanza() override;
    const char* type_name() const override { return "ClassStanza"; }
    const KwTable& fields() const override;
    // For QW_CLASS_USER_STANZA: the class's SubstanzaList; null otherwise.
    void* select_substanza_list(QW_Type type) override;
    // Releases every substanza.
    void clearSubstanzas() override;

    SubstanzaList& substanzas() { return *subs_; }
    // The names of the class's user substanzas, in name order.
    std::vector<std::string> substanza_names() const;

private:
    SubstanzaList* subs_;
};

class UserStanza : public StanzaOf<UserValues, 9> {
public:
    const char* type_name() const override { return "UserStanza"; }
    const KwTable& fields() const override;
};

class GroupStanza : public StanzaOf<GroupValues, 5> {
public:
    const char* type_name() const override { return "GroupStanza"; }
    const KwTable& fields() const override;
};

class MachineStanza : public StanzaOf<MachineValues, 6> {
public:
    const char* type_name() const override { return "MachineStanza"; }
    const KwTable& fields() const override;
};

class AdapterStanza : public StanzaOf<AdapterValues, 3> {
public:
    const char* type_name() const override { return "AdapterStanza"; }
    const KwTable& fields() const override;
};

// Features and pools are names only: stanzas of the file, and the names that
// machines register (QwConfig::add_stanza).
class FeatureStanza : public StanzaOf<NoValues, 4> {
public:
    const char* type_name() const override { return "FeatureStanza"; }
    const KwTable& fields() const override;
};

class PoolStanza : public StanzaOf<NoValues, 8> {
public:
    const char* type_name() const override { return "PoolStanza"; }
    const KwTable& fields() const override;
};

// ---- what the reader hands to the set ----

// A "keyword = value" line of a stanza, kept as the file wrote it.
struct UnconvertedValue {
    int line = 0;
    std::string keyword;
    std::string value;
};

// One stanza as the reader parsed it: its converted values in file order.
// A stanza whose values are converted only when first looked up keeps them
// unconverted instead (see StanzaSet::install).
struct ParsedStanza {
    QW_Type type = QW_CLASS_STANZA;
    std::string name;
    int line = 0;
    std::vector<std::pair<const KwRow*, KwValue>> values;
    std::vector<UnconvertedValue> unconverted;
    std::vector<ParsedStanza> substanzas;  // class stanzas only
};

// Converts one "keyword = value" line of the administration file at path
// into target's values.  An unknown keyword or a value that does not
// convert is logged (D_ALWAYS) with the file and the line and skipped.
void convert_stanza_value(const std::string& path, int line, ParsedStanza& target, const std::string& keyword,
                          const std::string& value);

class StanzaSet {
public:
    // The table of a type's stanza keywords; null for an unknown code.
    static const KwTable* fields_of(QW_Type type);
    // Installs the stanzas of a newly read administration file as records
    // of the given generation (see the top of this file).  Runs under the
    // set's lock; the caller holds the process's "Configuration" lock
    // exclusively when other threads may read records.
    static void install(const std::vector<ParsedStanza>& stanzas, int32_t generation);
    // As install, but the machine stanzas hold their values unconverted
    // (the administration file at path wrote them): the machine, feature
    // and pool records (the machines name features and pools) are made at
    // the first look-up of a machine, feature or pool stanza, and the messages
    // about the machines' values are logged then.  For a program that may
    // never ask for a machine.  A later install drops what was left.
    static void install_machines_later(std::vector<ParsedStanza> stanzas, int32_t generation,
                                       const std::string& path);
    // Drops every record from the set (their holders keep theirs).
    static void clear();
    // The names of a type's records in the set, in name order.
    static std::vector<std::string> names(QW_Type type);
};

// A stanza set of its own, apart from the process's one that the look-ups of
// QwConfig answer from: the stanzas of a configuration read for one user of
// it alone (config/Configuration.h).  It is filled once and not read again;
// its records live as long as the table, or as their holders keep them.
class StanzaTable {
public:
    StanzaTable();
    ~StanzaTable();
    StanzaTable(const StanzaTable&) = delete;
    StanzaTable& operator=(const StanzaTable&) = delete;

    // As StanzaSet::install, into this table.
    void install(const std::vector<ParsedStanza>& stanzas, int32_t generation);
    // As QwConfig::find_stanza, in this table: the record with a reference
    // for the caller, or null.
    QwConfig* find(const string& name, QW_Type type);

private:
    struct Impl;
    Impl* impl_;
};
