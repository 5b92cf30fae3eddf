// The node tree's reports: a step that runs on many nodes sends its status
// and accounting up the tree its start order came down.  Each node collects
// the lists its direct children send (and its own part) per step, and once
// every child has reported sends one combined list to its parent node
// daemon, or, at the top of the tree, to the step's scheduling daemon.
//
// Wire forms (XDR on a record stream, after the command code):
//   158 status:      step id (string), dispatch time (int, 0 unset), the
//                    status list (AttributedList<QwMachine, Status>), end of
//                    record, an empty record; answer: one integer (1 taken,
//                    -1 refused), end of record.
//   160 accounting:  step id, the accounting list (each Status with its
//                    usage), end of record; answer: one integer (1 the step
//                    is known, -1 not), end of record.
// Route flags: 0x4400009E / 0x440000A0 to the parent node daemon,
// 0x4200009E / 0x420000A0 to the scheduling daemon.
//
// A report the parent cannot take (no connection, or a negative answer) is
// handed to the scheduling daemon instead (the Fail variants), which are
// retried until taken while the node daemon runs; a scheduling daemon
// that refuses a status report makes the node remove the step.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "model/MachineStatusList.h"
#include "trans/TransAction.h"
#include "steps/StartdInbound.h"
#include "util/QwString.h"
#include "stream/Vector.h"

class StartdStep;

// A step's collection of its subtree's reports.  Every field is guarded by
// lock (the step's children-status lock).
struct HierarchicalCollection {
    static constexpr int32_t NO_STATE = 17;

    std::mutex lock;
    string parent;              // the node the start order came from; empty: none
    int32_t children = 0;       // direct children the start order went on to
    int32_t level = -1;         // this node's level; 0 reports to the scheduling daemon
    std::vector<string> allChildren;
    int32_t reportCount = -1;   // reports counted in this collection, minus one
    std::vector<string> reported;
    int32_t collectedState = NO_STATE;
    int32_t expectedState = NO_STATE;
    int32_t lastReport = 0;
    int32_t verify = 0;
    int32_t acctCount = -1;     // -1: no accounting collection
    std::vector<string> acctReported;
    std::vector<string> failedChildren;
    MachineStatusSet statusList;
    MachineStatusSet acctList;
    bool holdsJobRef = false;   // the collection holds a reference on the step's job
    // Preempt and resume orders down the tree are acknowledged when they
    // are received, then passed on to the children, and only then carried
    // out here: a resume that follows a preempt could overtake it while
    // the preempt waits for a slow child.  Each takes a ticket when it is
    // received and is carried out in ticket order.
    uint32_t preemptTickets = 0;  // tickets given
    uint32_t preemptServed = 0;   // the last ticket carried out
    std::condition_variable preemptTurn;

    // 1 when the name has not reported in this collection.
    int newStatusUpdate(const string& name) const;
    void addReportedChild(const string& name) { reported.push_back(name); }
    void clearReportedChildren() { reported.clear(); }
};

class QwStream;

// The step's place in the tree as its status file keeps it, after the
// rest of the file: the parent node (string, empty for none), the number
// of direct children, the level (int each), then the destinations of the
// start order (a count and the names).  A restarted node daemon reports
// a step it finds again up the same tree.  1 when routed; decoding
// refuses a count outside 0 .. the largest destination list.  The place is
// set before the step enters the starter table and not changed after, so
// it is read without the collection lock.
int route_tree_place(QwStream& s, HierarchicalCollection& h);

// The sending side, on a step whose collection lock the caller holds.
// Sends the collected status up (to the scheduling daemon at the top or
// when forced) and starts a new collection; nothing when nothing was
// collected.
void sendHierarchicalStatus(StartdStep& step, int force);
void resetHierarchicalStatus(StartdStep& step);
// Sends the collected accounting up and clears it.
void sendHierarchicalAcct(StartdStep& step);
void clearHierarchicalAcct(StartdStep& step);

// The operations of a step's place in the tree; the caller holds the
// collection lock.
// Appends one destination of the start order (entries 1 .. children are
// the direct children).
void allChildren(StartdStep& step, const string& child);
// Direct children to which a tree order could not be passed count as
// having reported, in the collections under way and in the next ones.
void anyChildrenFailed(StartdStep& step, const Vector<string>* failed);
// Ends a collection under way (a new tree order came); the collected list
// is kept for the next collection to overwrite.
void cleanHierarchicalStatus(StartdStep& step);
// Asks the subtree to report its status again (a verify order down the
// tree from this node) when a collection is under way: 1 when the order
// went out, 0 when the step is idle and nothing was needed.  The
// collection starts over; its count and reporters stay as they were.
int reCollectHierStatus(StartdStep& step);
// This node's own status and accounting join the collections.
void updateHierarchicalStatus(StartdStep& step, const Status& status);
void updateHierarchicalAcct(StartdStep& step, const Status& status);
// The status of a step in a tree goes up the tree instead of to the
// scheduling daemon when the rules of the tree say so: true when it went
// up.  The caller holds the step's status lock.
bool sendStatusUpTheTree(StartdStep& step);

// 158 and 160 to the parent node daemon (or the scheduling daemon at the
// top), and their Fail variants to the scheduling daemon.
class HierarchicalReportOutbound : public OutboundTransAction {
public:
    // fail: this is the hand-over to the scheduling daemon.
    HierarchicalReportOutbound(int32_t code, bool fail, const string& stepId, const string& scheddHost,
                               int32_t dispatchTime);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    int set_thread_control() override { return Thread::loseControl(); }
    // Adds a copy of one machine's status (or accounting) to the list.
    void append(Machine& machine, Status& status);
    MachineStatusSet& list() { return list_; }

private:
    bool status() const { return code_ == 158; }
    // Queues the same report as a Fail variant to the scheduling daemon;
    // false when the scheduling daemon's host is not known.
    bool hand_to_schedd();
    int32_t code_;
    bool fail_;
    string step_id_;
    string schedd_host_;
    int32_t dispatch_time_;
    int32_t ack_ = 0;
    MachineStatusSet list_;
};

// 158 and 160 from a child node daemon.
class HierarchicalStatusUpdateInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};

class HierarchicalAcctUpdateInboundTransaction : public StepPathCmd<InboundTransAction> {
public:
    using StepPathCmd<InboundTransAction>::StepPathCmd;
    void do_command() override;
};
