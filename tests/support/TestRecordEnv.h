// The records' environment a test or benchmark process fills by hand: the
// one its hand-made records, and the states and process objects it makes on
// it, share.  The engine never reaches for it: each state is given its own.
#pragma once

#include "model/RecordEnv.h"

inline RecordEnv& record_env() {
    static RecordEnv env;
    return env;
}
