// The fair-share requests of the fair-share command qwfs: the query (154,
// QueryFairShareInboundTransaction: the allocated, used and used torus
// shares of every user and group, or of those named) and the order (155,
// FairShareOrderInboundTransaction: save the table to a file, restore it
// from one, or reset it).  Both are administrators' requests; both need the
// backfill scheduler and fair share on.
#pragma once

#include <cstdint>

#include "requests/UserCmd.h"

// The answers the two requests share.
constexpr int32_t API_CANT_TRANSMIT = -6;
constexpr int32_t API_SCHEDD_DOWN = -38;
constexpr int32_t API_NOT_SUPPORTED = -39;
constexpr int32_t API_NOT_ENABLED = -40;
constexpr int32_t API_NO_PERMISSION = -41;
constexpr int32_t API_CANT_READ_FILE = -42;
constexpr int32_t API_CANT_WRITE_FILE = -43;

class QueryFairShareInboundTransaction : public UserCommandBase {
public:
    QueryFairShareInboundTransaction(QwStream& stream, Machine* machine);
    void do_command() override;

    int32_t current_time;
    int32_t fair_share_total_shares;
    int32_t fair_share_interval;
    int32_t number_of_entries = 0;
    Vector<string> entry_names{0, 8};
    Vector<int> entry_types{0, 8};
    Vector<int> allocated_shares{0, 8};
    Vector<int> used_shares{0, 8};
    Vector<int> used_vx_shares{0, 8};
    Vector<string> grouplist{0, 5};

private:
    // The entries the request asks for into the fields (number_of_entries:
    // their count, or why there are none).
    void gather_entries(bool admin);
    // The answer after the count: false after its log line when a part of
    // it could not be sent.
    bool send_entries();
};

class FairShareOrderInboundTransaction : public UserCommandBase {
public:
    FairShareOrderInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

private:
    // The answer of each order; the reply is sent by do_command.
    int32_t save(const class QwFairShareParms& p);
    int32_t reset_or_restore(const QwFairShareParms& p);
};
