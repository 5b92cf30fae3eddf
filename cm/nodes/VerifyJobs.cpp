/*
 * Asks a node daemon to verify its steps: queue_verify_jobs puts a transaction without data on the
 * machine's queue, and its do_command closes the record when it runs.
 */
#include "nodes/VerifyJobs.h"

#include "core/MachineQueues.h"
#include "core/DaemonTransactions.h"
#include "model/cmMachine.h"
#include "log/Debug.h"
#include "stream/NetStream.h"
#include "trans/Commands.h"
#include "trans/MachineQueue.h"

namespace {
constexpr int32_t VERIFY_JOBS_COMMAND = 50;
}  // namespace

VerifyJobsOutboundTransaction::VerifyJobsOutboundTransaction()
    : OutboundTransAction(VERIFY_JOBS_COMMAND, SOCKET_STREAM) {
    set_origin(QW_KIND_CM);
    set_destination(QW_KIND_STARTD);
}

VerifyJobsOutboundTransaction::~VerifyJobsOutboundTransaction() = default;

void VerifyJobsOutboundTransaction::do_command() {
    if (!stream_) {
        status_ = 0;
        return;
    }
    // No field is routed first and, unlike the step-limit order, no acknowledgement is read: a
    // status of 1 says only that the record was ended.
    status_ = stream_->endofrecord(1);
    if (!status_)
        dprintfx(D_ALWAYS, "Cannot send VerifyJobs command to startd on %s\n",
                 machine() ? machine()->name().chars() : "an unknown machine");
}

int queue_verify_jobs(cmMachine* machine) {
    MachineQueue* q = startd_queue(machine);
    if (!q) return 0;
    return q->enQueue(new VerifyJobsOutboundTransaction, machine);
}
