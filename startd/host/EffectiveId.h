// EffectiveId: switches the calling thread's effective user id for a scope
// and restores it at the scope's end.
//
// Only a daemon started as root (real user id 0) switches: it signals its
// starters as root and touches a user's files as that user.  A daemon
// started by another user runs every starter as itself, so it signals them
// as it is and never asks for root.  The switch is made for the calling
// thread alone (the kernel keeps credentials per thread), so the other
// threads of the daemon keep theirs.
#pragma once

#include <sys/types.h>

class EffectiveId {
public:
    explicit EffectiveId(uid_t uid);
    ~EffectiveId();
    EffectiveId(const EffectiveId&) = delete;
    EffectiveId& operator=(const EffectiveId&) = delete;

    // Whether the scope changed the thread's effective user id.
    bool switched() const { return switched_; }

private:
    uid_t saved_;
    bool switched_ = false;
};
