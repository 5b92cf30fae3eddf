// The central manager's scheduling settings, taken from the cluster's
// configuration by the daemon at start-up and at every re-read, and by the
// trace replay when it makes its state.
#include "state/cmState.h"

#include "model/RecordEnv.h"
#include "model/Consumables.h"
#include "model/ScheduledResources.h"
#include "state/ports/SchedulerPort.h"
#include "config/Keywords.h"
#include "log/Debug.h"

void cmState::apply_scheduling_settings(const QwCluster& c) {
    Min_CM_cycle_delay = c.Min_CM_cycle_delay;
    dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", Min_CM_cycle_delay.load());
    Max_CM_cycle_delay = c.Max_CM_cycle_delay;
    dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", Max_CM_cycle_delay.load());
    max_top_dogs = c.max_top_dogs;

    if (!scheduler && scheduler_maker) {
        scheduler = scheduler_maker->make_scheduler(*this, c);
        if (scheduler) env().scheduler_type = scheduler->type();
    }

    rescan_interval = c.rescan_interval;
    if (rescan_interval < Min_CM_cycle_delay) {
        dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan_interval);
        rescan_interval = 3 * Min_CM_cycle_delay;
    }
    dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", rescan_interval);

    int hold = c.parallel_hold_interval;
    if (hold < Min_CM_cycle_delay) {
        hold = 5 * Min_CM_cycle_delay;
        dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", hold);
    }
    dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", hold);
    assignedqueue.set_delay(hold);

    dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", c.remove_completed_interval);
    inactivequeue.set_delay(c.remove_completed_interval);
    dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", c.reject_defer_interval);
    rejectqueue.set_delay(c.reject_defer_interval);

    loadavg_increment = c.loadavg_increment;
    dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", loadavg_increment);

    // The resources scheduled by, before any machine takes its set-up from
    // them.
    set_cm_scheduled_resources_from(c.schedule_by_resources);
    // The cluster's floating resources; what running steps hold of them
    // is kept.
    set_floating_resources_from(env().floating, c.floating_resource_names, c.floating_resource_amounts);
}
