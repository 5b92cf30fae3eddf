// MachineQueue: the outbound transactions for one destination, sent in the
// order they were queued by a thread of the queue's own.
//
// Destinations: a daemon at host:port (TCP), a daemon listening on a
// Unix-domain stream socket path, or a local queue that runs its
// transactions on its thread without any connection (updates that must be
// applied one at a time per machine).
//
// The sending thread, for the transaction at the head of the queue:
//   1. connects unless a connection is open.  A TCP connection is
//      authenticated with the cluster key (peer_auth_connect) before
//      anything is sent on it; a queue without a key never sends over TCP.
//      A Unix-domain connection needs no handshake: the kernel tells the
//      peer who we are.
//   2. writes the command code and runs the transaction's executeCommand,
//      whose do_command sends the request's records, ends the record and
//      reads the answer (the acknowledgement) itself.  The transaction's
//      status decides whether it succeeded.
//   3. after a success lets the transaction go (dequeued, then the queue's
//      reference is released) and goes on with the next one on the same
//      connection.  When nothing is left to send, it ends the connection
//      with the end-of-transmission command (code 0, a record holding only
//      the code) and closes it -- or, with keep_idle_ms above 0, keeps it
//      open that long for the next transaction queued (the peer serves
//      several requests on one connection).  At most idle_limit()
//      connections of the whole process are kept so; a queue that finds
//      them all taken ends its connection at once.  A kept connection is
//      ended at its time, at shutdown, and at once when the peer has closed
//      it (or sent anything unasked); the next transaction then connects
//      afresh.  When the first exchange on a kept connection fails, the
//      connection is taken as gone stale and the transaction is sent again
//      at once on a new one; that failure is counted, but not as an
//      attempt, and reInit is not asked.
//   4. after a failure (no connection, the handshake refused, or the
//      exchange failed) closes the connection and asks the transaction's
//      reInit, with the number of failed attempts so far, whether to try
//      again.  REINIT_GIVE_UP drops it; REINIT_RETRY keeps it at the head of
//      the queue and tries again after a back-off that doubles from the
//      first delay up to the largest delay.  After retry_limit failed
//      attempts the transaction is given up whatever reInit says: the queue
//      logs a D_ALWAYS line, calls cancel() and drops it.
// A transaction that was purged is dropped instead of being run.
//
// Every read and write on a connection has a time-out (io_timeout_s), and
// connecting and the handshake have one too, so a peer that accepts and
// never answers fails the attempt instead of holding the thread.
//
// Counting on the machine the transaction was queued for (when it is a
// machine record): kind 0 for every connection attempt, kind 1 for every
// failed one, kind 4 for every run of a transaction on a connection, kind 5
// for every failed run.  The end-of-transmission command and local queues
// count nothing.
//
// Control lock: the transaction's set_thread_control runs before each run
// of do_command and before reInit (by default gaining the process-wide
// control lock); the queue gives the lock up after each of them.  It never
// holds the lock while it connects or waits.
//
// Ownership: enQueue takes a reference on the transaction; the queue
// releases it when it lets the transaction go, so a transaction nobody else
// holds is deleted then.  The queue does not hold references on machines:
// a machine record must outlive the transactions queued for it.
//
// The queue is itself reference counted: it is built with the count 1, and
// the release that brings the count to 0 deletes it.  Deleting a queue (or
// shutdown()) stops its thread: the exchange under way is finished (bounded
// by the time-outs), an open connection is ended with the
// end-of-transmission command, every transaction still queued is cancelled
// and let go, and the thread is joined.  A queue must not be released or
// shut down from its own thread (from a transaction's hooks).  A caller
// holding the control lock gives it up while it waits for the thread (which
// needs the lock to run a transaction) in drain() or shutdown(), and holds it
// again when they return.
//
// abandon() stops a queue whose peer may be waiting on the caller (a
// starter that waits for its own report to be answered does not answer
// the daemon's transactions meanwhile): the exchange under way is cut
// short instead of being finished -- its connection is shut down, so the
// transaction fails at once -- no end-of-transmission is sent, and the
// rest is cancelled as by shutdown().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "trans/Commands.h"
#include "trans/TransAction.h"
#include "util/QwString.h"
#include "util/UiList.h"

class ClusterKey;
class QwStream;
class Semaphore;

struct MachineQueueSettings {
    int connect_timeout_ms = 10000;  // connecting plus the TCP handshake
    int io_timeout_s = 60;           // every read and write on the connection
    int retry_delay_ms = 1000;       // back-off after the first failed attempt
    int retry_delay_max_ms = 60000;  // the back-off never grows beyond this
    int retry_limit = 20;            // failed attempts before a transaction is given up
    // How long a connection stays open after the queue empties, waiting
    // for the next transaction; 0 ends it at once.
    int keep_idle_ms = 0;
    // TCP only: the cluster key for the handshake (the caller keeps it
    // alive and unchanged while the queue may connect), and the host name
    // this process authenticates as (empty: the system's host name).
    const ClusterKey* key = nullptr;
    string my_host;
};

// The end-of-transmission command that ends every connection of a queue.
// It ends the record (the request is the code alone), leaves the status
// alone and runs without the control lock.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(EOT_COMMAND, type) {}
    void do_command() override;
    int set_thread_control() override;
};

class MachineQueue {
public:
    // Destination kinds.
    enum { LOCAL_QUEUE = 0, UNIX_PATH = 1, INET_HOST = 2 };

    struct Local {};

    // A queue to the Unix-domain stream socket at path.
    MachineQueue(const char* path, SocketType type,
                 const MachineQueueSettings& settings = MachineQueueSettings());
    // A queue to host:port over TCP.
    MachineQueue(const char* host, int port, SocketType type,
                 const MachineQueueSettings& settings = MachineQueueSettings());
    // A local queue named name: transactions run on the queue's thread
    // with a null stream.
    MachineQueue(Local, const char* name,
                 const MachineQueueSettings& settings = MachineQueueSettings());
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;
    virtual ~MachineQueue();

    // Queues t for the daemon of machine (null: count nothing) and answers
    // 1.  The queue takes a reference on t and tells it enqueued(this).
    // After shutdown t is refused: it is cancelled, its reference released,
    // and the answer is 0.
    int enQueue(OutboundTransAction* t, Machine* machine);

    // Waits until every queued transaction has been let go and the thread
    // is idle, at most timeout_ms (negative: no limit).  1 when drained,
    // 0 when the time ran out.
    int drain(int timeout_ms);

    // Stops the queue (see the top of this file).  Idempotent.
    void shutdown();
    // Stops the queue without waiting for its peer (see the top of this
    // file).  Idempotent; a later shutdown() or release changes nothing.
    void abandon();

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const;

    // The most connections of the process kept open while their queues
    // are empty (keep_idle_ms), and how many are kept now.
    static void set_idle_limit(int limit);
    static int idle_limit();
    static int idle_connections();
    // What the daemons keep a connection open for after its queue empties.
    static constexpr int DAEMON_KEEP_IDLE_MS = 2000;

    // "path <path>", "<host>:<port>" or "local <name>".
    const string& name() const { return name_; }
    int kind() const { return kind_; }
    SocketType socket_type() const { return socket_type_; }
    const string& path() const { return path_; }
    const string& host() const { return host_; }
    int port() const { return port_; }
    // The machine given with the most recent enQueue; null before.
    Machine* machine() const;
    // Number of transactions queued (the one being sent included).
    int count() const;
    EOTCmd* eot() const { return eot_; }

private:
    void init(const char* ctor);
    void start_thread_locked();
    void run();
    // Runs t once, connecting first when needed; true on success.
    bool attempt(OutboundTransAction* t);
    int open_connection(Machine* machine);
    void close_connection(bool send_eot);
    // With the queue's mutex held (as hold): keeps the open connection
    // while the queue stays empty, up to keep_idle_ms; true when a
    // transaction came meanwhile and the connection is still usable.
    bool keep_idle(std::unique_lock<std::mutex>& hold);
    // Whether the peer closed the kept connection or sent something.
    bool connection_gone() const;
    void let_go(OutboundTransAction* t);
    int backoff_ms(int attempts) const;

    const int kind_;
    const SocketType socket_type_;
    string path_;
    string host_;
    int port_;
    string name_;
    MachineQueueSettings settings_;
    EOTCmd* eot_;

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;   // new work, or shutdown
    std::condition_variable idle_cv_;   // the queue became idle
    UiList<OutboundTransAction> queue_;
    Machine* last_machine_;
    bool stopping_;
    bool busy_;  // the thread is working on the head of the queue
    std::thread thread_;
    bool thread_started_;
    bool abandoned_;  // abandon() was asked: no exchange is finished any more
    int live_fd_;     // the descriptor of connection_ while it is open, for abandon()

    QwStream* connection_;  // touched only by the queue's thread
    bool connection_kept_;  // connection_ waited idle and has not carried an exchange since

    Semaphore* ref_lock_;
    int32_t ref_count_;
};
