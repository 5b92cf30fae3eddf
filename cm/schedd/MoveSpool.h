// The spool-move report (156): a scheduling daemon took the jobs of a
// fenced daemon's spool, and reports each job it took.  The central manager
// makes the new daemon the owner of the job and its steps and queues each
// step again.  Answers 1 moved, 2 no such job, 3 no machine record for the
// new daemon's host, 4 the old daemon's machine is known and not fenced, 5
// the new daemon's machine is fenced.
#pragma once

#include "schedd/ScheddCmd.h"
#include "util/QwString.h"

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    MoveSpoolJobsInboundTransaction(QwStream& stream, Machine* machine) : InboundScheddTransAction(stream, machine) {}
    void do_command() override;
    // The move itself once the request is read: the answer to send.
    static int32_t move_job(const string& job_id, const string& orig_schedd_host, const string& schedd_host);
};
