// The whole-queue answer of the job query: every job's record, in the order
// of the step index, on the reply.  The records are made in memory in runs
// of jobs, each run put on the reply as one block; with a long queue a few
// helper threads make the runs while the connection's thread writes them in
// order, so the bytes are the same whichever thread made a run.
#pragma once

#include <cstddef>
#include <vector>

class Job;
class QwStream;

// How a whole-queue answer is made: its jobs go in runs of jobs_per_run;
// when the answer has at least least_runs such runs, up to helpers threads
// make runs beside the connection's own (none below two helpers: one
// would only take turns with the connection's thread).  Made by helpers,
// the first run has first_run_jobs jobs (0: jobs_per_run) and each next
// one twice as many as the one before, up to jobs_per_run, so that the
// answer's first bytes leave early.
struct WholeQueueThreads {
    unsigned helpers = 0;
    std::size_t least_runs = 1;
    std::size_t jobs_per_run = 256;
    std::size_t first_run_jobs = 0;
};

// The daemon's own: runs of 256 jobs (the first of 32, then 64 and 128,
// when helpers make them), and for an answer of 4 runs of 256 or more as
// many helpers as the process has processors to spare beside the
// connection's thread, at most 4.
WholeQueueThreads whole_queue_threads();

// Sends the records of jobs (each held by a reference, let go here) on the
// reply, in order, up to the first that cannot be made or sent; 1 when all
// went.  The records are made with the reply's list settings and route
// flag, for the transaction the calling thread serves (its peer and its
// field list), whichever thread makes them; each step is read under its
// read lock, as its job's list takes it.  No step lock is held while the
// reply waits for its reader.
int send_whole_queue(QwStream& reply, std::vector<Job*>& jobs, const WholeQueueThreads& how);
