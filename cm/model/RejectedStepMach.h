// The record of a machine that rejected a step: while it lives the step
// keeps it in its rejected_step_machs and the scheduler does not use the
// machine for the step.  The record waits on the reject queue until the
// reject-defer interval has passed.
//
// A reference-counted record that holds a reference on its step; the
// rejecting machine is a plain pointer (machines live as long as the
// daemon).  Its time is 0 until the reject queue stamps it.  The record
// is made without a reference: neither the reject queue nor the step's list
// holds one, and the reject queue's process, which takes the record off
// both, releases the one it took for its work and so frees the record.
#pragma once

#include <sys/time.h>

#include "record/Context.h"

class cmMachine;
class cmStep;

class RejectedStepMach : public Context {
public:
    RejectedStepMach(cmStep* step, cmMachine* machine);
    ~RejectedStepMach() override;

    const char* type_name() const override { return "RejectedStepMach"; }

    cmStep* step() const { return step_; }
    cmMachine* machine() const { return machine_; }

    // When the rejection is forgotten (seconds, microseconds).
    timeval time{0, 0};

private:
    cmStep* step_;
    cmMachine* machine_;
};

// The order of the reject queue: due second, then the step identifier,
// then the machine name.
int step_rejected_date_compare(void* a, void* b);
