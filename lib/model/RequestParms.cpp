/*
 * Builds, fills and writes the parameter records that carry administration and query requests. A
 * record class pairs its members with specification numbers in a table that fields() builds once,
 * and its encode writes the base's part before that table. Factories registered during static
 * initialization let Context create a record from its type number. The set methods turn command
 * words or null-terminated lists into record contents and answer 0 for success and a negative code
 * for failure, whereas encode answers nonzero for success, so the two kinds of result must not be
 * tested alike.
 */
#include "model/RequestParms.h"

#include <string>

#include "stream/NetStream.h"
#include "stream/Words.h"

namespace {

// These functions exist because a constructor's address cannot be taken, while register_factory
// wants a function pointer. The 0 is only a starting value: in a CtlParms it equals CTL_START, so
// the type of a fresh record says nothing until it has been filled. Nothing here keeps the new
// object, so it belongs to whoever called the factory.
Context* make_ctl_parms() { return new CtlParms(0); }
Context* make_query_parms() { return new QueryParms(0); }
Context* make_ckpt_parms() { return new CkptParms(0); }
Context* make_cancel_parms() { return new QwCancelParms(0); }
Context* make_modify_parms() { return new QwModifyParms(0); }
Context* make_hold_parms() { return new QwHoldParms(0); }
Context* make_make_reservation_parms() { return new QwMakeReservationParms(0); }
Context* make_remove_reservation_parms() { return new QwRemoveReservationParms(0); }
Context* make_bind_parms() { return new QwBindParms(0); }
Context* make_move_job_parms() { return new QwMoveJobParms(0); }
Context* make_change_reservation_parms() { return new QwChangeReservationParms(0); }

// The registrations are a side effect of initializing this constant, whose value nothing reads.
// The chain runs from left to right and stops at the first call that answers zero, leaving the
// later types unregistered. A new record class needs both a factory function above and a link in
// this chain.
[[maybe_unused]] const int request_parms_registered = Context::register_factory(QW_CTL_PARMS, &make_ctl_parms) &&
                                                      Context::register_factory(QW_QUERY_PARMS, &make_query_parms) &&
                                                      Context::register_factory(QW_CKPT_PARMS, &make_ckpt_parms) &&
                                                      Context::register_factory(QW_CANCEL_PARMS, &make_cancel_parms) &&
                                                      Context::register_factory(QW_HOLD_PARMS, &make_hold_parms) &&
                                                      Context::register_factory(QW_MODIFY_PARMS, &make_modify_parms) &&
                                                      Context::register_factory(QW_MAKE_RESERVATION_PARMS,
                                                                                &make_make_reservation_parms) &&
                                                      Context::register_factory(QW_REMOVE_RESERVATION_PARMS,
                                                                                &make_remove_reservation_parms) &&
                                                      Context::register_factory(QW_BIND_PARMS, &make_bind_parms) &&
                                                      Context::register_factory(QW_MOVE_JOB_PARMS, &make_move_job_parms) &&
                                                      Context::register_factory(QW_CHANGE_RESERVATION_PARMS,
                                                                                &make_change_reservation_parms);

}  // namespace

// ---- CtlParms ----

CtlParms::CtlParms(CmdType type) : strList(0, 5) { cmdType = type; }

// Pairs each specification number with a pointer to the member it stands for. A member added to
// the class is not written by encode until it has an entry here. The table is a function-local
// static, so it is built on the first call, once even with several threads, and the returned
// reference stays valid.
const FieldTable<CtlParms>& CtlParms::fields() {
    static const FieldTable<CtlParms> table{
        field(QW_CtlParmsStringList, &CtlParms::strList),
    };
    return table;
}

// The qualified call runs the base's encode directly, without virtual dispatch, and puts the
// common fields ahead of this class's own. If the base fails, the table is not written and the
// answer is 0. The && also reduces the result to 0 or 1, so no count or detailed code comes
// through.
int CtlParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// On any failure cmdType keeps its earlier value but strList is left empty, so a rejected record
// is not the one that was passed in. For the words "drain startd a b" with index at "drain",
// operands is 3, cmdType becomes CTL_DRAIN_STARTD_CLASSES and strList holds "a" and "b".
int CtlParms::setCtlParms(int argc, char** argv, int index) {
    strList.clear();
    if (!argv || index < 0 || index >= argc || !argv[index]) return -2;
    // A std::string makes the comparisons below compare text rather than pointers; they are exact
    // and case-sensitive.
    const std::string word = argv[index];
    const int operands = argc - index - 1;
    // Operand 0 is the word after the keyword. A null entry reads as an empty word, because
    // constructing a std::string from null is undefined. Callers keep i below operands.
    auto operand = [&](int i) { return std::string(argv[index + 1 + i] ? argv[index + 1 + i] : ""); };
    auto take_rest = [&](int from) {
        for (int i = from; i < operands; ++i) strList.insert(string(operand(i).c_str()));
    };
    struct Plain {
        const char* word;
        int32_t type;
    };
    // The keywords that stand alone. Any operand after one of them is refused, so "stop now"
    // answers -2 and does not fall through to the tests below.
    static const Plain plain[] = {{"stop", CTL_STOP},         {"recycle", CTL_RECYCLE}, {"reconfig", CTL_RECONFIG},
                                  {"dumplogs", CTL_DUMPLOGS}, {"flush", CTL_FLUSH},     {"suspend", CTL_SUSPEND},
                                  {"version", CTL_VERSION},   {"purgeschedd", CTL_PURGESCHEDD}};
    for (const Plain& p : plain) {
        if (word != p.word) continue;
        if (operands != 0) return -2;
        cmdType = p.type;
        return 0;
    }
    if (word == "start") {
        if (operands == 0) cmdType = CTL_START;
        else if (operands == 1 && operand(0) == "drained") cmdType = CTL_START_DRAINED;
        else return -2;
        return 0;
    }
    // The two words share one grammar and differ only in the types they select: no operand,
    // "schedd" alone, or "startd" with an optional list of classes.
    if (word == "drain" || word == "resume") {
        const bool drain = word == "drain";
        if (operands == 0) {
            cmdType = drain ? CTL_DRAIN : CTL_RESUME;
        } else if (operand(0) == "schedd" && operands == 1) {
            cmdType = drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD;
        } else if (operand(0) == "startd") {
            if (operands == 1) {
                cmdType = drain ? CTL_DRAIN_STARTD : CTL_RESUME_STARTD;
            } else {
                cmdType = drain ? CTL_DRAIN_STARTD_CLASSES : CTL_RESUME_STARTD_CLASSES;
                // Starts at 1 because operand 0 is the word "startd" itself, not a class.
                take_rest(1);
            }
        } else {
            return -2;
        }
        return 0;
    }
    if (word == "purge") {
        // A missing machine list has its own code, so a caller can tell it from an unknown
        // keyword.
        if (operands == 0) return -1;
        cmdType = CTL_PURGE;
        take_rest(0);
        return 0;
    }
    if (word == "capture") {
        // The empty case is tested first so that it gets -3; two or more event names fall under
        // the general -2.
        if (operands == 0) return -3;
        if (operands != 1) return -2;
        cmdType = CTL_CAPTURE;
        take_rest(0);
        return 0;
    }
    return -2;
}

// Several types share a keyword, so this is not a full inverse of setCtlParms: CTL_DRAIN_SCHEDD
// gives "drain" and CTL_START_DRAINED gives "start", with the operand lost. A type outside the
// list gives "unknown", never null, and the texts are literals that the caller must not free.
const char* CtlParms::keyword_of(int32_t type) {
    switch (type) {
        case CTL_START:
        case CTL_START_DRAINED: return "start";
        case CTL_STOP: return "stop";
        case CTL_RECYCLE: return "recycle";
        case CTL_RECONFIG: return "reconfig";
        case CTL_DUMPLOGS: return "dumplogs";
        case CTL_FLUSH: return "flush";
        case CTL_SUSPEND: return "suspend";
        case CTL_DRAIN:
        case CTL_DRAIN_SCHEDD:
        case CTL_DRAIN_STARTD:
        case CTL_DRAIN_STARTD_CLASSES: return "drain";
        case CTL_RESUME:
        case CTL_RESUME_SCHEDD:
        case CTL_RESUME_STARTD:
        case CTL_RESUME_STARTD_CLASSES: return "resume";
        case CTL_PURGE: return "purge";
        case CTL_VERSION: return "version";
        case CTL_PURGESCHEDD: return "purgeschedd";
        case CTL_CAPTURE: return "capture";
        default: return "unknown";
    }
}

// ---- QueryParms ----

QueryParms::QueryParms(CmdType type)
    : flags(0),
      userList(0, 5),
      hostList(0, 5),
      groupList(0, 5),
      classList(0, 5),
      stepList(0, 5),
      jobList(0, 5),
      procList(0, 5),
      reservationList(0, 5),
      partitionList(0, 5),
      basePartitionList(0, 5),
      fieldList(0, 5),
      count(0),
      selector1(-1),
      selector2(-1),
      selector3(-1),
      selector4(-1) {
    // Set in the body because cmdType is inherited, and an initializer list can name only a
    // class's own members and its bases.
    cmdType = type;
}

const FieldTable<QueryParms>& QueryParms::fields() {
    // The lists are of texts except fieldList, which holds integers; field() takes the element
    // type from the member pointer, so changing a member's type also changes what is registered
    // here.
    static const FieldTable<QueryParms> table{
        field(QW_QueryParmsFlags, &QueryParms::flags),
        field(QW_QueryParmsUserList, &QueryParms::userList),
        field(QW_QueryParmsHostList, &QueryParms::hostList),
        field(QW_QueryParmsGroupList, &QueryParms::groupList),
        field(QW_QueryParmsClassList, &QueryParms::classList),
        field(QW_QueryParmsStepList, &QueryParms::stepList),
        field(QW_QueryParmsJobList, &QueryParms::jobList),
        field(QW_QueryParmsProcessList, &QueryParms::procList),
        field(QW_QueryParmsReservationList, &QueryParms::reservationList),
        field(QW_QueryParmsPartitionList, &QueryParms::partitionList),
        field(QW_QueryParmsBasePartitionList, &QueryParms::basePartitionList),
        field(QW_QueryParmsFieldList, &QueryParms::fieldList),
        field(QW_QueryParmsCount, &QueryParms::count),
        field(QW_QueryParmsSelector1, &QueryParms::selector1),
        field(QW_QueryParmsSelector2, &QueryParms::selector2),
        field(QW_QueryParmsSelector3, &QueryParms::selector3),
        field(QW_QueryParmsSelector4, &QueryParms::selector4),
    };
    return table;
}

int QueryParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- CkptParms ----

const FieldTable<CkptParms>& CkptParms::fields() {
    // The table is empty, and this class declares no encode of its own, so writing one is left to
    // its base.
    static const FieldTable<CkptParms> table{};
    return table;
}

// ---- QwCancelParms ----

QwCancelParms::QwCancelParms(CmdType type) : userList(0, 5), hostList(0, 5), stepList(0, 5), jobList(0, 5) {
    cmdType = type;
}

const FieldTable<QwCancelParms>& QwCancelParms::fields() {
    static const FieldTable<QwCancelParms> table{
        field(QW_CancelParmsUserList, &QwCancelParms::userList),
        field(QW_CancelParmsHostList, &QwCancelParms::hostList),
        field(QW_CancelParmsStepList, &QwCancelParms::stepList),
        field(QW_CancelParmsJobList, &QwCancelParms::jobList),
        field(QW_CancelParmsMessage, &QwCancelParms::message),
    };
    return table;
}

int QwCancelParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Fills the four lists only. The message is not touched, so a caller with a reason text assigns it
// separately, before encode.
int QwCancelParms::setQwCancelParms(char** users, char** hosts, char** steps, char** jobs) {
    copy_words(userList, users);
    copy_words(hostList, hosts);
    copy_words(stepList, steps);
    copy_words(jobList, jobs);
    // A request that names nothing is refused, so an empty one is not taken for a request about
    // everything. One user and three null lists add up to 1 and answer 0; four empty lists add up
    // to 0 and answer -1.
    return userList.size() + hostList.size() + stepList.size() + jobList.size() > 0 ? 0 : -1;
}

// ---- QwHoldParms ----

QwHoldParms::QwHoldParms(CmdType type)
    : holdType(QW_HOLD_USER), userList(0, 5), hostList(0, 5), stepList(0, 5), jobList(0, 5) {
    // A new record already reads as a user hold, since holdType starts at QW_HOLD_USER, which is
    // 0.
    cmdType = type;
}

const FieldTable<QwHoldParms>& QwHoldParms::fields() {
    static const FieldTable<QwHoldParms> table{
        field(QW_HoldParmsType, &QwHoldParms::holdType),
        field(QW_HoldParmsUserList, &QwHoldParms::userList),
        field(QW_HoldParmsHostList, &QwHoldParms::hostList),
        field(QW_HoldParmsStepList, &QwHoldParms::stepList),
        field(QW_HoldParmsJobList, &QwHoldParms::jobList),
    };
    return table;
}

int QwHoldParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

int QwHoldParms::setQwHoldParms(int32_t type, char** users, char** hosts, char** steps, char** jobs) {
    // Accepts 0 to 2; QW_HOLD_RELEASE_RECEIVED, 3, cannot be set through this method. The test
    // comes before any assignment, so a refused type leaves the record unchanged, while the -1 for
    // empty lists below comes after holdType and the lists have been replaced.
    if (type < QW_HOLD_USER || type > QW_HOLD_RELEASE) return -1;
    holdType = type;
    copy_words(userList, users);
    copy_words(hostList, hosts);
    copy_words(stepList, steps);
    copy_words(jobList, jobs);
    return userList.size() + hostList.size() + stepList.size() + jobList.size() > 0 ? 0 : -1;
}

// ---- QwModifyParms ----

namespace {
// Indexed by kind, so the order must follow QwModifyKind: entry 4 is "JOB_CLASS" for
// QW_MODIFY_JOB_CLASS. Entry 0 is no kind and serves as the answer for unknown numbers.
const char* const kModifyKeywords[] = {
    "UNKNOWN",         "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN", "JOB_CLASS",     "ACCOUNT_NO",
    "PREEMPTABLE",     "SYSPRIO",         "VX_SIZE",           "VX_SHAPE",        "VX_CONNECTION", "VX_PARTITION",
    "VX_ROTATE",       "VX_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
};
}  // namespace

const char* modify_kind_keyword(int32_t kind) {
    // Drops the flag bits before the lookup: 0x10003 becomes 3 and gives "WCLIMIT_ADD_MIN". The
    // range test after it keeps the index inside the array, so a new kind needs an entry there and
    // a higher bound here and in setQwModifyParms.
    kind &= QW_MODIFY_KIND_MASK;
    return kind >= 1 && kind <= 15 ? kModifyKeywords[kind] : kModifyKeywords[0];
}

// Tells whether the value of a change is in texts or in numbers. False covers unknown kinds as
// well as number kinds, so it does not show that a kind is valid, and a new text kind must be
// listed here.
bool modify_kind_has_text(int32_t kind) {
    switch (kind & QW_MODIFY_KIND_MASK) {
        case QW_MODIFY_JOB_CLASS:
        case QW_MODIFY_ACCOUNT_NO:
        case QW_MODIFY_VX_SHAPE:
        case QW_MODIFY_VX_PARTITION:
        case QW_MODIFY_VX_REQUIREMENTS:
        case QW_MODIFY_RESOURCES:
        case QW_MODIFY_NODE_RESOURCES:
            return true;
        default:
            return false;
    }
}

QwModifyParms::QwModifyParms(CmdType type) : kinds(0, 5), numbers(0, 5), texts(0, 5), steps(0, 5) { cmdType = type; }

const FieldTable<QwModifyParms>& QwModifyParms::fields() {
    static const FieldTable<QwModifyParms> table{
        field(QW_ModifyParmsKinds, &QwModifyParms::kinds),
        field(QW_ModifyParmsNumbers, &QwModifyParms::numbers),
        field(QW_ModifyParmsTexts, &QwModifyParms::texts),
        field(QW_ModifyParmsSteps, &QwModifyParms::steps),
    };
    return table;
}

// ---- QwMakeReservationParms ----

QwMakeReservationParms::QwMakeReservationParms(CmdType type)
    : start_time(0), duration(0), data_type(RESERVATION_BY_NODE), number_of_nodes(0), node_list(0, 5), mode(0),
      user_list(0, 5), group_list(0, 5), reservation_number(0), number_of_vx_cnodes(0) {
    // A fresh record asks for machines by node count, with a count of 0, so the caller has to set
    // either the count or another data_type with its matching member.
    cmdType = type;
}

const FieldTable<QwMakeReservationParms>& QwMakeReservationParms::fields() {
    using P = QwMakeReservationParms;
    // The members for every data_type are in the one table; which of node_list, job_step or the
    // node counts applies follows from data_type, not from which fields are present.
    static const FieldTable<P> table{
        field(QW_MakeResStartTime, &P::start_time),     field(QW_MakeResDuration, &P::duration),
        field(QW_MakeResDataType, &P::data_type),       field(QW_MakeResNumberOfNodes, &P::number_of_nodes),
        field(QW_MakeResNodeList, &P::node_list),       field(QW_MakeResMode, &P::mode),
        field(QW_MakeResUserList, &P::user_list),       field(QW_MakeResGroupList, &P::group_list),
        field(QW_MakeResGroup, &P::qw_group),           field(QW_MakeResScheddHost, &P::schedd_host),
        field(QW_MakeResSubmitHost, &P::submit_host),   field(QW_MakeResNumber, &P::reservation_number),
        field(QW_MakeResJobStep, &P::job_step),         field(QW_MakeResVxCnodes, &P::number_of_vx_cnodes),
    };
    return table;
}

int QwModifyParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Replaces the record's contents with a single change. Both numbers and texts get an entry
// whatever the kind, so entry 0 of the four lists always belongs to the same change, and the
// member the kind does not use is simply carried along.
int QwModifyParms::setQwModifyParms(int32_t kind, long long number, const char* text, const char* step) {
    // The kind is tested without masking, so one with flag bits is refused: 0x1003 is 4099, above
    // 15. The test runs before the lists are cleared, so a refused call keeps the earlier change.
    if (kind < 1 || kind > 15 || !step) return -1;
    kinds.clear();
    numbers.clear();
    texts.clear();
    steps.clear();
    kinds.insert(kind);
    numbers.insert(number);
    // A null text is allowed because number kinds have none; it is stored as an empty one.
    texts.insert(string(text ? text : ""));
    steps.insert(string(step));
    return 0;
}

int QwMakeReservationParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- QwChangeReservationParms ----

QwChangeReservationParms::QwChangeReservationParms(CmdType type)
    : node_list(0, 5), user_list(0, 5), group_list(0, 5), start_time(0), duration(0), number_of_nodes(0),
      number_of_vx_cnodes(0), start_time_kind(-1), duration_kind(-1), machine_kind(-1), shared_mode(-1),
      remove_on_idle_mode(-1), user_list_kind(-1), group_list_kind(-1), group_change(-1), owner_change(-1) {
    // The kinds start at -1 because 0 is already taken: it is RESERVATION_START_TIME for
    // start_time_kind and "off" for the two modes. Starting them at 0 would turn an untouched
    // record into a request for changes.
    cmdType = type;
}

const FieldTable<QwChangeReservationParms>& QwChangeReservationParms::fields() {
    using P = QwChangeReservationParms;
    // Values and their kinds are separate fields, and nothing here checks one against the other.
    // Whoever sets start_time must also set start_time_kind, or the value counts as no change.
    static const FieldTable<P> table{
        field(QW_ChangeResId, &P::reservation_id),
        field(QW_ChangeResNodeList, &P::node_list),
        field(QW_ChangeResUserList, &P::user_list),
        field(QW_ChangeResGroupList, &P::group_list),
        field(QW_ChangeResStart, &P::start_time),
        field(QW_ChangeResDuration, &P::duration),
        field(QW_ChangeResNodes, &P::number_of_nodes),
        field(QW_ChangeResVxCnodes, &P::number_of_vx_cnodes),
        field(QW_ChangeResJobStep, &P::job_step),
        field(QW_ChangeResNewGroup, &P::new_group),
        field(QW_ChangeResNewOwner, &P::new_owner),
        field(QW_ChangeResStartKind, &P::start_time_kind),
        field(QW_ChangeResDurationKind, &P::duration_kind),
        field(QW_ChangeResMachineKind, &P::machine_kind),
        field(QW_ChangeResShared, &P::shared_mode),
        field(QW_ChangeResRemoveOnIdle, &P::remove_on_idle_mode),
        field(QW_ChangeResUserKind, &P::user_list_kind),
        field(QW_ChangeResGroupKind, &P::group_list_kind),
        field(QW_ChangeResGroupChange, &P::group_change),
        field(QW_ChangeResOwnerChange, &P::owner_change),
    };
    return table;
}

int QwChangeReservationParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- QwRemoveReservationParms ----

QwRemoveReservationParms::QwRemoveReservationParms(CmdType type)
    : reservationList(0, 5), userList(0, 5), hostList(0, 5), groupList(0, 5), basePartitionList(0, 5) {
    cmdType = type;
}

const FieldTable<QwRemoveReservationParms>& QwRemoveReservationParms::fields() {
    using P = QwRemoveReservationParms;
    // The identifiers and the selecting lists are independent fields, so a record may hold both;
    // this class does not check that, nor that at least one list has an entry.
    static const FieldTable<P> table{
        field(QW_RemoveResIdList, &P::reservationList),
        field(QW_RemoveResUserList, &P::userList),
        field(QW_RemoveResHostList, &P::hostList),
        field(QW_RemoveResGroupList, &P::groupList),
        field(QW_RemoveResBPList, &P::basePartitionList),
    };
    return table;
}

int QwRemoveReservationParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- QwBindParms ----

QwBindParms::QwBindParms(CmdType type) : jobList(0, 5), stepList(0, 5), unbind(0) { cmdType = type; }

const FieldTable<QwBindParms>& QwBindParms::fields() {
    using P = QwBindParms;
    // The flag unbind starts at 0, so a record binds unless told otherwise. There is no set method
    // here: the caller fills the members directly, and an empty reservationId is not refused.
    static const FieldTable<P> table{
        field(QW_BindParmsJobList, &P::jobList),
        field(QW_BindParmsStepList, &P::stepList),
        field(QW_BindParmsReservationId, &P::reservationId),
        field(QW_BindParmsUnbind, &P::unbind),
    };
    return table;
}

int QwBindParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// ---- QwMoveJobParms ----

const FieldTable<QwMoveJobParms>& QwMoveJobParms::fields() {
    using P = QwMoveJobParms;
    // Both members are plain texts, so one record names exactly one job and one target cluster.
    static const FieldTable<P> table{
        field(QW_MoveJobParmsJobId, &P::jobId),
        field(QW_MoveJobParmsClusterName, &P::clusterName),
    };
    return table;
}

int QwMoveJobParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}
