// The step reports of the scheduling daemons as the state applies them, on
// the negotiator thread under "Update Queues", with the step referenced by
// its pending status update: removed (8), started (9), completed (10),
// rejected (11), vacated (12), preempted (98), resumed (99), starting (114).
#pragma once

class cmStep;

// The states a started report finds a step in (2), and those every report
// that ends a run accepts (7).
extern const int kReportStartedStates[];
extern const int kReportRunStates[];
// Whether state is one of the n states.
bool state_in(const int* states, int n, int state);

void apply_job_removed(cmStep* step);
void apply_job_started(cmStep* step);
void apply_job_completed(cmStep* step);
void apply_job_rejected(cmStep* step);
void apply_job_vacated(cmStep* step);
void apply_job_preempted(cmStep* step);
void apply_job_resumed(cmStep* step);
void apply_job_starting(cmStep* step);

// Installs the eight operations as the pending status updates', the filing
// on the class queues, the job attributes and the readmission of held-back
// steps, and the intake of new jobs for the negotiator thread.
void install_report_handlers();
