#include "PreemptOrder.h"

#include "MachineQueues.h"
#include "ScheddOrders.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& step_id, const string& preempting_id)
    : OutboundTransAction(95, SOCKET_STREAM), step_id_(step_id), preempting_id_(preempting_id) {}

void PreemptJobOutboundTransaction::do_command() {
    const char* peer = machine() ? machine()->name().chars() : (queue() ? queue()->name().chars() : "");
    if (!stream_) {
        status_ = 0;
        dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", peer);
        return;
    }
    stream_->encode();
    status_ = stream_->route(step_id_);
    if (status_) status_ = stream_->route(preempting_id_);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", peer);
        return;
    }
    stream_->decode();
    int ack = -1;
    status_ = stream_->route(ack);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving Preempt command ack from %s\n", peer);
        return;
    }
    if (ack != 1) status_ = 0;
}

PreemptJobOutboundTransaction* make_preempt_order(cmStep* step) {
    auto* order = new PreemptJobOutboundTransaction(step->id(), step->preemptingStepId);
    order->set_origin(QW_KIND_CM);
    order->set_destination(QW_KIND_SCHEDD);
    order->get_ref("PreemptJobOutboundTransaction* make_preempt_order(cmStep*)");
    return order;
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& step_id)
    : OutboundTransAction(96, SOCKET_STREAM), step_id_(step_id) {}

void ResumeJobOutboundTransaction::do_command() {
    const char* peer = machine() ? machine()->name().chars() : (queue() ? queue()->name().chars() : "");
    if (!stream_) {
        status_ = 0;
        dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", peer);
        return;
    }
    stream_->encode();
    status_ = stream_->route(step_id_);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", peer);
        return;
    }
    stream_->decode();
    int ack = -1;
    status_ = stream_->route(ack);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "Error receiving Resume command ack from %s\n", peer);
        return;
    }
    if (ack != 1) status_ = 0;
}

ResumeJobOutboundTransaction* make_resume_order(cmStep* step) {
    auto* order = new ResumeJobOutboundTransaction(step->id());
    order->set_origin(QW_KIND_CM);
    order->set_destination(QW_KIND_SCHEDD);
    order->get_ref("ResumeJobOutboundTransaction* make_resume_order(cmStep*)");
    return order;
}

int queue_on_schedd(cmMachine* machine, OutboundTransAction* order) {
    MachineQueue* q = schedd_queue(machine);
    return q ? q->enQueue(order, machine) : 0;
}
