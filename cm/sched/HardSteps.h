// Small helpers of the backfill scheduler's cycle and trial.
#pragma once

#include "util/QwString.h"

class cmStep;

namespace hard_steps {

// Whether the step belongs to a coscheduled set.
bool is_coscheduled(cmStep* step);
// A text for a step's messages or the reasons list, formatted without the
// log header.
string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hard_steps
