// The configuration of the central manager's code that has no state or
// record at hand: the one of the state the calling thread works for (the
// environment of the record makers bound to the thread, RecordMakers::Use,
// else of the installed ones), else the process's.  Code that has a state
// reads cmState::config(), a record its environment's (RecordEnv::config).
#pragma once

#include "config/Configuration.h"

namespace cmconfig {

Configuration& current();

// The cluster record of that configuration; null before one was read.
inline QwCluster* cluster() { return current().cluster(); }

}  // namespace cmconfig
