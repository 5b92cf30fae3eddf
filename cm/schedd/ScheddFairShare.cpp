/*
 * Exchanges fair-share usage with scheduling daemons in both directions. A daemon's table is read
 * into one the request owns, acknowledged, then passed to the central manager's global table. An
 * order going out is followed by a table for RESTORE, and that table reaches the global one only
 * after the daemon answers 0. Each transaction deletes its table on destruction, and the merge is
 * skipped when there is no global table.
 */
#include "schedd/ScheddFairShare.h"

#include "core/CentralManager.h"
#include "core/DaemonTransactions.h"
#include "fairshare/cmFairShare.h"
#include "model/FairShare.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "record/Specification.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

cmFairShareHashtable* global_table() { return cm::thecm ? cm::thecm->fair_share_table : nullptr; }

bool fair_share_on() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->fair_share_on();
}

// Replaces status with the result of ending the record, so it is called only once everything
// before it was sent; an earlier failure would be overwritten.
void end_record(QwStream& s, int& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

}  // namespace

// ---- 153: a scheduling daemon's usage table

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() { delete table_; }

void SendFairShareDataInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendFairShareDataInboundTransaction::do_command()";
    const string peer = machine_ ? machine_->name() : string("unknown");
    dprintfx(D_ALWAYS | D_PERF, "@@@ sendFairShareData machine %s\n", peer.chars());
    QwCluster* c = QwConfig::this_cluster;
    // The acknowledgement carries a value: the configured interval when fair share is on, 0 when
    // it is off, and -1 when the table could not be read. With an interval of 300, a table that
    // arrives whole is answered 300.
    int ack = fair_share_on() ? c->fair_share_interval : 0;
    QwStream& s = *stream_;
    s.decode();
    string name;
    const int named = s.route(name);
    if (named)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", "Qwrt_negotiator", "table_name", 108001L, fn);
    else
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "Qwrt_negotiator",
                 specification_name(QW_FairShareTableName), 108001L, fn);
    // A daemon's table "X" becomes "CM::X" here. The table is made even when the name failed,
    // because the warnings below use its name.
    table_ = new FairShareHashtable((string("CM::") + name).chars());
    const int body = named && table_->routeFastPath(s, "SendFairShareDataInboundTransaction");
    if (!named || !body) {
        ack = -1;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", fn,
                 table_->name().chars(), peer.chars());
    } else {
        // Moves past whatever is left of the record before the stream is turned round to send.
        s.skiprecord();
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", fn, ack, peer.chars());
    s.encode();
    // status_ tells whether the answer was sent, not whether the table was accepted: a -1 that
    // goes out well still leaves it non-zero.
    status_ = xdr_int(s.xdrs(), &ack);
    if (status_) end_record(s, status_);
    // The refusal comes only now because the daemon waits for an answer either way; for a table
    // that was read whole, that answer was 0.
    if (!fair_share_on()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
                 fn, table_->name().chars(), peer.chars());
        return;
    }
    // What was read before a failure is whole records, each checked.
    if (cmFairShareHashtable* g = global_table()) g->receiveNewData(peer, table_, "SendFairShareDataInboundTransaction");
}

// ---- 155: an order to a scheduling daemon

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int32_t order, FairShareHashtable* table)
    : OutboundTransAction(155, SOCKET_STREAM), order_(order), table_(table) {}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() { delete table_; }

void FairShareOrderOutboundTransaction::do_command() {
    static const char* const fn = "virtual void FairShareOrderOutboundTransaction::do_command()";
    const string target = order_target(*this);
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", fn, FairShare::order_name(order_),
             target.chars());
    s.encode();
    // xdr_int takes a pointer it may also write through when decoding, so it gets a copy and
    // order_ stays as it was.
    int32_t order = order_;
    status_ = xdr_int(s.xdrs(), &order);
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", fn,
                 FairShare::order_name(order_), target.chars());
        return;
    }
    if (order_ == FairShare::RESTORE) {
        // RESTORE has a name and a body on the wire even without a table, so an empty one stands
        // in. It is local and is not merged later, as the last step asks for table_.
        FairShareHashtable empty("CM::empty");
        FairShareHashtable& t = table_ ? *table_ : empty;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", fn, t.name().chars(), target.chars());
        string name = t.name();
        status_ = s.route(name) && t.routeFastPath(s, nullptr);
        if (!status_) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", fn,
                     t.name().chars(), target.chars());
            return;
        }
    }
    end_record(s, status_);
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", fn, target.chars());
        return;
    }
    int ack = -1;
    status_ = read_order_ack(s, ack);
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", fn, target.chars());
        return;
    }
    // Any answer but 0 leaves the global table as it was, while status_ stays non-zero because the
    // exchange itself worked.
    if (ack != 0) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", fn, FairShare::order_name(order_),
             target.chars());
    // The merge waits for the acknowledgement, so the usage is not counted here for a daemon that
    // did not take it.
    if (order_ == FairShare::RESTORE && table_)
        if (cmFairShareHashtable* g = global_table()) g->receiveNewData(target, table_, "FairShareOrderOutboundTransaction");
}
