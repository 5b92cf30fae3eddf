// Bases of the node daemon's inbound transactions.
//
// InboundStartd refuses every request once shutdown has begun (its filter
// answers the shutting-down mark); InboundUserCmd, the base of the
// requests from starters and user tasks, has the same rule.
#pragma once

#include "thread/Thread.h"
#include "trans/TransAction.h"

class InboundStartd : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
};

class InboundUserCmd : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
};

// The job path's requests run beside each other and beside the rest of
// the daemon, without the process-wide control lock: the starter table's
// lock, each step's locks and the daemon's own mutexes guard what they
// touch.
template <class Base>
class StepPathCmd : public Base {
public:
    using Base::Base;
    int set_thread_control() override { return Thread::loseControl(); }
};
