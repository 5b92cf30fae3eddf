/*
 * Passes each order of the state to the scheduling-daemon or node-daemon part and hands back that
 * part's answer. The part pointers are plain and read without a lock, so both installs must come
 * before other threads send. Mail uses neither part.
 */
#include "core/DaemonOutbound.h"

#include "core/CentralManager.h"
#include "daemon/LocalMailer.h"

void DaemonOutbound::start(cmStep* step) {
    if (schedd_) schedd_->start(step);
}

int DaemonOutbound::not_run(cmStep* step, Machine* schedd) {
    // A dropped notice is not kept, so turning the switch on later does not send it.
    if (!not_run_on_ || !schedd_) return 0;
    return schedd_->not_run(step, schedd);
}

int DaemonOutbound::priority(cmStep* step) { return schedd_ ? schedd_->priority(step) : 0; }

int DaemonOutbound::flags(cmStep* step) { return schedd_ ? schedd_->flags(step) : 0; }

int DaemonOutbound::machines_down(cmStep* step, const Vector<string>& machines) {
    return schedd_ ? schedd_->machines_down(step, machines) : 0;
}

int DaemonOutbound::terminate(cmStep* step, const string& requester, int mode) {
    return schedd_ ? schedd_->terminate(step, requester, mode) : 0;
}

int DaemonOutbound::preempt(cmMachine* schedd, cmStep* step) {
    return schedd_ ? schedd_->preempt(schedd, step) : 0;
}

int DaemonOutbound::resume(cmMachine* schedd, cmStep* step) {
    return schedd_ ? schedd_->resume(schedd, step) : 0;
}

int DaemonOutbound::step_limit(cmStep* step, int32_t limit_type) {
    // sends_step_limits() reports the switch alone, so it can answer true while a missing node
    // part still makes this return 0.
    if (!step_limit_on_ || !nodes_) return 0;
    return nodes_->step_limit(step, limit_type);
}

int DaemonOutbound::remove_duplicate_remote_job(Machine* schedd, const string& job_id) {
    return schedd_ ? schedd_->remove_duplicate_remote_job(schedd, job_id) : 0;
}

void DaemonOutbound::resync(cmMachine* schedd, int version, bool send_all_active) {
    if (schedd_) schedd_->resync(schedd, version, send_all_active);
}

void DaemonOutbound::reservation_data(cmReservation* reservation) {
    // A null reservation is dropped here, whereas start() and priority() pass their step on
    // untested.
    if (schedd_ && reservation) schedd_->reservation_data(reservation);
}

void DaemonOutbound::reservation_remove(Reservation* reservation) {
    if (schedd_ && reservation) schedd_->reservation_remove(reservation);
}

void DaemonOutbound::job_bind(cmStep* step) {
    if (schedd_ && step) schedd_->job_bind(step);
}

int DaemonOutbound::verify_jobs(cmMachine* machine) { return nodes_ ? nodes_->verify_jobs(machine) : 0; }

void DaemonOutbound::mail_admin(const string& subject, const string& body) {
    cm* c = cm::thecm;
    if (!c) return;
    // The mailer takes non-const references, hence the copies; to, from and extra go in empty.
    string to, from, extra, s(subject), b(body);
    c->sendLocalMailAdmin(to, from, s, b, extra);
}

void DaemonOutbound::mail(const string& recipients, const string& subject, const string& body) {
    LocalMailer mailer;
    mailer.initialize(recipients, string(), subject);
    // The body is an argument to "%s", so a percent sign in it is not read as a format directive.
    mailer.append_line("%s", body.chars());
    mailer.send();
}

// Built on the first call, so parts can install themselves during static initialisation in any
// order.
DaemonOutbound& daemon_outbound() {
    // Never destroyed: a queue thread may still send while the process ends.
    static DaemonOutbound* the_outbound = new DaemonOutbound;
    return *the_outbound;
}
