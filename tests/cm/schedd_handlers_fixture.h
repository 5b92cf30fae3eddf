// The report handlers that install_schedd_handlers() sets, put back to none
// by the tests that run the scheduling daemons' reports through them.
#pragma once

#include "state/PendingUpdates.h"

inline void clear_schedd_handlers() {
    for (AllCommands c : {8, 9, 10, 11, 12, 98, 99, 114}) set_status_update_handler(c, nullptr);
}
