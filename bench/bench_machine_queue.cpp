// A machine queue sending one transaction at a time to a peer on loopback
// over TCP with the cluster-key handshake, as a daemon sends its orders:
// each transaction is queued only once the one before has been answered
// and the queue has emptied.  The argument is the queue's keep_idle_ms: 0
// connects (and authenticates) for every transaction, above 0 the
// connection waits for the next one.  Time and CPU are the whole process's
// (the queue's side and the peer's).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "model/Machine.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

namespace {

constexpr const char* kClient = "bench-client";

// One integer out, one integer acknowledgement back.
class PingTx : public OutboundTransAction {
public:
    PingTx() : OutboundTransAction(7, SOCKET_STREAM) {}
    void do_command() override {
        stream_->encode();
        int value = 1;
        status_ = xdr_int(stream_->xdrs(), &value) && stream_->endofrecord(1);
        if (!status_) return;
        stream_->decode();
        int ack = -1;
        status_ = xdr_int(stream_->xdrs(), &ack) && stream_->skiprecord() && ack == 1;
    }
    int set_thread_control() override { return Thread::loseControl(); }
};

// Serves one connection at a time: the handshake, then every request up
// to the end-of-transmission command.
class Peer {
public:
    explicit Peer(const ClusterKey& key) : key_(key) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            string host, reason;
            if (!peer_auth_accept(c, key_, [](const char* h) { return std::strcmp(h, kClient) == 0; }, 5000, host,
                                  reason)) {
                ::close(c);
                continue;
            }
            QwStream s(new FileDesc(c));
            s.set_timeout(10);
            for (;;) {
                s.decode();
                int code = -1;
                if (!xdr_int(s.xdrs(), &code) || code == 0) break;
                int value = 0;
                if (!xdr_int(s.xdrs(), &value)) break;
                s.skiprecord();
                s.encode();
                int ack = 1;
                if (!xdr_int(s.xdrs(), &ack) || !s.endofrecord(1)) break;
            }
        }
    }

    const ClusterKey& key_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

void BM_OneTransactionAtATime(benchmark::State& state) {
    char dir[] = "/tmp/qw_bench_mq_XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string key_path = std::string(dir) + "/key";
    ClusterKey key;
    if (!ClusterKey::generate(key_path.c_str()) || !key.load(key_path.c_str())) std::abort();
    int connections = 0;
    {
        Peer peer(key);
        MachineQueueSettings s;
        s.key = &key;
        s.my_host = kClient;
        s.keep_idle_ms = static_cast<int>(state.range(0));
        MachineQueue q("127.0.0.1", peer.port(), SOCKET_STREAM, s);
        Machine target;
        target.init("bench-peer");
        for (auto _ : state) {
            q.enQueue(new PingTx, &target);
            q.drain(-1);
        }
        q.shutdown();
        connections = peer.connections();
    }
    state.counters["connections"] = connections;
    state.SetItemsProcessed(state.iterations());
    ::unlink(key_path.c_str());
    ::rmdir(dir);
}

BENCHMARK(BM_OneTransactionAtATime)->Arg(0)->Arg(2000)->MeasureProcessCPUTime()->UseRealTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace
