// A user's checkpoint request (qwckpt, code 94; wire form in
// cmd/JobControl.h): the scheduling daemon checks that the step runs here
// and that the requester owns it or administers the cluster, sends the
// checkpoint order (94) to the step's first machine, whose node daemon
// passes it to the step's starter, and answers.  A requester that waits is
// answered again when the step's node reports the checkpoint's end or a
// start that failed (the checkpoint updates, 93), when the step ends first,
// or after CKPT_REQUEST_WAIT_S seconds without word.  After a good
// checkpoint the step goes on, is removed (action 1) or is put on user hold
// at the central manager in the requester's name and vacated (action 2), as
// the requester asked.
//
// Wire form of the order to the node (XDR, after the command code): the
// CkptOrderParms record (the step, this host to hear of a refusal, kind
// 1), end of record; not answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "trans/TransAction.h"

class CkptOrderParms;
class Schedd;

// The requesters that wait for the outcome of a step's checkpoint.
class CkptWaiters {
public:
    struct Waiter {
        std::string step;
        bool done = false;
        int32_t outcome = 1;  // QwCkptOutcome
        std::string message;
    };

    // One more requester waits for the step's checkpoint.
    std::shared_ptr<Waiter> add(const std::string& step);
    // Settles every requester that waits on the step.
    void settle(const std::string& step, int32_t outcome, const std::string& message);
    // Waits until w is settled or bound has passed (then it is settled as
    // unknown); takes w off the list either way.
    void wait(const std::shared_ptr<Waiter>& w, std::chrono::seconds bound);
    // Wakes every requester (the daemon stops): no word of the outcome.
    void stop();
    std::size_t waiting() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::multimap<std::string, std::shared_ptr<Waiter>> waiting_;
    bool stopped_ = false;
};

// The checkpoint order to the node daemon of the step's first machine.
class NodeCkptOrderOutbound : public OutboundTransAction {
public:
    explicit NodeCkptOrderOutbound(CkptOrderParms* order);
    ~NodeCkptOrderOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;
    void cancel() override;

private:
    void failed();
    CkptOrderParms* order_;
    bool reported_ = false;
};

// Serves the checkpoint request (94) of the commands on this machine.
void register_ckpt_request_command(Schedd& schedd);
