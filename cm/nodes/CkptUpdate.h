// Checkpoint updates of running steps (code 93), relayed by the scheduling
// daemons: while a step takes a checkpoint its wall-clock limits stand
// still, and the time the checkpoint took moves its end times on.
#pragma once

#include "model/CkptRecords.h"
#include "trans/TransAction.h"

class Machine;
class QwStream;

// The central manager's checkpoint update: a start takes the step off the
// wall-clock queues; an end moves the step's hard and soft end times by
// the checkpoint's length (when it is above 0) and files the step on the
// wall-clock queues again.  Called with "Update Queues" and the step's
// lock held.
class CmCkptUpdateData : public CkptUpdateData {
public:
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
};

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
};

// Reads one update, applies it to the step it names (an unknown step is
// dropped without a word) and writes no reply.
class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    CmCkptUpdateInboundTransaction(QwStream& stream, Machine* machine) : CkptUpdateInboundTransaction(stream, machine) {}
    void log_trans_start() override;
    void do_command() override;
};
