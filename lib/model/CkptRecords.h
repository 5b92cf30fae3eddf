// The checkpoint records of a step: the order to checkpoint it and the
// updates that report how a checkpoint goes.
//
//   CkptOrderParms  a checkpoint order (a CkptParms): the step, the host
//                   whose scheduling daemon hears of a refused or failed
//                   order, whether the requested limits may pass the
//                   class's maximums (bypassLimits 1), the requested
//                   checkpoint time limits (resource 19), the order's kind
//                   (1 checkpoint, 5 checkpoint and flush, 6 abort) and its
//                   other words;
//   CkptUpdateData  one checkpoint update: the step, the kind (0 a request
//                   to checkpoint, 1 started, 2 ended, 4 could not start),
//                   a completion code, the wall-clock seconds left when a
//                   start is passed on, a message, the response to a
//                   request, the checkpoint value a start carries (the
//                   time the checkpoint began) and, in an end, the time
//                   it ended.  processData applies an update to its step
//                   through the four hooks, which each daemon's subclass
//                   may replace (the factory makes the subclass:
//                   CkptUpdateData::_allocFcn).
//
// Each travels as one record by the specification numbers of its field
// table (record/spec/RequestSpecs.h), the base's fields first.
#pragma once

#include <cstdint>

#include "model/RequestParms.h"
#include "model/StepVars.h"
#include "record/FieldTable.h"
#include "util/QwString.h"

constexpr QW_Type QW_CKPT_ORDER_PARMS = static_cast<QW_Type>(92);
constexpr QW_Type QW_CKPT_UPDATE_DATA = static_cast<QW_Type>(93);

class CkptOrderParms : public FieldRecord<CkptOrderParms, CkptParms> {
public:
    enum : int32_t { KIND_CKPT = 1, KIND_CKPT_AND_FLUSH = 5, KIND_ABORT = 6 };

    CkptOrderParms();

    QW_Type sub_type() const override { return QW_CKPT_ORDER_PARMS; }
    const char* type_name() const override { return "CkptOrderParms"; }
    static const FieldTable<CkptOrderParms>& fields();
    int encode(QwStream& stream) override;

    string stepId;
    string reportHost;
    int32_t word = -1;
    int32_t bypassLimits = 0;
    QwLimit limits;
    string text1;
    string text2;
    int32_t kind = KIND_CKPT;
    int32_t last = 1;
};

class Step;

class CkptUpdateData : public FieldRecord<CkptUpdateData> {
public:
    enum : int32_t { REQUEST = 0, START = 1, END = 2, START_ERROR = 4 };

    CkptUpdateData() = default;

    // The record that decoders make (a daemon points it at its subclass).
    static CkptUpdateData* (*_allocFcn)();

    // Takes every field of other (a decoded record into a daemon's own
    // kind).
    void assign(const CkptUpdateData& other);

    // Applies the update to the step (the caller holds the step's lock):
    // a request is answered through response (requestCkpt), a start, an
    // end and a failed start go to their hooks.  The hook's result, or -1
    // for an update of unknown kind (the step is not touched).
    int processData(Step* step);
    // A checkpoint began: the step is marked checkpointing from the
    // update's value (its start time).  1 stops the caller's further
    // handling; the base answers 0.
    virtual int processCkptStart(Step* step);
    // A checkpoint ended: the step is no longer checkpointing.  0.
    virtual int processCkptEnd(Step* step);
    // A checkpoint could not start: 0, the step is not touched here.
    virtual int processCkptStartFail(Step* step);
    // Whether a checkpoint the step asks for may be taken: 1.
    virtual int requestCkpt(Step* step);

    QW_Type sub_type() const override { return QW_CKPT_UPDATE_DATA; }
    const char* type_name() const override { return "CkptUpdateData"; }
    static const FieldTable<CkptUpdateData>& fields();

    string stepId;
    int32_t kind = REQUEST;
    int32_t completion = 0;
    int32_t wallClockLeft = 0;
    string message;
    int32_t response = 0;
    int32_t value = 0;
    int32_t endTime = 0;
};
