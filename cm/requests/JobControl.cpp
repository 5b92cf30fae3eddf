/*
 * Serves the requests to modify a step, to preempt or resume steps and to move a job to another
 * cluster, and sends modify and move orders on to the scheduling daemon. A request is decoded,
 * tied to the authenticated requester and then worked on under the queue locks; modify decides
 * before it answers success, while preempt and move answer first and act afterwards. The decoded
 * parameters carry one counted reference, which the request either releases itself or hands to the
 * outbound transaction. A step being moved carries BEING_MOVED from process_step_list on, and
 * release_moved_steps takes the mark off again when the move fails.
 */
#include "requests/JobControl.h"

#include "core/CentralManager.h"
#include "core/DaemonTransactions.h"
#include "log/Debug.h"
#include "model/ClassRec.h"
#include "model/RequestParms.h"
#include "model/CmdParms.h"
#include "model/cmMachine.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "record/Element.h"
#include "sched/JobDecisions.h"
#include "schedd/ScheddOrders.h"
#include "state/UserQueues.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// The same text must go to lock_queues and its unlock_queues; kModify also names the step
// reference that the modify request gives up.
const char* const kModify = "ModifyJobInboundTransaction::do_command";
const char* const kPreempt = "PreemptCommand::do_command";

// Dereferences without a test, so code that can run while there is no central manager, such as the
// destructors below, checks cm::thecm first.
cm& the_cm() { return *cm::thecm; }

// The caller gets the request with one reference and owes one rel_ref(nullptr), unless it passes
// the pointer to an outbound transaction, whose destructor then releases it.
template <class R>
R* decode_request(QwStream& s) {
    R* r = new R(0);
    r->get_ref(nullptr);
    s.decode();
    Element* e = r;
    Element::route_decode(s, e);
    return r;
}

// Overwrites status with the result of ending the record, so call it only after the parts before
// it were sent; otherwise their failure would be lost.
void end_reply(QwStream& s, int32_t& status) {
    status = s.endofrecord(1);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
}

const char* who_of(const string& user) { return user.empty() ? "(unknown)" : user.chars(); }

}  // namespace

// ---- the forward to the scheduling daemon ----

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(QwModifyParms* parms)
    : OutboundTransAction(35, SOCKET_STREAM), parms_(parms) {}

// The constructor takes no reference of its own: this releases the one that decode_request took,
// which is why the modify request must not release the parameters after forwarding them.
ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    if (parms_) parms_->rel_ref(nullptr);
    parms_ = nullptr;
}

// status_ stays 0 unless both the parameters and the end of the record went out, so a missing
// stream or missing parameters count as failure too. No answer is read here, unlike in the move
// order.
void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    status_ = 0;
    if (stream_ && parms_) {
        stream_->encode();
        status_ = parms_->route(*stream_);
        if (status_) status_ = stream_->endofrecord(1);
    }
    if (!status_) dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

// ---- the modify request ----

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    // Runs on refused requests as well, and in addition to the tap at the end of do_command.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// step_found is set before the checks, so a step that is refused for permission or for its final
// state still counts as found.
int ModifyJobInboundTransaction::check_step(cmStep* step) {
    step_found = 1;
    if (!check_permission(user_name, step)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", who_of(user_name),
                 step->id().chars());
        return 0;
    }
    const int st = step->state;
    if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
        st == Step::NOTRUN) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

// Two records make up a refusal: the first holds only -1, the second the acks, the step ids and
// the error messages, in that order. The first part that fails ends the sending and leaves status_
// at 0.
void ModifyJobInboundTransaction::send_ack_vector() {
    QwStream& s = *stream_;
    s.encode();
    int32_t minus_one = -1;
    status_ = xdr_int(s.xdrs(), &minus_one);
    if (status_) end_reply(s, status_);
    if (!status_) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to qwmodify command.\n");
        return;
    }
    ArrayElement a(QW_INTEGER, &acks, 0);
    if (!(status_ = a.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to qwmodify command.\n");
        return;
    }
    ArrayElement b(QW_STRING, &stepids, 0);
    if (!(status_ = b.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to qwmodify command.\n");
        return;
    }
    ArrayElement c(QW_STRING, &error_messages, 0);
    if (!(status_ = c.route(s))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of error messages to qwmodify command.\n");
        return;
    }
    // The last result is kept apart from status_, which therefore still tells that the vectors
    // were routed even if ending the record fails.
    int32_t ended = 0;
    end_reply(s, ended);
    if (!ended) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
}

// Success is a single record holding 0, with no vectors after it; the -1 of send_ack_vector is
// what tells the two answers apart.
void ModifyJobInboundTransaction::send_success() {
    QwStream& s = *stream_;
    s.encode();
    int32_t zero = 0;
    status_ = xdr_int(s.xdrs(), &zero);
    if (status_) end_reply(s, status_);
}

// acks and stepids grow together, but error_messages gets an entry only for ResourceError. After
// one NoStep refusal the sizes are 1, 1 and 0, so a message cannot be matched to a step by its
// index.
void ModifyJobInboundTransaction::refuse(const ModifyOutcome& out) {
    acks.insert(static_cast<int32_t>(out.result));
    stepids.insert(out.refused);
    if (out.result == ModifyResult::ResourceError) error_messages.insert(out.text);
}

// Turns an outcome into 1 or 0 and stores a refusal in the answer vectors. Nothing is sent here;
// that takes a later send_ack_vector.
int ModifyJobInboundTransaction::take(const ModifyOutcome& out) {
    if (out.accepted()) return 1;
    refuse(out);
    return 0;
}

// The leading :: is needed because this member hides the free function of the same name, which
// also takes the central manager.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, long long seconds, int external) {
    return ::extend_hard_wall_clock_limit(cm::thecm, step, seconds, external);
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, long long seconds, int external) {
    return ::extend_soft_wall_clock_limit(cm::thecm, step, seconds, external);
}

// Without the :: the call would find this member again and recurse without end, as the free
// function takes the same arguments.
int ModifyJobInboundTransaction::modify_consumable(cmStep* step, QwModifyParms& r) {
    return take(::modify_consumable(step, r));
}

int ModifyJobInboundTransaction::modify_torus(cmStep* step, QwModifyParms& r) { return take(::modify_torus(step, r)); }

int ModifyJobInboundTransaction::modify_resources(cmStep* step, QwModifyParms& r) {
    return take(::modify_resources(step, r));
}

void ModifyJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_PERF, "@@@ ModifyJob\n");
    QwModifyParms* r = decode_request<QwModifyParms>(*stream_);
    user_name = authenticated_requester(*this);
    const int kind = r->kind();
    request_flags = kind;
    // Kinds 1 to 15 go on. For 0 or 16 the request is released and the method ends before the step
    // is looked up, with no answer written.
    if (kind < 1 || kind > 15) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        r->rel_ref(nullptr);
        return;
    }
    steplist = r->steps;
    const string id = r->step();
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", who_of(user_name), id.chars());
    cm& c = the_cm();
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kModify);
    string key = id;
    cmStep* step = c.global_steppath.find(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kModify);
    // No lock is held yet and there is no step reference to give up, so this exit releases only
    // the request.
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", id.chars());
        refuse(ModifyOutcome::refuse(ModifyResult::NoStep, id));
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    dprintfx(D_FULLDEBUG | D_JOB, "User %s requested to modify %s of step %s\n", who_of(user_name),
             modify_kind_keyword(kind), id.chars());
    // The queue locks come before the step's context lock, the order that the move code keeps too;
    // taking them the other way round could deadlock against it. Pending status updates are
    // applied in between, so that the decision sees the step's latest state.
    lock_queues(c, kModify);
    c.processPendingStatusUpdates();
    step->contextLock();
    ModifyRequester who;
    who.name = user_name;
    who.administrator = user_is_administrator(user_name) != 0;
    // An administrator may act on the step without check_permission being called; anyone else
    // needs its consent.
    who.may_act = who.administrator || check_permission(user_name, step) != 0;
    who.shown = requester_name(user_name, false);
    const ModifyOutcome out = decide_modify(c, step, *r, who);
    if (!out.accepted()) {
        // Both locks are dropped before the refusal is written, so a slow requester does not hold
        // up the queues. The outcome is a local copy and stays valid without them.
        unlock_queues(c, kModify);
        step->contextUnLock();
        step->rel_ref(kModify);
        refuse(out);
        send_ack_vector();
        r->rel_ref(nullptr);
        return;
    }
    // The change is the central manager's before the requester hears of it.
    send_success();
    unlock_queues(c, kModify);
    // Exactly one side releases the request: the outbound transaction when the change is
    // forwarded, this method otherwise. The step's context lock is still held while the order is
    // queued, but the queue locks are not.
    if (out.forward) {
        queue_step_order(new ModifyJobOutboundTransaction(r), step);
    } else {
        r->rel_ref(nullptr);
    }
    step->contextUnLock();
    step->rel_ref(kModify);
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

// ---- the preempt and resume request ----

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// With a host filter, a step passes only if its job's scheddHost is listed, and an empty entry
// reached before the match rejects it. For the list a, empty, b, a step of host a passes and one
// of host b does not. Steps dropped by the filter do not count as found, but steps that are merely
// not eligible do.
int PreemptJobInboundTransaction::check_step(cmStep* step) {
    if (host_filter) {
        Job* job = step->job();
        bool listed = false;
        for (int i = 0; i < hostlist.size() && !listed; ++i) {
            if (hostlist[i].empty()) return 0;
            if (job && hostlist[i] == job->scheddHost) listed = true;
        }
        if (!listed) return 0;
    }
    step_found = 1;
    any_found = 1;
    return preempt_step_check(the_cm(), step, preempt_type) == PreemptStepCheck::Eligible;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    preempt_step(the_cm(), step, preempt_type, preempt_method, user_name);
}

// The first list that is not empty decides: users, then hosts, then steps, then jobs. Hosts given
// along with users only narrow the users' steps, through host_filter, and jobs given along with
// steps are added to them. by_ids is true for the last two cases only; false is returned when all
// four lists are empty.
bool PreemptJobInboundTransaction::select_steps(Vector<cmStep*>* selected, bool& by_ids) {
    host_filter = 0;
    by_ids = false;
    if (userlist.size() > 0) {
        host_filter = hostlist.size() > 0;
        scan_userlist(selected);
    } else if (hostlist.size() > 0) {
        scan_hostlist(selected);
    } else if (steplist.size() > 0) {
        by_ids = true;
        if (joblist.size() > 0) scan_cmdjoblist(selected);
        scan_cmdsteplist(selected);
    } else if (joblist.size() > 0) {
        by_ids = true;
        scan_cmdjoblist(selected);
    } else {
        return false;
    }
    return true;
}

void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_PERF, "@@@ PreemptJob\n");
    QwPreemptParms* r = decode_request<QwPreemptParms>(*stream_);
    user_name = authenticated_requester(*this);
    Vector<cmStep*> selected(0, 5);
    userlist = r->userList;
    hostlist = r->hostList;
    steplist = r->stepList;
    joblist = r->jobList;
    // Type and method must be set before select_steps runs, because check_step judges each step by
    // preempt_type.
    preempt_type = r->type;
    preempt_method = r->method;
    // A single step id overrides all the lists: they are emptied and steplist holds just that id,
    // so the request ends up in the by_ids branch.
    if (!r->stepId.empty()) {
        userlist.clear();
        hostlist.clear();
        joblist.clear();
        steplist.clear();
        steplist.insert(r->stepId);
    }
    // 0 lets the request go on; any other value is itself the answer, and no step is selected.
    const int32_t rc =
        static_cast<int32_t>(preempt_request_check(user_is_administrator(user_name) != 0, preempt_type));
    // Everything needed later has been copied into members by now, so the request can be released
    // before the first exit.
    r->rel_ref(nullptr);
    const auto send_answer = [this](int32_t answer) {
        stream_->encode();
        status_ = xdr_int(stream_->xdrs(), &answer);
        if (status_) end_reply(*stream_, status_);
    };
    if (rc != 0) {
        send_answer(rc);
        return;
    }
    // The steps are selected before the answer, so that a request that
    // names only jobs and steps unknown here is told so (-2) instead of
    // being taken with nothing to do.
    bool by_ids = false;
    if (!select_steps(&selected, by_ids)) {
        send_answer(0);
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return;
    }
    // any_found is tested rather than the size of selected: a known step that is not eligible
    // leaves the selection empty, yet the request is still answered with 0.
    if (by_ids && !any_found) {
        dprintfx(D_ALWAYS, "Preempt request of %s: no step of it is known.\n", user_name.chars());
        release_refs(&selected);
        send_answer(static_cast<int32_t>(PreemptResult::NoneKnown));
        return;
    }
    // This 0 means that the request was taken, not that steps were preempted; the work starts only
    // after it.
    send_answer(0);
    cm& c = the_cm();
    lock_queues(c, kPreempt);
    // The coscheduled steps are checked before any step is processed, under the same hold of the
    // queue locks, so the list cannot go stale between the two.
    check_for_coschedule_steps(&selected);
    process_step_list(&selected);
    unlock_queues(c, kPreempt);
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

// ---- the move to another cluster ----

namespace {

const char* const kMove = "MoveCommand::do_command";

}  // namespace

// Gives up the references that the scan left in steps. An outbound move order holds its own, so it
// can outlive this request.
MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    release_refs(&steps);
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Accepts every step of the job, so that process_step_list sees them all and can refuse the job as
// a whole.
int MoveJobInboundTransaction::check_step(cmStep*) {
    step_found = 1;
    return 1;
}

// Works in two passes, all checks first and the marking after, so that one unfit step leaves the
// whole job untouched. With steps IDLE, IDLE and RUNNING the third returns -32 and none is marked.
// The caller must hold the queue locks.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* list, QwMoveJobParms* parms) {
    const char* job = parms->jobId.chars();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (s->job() && s->job()->jobType == 1) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 4,
                     "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n", "qwmovejob", job);
            return -1;
        }
        if (s->state != Step::IDLE && s->state != Step::HOLD && s->state != Step::NOTQUEUED) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 2,
                     "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is "
                     "%s.\n",
                     "qwmovejob", job, s->id().chars(), Step::stateName(s->state));
            return -32;
        }
        // Keeps a second move order from being made for the same job while the first is still
        // open.
        if (s->_flags & cmStep::BEING_MOVED) {
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 55, 7,
                     "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                     "qwmovejob", job);
            return -32;
        }
    }
    cm& c = the_cm();
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        s->contextLock();
        // The step is taken out before its flag changes and put back after, so the queues never
        // hold it while the flag is being switched.
        c.dequeue_step(s);
        s->_flags |= cmStep::BEING_MOVED;
        c.enqueue_step(s);
        AuxClassRec* uc = s->uclass_rec;
        AuxClassRec* gc = s->gclass_rec;
        // One tree holding the step is enough to enter here, and it is then removed from both
        // before add_to_user files it again by its present state.
        if (s->state == Step::HOLD && ((uc && uc->queue.contains(s)) || (gc && gc->queue.contains(s)))) {
            // A held step waits in its user's and group's not-queued trees.
            if (uc) uc->queue.remove(s);
            if (gc) gc->queue.remove(s);
            add_to_user(c, s);
        }
        s->contextUnLock();
    }
    c.request_cycle(CycleRequest::mark);
    return 0;
}

void MoveJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    dprintfx(D_PERF, "@@@ MoveJob\n");
    QwMoveJobParms* r = decode_request<QwMoveJobParms>(*stream_);
    user_name = authenticated_requester(*this);
    int32_t rc = 0;
    joblist.insert(r->jobId);
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue MoveJob command\n");
        rc = -1;
    } else {
        scan_cmdjoblist(&steps);
        if (steps.size() == 0) {
            dprintfx(D_ALWAYS, "Job %s does not exist.\n", r->jobId.chars());
            rc = -2;
        }
    }
    // The answer covers only the requester's rights and the existence of the job: -1, -2 or 0.
    // Whether the steps can be moved is checked afterwards and shows in the log.
    stream_->encode();
    status_ = xdr_int(stream_->xdrs(), &rc);
    if (status_) end_reply(*stream_, status_);
    if (rc != 0) {
        r->rel_ref(nullptr);
        return;
    }
    dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", who_of(user_name), r->jobId.chars(),
             r->clusterName.chars());
    cm& c = the_cm();
    lock_queues(c, kMove);
    const int marked = process_step_list(&steps, r);
    unlock_queues(c, kMove);
    if (marked != 0) {
        r->rel_ref(nullptr);
        return;
    }
    // steps[0] exists, since an empty selection became -2 and returned above. All steps come from
    // one job id, so the first one's scheduling daemon is used for the order.
    cmMachine* sd = dynamic_cast<cmMachine*>(steps[0]->schedd_machine);
    // From here on the order owns r. It must not be touched or released again, which is why the
    // failure message below takes its name from steps[0].
    auto* t = new MoveJobOutboundTransaction(r, sd, steps);
    if (!queue_order_on(t, sd)) {
        // The order is gone with its record; the steps are not held for it.
        dprintfx(D_ALWAYS, "Job %s cannot be moved: its scheduling daemon has no queue here.\n",
                 steps[0]->id().chars());
        // Called after unlock_queues because it takes the queue locks itself.
        release_moved_steps(steps);
    }
    if (c.cycle_requested.load()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        c.tapNegotiatorThread();
    }
}

MoveJobOutboundTransaction::MoveJobOutboundTransaction(QwMoveJobParms* parms, cmMachine* machine,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(143, SOCKET_STREAM), parms_(parms), machine_(machine) {
    // Each step gets a reference of its own for the life of the order; the destructor releases it
    // under the same name. The parameters are taken over without a new one.
    for (int i = 0; i < steps.size(); ++i) {
        steps[i]->get_ref("MoveJobOutboundTransaction");
        steps_.insert(steps[i]);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    // An order dropped without an answer gives the steps back too (a move
    // that had begun comes back as the steps' removal reports).
    if (retries_ >= 0 && !status_) put_back();
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref("MoveJobOutboundTransaction");
    if (parms_) parms_->rel_ref(nullptr);
}

void MoveJobOutboundTransaction::do_command() {
    static const char* const who = "virtual void MoveJobOutboundTransaction::do_command()";
    const string target = order_target(*this);
    dprintfx(D_MUSTER, "%s: Sending MoveJob data to Schedd on %s.\n", who, target.chars());
    // Each early return below leaves this 0, which the destructor reads as an order without an
    // answer.
    status_ = 0;
    if (!stream_ || !parms_) return;
    stream_->encode();
    if (!parms_->route(*stream_)) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", who, target.chars());
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", who, target.chars());
        return;
    }
    int ack = -1;
    if (!read_order_ack(*stream_, ack)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", who, target.chars());
        return;
    }
    // Set before the answer is judged: a refusal is an answer too, and the destructor need not act
    // on it.
    status_ = 1;
    // Only 1 means moved. The steps then keep BEING_MOVED; any other answer gives them back at
    // once.
    if (ack == 1) {
        dprintfx(D_ALWAYS, "Job %s has been moved to cluster %s.\n", parms_->jobId.chars(),
                 parms_->clusterName.chars());
        return;
    }
    dprintfx(D_ALWAYS, "Job %s was not moved to cluster %s: its scheduling daemon answered %d.\n",
             parms_->jobId.chars(), parms_->clusterName.chars(), ack);
    put_back();
}

OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int) {
    static const char* const who = "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    ++retries_;
    const string target = order_target(*this);
    const bool up = machine_ && cmMachine::schedd_state_available(machine_->schedd_state_code);
    // Needs both a retry left and an available daemon. With retries_ at 2 and retry_limit_ at 3,
    // this call raises it to 3 and retries, and the next one gives up; with the daemon down it
    // gives up on the first call.
    if (retries_ <= retry_limit_ && up) {
        dprintfx(D_MUSTER, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", who,
                 target.chars(), retries_);
        return REINIT_RETRY;
    }
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 1, 15, "%1$s: 2512-021 Cannot connect to Qwrt_schedd on host %2$s.\n",
             "Qwrt_negotiator", target.chars());
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", who,
             parms_ ? parms_->jobId.chars() : "", target.chars());
    put_back();
    return REINIT_GIVE_UP;
}

// A negative retries_ marks the steps as already given back, so the destructor does not repeat
// what reInit or do_command has done.
void MoveJobOutboundTransaction::put_back() {
    if (retries_ < 0 || !cm::thecm) return;
    retries_ = -1;  // once
    release_moved_steps(steps_);
}

// Takes the queue locks itself, so the caller must not hold them. Steps without BEING_MOVED are
// passed over, and a second call therefore changes no step; it just asks for another cycle.
void release_moved_steps(Vector<cmStep*>& steps) {
    if (!cm::thecm) return;
    cm& c = the_cm();
    lock_queues(c, "MoveJobOutboundTransaction::put_back");
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        s->contextLock();
        if (s->_flags & cmStep::BEING_MOVED) {
            c.dequeue_step(s);
            s->_flags &= ~cmStep::BEING_MOVED;
            const bool held = (s->_flags & cmStep::HOLD_BITS) != 0;
            // Only an idle step without hold bits returns to its user's and group's queues: it
            // leaves their notqueued trees and loses its held-back marks before add_to_user files
            // it. A held step, or one in another state, just loses the move mark and is enqueued
            // again.
            if (!held && s->state == Step::IDLE) {
                AuxClassRec* uc = s->uclass_rec;
                AuxClassRec* gc = s->gclass_rec;
                if (uc && uc->notqueued.contains(s)) uc->notqueued.remove(s);
                if (gc && gc->notqueued.contains(s)) gc->notqueued.remove(s);
                s->_flags &= ~cmStep::HELD_BACK_MARKS;
                add_to_user(c, s);
            }
            c.enqueue_step(s);
        }
        s->contextUnLock();
    }
    // The cycle is marked while the queues are locked, but the thread is tapped after the unlock,
    // so that it does not wake just to wait for them.
    c.request_cycle(CycleRequest::mark);
    unlock_queues(c, "MoveJobOutboundTransaction::put_back");
    c.tapNegotiatorThread();
}
