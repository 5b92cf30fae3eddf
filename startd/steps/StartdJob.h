// The node daemon's job path on the wire: the start order of a scheduling
// daemon (3), the requests of a step's starter (88 fetch of the step, 129 a
// prestarted starter ready, 63 a new status, 117 the user's tasks ended),
// the kill (53) and vacate (56) orders, and the outbound transactions: the
// step to a prestarted starter (128) and the step's status to its
// scheduling daemon (63).
//
// Wire forms (XDR on a record stream, after the command code):
//   3 in:    route flag JOB_START_ROUTE_FLAG (0x24000003), one Job record (its first step is the
//            step; its machine-status list holds a Status for this
//            machine); answer: one integer (1 accepted, 2 ignored, -1
//            rejected, 0 not set up).
//   63 out:  step id (string), dispatch time (int), the Status record, end
//            of record, then a second record: the step's DispatchUsage on
//            this machine (its figures and accounting events), end of
//            record (a daemon that expects the second record empty skips
//            it; one from a node without usage is empty); answer: one
//            integer (negative: the scheduling daemon does not know the
//            step).
//   88 in:   step id; answer 1 (or 0: unknown), then route flag 0x45000058
//            and the Job, end of record; then one integer from the starter.
//   128 out: route flag 0x45000080, the Job, end of record; answer: one
//            integer.
//   63 in:   step id, then the Status record encoded on a record stream of
//            its own, as one opaque byte string; answer: one integer (1, or
//            -1 unknown step).
//   117 in:  step id; answer 1.   129 in: the starter's pid; no answer.
//   53 in:   step id; answer 1 when the step's status file exists, else 0.
//   56 in:   step id; answer 1, or -1 when the step is neither here nor
//            ended here (an ended step's end is then sent again).
//   78 out:  the limit type (int: 0 the step's hard CPU limit, 1 its soft
//            one, 2 the hard wall-clock limit, 3 the soft one), the QwLimit
//            record, end of record; not answered.
//   156 out: the new scheduling daemon's host; answer: one integer.
//   60 out:  step id, route flag 0x4200003C, the Status record carrying
//            the step's DispatchUsage (40214), end of record; answer: one
//            int.
#pragma once

#include <cstdint>
#include <vector>

#include "steps/StartdInbound.h"
#include "steps/StartdOutbound.h"
#include "util/QwString.h"

class DispatchUsage;
class Job;
class QwLimit;
class QwStream;
class NetProcess;
class Status;
class StartdStep;

// A step as its status file holds it: the dispatch time, the starter pid,
// the flag word and the job (one reference) with its step.
struct RecoveredStep {
    int32_t dispatchTime = 0;
    int32_t starterPid = 0;
    int32_t flags = 0;
    // When the step's wall clock was stopped (0: it runs) and the seconds
    // it stood still before.
    int64_t wallPausedAt = 0;
    int64_t wallPausedTotal = 0;
    Job* job = nullptr;
    StartdStep* step = nullptr;
    void release();
};
// The whole file into bytes; 0 when it cannot be opened.
int read_file_bytes(const string& path, std::vector<uint8_t>& bytes);
// 1 when the file was read whole.
int read_status_file(const string& path, RecoveredStep& out);

// The first step of a decoded job, as this daemon's step record; null
// when it has none.
StartdStep* first_step(Job* job);

// Helpers of the job path's inbound transactions.
const char* peer_name(const InboundTransAction& t);
// A request that starts, stops or reports on work comes from a daemon of
// the cluster: a TCP peer that passed the cluster handshake, or a local
// peer running as root or as the daemon's own user (the node's starters).
int peer_is_cluster_daemon(const InboundTransAction& t);
// Logs and fails the transaction (status 0) when its peer may not give it.
bool refused_peer(InboundTransAction& t, const char* what, int32_t& status);
// Writes one integer and ends the record; 1 when sent.
int answer_int(QwStream& s, int value);
// Reads the step id that begins a request; on failure logs failure (with
// errno when it holds %d) and fails the transaction.  With skip the rest of
// the record is skipped.
bool read_step_id(QwStream& s, string& id, const char* failure, int32_t& status, bool skip = true);
// The step's status file in the terminated directory exists.
bool terminated_file_exists(const string& stepId);

// The dispatch time as the logs show it; "UNKNOWN" for 0.
string dispatch_time_text(int32_t when);

class JobStartInboundTransaction : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class SendJobStepInboundTransaction : public StepPathCmd<InboundUserCmd> {
public:
    using StepPathCmd<InboundUserCmd>::StepPathCmd;
    void do_command() override;
};

class AvailableStarterInboundTransaction : public StepPathCmd<InboundUserCmd> {
public:
    using StepPathCmd<InboundUserCmd>::StepPathCmd;
    void do_command() override;
};

// 63 and 117 are served also while the daemon shuts down.
class StatusUpdateInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};

class UserTasksTerminatedInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};

class KillJobCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class VacateJobCommand : public StepPathCmd<InboundStartd> {
public:
    using StepPathCmd<InboundStartd>::StepPathCmd;
    void do_command() override;
};

class JobStepOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit JobStepOutboundTransaction(StartdStep* step);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    int32_t retry_count_ = 0;
    int32_t retry_limit_ = 3;
};

// 78 to a step's starter: the limit type, the limit record, end of
// record; not answered.  Three retries.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* step, int32_t type, const QwLimit& limit);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    int32_t type_;
    int32_t code_;
    int64_t hard_;
    int64_t soft_;
    RetryCount retry_;
};

// 156 to a step's starter: the new scheduling daemon's host, end of
// record; answered by one integer (not looked at).  Never retried.
class MoveSpoolJobsOutboundTransaction : public OutboundTransAction {
public:
    explicit MoveSpoolJobsOutboundTransaction(const string& host);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override { return Thread::loseControl(); }

private:
    string host_;
};

// 60 to the step's scheduling daemon: the step id, then (route flag
// 0x4200003C) this machine's Status of the step with its usage, end of
// record; answered by one integer (-1: refused).  Retried only for a
// terminal status, while the daemon runs.
class AcctUpdateCommand : public OutboundTransAction {
public:
    explicit AcctUpdateCommand(StartdStep* step);
    ~AcctUpdateCommand() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override { return Thread::loseControl(); }

private:
    string step_id_;
    Status* status_copy_;
};

class SendStatusOutboundTransaction : public OutboundTransAction {
public:
    // usage (null: none) is the step's dispatch usage as it stands, which
    // the report takes over.
    SendStatusOutboundTransaction(StartdStep* step, DispatchUsage* usage);
    ~SendStatusOutboundTransaction() override;
    void do_command() override;
    // A report holds only its own copy of the status: it does not hold the
    // process-wide control lock while it waits for the acknowledgement.
    int set_thread_control() override { return Thread::loseControl(); }
    _reinit_rc reInit(int attempts) override;
    const Status* status() const { return status_copy_; }

private:
    string step_id_;
    int32_t dispatch_time_;
    int32_t ack_ = 0;
    bool reconstructed_;
    Status* status_copy_;
    DispatchUsage* usage_;
};
