// The scheduler the cluster's configuration names, made once at the first
// configuration the state takes.
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "sched/Hard.h"
#include "sched/JobStartPreempt.h"
#include "sched/Scheduler.h"
#include "state/cmState.h"

namespace {

// Sched_Type picks one of three schedulers: API hands the starts to an external scheduler,
// BACKFILL makes Hard, and every other value falls to HoldandDefer.
class ConfiguredScheduler : public SchedulerMaker {
public:
    SchedulerPort* make_scheduler(cmState& state, const QwCluster& c) override {
        if (c.Sched_Type == SCHEDULER_API) {
            // start_permitted() reads this flag: outside starts pass only while it is 1, so both
            // internal schedulers set it back to 0 below.
            state.external_scheduler = 1;
            Scheduler* scheduler = new API_scheduler(&state);
            dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .n",
                     scheduler->bitmap_length());
            return scheduler;
        }
        state.external_scheduler = 0;
        Scheduler* scheduler = nullptr;
        if (c.Sched_Type == SCHEDULER_BACKFILL) {
            Hard* hard = new Hard(&state);
            // The coordinator belongs to the Hard object's start graph, so this pointer is good
            // only as long as that scheduler lives.
            state.start_coordinator = &hard->start_graph().coordinator();
            scheduler = hard;
            dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                     scheduler->bitmap_length());
        } else {
            scheduler = new HoldandDefer(&state);
            dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
        }
        scheduler->scheduler_init();
        return scheduler;
    }
};

}  // namespace

SchedulerMaker& default_scheduler_maker() {
    // Built on the first call; later calls return the same object, which callers must not delete.
    static ConfiguredScheduler maker;
    return maker;
}
