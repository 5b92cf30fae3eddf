// The backfill scheduler.  Its members are grouped by what they do: the
// dispatch cycle and the step trial, the placement methods with the
// virtual booking of a placement, and the top dogs.
#pragma once

#include "Scheduler.h"

class Hard : public Scheduler {
public:
    Hard() : Scheduler(BACKFILL) {}

    // ---- The dispatch cycle, the queue walk and the step trial ----

    // ---- Placement methods and the virtual booking of a placement ----

    // ---- Top dogs ----
};
