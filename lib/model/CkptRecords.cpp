#include "model/CkptRecords.h"

namespace {

const bool registered = (Context::register_factory(QW_CKPT_ORDER_PARMS, []() -> Context* { return new CkptOrderParms; }),
                         Context::register_factory(QW_CKPT_UPDATE_DATA, []() -> Context* { return new CkptUpdateData; }),
                         true);

}  // namespace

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
    };
    return table;
}
