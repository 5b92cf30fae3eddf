// The machine's share of the backfill scheduler's resource accounting: the
// cmMachine members that take a step's requirements on the machine's amounts
// and apply them (declared in cmMachine.h), and the scheduler's count of
// idle machines that they keep in step.
#pragma once

#include "util/ResourceAmount.h"

class RecordEnv;

// The idle-machine count of the scheduler of the environment's state; null
// while there is no scheduler.
ResourceAmount<int>* idle_machine_count(const RecordEnv& env);
