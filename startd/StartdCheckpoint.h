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

#include "StartdInbound.h"
#include "StartdOutbound.h"

class CkptOrderParms;
class CkptUpdateData;
class StartdStep;

// A step's checkpoint time limits on this node (resource 19); -1 unset.
struct CheckpointLimits {
    int64_t hard = -1;
    int64_t soft = -1;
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
