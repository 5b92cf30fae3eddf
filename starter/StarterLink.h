// The starter's side of its link with the node daemon: requests on the
// daemon's Unix socket ("<comm>/startd_stream") and the starter's own two
// sockets ("<comm>/.<pid>_startd_sun" for the daemon's transactions,
// "<comm>/.<pid>_pos_sun" for passed descriptors).
//
// Requests to the daemon (code, then):
//   88  the step id; answer 1 (0: unknown step), then the job (route flag
//       0x45000058); the starter answers one integer.
//   129 the starter's pid; no answer.
//   63  the step id, then the Status record encoded on a record stream of
//       its own as one byte string; answer one integer (-1: unknown step).
//   117 the step id; answer 1.
//   93  a checkpoint update (CkptUpdateData: its start, end or a failed
//       start); not answered.
// Transactions of the daemon on the transaction socket:
//   128 the job (route flag 0x45000080); answered 1.
//   75  an empty record; answered 1.   156 the new host; answered 1.
//   95, 96, 89  the header alone (preempt, resume, complete); not answered.
//   78  the limit type (int), the limit record; not answered.
//   163 the master daemon's port (int) and host (string); not answered.
//   94  a checkpoint order (CkptOrderParms); answered 1 when the step runs
//       under the checkpoint library (acceptCheckpoints), else 0.
//   0   the end of a connection.
//   any other: its record is read and not answered.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// An order of the daemon on the running step, taken from its transaction.
struct StarterOrder {
    int code = 0;
    int limitType = 0;    // 78: 2 hard wall clock, 3 soft
    long long limit = 0;  // 78: the limit's value in seconds
    std::string host;     // 163: the master daemon's host (its port in limit)
    // 94: the order's kind in limitType (1 checkpoint, 5 checkpoint and
    // flush, 6 abort).
    // 167: a task to start, its command in host, its mode (1 standard
    // input connected too) in limit, and the connection it runs on.
    int fd = -1;
};

class CkptUpdateData;
class Job;
class QwStream;
class Status;

class StarterLink {
public:
    StarterLink(std::string comm, int pid);
    ~StarterLink();
    StarterLink(const StarterLink&) = delete;
    StarterLink& operator=(const StarterLink&) = delete;

    // Creates the two sockets; false (with reason) when either cannot be
    // made.
    bool listen(std::string& reason);
    int transactionSocket() const { return startd_fd_; }
    int descriptorSocket() const { return pos_fd_; }

    // 88: the job of the step (one reference, released by the caller), or
    // null with reason.
    Job* fetchJob(const std::string& stepId, std::string& reason);
    // 129.
    bool announce(std::string& reason);
    // 63: the daemon's answer, or -2 when it could not be reached.
    int sendStatus(const std::string& stepId, Status& status, std::string& reason);
    // 117.
    bool tasksEnded(const std::string& stepId, std::string& reason);
    // 93.
    bool sendCkptUpdate(CkptUpdateData& update, std::string& reason);
    // Whether checkpoint orders are taken (the step runs under the
    // checkpoint library).
    void acceptCheckpoints(bool on) { ckpt_accept_ = on; }

    // Serves one connection of the daemon on the transaction socket (fd,
    // accepted): answers its transactions until it ends.  A job step (128)
    // received is stored in *job (one reference); orders on the running
    // step (95, 96, 89, 78, 163) are added to *orders when it is given.
    void serve(int fd, Job** job, std::vector<StarterOrder>* orders = nullptr);

    // Takes one hand-over on the descriptor socket (fd, accepted): the
    // command word and the passed connection.  The connection (owned by the
    // caller from then on), or -1 with reason.
    static int receivePassed(int fd, int& command, std::string& reason);

private:
    int connect_daemon(std::string& reason);
    // A request stream on a new connection to the daemon, set to send; null
    // with reason when the daemon cannot be reached.
    std::unique_ptr<QwStream> open_request(std::string& reason);
    std::string comm_;
    int pid_;
    int startd_fd_ = -1;
    int pos_fd_ = -1;
    std::string startd_path_;
    std::string pos_path_;
    std::atomic<bool> ckpt_accept_{false};
};

// One descriptor over a unix-domain socket: a 2-byte payload carrying it as
// SCM_RIGHTS.  send_descriptor: true once sent; receive_descriptor: the
// descriptor received (close-on-exec), or -1.
bool send_descriptor(int sock, int fd);
int receive_descriptor(int sock);
