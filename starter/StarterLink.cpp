/*
 * Carries the starter's exchanges with the node daemon over Unix stream sockets in the comm
 * directory, in both directions. An outgoing request opens a connection of its own, sends a code
 * word with its arguments and, where an answer is due, turns the stream round to read it. Incoming
 * transactions go through serve, which loops over one connection, answers by code and hands jobs
 * and orders back through its pointer arguments. A connection can also arrive as a descriptor
 * passed over another socket, which receivePassed takes in.
 */
#include "StarterLink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/NetConnection.h"
#include "model/CkptRecords.h"
#include "model/Status.h"
#include "model/Step.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Set on each stream that wraps a socket, whether opened here or served; the memory buffer in
// sendStatus gets none.
constexpr int kIoTimeoutSeconds = 30;

// A new stream socket and the address of path in sun; -1 with reason when
// the path does not fit or no socket can be had.
int unix_socket(const std::string& path, sockaddr_un& sun, std::string& reason) {
    sun = sockaddr_un{};
    // The terminating zero must fit too, so a path of exactly this size is refused: with Linux's
    // 108 bytes, 107 characters is the longest that passes. The strcpy below relies on this check.
    if (path.size() >= sizeof sun.sun_path) {
        reason = "socket path too long: " + path;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path.c_str());
    return fd;
}

// A socket file left behind at path would make bind fail, so the name is removed first. The caller
// owns the returned descriptor.
int listen_unix(const std::string& path, std::string& reason) {
    sockaddr_un sun;
    const int fd = unix_socket(path, sun, reason);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 16) != 0) {
        // The text is built before close, which could change errno.
        reason = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}


}  // namespace

StarterLink::StarterLink(std::string comm, int pid) : comm_(std::move(comm)), pid_(pid) {}

// The descriptor decides whether the file goes: a path this object never managed to listen on is
// left alone.
StarterLink::~StarterLink() {
    if (startd_fd_ >= 0) {
        ::close(startd_fd_);
        ::unlink(startd_path_.c_str());
    }
    if (pos_fd_ >= 0) {
        ::close(pos_fd_);
        ::unlink(pos_path_.c_str());
    }
}

// The pid keeps starters that share a comm directory apart: pid 4711 gives .4711_startd_sun and
// .4711_pos_sun. If the second socket fails, the first stays open until the destructor.
bool StarterLink::listen(std::string& reason) {
    startd_path_ = comm_ + "/." + std::to_string(pid_) + "_startd_sun";
    pos_path_ = comm_ + "/." + std::to_string(pid_) + "_pos_sun";
    startd_fd_ = listen_unix(startd_path_, reason);
    if (startd_fd_ < 0) return false;
    pos_fd_ = listen_unix(pos_path_, reason);
    return pos_fd_ >= 0;
}

int StarterLink::connect_daemon(std::string& reason) {
    const std::string path = comm_ + "/startd_stream";
    sockaddr_un sun;
    const int fd = unix_socket(path, sun, reason);
    if (fd < 0) return -1;
    // A daemon that is starting may not listen yet: a few tries over
    // about five seconds.
    for (int attempt = 0;; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) return fd;
        // Attempts count from 0 to 50, so there are at most 51 connects with 50 pauses of 0.1
        // seconds. An errno other than these three ends the loop at once.
        if ((errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) || attempt >= 50) break;
        ::usleep(100000);
    }
    reason = "cannot reach the node daemon at " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
}

std::unique_ptr<QwStream> StarterLink::open_request(std::string& reason) {
    const int fd = connect_daemon(reason);
    if (fd < 0) return nullptr;
    auto s = std::make_unique<QwStream>(new FileDesc(fd));
    s->set_timeout(kIoTimeoutSeconds);
    // Callers get the stream ready for writing and must switch to decode before they read an
    // answer.
    s->encode();
    return s;
}

Job* StarterLink::fetchJob(const std::string& stepId, std::string& reason) {
    std::unique_ptr<QwStream> stream = open_request(reason);
    if (!stream) return nullptr;
    QwStream& s = *stream;
    int code = 88;
    string id(stepId.c_str());
    if (!s.route(code) || !s.route(id) || !s.endofrecord(1)) {
        reason = "cannot send the request for step " + stepId;
        return nullptr;
    }
    s.decode();
    int reply = 0;
    // The reply word is a record of its own; skipping its end puts the stream at the start of the
    // job.
    if (!s.route(reply) || !s.skiprecord()) {
        reason = "no answer from the node daemon for step " + stepId;
        return nullptr;
    }
    if (reply != 1) {
        reason = "the node daemon does not know step " + stepId;
        return nullptr;
    }
    // The flag's low byte equals the transaction code: 0x58 is 88 here, 0x80 is 128 in serve. It
    // is cleared before the null check, so a failed decode resets it too.
    s.set_route_flag(0x45000058);
    Job* job = decode_new_job(s, "Qwrt_starter");
    s.set_route_flag(0);
    if (!job) {
        reason = "cannot read the job of step " + stepId;
        return nullptr;
    }
    s.skiprecord();
    s.encode();
    int ack = 1;
    // The outcome of the acknowledgement is not checked: the job is returned either way.
    s.route(ack);
    s.endofrecord(1);
    return job;
}

bool StarterLink::announce(std::string& reason) {
    std::unique_ptr<QwStream> stream = open_request(reason);
    if (!stream) return false;
    QwStream& s = *stream;
    int code = 129, pid = pid_;
    if (!s.route(code) || !s.route(pid) || !s.endofrecord(1)) {
        reason = "cannot announce this starter to the node daemon";
        return false;
    }
    // No answer is read, so true means only that the record was sent; the step comes later as
    // transaction 128 in serve.
    return true;
}

// Returns the daemon's reply word, or -2 with reason when the exchange fails. The status is
// encoded into memory first, so an encoding failure opens no connection.
int StarterLink::sendStatus(const std::string& stepId, Status& status, std::string& reason) {
    QwStream buffer(new MemoryFileDesc());
    buffer.encode();
    Element* e = &status;
    if (!e->route(buffer) || !buffer.endofrecord(1)) {
        reason = "cannot encode the status";
        return -2;
    }
    const std::vector<uint8_t>& bytes = static_cast<MemoryFileDesc*>(buffer.file_desc())->written();
    std::unique_ptr<QwStream> stream = open_request(reason);
    if (!stream) return -2;
    QwStream& s = *stream;
    int code = 63;
    string id(stepId.c_str());
    char* data = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    unsigned int n = static_cast<unsigned int>(bytes.size());
    // xdr_bytes writes a length word, the bytes and padding to a multiple of four: 10 bytes take 4
    // + 10 + 2 = 16. Encoding only reads through data, so the const_cast above leads to no write.
    if (!s.route(code) || !s.route(id) || !xdr_bytes(s.xdrs(), &data, &n, n) || !s.endofrecord(1)) {
        reason = "cannot send the status of step " + stepId;
        return -2;
    }
    s.decode();
    int reply = -2;
    if (!s.route(reply)) {
        reason = "no answer to the status of step " + stepId;
        return -2;
    }
    return reply;
}

bool StarterLink::tasksEnded(const std::string& stepId, std::string& reason) {
    std::unique_ptr<QwStream> stream = open_request(reason);
    if (!stream) return false;
    QwStream& s = *stream;
    int code = 117;
    string id(stepId.c_str());
    if (!s.route(code) || !s.route(id) || !s.endofrecord(1)) {
        reason = "cannot send the end of the tasks of step " + stepId;
        return false;
    }
    s.decode();
    int reply = 0;
    // Any answer that can be read counts as success; its value is not looked at.
    return s.route(reply) != 0;
}

bool StarterLink::sendCkptUpdate(CkptUpdateData& update, std::string& reason) {
    std::unique_ptr<QwStream> stream = open_request(reason);
    if (!stream) return false;
    QwStream& s = *stream;
    int code = 93;
    Element* e = &update;
    if (!s.route(code) || !e->route(s) || !s.endofrecord(1)) {
        reason = "cannot send the checkpoint update of step " + std::string(update.stepId.chars());
        return false;
    }
    return true;
}

namespace {

// A decoded record is freed by its last reference, any other element by
// deallocate.
void free_decoded(Element* e) {
    if (!e) return;
    if (Context* c = dynamic_cast<Context*>(e)) {
        // Nobody holds a freshly decoded record yet, so a reference is taken just to have one
        // whose release frees it.
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

}  // namespace

namespace {

// The control-message room for one descriptor.
struct OneDescriptor {
    // A stream socket needs at least one byte of real data to carry a control message;
    // send_descriptor checks that both bytes went out.
    char payload[2] = {0, 0};
    struct iovec iov{payload, sizeof payload};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg{};
    // msg points into the object itself, so a copy would still refer to the original's buffers.
    OneDescriptor() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

}  // namespace

bool send_descriptor(int sock, int fd) {
    OneDescriptor m;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the tail padding that CMSG_SPACE counts: 20 against 24 bytes on 64-bit
    // Linux.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE.
    do n = ::sendmsg(sock, &m.msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 2;
}

// The caller owns the descriptor returned; -1 covers an error, end of stream and a message without
// a descriptor.
int receive_descriptor(int sock) {
    OneDescriptor m;
    ssize_t n;
    do n = ::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int passed = -1;
    if (n <= 0) return -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
    return passed;
}

int StarterLink::receivePassed(int fd, int& command, std::string& reason) {
    int32_t word = 0;
    std::size_t got = 0;
    // Reads exactly the four bytes of the word. Reading further would swallow the data bytes the
    // descriptor travels with.
    while (got < sizeof word) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&word) + got, sizeof word - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = "the node daemon sent no command word";
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    command = word;
    const int passed = receive_descriptor(fd);
    if (passed < 0) reason = "the node daemon's hand-over carried no connection";
    return passed;
}

// Runs until code 0 or a failed read or write. Both job and orders may be null; what they would
// receive is then dropped.
void StarterLink::serve(int fd, Job** job, std::vector<StarterOrder>* orders) {
    QwStream s(new FileDesc(fd));
    s.set_timeout(kIoTimeoutSeconds);
    for (;;) {
        s.decode();
        int code = -1;
        if (!s.route(code)) return;
        int reply = 1;
        bool answers = true;
        if (code == 0) {
            s.skiprecord();
            return;
        }
        if (code == 128) {
            s.set_route_flag(0x45000080);
            Job* received = decode_new_job(s, "Qwrt_starter");
            s.set_route_flag(0);
            // The first job wins: a later one, or one the caller has no place for, is released.
            // The reply is 1 in either case, as it reports only that the job was decoded.
            if (received && job && !*job) *job = received;
            else if (received) received->rel_ref("Qwrt_starter");
            reply = received ? 1 : 0;
        } else if (code == 75 || code == 156) {
            reply = 1;
        } else if (code == 64) {
            // The start-executable order: the step's program is started by
            // this starter as soon as it has the step, so the order finds
            // it started (or ended) and is acknowledged.
            reply = 1;
            if (orders) orders->push_back(StarterOrder{code, 0, 0, std::string()});
        } else if (code == 94) {
            // A checkpoint order: taken (1) when the step runs under the
            // checkpoint library, else not (0), as is one that cannot be
            // read.
            Element* e = nullptr;
            // An element of another type gives a null order and so the reply 0, but e still has to
            // be freed.
            CkptOrderParms* order = Element::route_decode(s, e) ? dynamic_cast<CkptOrderParms*>(e) : nullptr;
            reply = order && ckpt_accept_ ? 1 : 0;
            if (reply && orders) {
                StarterOrder o;
                o.code = code;
                o.limitType = order->kind;
                orders->push_back(o);
            }
            free_decoded(e);
        } else if (code == 95 || code == 96 || code == 89) {
            answers = false;
            if (orders) orders->push_back(StarterOrder{code, 0, 0, std::string()});
        } else if (code == 78) {
            answers = false;
            StarterOrder o{code, 0, 0, std::string()};
            Element* e = nullptr;
            if (!s.route(o.limitType) || !Element::route_decode(s, e)) {
                free_decoded(e);
                return;
            }
            // Types 0, 2 and 4 take the hard value, others the soft one: with hard 100 and soft
            // 80, type 2 gives 100 and type 3 gives 80.
            const bool hard = o.limitType == 0 || o.limitType == 2 || o.limitType == 4;
            if (QwLimit* l = dynamic_cast<QwLimit*>(e)) o.limit = hard ? l->hard : l->soft;
            free_decoded(e);
            if (orders) orders->push_back(o);
        } else if (code == 163) {
            answers = false;
            StarterOrder o;
            o.code = code;
            int32_t port = 0;
            string host;
            if (!s.route(port) || !s.route(host)) return;
            // The port travels in the order's limit field.
            o.limit = port;
            o.host = host.chars();
            if (orders) orders->push_back(o);
        } else {
            answers = false;
        }
        // Drops whatever is left of the record, such as the arguments of an unknown code, so that
        // the next pass starts on a fresh one.
        s.skiprecord();
        if (!answers) continue;
        s.encode();
        if (!s.route(reply) || !s.endofrecord(1)) return;
    }
}
