// Pending status updates: the scheduling daemons' step reports (codes 8, 9,
// 10, 11, 12, 98, 99 and 114) are recorded by the connection thread that
// received them and applied later, under "Update Queues", by the thread that
// applies pending work.  Updates of fast-path steps are applied first.
//
// The recording and applying operations are members of cm (see
// CentralManager.h); the report handlers install the operation that applies
// each code here.
#pragma once

#include <cstdint>

class cmStep;

typedef int32_t AllCommands;

// Applies one report to its step.  Runs with "Update Queues" held; the
// step's reference stays with the caller.
typedef void (*StatusUpdateHandler)(cmStep* step);

// Installs the operation for a report code.  Answers 1, or 0 for a code
// that is not one of the eight step reports (nothing installed).
int set_status_update_handler(AllCommands code, StatusUpdateHandler fn);
// The operation installed for the code, or null.
StatusUpdateHandler status_update_handler(AllCommands code);
