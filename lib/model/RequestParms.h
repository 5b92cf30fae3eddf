// Request records of the administration and query requests, on the common
// base CmdParms (model/CmdParms.h):
//
//   CtlParms    a control request: a list of names (the job classes of a
//               class drain or resume, the event name of an accounting
//               event);
//   QueryParms  a query: the query flags, ten lists of names, a list of
//               attribute numbers, a count and four selectors;
//   QwCancelParms  a remove request: users, hosts, steps and jobs, and a
//               reason text;
//   QwHoldParms a hold or release request: the hold kind and the same four
//               lists;
//   CkptParms   the base of the checkpoint parameter records;
//   QwModifyParms  a change to one queued step: the kind, the value and
//               the step.
//
// Each travels as one record by the specification numbers of its field
// table (record/spec/RequestSpecs.h), the base's fields first.
#pragma once

#include <cstdint>

#include "model/CmdParms.h"

constexpr QW_Type QW_CKPT_PARMS = static_cast<QW_Type>(83);
constexpr QW_Type QW_CTL_PARMS = static_cast<QW_Type>(84);
constexpr QW_Type QW_QUERY_PARMS = static_cast<QW_Type>(85);
constexpr QW_Type QW_CANCEL_PARMS = static_cast<QW_Type>(87);
constexpr QW_Type QW_HOLD_PARMS = static_cast<QW_Type>(88);
constexpr QW_Type QW_MODIFY_PARMS = static_cast<QW_Type>(89);
constexpr QW_Type QW_MAKE_RESERVATION_PARMS = static_cast<QW_Type>(94);
constexpr QW_Type QW_REMOVE_RESERVATION_PARMS = static_cast<QW_Type>(95);
constexpr QW_Type QW_BIND_PARMS = static_cast<QW_Type>(96);
constexpr QW_Type QW_MOVE_JOB_PARMS = static_cast<QW_Type>(97);
constexpr QW_Type QW_CHANGE_RESERVATION_PARMS = static_cast<QW_Type>(98);

// The control requests, as CtlParms::cmdType holds them.
enum CtlType : int32_t {
    CTL_START = 0,
    CTL_STOP = 1,
    CTL_RECYCLE = 2,
    CTL_RECONFIG = 3,
    CTL_DUMPLOGS = 4,
    CTL_FLUSH = 5,
    CTL_SUSPEND = 6,
    CTL_DRAIN_STARTD_CLASSES = 7,  // strList: the classes, or "allclasses"
    CTL_DRAIN = 8,                 // the scheduling and the node daemon
    CTL_DRAIN_SCHEDD = 9,          // sent to the scheduling daemon itself
    CTL_DRAIN_STARTD = 10,
    CTL_RESUME = 11,
    CTL_RESUME_SCHEDD = 12,
    CTL_RESUME_STARTD = 13,
    CTL_RESUME_STARTD_CLASSES = 14,  // strList as for 7
    CTL_PURGE = 15,                  // strList: the machines
    CTL_VERSION = 16,
    CTL_PURGESCHEDD = 17,
    CTL_START_DRAINED = 18,
    CTL_CAPTURE = 19,  // strList: the event name
};

class CtlParms : public FieldRecord<CtlParms, CmdParms> {
public:
    explicit CtlParms(CmdType type = 0);

    // Reads the control keyword argv[index] and its operand words: sets
    // cmdType and strList.  0 parsed; -1 purge without a machine list; -2
    // not a keyword (or operands it does not take); -3 capture without an
    // event name.
    int setCtlParms(int argc, char** argv, int index);
    // The keyword of a type ("drain", "start" ...).
    static const char* keyword_of(int32_t type);

    QW_Type sub_type() const override { return QW_CTL_PARMS; }
    const char* type_name() const override { return "CtlParms"; }
    static const FieldTable<CtlParms>& fields();
    int encode(QwStream& stream) override;

    Vector<string> strList;
};

class QueryParms : public FieldRecord<QueryParms, CmdParms> {
public:
    // Query flags.
    enum QueryFlags : int32_t {
        QUERY_ALL = 0x1,
        QUERY_STEPID = 0x4,
        QUERY_USER = 0x8,
        QUERY_GROUP = 0x10,
        QUERY_CLASS = 0x20,
        QUERY_HOST = 0x40,
        QUERY_PERF = 0x80,
        QUERY_RESERVATION_ID = 0x800,
        QUERY_PROCID = 0x400,
        QUERY_VX_BASE_PARTITION = 0x4000,
        QUERY_TOP_DOG = 0x10000,
    };

    // Every list empty, flags and count 0, the selectors -1.
    explicit QueryParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_QUERY_PARMS; }
    const char* type_name() const override { return "QueryParms"; }
    static const FieldTable<QueryParms>& fields();
    int encode(QwStream& stream) override;

    int32_t flags;
    Vector<string> userList;
    Vector<string> hostList;
    Vector<string> groupList;
    Vector<string> classList;
    Vector<string> stepList;
    Vector<string> jobList;
    // Process ids as decimal texts.
    Vector<string> procList;
    Vector<string> reservationList;
    Vector<string> partitionList;
    Vector<string> basePartitionList;
    // The attribute numbers the requester wants; empty: all.
    Vector<int> fieldList;
    int32_t count;
    int32_t selector1;
    int32_t selector2;
    int32_t selector3;
    int32_t selector4;
};

// Remove the steps named by the lists (null lists stand for empty ones).
class QwCancelParms : public FieldRecord<QwCancelParms, CmdParms> {
public:
    explicit QwCancelParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_CANCEL_PARMS; }
    const char* type_name() const override { return "QwCancelParms"; }
    static const FieldTable<QwCancelParms>& fields();
    int encode(QwStream& stream) override;

    // Copies the four null-terminated lists; answers 0 when the request
    // names at least one user, host, step or job, else -1.
    int setQwCancelParms(char** users, char** hosts, char** steps, char** jobs);

    Vector<string> userList;
    Vector<string> hostList;
    Vector<string> stepList;
    Vector<string> jobList;
    string message;
};

// Hold kinds of QwHoldParms.
enum QwHoldType : int32_t { QW_HOLD_USER = 0, QW_HOLD_SYSTEM = 1, QW_HOLD_RELEASE = 2, QW_HOLD_RELEASE_RECEIVED = 3 };

class QwHoldParms : public FieldRecord<QwHoldParms, CmdParms> {
public:
    explicit QwHoldParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_HOLD_PARMS; }
    const char* type_name() const override { return "QwHoldParms"; }
    static const FieldTable<QwHoldParms>& fields();
    int encode(QwStream& stream) override;

    // As QwCancelParms::setQwCancelParms, with the hold kind first.
    int setQwHoldParms(int32_t type, char** users, char** hosts, char** steps, char** jobs);

    int32_t holdType;
    Vector<string> userList;
    Vector<string> hostList;
    Vector<string> stepList;
    Vector<string> jobList;
};

// The base of the checkpoint parameter records; its own fields are its
// subclasses'.
class CkptParms : public FieldRecord<CkptParms, CmdParms> {
public:
    explicit CkptParms(CmdType type = 0) { cmdType = type; }

    QW_Type sub_type() const override { return QW_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }
    static const FieldTable<CkptParms>& fields();
};

// The kinds of change a modify request makes to one step.
enum QwModifyKind : int32_t {
    QW_MODIFY_CONSUMABLE_CPUS = 1,
    QW_MODIFY_CONSUMABLE_MEMORY = 2,
    QW_MODIFY_WCLIMIT_ADD_MIN = 3,
    QW_MODIFY_JOB_CLASS = 4,
    QW_MODIFY_ACCOUNT_NO = 5,
    QW_MODIFY_PREEMPTABLE = 6,
    QW_MODIFY_SYSPRIO = 7,
    QW_MODIFY_VX_SIZE = 8,
    QW_MODIFY_VX_SHAPE = 9,
    QW_MODIFY_VX_CONNECTION = 10,
    QW_MODIFY_VX_PARTITION = 11,
    QW_MODIFY_VX_ROTATE = 12,
    QW_MODIFY_VX_REQUIREMENTS = 13,
    QW_MODIFY_RESOURCES = 14,
    QW_MODIFY_NODE_RESOURCES = 15,
};
// The keyword a kind is shown by ("CONSUMABLE_CPUS" ...); "UNKNOWN" for
// another number.  The flag bits above the kind are ignored.
const char* modify_kind_keyword(int32_t kind);
// The kinds whose value is a text (the others carry a number).
bool modify_kind_has_text(int32_t kind);
// The flag bits the central manager adds to a forwarded wall-clock
// extension: the external scheduler, hard and soft limits extended.
constexpr int32_t QW_MODIFY_KIND_MASK = 0xfff;
constexpr int32_t QW_MODIFY_EXTERNAL_SCHEDULER = 0x1000;
constexpr int32_t QW_MODIFY_HARD_EXTENDED = 0x10000;
constexpr int32_t QW_MODIFY_SOFT_EXTENDED = 0x100000;

// One change to one step: entry 0 of kinds is the kind, entry 0 of
// numbers (the number kinds) or of texts (the text kinds) its value, entry
// 0 of steps the step's identifier.
class QwModifyParms : public FieldRecord<QwModifyParms, CmdParms> {
public:
    explicit QwModifyParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_MODIFY_PARMS; }
    const char* type_name() const override { return "QwModifyParms"; }
    static const FieldTable<QwModifyParms>& fields();
    int encode(QwStream& stream) override;

    // Fills the record for one change: 0, or -1 for a kind outside 1..15
    // or no step.
    int setQwModifyParms(int32_t kind, long long number, const char* text, const char* step);

    // Entry 0 of each, or 0 / the empty text when the request had none.
    int32_t kind() const { return kinds.size() > 0 ? kinds[0] : 0; }
    long long number() const { return numbers.size() > 0 ? numbers[0] : 0; }
    string text() const { return texts.size() > 0 ? texts[0] : string(); }
    string step() const { return steps.size() > 0 ? steps[0] : string(); }

    Vector<int> kinds;
    Vector<long long> numbers;
    Vector<string> texts;
    Vector<string> steps;
};

// How a reservation's machines are asked for.
enum QwReservationDataType : int32_t {
    RESERVATION_BY_NODE = 4,
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_BY_JOBSTEP = 9,
    RESERVATION_BY_VX_CNODE = 21,
};

// Make one advance reservation: its window (start, seconds since the epoch;
// duration in seconds), its machines (a count or host names), its modes and
// the users and groups that may use it.  The owner is the requester the
// connection proves, never a name the record carries.
class QwMakeReservationParms : public FieldRecord<QwMakeReservationParms, CmdParms> {
public:
    explicit QwMakeReservationParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_MAKE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwMakeReservationParms"; }
    static const FieldTable<QwMakeReservationParms>& fields();
    int encode(QwStream& stream) override;

    int32_t start_time;
    int32_t duration;
    int32_t data_type;
    int32_t number_of_nodes;
    Vector<string> node_list;
    int32_t mode;
    Vector<string> user_list;
    Vector<string> group_list;
    string qw_group;
    string schedd_host;
    string submit_host;
    int32_t reservation_number;
    // RESERVATION_BY_JOBSTEP: the step whose machines are reserved;
    // RESERVATION_BY_VX_CNODE: the number of torus compute nodes.
    string job_step;
    int32_t number_of_vx_cnodes;
};

// The kinds of a reservation change (one numbering with the make request's
// data types for the machine changes).
enum QwReservationChangeKind : int32_t {
    RESERVATION_START_TIME = 0,
    RESERVATION_ADD_START_TIME = 1,
    RESERVATION_DURATION = 2,
    RESERVATION_ADD_DURATION = 3,
    RESERVATION_ADD_NUM_NODE = 5,
    RESERVATION_ADD_HOSTS = 7,
    RESERVATION_DEL_HOSTS = 8,
    RESERVATION_BY_JCF = 10,
    RESERVATION_USERLIST = 11,
    RESERVATION_ADD_USERS = 12,
    RESERVATION_DEL_USERS = 13,
    RESERVATION_GROUPLIST = 14,
    RESERVATION_ADD_GROUPS = 15,
    RESERVATION_DEL_GROUPS = 16,
    RESERVATION_MODE_SHARED = 17,
    RESERVATION_MODE_REMOVE_ON_IDLE = 18,
    RESERVATION_OWNER = 19,
    RESERVATION_GROUP = 20,
    RESERVATION_BY_HOSTFILE = 22,
};

// Change one advance reservation.  Each kind is -1 when that side is not
// changed; times and durations are seconds (a relative kind carries a
// signed offset), the modes 0 off and 1 on.
class QwChangeReservationParms : public FieldRecord<QwChangeReservationParms, CmdParms> {
public:
    explicit QwChangeReservationParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_CHANGE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwChangeReservationParms"; }
    static const FieldTable<QwChangeReservationParms>& fields();
    int encode(QwStream& stream) override;

    string reservation_id;
    Vector<string> node_list;
    Vector<string> user_list;
    Vector<string> group_list;
    int32_t start_time;
    int32_t duration;
    int32_t number_of_nodes;
    int32_t number_of_vx_cnodes;
    string job_step;
    string new_group;
    string new_owner;
    int32_t start_time_kind;
    int32_t duration_kind;
    int32_t machine_kind;
    int32_t shared_mode;
    int32_t remove_on_idle_mode;
    int32_t user_list_kind;
    int32_t group_list_kind;
    int32_t group_change;
    int32_t owner_change;
};

// Remove reservations: by identifier ("all": every one the requester may
// remove), else by the owners, reserved hosts and owning groups listed.
class QwRemoveReservationParms : public FieldRecord<QwRemoveReservationParms, CmdParms> {
public:
    explicit QwRemoveReservationParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_REMOVE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QwRemoveReservationParms"; }
    static const FieldTable<QwRemoveReservationParms>& fields();
    int encode(QwStream& stream) override;

    Vector<string> reservationList;
    Vector<string> userList;
    Vector<string> hostList;
    Vector<string> groupList;
    // Ids of torus base partitions: the reservations holding one of them.
    Vector<string> basePartitionList;
};

// Bind the listed jobs' and steps' steps to a reservation, or (unbind set)
// take them off the reservation each is bound to or asked for.
class QwBindParms : public FieldRecord<QwBindParms, CmdParms> {
public:
    explicit QwBindParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_BIND_PARMS; }
    const char* type_name() const override { return "QwBindParms"; }
    static const FieldTable<QwBindParms>& fields();
    int encode(QwStream& stream) override;

    Vector<string> jobList;
    Vector<string> stepList;
    string reservationId;
    int32_t unbind;
};

// Move one job that has not started to another cluster of the
// multicluster.  The requester is who the connection proves.
class QwMoveJobParms : public FieldRecord<QwMoveJobParms, CmdParms> {
public:
    explicit QwMoveJobParms(CmdType type = 0) { cmdType = type; }

    QW_Type sub_type() const override { return QW_MOVE_JOB_PARMS; }
    const char* type_name() const override { return "QwMoveJobParms"; }
    static const FieldTable<QwMoveJobParms>& fields();
    int encode(QwStream& stream) override;

    string jobId;
    string clusterName;
};
