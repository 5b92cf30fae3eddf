// Step preemption: the preempt order to a step's scheduling daemon, the
// machine marks the preemption code compares steps by, and the ranks by
// which several matches of preempt rules are combined.  The step's own
// preemption operations are members of cmStep (cmStep.h), defined in
// StepPreempt.cpp.
#pragma once

#include <cstdint>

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

// Puts an order on the scheduling-daemon queue of machine; answers the
// queue's enQueue result.  Tests may point it elsewhere.
extern int (*queue_preempt_order)(cmMachine* machine, OutboundTransAction* order);

// The preempt marks of machines (plain values, set and read only on the
// negotiator thread).
class PreemptResourcesTracker {
public:
    // Sets (clears) preempt_mark of every machine of the step.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);
};

// Ranks of preempt types and methods when matches are combined: the higher
// rank is the stronger.  ALL outranks ENOUGH; methods rank, from the
// strongest, remove, vacate, system hold, user hold, suspend.  A code
// outside the known ones ranks below all of them.
int preempt_type_rank(int type);
int preempt_method_rank(int method);
