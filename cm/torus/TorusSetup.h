// The central manager's torus support, set up once when the cluster turns
// it on: the torus manager, the scheduling and query machines and the
// partition registry bound to the scheduling machine.
#pragma once

class cmState;

// Creates the four on the state when it has no torus manager yet and loads
// the control system's bridge for the scheduling machine; the query machine
// takes the scheduling machine's name.  The records stay for the life of
// the process.  Answers whether the bridge is loaded.
bool setup_torus_support(cmState& st);

// The cluster's torus settings handed to the torus scheduling: whether it
// boots the partitions it makes (and keeps idle booted ones for reuse), and
// the smallest partition it makes (c-nodes).  Nothing without torus support.
void set_torus_settings(cmState& st, bool partition_boot, int min_partition_size);
