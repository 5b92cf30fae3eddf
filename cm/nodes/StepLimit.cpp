/*
 * Carries wall-clock limit orders between the central manager and the node daemons, in both
 * directions. Outbound, queue_step_limit puts a transaction on the queue of the step's first
 * machine; its do_command writes the step id, the type and the end of record, then reads an
 * integer answer. Inbound, do_command reads the two fields in that same order, answers whether the
 * step is held, and only then passes the limit to step_limit_reached.
 */
#include "nodes/StepLimit.h"

#include <cerrno>

#include "core/CentralManager.h"
#include "state/Outbound.h"
#include "state/cmState.h"
#include "core/MachineQueues.h"
#include "state/Queues.h"
#include "core/DaemonTransactions.h"
#include "sched/Scheduler.h"
#include "state/TimedQueues.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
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
    // route() serves both directions and takes its argument by reference, so it gets copies. The
    // && chain stops at the first failure, and the record is then not ended.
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

void StepLimitInboundTransaction::do_command() {
    static const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
    QwStream& s = *stream();
    s.decode();
    if (!s.route(step_id_)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    dprintfx(D_PERF, "@@@ StepLimit stepid %s\n", step_id_.chars());
    if (!s.route(limit_type_)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        return;
    }
    // Type 2 reads as hard and every other number as soft: 3 and 7 are treated alike, here and in
    // the call below.
    type_name_ = limit_type_ == StepLimitOutboundTransaction::HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_FULLDEBUG, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             type_name_.chars(), step_id_.chars());
    cm* c = cm::thecm;
    // Stays null both when there is no central manager and when the step is unknown; either way
    // the answer is 0.
    cmStep* step = nullptr;
    if (c) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        step = c->global_steppath.find(&step_id_);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    }
    if (!step) dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", step_id_.chars());
    s.encode();
    // The answer goes out before the limit is acted on, so it says only that the step was found. A
    // failed send is logged but does not stop the limit from being applied.
    int answer = step ? 1 : 0;
    status_ = s.route(answer) && s.endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    // Past this point step is not null, and so neither is c.
    if (!step) return;
    dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", step_id_.chars(), type_name_.chars());
    const int32_t type = limit_type_ == StepLimitOutboundTransaction::HARD_WALL_CLOCK ? cmState::HARD_WALL_CLOCK
                                                                                      : cmState::SOFT_WALL_CLOCK;
    c->step_limit_reached(step, type, "WallClockHardQueue::process");
    // Gives back the reference that find() left with the caller, after the last use of step.
    step->rel_ref(fn);
}

int queue_step_limit(cmStep* step, int32_t limit_type) {
    if (!step || !step->first_machine) return 0;
    MachineQueue* q = startd_queue(step->first_machine);
    if (!q) return 0;
    return q->enQueue(new StepLimitOutboundTransaction(limit_type, step->id()), step->first_machine);
}
