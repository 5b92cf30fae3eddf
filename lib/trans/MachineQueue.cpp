/*
 * Runs queued transactions one after another on a single background thread, over a socket that is
 * connected when first needed, or with no stream at all for a local queue. enQueue appends under
 * mutex_ and wakes run(), which leaves the head in the queue while attempt() carries it out and
 * removes it only when it is finished or given up. mutex_ guards the list, the stop flags and
 * live_fd_, and is dropped around network calls and transaction hooks; connection_ needs no lock
 * because the sending thread alone uses it. Stopping sets stopping_, joins the thread and only
 * then cancels what is left, so the list is never emptied under a running exchange.
 */
#include "trans/MachineQueue.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, because poll() takes a negative time-out as "wait without limit".
// The cast drops fractions, so 0.9 ms left already counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects a new stream socket to addr within the deadline.  Answers the
// descriptor (blocking mode, close-on-exec) or -1 with reason set.
int connect_by(const struct sockaddr* addr, socklen_t len, Clock::time_point deadline, string& reason) {
    // The socket starts non-blocking so that connect() returns at once and the wait can be bounded
    // by poll(); blocking mode is put back before the descriptor is handed out.
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        reason = string("socket: ") + std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, addr, len);
    if (rc < 0 && errno == EINPROGRESS) {
        for (;;) {
            struct pollfd p = {fd, POLLOUT, 0};
            int left = remaining_ms(deadline);
            // The time left is worked out anew on each pass, so a wait interrupted by signals does
            // not stretch the deadline. With nothing left poll() is skipped and n = 0 is reported
            // as a time-out.
            int n = left > 0 ? ::poll(&p, 1, left) : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The message is built before close(), which may overwrite errno.
                reason = n == 0 ? string("connect: timed out") : string("poll: ") + std::strerror(errno);
                ::close(fd);
                return -1;
            }
            break;
        }
        // Writability only says that the connect has ended, not that it succeeded; the outcome is
        // fetched from SO_ERROR, where 0 means connected.
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) err = errno;
        if (err != 0) {
            reason = string("connect: ") + std::strerror(err);
            ::close(fd);
            return -1;
        }
    } else if (rc < 0) {
        reason = string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        reason = string("fcntl: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_unix(const string& path, Clock::time_point deadline, string& reason) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A length equal to the size of sun_path is refused too, since the terminating zero copied
    // below needs a byte of its own.
    if (path.empty() || static_cast<std::size_t>(path.length()) >= sizeof addr.sun_path) {
        reason = "socket path is empty or too long";
        return -1;
    }
    std::memcpy(addr.sun_path, path.chars(), static_cast<std::size_t>(path.length()) + 1);
    return connect_by(reinterpret_cast<struct sockaddr*>(&addr), sizeof addr, deadline, reason);
}

// Tries the resolved addresses in order until one connects. They share one deadline, so a slow
// first address leaves less time for the next. On failure reason describes the last address tried;
// after a success it may still hold the error of an earlier one.
int connect_inet(const string& host, int port, Clock::time_point deadline, string& reason) {
    if (host.empty() || port <= 0 || port > 65535) {
        reason = "no host or no valid port";
        return -1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    string service(port);
    int rc = ::getaddrinfo(host.chars(), service.chars(), &hints, &found);
    if (rc != 0) {
        reason = string("cannot resolve host: ") + ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (struct addrinfo* a = found; a && fd < 0; a = a->ai_next)
        fd = connect_by(a->ai_addr, a->ai_addrlen, deadline, reason);
    ::freeaddrinfo(found);
    return fd;
}

// A connection's descriptor that counts what the peer sent: an exchange
// that failed before any answer came can be told from one that was
// answered.
class CountingFileDesc : public FileDesc {
public:
    explicit CountingFileDesc(int fd) : FileDesc(fd) {}
    int read(void* buf, unsigned int len, int timeout) override {
        const int n = FileDesc::read(buf, len, timeout);
        if (n > 0) received_ += static_cast<unsigned long long>(n);
        return n;
    }
    unsigned long long received() const { return received_; }

private:
    // Grows over the whole life of the connection, so run() compares the values before and after
    // an exchange instead of testing for 0.
    unsigned long long received_ = 0;
};

// The connections of the process kept open while their queues are empty.
std::atomic<int> idle_kept{0};
std::atomic<int> idle_kept_limit{256};

// Claims one of the process-wide places for an idle connection; a caller that gets true must give
// it back by decrementing idle_kept. The compare-and-swap keeps queues racing for the last place
// within the limit: with 255 of 256 taken, one moves the count to 256, the other has now reloaded
// as 256 and gets false.
bool take_idle_place() {
    int now = idle_kept.load();
    while (now < idle_kept_limit.load()) {
        if (idle_kept.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
}

string own_host_name() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return string();
    // gethostname() need not terminate a name it had to cut, so the last byte is forced to zero.
    buf[sizeof buf - 1] = '\0';
    return string(buf);
}

}  // namespace

// ---- EOTCmd

void EOTCmd::do_command() {
    if (stream_) stream_->endofrecord(1);
}

// Gives the control lock up where other transactions gain it, so ending a connection does not wait
// for whoever holds the lock.
int EOTCmd::set_thread_control() { return Thread::loseControl(); }

// ---- MachineQueue

MachineQueue::MachineQueue(const char* path, SocketType type, const MachineQueueSettings& settings)
    : kind_(UNIX_PATH), socket_type_(type), path_(path), port_(0), settings_(settings) {
    name_ = string("path ") + path_;
    init("MachineQueue::MachineQueue(const char*, SocketType)");
}

MachineQueue::MachineQueue(const char* host, int port, SocketType type,
                           const MachineQueueSettings& settings)
    : kind_(INET_HOST), socket_type_(type), host_(host), port_(port), settings_(settings) {
    name_ = host_ + ":" + string(port);
    init("MachineQueue::MachineQueue(const char*, int, SocketType)");
}

MachineQueue::MachineQueue(Local, const char* name, const MachineQueueSettings& settings)
    : kind_(LOCAL_QUEUE), socket_type_(SOCKET_STREAM), port_(0), settings_(settings) {
    name_ = string("local ") + name;
    init("MachineQueue::MachineQueue(MachineQueue::Local, const char*)");
}

// Shared tail of the constructors, which set name_ first because it is logged here. Brings the
// settings into the ranges the rest relies on and creates the queue's own reference on eot_,
// released in the destructor.
void MachineQueue::init(const char* ctor) {
    if (settings_.connect_timeout_ms < 1) settings_.connect_timeout_ms = 1;
    // Every read and write has a time-out: "wait for ever" is not offered.
    if (settings_.io_timeout_s < 1) settings_.io_timeout_s = 1;
    if (settings_.retry_delay_ms < 0) settings_.retry_delay_ms = 0;
    // Compared after the first delay was made non-negative, so the largest delay ends up at least
    // as large as the first and backoff_ms() has a valid ceiling.
    if (settings_.retry_delay_max_ms < settings_.retry_delay_ms)
        settings_.retry_delay_max_ms = settings_.retry_delay_ms;
    if (settings_.retry_limit < 1) settings_.retry_limit = 1;

    last_machine_ = nullptr;
    stopping_ = false;
    busy_ = false;
    thread_started_ = false;
    abandoned_ = false;
    live_fd_ = -1;
    connection_ = nullptr;
    connection_kept_ = false;
    if (settings_.keep_idle_ms < 0) settings_.keep_idle_ms = 0;

    eot_ = new EOTCmd(socket_type_);
    eot_->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", ctor, eot_->display_ref());

    ref_lock_ = new Semaphore(1, 0);
    ref_lock_->p();
    ref_count_ = 1;
    int count = ref_count_;
    ref_lock_->v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", ctor, name_.chars(),
             count);
}

MachineQueue::~MachineQueue() {
    // Must come first: the sending thread may still use eot_ to end its connection, so it has to
    // be joined before eot_ is released.
    shutdown();
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n",
             "virtual MachineQueue::~MachineQueue()", eot_->display_ref() - 1);
    eot_->rel_ref(nullptr);
    delete ref_lock_;
}

int MachineQueue::get_ref(const char* label) {
    ref_lock_->p();
    int count = ++ref_count_;
    ref_lock_->v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", label ? label : "NULL",
             name_.chars(), count);
    return count;
}

int MachineQueue::rel_ref(const char* label) {
    // Copied because, once the count is lowered and the lock released, another holder's release
    // may delete the queue and name_ with it.
    string name = name_;
    ref_lock_->p();
    int count = --ref_count_;
    ref_lock_->v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", label ? label : "NULL",
             name.chars(), count);
    if (count < 0) refcount_underflow("MACHINE QUEUE", name.chars(), count);
    if (count == 0) delete this;
    return count;
}

int MachineQueue::display_ref() const { return ref_count_; }

// A negative limit becomes 0, which keeps no connection. Lowering the limit does not end
// connections already waiting; it only stops new ones from taking a place.
void MachineQueue::set_idle_limit(int limit) { idle_kept_limit.store(limit < 0 ? 0 : limit); }
int MachineQueue::idle_limit() { return idle_kept_limit.load(); }
int MachineQueue::idle_connections() { return idle_kept.load(); }

Machine* MachineQueue::machine() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_machine_;
}

int MachineQueue::count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.get_count();
}

int MachineQueue::enQueue(OutboundTransAction* t, Machine* machine) {
    if (!t) return 0;
    // The reference is taken before t becomes visible to the sending thread, which may finish with
    // t and release it as soon as the mutex is free. For the same reason t is not touched after a
    // successful insert.
    t->get_ref(nullptr);
    t->set_machine(machine);
    t->enqueued(this);
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!stopping_) {
            if (machine) last_machine_ = machine;
            queue_.insert_last(t);
            start_thread_locked();
            work_cv_.notify_one();
            return 1;
        }
    }
    dprintfx(D_ALWAYS, "MachineQueue %s: queue is shut down; transaction %s (command %d) not sent\n",
             name_.chars(), t->type_name().chars(), t->command());
    // Reached only when stopping_ was set. let_go() balances the enqueued() call and the reference
    // above, so t may be deleted here if the caller holds no reference of its own.
    t->cancel();
    let_go(t);
    return 0;
}

// Called with mutex_ held, so the new thread blocks at the top of run() until enQueue releases it.
// thread_started_ is set only after the thread exists, which is what lets a later enQueue try
// again.
void MachineQueue::start_thread_locked() {
    if (thread_started_) return;
    try {
        SignalShield shield;
        thread_ = std::thread(&MachineQueue::run, this);
        thread_started_ = true;
    } catch (const std::system_error& e) {
        // The transaction stays queued; the next enQueue tries again.
        dprintfx(D_ALWAYS, "MachineQueue %s: cannot start the sending thread: %s\n", name_.chars(), e.what());
    }
}

namespace {

// The sender runs each transaction under the control lock: a caller that
// waits for the sender while holding that lock would wait for ever.  The
// caller's hold is given up for the wait and taken back after it.
class ControlReleased {
public:
    ControlReleased() : held_(Thread::loseControl() != 0) {}
    ~ControlReleased() {
        if (held_) Thread::gainControl();
    }
    ControlReleased(const ControlReleased&) = delete;
    ControlReleased& operator=(const ControlReleased&) = delete;

private:
    bool held_;
};

}  // namespace

int MachineQueue::drain(int timeout_ms) {
    // Declared before hold so that it is destroyed after it: mutex_ is released before the control
    // lock is waited for. The other way round, this caller would keep the sending thread out of
    // mutex_ during that wait.
    ControlReleased released;
    std::unique_lock<std::mutex> hold(mutex_);
    // An empty list is not enough: run() removes a transaction before letting it go, and busy_
    // stays set until that is done.
    auto drained = [this] { return queue_.get_count() == 0 && !busy_; };
    if (timeout_ms < 0) {
        idle_cv_.wait(hold, drained);
        return 1;
    }
    return idle_cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), drained) ? 1 : 0;
}

void MachineQueue::shutdown() {
    std::thread sender;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        // Moving the thread object out under the mutex leaves thread_ empty, so a repeated call
        // finds nothing to join and goes straight on. The join happens outside the mutex because
        // run() needs it to leave its loop.
        sender = std::move(thread_);
        work_cv_.notify_all();
    }
    if (sender.joinable()) {
        ControlReleased released;
        sender.join();
    }

    int dropped = 0;
    // Takes one transaction at a time so that cancel() and let_go(), which run the transaction's
    // own code, are called without the mutex.
    for (;;) {
        OutboundTransAction* t;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            t = queue_.delete_first();
        }
        if (!t) break;
        ++dropped;
        t->cancel();
        let_go(t);
    }
    if (dropped)
        dprintfx(D_ALWAYS, "MachineQueue %s: shut down with %d transactions not sent\n", name_.chars(), dropped);
    std::lock_guard<std::mutex> hold(mutex_);
    // run() can leave its loop with busy_ still set, for instance when stopped during a back-off;
    // without this reset a waiting drain() would not return.
    busy_ = false;
    idle_cv_.notify_all();
}

void MachineQueue::abandon() {
    {
        // Flag and descriptor are handled under one lock, matching open_connection(): either the
        // descriptor is already published and is shut down here, or open_connection() sees
        // abandoned_ and closes it itself.
        std::lock_guard<std::mutex> hold(mutex_);
        abandoned_ = true;
        stopping_ = true;
        // The descriptor stays open until the queue's thread closes it
        // (live_fd_ is cleared first, under the mutex): the number is
        // never one that was reused meanwhile.
        if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
        work_cv_.notify_all();
    }
    shutdown();
}

// t may be deleted by the release, so it must not be used afterwards.
void MachineQueue::let_go(OutboundTransAction* t) {
    t->dequeued();
    t->rel_ref(nullptr);
}

// Doubles the first delay once for each failure after the first, up to the ceiling. With 1000 and
// 60000 ms, attempt 1 waits 1000, attempt 2 waits 2000, attempt 6 waits 32000, and attempt 7
// reaches 64000 and is cut to 60000. The long long keeps the last doubling from overflowing, and
// the loop stops at the ceiling however large attempts is.
int MachineQueue::backoff_ms(int attempts) const {
    long long delay = settings_.retry_delay_ms;
    for (int i = 1; i < attempts && delay < settings_.retry_delay_max_ms; ++i) delay *= 2;
    if (delay > settings_.retry_delay_max_ms) delay = settings_.retry_delay_max_ms;
    return static_cast<int>(delay);
}

// Body of the sending thread. It holds mutex_ while it looks at the queue and the flags and drops
// it for everything that may block or call into a transaction. The states are: empty with a
// connection (keep or end it), empty without one (sleep), and work at the head (run, retry or let
// go).
void MachineQueue::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    OutboundTransAction* head = nullptr;  // the transaction the attempts count for
    int attempts = 0;
    while (!stopping_) {
        if (queue_.get_count() == 0) {
            if (connection_) {
                // Drained: the connection waits a while for the next
                // transaction, else it is ended before the queue goes idle.
                if (keep_idle(hold)) continue;
                const bool cut = abandoned_;
                hold.unlock();
                close_connection(!cut);
                // While the mutex was free for the close, work or a stop may have come in, so the
                // loop starts over instead of going on to sleep.
                hold.lock();
                continue;
            }
            busy_ = false;
            idle_cv_.notify_all();
            work_cv_.wait(hold, [this] { return stopping_ || queue_.get_count() > 0; });
            continue;
        }
        busy_ = true;
        // The head is only looked at, not removed: count() still includes it, the queue's
        // reference keeps it alive, and a retry finds it in first place without being queued
        // again.
        OutboundTransAction* t = queue_.get_head()->elem;
        if (t != head) {
            head = t;
            attempts = 0;
        }
        hold.unlock();

        bool finished = true;  // let t go
        if (!t->purged()) {
            t->start();
            // A connection kept idle that carries its first exchange again.
            CountingFileDesc* kept =
                connection_kept_ ? static_cast<CountingFileDesc*>(connection_->file_desc()) : nullptr;
            const unsigned long long before = kept ? kept->received() : 0;
            // Cleared before the exchange, so the free resend below is open only to the first
            // exchange after an idle wait. A failure on the replacement connection counts as an
            // ordinary attempt.
            connection_kept_ = false;
            const bool sent = attempt(t);
            bool cut = false;
            if (!sent) {
                std::lock_guard<std::mutex> check(mutex_);
                cut = abandoned_;
            }
            if (cut) {
                // abandon() cut the exchange: the transaction is cancelled
                // with the rest, not retried.
                close_connection(false);
                // Leaves t at the head. abandon() has also set stopping_, so the loop ends and
                // shutdown() cancels t together with the others.
                finished = false;
            } else if (!sent && kept && connection_ && kept->received() == before && connection_gone()) {
                // The kept connection had gone stale (the peer closed it
                // while it waited, nothing of an answer came): not the
                // transaction's failure.
                dprintfx(D_FULLDEBUG,
                         "MachineQueue %s: the kept connection was closed by the peer; transaction %s (command %d) "
                         "goes on a new one\n",
                         name_.chars(), t->type_name().chars(), t->command());
                close_connection(false);
                finished = false;
                t->requeue();
            } else if (!sent) {
                ++attempts;
                // A failed exchange may have stopped in the middle of a record, so the next
                // command cannot follow on this connection; it is closed without the
                // end-of-transmission command.
                close_connection(false);
                // If t was purged during the attempt, reInit is not asked and finished stays true,
                // so t is let go below.
                if (!t->purged()) {
                    t->set_thread_control();
                    OutboundTransAction::_reinit_rc rc = t->reInit(attempts);
                    Thread::loseControl();
                    if (rc == OutboundTransAction::REINIT_GIVE_UP) {
                        dprintfx(D_FULLDEBUG, "MachineQueue %s: transaction %s (command %d) dropped after %d failed attempts\n",
                                 name_.chars(), t->type_name().chars(), t->command(), attempts);
                    } else if (attempts >= settings_.retry_limit) {
                        // reInit is asked first, even on the last permitted attempt. With a
                        // retry_limit of 1 the first failure already ends here unless reInit gave
                        // up itself.
                        dprintfx(D_ALWAYS,
                                 "MachineQueue %s: giving up transaction %s (command %d) after %d failed attempts\n",
                                 name_.chars(), t->type_name().chars(), t->command(), attempts);
                        t->cancel();
                    } else {
                        finished = false;
                        t->requeue();
                        int delay = backoff_ms(attempts);
                        dprintfx(D_FULLDEBUG, "MachineQueue %s: retrying transaction %s (command %d) in %d ms\n",
                                 name_.chars(), t->type_name().chars(), t->command(), delay);
                        hold.lock();
                        // New work also signals work_cv_, but the predicate then sends the thread
                        // back to sleep, so later transactions do not shorten the back-off. busy_
                        // stays set meanwhile, and drain() keeps waiting.
                        work_cv_.wait_for(hold, std::chrono::milliseconds(delay),
                                          [this, t] { return stopping_ || t->purged(); });
                        hold.unlock();
                    }
                }
            }
        }

        hold.lock();
        if (finished) {
            queue_.delete_first();
            // A later transaction may be allocated at the address of the one just deleted;
            // forgetting the pointer makes sure it starts with 0 attempts.
            head = nullptr;
            // let_go() runs without the mutex because it calls the transaction's hooks and may
            // delete it; a hook that asked the queue for its count() would otherwise lock up.
            hold.unlock();
            let_go(t);
            hold.lock();
        }
    }
    const bool cut = abandoned_;
    hold.unlock();
    close_connection(!cut);
}

// Each path that reaches executeCommand() gives up the control lock afterwards, since the
// transaction's set_thread_control may have gained it. A failed connect or a failed write of the
// code returns without having run the transaction.
bool MachineQueue::attempt(OutboundTransAction* t) {
    Machine* machine = t->machine();
    if (kind_ == LOCAL_QUEUE) {
        t->set_status(1);
        int status = t->executeCommand(nullptr);
        Thread::loseControl();
        return status != 0;
    }
    if (!connection_ && !open_connection(machine)) return false;

    count_transaction(machine, TransActionCounter::OUTBOUND_TRANSACTIONS);
    connection_->encode();
    int code = t->command();
    bool ok = xdr_int(connection_->xdrs(), &code) != 0;
    if (ok) {
        // The status starts as success before the run, so that a failure left from an earlier
        // attempt does not carry over into a retry.
        t->set_status(1);
        ok = t->executeCommand(connection_) != 0;
        Thread::loseControl();
    }
    if (!ok) count_transaction(machine, TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS);
    return ok;
}

int MachineQueue::open_connection(Machine* machine) {
    count_transaction(machine, TransActionCounter::CONNECTIONS);
    // One deadline covers the connect and the handshake: with 10000 ms, a connect that took 4000
    // leaves 6000 for the authentication.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings_.connect_timeout_ms);
    string reason;
    int fd = -1;
    if (socket_type_ != SOCKET_STREAM)
        reason = "only stream connections are supported";
    else if (kind_ == UNIX_PATH)
        fd = connect_unix(path_, deadline, reason);
    else
        fd = connect_inet(host_, port_, deadline, reason);

    if (fd >= 0) {
        // From here abandon() can cut the connection, the handshake too.
        std::lock_guard<std::mutex> hold(mutex_);
        // While connecting, live_fd_ was still -1 and abandon() had nothing to cut, so its request
        // is picked up here before the descriptor is published.
        if (abandoned_) {
            ::close(fd);
            return 0;
        }
        live_fd_ = fd;
    }
    if (fd >= 0 && kind_ == INET_HOST) {
        // Nothing travels over TCP before both sides proved they hold the
        // cluster key.
        if (!settings_.key || !settings_.key->loaded()) {
            reason = "no cluster key to authenticate with";
        } else {
            string me = settings_.my_host.empty() ? own_host_name() : settings_.my_host;
            string why;
            if (peer_auth_connect(fd, *settings_.key, me.chars(), remaining_ms(deadline), why)) {
                // Needed because connect_inet() may have left the error of an earlier address in
                // reason although a later one connected; the test below would then drop a good
                // connection.
                reason = "";
            } else {
                reason = string("authentication failed: ") + why;
            }
        }
        if (!reason.empty()) {
            {
                // Unpublished before close(), so abandon() cannot shut down a number the system
                // has already given to another descriptor.
                std::lock_guard<std::mutex> hold(mutex_);
                live_fd_ = -1;
            }
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        count_transaction(machine, TransActionCounter::FAILED_CONNECTIONS);
        dprintfx(D_ALWAYS, "MachineQueue %s: cannot connect: %s\n", name_.chars(), reason.chars());
        return 0;
    }
    // run() casts the stream's descriptor back to CountingFileDesc, so a connection must not be
    // built here with another type.
    connection_ = new QwStream(new CountingFileDesc(fd));
    connection_->set_timeout(settings_.io_timeout_s);
    connection_kept_ = false;
    return 1;
}

bool MachineQueue::keep_idle(std::unique_lock<std::mutex>& hold) {
    if (settings_.keep_idle_ms <= 0 || stopping_ || !take_idle_place()) return false;
    // The queue counts as idle during the wait, so drain() returns although the connection is
    // still open.
    busy_ = false;
    idle_cv_.notify_all();
    const bool work = work_cv_.wait_for(hold, std::chrono::milliseconds(settings_.keep_idle_ms),
                                        [this] { return stopping_ || queue_.get_count() > 0; });
    // The place is given back as soon as the wait ends, whatever ended it. From here on the
    // connection is either ended or in use again.
    idle_kept.fetch_sub(1);
    if (!work || stopping_) return false;
    hold.unlock();
    const bool gone = connection_gone();
    if (gone) {
        dprintfx(D_FULLDEBUG, "MachineQueue %s: the kept connection was closed by the peer; connecting again\n",
                 name_.chars());
        close_connection(false);
    } else {
        connection_kept_ = true;
    }
    hold.lock();
    // Also true when the connection was found gone: work is waiting, and attempt() connects anew
    // because connection_ is null by then.
    return true;
}

bool MachineQueue::connection_gone() const {
    if (!connection_) return true;
    // Nothing is due from the peer between transactions: anything to read
    // (its end of the connection above all) ends the connection.
    struct pollfd p = {connection_->get_fd(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    // With a zero time-out, 0 means nothing is pending and the connection is still good; a poll
    // error counts as gone. The descriptor is tested separately because poll() ignores negative
    // ones and would answer 0.
    return n != 0 || connection_->get_fd() < 0;
}

// Does nothing without a connection, so callers need not check. send_eot is meant for a connection
// standing between records; after a failed or cut exchange it must be false. A failure to send the
// command is ignored, as the connection is closed either way.
void MachineQueue::close_connection(bool send_eot) {
    if (!connection_) return;
    if (send_eot) {
        connection_->encode();
        int code = EOT_COMMAND;
        if (xdr_int(connection_->xdrs(), &code)) {
            eot_->executeCommand(connection_);
            Thread::loseControl();
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Cleared before the stream is deleted, which keeps the rule abandon() relies on.
        live_fd_ = -1;
    }
    delete connection_;
    connection_ = nullptr;
    connection_kept_ = false;
}
