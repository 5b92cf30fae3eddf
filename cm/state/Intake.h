// New-job intake: the jobs that a scheduling daemon sends (one list per
// request) are decoded into the central manager's records, checked against
// the configuration and against the jobs already known, and later entered
// into the job and step indexes and filed on the step queues.
//
// A list is taken whole or not at all: receive_steps decodes every element
// first, without holding any index lock while it reads, and only when the
// list ended cleanly (and every job names a class, user and group the
// configuration knows) are its jobs appended to the caller's list.  The
// owning scheduling daemon of a received job is the authenticated sender of
// the request, whatever host the job record names.
#pragma once

#include <cstdint>

#include "stream/Vector.h"
#include "util/QwString.h"

class cmState;
class cmJob;
class cmStep;
class Machine;
class QwStream;

// Reads one job list from the stream into jobs (each appended job carries a
// reference).  sender is the authenticated host of the scheduling daemon.
// Answers 1 after the list's end marker, 0 when the list could not be read,
// named no known machine, or held a job the configuration cannot take; on 0
// nothing is appended and reason says why.
int receive_steps(cmState& self, QwStream& stream, Vector<cmJob*>& jobs, const char* sender, string& reason);

// Enters the jobs of a list filled by receive_steps: new jobs go into the
// job index with their steps, known jobs reconcile their steps.  The caller
// holds "Update Queues"; it releases the list's references afterwards.
void process_received_steps(cmState& self, Vector<cmJob*>& jobs);

// Marks the job's steps of fast-path classes and tells the dispatch loop
// one arrived (the backfill scheduler's intake of a new job).
void mark_fast_path(cmState& self, cmJob* job);

// Makes the new steps that the active scheduler cannot run Not Run.
void check_new_steps(cmState& self, Vector<string>& ids);

// Orders the steps of a job by their identifiers, byte by byte.
int step_compare_qsort(const void* a, const void* b);

// cmState::enter_new_jobs (cmState.h) is the negotiator thread's entry for
// the jobs waiting in new_jobs_list.
