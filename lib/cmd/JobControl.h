// The job-control calls of the programming interface: a change to one
// queued step (qw_modify, the modify request 35), the preemption and
// resumption of steps (qw_preempt_jobs, 95) and the checkpoint request of
// one step (qw_ckpt), with the error chain they leave (qw_error).
#pragma once

#include <cstdint>
#include <string>

class QwError;

constexpr int QW_API_VERSION = 340;

// One change: the kind (QwModifyKind) and its value, a pointer to a 32-bit
// int, to a 64-bit int (CONSUMABLE_MEMORY) or the C text itself.
struct QW_MODIFY_ENTRY {
    int32_t op;
    void* value;
};

// Sends the first entry's change of the first step to the central manager
// (with QW_CLUSTER_LIST naming another cluster: refused, no multicluster
// is configured).  0 when the central manager took it; otherwise the
// error chain says why (each refusal code with its step, and the texts
// the central manager sent).
int qw_modify(int version, QwError** error, QW_MODIFY_ENTRY** entries, char** steps);

// A preempt or resume request of qwpreempt.
struct QW_PREEMPT_REQUEST {
    int32_t resume;  // 1 resume, 0 preempt
    int32_t method;  // PREEMPT_SUSPEND ... PREEMPT_USER_HOLD; -1 none given (suspend)
    char** users;
    char** hosts;
    char** jobs;     // job and step identifiers as typed
};

// Sends the first request.  0 when the central manager took it, -1 when it
// refused the requester (not an administrator), -2 when the request named
// jobs and steps and none of them is known there (the error chain holds
// "<program>: Job <id> does not exist." for each job, then each step), 1
// when it could not be sent; the error chain says why.
int qw_preempt_jobs(int version, QwError** error, QW_PREEMPT_REQUEST** requests);

// A move request of qwmovejob: the cluster the job goes to and the job.
struct QW_MOVE_JOB_REQUEST {
    char* cluster;
    char* job_id;
};

// Asks the central manager to move the first request's job, which has not
// started, to another cluster of the multicluster.  0 when the central
// manager took the request (the job's scheduling daemon carries the move
// out); -1 not an administrator, -2 no such job, -3 no multicluster or no
// such cluster, 1 not sent; the error chain says why.
int qw_move_job(int version, QwError** error, QW_MOVE_JOB_REQUEST** requests);

// The preempt method code of a name: "su" 0, "vc" 1, "rm" 2, "sh" 3,
// "uh" 4 (case-blind); -1 for any other word.
int preemptMethodEnum(const char* name);

// The checkpoint error record of a checkpoint request.
struct QW_CKPT_ERROR {
    char* message;         // heap text, the caller frees it
    int32_t primary;
    int32_t secondary_hi;
    int32_t secondary_lo;
    int32_t unused4;
    int32_t message_len;
    int32_t unused[4];
};

// The checkpoint request of qwckpt.
struct QW_CKPT_REQUEST {
    int32_t version;       // 340
    char* step_id;
    int32_t kind;          // 0 go on, 1 terminate, 2 user hold after the checkpoint
    int32_t wait;          // 1 wait for the result
    int32_t word4;         // 2
    QW_CKPT_ERROR* error;
    int32_t result;        // non-zero: the checkpoint failed
    int32_t word7, word8;
};

// Asks the step's scheduling daemon (the host of the step's identifier)
// for a checkpoint.  0 sent (and, when waiting, done: result tells whether
// it succeeded), 1 done without status, -2 the daemon holds no such step,
// any other value not sent; the error record says why.
int qw_ckpt(QW_CKPT_REQUEST* request);

// The checkpoint request to a step's scheduling daemon (code 94): the
// CkptOrderParms record (the step, kind 1), then two integers, what is to
// become of the step after a good checkpoint (QW_CKPT_REQUEST::kind) and
// whether the requester waits (1) for the outcome, end of record.  It is
// answered at once with an integer (0 taken and sent on to the step's
// node, -1 refused, -2 the daemon holds no such step) and a text (why it was refused), end of record; when
// the requester waits and the request was taken, once more when the
// checkpoint is over: an integer (0 it was taken, 1 no word of its outcome
// came within CKPT_REQUEST_WAIT_S seconds, -1 it failed) and a text (what
// the node said), end of record.
constexpr int32_t CKPT_REQUEST_COMMAND = 94;
constexpr int CKPT_REQUEST_WAIT_S = 7200;
constexpr int32_t CKPT_ANSWER_NOT_KNOWN = -2;
enum QwCkptOutcome : int32_t { CKPT_OUTCOME_TAKEN = 0, CKPT_OUTCOME_UNKNOWN = 1, CKPT_OUTCOME_FAILED = -1 };
// The scheduling daemon's host of a step identifier host.jobid.stepid (the
// host may hold dots itself); empty when the identifier is not of that
// form.
std::string ckpt_step_host(const char* step_id);

// Prints every message of the chain through the default printer and frees
// the chain (the severity is not used: a command prints them all).
void qw_error(QwError** error, int severity);
