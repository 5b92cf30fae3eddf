// The part of the daemon's outbound side that goes to the scheduling
// daemons: each order is built here and queued on the scheduling-daemon
// queue of its step's daemon machine (or of the daemon named).
#include "core/DaemonOutbound.h"
#include "model/cmStep.h"
#include "schedd/PreemptOrder.h"
#include "schedd/ScheddOrders.h"
#include "schedd/ScheddResync.h"

namespace {

class ScheddOutbound : public ScheddOutboundPart {
public:
    void start(cmStep* step) override { queue_step_order(new JobStartCommand(step), step); }

    int not_run(cmStep* step, Machine* schedd) override {
        return queue_order_on(new JobNotRunCommand(step), schedd ? schedd : step ? step->schedd_machine : nullptr);
    }

    int priority(cmStep* step) override { return queue_step_order(new JobPrioCommand(step), step); }

    int flags(cmStep* step) override { return queue_step_order(new JobFlagsCommand(step), step); }

    int machines_down(cmStep* step, const Vector<string>& machines) override {
        return queue_step_order(new MachineDownCommand(step, machines), step);
    }

    int terminate(cmStep* step, const string& requester, int mode) override {
        return queue_step_order(new JobTerminateCommand(step, requester, mode), step);
    }

    int preempt(cmMachine* schedd, cmStep* step) override {
        PreemptJobOutboundTransaction* order = make_preempt_order(step);
        const int rc = queue_on_schedd(schedd, order);
        // The queue holds its own reference on an order it took.
        order->rel_ref("int DaemonOutbound::preempt(cmMachine*, cmStep*)");
        return rc;
    }

    int resume(cmMachine* schedd, cmStep* step) override {
        ResumeJobOutboundTransaction* order = make_resume_order(step);
        const int rc = queue_on_schedd(schedd, order);
        order->rel_ref("int DaemonOutbound::resume(cmMachine*, cmStep*)");
        return rc;
    }

    void resync(cmMachine* schedd, int version, bool send_all_active) override {
        queue_resync_orders(schedd, version, send_all_active);
    }
};

ScheddOutbound schedd_outbound;
const bool schedd_part_installed = (daemon_outbound().install_schedd_part(&schedd_outbound), true);

}  // namespace

void install_schedd_orders() { daemon_outbound().enable_not_run(); }
