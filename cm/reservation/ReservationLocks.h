// The locks a make or change request holds while it checks, selects and
// applies: "serverpath" shared, then "Update Queues", the order the
// negotiator's cycle takes them in.  Taking "Update Queues" first would let
// a cycle that starts meanwhile hold "serverpath" and wait for "Update
// Queues" while the request, in its machine selection, waits for
// "serverpath": both, and every machine update after them, would wait for
// ever.  Released "serverpath" first.
#pragma once

#include "state/cmState.h"
#include "thread/LockTrace.h"

namespace reservation_locks {

inline void lock_request(cmState& state, const char* who) {
    read_lock(state.serverpath.lock(), who, "serverpath");
    lock_queues(state, who);
}

inline void unlock_request(cmState& state, const char* who) {
    release_lock(state.serverpath.lock(), who, "serverpath");
    unlock_queues(state, who);
}

}  // namespace reservation_locks
