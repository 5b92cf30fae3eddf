/*
 * Small helpers for naming an order's target, addressing it, reading its acknowledgement and
 * testing versions.
 */
#include "core/DaemonTransactions.h"

#include "model/Machine.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

string order_target(const OutboundTransAction& t) {
    if (Machine* m = t.machine()) return m->name();
    if (MachineQueue* q = t.queue()) return q->name();
    return string("unknown");
}

void address_to_schedd(OutboundTransAction& order) {
    order.set_origin(QW_KIND_CM);
    order.set_destination(QW_KIND_SCHEDD);
}

int read_order_ack(QwStream& s, int& ack) {
    s.decode();
    ack = -1;
    int ok = s.route(ack);
    // Skipped after a failed read, so test the result before trusting ack.
    if (ok) ok = s.skiprecord();
    return ok;
}

// The comparison is strict: with threshold 100, version 100 answers false, 101 and 0 true.
bool peer_version_above(int version, int threshold) { return version == 0 || version > threshold; }

void negotiator_request_not_served(InboundTransAction& t) { t.set_status(0); }

int negotiator_give_up_control() {
    Thread::loseControl();
    return 1;
}
