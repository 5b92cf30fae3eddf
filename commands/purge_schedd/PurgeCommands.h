// The purge tool's transactions: the machine and job queries (32, 31) and
// the removal report (8) to the central manager, the purge order (16) and
// the file-removal order (17) to node daemons, and the node daemons' status
// report (63) on the tool's own port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PurgeStep.h"
#include "trans/TransAction.h"

class Element;
class QwStream;

// 32 (all machines) or 31 (the jobs of one scheduling daemon's host).  The
// records answered are appended to out (one reference each); the counter
// is signalled when the transaction goes, answered or given up.
class PurgeQueryOutbound : public OutboundTransAction {
public:
    static constexpr int kTryLimit = 5;
    PurgeQueryOutbound(int32_t code, const std::string& host, std::vector<Element*>* out,
                       std::shared_ptr<Completion> done, bool* answered);
    ~PurgeQueryOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    void drop_partial();
    std::string host_;
    std::vector<Element*>* out_;
    std::vector<Element*> got_;
    std::shared_ptr<Completion> done_;
    bool* answered_;
};

// 8: the step has been removed.  Retried until it goes through.
class PurgeRemovedOutbound : public OutboundTransAction {
public:
    explicit PurgeRemovedOutbound(const std::string& step_id);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void cancel() override;
    int set_thread_control() override;

private:
    std::string step_id_;
    bool signalled_ = false;
};

// 16: purge the step, reporting to port.
class PurgeOrderOutbound : public OutboundTransAction {
public:
    static constexpr int kTryLimit = 3;
    PurgeOrderOutbound(const std::string& step_id, const std::string& machine, int port);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void cancel() override;
    int set_thread_control() override;

private:
    void give_up(int tries);
    std::string step_id_;
    std::string machine_;
    int32_t port_;
    bool given_up_ = false;
};

// 17: remove the node daemon's files of the step.  The counter is
// signalled when the transaction goes, sent or given up.
class PurgeFilesOutbound : public OutboundTransAction {
public:
    static constexpr int kTryLimit = 3;
    PurgeFilesOutbound(const std::string& step_id, const std::string& machine, std::shared_ptr<Completion> done);
    ~PurgeFilesOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string step_id_;
    std::string machine_;
    std::shared_ptr<Completion> done_;
};

// 63 "JobStatus": a node daemon's report on a step it was ordered to purge.
class PurgeStatusInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    int set_thread_control() override;
};
