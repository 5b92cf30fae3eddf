// The least forms of the usable-machine map and the start coordination
// that the backfill cycle calls.  They are replaced by the full ones as
// those are merged in; until then they keep the cycle whole: every machine
// of the server path that runs the step's class and meets its requirements
// is usable, and a placed step starts at once.
#pragma once

#include <cstdint>

class cmStep;

namespace hard_interim {

// The step's usable-machine map: for each node, a bit (by machine number)
// for every machine of the server path that runs the step's class and
// meets the node's requirements; the map's time and machine count are
// recorded on the step.
void create_vector_map(cmStep* step);

}  // namespace hard_interim
