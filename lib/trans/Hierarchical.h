// Orders delivered down a tree of node daemons.
//
// A scheduling daemon hands an order for a step that runs on many machines
// to the first of them; each node daemon that receives it carries it out
// for itself and passes it on to its children.  The message is a
// HierarchicalCommunique (command 103, "HierarchicalMessageCmd"), which
// carries one piece of hierarchical data: a start order (JobStartOrder),
// a job command (HierJobCmd) or the master's port (HierMasterPort).  A
// daemon makes the data of each kind as its own subclass through the
// kind's _allocFcn and carries it out in the subclass's deliver.
//
// The tree: the destination list of a communique names the machine that
// receives it first (entry 0), then the rest of its subtree.  With fan-out
// F and n entries, the receiver's direct children are entries 1 .. F (as
// far as there are entries), and child i's subtree is entries i, i + F,
// i + 2F, ... in that order, which is again such a list.  So the whole
// list is an implicit tree: entry k's children, reached with stride s, are
// k + j*s for j = 1 .. F, each with stride s*F (the order qwq shows a
// step's hosts in).
//
// Wire form of 103 (XDR on a record stream, after the command code):
//   origin kind (int), destination kind (int), the originator's host (the
//   scheduling daemon's, string), the sender (the node or scheduling
//   daemon that sent this copy, string), the receiver's level in the tree
//   (int, 0 the top), the fan-out (int, 1 .. 64), the number of
//   destinations (int, 1 .. 16384) and the names (strings), the data's
//   kind (int: 149, 150 or 151) and its body, end of record; answer: one
//   integer (1 taken, 0 refused), end of record.
// Bodies:
//   149 start order: route flag JOB_START_ROUTE_FLAG (0x24000003), the Job record;
//   150 job command: step id (string), command (int), dispatch time (int);
//   151 master port: step id (string), port (int), host (string).
// The answer only says the copy was read whole: the receiver then passes
// it on and carries it out (a start order the other way round).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stream/Vector.h"
#include "trans/TransAction.h"
#include "util/QwString.h"

class HierarchicalCommunique;
class Job;
class QwStream;
class Semaphore;

class HierarchicalData {
public:
    enum Kind : int32_t { JOB_START_ORDER = 149, JOB_COMMAND = 150, MASTER_PORT = 151 };

    virtual ~HierarchicalData();
    virtual int32_t sub_type() const = 0;
    virtual const char* type_name() const = 0;
    // The kind's body (see the top of this file); 1 or 0.
    virtual int route_body(QwStream& stream) = 0;
    // A start order is carried out here before it is passed on (so that a
    // child's first report finds the step on its parent); every other
    // order is passed on first and carried out knowing which children
    // could not be reached.
    virtual bool deliverFirst() const { return false; }
    // Before an order is passed on: what this node must have done before
    // any child can act on it (a job command ends the collection under way
    // here, so that the children's reports on the command count in the
    // next one).  Nothing by default.
    virtual void prepare(HierarchicalCommunique& communique) { (void)communique; }
    // After an order carried out first was passed on, some children could
    // not be reached (communique.failed).  Nothing by default.
    virtual void reportFailure(HierarchicalCommunique& communique) { (void)communique; }
    // Carries the order out on this node: sets status and releases done
    // (when not null) once when the order's work here is over.  The
    // communique outlives the release of done.  By default: status 0,
    // done released.
    virtual void deliver(Semaphore* done, int& status, HierarchicalCommunique& communique);

    // New data of the kind through its _allocFcn; null for an unknown kind.
    static HierarchicalData* allocate(int32_t kind);
};

class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int which = 0);
    ~JobStartOrder() override;
    int32_t sub_type() const override { return JOB_START_ORDER; }
    const char* type_name() const override { return "JobStartOrder"; }
    int route_body(QwStream& stream) override;
    bool deliverFirst() const override { return true; }
    // The job that holds the step to start; the order holds a reference.
    Job* job() const { return job_; }
    void setJob(Job* job);

    static JobStartOrder* (*_allocFcn)(int);

private:
    Job* job_ = nullptr;
};

class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd() = default;
    ~HierJobCmd() override;
    int32_t sub_type() const override { return JOB_COMMAND; }
    const char* type_name() const override { return "HierJobCmd"; }
    int route_body(QwStream& stream) override;
    // The destinations to which the command could not be passed on; null
    // when there are none.  The command owns the list.
    Vector<string>* failedDestinations() const { return failed_; }
    void setFailedDestinations(const std::vector<string>& names);

    string stepId;
    int32_t command = 0;
    int32_t dispatchTime = 0;

    static HierJobCmd* (*_allocFcn)();

private:
    Vector<string>* failed_ = nullptr;
};

class HierMasterPort : public HierarchicalData {
public:
    int32_t sub_type() const override { return MASTER_PORT; }
    const char* type_name() const override { return "HierMasterPort"; }
    int route_body(QwStream& stream) override;

    string stepId;
    int32_t port = 0;
    string host;

    static HierMasterPort* (*_allocFcn)();
};

class HierarchicalCommunique {
public:
    static constexpr int32_t kMaxFanout = 64;
    static constexpr int32_t kMaxDestinations = 16384;

    HierarchicalCommunique() = default;
    // A new communique owns data.
    HierarchicalCommunique(int32_t originKind, int32_t destinationKind, HierarchicalData* data);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // Encodes or decodes the communique (the stream's direction decides);
    // a decode checks every count and fails on an unknown kind, leaving no
    // data.  1 or 0.
    int route(QwStream& stream);

    // The receiver's direct children: entries 1 .. children().
    int32_t children() const;
    // The destination list of the subtree of direct child i (1-based).
    std::vector<string> subtree(int32_t child) const;

    // Passes the communique on to every direct child and waits until each
    // copy was taken or given up; answers the number of copies taken.  A
    // child that cannot be reached is given up with its whole subtree: the
    // subtree's names go to failed() and a job command carries them.  The
    // copies are sent through the send hook, as from sender (this node).
    int forward(const string& sender);

    int32_t originKind = 0;
    int32_t destinationKind = 0;
    string originator;  // the scheduling daemon's host
    string sender;      // who sent this copy
    int32_t level = 0;  // the receiver's level; 0 the top of the tree
    int32_t fanout = 2;
    std::vector<string> destinations;
    std::vector<string> failed;

    HierarchicalData* data() const { return data_; }

    // How a daemon sends a copy to the node daemon on host: queues t (which
    // it may drop, answering 0).  Without a hook nothing can be passed on.
    static int (*_sendFcn)(const string& host, OutboundTransAction* t);

private:
    HierarchicalData* data_ = nullptr;
};

// One copy of a communique to a child (103).  It holds the communique it
// was made from, which must outlive it; the outcome goes to the waiter of
// forward().
class HierarchicalMessageOut : public OutboundTransAction {
public:
    struct Outcome;
    HierarchicalMessageOut(HierarchicalCommunique& from, const string& sender, int32_t child,
                           std::shared_ptr<Outcome> outcome);
    ~HierarchicalMessageOut() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void dequeued() override;
    int set_thread_control() override;

private:
    void settle();
    HierarchicalCommunique& from_;
    string sender_;
    int32_t child_;
    std::vector<string> destinations_;
    bool taken_ = false;
    bool settled_ = false;
    std::shared_ptr<Outcome> outcome_;
};

// 103 as a daemon receives it: reads the communique and answers, passes it
// on to the children, then hands its data to this node (deliver) and waits
// until the order's work here is over.  mayReceive (default: yes) lets a
// daemon refuse the peer first.
class HierarchicalMessageIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    int set_thread_control() override;

protected:
    virtual int mayReceive() { return 1; }
    // This node's name (the first destination must be it); empty: any.
    virtual string localName() { return string(); }
};
