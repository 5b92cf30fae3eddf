#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/LogCapture.h"
#include "model/Machine.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<Ms>(Clock::now() - t).count();
}

constexpr const char* kClientHost = "qwtest-client";

// What happened to the test transactions; they outlive nothing, so they
// report here.
struct Events {
    std::mutex m;
    std::vector<int> acks;               // acknowledgement read per successful send
    std::vector<int> reinit_attempts;    // argument of every reInit call
    std::vector<Clock::time_point> reinit_times;
    std::vector<std::string> order;      // "dequeued N", "cancel N", "deleted N", "run N"
    std::condition_variable changed;
    void add(const std::string& what) {
        {
            std::lock_guard<std::mutex> hold(m);
            order.push_back(what);
        }
        changed.notify_all();
    }
    // Waits (within a generous bound) until what has happened n times.
    bool seen(const std::string& what, int n, int timeout_ms = 20000) {
        std::unique_lock<std::mutex> hold(m);
        return changed.wait_for(hold, Ms(timeout_ms), [&] {
            int k = 0;
            for (const std::string& s : order) k += s == what;
            return k >= n;
        });
    }
    int count(const std::string& what) {
        std::lock_guard<std::mutex> hold(m);
        int n = 0;
        for (const std::string& s : order) n += s == what;
        return n;
    }
};

// Sends one integer, ends the record and reads an integer acknowledgement;
// succeeds when the acknowledgement is 1.  reInit retries until
// give_up_at attempts (0: always retries).
class TestTx : public OutboundTransAction {
public:
    TestTx(int32_t code, int payload, Events* events, int give_up_at = 0)
        : OutboundTransAction(code, SOCKET_STREAM), payload_(payload), events_(events), give_up_at_(give_up_at) {}
    ~TestTx() override { events_->add("deleted " + std::to_string(payload_)); }

    void do_command() override {
        events_->add("run " + std::to_string(payload_));
        if (!stream_) return;  // a local queue runs without a stream
        stream_->encode();
        int value = payload_;
        status_ = xdr_int(stream_->xdrs(), &value);
        if (status_) status_ = stream_->endofrecord(1);
        if (!status_) return;
        stream_->decode();
        int ack = -1;
        status_ = xdr_int(stream_->xdrs(), &ack);
        if (status_) status_ = stream_->skiprecord();
        if (status_) {
            std::lock_guard<std::mutex> hold(events_->m);
            events_->acks.push_back(ack);
        }
        if (ack != 1) status_ = 0;
    }
    _reinit_rc reInit(int attempts) override {
        {
            std::lock_guard<std::mutex> hold(events_->m);
            events_->reinit_attempts.push_back(attempts);
            events_->reinit_times.push_back(Clock::now());
        }
        events_->changed.notify_all();
        return (give_up_at_ > 0 && attempts >= give_up_at_) ? REINIT_GIVE_UP : REINIT_RETRY;
    }
    void dequeued() override {
        events_->add("dequeued " + std::to_string(payload_));
        OutboundTransAction::dequeued();
    }
    void cancel() override { events_->add("cancel " + std::to_string(payload_)); }

private:
    int payload_;
    Events* events_;
    int give_up_at_;
};

// A key file in a private temporary directory.
class KeyFile {
public:
    KeyFile() {
        char dir[] = "/tmp/qw_mq_test_XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        dir_ = dir;
        for (int i = 0; i < 2; ++i) {
            std::string path = dir_ + "/key" + std::to_string(i);
            if (!ClusterKey::generate(path.c_str()) || !keys_[i].load(path.c_str())) std::abort();
            paths_.push_back(path);
        }
    }
    ~KeyFile() {
        for (const std::string& p : paths_) ::unlink(p.c_str());
        ::rmdir(dir_.c_str());
    }
    const ClusterKey& key() const { return keys_[0]; }
    const ClusterKey& other_key() const { return keys_[1]; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> paths_;
    ClusterKey keys_[2];
};

// A peer daemon on loopback (or on a Unix-domain path) that serves one
// connection at a time.  In ANSWER mode every request is recorded as
// (code, payload) and answered with 1, or 0 for a negative payload; the
// end-of-transmission code is recorded as (0, 0).  CLOSE_AFTER_FIRST
// answers the first request of a connection and closes it; DROP_SECOND
// answers the first and closes the connection when a second comes, without
// answering it.  A connection is reported ended once it is closed.
class TestPeer {
public:
    enum Mode { ANSWER, SILENT_AFTER_AUTH, SILENT_HANDSHAKE, CLOSE_AFTER_FIRST, DROP_SECOND };

    TestPeer(Mode mode, const ClusterKey* key, const char* unix_path = nullptr)
        : mode_(mode), key_(key) {
        if (unix_path) {
            unix_path_ = unix_path;
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr;
            std::memset(&addr, 0, sizeof addr);
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, unix_path, sizeof addr.sun_path - 1);
            ::unlink(unix_path);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in addr;
            std::memset(&addr, 0, sizeof addr);
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = 0;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
            socklen_t len = sizeof addr;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
        if (::listen(fd_, 8) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~TestPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
    }
    int port() const { return port_; }

    // Waits until n connections have ended; the requests seen on each.
    std::vector<std::vector<std::pair<int, int>>> connections(std::size_t n, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait_for(hold, Ms(timeout_ms), [&] { return done_.size() >= n; });
        return done_;
    }
    int auth_failures() {
        std::lock_guard<std::mutex> hold(m_);
        return auth_failures_;
    }
    // Waits until n connections have been accepted.
    bool accepted(int n, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, Ms(timeout_ms), [&] { return accepted_ >= n; });
    }
    // Waits until n connections have passed the handshake.
    bool authenticated(int n, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, Ms(timeout_ms), [&] { return authenticated_ >= n; });
    }

private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                std::lock_guard<std::mutex> hold(m_);
                ++accepted_;
                cv_.notify_all();
            }
            serve_one(c);
        }
    }
    void wait_silently(int c) {
        char buf[256];
        while (!stop_) {
            struct pollfd p = {c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::read(c, buf, sizeof buf) <= 0) break;
        }
    }
    void serve_one(int c) {
        std::vector<std::pair<int, int>> seen;
        if (mode_ == SILENT_HANDSHAKE) {
            wait_silently(c);
            ::close(c);
            finish(seen);
            return;
        }
        if (key_) {
            string host, reason;
            auto known = [](const char* h) { return std::strcmp(h, kClientHost) == 0; };
            if (!peer_auth_accept(c, *key_, known, 2000, host, reason)) {
                {
                    std::lock_guard<std::mutex> hold(m_);
                    ++auth_failures_;
                }
                ::close(c);
                finish(seen);
                return;
            }
        }
        {
            std::lock_guard<std::mutex> hold(m_);
            ++authenticated_;
            cv_.notify_all();
        }
        if (mode_ == SILENT_AFTER_AUTH) {
            wait_silently(c);
            ::close(c);
            finish(seen);
            return;
        }
        {
            QwStream s(new FileDesc(c));
            s.set_timeout(5);
            for (;;) {
                s.decode();
                int code = -1;
                if (!xdr_int(s.xdrs(), &code)) break;
                if (code == 0) {
                    seen.emplace_back(0, 0);
                    s.skiprecord();
                    continue;
                }
                int payload = 0;
                if (!xdr_int(s.xdrs(), &payload)) break;
                s.skiprecord();
                seen.emplace_back(code, payload);
                if (mode_ == DROP_SECOND && seen.size() == 2) break;
                s.encode();
                int ack = payload < 0 ? 0 : 1;
                if (!xdr_int(s.xdrs(), &ack) || !s.endofrecord(1)) break;
                if (mode_ == CLOSE_AFTER_FIRST) break;
            }
        }
        finish(seen);
    }
    void finish(const std::vector<std::pair<int, int>>& seen) {
        std::lock_guard<std::mutex> hold(m_);
        done_.push_back(seen);
        cv_.notify_all();
    }

    Mode mode_;
    const ClusterKey* key_;
    std::string unix_path_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::vector<std::pair<int, int>>> done_;
    int auth_failures_ = 0;
    int accepted_ = 0;
    int authenticated_ = 0;
};

// A loopback port that nobody listens on.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

using Requests = std::vector<std::pair<int, int>>;

class MachineQueueTest : public ::testing::Test {
protected:
    void SetUp() override { machine_.init("peer.cluster"); }
    void TearDown() override { Thread::loseControl(); }

    MachineQueueSettings settings(const ClusterKey* key) {
        MachineQueueSettings s;
        s.key = key;
        s.my_host = kClientHost;
        s.connect_timeout_ms = 2000;
        s.io_timeout_s = 5;
        s.retry_delay_ms = 10;
        s.retry_delay_max_ms = 50;
        s.retry_limit = 5;
        return s;
    }
    int count(TransActionCounter::countType kind) { return machine_.transaction_counter().getCount(kind); }

    KeyFile keys_;
    Machine machine_;
    Events events_;
};

TEST_F(MachineQueueTest, SendsInOrderOnOneConnectionEndedByEOTWhenTheQueueDrains) {
    TestPeer peer(TestPeer::ANSWER, &keys_.key());
    MachineQueue* q = new MachineQueue("127.0.0.1", peer.port(), SOCKET_STREAM, settings(&keys_.key()));

    // Holding the control lock keeps the first transaction from running
    // until all three are queued, so they share one connection.
    Thread::gainControl();
    EXPECT_EQ(q->enQueue(new TestTx(7, 1, &events_), &machine_), 1);
    EXPECT_EQ(q->enQueue(new TestTx(8, 2, &events_), &machine_), 1);
    EXPECT_EQ(q->enQueue(new TestTx(9, 3, &events_), &machine_), 1);
    EXPECT_EQ(q->machine(), &machine_);
    Thread::loseControl();
    ASSERT_EQ(q->drain(5000), 1);

    // A later transaction opens a new connection, ended the same way.
    EXPECT_EQ(q->enQueue(new TestTx(10, 4, &events_), &machine_), 1);
    ASSERT_EQ(q->drain(5000), 1);

    auto conns = peer.connections(2);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0], (Requests{{7, 1}, {8, 2}, {9, 3}, {0, 0}}));
    EXPECT_EQ(conns[1], (Requests{{10, 4}, {0, 0}}));
    EXPECT_EQ(events_.acks, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(events_.reinit_attempts.empty());
    EXPECT_EQ(events_.order, (std::vector<std::string>{"run 1", "dequeued 1", "deleted 1", "run 2", "dequeued 2",
                                                       "deleted 2", "run 3", "dequeued 3", "deleted 3", "run 4",
                                                       "dequeued 4", "deleted 4"}));
    EXPECT_EQ(count(TransActionCounter::CONNECTIONS), 2);
    EXPECT_EQ(count(TransActionCounter::FAILED_CONNECTIONS), 0);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 4);
    EXPECT_EQ(count(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS), 0);
    EXPECT_EQ(count(TransActionCounter::INBOUND_TRANSACTIONS), 0);
    EXPECT_EQ(q->rel_ref(nullptr), 0);
}

TEST_F(MachineQueueTest, ARefusedAcknowledgementFailsTheTransactionAndDropsTheConnection) {
    TestPeer peer(TestPeer::ANSWER, &keys_.key());
    MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, settings(&keys_.key()));
    Thread::gainControl();
    q.enQueue(new TestTx(7, -1, &events_, 1), &machine_);  // answered with 0; gives up at once
    q.enQueue(new TestTx(8, 5, &events_), &machine_);
    Thread::loseControl();
    ASSERT_EQ(q.drain(5000), 1);

    auto conns = peer.connections(2);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0], (Requests{{7, -1}}));
    EXPECT_EQ(conns[1], (Requests{{8, 5}, {0, 0}}));
    EXPECT_EQ(events_.acks, (std::vector<int>{0, 1}));
    EXPECT_EQ(events_.reinit_attempts, (std::vector<int>{1}));
    EXPECT_EQ(events_.count("cancel -1"), 0);
    EXPECT_EQ(events_.count("deleted -1"), 1);
    EXPECT_EQ(count(TransActionCounter::CONNECTIONS), 2);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 2);
    EXPECT_EQ(count(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS), 1);
}

TEST_F(MachineQueueTest, FailedConnectionsBackOffAndEndInReInitsDecisionOrTheLimit) {
    struct Case {
        const char* what;
        int give_up_at;  // reInit's own limit, 0 = always retry
        int expected_attempts;
        bool cancelled;  // given up by the queue's limit
    } cases[] = {
        {"reInit keeps retrying: the queue's limit ends it", 0, 5, true},
        {"reInit gives up at the second failure", 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events events;
        Machine target;
        target.init("down.cluster");
        MachineQueueSettings s = settings(&keys_.key());
        s.retry_delay_ms = 100;
        s.retry_delay_max_ms = 200;
        LogCapture log(D_ALWAYS);
        MachineQueue q("127.0.0.1", closed_port(), SOCKET_STREAM, s);
        Clock::time_point started = Clock::now();
        q.enQueue(new TestTx(3, 1, &events, c.give_up_at), &target);
        ASSERT_EQ(q.drain(10000), 1);

        std::vector<int> expected;
        for (int i = 1; i <= c.expected_attempts; ++i) expected.push_back(i);
        EXPECT_EQ(events.reinit_attempts, expected);
        // The wait doubles from the first delay and stops growing at the largest.
        // Uncapped, the last wait would be 800 ms: the bound leaves a loaded
        // machine 400 ms above the cap.
        const long long least_gap[] = {100, 200, 200, 200};
        for (std::size_t i = 1; i < events.reinit_times.size(); ++i) {
            long long gap = std::chrono::duration_cast<Ms>(events.reinit_times[i] - events.reinit_times[i - 1]).count();
            EXPECT_GE(gap, least_gap[i - 1]) << "before attempt " << i + 1;
            EXPECT_LT(gap, 600) << "before attempt " << i + 1;  // capped: not 400, then 800
        }
        EXPECT_LT(ms_since(started), 5000);
        EXPECT_EQ(events.count("cancel 1"), c.cancelled ? 1 : 0);
        EXPECT_EQ(events.count("run 1"), 0);
        EXPECT_EQ(events.count("dequeued 1"), 1);
        EXPECT_EQ(events.count("deleted 1"), 1);
        EXPECT_EQ(log.contains("TestTx (command 3) after 5 failed attempts"), c.cancelled);
        auto kind = [&](TransActionCounter::countType k) { return target.transaction_counter().getCount(k); };
        EXPECT_EQ(kind(TransActionCounter::CONNECTIONS), c.expected_attempts);
        EXPECT_EQ(kind(TransActionCounter::FAILED_CONNECTIONS), c.expected_attempts);
        EXPECT_EQ(kind(TransActionCounter::OUTBOUND_TRANSACTIONS), 0);
    }
}

TEST_F(MachineQueueTest, ConnectionsThatFailBeforeAnyRequestNeverSendIt) {
    struct Case {
        const char* what;
        TestPeer::Mode mode;
        const ClusterKey* peer_key;
        const ClusterKey* queue_key;
        int auth_failures;
    } cases[] = {
        {"peer holds another key", TestPeer::ANSWER, &keys_.other_key(), &keys_.key(), 1},
        {"queue has no key", TestPeer::ANSWER, &keys_.key(), nullptr, 1},
        {"peer accepts and never starts the handshake", TestPeer::SILENT_HANDSHAKE, &keys_.key(), &keys_.key(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events events;
        Machine target;
        target.init("peer");
        TestPeer peer(c.mode, c.peer_key);
        MachineQueueSettings s = settings(c.queue_key);
        s.connect_timeout_ms = 300;
        MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, s);
        Clock::time_point started = Clock::now();
        q.enQueue(new TestTx(7, 1, &events, 1), &target);
        ASSERT_EQ(q.drain(10000), 1);
        EXPECT_LT(ms_since(started), 3000);

        EXPECT_EQ(events.reinit_attempts, (std::vector<int>{1}));
        EXPECT_EQ(events.count("run 1"), 0);
        EXPECT_EQ(events.count("deleted 1"), 1);
        EXPECT_EQ(target.transaction_counter().getCount(TransActionCounter::CONNECTIONS), 1);
        EXPECT_EQ(target.transaction_counter().getCount(TransActionCounter::FAILED_CONNECTIONS), 1);
        EXPECT_EQ(target.transaction_counter().getCount(TransActionCounter::OUTBOUND_TRANSACTIONS), 0);
        auto conns = peer.connections(1);
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_TRUE(conns[0].empty());
        EXPECT_EQ(peer.auth_failures(), c.auth_failures);
    }
}

TEST_F(MachineQueueTest, APeerThatNeverAnswersTimesOutInsteadOfHoldingTheThread) {
    TestPeer peer(TestPeer::SILENT_AFTER_AUTH, &keys_.key());
    MachineQueueSettings s = settings(&keys_.key());
    s.io_timeout_s = 1;
    MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, s);
    Clock::time_point started = Clock::now();
    q.enQueue(new TestTx(7, 1, &events_, 1), &machine_);
    ASSERT_EQ(q.drain(10000), 1);
    long long took = ms_since(started);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);

    EXPECT_EQ(events_.count("run 1"), 1);
    EXPECT_TRUE(events_.acks.empty());
    EXPECT_EQ(events_.reinit_attempts, (std::vector<int>{1}));
    EXPECT_EQ(count(TransActionCounter::CONNECTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_CONNECTIONS), 0);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS), 1);
}

TEST_F(MachineQueueTest, APurgedTransactionIsDroppedUnsent) {
    TestPeer peer(TestPeer::ANSWER, &keys_.key());
    MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, settings(&keys_.key()));
    Thread::gainControl();
    q.enQueue(new TestTx(7, 1, &events_), &machine_);
    TestTx* second = new TestTx(8, 2, &events_);
    q.enQueue(second, &machine_);
    second->purge();  // still queued behind the first, which cannot finish yet
    Thread::loseControl();
    ASSERT_EQ(q.drain(5000), 1);

    auto conns = peer.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0], (Requests{{7, 1}, {0, 0}}));
    EXPECT_EQ(events_.count("run 2"), 0);
    EXPECT_EQ(events_.count("cancel 2"), 0);
    EXPECT_EQ(events_.count("dequeued 2"), 1);
    EXPECT_EQ(events_.count("deleted 2"), 1);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 1);
}

TEST_F(MachineQueueTest, ShutdownCancelsWhatIsLeftJoinsAndRefusesNewWork) {
    MachineQueueSettings s = settings(&keys_.key());
    s.retry_delay_ms = 60000;  // the first transaction sits in a long back-off
    s.retry_delay_max_ms = 60000;
    MachineQueue q("127.0.0.1", closed_port(), SOCKET_STREAM, s);
    q.enQueue(new TestTx(7, 1, &events_), &machine_);
    q.enQueue(new TestTx(8, 2, &events_), &machine_);
    {
        // The first attempt failed: the queue is in its back-off.
        std::unique_lock<std::mutex> hold(events_.m);
        ASSERT_TRUE(events_.changed.wait_for(hold, Ms(20000), [&] { return !events_.reinit_attempts.empty(); }));
    }
    EXPECT_EQ(q.count(), 2);

    Clock::time_point started = Clock::now();
    q.shutdown();
    EXPECT_LT(ms_since(started), 3000);
    EXPECT_EQ(q.count(), 0);
    for (const char* what : {"cancel 1", "dequeued 1", "deleted 1", "cancel 2", "dequeued 2", "deleted 2"})
        EXPECT_EQ(events_.count(what), 1) << what;

    EXPECT_EQ(q.enQueue(new TestTx(9, 3, &events_), &machine_), 0);
    for (const char* what : {"cancel 3", "dequeued 3", "deleted 3"}) EXPECT_EQ(events_.count(what), 1) << what;
    EXPECT_EQ(events_.count("run 3"), 0);
    q.shutdown();  // a second shutdown is harmless
}

// The caller that stops or drains a queue may hold the control lock that
// the queue's thread needs to run the transaction it has begun (a request
// handler does): the wait must give the lock up, not wait for ever.
TEST_F(MachineQueueTest, DrainAndShutdownLetTheBegunTransactionRunUnderTheCallersControlLock) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "shutdown" : "drain");
        Events events;
        TestPeer peer(TestPeer::ANSWER, &keys_.key());
        MachineQueue* q = new MachineQueue("127.0.0.1", peer.port(), SOCKET_STREAM, settings(&keys_.key()));
        Thread::gainControl();
        ASSERT_EQ(q->enQueue(new TestTx(7, 1, &events), &machine_), 1);
        // Connected: the thread has taken the transaction and goes on to
        // run it, which needs the lock held here.
        ASSERT_TRUE(peer.authenticated(1));
        // Without the lock given up the wait below never ends: a watchdog
        // turns that into a failure.
        std::promise<void> done;
        std::thread watchdog([finished = done.get_future()]() mutable {
            if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                std::fprintf(stderr, "the queue's thread never got the control lock\n");
                std::abort();
            }
        });
        if (stop) q->shutdown();
        else EXPECT_EQ(q->drain(-1), 1);
        EXPECT_TRUE(Thread::current()->holds_control());
        Thread::loseControl();
        done.set_value();
        watchdog.join();
        EXPECT_EQ(events.count("run 1"), 1);
        EXPECT_EQ(events.count("cancel 1"), 0);
        EXPECT_EQ(q->rel_ref(nullptr), 0);
    }
}

// A queue abandoned while its peer keeps silent (in the handshake, or
// after a request it does not answer) does not wait for the peer's answer
// or the time-outs: the connection is cut, its transaction and the ones
// behind it are cancelled unretried, and nothing more is sent.
TEST_F(MachineQueueTest, AbandonCutsTheExchangeWithASilentPeerAtOnce) {
    const std::string path = keys_.dir() + "/silent.sock";
    const struct {
        const char* what;
        TestPeer::Mode mode;
        bool unix_path;
    } cases[] = {
        {"unanswered request on a Unix path", TestPeer::SILENT_AFTER_AUTH, true},
        {"unanswered request over TCP", TestPeer::SILENT_AFTER_AUTH, false},
        {"handshake never answered", TestPeer::SILENT_HANDSHAKE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Events events;
        TestPeer peer(c.mode, c.unix_path ? nullptr : &keys_.key(), c.unix_path ? path.c_str() : nullptr);
        MachineQueueSettings s = settings(c.unix_path ? nullptr : &keys_.key());
        // Far beyond the watchdog: only the cut ends the exchange in time.
        s.connect_timeout_ms = 3600 * 1000;
        s.io_timeout_s = 3600;
        MachineQueue* q = c.unix_path ? new MachineQueue(path.c_str(), SOCKET_STREAM, s)
                                      : new MachineQueue("127.0.0.1", peer.port(), SOCKET_STREAM, s);
        ASSERT_EQ(q->enQueue(new TestTx(7, 1, &events), &machine_), 1);
        ASSERT_EQ(q->enQueue(new TestTx(8, 2, &events), &machine_), 1);
        // The thread is in the exchange: connected, and past the
        // handshake where the peer answers it.
        ASSERT_TRUE(peer.accepted(1));
        if (c.mode == TestPeer::SILENT_AFTER_AUTH) {
            ASSERT_TRUE(events.seen("run 1", 1));
        }

        std::promise<void> done;
        std::thread watchdog([finished = done.get_future()]() mutable {
            if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                std::fprintf(stderr, "abandon waited for the silent peer\n");
                std::abort();
            }
        });
        q->abandon();
        done.set_value();
        watchdog.join();

        // The peer saw its connection end, with nothing after the cut.
        EXPECT_EQ(peer.connections(1, 20000).size(), 1u);
        EXPECT_TRUE(events.reinit_attempts.empty());
        EXPECT_TRUE(events.acks.empty());
        EXPECT_EQ(events.count("run 2"), 0);
        for (const char* what : {"cancel 1", "dequeued 1", "deleted 1", "cancel 2", "dequeued 2", "deleted 2"})
            EXPECT_EQ(events.count(what), 1) << what;
        EXPECT_EQ(q->enQueue(new TestTx(9, 3, &events), &machine_), 0);
        q->shutdown();  // changes nothing any more
        EXPECT_EQ(q->rel_ref(nullptr), 0);
    }
}

TEST_F(MachineQueueTest, UnixPathAndLocalQueuesSendWithoutAHandshake) {
    std::string path = keys_.dir() + "/peer.sock";
    {
        TestPeer peer(TestPeer::ANSWER, nullptr, path.c_str());
        MachineQueue q(path.c_str(), SOCKET_STREAM, settings(nullptr));
        q.enQueue(new TestTx(63, 1, &events_), &machine_);
        ASSERT_EQ(q.drain(5000), 1);
        auto conns = peer.connections(1);
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0], (Requests{{63, 1}, {0, 0}}));
    }
    {
        MachineQueue local(MachineQueue::Local(), "peer.cluster");
        EXPECT_EQ(local.name(), "local peer.cluster");
        local.enQueue(new TestTx(20, 2, &events_), &machine_);
        local.enQueue(new TestTx(20, 3, &events_), &machine_);
        ASSERT_EQ(local.drain(5000), 1);
    }
    EXPECT_EQ(events_.order, (std::vector<std::string>{"run 1", "dequeued 1", "deleted 1", "run 2", "dequeued 2",
                                                       "deleted 2", "run 3", "dequeued 3", "deleted 3"}));
    // Only the connected queue counts.
    EXPECT_EQ(count(TransActionCounter::CONNECTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 1);
}

// A queue keeps its connection open a while after it empties: the next
// transaction goes on it without a new connection or handshake, and the
// queue's shutdown ends it with the end-of-transmission command.  Without
// a further transaction the connection ends when its time runs out.
TEST_F(MachineQueueTest, AKeptConnectionCarriesTheNextTransactionUntilShutdownOrItsTime) {
    TestPeer peer(TestPeer::ANSWER, &keys_.key());
    MachineQueueSettings s = settings(&keys_.key());
    s.keep_idle_ms = 600000;
    MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, s);
    const int kept_before = MachineQueue::idle_connections();
    q.enQueue(new TestTx(7, 1, &events_), &machine_);
    ASSERT_EQ(q.drain(5000), 1);
    EXPECT_EQ(MachineQueue::idle_connections(), kept_before + 1);
    q.enQueue(new TestTx(8, 2, &events_), &machine_);
    ASSERT_EQ(q.drain(5000), 1);
    q.shutdown();
    EXPECT_EQ(MachineQueue::idle_connections(), kept_before);
    auto conns = peer.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0], (Requests{{7, 1}, {8, 2}, {0, 0}}));
    EXPECT_EQ(count(TransActionCounter::CONNECTIONS), 1);
    EXPECT_EQ(count(TransActionCounter::OUTBOUND_TRANSACTIONS), 2);
    EXPECT_TRUE(events_.reinit_attempts.empty());

    Events later;
    MachineQueueSettings brief = settings(&keys_.key());
    brief.keep_idle_ms = 20;
    MachineQueue r("127.0.0.1", peer.port(), SOCKET_STREAM, brief);
    r.enQueue(new TestTx(9, 3, &later), &machine_);
    ASSERT_EQ(r.drain(5000), 1);
    conns = peer.connections(2, 30000);
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[1], (Requests{{9, 3}, {0, 0}}));
}

// A peer that has closed the kept connection (seen before the next
// transaction goes out, or only when the exchange on it fails) does not
// fail that transaction: it goes on a new connection at once, without a
// failed attempt or a word to reInit.
TEST_F(MachineQueueTest, APeerThatClosedTheKeptConnectionIsReachedOnANewOne) {
    struct Case {
        const char* what;
        TestPeer::Mode mode;
        Requests first;  // what the kept connection carried
    } cases[] = {
        {"closed after its first answer", TestPeer::CLOSE_AFTER_FIRST, {{7, 1}}},
        {"closed when the next request came", TestPeer::DROP_SECOND, {{7, 1}, {8, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events events;
        Machine target;
        target.init("peer");
        TestPeer peer(c.mode, &keys_.key());
        MachineQueueSettings s = settings(&keys_.key());
        s.keep_idle_ms = 600000;
        MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, s);
        q.enQueue(new TestTx(7, 1, &events), &target);
        ASSERT_EQ(q.drain(5000), 1);
        // The peer is done with the first connection before the next
        // transaction is queued (or, dropping, once it comes).
        if (c.mode == TestPeer::CLOSE_AFTER_FIRST) {
            ASSERT_EQ(peer.connections(1).size(), 1u);
        }
        q.enQueue(new TestTx(8, 2, &events), &target);
        ASSERT_EQ(q.drain(10000), 1);
        q.shutdown();
        auto conns = peer.connections(2);
        ASSERT_EQ(conns.size(), 2u);
        EXPECT_EQ(conns[0], c.first);
        ASSERT_FALSE(conns[1].empty());
        EXPECT_EQ(conns[1][0], (std::pair<int, int>(8, 2)));
        EXPECT_EQ(events.acks, (std::vector<int>{1, 1}));
        EXPECT_TRUE(events.reinit_attempts.empty());
        EXPECT_EQ(events.count("cancel 2"), 0);
        EXPECT_EQ(target.transaction_counter().getCount(TransActionCounter::CONNECTIONS), 2);
        EXPECT_EQ(target.transaction_counter().getCount(TransActionCounter::FAILED_CONNECTIONS), 0);
    }
}

// The process keeps no more connections idle than its limit: a queue that
// finds the places taken ends its connection at once.
TEST_F(MachineQueueTest, NoMoreConnectionsAreKeptIdleThanTheLimit) {
    const int limit = MachineQueue::idle_limit();
    const int kept_before = MachineQueue::idle_connections();
    MachineQueue::set_idle_limit(kept_before + 1);
    TestPeer first_peer(TestPeer::ANSWER, &keys_.key());
    TestPeer second_peer(TestPeer::ANSWER, &keys_.key());
    MachineQueueSettings s = settings(&keys_.key());
    s.keep_idle_ms = 600000;
    MachineQueue first("127.0.0.1", first_peer.port(), SOCKET_STREAM, s);
    MachineQueue second("127.0.0.1", second_peer.port(), SOCKET_STREAM, s);
    first.enQueue(new TestTx(7, 1, &events_), &machine_);
    ASSERT_EQ(first.drain(5000), 1);
    second.enQueue(new TestTx(8, 2, &events_), &machine_);
    ASSERT_EQ(second.drain(5000), 1);
    auto ended = second_peer.connections(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], (Requests{{8, 2}, {0, 0}}));
    EXPECT_EQ(MachineQueue::idle_connections(), kept_before + 1);
    first.shutdown();
    ended = first_peer.connections(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], (Requests{{7, 1}, {0, 0}}));
    MachineQueue::set_idle_limit(limit);
}

TEST(MachineQueueRefs, AFreshQueueHoldsOneReferenceAndItsEndOfTransmission) {
    LogCapture log(D_LOCKING);
    MachineQueue* q = new MachineQueue("/tmp/qw-starter.sock", SOCKET_STREAM);
    EXPECT_EQ(q->name(), "path /tmp/qw-starter.sock");
    EXPECT_EQ(q->kind(), MachineQueue::UNIX_PATH);
    EXPECT_EQ(q->display_ref(), 1);
    ASSERT_NE(q->eot(), nullptr);
    EXPECT_EQ(q->eot()->command(), 0);
    EXPECT_EQ(q->eot()->display_ref(), 1);
    EXPECT_TRUE(log.contains(
        "MachineQueue::MachineQueue(const char*, SocketType): Transaction reference count incremented to 1\n"));
    EXPECT_TRUE(log.contains("MachineQueue::MachineQueue(const char*, SocketType): Machine Queue path "
                             "/tmp/qw-starter.sock reference count incremented to 1\n"));
    EXPECT_EQ(q->get_ref("holder"), 2);
    EXPECT_EQ(q->rel_ref("holder"), 1);
    EXPECT_EQ(q->rel_ref(nullptr), 0);
    EXPECT_TRUE(log.contains("virtual MachineQueue::~MachineQueue(): Transaction reference count decremented to 0\n"));
}

}  // namespace
