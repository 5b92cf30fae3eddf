/*
 * Gives the two checkpoint records their field tables and default behaviour. Both are registered
 * with the record factory at start-up, so a decoder can make them from their type codes. A decoded
 * update is applied with processData, which picks a hook by the update's kind. Of the base hooks,
 * the start and end ones change the step's in-progress mark, and the start one also records the
 * start time.
 */
#include "model/CkptRecords.h"

#include "model/Step.h"

namespace {

CkptUpdateData* make_update() { return new CkptUpdateData; }

// The lambda reads _allocFcn at each call, so a daemon that replaces the pointer after this
// registration still gets its own subclass.
const bool registered = (Context::register_factory(QW_CKPT_ORDER_PARMS, []() -> Context* { return new CkptOrderParms; }),
                         Context::register_factory(QW_CKPT_UPDATE_DATA, []() -> Context* { return CkptUpdateData::_allocFcn(); }),
                         true);

}  // namespace

CkptUpdateData* (*CkptUpdateData::_allocFcn)() = &make_update;

CkptOrderParms::CkptOrderParms() : limits(QW_LIMIT_CKPT_TIME) {
    (void)registered;
    limits.hard = -1;
    limits.soft = -1;
}

const FieldTable<CkptOrderParms>& CkptOrderParms::fields() {
    static const FieldTable<CkptOrderParms> table{
        field(QW_CkptOrderStepId, &CkptOrderParms::stepId),
        field(QW_CkptOrderReportHost, &CkptOrderParms::reportHost),
        field(QW_CkptOrderWord, &CkptOrderParms::word),
        field(QW_CkptOrderBypassLimits, &CkptOrderParms::bypassLimits),
        record_field<&CkptOrderParms::limits>(QW_CkptOrderLimits),
        field(QW_CkptOrderText1, &CkptOrderParms::text1),
        field(QW_CkptOrderText2, &CkptOrderParms::text2),
        field(QW_CkptOrderKind, &CkptOrderParms::kind),
        field(QW_CkptOrderLast, &CkptOrderParms::last),
    };
    return table;
}

// A failure in the base's part ends the encoding before any of this record's own fields are
// written.
int CkptOrderParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

const FieldTable<CkptUpdateData>& CkptUpdateData::fields() {
    static const FieldTable<CkptUpdateData> table{
        field(QW_CkptUpdateStepId, &CkptUpdateData::stepId),
        field(QW_CkptUpdateKind, &CkptUpdateData::kind),
        field(QW_CkptUpdateCompletion, &CkptUpdateData::completion),
        field(QW_CkptUpdateWallClockLeft, &CkptUpdateData::wallClockLeft),
        field(QW_CkptUpdateMessage, &CkptUpdateData::message),
        field(QW_CkptUpdateResponse, &CkptUpdateData::response),
        field(QW_CkptUpdateValue, &CkptUpdateData::value),
        field(QW_CkptUpdateEndTime, &CkptUpdateData::endTime),
    };
    return table;
}

void CkptUpdateData::assign(const CkptUpdateData& o) {
    stepId = o.stepId;
    kind = o.kind;
    completion = o.completion;
    wallClockLeft = o.wallClockLeft;
    message = o.message;
    response = o.response;
    value = o.value;
    endTime = o.endTime;
}

// A request returns 0 whatever requestCkpt answers; the answer itself is left in response. Kind 3,
// for example, matches no case and gives -1.
int CkptUpdateData::processData(Step* step) {
    (void)registered;
    switch (kind) {
    case REQUEST:
        response = requestCkpt(step);
        return 0;
    case START:
        return processCkptStart(step);
    case END:
        return processCkptEnd(step);
    case START_ERROR:
        return processCkptStartFail(step);
    default:
        return -1;
    }
}

int CkptUpdateData::processCkptStart(Step* step) {
    if (!step) return 1;
    step->extras().ckptInProgress = 1;
    // The time is the one the update carries, not a clock read here.
    step->extras().ckptStartTime = value;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
    if (!step) return 1;
    // Where extrasMade() gives null there is no mark to clear, and the end still counts as
    // handled.
    if (Step::Extras* made = step->extrasMade()) made->ckptInProgress = 0;
    return 0;
}

int CkptUpdateData::processCkptStartFail(Step*) { return 0; }

int CkptUpdateData::requestCkpt(Step*) { return 1; }
