// A blocking client of the test daemon (see TestProtocol.h): connects over
// TCP (and authenticates with the cluster key) or over a Unix-domain socket,
// then sends requests and reads their answers on one connection.  Shared by
// qw_test_client, the process tests and the round-trip benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestProtocol.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "util/QwString.h"

namespace qwtest {

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int connect_tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A connection to the Unix-domain stream socket at path; -1 on failure.
inline int connect_unix(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path, sizeof sun.sun_path - 1);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port and authenticates as host.  False with
    // reason set on failure.
    bool open_tcp(int port, const ClusterKey& key, const char* host, std::string& reason,
                  int timeout_s = 10) {
        close();
        const int fd = connect_tcp(port);
        if (fd < 0) {
            reason = "cannot connect";
            return false;
        }
        string why;
        if (!peer_auth_connect(fd, key, host, timeout_s * 1000, why)) {
            reason = why.chars();
            ::close(fd);
            return false;
        }
        attach(fd, timeout_s);
        return true;
    }

    bool open_unix(const char* path, std::string& reason, int timeout_s = 10) {
        close();
        const int fd = connect_unix(path);
        if (fd < 0) {
            reason = "cannot connect";
            return false;
        }
        attach(fd, timeout_s);
        return true;
    }

    // Takes over a connected descriptor.
    void attach(int fd, int timeout_s) {
        close();
        stream_ = new QwStream(new FileDesc(fd));
        stream_->set_timeout(timeout_s);
    }

    void close() {
        delete stream_;
        stream_ = nullptr;
    }

    bool connected() const { return stream_ != nullptr; }
    QwStream& stream() { return *stream_; }
    int fd() { return stream_ ? stream_->get_fd() : -1; }

    bool echo(const std::string& text, std::string& answer) {
        string t(text.c_str());
        if (!send_begin(TEST_CMD_ECHO) || !stream_->route(t) || !stream_->endofrecord(1)) return false;
        string got;
        if (!reply_begin() || !stream_->route(got)) return false;
        answer = got.chars();
        return true;
    }

    bool list(int n, std::vector<std::string>& items) {
        items.clear();
        if (!send_begin(TEST_CMD_LIST) || !stream_->route(n) || !stream_->endofrecord(1)) return false;
        int count = 0;
        if (!reply_begin() || !stream_->route(count) || count < 0 || count > TEST_LIST_MAX) return false;
        for (int i = 0; i < count; ++i) {
            string item;
            if (!stream_->route(item)) return false;
            items.push_back(item.chars());
        }
        return true;
    }

    bool stall(int seconds) {
        if (!send_begin(TEST_CMD_STALL) || !stream_->route(seconds) || !stream_->endofrecord(1)) return false;
        int ack = 0;
        return reply_begin() && stream_->route(ack) && ack == 1;
    }

    bool reconfigs(int& n) {
        return send_begin(TEST_CMD_RECONFIGS) && stream_->endofrecord(1) && reply_begin() && stream_->route(n);
    }

    bool whoami(std::string& who) {
        string got;
        if (!send_begin(TEST_CMD_WHOAMI) || !stream_->endofrecord(1) || !reply_begin() || !stream_->route(got))
            return false;
        who = got.chars();
        return true;
    }

    bool note(const std::string& text) {
        string t(text.c_str());
        int ack = 0;
        return send_begin(TEST_CMD_NOTE) && stream_->route(t) && stream_->endofrecord(1) && reply_begin() &&
               stream_->route(ack) && ack == 1;
    }

    bool last_note(std::string& text) {
        string got;
        if (!send_begin(TEST_CMD_LAST_NOTE) || !stream_->endofrecord(1) || !reply_begin() ||
            !stream_->route(got))
            return false;
        text = got.chars();
        return true;
    }

    // True when the daemon has closed the connection: a read finds the end
    // of input (or the time-out runs out first: false).
    bool closed_by_peer(int timeout_s) {
        if (!stream_) return true;
        char c;
        FileDesc* fd = stream_->file_desc();
        return fd && fd->read(&c, 1, timeout_s) == 0;
    }

private:
    bool send_begin(int32_t code) {
        if (!stream_) return false;
        stream_->encode();
        int c = code;
        return xdr_int(stream_->xdrs(), &c) == 1;
    }
    bool reply_begin() {
        stream_->decode();
        return stream_->skiprecord() == 1;
    }

    QwStream* stream_ = nullptr;
};

// Encodes the request "code, text" as a datagram carries it.
inline int fill_text(QwStream& s, void* arg) {
    string t(static_cast<const std::string*>(arg)->c_str());
    return s.route(t);
}

}  // namespace qwtest
