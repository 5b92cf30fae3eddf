#include "StepLimit.h"

#include "CentralManager.h"
#include "DaemonOutbound.h"
#include "MachineQueues.h"
#include "Queues.h"
#include "ScheddOrders.h"
#include "Scheduler.h"
#include "TimedQueues.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/MachineQueue.h"

namespace {
constexpr int32_t STEP_LIMIT_COMMAND = 90;
}  // namespace

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int32_t limit_type, const string& step_id)
    : OutboundTransAction(STEP_LIMIT_COMMAND, SOCKET_STREAM), limit_type_(limit_type), step_id_(step_id) {
    set_origin(QW_KIND_CM);
    set_destination(QW_KIND_STARTD);
}

StepLimitOutboundTransaction::~StepLimitOutboundTransaction() = default;

void StepLimitOutboundTransaction::do_command() {
    const string target = order_target(*this);
    if (!stream_) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.encode();
    string id = step_id_;
    int32_t type = limit_type_;
    status_ = s.route(id) && s.route(type) && s.endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", target.chars());
        return;
    }
    dprintfx(D_DAEMON, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", STEP_LIMIT_COMMAND,
             limit_type_ == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock", step_id_.chars(), target.chars());
    int ack = -1;
    status_ = read_order_ack(s, ack);
    if (!status_) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", target.chars());
}

int queue_step_limit(cmStep* step, int32_t limit_type) {
    if (!step || !step->first_machine) return 0;
    MachineQueue* q = startd_queue(step->first_machine);
    if (!q) return 0;
    return q->enQueue(new StepLimitOutboundTransaction(limit_type, step->id()), step->first_machine);
}

void install_step_limits() {
    daemon_outbound().enable_step_limits();
    queue_manage_wallclock = [](cmStep* step) {
        cm* c = cm::thecm;
        if (c && c->scheduler) c->scheduler->manage_wallclockqueue(step);
    };
}
