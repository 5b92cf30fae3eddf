#include "core/DaemonOutbound.h"

#include "core/CentralManager.h"
#include "schedd/PreemptOrder.h"
#include "schedd/ScheddOrders.h"
#include "schedd/ScheddResync.h"
#include "nodes/StepLimit.h"
#include "nodes/VerifyJobs.h"
#include "model/cmStep.h"

void DaemonOutbound::start(cmStep* step) { queue_step_order(new JobStartCommand(step), step); }

int DaemonOutbound::not_run(cmStep* step, Machine* schedd) {
    if (!not_run_on_) return 0;
    return queue_order_on(new JobNotRunCommand(step), schedd ? schedd : step ? step->schedd_machine : nullptr);
}

int DaemonOutbound::priority(cmStep* step) { return queue_step_order(new JobPrioCommand(step), step); }

int DaemonOutbound::flags(cmStep* step) { return queue_step_order(new JobFlagsCommand(step), step); }

int DaemonOutbound::machines_down(cmStep* step, const Vector<string>& machines) {
    return queue_step_order(new MachineDownCommand(step, machines), step);
}

int DaemonOutbound::terminate(cmStep* step, const string& requester, int mode) {
    return queue_step_order(new JobTerminateCommand(step, requester, mode), step);
}

int DaemonOutbound::preempt(cmMachine* schedd, cmStep* step) {
    PreemptJobOutboundTransaction* order = make_preempt_order(step);
    const int rc = queue_on_schedd(schedd, order);
    // The queue holds its own reference on an order it took.
    order->rel_ref("int DaemonOutbound::preempt(cmMachine*, cmStep*)");
    return rc;
}

int DaemonOutbound::resume(cmMachine* schedd, cmStep* step) {
    ResumeJobOutboundTransaction* order = make_resume_order(step);
    const int rc = queue_on_schedd(schedd, order);
    order->rel_ref("int DaemonOutbound::resume(cmMachine*, cmStep*)");
    return rc;
}

int DaemonOutbound::step_limit(cmStep* step, int32_t limit_type) {
    if (!step_limit_on_) return 0;
    queue_step_limit(step, limit_type);
    return 1;
}

void DaemonOutbound::resync(cmMachine* schedd, int version, bool send_all_active) {
    queue_resync_orders(schedd, version, send_all_active);
}

int DaemonOutbound::verify_jobs(cmMachine* machine) { return queue_verify_jobs(machine); }

void DaemonOutbound::mail_admin(const string& subject, const string& body) {
    cm* c = cm::thecm;
    if (!c) return;
    string to, from, extra, s(subject), b(body);
    c->sendLocalMailAdmin(to, from, s, b, extra);
}

DaemonOutbound& daemon_outbound() {
    // Never destroyed: a queue thread may still send while the process ends.
    static DaemonOutbound* the_outbound = new DaemonOutbound;
    return *the_outbound;
}
