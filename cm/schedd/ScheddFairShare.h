// The fair-share wire with the scheduling daemons: a daemon's usage table
// (153, SendFairShareDataInboundTransaction), merged into the central
// manager's fair-share table, and the fair-share order to a daemon (155,
// FairShareOrderOutboundTransaction: RESET, or RESTORE with a table, which
// becomes the daemon's contribution once it acknowledges).
#pragma once

#include <cstdint>

#include "trans/TransAction.h"
#include "util/QwString.h"

class FairShareHashtable;
class Machine;
class QwStream;

class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    SendFairShareDataInboundTransaction(QwStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

private:
    FairShareHashtable* table_ = nullptr;
};

class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    // Owns table (null for RESET).
    FairShareOrderOutboundTransaction(int32_t order, FairShareHashtable* table);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;

    int32_t order() const { return order_; }
    FairShareHashtable* table() const { return table_; }

private:
    int32_t order_;
    FairShareHashtable* table_;
};
