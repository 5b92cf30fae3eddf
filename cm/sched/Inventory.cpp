// The resource inventory a dispatch cycle starts from, in the log.
#include <cstdint>
#include <string>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
#include "sched/Scheduler.h"
#include "model/cmMachine.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "model/Resource.h"

namespace {

// The marker of a resource the central manager does not schedule by.
const char* scheduled_marker(const std::string& name) {
    return cm_schedules_by(name) ? " " : "(NOT scheduling by)";
}

}  // namespace

// The flags are tested before the adapter list is touched, so a cycle without this logging costs
// one test. Adapters are named only when the list has some; the consumables follow in either case,
// behind a flag test of their own.
void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
    if (!dprintf_flag_is_set(D_ADAPTER | D_FULLDEBUG | D_RESOURCE)) return;
    ContextList<QwAdapter>& adapters = machine->adapter_list();
    if (adapters.count() > 0) {
        dprintfx(D_ADAPTER | D_FULLDEBUG, "adapter list size is %d\n", adapters.count());
        ContextList<QwAdapter>::cursor_t c = nullptr;
        // The adapter model keeps no use counts yet: each adapter is named
        // with its network type.
        while (QwAdapter* a = adapters.list().next(c))
            dprintfx(D_ADAPTER | D_FULLDEBUG, "adapter_name %s, type %s\n", a->adapterName().chars(),
                     a->network_type.chars());
    }
    consumableResourceInventoryForMachine(machine);
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_RESOURCE)) return;
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| Consumable Resource inventory for machine %s: \n",
             machine->name().chars());
    for (int i = 0; i < machine->resourceCount(); ++i) {
        const QwResource* r = machine->resource_at(i);
        if (!r) continue;
        auto it = machine->consumable_used.find(r->name().chars());
        // A resource with no entry in consumable_used counts as 0 in use. The lookup is by find,
        // so printing the inventory adds no entry to the map.
        const uint64_t used = it == machine->consumable_used.end() ? 0 : it->second.getReal();
        // The subtraction is unsigned, so the comparison has to come first: total 8 with 3 used
        // gives 5, while total 8 with 10 used gives 0 instead of wrapping round to a huge number.
        const uint64_t avail = used > r->total() ? 0 : r->total() - used;
        dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().chars(),
                 static_cast<long long>(avail), static_cast<long long>(r->total()),
                 scheduled_marker(r->name().chars()));
        if (used > 0)
            dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| %s: %llu in use\n", r->name().chars(),
                     static_cast<unsigned long long>(used));
    }
}

// Logs the floating resources first, then a line per class on the class path with the real amounts
// of its two counters. The floating part tests a narrower set of flags again on entry, so it can
// also be called on its own.
void Scheduler::printResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE)) return;
    consumableResourceInventoryForCluster(env().floating);
    dprintfx(D_ALWAYS, "QW: Resource inventory: \n");
    env().classpath.scan(
        [](ClassRec* c, void*, void*) {
            dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->className(),
                     c->num_node_avail.getReal(), c->num_init_avail.getReal());
        },
        nullptr, nullptr);
}

void Scheduler::consumableResourceInventoryForCluster(FloatingTable& floating) {
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_RESOURCE)) return;
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| Consumable Resource inventory for cluster:\n");
    for (const FloatingResource& r : floating_resources(floating)) {
        // Same rule as for a machine: a use above the total shows as 0 available, for example
        // total 4 with 6 used, and the amount in use is still logged in full.
        const uint64_t avail = r.used > r.total ? 0 : r.total - r.used;
        dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r.name.c_str(),
                 static_cast<long long>(avail), static_cast<long long>(r.total), scheduled_marker(r.name));
        if (r.used > 0)
            dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| %s: %llu in use\n", r.name.c_str(),
                     static_cast<unsigned long long>(r.used));
    }
}
