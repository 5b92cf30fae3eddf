/*
 * Builds the preempt and resume orders for a scheduling daemon and carries them out once a stream
 * is open. Both do_command methods pass their strings to send_and_ack, which writes one record,
 * waits for an integer and turns the outcome into status_. The make functions create an order from
 * a step, and queue_on_schedd puts it on the machine's queue.
 */
#include "schedd/PreemptOrder.h"

#include "core/MachineQueues.h"
#include "schedd/ScheddOrders.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

#include <initializer_list>

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& step_id, const string& preempting_id)
    : OutboundTransAction(95, SOCKET_STREAM), step_id_(step_id), preempting_id_(preempting_id) {}

namespace {

// Sends the strings of an order as one record and reads its integer
// answer; status is 0 unless everything went and the answer was 1.
int send_and_ack(OutboundTransAction* order, QwStream* stream, std::initializer_list<string*> fields,
                 const char* what) {
    // The peer name is used only in log lines: the machine's name, else the queue's, else an empty
    // string.
    const char* peer =
        order->machine() ? order->machine()->name().chars() : (order->queue() ? order->queue()->name().chars() : "");
    if (!stream) {
        dprintfx(D_ALWAYS, "Cannot send %s command data to schedd on %s\n", what, peer);
        return 0;
    }
    stream->encode();
    int status = 1;
    // After the first failed field the rest are skipped and the record is not ended. The fields
    // are sent in list order, so for a preempt the step comes before the preempting step.
    for (string* f : fields)
        if (status) status = stream->route(*f);
    if (status) status = stream->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send %s command data to schedd on %s\n", what, peer);
        return 0;
    }
    int ack = -1;
    status = read_order_ack(*stream, ack);
    if (!status) {
        dprintfx(D_ALWAYS, "Error receiving %s command ack from %s\n", what, peer);
        return 0;
    }
    // An answer that arrives but is not 1 also gives 0, without a log line: 1 gives 1, while 0 or
    // 2 gives 0.
    return ack == 1 ? 1 : 0;
}

}  // namespace

void PreemptJobOutboundTransaction::do_command() {
    status_ = send_and_ack(this, stream_, {&step_id_, &preempting_id_}, "Preempt");
}

// The order keeps its own strings, so a later change of the step's preemptingStepId does not alter
// an order already built.
PreemptJobOutboundTransaction* make_preempt_order(cmStep* step) {
    return schedd_order(new PreemptJobOutboundTransaction(step->id(), step->extrasView().preemptingStepId),
                        "PreemptJobOutboundTransaction* make_preempt_order(cmStep*)");
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& step_id)
    : OutboundTransAction(96, SOCKET_STREAM), step_id_(step_id) {}

void ResumeJobOutboundTransaction::do_command() { status_ = send_and_ack(this, stream_, {&step_id_}, "Resume"); }

ResumeJobOutboundTransaction* make_resume_order(cmStep* step) {
    return schedd_order(new ResumeJobOutboundTransaction(step->id()),
                        "ResumeJobOutboundTransaction* make_resume_order(cmStep*)");
}

// When the machine has no queue the order is left untouched, so the caller still has its reference
// to release.
int queue_on_schedd(cmMachine* machine, OutboundTransAction* order) {
    MachineQueue* q = schedd_queue(machine);
    return q ? q->enQueue(order, machine) : 0;
}
