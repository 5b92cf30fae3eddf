// Lock operations traced under D_LOCKING, in the one wording every program
// uses:
//
//     LOCK: (<caller>) Attempting to lock <name> for read.  Current state is <state>, <n> shared locks
//     <caller> : Got <name> read lock.  state = <state>, <n> shared locks
//     LOCK: (<caller>) Releasing lock on <name>.  state = <state>, <n> shared locks
//
// (and the same with "write").  `caller` is the calling function's full
// signature (__PRETTY_FUNCTION__), `name` the lock's name.  Nothing is
// written, and the lock's state is not even read, while D_LOCKING is off.
#pragma once

class Semaphore;

// Takes the lock shared (pr).  Answers the lock's result.
int read_lock(Semaphore& lock, const char* caller, const char* name);
// Takes the lock exclusively (p).  Answers the lock's result.
int write_lock(Semaphore& lock, const char* caller, const char* name);
// Releases the lock (v), tracing before the release.  Answers the lock's result.
int release_lock(Semaphore& lock, const char* caller, const char* name);
