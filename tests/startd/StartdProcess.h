// Helpers of the node daemon's process tests: a scratch tree with a
// configuration and a cluster key, the daemon started as a child process,
// and a test peer that plays the central manager's collector.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/ProcessTestUtil.h"
#include "daemon/NetConnection.h"
#include "model/Adapter.h"
#include "model/Machine.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "util/QwString.h"

namespace sdtest {

using qwtest::free_port;
using qwtest::read_file;

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::listen(fd_, 16);
        socklen_t len = sizeof sin;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // An accepted connection within timeout_ms; -1 otherwise.
    int accept(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_;
    int port_;
};

// One request received by the test peer: its code and, for a machine
// update, the specification numbers it carried (in order) and the
// advertised state text (25091) and level text (25033).
struct Request {
    int code = -1;
    std::vector<int> specs;
    std::string state;
    std::string level;
    bool decoded = false;
    // A wall-clock limit report (90): the step and the limit kind.
    std::string step;
    int kind = 0;
    // The adapters of an update that carried them (25003): name and link
    // state.
    std::vector<std::pair<std::string, int>> adapters;
};

// Decodes the machine record carried in a machine update's byte string:
// the record's type code, then specification and element pairs up to the
// end mark.  Each value is decoded the way the central manager's machine
// record decodes it (the record attributes as the library's records).
inline bool decode_update(const std::vector<uint8_t>& bytes, Request& r) {
    QwStream in(new MemoryFileDesc(bytes.data(), bytes.size()));
    in.decode();
    int type_code = 0;
    if (!in.route(type_code)) return false;
    QwMachine sink;
    for (;;) {
        int spec = 0;
        if (!in.route(spec)) return false;
        if (spec == 0) return true;
        if (!sink.decode(static_cast<QW_Specification>(spec), in)) return false;
        if (spec == 25091) r.state = sink.startd_state.chars();
        if (spec == 25033) r.level = sink.level().chars();
        if (spec == 25003) {
            r.adapters.clear();
            UiList<QwAdapter>::cursor_t at = nullptr;
            while (QwAdapter* a = sink.adapter_list().list().next(at))
                r.adapters.emplace_back(a->adapterName().chars(), a->op_state);
        }
        r.specs.push_back(spec);
    }
}

// The central manager's collector as the test sees it: accepts the
// daemon's connections, runs the handshake and reads the requests.
class CollectorPeer {
public:
    explicit CollectorPeer(const ClusterKey& key) : key_(key) {}
    int port() const { return listener_.port(); }
    // The scheduler type the peer answers adapter reports with.
    void set_scheduler_type(int type) { scheduler_type_ = type; }
    // The protocol version the peer's adapter-report reply names; none
    // while it is below 0.
    void set_protocol_version(int version) { protocol_version_ = version; }
    int adapter_reports() const { return adapter_reports_; }

    // The next request with a code other than 0 (the end-of-transmission
    // command) and 120 (the adapter report, answered with the peer's
    // scheduler type and counted), waiting at most timeout_ms; code -1 when
    // none came.
    Request next(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) return Request();
            if (!stream_) {
                const int fd = listener_.accept(left);
                if (fd < 0) return Request();
                string host, reason;
                if (!peer_auth_accept(fd, key_, [](const char*) { return true; }, 5000, host, reason)) {
                    ::close(fd);
                    continue;
                }
                stream_.reset(new QwStream(new FileDesc(fd)));
                stream_->set_timeout(5);
            }
            Request r;
            stream_->decode();
            int code = -1;
            if (!stream_->route(code)) {
                stream_.reset();
                continue;
            }
            r.code = code;
            if (code == 20) {
                char* data = nullptr;
                unsigned int n = 0;
                if (xdr_bytes(stream_->xdrs(), &data, &n, 1u << 20)) {
                    r.decoded = decode_update(std::vector<uint8_t>(data, data + n), r);
                    std::free(data);
                }
            }
            if (code == 90) {
                string id;
                int kind = 0;
                if (stream_->route(id) && stream_->route(kind)) {
                    r.step = id.chars();
                    r.kind = kind;
                }
            }
            stream_->skiprecord();
            if (code == 90) {
                stream_->encode();
                int ack = 1;
                if (!stream_->route(ack) || !stream_->endofrecord(1)) stream_.reset();
            }
            if (code == 0) {
                stream_.reset();
                continue;
            }
            if (code == 120) {
                ++adapter_reports_;
                answer_adapter_report();
                continue;
            }
            return r;
        }
    }

private:
    // The reply: the scheduler type (17038), an ignored pair, the end mark.
    void answer_adapter_report() {
        stream_->encode();
        int spec = 17038;
        Element* type = Element::allocate_int(scheduler_type_);
        int ignored_spec = 17001;
        Element* ignored = Element::allocate_string(string("ignored"));
        int end = 4001;
        bool ok = stream_->route(spec) && type->route(*stream_) && stream_->route(ignored_spec) &&
                  ignored->route(*stream_);
        if (ok && protocol_version_ >= 0) {
            int version_spec = 25057;
            Element* version = Element::allocate_int(protocol_version_);
            ok = stream_->route(version_spec) && version->route(*stream_);
            version->deallocate();
        }
        ok = ok && stream_->route(end) && stream_->endofrecord(1);
        type->deallocate();
        ignored->deallocate();
        if (!ok) stream_.reset();
    }

    const ClusterKey& key_;
    Listener listener_;
    std::unique_ptr<QwStream> stream_;
    int scheduler_type_ = 0;
    int protocol_version_ = -1;
    int adapter_reports_ = 0;
};

// A request from a client of the node daemon: over its Unix socket at path,
// or over TCP to port authenticated as host.  Sends the code alone as one
// record; answers true when it was sent.
inline bool send_unix(const std::string& path, int code) {
    const int fd = qwtest::connect_unix(path);
    if (fd < 0) return false;
    QwStream s(new FileDesc(fd));
    s.set_timeout(5);
    s.encode();
    return s.route(code) && s.endofrecord(1);
}

// A TCP connection to the loopback port, authenticated as host with key
// when one is given; -1 when either fails.
inline int connect_tcp(int port, const ClusterKey* key, const char* host, int timeout_ms = 10000) {
    const int fd = qwtest::connect_loopback(port);
    if (fd < 0) return -1;
    string reason;
    if (key && !peer_auth_connect(fd, *key, host, timeout_ms, reason)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_tcp(int port, const ClusterKey& key, const char* host, int code) {
    const int fd = connect_tcp(port, &key, host, 5000);
    if (fd < 0) return false;
    QwStream s(new FileDesc(fd));
    s.set_timeout(5);
    s.encode();
    return s.route(code) && s.endofrecord(1);
}

// A scratch tree: key, configuration, execute and communication
// directories, and the daemon's log.
class Tree : public qwtest::ScratchTree {
public:
    Tree() : ScratchTree("qw_startd_test", {"execute", "comm", "log"}) { key_.load(key_path().c_str()); }

    // The node daemon's stream port and Unix socket of the last configuration.
    int startd_port() const { return startd_port_; }
    std::string unix_path() const { return path("comm/startd_stream"); }
    const ClusterKey& key() const { return key_; }
    std::string log_path() const { return path("log/StartdLog"); }
    std::string log() const { return read_file(log_path()); }

    // Writes the configuration with the collector at cm_port; extra lines
    // are appended (a later assignment replaces an earlier one).
    // The central manager's stream port is negotiator_port, or a free port
    // nobody listens on when it is 0.
    std::string write_config(int cm_port, const std::string& extra = std::string(), int negotiator_port = 0) {
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << key_path() << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << cm_port << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << (negotiator_port ? negotiator_port : free_port()) << "\n"
          << "STARTD_STREAM_PORT = " << (startd_port_ = free_port()) << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "RELEASEDIR = " << dir() << "\n"
          << "LOG = " << path("log") << "\n"
          << "EXECUTE = " << path("execute") << "\n"
          << "COMM = " << path("comm") << "\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 3\n"
          << extra;
        return write("Qwrt_config", c.str());
    }

private:
    int startd_port_ = 0;
    ClusterKey key_;
};

// The daemon as a child process with its standard output and error in
// files of the tree.
class Daemon : public qwtest::DaemonProcess {
public:
    Daemon(const Tree& tree, const std::vector<std::string>& args)
        : DaemonProcess(QW_STARTD_PATH, args, tree.path("stderr"), tree.path("stdout")), out_(tree.path("stdout")) {}
    std::string out() const { return read_file(out_); }
    std::string err() const { return errors(); }

private:
    std::string out_;
};

// Waits until the daemon's log holds text (times times); the daemon's
// standard error is printed when it does not.
inline bool log_shows(const Tree& tree, Daemon& d, const std::string& text, int times = 1, int timeout_ms = 20000) {
    return qwtest::log_shows(tree.log_path(), text, times, timeout_ms, &d);
}

}  // namespace sdtest
