// A visitor over steps: selects steps into a list and then processes the
// selected ones.
#pragma once

#include "util/Vector.h"

class cmStep;

class ScanSteps {
public:
    virtual ~ScanSteps() = default;
    // Nonzero accepts the step.
    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step with a reference to the list when the visitor accepts
    // it; answers 1 then, else 0.
    static int update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* visitor);
    // For each step of the list in order: process_step when check_step
    // accepts it and it is not Terminated; every step's reference is
    // released and the list emptied.
    void process_step_list(Vector<cmStep*>* list);
};
