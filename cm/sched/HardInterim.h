// The least forms of the backfill scheduler's booking, top-dog and
// start-coordination pieces that the dispatch cycle calls.  They are
// replaced by the full ones as those are merged in; until then they keep the
// cycle whole: a placed step takes the machines of its placement, never
// becomes a top dog, and starts at once.
#pragma once

#include <cstdint>

class Accumulator;
class cmStep;

namespace hard_interim {

// The step's usable-machine map: for each node, a bit (by machine number)
// for every machine of the server path that runs the step's class and
// meets the node's requirements; the map's time and machine count are
// recorded on the step.
void create_vector_map(cmStep* step);
// The last virtual space a step placed now would interfere with (V0 while
// there are no top dogs).
int compute_top_dog_interference(cmStep* step);
// Gives the step a reserved future start; false when it cannot have one.
bool compute_top_dog_start_time(cmStep* step);
// Writes the placement onto the step (its machines).
void virtual_assign_step(cmStep* step, Accumulator* acc);
// Registers a placed step as starting; with nothing to preempt its start
// order goes out at once and its machines are charged.
void add_starting_step(cmStep* step);

}  // namespace hard_interim
