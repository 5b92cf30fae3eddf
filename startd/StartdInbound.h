// Bases of the node daemon's inbound transactions.
//
// InboundStartd refuses every request once shutdown has begun (its filter
// answers the shutting-down mark); InboundUserCmd, the base of the
// requests from starters and user tasks, has the same rule.
#pragma once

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
