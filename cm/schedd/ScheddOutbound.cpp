// The part of the daemon's outbound side that goes to the scheduling
// daemons: each order is built here and queued on the scheduling-daemon
// queue of its step's daemon machine (or of the daemon named, or of the
// reservation's daemon).
#include "core/DaemonOutbound.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/RecordEnv.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "schedd/PreemptOrder.h"
#include "schedd/ReservationOrders.h"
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

    int remove_duplicate_remote_job(Machine* schedd, const string& job_id) override {
        return queue_order_on(new RemoveDuplicateRemoteJobOutboundTransaction(job_id, schedd), schedd, false);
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

    void job_bind(cmStep* step) override {
        JobBindOutboundTransaction* order = make_job_bind_order(step);
        if (!queue_order_on(order, step->schedd_machine))
            dprintfx(D_ALWAYS, "RES: The binding of step %s cannot be sent: its scheduling daemon's machine is not known.\n",
                     step->id().chars());
        order->rel_ref("virtual void ScheddOutbound::job_bind(cmStep*)");
    }

    void reservation_data(cmReservation* r) override {
        ChangeReservationOutboundTransaction* order = make_reservation_data_order(r);
        if (!queue_order_on(order, r->schedd_machine))
            dprintfx(D_ALWAYS, "RES: Reservation %s cannot be sent to Schedd: the machine of schedd %s is not known.\n",
                     r->reservation_id.chars(), r->schedd_host.chars());
        order->rel_ref("virtual void ScheddOutbound::reservation_data(cmReservation*)");
    }

    void reservation_remove(Reservation* r) override {
        static const char* const fn = "virtual void ScheddOutbound::reservation_remove(Reservation*)";
        RemoveReservationOutboundTransaction* order = make_reservation_remove_order(r);
        // The scheduling daemon's machine in the index of the reservation's
        // state; for a reservation record a scheduling daemon sent (which no
        // state made), in the index of the state the calling thread works for.
        auto* own = dynamic_cast<cmReservation*>(r);
        MachineIndex& machines = own ? *own->env().machines : MachineIndex::current();
        Machine* m = machines.get(r->schedd_host.chars());
        if (!queue_order_on(order, m))
            dprintfx(D_ALWAYS,
                     "RES: The remove order of reservation %s cannot be sent: the machine of schedd %s is not known.\n",
                     r->reservation_id.chars(), r->schedd_host.chars());
        // The machine index keeps the record; the queue holds the order.
        if (m) m->rel_ref(fn);
        order->rel_ref(fn);
    }
};

ScheddOutbound schedd_outbound;
const bool schedd_part_installed = (daemon_outbound().install_schedd_part(&schedd_outbound), true);

}  // namespace

void install_schedd_orders() { daemon_outbound().enable_not_run(); }
