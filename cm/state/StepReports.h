// The step reports of the scheduling daemons as the state applies them, on
// the negotiator thread under "Update Queues", with the step referenced by
// its pending status update: removed (8), started (9), completed (10),
// rejected (11), vacated (12), preempted (98), resumed (99), starting (114).
#pragma once

#include "util/QwString.h"

class cmState;
class cmStep;

// What distinguishes the reports in the common frame.
struct StepReport {
    int code;
    const char* name;        // JobStarted ...
    bool dispatch_time;      // reads a dispatch time (above version 5)
    bool stale_check;
    bool empty_id_line;      // logs "Got %s command for %s" with the empty id on a failed read
    const int* accepted;     // null: any state
    int accepted_count;
    const char* refusal;
    int new_state;
};

// The report of the command code (8, 9, 10, 11, 12, 98, 99, 114); null for
// any other code.
const StepReport* step_report(int code);

// Files a report received for the step named id: a step not known, a
// stale report (with_time: the report carries the dispatch time, which must
// be the step's) or one the step's state does not take is dropped with its
// log line; otherwise the announced state is recorded with the rejecting
// machine (11: with the cause, 1 when the step's program cannot be run
// there, and the node's reason) or the completion code (10) and the pending
// status update filed.  fn names the caller in the lock traces.
void file_step_report(cmState& c, const StepReport& r, const string& id, bool with_time, int dispatch,
                      const string& rejecting, int completion, const char* fn, int cause = 0,
                      const string& reason = string());

void apply_job_removed(cmState& state, cmStep* step);
void apply_job_started(cmState& state, cmStep* step);
void apply_job_completed(cmState& state, cmStep* step);
void apply_job_rejected(cmState& state, cmStep* step);
void apply_job_vacated(cmState& state, cmStep* step);
void apply_job_preempted(cmState& state, cmStep* step);
void apply_job_resumed(cmState& state, cmStep* step);
void apply_job_starting(cmState& state, cmStep* step);

// Installs the eight operations as the state's pending status updates'
// handlers.
void install_report_handlers(cmState& state);
