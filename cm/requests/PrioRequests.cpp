#include "requests/PrioRequests.h"

#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "model/PrioParms.h"
#include "model/RecordEnv.h"
#include "model/UserRec.h"
#include "model/cmStep.h"
#include "model/StepVars.h"
#include "model/StepVarsShare.h"
#include "schedd/ScheddOrders.h"
#include "state/UserQueues.h"
#include "log/Debug.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "log/QwExcept.h"

namespace {

cm& the_cm() { return *cm::thecm; }

constexpr int32_t kNotQueuedReasons = 0x20 | 0x40 | 0x80;


bool ended(int state) {
    return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOTRUN;
}

void reply(QwStream& s, int32_t answer, int32_t& status) {
    s.encode();
    status = xdr_int(s.xdrs(), &answer);
    if (status) {
        status = s.endofrecord(1);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", s.get_fd());
    }
}

// Takes the step off its state's queues and out of its user's and group's
// class trees (a held-back step loses its limit marks, so that filing it
// again decides afresh).  The caller holds "Update Queues" and the step.
void take_out(cm& c, cmStep* step) {
    c.dequeue_step(step);
    AuxClassRec* uc = step->uclass_rec;
    AuxClassRec* gc = step->gclass_rec;
    if (!uc || !gc) return;
    if (step->step_flags & cmStep::QUEUED_STEP) {
        if (!uc->queue.remove(step)) QWEXCEPT("Step %s not in user class queue.", step->id().chars());
        if (!gc->queue.remove(step)) QWEXCEPT("Step %s not in group class queue.", step->id().chars());
    } else {
        if (!uc->notqueued.remove(step)) QWEXCEPT("Step %s not in user class not queued queue.", step->id().chars());
        if (!gc->notqueued.remove(step)) QWEXCEPT("Step %s not in group class not queued queue.", step->id().chars());
        step->_flags &= ~kNotQueuedReasons;
    }
}

void put_back(cm& c, cmStep* step) {
    if (step->uclass_rec && step->gclass_rec) add_to_user(c, step);
    c.enqueue_step(step);
    c.request_cycle(CycleRequest::mark);
}

}  // namespace

// ---- 38: the user priority

PrioCommand::~PrioCommand() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int PrioCommand::calc_new_prio(int old) const {
    const int64_t n = static_cast<int64_t>(request_value) + (request_flags == QW_PRIO_ADJUST ? old : 0);
    return n > 100 ? 100 : n < 0 ? 0 : static_cast<int>(n);
}

int PrioCommand::check_step(cmStep* step) {
    step_found = 1;
    any_found = 1;
    permitted = 1;
    if (!check_permission(user_name, step)) {
        permitted = 0;
        dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", requester_name(user_name, false).chars(),
                 step->id().chars());
        return 0;
    }
    if (ended(step->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    return 1;
}

void PrioCommand::process_step(cmStep* step) {
    cm& c = the_cm();
    step->contextLock();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Changing prioity of step %s\n", step->id().chars());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before changing priority\n");
        cmState::show_queues(step);
    }
    take_out(c, step);
    step->prio = calc_new_prio(step->prio);
    // The job query shows the step's user priority from its variables.
    if (StepVars* v = own_step_vars(step)) v->userPriority = step->prio;
    // The user priority may stand in SYSPRIO: the step's place in the
    // system order follows it at once.
    if (!(step->_flags & cmStep::SYSPRIO_FIXED)) {
        const int prio = step->calculate_sysprio();
        if (step->q_sysprio != prio) {
            step->prev_q_sysprio = step->q_sysprio;
            step->q_sysprio = prio;
        }
        step->sysprio = prio;
    }
    put_back(c, step);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after changing priority\n");
        cmState::show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    queue_step_order(new JobPrioCommand(step), step, order_acks());
    const int prio = step->prio;
    step->contextUnLock();
    dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", step->id().chars(), prio);
}

void PrioCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Prio command\n");
    dprintfx(D_PERF, "@@@ Prio\n");
    Request<QwPrioParms> r;
    r.decode(*stream_);
    user_name = authenticated_requester(*this);
    const int32_t type = r->prioType;
    if (type != QW_PRIO_SET && type != QW_PRIO_ADJUST) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        return;
    }
    request_flags = type;
    request_value = r->prioValue;
    steplist = r->stepList;
    joblist = r->jobList;
    Vector<cmStep*> selected(0, 5);
    if (joblist.size() > 0) scan_cmdjoblist(&selected);
    if (steplist.size() > 0) scan_cmdsteplist(&selected);
    // A request that names nothing known here is told so, not that the
    // requester may not change it.
    int32_t answer = !any_found ? kUserCmdNoneFound : permitted == 1 ? 0 : kUserCmdRefused;
    cm& c = the_cm();
    lock_queues(c, "PrioCommand::do_command");
    process_step_list(&selected);
    unlock_queues(c, "PrioCommand::do_command");
    // Sent only once the scheduling daemons have the priorities on disk: a
    // restart of the central manager between the two loses none.
    if (answer == 0 && !orders_kept()) answer = kUserCmdNotKept;
    reply(*stream_, answer, status_);
}

// ---- 42: favour of steps

OrderJobCommand::~OrderJobCommand() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

int OrderJobCommand::check_step(cmStep* step) {
    step_found = 1;
    any_found = 1;
    if (ended(step->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().chars());
        return 0;
    }
    const bool ordered = (step->_flags & cmStep::FAVOURED) != 0;
    if (request_flags == QW_FAVOR && ordered) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", step->id().chars());
        return 0;
    }
    if (request_flags == QW_UNFAVOR && !ordered) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", step->id().chars());
        return 0;
    }
    return 1;
}

void OrderJobCommand::process_step(cmStep* step) {
    cm& c = the_cm();
    step->contextLock();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Ordering step %s\n", step->id().chars());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before order step\n");
        cmState::show_queues(step);
    }
    take_out(c, step);
    if (request_flags == QW_FAVOR) {
        step->_flags |= cmStep::FAVOURED;
        dprintfx(D_FULLDEBUG, "Ordered step %s\n", step->id().chars());
    } else {
        step->_flags &= ~cmStep::FAVOURED;
        dprintfx(D_FULLDEBUG, "Unordered step %s\n", step->id().chars());
    }
    put_back(c, step);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after order step\n");
        cmState::show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    queue_step_order(new JobFlagsCommand(step), step, order_acks());
    step->contextUnLock();
}

void OrderJobCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
    dprintfx(D_PERF, "@@@ OrderJob\n");
    Request<QwFavorjobParms> r;
    r.decode(*stream_);
    user_name = authenticated_requester(*this);
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue ORDER_JOB command\n");
        reply(*stream_, -1, status_);
        return;
    }
    const uint32_t type = static_cast<uint32_t>(r->favorType);
    if (type > 1) {
        reply(*stream_, 0, status_);
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        return;
    }
    request_flags = static_cast<int>(type);
    joblist = r->jobList;
    steplist = r->stepList;
    Vector<cmStep*> selected(0, 5);
    if (joblist.size() > 0) scan_cmdjoblist(&selected);
    if (steplist.size() > 0) scan_cmdsteplist(&selected);
    // A request that names only jobs and steps unknown here is told so,
    // not taken with nothing to do.
    if ((joblist.size() > 0 || steplist.size() > 0) && !any_found) {
        dprintfx(D_ALWAYS, "OrderJob request of %s: no step of it is known.\n", user_name.chars());
        release_refs(&selected);
        reply(*stream_, kUserCmdNoneFound, status_);
        return;
    }
    cm& c = the_cm();
    lock_queues(c, "OrderJobCommand::do_command");
    process_step_list(&selected);
    unlock_queues(c, "OrderJobCommand::do_command");
    // Sent only once the scheduling daemons have the favours on disk.  A
    // request that names no step known here (a restarted central manager
    // that does not have the jobs again yet) is told so, not that it was
    // taken.
    const bool kept = orders_kept();
    if (!step_found)
        dprintfx(D_ALWAYS, "OrderJob request of %s: no step of it is known.\n",
                 user_name.empty() ? "(unknown)" : user_name.chars());
    reply(*stream_, !step_found ? kUserCmdNoneFound : kept ? 0 : kUserCmdNotKept, status_);
}

// ---- 41: favour of users

OrderUserCommand::~OrderUserCommand() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

namespace {

// Idle-like steps sit on queues sorted by their user's favour.
bool on_sorted_queues(int state) {
    return state == Step::IDLE || state == Step::NOTQUEUED || state == Step::PREEMPTED ||
           state == Step::PREEMPT_PENDING;
}

// Every step of the user's class records, queued or not, each with a
// reference, taken off the sorted queues and its group class queue.
std::vector<cmStep*> take_user_steps(cm& c, UserRec* u) {
    std::vector<cmStep*> steps;
    u->for_each_aux([&steps](AuxClassRec& a) {
        a.queue.for_each([&steps](cmStep* s) { steps.push_back(s); });
        a.notqueued.for_each([&steps](cmStep* s) { steps.push_back(s); });
    });
    for (cmStep* s : steps) {
        s->get_ref("OrderUserCommand::do_command");
        s->contextLock();
        if (dprintf_flag_is_set(D_QUEUE))
            dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", u->recName(), s->id().chars());
        if (on_sorted_queues(s->state)) c.dequeue_step(s);
        if (AuxClassRec* gc = s->gclass_rec) {
            if (s->step_flags & cmStep::QUEUED_STEP) {
                if (!gc->queue.remove(s)) QWEXCEPT("Step %s not in group class queue.", s->id().chars());
            } else if (!gc->notqueued.remove(s)) {
                QWEXCEPT("Step %s not in group class not queued queue.", s->id().chars());
            }
        }
        s->contextUnLock();
    }
    return steps;
}

// The steps back in their group class queues and the sorted queues, in
// the order the user's favour now gives; each reference is given back.
void put_user_steps_back(cm& c, UserRec* u, const std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) {
        s->contextLock();
        if (dprintf_flag_is_set(D_QUEUE))
            dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", u->recName(), s->id().chars());
        if (AuxClassRec* gc = s->gclass_rec) {
            StepTree& tree = (s->step_flags & cmStep::QUEUED_STEP) ? gc->queue : gc->notqueued;
            if (!tree.insert(s))
                QWEXCEPT((s->step_flags & cmStep::QUEUED_STEP) ? "Step %s already in group class queue."
                                                                : "Step %s already in group class not queued queue.",
                         s->id().chars());
        }
        if (on_sorted_queues(s->state)) c.enqueue_step(s);
        c.request_cycle(CycleRequest::mark);
        s->contextUnLock();
        s->rel_ref("OrderUserCommand::do_command");
    }
}

// Favours (or no longer favours) one user: the user's steps are taken off
// their queues, the mark changed, and the steps put back.
void order_user(cm& c, const string& name, bool favour) {
    UserRec* u = c.env().do_get_user(name.chars());
    if (!u) return;
    if (favour == u->favoured()) {
        dprintfx(D_ALWAYS, favour ? "User %s already ordered\n" : "User %s not ordered\n", name.chars());
        return;
    }
    const std::vector<cmStep*> steps = take_user_steps(c, u);
    if (favour) {
        u->flags |= UserRec::FAVOURED;
        c.favoured_users.insert(name.chars());
    } else {
        u->flags &= ~UserRec::FAVOURED;
        c.favoured_users.erase(name.chars());
    }
    put_user_steps_back(c, u, steps);
    dprintfx(D_FULLDEBUG, favour ? "Ordered user %s\n" : "Unordered user %s\n", name.chars());
}

}  // namespace

void OrderUserCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
    dprintfx(D_PERF, "@@@ OrderUser\n");
    Request<QwFavoruserParms> r;
    r.decode(*stream_);
    user_name = authenticated_requester(*this);
    if (!user_is_administrator(user_name)) {
        dprintfx(D_ALWAYS, "Queuewright administrator must issue ORDER_USER command\n");
        reply(*stream_, -1, status_);
        return;
    }
    const uint32_t type = static_cast<uint32_t>(r->favorType);
    if (type > 1) {
        reply(*stream_, 0, status_);
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        return;
    }
    userlist = r->userList;
    if (userlist.size() == 0) {
        reply(*stream_, 0, status_);
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    cm& c = the_cm();
    lock_queues(c, "OrderUserCommand::do_command");
    for (int i = 0; i < userlist.size(); ++i) order_user(c, userlist[i], type == QW_FAVOR);
    // The favour is on disk before the requester hears of it.
    const bool kept = c.save_favoured_users_now();
    unlock_queues(c, "OrderUserCommand::do_command");
    reply(*stream_, kept ? 0 : -1, status_);
}
