// The network identity of a checkpoint-grid step's launcher and machines,
// recorded in the step before its start order goes out.
#include "model/RecordEnv.h"
#include "model/CmConfig.h"
#include "model/cmStep.h"

#include "config/Keywords.h"
#include "log/Debug.h"
#include "model/Adapter.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"

// Picks a launcher host, resolves its primary adapter, network and physnet into the checkpoint
// block, then resolves the primary adapter of each assigned machine into that machine's usage
// attribute. For jobType 1 the launcher is the submitting host, looked up by name; otherwise it is
// the first machine of the first node. A step that fails the opening test returns 0 untouched. The
// launcher's values are stored before the machines are walked, so a -1 from the walk leaves them,
// and the machines already done, filled in.
int cmStep::ckptgridAddPrxPmdAdapterInfo() {
    static const char* const who = "int cmStep::ckptgridAddPrxPmdAdapterInfo()";
    StepVars* vars = stepVars();
    if (!vars || vars->checkpoint == StepVars::CHECKPOINT_NO || mode != 1 || !(vars->flags & StepVars::ckptgridJob))
        return 0;
    Job* j = job();
    string host;
    string adapter;
    string network;
    if (j && j->jobType == 1) {
        host = j->submitHost;
        Machine* found = env().machines->find(host.chars());
        if (!found) {
            dprintfx(D_ALWAYS, "Cannot find machine %s.\n", host.chars());
            return -1;
        }
        const int rc = getPrimaryAdapterInfo(dynamic_cast<QwMachine*>(found), adapter, network);
        // The lookup's reference is given back before the result is tested, so the failing path
        // releases it too.
        found->rel_ref(who);
        if (rc != 0) return -1;
    } else {
        ContextList<Node>::cursor_t nc = nullptr;
        Node* first = nodes.list().next(nc);
        if (!first) return -1;
        Node::MachineList::cursor_t mc = nullptr;
        auto* a = first->machines.list().next(mc);
        if (!a || !a->object) return -1;
        host = a->object->name();
        if (getPrimaryAdapterInfo(a->object, adapter, network) != 0) return -1;
    }
    ckpt().prxHost = host;
    ckpt().prxAdapter = adapter;
    ckpt().prxNetwork = network;
    string physnet;
    // With either part unknown there is nothing to evaluate, so the cluster's ckptgrid_physnet
    // stands in; without a cluster the text stays empty.
    if (adapter.empty() || network.empty()) {
        if (QwCluster* c = cmconfig::cluster()) physnet = c->ckptgrid_physnet;
    } else {
        EvaluateAdapterPhysnet(adapter, network, physnet);
    }
    ckpt().prxPhysnet = physnet;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.list().next(nc)) {
        Node::MachineList::cursor_t mc = nullptr;
        while (auto* a = n->machines.list().next(mc)) {
            if (!a->object || !a->attribute) return -1;
            string name;
            string net;
            if (getPrimaryAdapterInfo(a->object, name, net) != 0) return -1;
            a->attribute->adapterName = name;
            a->attribute->adapterNetwork = net;
        }
    }
    return 0;
}
