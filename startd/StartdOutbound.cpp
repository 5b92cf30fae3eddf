/*
 * Builds and sends the daemon's own notices to the central manager, the master daemon and a step's
 * starter. A constructor fixes the command code and the route, do_command writes the record and
 * leaves the outcome in status_, and reInit decides whether a failed attempt is repeated.
 */
#include "StartdOutbound.h"

#include "Startd.h"
#include "log/Debug.h"
#include "stream/NetStream.h"

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(ShutdownSync* sync)
    : OutboundTransAction(27, SOCKET_STREAM), sync_(sync), released_(false) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_CM);
}

// The sync may be released only once, though sending, reInit and cancel can each come here;
// released_ lets the first through. A null sync is accepted.
void StartdShutdownOutboundTransaction::release(const char* who) {
    if (released_ || !sync_) return;
    released_ = true;
    sync_->release(who);
}

void StartdShutdownOutboundTransaction::do_command() {
    status_ = stream_->endofrecord(1);
    // On failure the sync stays held here and reInit releases it.
    if (status_) release("virtual void StartdShutdownOutboundTransaction::do_command()");
}

OutboundTransAction::_reinit_rc StartdShutdownOutboundTransaction::reInit(int) {
    release("virtual OutboundTransAction::_reinit_rc StartdShutdownOutboundTransaction::reInit(int)");
    return REINIT_GIVE_UP;
}

void StartdShutdownOutboundTransaction::cancel() {
    release("virtual void StartdShutdownOutboundTransaction::cancel()");
}

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cmName)
    : OutboundTransAction(66, SOCKET_STREAM), cm_name_(cmName) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_MASTER);
}

void CMtimeoutOutboundTransaction::do_command() {
    // The stream must be set to encode before the name is routed.
    stream_->encode();
    status_ = stream_->route(cm_name_);
    if (status_) status_ = stream_->endofrecord(1);
}

PreemptOutboundTransaction::PreemptOutboundTransaction() : OutboundTransAction(95, SOCKET_STREAM) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
}
void PreemptOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }
// The attempts argument is ignored; the object's own count decides.
OutboundTransAction::_reinit_rc PreemptOutboundTransaction::reInit(int) { return retry_.next(); }

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction() : OutboundTransAction(96, SOCKET_STREAM) {
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_STARTER);
}
void UnpreemptOutboundTransaction::do_command() { status_ = stream_->endofrecord(1); }
OutboundTransAction::_reinit_rc UnpreemptOutboundTransaction::reInit(int) { return retry_.next(); }
