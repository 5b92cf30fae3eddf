// Starting a task of a running job step on one of its machines.
//
// A task spawner (qwspawn) asks the node daemon on host for a new task of
// the step: the daemon hands the connection to the step's starter, which
// answers whether it takes one more task and, when it does, runs the
// command under the step's identity, in its directory, environment and
// process group, with the task's standard output and error (and, in mode
// 1, its standard input) on the connection.  What the task writes then
// arrives on the descriptor answered.
//
// The exchange on the connection:
//   caller -> node     167, the step id, end of record
//   starter or node -> caller
//                      int32: 1 ready, -7 every task of this machine has
//                      started, -8 the step is not running there, -9 it
//                      has already ended; end of record
//   caller -> starter  the command text, the mode (0 or 1), end of record
//   then the task's bytes, unframed, until the task's output ends.
#pragma once

class JobManagement;
class QwError;
class QwMachine;
class Step;

namespace qwspawn_result {
constexpr int kCommunication = -2;  // the node daemon cannot be reached or broke off
constexpr int kAllStarted = -7;
constexpr int kNotFound = -8;
constexpr int kTerminated = -9;
}  // namespace qwspawn_result

// The descriptor (above 0) carrying the task's output, or one of the codes
// above.  mode 1 connects the task's standard input as well.
int qw_spawn_mpich_task(const char* host, const char* step_id, const char* command, int mode);
// Keeps the text of the last refusal the caller reported.
void qw_spawn_mpich_error(const char* text);
// The text last kept by qw_spawn_mpich_error (empty at first).
const char* qw_spawn_mpich_last_error();

// The task-spawn calls of a program that runs inside a job step, by which
// it starts a command on each of the step's machines (the exchange above,
// in steps a caller drives one by one):
//
// qw_init_job: the handle of the running step, from QWRT_STEP_ID (the
// starter names the step there); 0 and *handle (the caller deletes it), or
// -1 when the program runs in no step.
int qw_init_job(JobManagement** handle);
// Opens the connection to the node daemon of machine and asks for a task
// of the step that runs command (standard input not connected): the
// connection's descriptor (above 0), or -1 with *error (the caller deletes
// it) saying why.  version is the interface's, 340.
int qw_spawn_connect(int version, void* handle, Step* step, QwMachine* machine, const char* command,
                     QwError** error);
// What is left to send on the connection before its answer: 0 (more
// exchange: the answer is to be read), 1 (complete), -1 with *error.
int qw_spawn_write(int version, int fd, void* handle, QwError** error);
// Reads the answer and, when the task is taken, sends the command: 1
// complete (what the task writes comes on fd from now on), 0 more to
// read, -1 with *error (the task was refused: all of the machine's tasks
// started, the step does not run there or has ended, or the node daemon
// broke off; fd is closed).
int qw_spawn_read(int version, int fd, void* handle, QwError** error);
