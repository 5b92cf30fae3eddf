#include "requests/StepRestart.h"

#include <vector>

#include "log/Debug.h"
#include "model/Node.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "state/cmState.h"

namespace {

const char* const kWho = "int StartCommand::reassign_step(cmStep*)";

// Each machine of each node with the node's tasks per instance and its
// instances there, in node and machine order.
template <class F>
void each_node_machine(cmStep* step, F f) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        const int32_t per_instance = node->initiatorCount(0);
        for (auto* link = node->machines.list().get_head(); link; link = link->next)
            if (link->elem && link->elem->object && link->elem->attribute)
                if (cmMachine* m = dynamic_cast<cmMachine*>(link->elem->object))
                    f(node, m, per_instance, link->elem->attribute->count);
    }
}

}  // namespace

int reassign_preempted_step(cmState& c, cmStep* step) {
    cmStep* queued = step ? c.systempreemptedpath.find(step) : nullptr;
    if (queued) queued->rel_ref(kWho);
    if (!step || queued != step) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 step ? step->id().chars() : "");
        return -5;
    }
    // The adapters are asked before anything changes: a machine that cannot
    // take the step's usages back leaves it preempted on the system-preempted
    // queue, where a later start may find the adapters free again (were it
    // taken off first, the step would wait Resume Pending with no order to
    // resume it, and no start could reach it any more).
    if (step->extrasView().adapter_reqs.empty()) {
        dprintfx(D_ALWAYS, "%s: No adapter resources need to be assigned. \n", kWho);
    } else {
        bool refused = false;
        each_node_machine(step, [&](Node* node, cmMachine* m, int32_t, int32_t) {
            if (refused) return;
            m->machine_lock.p();
            const int ok = c.check_adapter_usage(step, m, node, QwAdapter::NOW, 0);
            m->machine_lock.v();
            if (!ok) refused = true;
        });
        if (refused) {
            dprintfx(D_ALWAYS, "%s: Adapter check returns API_REQ_NOT_MET \n", kWho);
            return -12;
        }
    }
    // Off the system-preempted queue; its machines no longer hold its
    // initiators as preempted (the queue's own give-back of its filing).
    c.dequeue_preempted(step);
    if (Step::Extras* made = step->extrasMade()) made->preemptingStepId = string();
    change_step_state(step, Step::RESUME_PENDING);
    c.enqueue_step(step);

    step->mplID(0);
    int ordinal = 0;
    each_node_machine(step, [&](Node*, cmMachine* m, int32_t per_instance, int32_t n) {
        const int32_t processors = step->stepVars() && step->stepVars()->blockingKind != 0 ? n : per_instance;
        dprintfx(D_NEGOTIATE | D_FULLDEBUG, "Machine %s reassigned to step %s as machine %d with %d processors\n",
                 m->name().chars(), step->id().chars(), ordinal++, processors);
    });
    // The step's own charge of its machines, class, user and group (the
    // one every start and give-back counts by).
    step->resources_preempted = false;
    step->increment_count(c);
    return 0;
}
