// The machine's processor-set checks (cmMachine::checkRSetUsage and
// cmMachine::checkAffinityAdapterUsage, declared in cmMachine.h) and the
// adjustment of a step's module options for one machine.
#pragma once

#include "model/AdapterUsage.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/RSet.h"

// Adjusts a copy of a step's module request before the module manager is
// asked: a request whose adapter requirement asks for more than one
// instance does not ask for adapter affinity; then a request that asks for
// neither memory nor adapter affinity but gives a task placement prefers
// memory affinity.
void adjust_mcm_options(McmReq& req);

class cmMachine;
class cmStep;

// Marks (take) or releases the CPU sets that the step's tasks were given on
// the machine at the real level of its CPU, processor-core and module
// managers.  A release with forget also gives the step's CPU sets on the
// machine up, so that a later placement of the step does not charge them
// again (a preempted step keeps them for its resumption).  The caller holds
// the machine's lock.  The machine keeps the steps it charged until they
// are released (cmMachine::cpu_charged_steps).
void charge_step_cpus(cmStep* step, cmMachine* machine, bool take, bool forget = false);

// Charges the step's CPU sets on the machine (charge_step_cpus) once the
// machine's node daemon has reported its processors; before that the step
// waits, with one more reference, on the machine's
// unaccounted_recovery_steps_list for the first update to charge them.
// The caller holds the machine's lock.
void charge_step_cpus_once_reported(cmStep* step, cmMachine* machine);

// fn(adapter, usage) for every adapter usage the step's nodes hold on the
// machine, with the machine's adapter of the usage's name (a usage whose
// adapter the machine no longer has is passed over).
template <class Step, class Fn>
void each_adapter_usage(Step* step, QwMachine* machine, Fn fn) {
    typename ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc))
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || link->elem->object != machine || !link->elem->attribute) continue;
            for (QwAdapterUsage* u : link->elem->attribute->adapters)
                if (QwAdapter* a = u ? machine->adapter_named(u->adapter_name) : nullptr) fn(a, u);
        }
}

// Gives back the adapter windows the step's usages hold on the machine.
// With preempt the step is being preempted: its usages are marked so, and
// with keep they keep their windows (a cluster whose preemption keeps
// adapter windows).  The caller holds the machine's lock.
void release_step_windows(cmStep* step, cmMachine* machine, bool preempt, bool keep);
