/*
 * Implements the request records of the priority, favour and fair-share commands. Each record is
 * made either by its registered factory, with command type 0, or directly with a command type. The
 * set methods check the arguments, store them and answer 0 or -1, while the fair-share fields have
 * no such check here. Encoding runs the base CmdParms first and then the record's own field table,
 * and stops if the base reports 0.
 */
#include "model/PrioParms.h"

#include "log/Debug.h"
#include "stream/NetStream.h"
#include "stream/Words.h"

namespace {

Context* make_prio_parms() { return new QwPrioParms(0); }
Context* make_favorjob_parms() { return new QwFavorjobParms(0); }
Context* make_favoruser_parms() { return new QwFavoruserParms(0); }
Context* make_fairshare_parms() { return new QwFairShareParms(0); }

// The && chain registers from left to right and goes on only while register_factory answers
// nonzero; a 0 would leave the later types unregistered.
[[maybe_unused]] const int prio_parms_registered =
    Context::register_factory(QW_PRIO_PARMS, &make_prio_parms) &&
    Context::register_factory(QW_FAVORJOB_PARMS, &make_favorjob_parms) &&
    Context::register_factory(QW_FAVORUSER_PARMS, &make_favoruser_parms) &&
    Context::register_factory(QW_FAIRSHARE_PARMS, &make_fairshare_parms);

}  // namespace

// cmdType is inherited, so it can't stand in the initializer list and is assigned in the body.
QwPrioParms::QwPrioParms(CmdType type) : prioType(QW_PRIO_SET), prioValue(0), stepList(0, 5), jobList(0, 5) {
    cmdType = type;
}

const FieldTable<QwPrioParms>& QwPrioParms::fields() {
    static const FieldTable<QwPrioParms> table{
        field(QW_PrioParmsType, &QwPrioParms::prioType),
        field(QW_PrioParmsValue, &QwPrioParms::prioValue),
        field(QW_PrioParmsStepList, &QwPrioParms::stepList),
        field(QW_PrioParmsJobList, &QwPrioParms::jobList),
    };
    return table;
}

int QwPrioParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Kind and value are checked before anything is stored, so a refusal there leaves the record as it
// was. The 0..100 range binds only a set: kind 0 with 101 is refused, while kind 1 with -20
// passes, since an adjustment is signed.
int QwPrioParms::setQwPrioParms(int32_t type, int32_t value, char** steps, char** jobs) {
    if (type != QW_PRIO_SET && type != QW_PRIO_ADJUST) return -1;
    if (type == QW_PRIO_SET && (value < 0 || value > 100)) return -1;
    prioType = type;
    prioValue = value;
    copy_words(stepList, steps);
    copy_words(jobList, jobs);
    // One named step or job is enough. This -1 comes after the fields were stored, so the record
    // has changed although the request is refused.
    return stepList.size() + jobList.size() > 0 ? 0 : -1;
}

QwFavorjobParms::QwFavorjobParms(CmdType type) : favorType(QW_FAVOR), stepList(0, 5), jobList(0, 5) {
    cmdType = type;
}

const FieldTable<QwFavorjobParms>& QwFavorjobParms::fields() {
    static const FieldTable<QwFavorjobParms> table{
        field(QW_FavorjobParmsType, &QwFavorjobParms::favorType),
        field(QW_FavorjobParmsStepList, &QwFavorjobParms::stepList),
        field(QW_FavorjobParmsJobList, &QwFavorjobParms::jobList),
    };
    return table;
}

int QwFavorjobParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Works like setQwPrioParms without a value: a bad kind changes nothing, but empty lists are found
// only after the kind has been stored.
int QwFavorjobParms::setQwFavorjobParms(int32_t type, char** steps, char** jobs) {
    if (type != QW_FAVOR && type != QW_UNFAVOR) return -1;
    favorType = type;
    copy_words(stepList, steps);
    copy_words(jobList, jobs);
    return stepList.size() + jobList.size() > 0 ? 0 : -1;
}

QwFavoruserParms::QwFavoruserParms(CmdType type) : favorType(QW_FAVOR), userList(0, 5) { cmdType = type; }

const FieldTable<QwFavoruserParms>& QwFavoruserParms::fields() {
    static const FieldTable<QwFavoruserParms> table{
        field(QW_FavoruserParmsType, &QwFavoruserParms::favorType),
        field(QW_FavoruserParmsUserList, &QwFavoruserParms::userList),
    };
    return table;
}

int QwFavoruserParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Only users count here; with none named the answer is -1, though favorType already holds the new
// kind.
int QwFavoruserParms::setQwFavoruserParms(int32_t type, char** users) {
    if (type != QW_FAVOR && type != QW_UNFAVOR) return -1;
    favorType = type;
    copy_words(userList, users);
    return userList.size() > 0 ? 0 : -1;
}

// Operation -1 matches neither SAVE (1) nor RESET_OR_RESTORE (0), so an order not yet filled in
// can't pass for a reset.
QwFairShareParms::QwFairShareParms(CmdType type) : operation(-1), hasSaveDir(0) { cmdType = type; }

// hasSaveDir is encoded as a field of its own, so the receiver need not infer from the text of
// saveDir whether a directory was given.
const FieldTable<QwFairShareParms>& QwFairShareParms::fields() {
    static const FieldTable<QwFairShareParms> table{
        field(QW_FairShareParmsOperation, &QwFairShareParms::operation),
        field(QW_FairShareParmsSaveDir, &QwFairShareParms::saveDir),
        field(QW_FairShareParmsSavedFile, &QwFairShareParms::savedFile),
        field(QW_FairShareParmsHasSaveDir, &QwFairShareParms::hasSaveDir),
    };
    return table;
}

int QwFairShareParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// The flag decides what is shown: with hasSaveDir 0 the line says "(none)", whatever saveDir
// holds.
void QwFairShareParms::printData() const {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QwFairShareParms: operation = %d, savedir = %s, savedfile = %s\n", operation,
             hasSaveDir ? saveDir.chars() : "(none)", savedFile.chars());
}
