// The hooks that install_schedd_handlers() sets, put back to none by the
// tests that run the scheduling daemons' reports through them.
#pragma once

#include "CentralManager.h"
#include "ClassRec.h"
#include "PendingUpdates.h"
#include "Queues.h"

inline void clear_schedd_handlers() {
    queue_add_to_user = nullptr;
    queue_job_attribute = nullptr;
    AuxClassRec::readmit = nullptr;
    cm::process_new_jobs = nullptr;
    for (AllCommands c : {8, 9, 10, 11, 12, 98, 99, 114}) set_status_update_handler(c, nullptr);
}
