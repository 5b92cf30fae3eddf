// The spool move of the command interface: the jobs that a spool directory
// holds (typically the spool of a scheduling daemon that has failed) are
// taken over by the scheduling daemon of another machine, each keeping its
// identifier.
//
// The request (code MOVE_SPOOL_COMMAND to the target scheduling daemon, on
// its Unix socket, where the kernel names the requesting user, who must be
// an administrator): string the spool directory (an absolute path), end of
// record.  The answer, one record: int the result (0 every job was taken,
// 1 some were not, -1 the request was refused as a whole), string why (for
// -1), int the number of jobs, then for each string its identifier, int 0
// taken or 1 not taken, string why; end of record.
#pragma once

#include <cstdint>

class QwError;

// The daemons' one numbering gives the spool move 156.
constexpr int32_t MOVE_SPOOL_COMMAND = 156;
// The most jobs one answer lists.
constexpr int32_t MOVE_SPOOL_MAX_JOBS = 1000000;
// How long the command waits for the answer: the daemon tells the central
// manager of every job before it answers.
constexpr int MOVE_SPOOL_ANSWER_S = 3600;

// One spool move: a null-ended list holding exactly one host (the target
// scheduling daemon's machine), the spool directory, and an integer, 0.
struct QW_MOVE_SPOOL_PARMS {
    char** hosts;
    char* directory;
    int32_t flags;
};

// Called for each job of the spool: flag 0 it was taken over, non-zero it
// was not (err then holds why, a QwError chain, which the callback frees).
typedef void (*QwMoveSpoolCallback)(char* job, int flag, void** err);

// Moves the spool of the first record of the null-ended list.  0 when the
// daemon took every job; otherwise the error chain says why (the request
// was refused, could not be sent, or some jobs were not taken).
int qw_move_spool(int version, QW_MOVE_SPOOL_PARMS** parms, QwMoveSpoolCallback callback, QwError** error);
