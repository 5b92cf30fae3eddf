// Orders that reach the node down the tree of node daemons (103, the
// library's HierarchicalCommunique, trans/Hierarchical.h): the node's kind
// of each piece of hierarchical data, and the local start of a step whose
// start order came down the tree (157).
//
// A start order (StartdJobStartOrder::deliver) hands the job to a local
// start transaction on the node's own local queue.  That transaction
// (LocalJobStartTransaction) rebuilds the job through a buffer into a copy
// of this node's own (the order's job is still passed on to the children
// while the step runs here; the copy travels whole: a job's nodes carry no
// machines on the wire, so there is no other machine's part to leave
// out), records the step's place in the tree (the
// node it came from, the children it went on to, its level; the
// destination list through allChildren), admits the step as a start order from a
// scheduling daemon is admitted and starts it.  The delivery status ends
// as: 1 started, 4 trouble with the job, 128 not accepted, 256 the step is
// active here with another dispatch time; a step the starter table refuses
// (duplicate job key and the like) leaves 1.  The order is passed on to
// the children once the step is entered here; children that could not be
// reached then count as having reported.
//
// Only daemons of the cluster may send 103; a copy whose first destination
// is not this machine is refused.
#pragma once

#include <cstdint>

#include "steps/StartdInbound.h"
#include "trans/Hierarchical.h"
#include "util/QwString.h"

class Job;
class Semaphore;
class StartdStep;

class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int which) : JobStartOrder(which) {}
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& communique) override;
    // The children that could not be reached count as having reported.
    void reportFailure(HierarchicalCommunique& communique) override;
    static JobStartOrder* allocStartdJobStartOrder(int which) { return new StartdJobStartOrder(which); }
};

class LocalJobStartTransaction : public OutboundTransAction {
public:
    LocalJobStartTransaction(Job* job, Semaphore* done, int& status, HierarchicalCommunique& communique);
    ~LocalJobStartTransaction() override;
    void do_command() override;
    int set_thread_control() override;

private:
    void start_step();
    Semaphore* done_;
    Job* job_;
    int& status_cell_;
    Job* trimmed_ = nullptr;
    StartdStep* step_ = nullptr;
    HierarchicalCommunique& communique_;
    bool accepted_ = false;  // entered into the starter table
};

// One job command for a step (complete 89, kill 53, vacate 56, verify 55,
// remove status files 17, preempt 95, resume 96, remove step 161).  The
// delivery status ends as 3 (the step is known here), 8 (the node has no
// data on it), 16 (it ended here) or 17 (it ended here with the same
// dispatch time).  Each command that finds the step first ends the
// collection under way and sets the state the step is expected to report
// (kill 13, vacate 15, complete 11, preempt 18, resume and verify 17); a
// kill or complete already under way is not given again, nor a verify
// while one is collected.
class StartdJobCmd : public HierJobCmd {
public:
    // Finds the step and makes the command's state change on it, before
    // the command goes on to the children.
    void prepare(HierarchicalCommunique& communique) override;
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& communique) override;
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd; }

    void completeJob(int& status);
    void killJob(int& status);
    void vacateJob(int& status);
    void verifyJob(int& status);
    void rmStartdFiles();
    void preemptJob();
    void resumeJob();
    void removeStep();

    StartdStep* step = nullptr;

private:
    // Makes the command's state change on the found step; false when the
    // command is skipped.  The caller holds the step's collection lock.
    bool mark_step();
    // A complete, vacate or verify for a step this node knows only by its
    // terminated status file: the step is rebuilt into the Hic list before
    // the command goes on, so that the reports of the children find it
    // here.  The status the command answers, 0 when nothing was rebuilt.
    int rebuild_ended_step();
    // A preempt or resume waits for the orders of the step received before
    // it; carried out (or skipped), it lets the next one go.
    void wait_preemption_turn();
    void end_preemption_turn();
    uint32_t preemptTicket_ = 0;  // 0: none taken
    int rebuilt_ = 0;
    bool prepared_ = false;
    bool runs_ = true;  // the command is carried out (not skipped)
    const char* trace_ = nullptr;
};

// The master's port and host for a step's starter (163).
class StartdMasterPort : public HierMasterPort {
public:
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& communique) override;
    static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort; }
};

// 103 on the node: only from daemons of the cluster, refused once shutdown
// has begun, and addressed to this machine.
class StartdHierarchicalMessageIn : public HierarchicalMessageIn {
public:
    using HierarchicalMessageIn::HierarchicalMessageIn;
    int commandFilter() override;

protected:
    int mayReceive() override;
    string localName() override;
};

// The node's kinds of hierarchical data and the way copies go on to the
// children (the node daemon's queues, with the cluster handshake).
void install_tree_delivery();
// Ends the local queue of the tree's starts (at shutdown).
void shutdown_tree_delivery();
