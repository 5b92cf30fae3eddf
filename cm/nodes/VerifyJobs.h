// The request to a machine's node daemon to verify its active steps (code
// 50).  It carries no data: the request is the command code alone.
#pragma once

#include "trans/TransAction.h"

class cmMachine;

class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction();
    ~VerifyJobsOutboundTransaction() override;
    // Ends the record; its result is the status.
    void do_command() override;
};

// Puts a new verification request on the machine's node-daemon queue.
// Answers the queue's result (1 queued, 0 refused).
int queue_verify_jobs(cmMachine* machine);
