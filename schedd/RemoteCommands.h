// Users' requests in a user's name to a central manager: the user hold
// after a checkpoint, and the requests of a user of another cluster of the
// multicluster (remove, hold, priority, modify; wire forms in
// cmd/RemoteCommand.h).
//
// REMOTE_COMMAND (137) comes from a user of this machine on the Unix
// socket: the kernel names the user.  The daemon hands it over to the
// scheduling daemon of the named cluster (REMOTE_COMMAND_IN, 138, over TCP
// with the cluster key), which sends it to its own central manager with a
// credential for the user signed with the key, and answers what the
// central manager answered.  Each hop is bounded in time; a request that
// cannot go on is answered "not sent" with the reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/RemoteCommand.h"
#include "trans/TransAction.h"

class Context;
class Schedd;

// The outcome of a user request to the central manager: the first word of
// it counts.
class UserRequestOutcome {
public:
    void finish(const RemoteAnswer& a);
    void fail(const std::string& why);
    // The outcome, or "not sent" when none came within bound.
    RemoteAnswer wait(std::chrono::seconds bound);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    RemoteAnswer answer_;
};

// A user request (code) to the central manager in a user's name: its
// record, then the user's credential signed with the cluster key (the
// central manager names no user of a daemon's connection otherwise);
// answered with an integer, 0 when the central manager took it, and for a
// refused modify request (35) the lists of its reasons.
class UserRequestOutbound : public OutboundTransAction {
public:
    UserRequestOutbound(int32_t code, Context* parms, std::string credential,
                        std::shared_ptr<UserRequestOutcome> outcome);
    ~UserRequestOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;
    void cancel() override;
    void dequeued() override;

private:
    int32_t code_;
    Context* parms_;
    std::string credential_;
    std::shared_ptr<UserRequestOutcome> outcome_;
    // The request's record went out whole: the central manager may have
    // acted on it, so it is not sent again (a priority change or a modify
    // would count twice).
    bool sent_ = false;
};

void register_remote_commands(Schedd& p);
// The queries and submissions for another cluster (RemoteQueries.cpp).
void register_remote_queries(Schedd& p);
