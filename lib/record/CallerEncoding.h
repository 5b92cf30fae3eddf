// What a record's encoding reads from its thread, taken from one thread to
// another: the transaction served (its peer, which elements route, which
// fields) and whether the lists' auxiliary flag travels to that peer.  A
// helper thread that encodes records on behalf of another holds the other's
// for as long as it works, and encodes the same bytes as the other would.
#pragma once

#include "record/ContextList.h"
#include "thread/Thread.h"

struct CallerEncoding {
    void* transaction = nullptr;
    bool travels = true;

    // The calling thread's.
    static CallerEncoding of_calling_thread() {
        CallerEncoding e;
        e.transaction = Thread::current()->transaction();
        e.travels = context_list_detail::auxiliary_travels();
        return e;
    }
};

// Holds a caller's encoding on the calling thread while it lasts.
class CallerEncodingScope {
public:
    explicit CallerEncodingScope(const CallerEncoding& state)
        : thread_(Thread::current()), previous_(thread_->transaction()), answer_(state.travels) {
        thread_->set_transaction(state.transaction);
    }
    ~CallerEncodingScope() { thread_->set_transaction(previous_); }
    CallerEncodingScope(const CallerEncodingScope&) = delete;
    CallerEncodingScope& operator=(const CallerEncodingScope&) = delete;

private:
    Thread* thread_;
    void* previous_;
    const context_list_detail::AuxiliaryAnswer answer_;
};
