// The step variables: one job step's settings as its job command file gave
// them (account, class, group, files, checkpointing, hold, notification,
// priority, blocking, resource limits, the torus-partition request and a few
// flags), with the records nested in it.
//
// Every field is a plain data member that readers use directly; StepVars()
// gives each its default (see the member comments).  Every record here
// travels by the specification numbers of its field table
// (record/spec/StepSpecs.h); nested records travel as records in place.
#pragma once

#include <cstdint>

#include "record/Context.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "stream/Vector.h"
#include "util/QwString.h"

// Type codes of the records of this family.
constexpr QW_Type QW_STEP_VARS = static_cast<QW_Type>(56);
constexpr QW_Type QW_LIMIT = static_cast<QW_Type>(57);
constexpr QW_Type QW_PROCESS_LIMIT = static_cast<QW_Type>(58);
constexpr QW_Type QW_ENV_REF = static_cast<QW_Type>(59);
constexpr QW_Type QW_SIZE_3D = static_cast<QW_Type>(60);
constexpr QW_Type QW_USER_SPECIFIED_STEP_DATA = static_cast<QW_Type>(61);

// Limit codes of QwLimit::type, with the unit of hard and soft.
enum QwLimitCode : int32_t {
    QW_LIMIT_CPU = 0,            // cpu_limit, seconds
    QW_LIMIT_FILE = 1,           // file_limit, bytes
    QW_LIMIT_DATA = 2,           // data_limit, bytes
    QW_LIMIT_STACK = 3,          // stack_limit, bytes
    QW_LIMIT_CORE = 4,           // core_limit, bytes
    QW_LIMIT_RSS = 5,            // rss_limit, bytes
    QW_LIMIT_AS = 6,             // as_limit, bytes
    QW_LIMIT_NPROC = 10,         // nproc_limit, count
    QW_LIMIT_MEMLOCK = 11,       // memlock_limit, bytes
    QW_LIMIT_LOCKS = 12,         // locks_limit, count
    QW_LIMIT_NOFILE = 13,        // nofile_limit, count
    QW_LIMIT_JOB_CPU = 17,       // job_cpu_limit (whole step), seconds
    QW_LIMIT_WALL_CLOCK = 18,    // wall_clock_limit, seconds
    QW_LIMIT_CKPT_TIME = 19,     // ckpt_time_limit, seconds
};

// A limit value that was not specified.
constexpr int64_t QW_LIMIT_NOT_SPECIFIED = -1;
// Wall-clock values at or above this count as unlimited.
constexpr int64_t QW_WALL_CLOCK_UNLIMITED = 2147483647;

// A resource limit: its code, a hard and a soft value (-1: not specified)
// and two labels that follow from the code.  The labels do not travel: a
// receiver reads them from the code it receives.
class QwLimit : public FieldRecord<QwLimit> {
public:
    explicit QwLimit(int32_t code = 0);

    QW_Type sub_type() const override { return QW_LIMIT; }
    const char* type_name() const override { return "QwLimit"; }
    static const FieldTable<QwLimit>& fields();

    // label1: the job command-file keyword of the code ("cpu_limit" ...),
    // label2: the unit of the values ("seconds", "bytes" or "count"); both
    // "unknown" for a code that names no limit.  Read from the table of
    // limit codes, so that a limit (22 in every step) holds no copy of them.
    const char* label1() const;
    const char* label2() const;

    int32_t type;
    int64_t hard;
    int64_t soft;
};

// A limit that the node enforces on the step's processes; two further
// integers travel with it uninterpreted.
class ProcessLimit : public FieldRecord<ProcessLimit, QwLimit> {
public:
    explicit ProcessLimit(int32_t code = 0) : FieldRecord<ProcessLimit, QwLimit>() {
        type = code;
    }

    QW_Type sub_type() const override { return QW_PROCESS_LIMIT; }
    const char* type_name() const override { return "ProcessLimit"; }
    static const FieldTable<ProcessLimit>& fields();
    // The limit's fields, then the two integers.
    int encode(QwStream& stream) override;

    int32_t extra1 = 0;
    int32_t extra2 = 0;
};

// The step's environment: an index and the environment entries, one text
// each.  envStrings is null until entries are given; the record owns the
// vector it points to (give it one made with new) and deletes it.  The
// entries travel as a string array, only when there are any to send.
class EnvRef : public FieldRecord<EnvRef> {
public:
    EnvRef() = default;
    ~EnvRef() override;

    QW_Type sub_type() const override { return QW_ENV_REF; }
    const char* type_name() const override { return "EnvRef"; }
    static const FieldTable<EnvRef>& fields();

    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;
    using FieldRecord<EnvRef>::fetch;
    int do_insert(QW_Specification spec, Element* value) override;
    int insert(QW_Specification spec, Element* value) override;

    int32_t refIndex = -1;
    Vector<string>* envStrings = nullptr;

private:
    int store_strings(Element* value);
};

// A torus shape, printed "%dx%dx%d".
class Size3D : public FieldRecord<Size3D> {
public:
    QW_Type sub_type() const override { return QW_SIZE_3D; }
    const char* type_name() const override { return "Size3D"; }
    static const FieldTable<Size3D>& fields();
    // "XxYxZ".
    string& to_string(string& out) override;

    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
};

// Data that the user specified for the step.
class UserSpecifiedStepData : public FieldRecord<UserSpecifiedStepData> {
public:
    QW_Type sub_type() const override { return QW_USER_SPECIFIED_STEP_DATA; }
    const char* type_name() const override { return "UserSpecifiedStepData"; }
    static const FieldTable<UserSpecifiedStepData>& fields();

    int32_t value = 0;
};

// The most tasks of one step that one machine runs: the job command file,
// the central manager and the starter each refuse a step that would put more
// on a machine.
constexpr int32_t QW_MOST_TASKS_ON_A_MACHINE = 4096;

class StepVars : public FieldRecord<StepVars> {
public:
    // Checkpointing kinds (checkpoint).
    enum : int32_t { USER_INITIATED = 0, SYSTEM_INITIATED = 1, CHECKPOINT_NO = 2, CHECKPOINT_YES = 3,
                     CHECKPOINT_REF = 4, CHECKPOINT_INTERVAL = 5 };
    // Where ckptExecuteDir came from (ckptExecDirSrc); any other value is
    // NOT_SET.
    enum : int32_t { NOT_SET = 0, FROM_CONFIG = 1, FROM_JOB = 2 };
    // Hold kinds (hold).
    enum : int32_t { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
    // Notification kinds (notification).
    enum : int32_t { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3,
                     NOTIFY_COMPLETE = 4, NOTIFY_REF = 5 };
    // Torus wiring requests (vxConnection).
    enum vx_connection_t : int32_t { MESH = 0, TORUS = 1, PREFER_TORUS = 3 };

    // Bits of flags.
    static constexpr int32_t restart = 0x1;
    static constexpr int32_t restart_from_ckpt = 0x2;
    static constexpr int32_t restart_on_same_nodes = 0x4;
    static constexpr int32_t vx_rotate = 0x10;
    static constexpr int32_t coschedule = 0x20;
    static constexpr int32_t mpichJob = 0x40;
    static constexpr int32_t ckptgridJob = 0x100;
    // env_copy = master: only the tasks on the step's first machine (its
    // master's) are given the job's environment.
    static constexpr int32_t envCopyMaster = 0x200;

    StepVars();

    QW_Type sub_type() const override { return QW_STEP_VARS; }
    const char* type_name() const override { return "StepVars"; }
    static const FieldTable<StepVars>& fields();

    // Scalars first and texts together, so that the record has no padding
    // (the first word takes the place the record's count leaves free).
    int32_t checkpoint;              // CHECKPOINT_NO
    string account;                  // account_no
    string ckptDir;                  // ckpt_dir
    string ckptExecuteDir;           // ckpt_execute_dir
    string ckptFile;                 // ckpt_file
    string jobClass;                 // class
    string comment;
    string errorFile;                // error
    string initialDir;               // initialdir
    string extraText1;               // carried uninterpreted
    string extraText2;               // carried uninterpreted
    string shell;
    string group;
    string inputFile;                // input
    string notifyUser;               // notify_user
    string outputFile;               // output
    string extraText3;               // carried uninterpreted
    string vxPartition;              // vx_partition
    string vxRequirements;           // vx_requirements
    int64_t imageSize;               // image_size, kilobytes
    int64_t disk;                    // disk space requested
    int32_t ckptExecDirSrc;          // NOT_SET
    int32_t largePage;               // large_page
    int32_t hold;                    // NO_HOLD
    int32_t notification;            // NOTIFY_NEVER
    int32_t startdate;               // seconds since the epoch; 0 none
    int32_t userPriority;            // user_priority, 50
    int32_t machine_order;           // 0 MACHPRIO
    int32_t blocking;                // the factor; read only when blockingKind says so
    int32_t blockingKind;            // 0 UNSPECIFIED, 1 UNLIMITED, else a factor
    int32_t taskCount;               // total_tasks; 0 none
    int32_t extraNumber;             // carried uninterpreted
    int32_t flags;                   // vx_rotate
    int32_t vxSize;                  // vx_size, compute nodes
    int32_t vxConnection;            // MESH
    int32_t vxNodeMode;              // vx_node_mode
    int32_t smt;                     // 2 as_is
    EnvRef envRef;                   // environment
    Size3D vxShape;                  // vx_shape
    ProcessLimit coreLimit;
    ProcessLimit cpuLimit;
    ProcessLimit dataLimit;
    ProcessLimit asLimit;
    ProcessLimit nprocLimit;
    ProcessLimit memlockLimit;
    ProcessLimit locksLimit;
    ProcessLimit nofileLimit;
    ProcessLimit fileLimit;
    ProcessLimit rssLimit;
    ProcessLimit stackLimit;
    QwLimit ckptTimeLimit;
    QwLimit stepCpuLimit;            // job_cpu_limit
    QwLimit wallClockLimit;          // the current wall-clock limit
    QwLimit originalWallClockLimit;  // the wall-clock limit as first given
    ProcessLimit altCoreLimit;
    ProcessLimit altCpuLimit;
    ProcessLimit altDataLimit;
    ProcessLimit altFileLimit;
    ProcessLimit altRssLimit;
    ProcessLimit altStackLimit;
    QwLimit altWallClockLimit;
    UserSpecifiedStepData userSpecifiedData;
};
