// Interim form of the torus placement the placement methods call, kept to
// the least that runs: the torus placement replaces it when it is merged
// in (remove this file then).
#include "sched/Hard.h"

// No torus is managed yet: a torus step finds no partition.
int Hard::schedule_vexmesh(cmStep*, Accumulator*, int) { return -1; }
