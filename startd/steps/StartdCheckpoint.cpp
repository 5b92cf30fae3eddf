#include "steps/StartdCheckpoint.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>

#include "steps/StartdNode.h"
#include "steps/StartdJob.h"
#include "steps/StartdStep.h"
#include "steps/StarterTable.h"
#include "log/Debug.h"
#include "model/CkptRecords.h"
#include "model/Status.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

namespace {

constexpr uint32_t kOrderToStarterRoute = 0x4500005E;
constexpr uint32_t kUpdateToScheddRoute = 0x4200005D;

// Queues an update on the scheduling daemon of host.
void forward_update(const string& host, CkptUpdateData* update) {
    auto* t = new CkptUpdateOutboundTransaction(update);
    StartdNode* d = StartdNode::theNode;
    if (!d || !d->queueSchedd(host, t))
        dprintfx(D_ALWAYS, "CKPT: Step %s unable to queue checkpoint update to schedd on %s.\n", update->stepId.chars(),
                 host.chars());
}

string schedd_of(StartdStep& step) {
    Job* j = step.job();
    return j ? j->scheddHost : string();
}

// Sets the step's checkpoint limits from its settings, then from what the
// order asks: with bypass any non-zero request, else a positive one (the
// classes of this system set no checkpoint maximum).
void settle_limits(StartdStep& step, const CkptOrderParms& order) {
    const QwLimit& settings = step.stepVars()->ckptTimeLimit;
    step.ckpt_limits.hard = settings.hard;
    step.ckpt_limits.soft = settings.soft;
    const int64_t hard = order.limits.hard;
    const int64_t soft = order.limits.soft;
    if (order.bypassLimits == 1) {
        if (hard != 0) step.ckpt_limits.hard = hard;
        if (soft != 0) step.ckpt_limits.soft = soft;
        return;
    }
    if (hard > 0) step.ckpt_limits.hard = hard;
    if (soft > 0) step.ckpt_limits.soft = soft;
}

}  // namespace

// ---- refusals and failures ----

void sendStartError(const CkptOrderParms& order, const string& text) {
    auto* update = new CkptUpdateData;
    update->get_ref("sendStartError");
    update->stepId = order.stepId;
    update->kind = CkptUpdateData::START_ERROR;
    update->message = update->message + text;
    forward_update(order.reportHost, update);
    update->rel_ref("sendStartError");
}

void ckptOrderFailure(const CkptOrderParms& order) {
    static const char* const who = "void StartdCkptParms::ckptOrderFailure()";
    StartdNode* d = StartdNode::theNode;
    if (!d) return;
    string id = order.stepId;
    StartdStep* step = d->starters().getEntry(id);
    if (!step) return;
    if (order.cmdType == 3 && order.kind == CkptOrderParms::KIND_CKPT_AND_FLUSH) {
        step->vacate_order(20);
    } else {
        step->lockStep();
        // The checkpoint is over: a later order is taken again.
        if (Step::Extras* made = step->extrasMade()) made->ckptInProgress = 0;
        const string text = string::format(
            "%s: 2512-839 Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the "
            "%s on node %s.\n",
            dprintf_command(), id.chars(), "Starter", d->myHostName().chars());
        step->startCkptInterval();
        step->unlockStep();
        dprintfx(D_ALWAYS, "%s", text.chars());
        sendStartError(order, text);
    }
    step_job_rel_ref(step, who, __LINE__);
}

namespace {

// The one record of kind R a request carries, read whole, with a reference
// taken under label for the caller; null when it cannot be read (logged
// with cannot) or is of another kind (logged with wrong, unless null).
template <class R>
R* receive_record(QwStream& s, const char* label, const char* cannot, const char* wrong, const char* from) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        dprintfx(D_ALWAYS, cannot, from);
        return nullptr;
    }
    s.skiprecord();
    R* record = dynamic_cast<R*>(e);
    if (!record) {
        if (wrong) dprintfx(D_ALWAYS, wrong, from);
        Element::discard(e);
        return nullptr;
    }
    record->get_ref(label);
    return record;
}

}  // namespace

// ---- 94 in: the checkpoint order ----

void StartdCkptOrderInboundTransaction::do_command() {
    static const char* const who = "virtual void StartdCkptOrderInboundTransaction::do_command()";
    if (refused_peer(*this, "CKPT_ORDER", status_)) return;
    QwStream& s = *stream_;
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    CkptOrderParms* order = receive_record<CkptOrderParms>(
        s, "CkptOrder", "CKPT_ORDER: Cannot receive the checkpoint order from %s.\n",
        "CKPT_ORDER: The request from %s holds no checkpoint order.\n", peer_name(*this));
    if (!order) {
        status_ = 0;
        return;
    }
    StartdNode* d = StartdNode::theNode;
    const string& id = order->stepId;
    StartdStep* step = d ? d->starters().getEntry(id) : nullptr;
    int32_t state = Status::NONE;
    string state_name = "<unknown>";
    if (step) {
        step->lockStep();
        state = step->statusCode();
        state_name = Status::stateName(state);
    }
    bool forward = false;
    bool vacate = false;
    if (order->kind == CkptOrderParms::KIND_ABORT) {
        if (!step) {
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not on this node.\n",
                     id.chars());
        } else if (!step->extrasView().ckptInProgress) {
            dprintfx(D_ALWAYS,
                     "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                     id.chars());
        } else {
            forward = true;
        }
    } else if (state != Status::STARTED && state != Status::RUNNING) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.chars(), state_name.chars());
        sendStartError(*order, string::format("%s: Request to checkpoint job step %s is ignored because the job step is "
                                              "not running, current state = %s.\n",
                                              dprintf_command(), id.chars(), state_name.chars()));
    } else if (step->extrasView().ckptInProgress) {
        if (order->cmdType == 3 && order->kind == CkptOrderParms::KIND_CKPT_AND_FLUSH) {
            vacate = true;
        } else {
            dprintfx(
                D_ALWAYS,
                "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                id.chars(), -1, step->extrasView().ckptInProgress);
            sendStartError(*order, string::format("%s: Request to checkpoint job step %s is ignored, a checkpoint is "
                                                  "pending or already in progress.\n",
                                                  dprintf_command(), id.chars()));
        }
    } else {
        step->extras().ckptInProgress = 1;
        settle_limits(*step, *order);
        forward = true;
    }
    // The order is under way: no interval checkpoint meanwhile.
    if (forward) step->stopCkptInterval();
    if (step) {
        step->unlockStep();
        if (vacate) step->vacate_order(20);
        if (forward) {
            // Queued without the step lock: an order that cannot be queued
            // is reported failed at once, which takes the lock.
            auto* t = new CkptOrderOutboundTransaction(step, order);
            if (MachineQueue* q = step->unixStreamQueue()) {
                q->enQueue(t, nullptr);
            } else {
                t->get_ref(nullptr);
                t->cancel();
                t->rel_ref(nullptr);
            }
        }
        step_job_rel_ref(step, who, __LINE__);
    }
    order->rel_ref("CkptOrder");
}

// ---- the node's hooks of a checkpoint update ----

namespace {

// The completion code of an end the starter is to finish itself.
constexpr int32_t kEndForStarter = 1035181;

// 93 to the step's starter (one way): an end it is to finish itself.
class CkptUpdateToStarterTransaction : public StartdOutboundTransaction {
public:
    CkptUpdateToStarterTransaction(StartdStep* step, CkptUpdateData* update)
        : StartdOutboundTransaction(93, SOCKET_STREAM, step), update_(update) {
        update_->get_ref("CkptUpdateToStarterTransaction");
    }
    ~CkptUpdateToStarterTransaction() override { update_->rel_ref("CkptUpdateToStarterTransaction"); }
    void do_command() override {
        QwStream& s = *stream_;
        s.encode();
        s.set_route_flag(0x4500005D);
        Element* e = update_;
        if (!e->route(s) || !s.endofrecord(1)) {
            dprintfx(D_ALWAYS, "CKPT_UPDATE: Cannot send the checkpoint update of step %s to its Starter.\n",
                     update_->stepId.chars());
            status_ = 0;
        }
        s.set_route_flag(0);
    }

private:
    CkptUpdateData* update_;
};

}  // namespace

StartdCkptUpdateData::~StartdCkptUpdateData() {
    if (startUpdate) startUpdate->rel_ref("StartdCkptUpdateData");
}

int StartdCkptUpdateData::requestCkpt(Step*) { return 1; }

int StartdCkptUpdateData::processCkptStart(Step* s) {
    if (CkptUpdateData::processCkptStart(s) == 1) return 1;
    auto* step = static_cast<StartdStep*>(s);
    event = 1;
    if (step->nodeState() != StartdStep::STEP_SUSPENDED) step->startCkptTimers();
    step->stopCkptInterval();
    if (step->isPrimaryNode()) {
        wallClockLeft = step->ignoreWallClock();
        startUpdate = new CkptUpdateData;
        startUpdate->get_ref("StartdCkptUpdateData");
        startUpdate->stepId = stepId;
        startUpdate->kind = START;
        startUpdate->value = value;
        startUpdate->wallClockLeft = wallClockLeft;
        send = SEND_SCHEDD;
    }
    return 0;
}

int StartdCkptUpdateData::processCkptEnd(Step* s) {
    if (completion == kEndForStarter) {
        completion = -1;
        send = SEND_STARTER;
        return 0;
    }
    if (CkptUpdateData::processCkptEnd(s) == 1) return 1;
    auto* step = static_cast<StartdStep*>(s);
    event = 2;
    step->stopCkptTimers();
    step->startCkptInterval();
    if (step->isPrimaryNode()) {
        step->monitorWallClock();
        send = SEND_SCHEDD;
    }
    return 0;
}

int StartdCkptUpdateData::processCkptStartFail(Step* s) {
    auto* step = static_cast<StartdStep*>(s);
    if (Step::Extras* made = step->extrasMade()) {
        made->ckptInProgress = 0;
        made->ckptStartTime = 0;
    }
    step->startCkptInterval();
    send = SEND_SCHEDD;
    return 0;
}

// ---- 93 in: a checkpoint update from the starter ----

void StartdCkptUpdateInboundTransaction::do_command() {
    static const char* const who = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
    if (refused_peer(*this, "CKPT_UPDATE", status_)) return;
    QwStream& s = *stream_;
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    CkptUpdateData* received = receive_record<CkptUpdateData>(
        s, "CkptUpdate", "CKPT_UPDATE: Cannot receive the checkpoint update from %s.\n", nullptr, peer_name(*this));
    if (!received) {
        status_ = 0;
        return;
    }
    // The node's own kind of record, whichever the decoder made.
    StartdCkptUpdateData* update = dynamic_cast<StartdCkptUpdateData*>(received);
    if (!update) {
        update = new StartdCkptUpdateData;
        update->get_ref("CkptUpdate");
        update->assign(*received);
        received->rel_ref("CkptUpdate");
    }
    StartdNode* d = StartdNode::theNode;
    StartdStep* step = d ? d->starters().getEntry(update->stepId) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "CKPT_UPDATE: Step %s is not on this node; the update is dropped.\n", update->stepId.chars());
        update->rel_ref("CkptUpdate");
        return;
    }
    step->lockStep();
    const string schedd = schedd_of(*step);
    if (update->processData(step) < 0)
        dprintfx(D_ALWAYS, "CKPT_UPDATE: Update of unknown kind %d for step %s is dropped.\n", update->kind,
                 update->stepId.chars());
    if (update->send == StartdCkptUpdateData::SEND_STARTER) {
        // Queued without the step lock, like every order to the starter.
        auto* t = new CkptUpdateToStarterTransaction(step, update);
        step->unlockStep();
        if (MachineQueue* q = step->unixStreamQueue()) {
            q->enQueue(t, nullptr);
        } else {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
    } else {
        step->unlockStep();
    }
    if (update->kind == CkptUpdateData::REQUEST) {
        dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", update->stepId.chars(), update->response);
        s.encode();
        int response = update->response;
        if (!s.route(response) || !s.endofrecord(1))
            dprintfx(D_ALWAYS, "CKPT_UPDATE: Cannot send the response for step %s.\n", update->stepId.chars());
    }
    if (update->event) {
        char name[32];
        std::snprintf(name, sizeof name, "%s", update->event == 1 ? "checkpoint_start" : "checkpoint_end");
        d->starters().recordAcctingEvent(step, name);
    }
    if (update->send == StartdCkptUpdateData::SEND_SCHEDD) {
        // An end goes on to the scheduling daemon a second after it was
        // applied; the wait is outside the step lock.
        if (update->event == 2 && update->kind == CkptUpdateData::END)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        forward_update(schedd, update->startUpdate ? update->startUpdate : update);
    }
    step_job_rel_ref(step, who, __LINE__);
    update->rel_ref("CkptUpdate");
}

// ---- 94 out: the order to the starter ----

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(StartdStep* step, CkptOrderParms* order)
    : StartdOutboundTransaction(94, SOCKET_STREAM, step), order_(order), retry_(3) {
    order_->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() { order_->rel_ref("CkptOrderOutboundTransaction"); }

void CkptOrderOutboundTransaction::failed() {
    if (reported_) return;
    reported_ = true;
    ckptOrderFailure(*order_);
}

void CkptOrderOutboundTransaction::do_command() {
    static const char* const who = "virtual void CkptOrderOutboundTransaction::do_command()";
    QwStream& s = *stream_;
    s.encode();
    s.set_route_flag(kOrderToStarterRoute);
    Element* e = order_;
    const int sent = e->route(s) && s.endofrecord(1);
    s.set_route_flag(0);
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Cannot send the checkpoint order to the Starter for step %s, errno = %d\n", who,
                 order_->stepId.chars(), errno);
        status_ = 0;
        return;
    }
    s.decode();
    int taken = -1;
    if (!s.route(taken)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", who, order_->stepId.chars(),
                 errno);
        status_ = 0;
        return;
    }
    s.skiprecord();
    if (taken != 1) {
        dprintfx(D_ALWAYS, "CKPT_ORDER: The Starter of step %s did not take the checkpoint order (%d).\n",
                 order_->stepId.chars(), taken);
        failed();
    }
}

OutboundTransAction::_reinit_rc CkptOrderOutboundTransaction::reInit(int) {
    StartdNode* d = StartdNode::theNode;
    if (d && !d->shuttingDown() && retry_.next() == REINIT_RETRY) return REINIT_RETRY;
    failed();
    return REINIT_GIVE_UP;
}

void CkptOrderOutboundTransaction::cancel() { failed(); }

// ---- 93 out: an update to a scheduling daemon ----

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* update)
    : OutboundTransAction(93, SOCKET_STREAM), update_(update), retry_(3) {
    update_->get_ref("CkptUpdateOutboundTransaction");
    set_origin(ROUTE_STARTD);
    set_destination(ROUTE_SCHEDD);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() { update_->rel_ref("CkptUpdateOutboundTransaction"); }

void CkptUpdateOutboundTransaction::do_command() {
    static const char* const who = "virtual void CkptUpdateOutboundTransaction::do_command()";
    QwStream& s = *stream_;
    s.encode();
    s.set_route_flag(kUpdateToScheddRoute);
    Element* e = update_;
    const int sent = e->route(s) && s.endofrecord(1);
    s.set_route_flag(0);
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Cannot send the checkpoint update of step %s.\n", who, update_->stepId.chars());
        status_ = 0;
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", "CkptUpdate",
                 update_->stepId.chars());
        status_ = 0;
    }
}

OutboundTransAction::_reinit_rc CkptUpdateOutboundTransaction::reInit(int) {
    StartdNode* d = StartdNode::theNode;
    if (d && d->shuttingDown()) return REINIT_GIVE_UP;
    return retry_.next();
}
