// The resource inventory a dispatch cycle starts from, in the log.
#include <cstdint>

#include "ClassRec.h"
#include "Consumables.h"
#include "RecordEnv.h"
#include "Scheduler.h"
#include "cmMachine.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "model/Resource.h"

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
        const uint64_t used = it == machine->consumable_used.end() ? 0 : it->second.getReal();
        const uint64_t avail = used > r->total() ? 0 : r->total() - used;
        dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().chars(),
                 static_cast<long long>(avail), static_cast<long long>(r->total()), " ");
        if (used > 0)
            dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| %s: %llu in use\n", r->name().chars(),
                     static_cast<unsigned long long>(used));
    }
}

void Scheduler::printResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE)) return;
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, "QW: Resource inventory: \n");
    record_env().classpath.scan(
        [](ClassRec* c, void*, void*) {
            dprintfx(D_NEGOTIATE, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->className(),
                     c->num_node_avail.getReal(), c->num_init_avail.getReal());
        },
        nullptr, nullptr);
}

void Scheduler::consumableResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(D_FULLDEBUG | D_RESOURCE)) return;
    // The cluster configures no floating resources: the inventory is its
    // header alone.
    dprintfx(D_FULLDEBUG | D_RESOURCE, "CONS| Consumable Resource inventory for cluster:\n");
}
