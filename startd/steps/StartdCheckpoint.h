// Checkpoints of a step on the node: the checkpoint order (94) from a
// checkpoint command or a peer daemon, passed on to the step's starter, and
// the checkpoint updates (93) by which the starter reports a request, the
// start, the end or a failed start, passed on to the step's scheduling
// daemon.  An order the node refuses (the step does not run here, or a
// checkpoint is already under way) or that the starter does not take is
// reported to the scheduling daemon of the order's host as an update of
// kind 4 with the reason.
//
// Wire forms (XDR on a record stream, after the command code):
//   94 in:   the CkptOrderParms record, end of record; not answered.
//   94 out:  (route flag 0x4500005E) the CkptOrderParms record, end of
//            record; answer: one integer from the starter (1 taken, 0 not:
//            a starter without a checkpoint library takes none).
//   93 in:   the CkptUpdateData record, end of record; a request (kind 0)
//            is answered with the response code, one integer.
//   93 out:  (route flag 0x4200005D) the CkptUpdateData record, end of
//            record; answer: one integer.
#pragma once

#include <cstdint>

#include "steps/StartdInbound.h"
#include "model/CkptRecords.h"
#include "steps/StartdOutbound.h"

class StartdStep;

// A step's checkpoint time limits on this node (resource 19; -1 unset)
// and, on its primary node, its checkpoint timing: the interval between
// checkpoints (doubled from the configured minimum up to the maximum) and
// the timers of the limits while a checkpoint is taken.  Times are whole
// seconds since the epoch; a due time of 0: the timer was not started.
// Under the step lock.
struct CheckpointLimits {
    int64_t hard = -1;
    int64_t soft = -1;
    int32_t interval = 0;
    int32_t intervalDue = 0;
    int32_t intervalLeft = 0;
    int32_t hardDue = 0;
    int32_t hardLeft = 0;
    int32_t softDue = 0;
    int32_t softLeft = 0;
};

// now + seconds, or 2147483647 (never) when the sum falls below now (an
// unset limit of -1, or an overflow).
int32_t ckpt_due_time(int32_t now, int32_t seconds);
// The next checkpoint interval after current (0: the first), doubled from
// minimum and kept within minimum..maximum (maximum when it falls out).
int32_t next_ckpt_interval(int32_t current, int32_t minimum, int32_t maximum);

// The node's handling of a checkpoint update (called with the step
// locked): a start starts the checkpoint time limits and stops the
// interval, an end stops the limits and starts the next interval, a failed
// start clears the step's checkpoint and starts the interval again; on the
// step's primary node starts and ends go on to the scheduling daemon (a
// failed start always does).  event says what was processed (0 none,
// 1 start, 2 end); forward what is to be sent on, and to whom.
class StartdCkptUpdateData : public CkptUpdateData {
public:
    static CkptUpdateData* create() { return new StartdCkptUpdateData; }
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    int requestCkpt(Step* step) override;

    int32_t event = 0;
    enum { SEND_NONE, SEND_SCHEDD, SEND_STARTER } send = SEND_NONE;
    // The update a start sends on (a new one, kind 1), else null: this
    // one goes.
    CkptUpdateData* startUpdate = nullptr;
    ~StartdCkptUpdateData() override;
};

class StartdCkptOrderInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};

class StartdCkptUpdateInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};

// 94 to the step's starter: three retries; an order the starter does not
// take, or that cannot be sent, is reported as failed.
class CkptOrderOutboundTransaction : public StartdOutboundTransaction {
public:
    CkptOrderOutboundTransaction(StartdStep* step, CkptOrderParms* order);
    ~CkptOrderOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void cancel() override;

private:
    void failed();
    CkptOrderParms* order_;
    RetryCount retry_;
    bool reported_ = false;
};

// 93 to a scheduling daemon: three retries.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* update);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override { return Thread::loseControl(); }

private:
    CkptUpdateData* update_;
    RetryCount retry_;
};

// Reports a refused or failed order to the scheduling daemon of the
// order's reporting host: an update of kind 4 with the text.
void sendStartError(const CkptOrderParms& order, const string& text);
// An order the starter did not take: the step's checkpoint is over (a
// later order is taken again) and the failure is reported; a checkpoint
// and flush (command type 3, kind 5) vacates the step instead.
void ckptOrderFailure(const CkptOrderParms& order);
