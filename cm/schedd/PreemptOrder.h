// The preempt order of a step to its scheduling daemon, built and queued
// by the daemon's outbound side.
#pragma once

#include "trans/TransAction.h"
#include "util/QwString.h"

class cmMachine;
class cmStep;

// The order to preempt one step (command 95 "PreemptJob"): the step's
// identifier and the identifier of the step whose start caused the
// preemption (empty for a user's preemption, "user-initiated-unpreempted"
// after a user's resume).  The scheduling daemon answers one integer; any
// answer other than 1 makes the order fail.
class PreemptJobOutboundTransaction : public OutboundTransAction {
public:
    PreemptJobOutboundTransaction(const string& step_id, const string& preempting_id);

    void do_command() override;

    const string& step_id() const { return step_id_; }
    const string& preempting_id() const { return preempting_id_; }

private:
    string step_id_;
    string preempting_id_;
};

// The order to resume one preempted step (command 96 "ResumeJob"): the
// step's identifier; the scheduling daemon answers one integer, 1 when it
// took the order.
class ResumeJobOutboundTransaction : public OutboundTransAction {
public:
    explicit ResumeJobOutboundTransaction(const string& step_id);

    void do_command() override;

    const string& step_id() const { return step_id_; }

private:
    string step_id_;
};

// The resume order of the step, with one reference for the caller.
ResumeJobOutboundTransaction* make_resume_order(cmStep* step);

// The preempt order of the step (its identifier and its preemptingStepId),
// from the central manager to a scheduling daemon, with one reference for
// the caller.
PreemptJobOutboundTransaction* make_preempt_order(cmStep* step);

// Puts an order on the scheduling-daemon queue of machine; answers the
// queue's enQueue result (0 when the machine has no such queue).
int queue_on_schedd(cmMachine* machine, OutboundTransAction* order);
