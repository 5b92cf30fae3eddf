// The order to a node daemon that a step reached its wall-clock limit (code
// 90): the hard limit ends the step, the soft one signals it.  The
// wall-clock timed queues send it when a step's limit runs out.
#pragma once

#include <cstdint>

#include "trans/TransAction.h"
#include "util/QwString.h"

class Machine;
class QwStream;
class cmStep;

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    // The limit types the central manager sends.
    static constexpr int32_t HARD_WALL_CLOCK = 2;
    static constexpr int32_t SOFT_WALL_CLOCK = 3;

    StepLimitOutboundTransaction(int32_t limit_type, const string& step_id);
    ~StepLimitOutboundTransaction() override;

    // Sends the step identifier and the limit type, ends the record and
    // reads the node daemon's integer acknowledgement.
    void do_command() override;

    int32_t limit_type() const { return limit_type_; }
    const string& step_id() const { return step_id_; }

private:
    int32_t limit_type_;
    string step_id_;
};

// A node daemon's report that a step reached a wall-clock limit (code 90):
// answered 1 when the central manager holds the step (0 when not), then
// passed on to the node daemon of the step's first machine, as the hard
// limit (type 2) or else the soft one, which also marks the step as
// signalled.
class StepLimitInboundTransaction : public InboundTransAction {
public:
    StepLimitInboundTransaction(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

    const string& step_id() const { return step_id_; }
    int32_t limit_type() const { return limit_type_; }

private:
    string step_id_;
    int32_t limit_type_ = 0;
    string type_name_;
};

// Queues the order for the step on the node-daemon queue of the step's first
// machine.  Answers 1 when queued; 0 when the step has no first machine or
// the queue refused it.
int queue_step_limit(cmStep* step, int32_t limit_type);

// Makes the wall-clock timed queues send their orders; from then on the
// state files its steps on those queues (cmState::manage_wallclock).
void install_step_limits();
