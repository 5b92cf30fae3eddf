// Outbound transactions of the node daemon that the process object sends
// itself: the shutdown notice to the central manager (27), the
// central-manager time-out notice to the master daemon (66), and the
// retry rule shared by the transactions that may be tried three more times.
#pragma once

#include <cstdint>

#include "trans/TransAction.h"
#include "util/QwString.h"

class ShutdownSync;

// Retry rule of the machine update (20), the preempt (95) and the unpreempt
// (96): after a failure, retry while the count, taken before it is lowered,
// is above 0.  So three retries, and the fourth failure gives up.
class RetryCount {
public:
    explicit RetryCount(int32_t count = 3) : count_(count) {}
    OutboundTransAction::_reinit_rc next() {
        return count_-- > 0 ? OutboundTransAction::REINIT_RETRY : OutboundTransAction::REINIT_GIVE_UP;
    }
    int32_t left() const { return count_; }

private:
    int32_t count_;
};

// Code 27: the request is the header alone.  Releases the shutdown sync
// once the record is sent, and also when the attempt failed (the notice is
// never retried), so the shutdown always goes on.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownOutboundTransaction(ShutdownSync* sync);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    // A notice the queue gives up or drops unsent releases the sync too.
    void cancel() override;

private:
    void release(const char* who);
    ShutdownSync* sync_;
    bool released_;
};

// Code 66: the central manager's name, then the end of the record.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cmName);
    void do_command() override;
    const string& cmName() const { return cm_name_; }

private:
    string cm_name_;
};

// Code 95 and 96 to a step's starter: the header alone, three retries.
class PreemptOutboundTransaction : public OutboundTransAction {
public:
    PreemptOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    RetryCount retry_;
};

class UnpreemptOutboundTransaction : public OutboundTransAction {
public:
    UnpreemptOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    RetryCount retry_;
};

// Kinds of daemons in the route flag.
constexpr int32_t ROUTE_SCHEDD = 2;
constexpr int32_t ROUTE_CM = 3;
constexpr int32_t ROUTE_STARTD = 4;
constexpr int32_t ROUTE_STARTER = 5;
constexpr int32_t ROUTE_MASTER = 9;
