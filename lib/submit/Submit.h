// Handing a job to the scheduling daemon.
//
// The request (command SUBMIT_JOB_COMMAND on the daemon's Unix socket or
// stream port), one record:
//
//     int     SUBMIT_PROTOCOL_VERSION
//     string  the job command file's name (for messages)
//     string  the submitter's working directory (initialdir's default)
//     bytes   the job command file, at most kJobCommandFileMaxBytes
//     int     1 when a signed user credential follows, else 0
//     bytes   the encoded credential (security/PeerCred.h)
//
// The answer, one record: int 1 and the job's identifier "<host>.<n>", its
// host, its number and its step count; or int 0 and the reason.  On the
// Unix socket the job's owner is the user the kernel names for the
// connection; over TCP (from a peer holding the cluster key) it is the user
// of the credential, which must verify.  A name the job command file holds
// is never taken for the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/PeerCred.h"
#include "util/QwError.h"

class Job;

constexpr int32_t SUBMIT_JOB_COMMAND = 1;
constexpr int32_t SUBMIT_PROTOCOL_VERSION = 1;

// What the submission leaves the caller besides the job: where it went.
class JobManagement {
public:
    std::string schedd_host;
    std::string job_id;
    // The job step that a program running inside it belongs to
    // (qw_init_job, cmd/Spawn.h).
    std::string step_id;
};

// What a submission answered.
struct SubmitReply {
    int ok = 0;
    std::string job_id, host, reason;
    int32_t number = 0, steps = 0;
};

// One submission over a connected socket (Unix or an authenticated TCP
// stream), which the call takes over and closes; cred null on the Unix
// socket.  1 when the daemon answered (its
// answer in reply), 0 when the exchange failed (reason in reply.reason).
int submit_over(int fd, const std::string& file_name, const std::string& initial_dir, const std::string& text,
                const UserCredential* cred, int timeout_s, SubmitReply& reply);

// The bytes the job's record takes on the wire with its framing, as a
// scheduling daemon hands it to the central manager (0 when it cannot be
// encoded).
std::size_t job_wire_bytes(Job& job);
// Why the system cannot carry the job (its record is longer than
// JOB_MAX_WIRE_BYTES, trans/Commands.h); empty when it can.
std::string job_too_large(Job& job);

// The path of the local scheduling daemon's Unix socket for a
// communication directory.
std::string schedd_unix_path(const std::string& comm_dir);
