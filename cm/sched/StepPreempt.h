// Step preemption: the machine marks the preemption code compares steps
// by, and the ranks by which several matches of preempt rules are
// combined.  The step's own preemption operations are members of cmStep
// (cmStep.h), defined in StepPreempt.cpp; the preempt order itself is the
// daemon's (PreemptOrder.h), sent through the outbound interface.
#pragma once

#include <cstdint>

#include "sched/PreemptResourcesTracker.h"

class cmMachine;
class cmStep;


// Ranks of preempt types and methods when matches are combined: the higher
// rank is the stronger.  ALL outranks ENOUGH; methods rank, from the
// strongest, remove, vacate, system hold, user hold, suspend.  A code
// outside the known ones ranks below all of them.
int preempt_type_rank(int type);
int preempt_method_rank(int method);
