// The machine's processor-set checks (cmMachine::checkRSetUsage and
// cmMachine::checkAffinityAdapterUsage, declared in cmMachine.h) and the
// adjustment of a step's module options for one machine.
#pragma once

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
