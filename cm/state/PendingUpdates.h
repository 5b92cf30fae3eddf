// Pending status updates: the scheduling daemons' step reports (codes 8, 9,
// 10, 11, 12, 98, 99 and 114) are recorded by the connection thread that
// received them and applied later, under "Update Queues", by the thread that
// applies pending work.  Updates of fast-path steps are applied first.
//
// The recording and applying operations are members of the state; whoever
// builds the state installs the operation that applies each code in it
// (install_report_handlers, StepReports.h).
#pragma once

#include <atomic>
#include <cstdint>

class cmState;
class cmStep;

typedef int32_t AllCommands;

// Applies one report to its step in the state.  Runs with "Update Queues"
// held; the step's reference stays with the caller.
typedef void (*StatusUpdateHandler)(cmState& state, cmStep* step);

// The operations of the eight step reports (8, 9, 10, 11, 12, 98, 99,
// 114), one table per state.
class StatusUpdateHandlers {
public:
    // Installs the operation for a report code.  Answers 1, or 0 for a code
    // that is not one of the eight step reports (nothing installed).
    int set(AllCommands code, StatusUpdateHandler fn);
    // The operation installed for the code, or null.
    StatusUpdateHandler get(AllCommands code) const;

private:
    static constexpr int kCodes = 8;
    std::atomic<StatusUpdateHandler> fn_[kCodes] = {};
};

// The same on the state's table.
int set_status_update_handler(cmState& state, AllCommands code, StatusUpdateHandler fn);
