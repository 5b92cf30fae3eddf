/*
 * Queues step reports for later handling and passes each to the handler registered for its command
 * code. Reports wait in two pairs of parallel vectors, one for fast-path steps and one for the
 * others, guarded by pending_status_update_lock. Adding a report requests a cycle;
 * processPendingStatusUpdates then empties both pairs and calls the handlers outside the lock.
 */
#include "state/PendingUpdates.h"

#include <atomic>

#include "state/cmState.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"

namespace {

const char* const kLockName = "pending_status_update_lock";

// The eight step reports, in the order of their slots.
constexpr AllCommands kReportCodes[] = {8, 9, 10, 11, 12, 98, 99, 114};

// Code 98 answers slot 5; a code not in the table, such as 13, answers -1, which set refuses and
// get turns into null.
int slot_of(AllCommands code) {
    for (int i = 0; i < static_cast<int>(sizeof kReportCodes / sizeof kReportCodes[0]); ++i)
        if (kReportCodes[i] == code) return i;
    return -1;
}

}  // namespace

int StatusUpdateHandlers::set(AllCommands code, StatusUpdateHandler fn) {
    const int i = slot_of(code);
    if (i < 0) return 0;
    fn_[i].store(fn);
    return 1;
}

StatusUpdateHandler StatusUpdateHandlers::get(AllCommands code) const {
    const int i = slot_of(code);
    return i < 0 ? nullptr : fn_[i].load();
}

int set_status_update_handler(cmState& state, AllCommands code, StatusUpdateHandler fn) {
    return state.status_update_handlers.set(code, fn);
}

// No reference is taken here although processPendingStatusUpdate releases one, so the caller hands
// its own over with the step. Code and step go in under one lock hold, because equal indexes are
// what pairs them.
void cmState::pendingStatusUpdate(cmStep* step, AllCommands code) {
    static const char* const fn = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    const bool fast = step->fast_path;
    SimpleVector<cmStep*>& steps = fast ? fastpath_pending_steps : pending_steps;
    SimpleVector<AllCommands>& codes = fast ? fastpath_pending_commands : pending_commands;
    write_lock(pending_status_update_lock, fn, kLockName);
    codes.insert(code);
    steps.insert(step);
    release_lock(pending_status_update_lock, fn, kLockName);
    request_cycle(CycleRequest::mark);
}

int cmState::pendingStatusUpdates() {
    static const char* const fn = "int cm::pendingStatusUpdates()";
    read_lock(pending_status_update_lock, fn, kLockName);
    const int n = pending_commands.size() + fastpath_pending_commands.size();
    release_lock(pending_status_update_lock, fn, kLockName);
    return n;
}

// Fast-path reports come first: with A on the fast path and B, C waiting, the order is A, B, C.
// Copying and clearing share one write lock, so a report added meanwhile is neither lost nor
// handed out twice.
int cmState::pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& codes) {
    static const char* const fn = "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    steps.clear();
    codes.clear();
    write_lock(pending_status_update_lock, fn, kLockName);
    for (int i = 0; i < fastpath_pending_commands.size(); ++i) {
        steps.insert(fastpath_pending_steps[i]);
        codes.insert(fastpath_pending_commands[i]);
    }
    for (int i = 0; i < pending_commands.size(); ++i) {
        steps.insert(pending_steps[i]);
        codes.insert(pending_commands[i]);
    }
    fastpath_pending_steps.clear();
    fastpath_pending_commands.clear();
    pending_steps.clear();
    pending_commands.clear();
    const int n = codes.size();
    release_lock(pending_status_update_lock, fn, kLockName);
    return n;
}

int cmState::processPendingStatusUpdates() {
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    const int n = pendingStatusUpdates(steps, codes);
    // A handler may queue further reports, as the lock is free; they wait for the next call.
    for (int i = 0; i < n; ++i) processPendingStatusUpdate(steps[i], codes[i]);
    return n;
}

void cmState::processPendingStatusUpdate(cmStep* step, AllCommands code) {
    if (StatusUpdateHandler fn = status_update_handlers.get(code)) {
        fn(*this, step);
    } else {
        dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", code,
                 step->id().chars());
    }
    // Released for an unknown code too, or the step's reference would leak.
    step->rel_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}
