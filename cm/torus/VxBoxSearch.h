// The first-fit search for a box of BPs on the torus machine: every shape of
// the size, each shape's rotations in the order of preference, and for each
// rotation every combination of one wiring per dimension (a wiring fixes the
// positions a dimension covers and the cables it uses).
#pragma once

#include <cstdint>

#include "model/cmVxMachine.h"

class cmStep;

struct VxBoxChoice {
    // The candidate chosen, holding a reference under the search's owner
    // label; null when no combination can be used.
    cmVxPartition* partition = nullptr;
    // Its rotation.
    VxSize shape;
    // The combinations the search tested with check_solution.
    int64_t tested = 0;
};

// Of the combinations that pass check_solution, the candidate that breaks up
// the fewest kept partitions (by their reuse weights); the first that breaks
// none ends the search.  The reasons of the failed tests go to the machine's
// schedulingReasons when the caller set it.
VxBoxChoice searchBox(cmVxMachine& machine, int bps, vx_connection_t connection, cmStep* step,
                      const char* owner);
