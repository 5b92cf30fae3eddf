// The submission call of the programming interface and of qwsubmit: a job
// command file to this cluster's scheduling daemon, or through it to
// another cluster of the multicluster (cmd/Multicluster.h).
#pragma once

#include "submit/Submit.h"

// Parses the job command file (refusing it with a message naming the line),
// then hands it to the scheduling daemon of this machine over its Unix
// socket.  0 when submitted: *job is the parsed job with its identifier,
// number, owner and hosts filled in (release it with rel_ref), *jm says
// where it went; otherwise a nonzero result, *error the messages (delete
// it).  The configuration comes from the file QWRT_CONFIG names, else
// /etc/Qwrt_config.  monitor_program, monitor_arg and remote are not used
// (no job monitor, no remote cluster); version is the caller's interface
// version, flags 1 for a command-line caller.
int qw_submit_xtnd(const char* job_cmd_file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_arg, int version, const char* remote, QwError** error, int flags);
