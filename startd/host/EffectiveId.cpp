/*
 * Changes the effective user id of one thread through raw system calls, and puts the saved id back
 * on destruction. The destructor acts only if the constructor completed the switch.
 */
#include "host/EffectiveId.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "log/Debug.h"

namespace {

// The thread's own ids: the raw calls, not the library's process-wide ones.
uid_t thread_uid() { return static_cast<uid_t>(::syscall(SYS_getuid)); }
uid_t thread_euid() { return static_cast<uid_t>(::syscall(SYS_geteuid)); }

// The -1 arguments leave the real and saved ids as they are; the real id 0 is what permits the way
// back.
bool set_thread_euid(uid_t uid) {
    const long keep = -1;
    return ::syscall(SYS_setresuid, keep, static_cast<long>(uid), keep) == 0;
}

}  // namespace

EffectiveId::EffectiveId(uid_t uid) : saved_(thread_euid()) {
    if (thread_uid() != 0 || saved_ == uid) return;
    // Another user's id is reached through root.
    bool ok = saved_ == 0 || uid == 0 || set_thread_euid(0);
    ok = ok && set_thread_euid(uid);
    if (!ok) {
        dprintfx(D_ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", static_cast<int>(uid));
        if (thread_euid() != saved_) set_thread_euid(saved_);
        return;
    }
    switched_ = true;
}

EffectiveId::~EffectiveId() {
    if (!switched_) return;
    // With saved id 500 and current id 600, the thread goes 600, 0, 500.
    if (thread_euid() != 0 && saved_ != 0) set_thread_euid(0);
    if (!set_thread_euid(saved_)) dprintfx(D_ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", static_cast<int>(saved_));
}
