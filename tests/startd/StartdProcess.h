// Helpers of the node daemon's process tests: a scratch tree with a
// configuration and a cluster key, the daemon started as a child process,
// and a test peer that plays the central manager's collector.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/un.h>

#include <memory>

#include "daemon/NetConnection.h"
#include "model/Machine.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "util/QwString.h"

namespace sdtest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
}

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
// advertised state text (25091).
struct Request {
    int code = -1;
    std::vector<int> specs;
    std::string state;
    bool decoded = false;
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
            stream_->skiprecord();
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
        const bool ok = stream_->route(spec) && type->route(*stream_) && stream_->route(ignored_spec) &&
                        ignored->route(*stream_) && stream_->route(end) && stream_->endofrecord(1);
        type->deallocate();
        ignored->deallocate();
        if (!ok) stream_.reset();
    }

    const ClusterKey& key_;
    Listener listener_;
    std::unique_ptr<QwStream> stream_;
    int scheduler_type_ = 0;
    int adapter_reports_ = 0;
};

// A request from a client of the node daemon: over its Unix socket at path,
// or over TCP to port authenticated as host.  Sends the code alone as one
// record; answers true when it was sent.
inline bool send_unix(const std::string& path, int code) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return false;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(5);
    s.encode();
    return s.route(code) && s.endofrecord(1);
}

inline bool send_tcp(int port, const ClusterKey& key, const char* host, int code) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return false;
    }
    string reason;
    if (!peer_auth_connect(fd, key, host, 5000, reason)) {
        ::close(fd);
        return false;
    }
    QwStream s(new FileDesc(fd));
    s.set_timeout(5);
    s.encode();
    return s.route(code) && s.endofrecord(1);
}

// A scratch tree: key, configuration, execute and communication
// directories, and the daemon's log.
class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/qw_startd_test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* d : {"/execute", "/comm", "/log"}) ::mkdir((dir_ + d).c_str(), 0755);
        key_path_ = dir_ + "/cluster.key";
        ClusterKey::generate(key_path_.c_str());
        key_.load(key_path_.c_str());
    }
    ~Tree() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    const std::string& dir() const { return dir_; }
    // The node daemon's stream port and Unix socket of the last configuration.
    int startd_port() const { return startd_port_; }
    std::string unix_path() const { return dir_ + "/comm/startd_stream"; }
    const ClusterKey& key() const { return key_; }
    std::string log() const { return read_file(dir_ + "/log/StartdLog"); }

    // Writes the configuration with the collector at cm_port; extra lines
    // are appended (a later assignment replaces an earlier one).
    std::string write_config(int cm_port, const std::string& extra = std::string()) {
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = localhost\n"
          << "CLUSTER_KEY_FILE = " << key_path_ << "\n"
          << "LISTEN_ADDRESS = 127.0.0.1\n"
          << "NEGOTIATOR_COLLECTOR_PORT = " << cm_port << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\n"
          << "STARTD_STREAM_PORT = " << (startd_port_ = free_port()) << "\n"
          << "STARTD_DGRAM_PORT = " << free_port() << "\n"
          << "RELEASEDIR = " << dir_ << "\n"
          << "LOG = " << dir_ << "/log\n"
          << "EXECUTE = " << dir_ << "/execute\n"
          << "COMM = " << dir_ << "/comm\n"
          << "STARTER = /bin/true\n"
          << "POLLING_FREQUENCY = 1\n"
          << "POLLS_PER_UPDATE = 3\n"
          << extra;
        const std::string path = dir_ + "/Qwrt_config";
        std::ofstream(path) << c.str();
        return path;
    }

private:
    std::string dir_;
    int startd_port_ = 0;
    std::string key_path_;
    ClusterKey key_;
};

// The daemon as a child process with its standard output and error in
// files of the tree.
class Daemon {
public:
    Daemon(const Tree& tree, const std::vector<std::string>& args) : out_(tree.dir() + "/stdout"), err_(tree.dir() + "/stderr") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(QW_STARTD_PATH));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(QW_STARTD_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~Daemon() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status, or -1 when it has not ended within timeout_ms (or
    // did not exit normally).
    int wait(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace sdtest
