/*
 * Builds the floating resource lists and routes them in a fixed order, stopping at the first that
 * fails.
 */
#include "requests/ClusterResources.h"

#include "model/Consumables.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"

int send_floating_resources(QwStream& reply, FloatingTable& floating) {
    Vector<string> names(0, 5);
    Vector<unsigned long long> totals(0, 5), available(0, 5);
    for (const FloatingResource& f : floating_resources(floating)) {
        names.insert(string(f.name.c_str()));
        totals.insert(f.total);
        // The amounts are unsigned, so 5 used of 3 must give 0 instead of wrapping round; 1 used
        // of 3 gives 2.
        available.insert(f.used < f.total ? f.total - f.used : 0);
    }
    Vector<string> scheduled(0, 5);
    if (QwCluster* c = QwConfig::this_cluster) scheduled = c->schedule_by_resources;
    return names.route(reply) && totals.route(reply) && available.route(reply) && scheduled.route(reply);
}
