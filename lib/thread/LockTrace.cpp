/*
 * Wraps a semaphore's shared, exclusive and release operations with log lines. The lock is taken
 * or released whether or not tracing is on, and its result is passed back unchanged.
 */
#include "thread/LockTrace.h"

#include "log/Debug.h"
#include "thread/Semaphore.h"

namespace {

const char* state_of(Semaphore& lock) {
    SemInternal* impl = lock.internal();
    return impl ? impl->state() : "";
}

int readers_of(Semaphore& lock) {
    SemInternal* impl = lock.internal();
    return impl ? impl->reader_count() : 0;
}

bool tracing() { return dprintf_flag_is_set(D_LOCKING); }

}  // namespace

// The attempt is logged before pr can block, so a thread stuck here leaves an attempt without a
// matching Got line.
int read_lock(Semaphore& lock, const char* caller, const char* name) {
    if (tracing())
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 caller, name, state_of(lock), readers_of(lock));
    int rc = lock.pr();
    if (tracing())
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", caller, name,
                 state_of(lock), readers_of(lock));
    return rc;
}

// On a read/write lock with two readers inside, the first line shows Shared and 2, the second
// Exclusive and 0.
int write_lock(Semaphore& lock, const char* caller, const char* name) {
    if (tracing())
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                 caller, name, state_of(lock), readers_of(lock));
    int rc = lock.p();
    if (tracing())
        dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", caller, name,
                 state_of(lock), readers_of(lock));
    return rc;
}

int release_lock(Semaphore& lock, const char* caller, const char* name) {
    // Logged first because after v a waiter may take the lock and destroy it.
    if (tracing())
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", caller,
                 name, state_of(lock), readers_of(lock));
    return lock.v();
}
