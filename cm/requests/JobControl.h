// The job-control requests of the commands: the modify request (35) of
// qwmodify, which changes one queued step and passes the change on to the
// step's scheduling daemon, and the preempt and resume request (95) of
// qwpreempt.  What each decides is the engine's (sched/JobDecisions.h):
// the handlers decode, take the locks, call it and reply.
//
// Who asks is what the connection proves (requests/UserCmd.h), never a
// name the request carries.
#pragma once

#include <cstdint>

#include "requests/UserCmd.h"
#include "sched/JobDecisions.h"
#include "stream/Vector.h"
#include "trans/TransAction.h"
#include "util/QwString.h"

class QwModifyParms;
class QwMoveJobParms;
class cmMachine;
class cmState;

// The accepted modify request, passed on to the step's scheduling daemon
// (no answer is read).  The record is the transaction's.
class ModifyJobOutboundTransaction : public OutboundTransAction {
public:
    explicit ModifyJobOutboundTransaction(QwModifyParms* parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    QwModifyParms* parms() const { return parms_; }

private:
    QwModifyParms* parms_;
};

class ModifyJobInboundTransaction : public UserCommandBase {
public:
    ModifyJobInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~ModifyJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep*) override {}

    // The wall-clock extension of a running step, on the daemon's state
    // (sched/JobDecisions.h).  The caller holds "Update Queues" and the
    // step's lock.
    static int extend_hard_wall_clock_limit(cmStep* step, long long seconds, int external);
    static int extend_soft_wall_clock_limit(cmStep* step, long long seconds, int external);

    Vector<int> acks{0, 5};
    Vector<string> stepids{0, 5};
    Vector<string> error_messages{0, 5};

    // Kinds 1 and 2 (the tasks' ConsumableCpus and ConsumableMemory), 8 to
    // 13 (the torus attributes), then the resource kinds 14 and 15: 1 when
    // the step took the value, 0 with the refusal recorded in acks, stepids
    // and error_messages (the step unchanged).  The caller holds "Update
    // Queues" and the step's lock.
    int modify_consumable(cmStep* step, QwModifyParms& r);
    int modify_torus(cmStep* step, QwModifyParms& r);
    int modify_resources(cmStep* step, QwModifyParms& r);

private:
    // Sends the refusal: -1, then the codes, the step ids and the texts.
    void send_ack_vector();
    void send_success();
    // Records a refusal for the reply.
    void refuse(const ModifyOutcome& out);
    // 1 for an accepted outcome, else 0 with the refusal recorded.
    int take(const ModifyOutcome& out);
};

class PreemptJobInboundTransaction : public UserCommandBase {
public:
    PreemptJobInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~PreemptJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int32_t preempt_type = 0;
    int32_t preempt_method = 0;

private:
    // The steps the request's lists name (its users', its hosts', its jobs
    // and steps), each with a reference; by_ids when named by job or step.
    // False when the request names none.
    bool select_steps(Vector<cmStep*>* selected, bool& by_ids);
};

// The move of a job that has not started to another cluster (143): an
// administrator's request; the job's steps are held as being moved and the
// move goes to the job's scheduling daemon, which answers once the job is
// in the other cluster's journal (1) or the move cannot be made (any other
// answer).  The answer 0 to the requester comes before any step changes:
// -1 not an administrator, -2 no such job.
class MoveJobInboundTransaction : public UserCommandBase {
public:
    MoveJobInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~MoveJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep*) override {}
    // The job-level checks (0, -1 interactive, -32 a step not waiting or
    // already being moved) and, when they pass, the marks.  Under "Update
    // Queues".
    int process_step_list(Vector<cmStep*>* steps, QwMoveJobParms* parms);

    Vector<cmStep*> steps{0, 5};
};

// The move handed to the job's scheduling daemon.  It owns the record and
// holds one reference on each step; when the daemon cannot be reached
// after three tries, or answers that the job did not move, the steps are
// no longer being moved and go back to their queues.
class MoveJobOutboundTransaction : public OutboundTransAction {
public:
    MoveJobOutboundTransaction(QwMoveJobParms* parms, cmMachine* machine, Vector<cmStep*>& steps);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

private:
    void put_back();

    QwMoveJobParms* parms_;
    cmMachine* machine_;
    Vector<cmStep*> steps_{0, 5};
    int retries_ = 0;
    int retry_limit_ = 3;
};

// The steps of a move that will not happen are no longer held for it: each
// that is still marked goes back to its queues.  Takes "Update Queues".
void release_moved_steps(Vector<cmStep*>& steps);
