/*
 * Answers a torus query with a result integer and, when that is 1, the machine object loaded for
 * the request. do_command chooses by the flags: the whole machine and base partitions are loaded
 * into the shared query machine, named partitions into a temporary one. Both loaders return with
 * their target write-locked, on failure as well, and do_command holds that lock until the answer
 * has been sent, releasing it in one place.
 */
#include <strings.h>

#include "core/CentralManager.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/cmVxMachine.h"
#include "record/Element.h"
#include "requests/NegotiatorCmd.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"

namespace {

const char* const kWho = "virtual void QueryVexmesh::do_command()";

// The flags are compared for equality, not tested as bits, so a request combining two of these
// values matches no branch and is answered with 0.
constexpr int32_t kWholeMachine = 0x1;
constexpr int32_t kBasePartitions = 0x4000;
constexpr int32_t kPartitions = 0x8000;

// Only the first name counts, in upper or lower case. An empty list is not "all", so a base
// partition query without names is still filtered.
bool first_is_all(const Vector<string>& names) {
    return names.size() > 0 && strcasecmp(names[0].chars(), "all") == 0;
}

// The whole torus machine (or, filtered, the base partitions named) into
// the query machine, which is left write-locked; null when it cannot be
// loaded.
VxMachine* load_query_machine(cmVxManager* manager, cmVxMachine* query_machine, bool filtered,
                              Vector<string>& names) {
    // Stays held on the null return below too; the caller releases it through its locked pointer.
    write_lock(query_machine->lock, kWho, "vx_query_machine.lock");
    if (manager->loadResources(query_machine, 2) != 0) {
        dprintfx(D_ALWAYS, "%s: ERROR loading VxMachine for Vexmesh Query\n", kWho);
        return nullptr;
    }
    int total = 0, running = 0;
    manager->getVxJobCounts(total, running);
    query_machine->totalJobCount = total;
    query_machine->runningJobCount = running;
    query_machine->setLastUpdate();
    // The filter is given the address of the caller's list, so that list has to outlive the send.
    // do_command removes the filter again because later requests share this machine.
    if (filtered) query_machine->enableBPRoute(&names);
    return query_machine;
}

// Partitions are resolved against the scheduling machine, which the first
// scheduling pass builds; before that pass it is built here, as the pass
// would.
void build_scheduling_machine(cmVxManager* manager, cmVxPartitionManager* registry) {
    if (registry->machine && !registry->machine->initialized) {
        cmVxMachine* scheduling = registry->machine;
        write_lock(scheduling->lock, kWho, "vx_machine.lock");
        // A failed load is only logged here; whether the query succeeds is then decided by
        // load_query_partitions.
        if (manager->loadResources(scheduling, 1) != 0)
            dprintfx(D_ALWAYS, "%s: ERROR loading VxMachine for Vexmesh Query\n", kWho);
        release_lock(scheduling->lock, kWho, "vx_machine.lock");
    }
}

// The partitions named into temporary, which is left write-locked; null
// when they cannot be loaded.
VxMachine* load_query_partitions(cmVxPartitionManager* registry, cmVxMachine* query_machine, cmVxMachine* temporary,
                                 Vector<string>& names) {
    // No other thread knows the temporary machine yet, but locking it lets do_command release
    // either kind of target in the same way.
    write_lock(temporary->lock, kWho, "vx_query_machine.lock");
    if (registry->loadPartitions(temporary, names) != 0) {
        dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Vexmesh Query\n", kWho);
        return nullptr;
    }
    // The partition listing tells the machine's generation by its name.
    if (query_machine) temporary->machineId = query_machine->machineId;
    return temporary;
}

}  // namespace

void QueryVexmesh::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query Vexmesh command\n");
    QueryParms* q = new QueryParms(0);
    q->get_ref(nullptr);
    stream_->decode();
    Element* e = q;
    Element::route_decode(*stream_, e);
    const int32_t flags = q->flags;
    // Copied because the record's reference is given back on the next line, while the names are
    // needed until the answer is sent.
    Vector<string> names = flags == kPartitions ? q->partitionList : q->basePartitionList;
    q->rel_ref(nullptr);

    cm* process = cm::thecm;
    QwCluster* cluster = QwConfig::this_cluster;
    cmVxManager* manager = process ? static_cast<cmVxManager*>(process->vx_manager) : nullptr;
    cmVxMachine* query_machine = process ? static_cast<cmVxMachine*>(process->vx_query_machine) : nullptr;
    cmVxPartitionManager* registry = process ? static_cast<cmVxPartitionManager*>(process->vx_part_manager) : nullptr;

    // These are tracked apart because a failed load leaves answer null while there is still a lock
    // to release and perhaps a temporary machine to delete.
    cmVxMachine* locked = nullptr;
    cmVxMachine* temporary = nullptr;
    VxMachine* answer = nullptr;
    bool filtered = false;
    if (!cluster || !cluster->vx_enabled || !cluster->vx_active) {
        dprintfx(D_ALWAYS, "%s: Vexmesh is not enabled or is not active\n", kWho);
    } else if (!manager) {
        dprintfx(D_ALWAYS, "%s: Vexmesh active but VxManager not initialized\n", kWho);
    } else if (flags == kWholeMachine || flags == kBasePartitions) {
        if (query_machine) {
            locked = query_machine;
            // A base partition query whose first name is "ALL" is answered unfiltered, just like a
            // whole-machine query.
            filtered = flags == kBasePartitions && !first_is_all(names);
            answer = load_query_machine(manager, query_machine, filtered, names);
        }
    } else if (flags == kPartitions) {
        if (registry) {
            build_scheduling_machine(manager, registry);
            temporary = new cmVxMachine();
            locked = temporary;
            answer = load_query_partitions(registry, query_machine, temporary, names);
        }
    }

    stream_->encode();
    // The result travels in a record of its own, so the client knows before reading further
    // whether a machine follows. Each refusal above ends here as 0.
    int32_t result = answer ? 1 : 0;
    bool sent = stream_->route(result) && stream_->endofrecord(1);
    if (answer && sent) {
        stream_->set_route_flag(0x38000096);
        sent = answer->routeFastPath(*stream_) != 0;
        stream_->set_route_flag(0);
    }
    // Done while the lock is still held, so the next user of the query machine cannot meet this
    // request's filter.
    if (filtered && answer) answer->enableBPRoute(nullptr);
    // Must precede the delete, since for a partition query the lock is a member of the temporary
    // machine.
    if (locked) release_lock(locked->lock, kWho, "vx_query_machine.lock");
    if (!stream_->endofrecord(1)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kWho);
    delete temporary;
    // The status tells whether the answer was delivered, not whether the query succeeded: a result
    // of 0 that was sent still gives 1.
    set_status(sent ? 1 : 0);
}
