/*
 * Gathers the statuses and the accounting of a step's machines up a tree of node daemons, each
 * node passing its finished collection to its parent node, or to the scheduling daemon at level 0.
 * A local change enters through sendStatusUpTheTree and a child's report through one of the two
 * inbound transactions; both merge into the step's HierarchicalCollection and advance a counter.
 * When the counter equals the number of direct children, a HierarchicalReportOutbound takes a copy
 * of the list and the collection is reset for the next round. A report that its receiver refuses,
 * or that cannot be delivered, is handed to the scheduling daemon instead. Those entry points take
 * the collection's lock, and the update and send functions they call rely on it being held.
 */
#include "steps/StartdHierarchy.h"

#include <algorithm>
#include <ctime>

#include "steps/StartdNode.h"
#include "steps/StartdJob.h"
#include "steps/StartdMachine.h"
#include "steps/StartdOutbound.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "trans/Hierarchical.h"
#include "trans/MachineQueue.h"

namespace {

bool holds(const std::vector<string>& names, const string& name) {
    return std::any_of(names.begin(), names.end(), [&](const string& n) { return n == name; });
}

// Empty when there is no node object, so callers compare and store an empty name rather than fail.
string local_name() {
    StartdNode* d = StartdNode::theNode;
    return d ? d->myHostName() : string();
}

// Empty for a step without a job; hand_to_schedd tests for this before it builds a report.
string schedd_host_of(StartdStep& step) {
    Job* j = step.job();
    return j ? j->scheddHost : string();
}

// The stepwise copy of a collected list into a report.
void copy_into(HierarchicalReportOutbound& t, MachineStatusSet& list) {
    MachineStatusSet::cursor_t c = nullptr;
    while (auto* a = list.list().next(c)) t.append(*a->object, *a->attribute);
}

// Puts a report on the queue to host (a scheduling daemon, or with port a
// node daemon); false when there is no such queue.
bool queue_report(const string& host, HierarchicalReportOutbound* t, int port = 0) {
    // The caller gives the report away here, whatever the result. Without a node object no queue
    // can take it, so one reference is taken and dropped to let the reference count dispose of it.
    StartdNode* d = StartdNode::theNode;
    if (!d) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return false;
    }
    return d->queueSchedd(host, t, port) != 0;
}

}  // namespace

// Sends or reads the step's place in the tree, in the fixed order parent, children, level, count,
// names; both directions share the first line, so a change of order there changes both ends.
// Returns 1 on success and 0 on failure.
int route_tree_place(QwStream& s, HierarchicalCollection& h) {
    int32_t count = static_cast<int32_t>(h.allChildren.size());
    if (!s.route(h.parent) || !s.route(h.children) || !s.route(h.level) || !s.route(count)) return 0;
    if (s.direction() == XDR_ENCODE) {
        for (string& name : h.allChildren)
            if (!s.route(name)) return 0;
        return 1;
    }
    // The counts come from the peer, so they are checked before the vector is sized: a negative
    // count would turn into a huge size_t. With count 7, children may be 0 to 7, while 8 is
    // refused.
    if (count < 0 || count > HierarchicalCommunique::kMaxDestinations || h.children < 0 || h.children > count)
        return 0;
    // The names are read into a local vector and swapped in after the last one has arrived, so a
    // broken stream leaves allChildren as it was. The parent, children and level have already been
    // overwritten by then.
    std::vector<string> names(static_cast<std::size_t>(count));
    for (string& name : names)
        if (!s.route(name)) return 0;
    h.allChildren.swap(names);
    return 1;
}

// Note the sense: 1 means that this name has not yet reported in the current round, 0 that it has.
// The counting code uses it to count a reporter once per round.
int HierarchicalCollection::newStatusUpdate(const string& name) const { return holds(reported, name) ? 0 : 1; }

// ---- the sending side ----

void resetHierarchicalStatus(StartdStep& step) {
    // The count starts at -1 because the node's own report is counted along with those of its
    // children. With children 2 it runs -1, 0, 1, 2 and the round is complete at 2; a leaf with
    // children 0 is complete after its own report. The status list, the reported names and the
    // failed children are left to the callers.
    HierarchicalCollection& h = step.hier;
    h.reportCount = -1;
    h.lastReport = 0;
    h.verify = 0;
    h.collectedState = HierarchicalCollection::NO_STATE;
    h.expectedState = HierarchicalCollection::NO_STATE;
}

// Ends the status round: queues the collected list, then resets the collection and gives back its
// job reference. It takes no lock itself, since its callers already hold h.lock, a std::mutex that
// cannot be locked twice by one thread. With force set, the report goes straight to the scheduling
// daemon from any level.
void sendHierarchicalStatus(StartdStep& step, int force) {
    static const char* const who = "void StartdStep::sendHierarchicalStatus(int)";
    HierarchicalCollection& h = step.hier;
    if (h.collectedState == HierarchicalCollection::NO_STATE) {
        dprintfx(D_STARTD, "H_STATUS_SEND: Step %s NO Status is collected.\n", step.id().chars());
        return;
    }
    StartdNode* d = StartdNode::theNode;
    // The starter entry of a finished step is removed once this node's own status is part of the
    // round. This test needs the reported names, so it must come before clearReportedChildren
    // below.
    if (d && !(step.Flags & StartdStep::F_RECONSTRUCTED) && step.isTerminated() && holds(h.reported, local_name()))
        d->starters().removeEntry(&step);
    if (d && (step.Flags & StartdStep::F_HIC_LIST)) d->starters().removeHicEntry(&step);
    const string schedd = schedd_host_of(step);
    if (h.level == 0 || force) {
        auto* t = new HierarchicalReportOutbound(158, false, step.id(), schedd, step.dispatchTime);
        t->set_destination(ROUTE_SCHEDD);
        // The report receives copies of the statuses, so the collection's list can be emptied
        // below while the report still waits in its queue.
        copy_into(*t, h.statusList);
        dprintfx(D_STARTD, "H_STATUS_SEND: Status update to schedd (%s) .\n", schedd.chars());
        if (!queue_report(schedd, t))
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     step.id().chars(), schedd.chars());
    } else if (h.parent.empty()) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
    } else {
        auto* t = new HierarchicalReportOutbound(158, false, step.id(), schedd, step.dispatchTime);
        t->set_destination(ROUTE_STARTD);
        copy_into(*t, h.statusList);
        dprintfx(D_STARTD, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", h.parent.chars());
        if (!queue_report(h.parent, t, d ? d->netprocessStreamPort() : 0))
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
                     step.id().chars(), h.parent.chars());
    }
    // The reset is done whether or not a report was queued, so that the next status starts a new
    // round. The failed children stay listed: the next round counts them from its start and does
    // not wait for them.
    resetHierarchicalStatus(step);
    h.statusList.removeAll();
    h.clearReportedChildren();
    // The flag lives in the step, so it is cleared before the release; after it the collection no
    // longer keeps the job alive.
    if (h.holdsJobRef) {
        h.holdsJobRef = false;
        step_job_rel_ref(&step, who, __LINE__);
    }
}

void clearHierarchicalAcct(StartdStep& step) {
    HierarchicalCollection& h = step.hier;
    // -1 means that no accounting round is open. The first report of a round replaces it by the
    // number of failed children less one, and then counts itself.
    h.acctCount = -1;
    h.acctList.removeAll();
    h.acctReported.clear();
}

// The accounting counterpart of sendHierarchicalStatus. It has no force option and releases no job
// reference, since an accounting round takes none of its own.
void sendHierarchicalAcct(StartdStep& step) {
    HierarchicalCollection& h = step.hier;
    const string schedd = schedd_host_of(step);
    StartdNode* d = StartdNode::theNode;
    if (h.level != 0) {
        if (h.parent.empty()) {
            dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
        } else {
            auto* t = new HierarchicalReportOutbound(160, false, step.id(), schedd, step.dispatchTime);
            t->set_destination(ROUTE_STARTD);
            copy_into(*t, h.acctList);
            dprintfx(D_STARTD, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n", h.parent.chars());
            if (!queue_report(h.parent, t, d ? d->netprocessStreamPort() : 0))
                dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                         step.id().chars(), h.parent.chars());
        }
    } else {
        auto* t = new HierarchicalReportOutbound(160, false, step.id(), schedd, step.dispatchTime);
        t->set_destination(ROUTE_SCHEDD);
        copy_into(*t, h.acctList);
        dprintfx(D_STARTD, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", schedd.chars());
        if (!queue_report(schedd, t))
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
                     step.id().chars(), schedd.chars());
    }
    clearHierarchicalAcct(step);
}

// The order of the calls matters: anyChildrenFailed takes the entries from index 1 up to the
// number of children as the direct children, and passes over index 0.
void allChildren(StartdStep& step, const string& child) { step.hier.allChildren.push_back(child); }

// Marks direct children that will not report, and counts them in any open round as if they had.
// Without this the count could not reach the number of children and the round would stay open.
void anyChildrenFailed(StartdStep& step, const Vector<string>* failed) {
    static const char* const who = "void StartdStep::anyChildrenFailed(const Vector<string>*)";
    HierarchicalCollection& h = step.hier;
    if (!failed || failed->size() == 0) {
        dprintfx(D_STARTD, "%s: Failure node list is empty.\n", who);
        return;
    }
    auto listed = [failed](const string& name) {
        for (int i = 0; i < failed->size(); ++i)
            if ((*failed)[i] == name) return true;
        return false;
    };
    // The direct children stand at indexes 1 to children; the names after them belong to deeper
    // levels. With children 2 and 7 names, indexes 1 and 2 are looked at. The cap at size - 1
    // covers an empty list (last is -1, no pass) and a children value equal to the number of
    // names, which route_tree_place lets through.
    const int32_t last = std::min<int32_t>(h.children, static_cast<int32_t>(h.allChildren.size()) - 1);
    for (int32_t i = 1; i <= last; ++i) {
        const string& child = h.allChildren[static_cast<std::size_t>(i)];
        // A child already marked is skipped, so that a second failure list naming it does not
        // raise the counts again.
        if (!listed(child) || holds(h.failedChildren, child)) continue;
        h.failedChildren.push_back(child);
        dprintfx(D_HIERARCHICAL, "H_Failed_Child: The child node (%s) would not update status.\n", child.chars());
        // A child that has already reported was counted then. With no round open the count stays
        // at -1, because the first report of the next round adds all failed children at once. With
        // children 2 and only the local report in, the count is 0; one failure makes it 1 and the
        // other child's report completes it at 2.
        if (!holds(h.acctReported, child) && h.acctCount != -1) {
            if (++h.acctCount == h.children) sendHierarchicalAcct(step);
        }
        // The same rule for the status round, where an open round is told by collectedState
        // instead of by the count.
        if (h.newStatusUpdate(child) && h.collectedState != HierarchicalCollection::NO_STATE) {
            if (++h.reportCount == h.children) sendHierarchicalStatus(step, 0);
        }
    }
}

// Abandons an open status round without sending it. The failed children are forgotten even when no
// round is open, so that later rounds wait for them again.
void cleanHierarchicalStatus(StartdStep& step) {
    static const char* const who = "void StartdStep::cleanHierarchicalStatus()";
    HierarchicalCollection& h = step.hier;
    h.failedChildren.clear();
    if (h.collectedState == HierarchicalCollection::NO_STATE) return;
    resetHierarchicalStatus(step);
    h.clearReportedChildren();
    if (h.holdsJobRef) {
        h.holdsJobRef = false;
        step_job_rel_ref(&step, who, __LINE__);
    }
}

namespace {

// Thread body: it owns the communique and deletes it once the forwarding call has returned.
void send_hierarchical_message(void* communique) {
    auto* c = static_cast<HierarchicalCommunique*>(communique);
    c->forward(c->sender);
    delete c;
}

}  // namespace

// Asks the nodes below to report their status again, by sending a verify order down the tree from
// a thread of its own. Returns 0 when no status round is open and 1 otherwise.
int reCollectHierStatus(StartdStep& step) {
    static const char* const who = "int StartdStep::reCollectHierStatus()";
    HierarchicalCollection& h = step.hier;
    if (h.collectedState == HierarchicalCollection::NO_STATE) {
        dprintfx(D_STARTD, "%s: No need to recollect status from children.\n", who);
        return 0;
    }
    // The next report will then set the collected state afresh. holdsJobRef is left as it is, so a
    // reference already held is not taken a second time by that report.
    h.collectedState = HierarchicalCollection::NO_STATE;
    // An installed allocation function takes precedence, so that the order is made as the type it
    // chooses.
    HierJobCmd* verify = HierJobCmd::_allocFcn ? HierJobCmd::_allocFcn() : new HierJobCmd;
    verify->stepId = step.id();
    verify->command = 55;
    verify->dispatchTime = step.dispatchTime;
    auto* c = new HierarchicalCommunique(ROUTE_SCHEDD, ROUTE_STARTD, verify);
    dprintfx(D_HIERARCHICAL, "%s:HierarchicalCommunique object is created.\n", who);
    c->originator = schedd_host_of(step);
    c->sender = local_name();
    // A negative level is sent as 0.
    c->level = h.level < 0 ? 0 : h.level;
    // The order goes down the tree the start order came down: the same
    // destinations, so that each child passes it to the same subtree.
    c->fanout = h.children > 0 ? h.children : 1;
    for (const string& child : h.allChildren) {
        c->destinations.push_back(child);
        dprintfx(D_HIERARCHICAL, "%s: The child (%s) is added to destination list.\n", who, child.chars());
    }
    // After a successful start the thread owns the communique and may already have deleted it, so
    // nothing here may touch it any more. When the start fails, ownership is still here.
    if (Thread::start(Thread::default_attrs, &send_hierarchical_message, c, 0, "Send Hierarchical Message") < 0)
        delete c;
    return 1;
}

namespace {

// The association of this node's machine in list, made at the front when
// there is none; null without the node's machine record.
Status* local_entry(MachineStatusSet& list) {
    StartdNode* d = StartdNode::theNode;
    Machine* self = d ? d->machine() : nullptr;
    if (!self) return nullptr;
    // An existing entry is reused, so a later status of this machine overwrites the earlier one
    // instead of adding a second entry.
    if (Status* held = list.statusOf(*self)) return held;
    Status* fresh = new Status(self->name());
    // The place at the front matters for statuses: the parent judges a whole report by the state
    // of its first entry, which is thus this node's own status even when children reported
    // earlier.
    MachineStatusSet::cursor_t front = nullptr;
    list.insert_first(self, fresh, front);
    return fresh;
}

}  // namespace

// Takes this node's own status into the round, and sends the round on when it is the last one
// awaited. The caller must hold h.lock.
void updateHierarchicalStatus(StartdStep& step, const Status& status) {
    static const char* const who = "void StartdStep::updateHierarchicalStatus(Status&)";
    HierarchicalCollection& h = step.hier;
    if (Status* held = local_entry(h.statusList)) held->copyFrom(status);
    // The first status of a round opens it. The job reference taken here keeps the step's job
    // while reports are awaited, and sendHierarchicalStatus or cleanHierarchicalStatus gives it
    // back.
    if (h.collectedState == HierarchicalCollection::NO_STATE) {
        h.collectedState = status.state;
        if (!h.holdsJobRef) {
            h.holdsJobRef = true;
            step_job_get_ref(&step, who, __LINE__);
        }
        // Failed children count as reported from the start. With children 3 and one failed, -1
        // becomes 0, the local report makes it 1, and the two remaining children bring it to 3.
        h.reportCount += static_cast<int32_t>(h.failedChildren.size());
    }
    h.lastReport = static_cast<int32_t>(std::time(nullptr));
    const string self = local_name();
    // The status list already holds the newer status at this point; a repeated local update
    // refreshes the content but must not be counted again.
    if (!h.newStatusUpdate(self)) {
        dprintfx(D_STARTD,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already updated from local "
                 "node .\n");
        return;
    }
    ++h.reportCount;
    h.addReportedChild(self);
    if (h.reportCount == h.children) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_UPDATE: Status update from local node  and from all children are received.\n");
        sendHierarchicalStatus(step, 0);
    } else {
        dprintfx(D_HIERARCHICAL, "H_STATUS_UPDATE: Status update for local node is received. But not yet from all children.\n");
    }
}

// Takes this node's own usage into the accounting round; the caller must hold h.lock. The record
// is copied before the duplicate test, so a repeated update still replaces the older figures as
// long as the round is open.
void updateHierarchicalAcct(StartdStep& step, const Status& status) {
    HierarchicalCollection& h = step.hier;
    // The usage travels in the status record itself.
    if (Status* held = local_entry(h.acctList)) held->copyFrom(status);
    const string self = local_name();
    if (holds(h.acctReported, self)) {
        dprintfx(D_STARTD, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        return;
    }
    // Opens the round with the failed children already counted. With children 3 and two failed,
    // the count becomes 1, the local report makes it 2, and the last child completes it at 3.
    if (h.acctCount == -1) h.acctCount = static_cast<int32_t>(h.failedChildren.size()) - 1;
    ++h.acctCount;
    h.acctReported.push_back(self);
    if (h.acctCount == h.children) {
        dprintfx(D_HIERARCHICAL,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children is received.\n");
        sendHierarchicalAcct(step);
    } else {
        dprintfx(D_HIERARCHICAL, "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all children.\n");
    }
}

// Decides whether the step's current status travels through the tree. True means that it was taken
// into the collection, which is not yet a delivery; false means that the collection was left
// unchanged.
bool sendStatusUpTheTree(StartdStep& step) {
    HierarchicalCollection& h = step.hier;
    Status* st = step.machine_status;
    if (!st) return false;
    // Held until the return, also while a completed round is queued, so a child's report arriving
    // at the same moment cannot change the lists or counts in between.
    std::lock_guard<std::mutex> lk(h.lock);
    // The tree is not used without a parent name, even at level 0, nor by a root that has no
    // children to wait for.
    if (h.parent.empty() || (h.level == 0 && h.children <= 0)) return false;
    const int32_t code = st->state;
    const bool terminal = Status::isTerminated(code);
    const int32_t flags = step.Flags;
    const bool rebuilt = (flags & StartdStep::F_RECONSTRUCTED) != 0;
    const bool in_hic = (flags & StartdStep::F_HIC_LIST) != 0;
    // A status goes up while verifying, as the first change after NEW of a step that was not
    // rebuilt, when it is RUNNING, for a step on the HIC list, or when it is the expected state. A
    // terminal status also goes up if some state is expected or a round is open. So a terminal
    // status following RUNNING stays out when none of this holds.
    const bool up = h.verify == 1 || (st->previousState == Status::NEW && !rebuilt) || code == Status::RUNNING || in_hic ||
                    code == h.expectedState || (h.expectedState != HierarchicalCollection::NO_STATE && terminal) ||
                    (h.collectedState != HierarchicalCollection::NO_STATE && terminal);
    if (!up) return false;
    dprintfx(D_STARTD, "The Status::STATE_%s is sent using Hierarchical Communication.\n", Status::stateName(code));
    // The accounting is handled before the status, because completing the status round can remove
    // the step's starter entry and release the collection's job reference.
    if (in_hic || (terminal && !rebuilt && step.purge_host.empty())) updateHierarchicalAcct(step, *st);
    updateHierarchicalStatus(step, *st);
    return true;
}

// ---- the reports on the wire ----

HierarchicalReportOutbound::HierarchicalReportOutbound(int32_t code, bool fail, const string& stepId,
                                                       const string& scheddHost, int32_t dispatchTime)
    : OutboundTransAction(code, SOCKET_STREAM), code_(code), fail_(fail), step_id_(stepId), schedd_host_(scheddHost),
      dispatch_time_(dispatchTime) {
    // The scheduling daemon is the default destination. Senders to a parent node override it after
    // construction, while hand_to_schedd relies on it.
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_SCHEDD);
}

// Copies the status into the report's own list, one entry per machine: appending the same machine
// again overwrites its entry. Code 158 marks a status report, and the accounting reports are made
// with 160.
void HierarchicalReportOutbound::append(Machine& machine, Status& status) {
    if (code_ == 158) {
        dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is (%s).\n",
                 machine.name().chars(), status.stateName());
    } else {
        dprintfx(D_HIERARCHICAL, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
                 machine.name().chars());
    }
    // The usage travels in the status record itself.
    list_.findOrAppend(machine)->copyFrom(status);
}

// Queues a copy of this report to the scheduling daemon, with fail_ set to mark it as the
// fallback, so that it is not handed on once more. True means that it was queued, not that it
// arrived. An empty host name gives false.
bool HierarchicalReportOutbound::hand_to_schedd() {
    if (schedd_host_.empty()) return false;
    auto* t = new HierarchicalReportOutbound(code_, true, step_id_, schedd_host_, dispatch_time_);
    copy_into(*t, list_);
    return queue_report(schedd_host_, t);
}

// Sends the step id, for a status also the dispatch time, then the list, and waits for the
// acknowledgement. The inbound transactions read in this same order, so both sides must change
// together. Note the two similar names: status() tells a status report from an accounting one,
// while status_ is set to 0 when the exchange fails.
void HierarchicalReportOutbound::do_command() {
    static const char* const who = "virtual void HierarchicalReportOutbound::do_command()";
    QwStream& s = *stream_;
    const string to = queue() ? queue()->name() : string();
    const string when = dispatch_time_text(dispatch_time_);
    s.encode();
    if (status()) {
        dprintfx(D_STARTD, "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n",
                 to.chars(), step_id_.chars(), when.chars());
    }
    bool sent = s.route(step_id_) != 0;
    if (!sent)
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n",
                 status() ? "HierarchicalStatusCmd" : "HierarchicalAcctCmd", step_id_.chars());
    if (sent && status() && !s.route(dispatch_time_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", who, step_id_.chars());
        sent = false;
    }
    if (sent && !list_.route(s)) {
        dprintfx(D_ALWAYS, status() ? "%s: Cannot send step %s status List.\n" : "%s: Cannot send step %s accounting List.\n",
                 who, step_id_.chars());
        sent = false;
    }
    // An accounting report is one record. A status report is followed by a second, empty record,
    // which the status receiver reads as well; leaving it out would put the two sides out of step.
    if (sent && !s.endofrecord(status() ? 0 : 1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", who, step_id_.chars());
        sent = false;
    }
    if (sent && status() && !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", who, step_id_.chars());
        sent = false;
    }
    if (!sent) {
        status_ = 0;
        return;
    }
    s.decode();
    ack_ = 0;
    // The rest of the answer's record is skipped too, so that the stream stands at a record
    // boundary for whatever is exchanged next.
    if (!s.route(ack_) || !s.skiprecord()) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 status() ? "HierarchicalStatusCmd" : "HierarchicalAcctCmd", step_id_.chars());
        status_ = 0;
        return;
    }
    if (status()) {
        MachineStatusSet::cursor_t c = nullptr;
        while (auto* a = list_.list().next(c))
            dprintfx(D_HIERARCHICAL, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                     a->object->name().chars(), a->attribute->stateName());
        dprintfx(D_STARTD,
                 fail_ ? "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at (%s).\n"
                       : "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n",
                 to.chars(), step_id_.chars(), when.chars());
        dprintfx(D_STARTD, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack_, to.chars(),
                 step_id_.chars());
    } else {
        dprintfx(D_STARTD, "%s: Acknowledgement, %d, received from %s for job step %s.\n", who, ack_, to.chars(),
                 step_id_.chars());
    }
    // Zero or more means accepted; the inbound transactions here answer 1 or -1. For a status, -1
    // can also mean a different dispatch time, an empty list or an unexpected state, not just an
    // unknown step.
    if (ack_ >= 0) return;
    if (!fail_) {
        // The parent does not know the step: the scheduling daemon gets it.
        const bool handed = hand_to_schedd();
        if (status()) {
            dprintfx(D_ALWAYS,
                     handed ? "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be sent to "
                              "Schedd on %s.\n"
                            : "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status updation to "
                              "Schedd failed.\n",
                     to.chars(), step_id_.chars(), schedd_host_.chars());
        } else {
            dprintfx(D_STARTD,
                     handed ? "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent to Schedd "
                              "on %s.\n"
                            : "%s: The Startd on %s, does not recognize job step %s. The accounting updation to Schedd "
                              "failed.\n",
                     who, to.chars(), step_id_.chars(), schedd_host_.chars());
        }
        return;
    }
    // A refused accounting fallback is only logged. A refused status fallback goes further and
    // ends the step on this node.
    if (!status()) {
        dprintfx(D_ALWAYS, "%s: The Schedd on %s, does not recognize job step %s.\n", who, to.chars(), step_id_.chars());
        return;
    }
    dprintfx(D_ALWAYS,
             "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will be removed from this "
             "node.\n",
             to.chars(), step_id_.chars());
    if (StartdNode* d = StartdNode::theNode) {
        string id = step_id_;
        d->starters().terminate_job(0, id);
    }
}

// Chooses what follows a failed delivery. A fallback report is retried until the daemon shuts
// down, since it has no other receiver left; a first report is handed over and given up, so the
// tree does not wait for an unreachable parent.
OutboundTransAction::_reinit_rc HierarchicalReportOutbound::reInit(int) {
    static const char* const who = "HierarchicalReportOutbound::reInit";
    StartdNode* d = StartdNode::theNode;
    const string to = queue() ? queue()->name() : string();
    if (fail_) {
        dprintfx(D_ALWAYS, status() ? "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n"
                                    : "%s: HierarchicalAcctFailOutboundTransaction failed.\n",
                 who);
        return d && !d->shuttingDown() ? REINIT_RETRY : REINIT_GIVE_UP;
    }
    // The parent cannot be reached: the scheduling daemon gets the report
    // at once, and the parent is not tried again.
    const bool handed = hand_to_schedd();
    if (status()) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
        dprintfx(D_ALWAYS,
                 handed ? "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to Schedd on %s.\n"
                        : "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd failed.\n",
                 to.chars(), schedd_host_.chars());
    } else {
        dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n", who);
        dprintfx(D_STARTD,
                 handed ? "%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n"
                        : "%s: Can not connect to Startd on %s. The accounting updation to Schedd failed.\n",
                 who, to.chars(), schedd_host_.chars());
    }
    return REINIT_GIVE_UP;
}

// ---- the reports of the children ----

namespace {

// The step among the active steps, else among those the node only relays;
// with a reference on its job.  prefix names the report in the log.
StartdStep* find_reported_step(const string& id, const string& when, const char* prefix) {
    // Null when there is no node object or neither table knows the step. Otherwise the caller owes
    // a step_job_rel_ref on every way out, including its error returns.
    StartdNode* d = StartdNode::theNode;
    if (!d) return nullptr;
    StartdStep* step = d->starters().getEntry(id);
    const string dispatched = when.empty() ? string() : string(" (dispatched at ") + when + ")";
    if (step) {
        dprintfx(D_FULLDEBUG, "%s: Found corresponding StartdStep for %s%s.\n", prefix, id.chars(), dispatched.chars());
        return step;
    }
    dprintfx(D_ALWAYS, "%s: Could not find corresponding StartdStep for %s%s.\n", prefix, id.chars(), dispatched.chars());
    step = d->starters().getHicEntry(id);
    dprintfx(step ? D_FULLDEBUG : D_ALWAYS,
             step ? "%s: Found StartdStep for %s in reconstructed  Table.\n"
                  : "%s: Could not find StartdStep for %s in reconstructed  Table.\n",
             prefix, id.chars());
    return step;
}

// The received lists name machines that the node must know (it never
// makes a machine for a name a peer sends): the other machines of the
// step, as its start order gave them, are entered into the machine index.
// So a child can report on the machines of the step and on no others.
void index_step_machines(StartdStep& step) {
    // The names are gathered under the step's lock and looked up after it is released, so the
    // machine index is not searched with the step locked. This node's own name and empty names are
    // left out.
    const string self = local_name();
    std::vector<string> names;
    step.lockStep();
    ContextList<Status>::cursor_t c = nullptr;
    while (Status* st = step.machineStatus.list().next(c))
        if (!st->machineName.empty() && st->machineName != self) names.push_back(st->machineName);
    step.unlockStep();
    // The lookup is wanted for its effect on the index, so the reference it returns is dropped at
    // once.
    for (const string& name : names)
        if (Machine* m = Machine::get_machine(name.chars())) m->rel_ref("index_step_machines");
}

}  // namespace

// Receives a child's status report, merges it into the step's round and answers with 1 or -1. The
// report is read to its end before it is judged, so the answer goes out on a stream that is in
// step.
void HierarchicalStatusUpdateInboundTransaction::do_command() {
    static const char* const who = "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    if (refused_peer(*this, "H_STATUS_RECEIVE", status_)) return;
    QwStream& s = *stream_;
    const char* from = peer_name(*this);
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ HierarchicalStatusCmd stepid %s\n", id.chars());
    int32_t dispatch = 0;
    if (!s.route(dispatch)) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from,
                 id.chars());
        status_ = 0;
        return;
    }
    const string when = dispatch_time_text(dispatch);
    dprintfx(D_STARTD, "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n", id.chars(),
             when.chars(), from);
    // Refusal is the default: the answer turns to 1 only after the step, the dispatch time and the
    // first state have all passed.
    int ack = -1;
    StartdNode* d = StartdNode::theNode;
    StartdStep* step = nullptr;
    if (d) {
        // The lock covers just the lookup in the two tables; after it the job reference that came
        // with the step keeps it in place.
        write_lock(d->starters().hicLock(), who, "HIC");
        step = find_reported_step(id, when, "H_STATUS_RECEIVE");
        release_lock(d->starters().hicLock(), who, "HIC");
    }
    // A report for a step not here is read (to be answered) and dropped.
    MachineStatusSet received;
    if (step) {
        // This must come before the list is read, because reading resolves the machine names
        // against the index.
        index_step_machines(*step);
    } else {
        received.set_locate(MachineStatusSet::LOCATE_PRIVATE);
    }
    bool read = received.route(s) != 0;
    if (!read) {
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
                 id.chars(), when.chars(), from);
    } else {
        // The report's record, then the empty record after it.
        int none = 0;
        // The read of none only moves the stream into the empty record. It finds no data there, so
        // the comma operator drops its result and the two skiprecord calls decide.
        read = s.skiprecord() && (s.route(none), s.skiprecord());
        if (!read)
            dprintfx(D_ALWAYS,
                     "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on "
                     "%s.\n",
                     id.chars(), when.chars(), from);
    }
    if (!read) {
        if (step) step_job_rel_ref(step, who, __LINE__);
        status_ = 0;
        return;
    }
    // A step id can be dispatched more than once, so a report from another dispatch is refused
    // with -1 and not merged. A dispatch time of 0 turns the check off.
    if (step && dispatch != 0 && dispatch != step->dispatchTime) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for "
                 "step %s.\n",
                 when.chars(), dispatch_time_text(step->dispatchTime).chars(), id.chars());
    } else if (step) {
        HierarchicalCollection& h = step->hier;
        std::lock_guard<std::mutex> lk(h.lock);
        // The first entry speaks for the whole report: it is the sending node's own status, which
        // local_entry put at the front. An empty list has no head, stays invalid and is answered
        // with -1.
        auto* first = received.list().get_head();
        const Status* head = first ? first->elem->attribute : nullptr;
        bool valid = false;
        if (head) {
            // While verifying, or with no expected state, any state passes; otherwise it must be
            // terminal or the expected one. An invalid report leaves the round unchanged.
            valid = h.verify == 1 || h.expectedState == HierarchicalCollection::NO_STATE ||
                    Status::isTerminated(head->state) || head->state == h.expectedState;
            dprintfx(D_FULLDEBUG,
                     valid ? "H_STATUS_RECEIVE: Received valid status for step %s .\n"
                           : "H_STATUS_RECEIVE: Received invalid status for step %s .\n",
                     id.chars());
        }
        if (valid) {
            ack = 1;
            dprintfx(D_STARTD, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n", from,
                     id.chars());
            MachineStatusSet::cursor_t c = nullptr;
            while (auto* a = received.list().next(c)) {
                dprintfx(D_HIERARCHICAL, "H_STATUS_RECEIVE:The Status recieved from the machine (%s) is (%s).\n",
                         a->object->name().chars(), a->attribute->stateName());
                // Merged before the duplicate test below, so a second report from the same child
                // replaces its older statuses without being counted, and is still answered with 1.
                h.statusList.findOrAppend(*a->object)->copyFrom(*a->attribute);
            }
            if (h.collectedState == HierarchicalCollection::NO_STATE) {
                h.collectedState = head->state;
                if (!h.holdsJobRef) {
                    h.holdsJobRef = true;
                    step_job_get_ref(step, who, __LINE__);
                }
                // The same opening count as in updateHierarchicalStatus: whichever report comes
                // first, local or from a child, adds the failed children once for the round.
                h.reportCount += static_cast<int32_t>(h.failedChildren.size());
            }
            h.lastReport = static_cast<int32_t>(std::time(nullptr));
            // Counting goes by the sending node and not by the machines listed. A child that
            // reports for a subtree of five machines raises the count by one.
            const string child = from;
            if (h.newStatusUpdate(child)) {
                ++h.reportCount;
                h.addReportedChild(child);
                if (h.reportCount == h.children) {
                    dprintfx(D_STARTD, "H_STATUS_RECEIVE: Status updates from all children are received.\n");
                    sendHierarchicalStatus(*step, 0);
                } else {
                    dprintfx(D_STARTD, "H_STATUS_RECEIVE: Status update from all children is not received yet.\n");
                }
            } else {
                dprintfx(D_STARTD, "H_STATUS_RECEIVE: Status update is received form a child (%s) again.\n", from);
            }
        }
    }
    // The answer goes out after the lock is released. If it cannot be sent, the merged statuses
    // stay in the collection.
    s.encode();
    if (!s.route(ack) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n", id.chars());
    if (step) step_job_rel_ref(step, who, __LINE__);
}

// Receives a child's accounting report. Unlike a status report it carries no dispatch time and no
// second record, so there is no dispatch check and one skiprecord ends the reading.
void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* const who = "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
    if (refused_peer(*this, "H_ACCT_RECEIVE", status_)) return;
    QwStream& s = *stream_;
    const char* from = peer_name(*this);
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        status_ = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", id.chars(), from);
    StartdStep* step = find_reported_step(id, string(), "H_ACCT_RECEIVE");
    MachineStatusSet received;
    if (step) {
        index_step_machines(*step);
    } else {
        received.set_locate(MachineStatusSet::LOCATE_PRIVATE);
    }
    if (!received.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n", id.chars(), from);
        if (step) step_job_rel_ref(step, who, __LINE__);
        status_ = 0;
        return;
    }
    s.encode();
    // The answer depends only on whether the step is known and is sent before the merge, so the
    // child does not wait for the lock or for a report sent onward from here.
    int ack = step ? 1 : -1;
    if (!s.route(ack) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", id.chars());
    // No step was found, so there is no job reference to release.
    if (!step) return;
    dprintfx(D_STARTD, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n", from, id.chars());
    {
        HierarchicalCollection& h = step->hier;
        std::lock_guard<std::mutex> lk(h.lock);
        MachineStatusSet::cursor_t c = nullptr;
        while (auto* a = received.list().next(c)) {
            if (!a->attribute) continue;
            dprintfx(D_HIERARCHICAL, "H_ACCT_RECEIVE:The accounting recieved from the machine (%s).\n",
                     a->object->name().chars());
            // Looking for an entry first keeps one per machine; a machine's later figures
            // overwrite its earlier ones instead of being added to them.
            Status* held = h.acctList.statusOf(*a->object);
            if (!held) {
                held = new Status(a->object->name());
                MachineStatusSet::cursor_t front = nullptr;
                h.acctList.insert_first(a->object, held, front);
            }
            held->copyFrom(*a->attribute);
        }
        const string child = from;
        if (holds(h.acctReported, child)) {
            dprintfx(D_ALWAYS, "H_ACCT_RECEIVE: Accounting update is received for a child (%s) again\n", from);
        } else {
            // The same opening rule as in updateHierarchicalAcct. With children 2 and none failed,
            // the count becomes -1 and this report makes it 0; the local report and the other
            // child bring it to 2.
            if (h.acctCount == -1) h.acctCount = static_cast<int32_t>(h.failedChildren.size()) - 1;
            ++h.acctCount;
            h.acctReported.push_back(child);
            if (h.acctCount == h.children) {
                dprintfx(D_STARTD, "H_ACCT_RECEIVE: Accounting update is received from all children.\n");
                sendHierarchicalAcct(*step);
            } else {
                dprintfx(D_STARTD, "H_ACCT_RECEIVE: Accounting update is not received from all children yet.\n");
            }
        }
    }
    // Released after the block above has ended, because the lock guard there unlocks a mutex that
    // lives in the step.
    step_job_rel_ref(step, who, __LINE__);
}
