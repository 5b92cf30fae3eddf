// Small questions the backfill scheduler asks of a step.
#pragma once

#include <vector>

class cmStep;

namespace hard_steps {

// Whether the step belongs to a coscheduled set.
bool is_coscheduled(cmStep* step);
// The steps of the step's coscheduled set, in the job's order (the step
// itself included); the step alone when it belongs to none.
std::vector<cmStep*> coscheduled_set(cmStep* step);

}  // namespace hard_steps
