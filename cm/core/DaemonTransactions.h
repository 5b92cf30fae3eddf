// What the central manager's wire handlers and orders share, whichever peer
// they speak to: the daemon kinds an order names, the reading of a daemon's
// acknowledgement, the name of the machine an order goes to, the protocol
// version test, the base of the collector requests and the handlers' giving
// up of the control lock.  The folders of the peers (schedd/, nodes/,
// requests/) build on these and never on each other's.
#pragma once

#include <cstdint>

#include "trans/TransAction.h"
#include "util/QwString.h"

class QwStream;

// The daemon kinds of an order's origin and destination.
constexpr int32_t QW_KIND_SCHEDD = 2;
constexpr int32_t QW_KIND_CM = 3;
constexpr int32_t QW_KIND_STARTD = 4;

// Marks an order as the central manager's to a scheduling daemon.
void address_to_schedd(OutboundTransAction& order);

// A new order to a scheduling daemon, addressed, with one reference for the
// caller (taken under the maker's label).
template <class Order>
Order* schedd_order(Order* order, const char* label) {
    address_to_schedd(*order);
    order->get_ref(label);
    return order;
}

// The name of the machine an order goes to (the machine it was queued for,
// else its queue's name), for messages.
string order_target(const OutboundTransAction& order);

// Reads a daemon's integer acknowledgement of an order (preset -1) and skips
// the rest of the received record.  Answers 1 when both succeeded.
int read_order_ack(QwStream& stream, int& ack);

// Whether a peer of the given protocol version gets the newer answer; an
// unknown version (0: the peer never reported one) counts as current.
bool peer_version_above(int version, int threshold);

// The base of the daemons' update requests (collector requests).
class InboundColTransAction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // No filter of the central manager refuses a request.
    int commandFilter() override { return 0; }
};

// A request whose work is not in place yet: ends with a failed status.
void negotiator_request_not_served(InboundTransAction& t);

// set_thread_control of the handlers that run beside scheduling.
int negotiator_give_up_control();
