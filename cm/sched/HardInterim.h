// The least form of the usable-machine map that the backfill cycle calls.
// It is replaced by the full one as that is merged in; until then it keeps
// the cycle whole: every machine of the server path that runs the step's
// class and meets its requirements is usable.
#pragma once

#include <cstdint>

class cmState;
class cmStep;
class Scheduler;

namespace hard_interim {

// The step's usable-machine map: for each node, a bit (by machine number)
// for every machine of the server path that runs the step's class and
// meets the node's requirements; the map's time and machine count are
// recorded on the step.  Nothing is built without a state.  The step's
// static reasons say why machines of the server path cannot take it (in
// the words of the full map's summary), and name the drained machines;
// with a scheduler, machines whose adapters cannot serve the step are
// counted too.
void create_vector_map(cmState* state, cmStep* step, Scheduler* sched = nullptr);

}  // namespace hard_interim
