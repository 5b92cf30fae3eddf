// The central manager's processor count for fair share: every machine adds
// its processors once, at its first update, and the processor seconds that
// make one share follow the total.
#pragma once

#include "util/QwString.h"

class cmFairShare {
public:
    // Adds n processors of the named machine to the total.  While fair
    // share is on, logs the change and recomputes the processor seconds of
    // one share: the largest double when no shares are configured, else
    // FAIR_SHARE_INTERVAL x the total x 1200 over the total shares (logged
    // when it changes).  caller names the operation in the log lines (null:
    // this function).  Safe beside other machines' updates.
    static void addProcessors(int n, const string& machine_name, const char* caller);
};
