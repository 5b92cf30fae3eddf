// The scheduling daemon's requests: what it answers (submissions, the
// central manager's orders) and what it sends the central manager.
//
// Wire forms of the orders, as the central manager writes them (each one
// record, answered with one integer, 1 taken):
//   3    string step id, the step record
//   65   string step id, string messages
//   5    string step id, int priority
//   4    string step id, int flags (hold times may follow)
//   2    the machine and the list of its names
//   133  string step id, string reason, int state
//   25   nothing; answered with every queued job record and an integer
//        element 0 instead of an integer
//   118  nothing
//   131  nothing; from protocol version 133 on answered with the
//        daemon's reservation records and an integer element -1, after
//        which the central manager sends the reservations the daemon must
//        take over up to an integer element, answered with nothing
//   124  the reservation record (answered 1 once journaled)
//   125  string reservation id, int actual end time (answered 0 once the
//        reservation is gone here, -1 when not)
//   126  string step id, string reservation id, empty after an unbind
//        (answered 1 once journaled, 0 for a step not queued here)
//   143  the move record (QwMoveJobParms); answered 1 once the job is in the
//        other cluster's journal and has left this queue, 0 when it did not
//        move (JobMove.cpp)
// and between the scheduling daemons of two clusters:
//   144  string origin ("<cluster>/<job id>"), string owner, int uid, int
//        queue date, string file name, string initial directory, bytes the
//        job command file; answered int 1 and the new job's id, or int 0
//        and the reason
// Orders are taken only from a peer that proved the cluster key, never on
// the Unix socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trans/TransAction.h"

class Schedd;

// The daemon's state has locks of its own; its requests never hold the
// process-wide control lock, so that an order of the central manager is
// answered while a request of this daemon waits on the central manager or
// on a peer.
class ScheddRequestInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int set_thread_control() override;
};

// Whether the request came over TCP from a daemon that proved the cluster
// key; when not, logs "<refused> from <peer> is refused: the peer did not
// prove the cluster key." and answers false.
bool from_key_holder(const InboundTransAction& t, const char* refused);

// Fills the daemon's command table.
void register_schedd_commands(Schedd& schedd);
// The job query (31), in JobQuery.cpp.
void register_job_query_command(Schedd& schedd);
// The moves of jobs to and from other clusters (JobMove.cpp).
void register_job_move_commands(Schedd& schedd);
// Whether the request comes from a central manager of this cluster (a peer
// that proved the cluster key); what names the request for the refusal's
// log line.
bool schedd_order_from_central_manager(const InboundTransAction& t, const char* what);
// The history transfer of qwacctmrg (HistoryTransfer.cpp).
void register_history_transfer_command(Schedd& schedd);
// qwmovespool's request (SpoolMove.cpp).
void register_spool_move_command(Schedd& schedd);

// The protocol version the daemon announces in its machine record.
constexpr int32_t SCHEDD_PROTOCOL_VERSION = 140;

// How a new-job request ended: 1 taken, 0 refused (reason), -1 not
// answered.
struct CmOutcome {
    int answer = -1;
    std::string reason;
    // The jobs the request did not carry (it was full), in their order.
    std::vector<int32_t> left;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
    CmOutcome() = default;
    CmOutcome(const CmOutcome& o) : answer(o.answer), reason(o.reason), left(o.left), done(o.done) {}
    void finish(int a, const std::string& why);
    void leave_out(std::vector<int32_t> numbers);
    // Waits until the request has ended; answers a copy.
    CmOutcome wait();
};

// 7: the jobs of numbers, built from the journal, then an integer element 0;
// answered by an integer (0 followed by the reason).  The request takes jobs
// while they come to less than JOB_LIST_SOFT_BYTES (trans/Commands.h), and
// always its first job; the others are left to the outcome (left).  A failed attempt is
// not retried by the queue: the sender thread keeps the jobs and tries again
// after its back-off.
class JobNewOutbound : public OutboundTransAction {
public:
    JobNewOutbound(std::vector<int32_t> numbers, std::shared_ptr<CmOutcome> outcome);
    ~JobNewOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;
    void cancel() override;
    void dequeued() override;

private:
    std::vector<int32_t> numbers_;
    std::shared_ptr<CmOutcome> outcome_;
};

// 22: the daemon has (re)started; nothing follows.
class ScheddResetOutbound : public OutboundTransAction {
public:
    ScheddResetOutbound();
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;
};

// 23: the daemon's machine record (name, protocol version, state 0).
class ScheddUpdateOutbound : public OutboundTransAction {
public:
    explicit ScheddUpdateOutbound(std::string host);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string host_;
};

// 153: the daemon's fair-share table (its name, this host, then its
// records), answered by an integer: the central manager's fair-share
// interval, 0 when fair share is off there, -1 when it could not read the
// table.  A failed attempt is not retried: the next update sends a newer
// table.
class FairShareDataOutbound : public OutboundTransAction {
public:
    explicit FairShareDataOutbound(std::string host);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override;

private:
    std::string host_;
};
