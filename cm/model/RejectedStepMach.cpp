/*
 * Ties a rejected step's lifetime to its record by pairing one reference in the constructor with
 * one release in the destructor, and orders such records for a queue.
 */
#include "model/RejectedStepMach.h"

#include <cstring>

#include "model/cmMachine.h"
#include "model/cmStep.h"

RejectedStepMach::RejectedStepMach(cmStep* step, cmMachine* machine) : step_(step), machine_(machine) {
    if (step_) step_->get_ref("RejectedStepMach::RejectedStepMach(cmStep*, cmMachine*)");
}

RejectedStepMach::~RejectedStepMach() {
    if (step_) step_->rel_ref("virtual RejectedStepMach::~RejectedStepMach()");
}

int step_rejected_date_compare(void* pa, void* pb) {
    auto* a = static_cast<RejectedStepMach*>(static_cast<Context*>(pa));
    auto* b = static_cast<RejectedStepMach*>(static_cast<Context*>(pb));
    // Microseconds are ignored: times of 10.9 and 10.1 seconds tie here, and the step, then the
    // machine name, decides. A null machine sorts as an empty name.
    if (a->time.tv_sec != b->time.tv_sec) return a->time.tv_sec < b->time.tv_sec ? -1 : 1;
    const int c = step_compare(a->step(), b->step());
    if (c) return c;
    const char* ma = a->machine() ? a->machine()->name().chars() : "";
    const char* mb = b->machine() ? b->machine()->name().chars() : "";
    const int m = std::strcmp(ma, mb);
    return m < 0 ? -1 : (m > 0 ? 1 : 0);
}
