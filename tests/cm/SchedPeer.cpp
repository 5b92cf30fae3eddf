#include "SchedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "daemon/NetConnection.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "util/QwString.h"

namespace {

// Writes one described job (a JobSpec) as a job record; host fills an empty
// scheduling-daemon host.
int route_job(QwStream& s, const SchedPeer::JobSpec& js, const std::string& host) {
    Job* job = new Job();
    job->get_ref("SchedPeer::send_jobs");
    job->_name = string(js.id.c_str());
    job->scheddHost = string(js.schedd_host.empty() ? host.c_str() : js.schedd_host.c_str());
    job->submitHost = job->scheddHost;
    job->owner = string(js.owner.c_str());
    job->queueDate = js.queue_date;
    for (const SchedPeer::StepSpec& ss : js.steps) {
        Step* step = new Step();
        step->setId(string(ss.id.c_str()));
        step->name = string(ss.id.c_str());
        step->state = ss.state;
        step->dependency = string(ss.dependency.c_str());
        if (!ss.dependency.empty()) step->_flags |= 0x40000000;
        step->stepVars()->jobClass = string(ss.job_class.c_str());
        step->stepVars()->group = string(ss.group.c_str());
        step->mode = ss.mode;
        step->stepVars()->vxSize = ss.vx_size;
        step->stepVars()->vxPartition = string(ss.vx_partition.c_str());
        step->stepVars()->vxConnection = ss.vx_connection;
        if (ss.vx_rotate) step->stepVars()->flags |= StepVars::vx_rotate;
        step->stepVars()->wallClockLimit.hard = ss.wall_clock;
        step->stepVars()->wallClockLimit.soft = ss.wall_clock;
        step->stepVars()->taskCount = ss.total_tasks;
        if (ss.tasks != 0 || !ss.resources.empty()) {
            Node* node = new Node;
            Task* task = new Task;
            task->instances = ss.tasks != 0 ? ss.tasks : 1;
            for (const auto& r : ss.resources) task->addResourceReq(string(r.first.c_str()), r.second);
            ContextList<Task>::cursor_t tc = nullptr;
            node->tasks.insert_last(task, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            step->nodes.insert_last(node, nc);
        }
        job->addStep(step);
    }
    const int ok = job->route(s);
    job->rel_ref("SchedPeer::send_jobs");
    return ok;
}

// Writes the daemon's machine record: its name, protocol version and state
// code, framed as a machine record.
int route_machine(QwStream& s, const std::string& host, int state, int version) {
    static const char* const fn = "SchedPeer::update";
    QwMachine m;
    m.init(string(host.c_str()));
    m.schedd_state_code = state;
    m.setLastKnownVersion(version);
    int32_t code = m.sub_type();
    int32_t end = QW_SPEC_END_OF_RECORD;
    return xdr_int(s.xdrs(), &code) && m.route_variable(s, QW_MachineName, fn) &&
           m.route_variable(s, QW_MachineProtocolVersion, fn) && m.route_variable(s, QW_MachineScheddState, fn) &&
           xdr_int(s.xdrs(), &end);
}

// Reads elements up to an integer element, discarding them; answers the
// number read before it, -1 when the stream failed first.
int read_until_integer(QwStream& s) {
    int n = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return -1;
        const bool end = e->type() == QW_INTEGER;
        Element::discard(e);
        if (end) return n;
        ++n;
    }
}

}  // namespace

SchedPeer::SchedPeer(std::string host, int port, std::string key_path)
    : host_(std::move(host)), port_(port), key_path_(std::move(key_path)) {}

SchedPeer::~SchedPeer() {
    stop_listening();
    close();
}

void SchedPeer::close() { stream_.reset(); }

int SchedPeer::connect() {
    close();
    ClusterKey key;
    if (!key.load(key_path_.c_str())) {
        journal_.push_back("connect: key not loaded");
        return 0;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port_));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        if (fd >= 0) ::close(fd);
        journal_.push_back("connect: refused");
        return 0;
    }
    string reason;
    if (!peer_auth_connect(fd, key, host_.c_str(), 5000, reason)) {
        ::close(fd);
        journal_.push_back(std::string("connect: handshake failed: ") + reason.chars());
        return 0;
    }
    stream_.reset(new QwStream(new FileDesc(fd)));
    stream_->set_timeout(10);
    journal_.push_back("connect: ok");
    return 1;
}

int SchedPeer::read_answer(const char* what, bool reason_follows) {
    QwStream& s = *stream_;
    s.decode();
    int value = -1;
    if (!s.route(value)) {
        journal_.push_back(std::string(what) + ": no answer");
        close();
        return -1;
    }
    std::string line = std::string(what) + ": " + std::to_string(value);
    if (value == 0 && reason_follows) {
        string reason;
        if (s.route(reason)) line += std::string(" ") + reason.chars();
    }
    s.skiprecord();
    journal_.push_back(line);
    // The daemon ends the connection after a request it refused.
    if (value == 0) close();
    return value;
}

int SchedPeer::send_jobs(const std::vector<JobSpec>& jobs) {
    if (!stream_ && !connect()) return -1;
    QwStream& s = *stream_;
    s.encode();
    int code = 7;
    int ok = s.route(code);
    for (const JobSpec& js : jobs) ok = ok && route_job(s, js, host_);
    IntegerElement end(0);
    ok = ok && end.route(s) && s.endofrecord(1);
    if (!ok) {
        journal_.push_back("JobNew: send failed");
        close();
        return -1;
    }
    return read_answer("JobNew", true);
}

int SchedPeer::report(int code, const std::string& step_id, int dispatch_time, int completion,
                      const std::string& rejecting) {
    if (!stream_ && !connect()) return -1;
    QwStream& s = *stream_;
    s.encode();
    string id(step_id.c_str());
    int c = code;
    int ok = s.route(c) && s.route(id);
    if (ok && dispatch_time >= 0 && (code == 8 || code == 9 || code == 10 || code == 11 || code == 12))
        ok = s.route(dispatch_time);
    if (ok && code == 11) {
        string r(rejecting.c_str());
        ok = s.route(r);
    }
    if (ok && code == 10) ok = s.route(completion);
    ok = ok && s.endofrecord(1);
    if (!ok) {
        journal_.push_back("report: send failed");
        close();
        return -1;
    }
    return read_answer(("report " + std::to_string(code) + " " + step_id).c_str(), false);
}

int SchedPeer::reset() {
    if (!stream_ && !connect()) return 0;
    QwStream& s = *stream_;
    s.encode();
    int c = 22;
    if (!(s.route(c) && s.endofrecord(1))) {
        journal_.push_back("reset: send failed");
        close();
        return 0;
    }
    journal_.push_back("reset: sent");
    return 1;
}

int SchedPeer::update(int code, int state, int version, bool answered) {
    if (!stream_ && !connect()) return 0;
    QwStream& s = *stream_;
    int ok = 1;
    int c = code;
    if (code == 19) {
        // The record goes as one counted buffer, framed as a record stream.
        auto* memory = new MemoryFileDesc;
        QwStream record(memory);
        record.encode();
        std::vector<uint8_t> bytes;
        ok = route_machine(record, host_, state, version) && record.endofrecord(1);
        if (ok) bytes = memory->written();
        char* data = reinterpret_cast<char*>(bytes.data());
        unsigned int size = static_cast<unsigned int>(bytes.size());
        s.encode();
        ok = ok && s.route(c) && xdr_bytes(s.xdrs(), &data, &size, QW_XDR_DEFAULT_MAX_BYTES);
    } else {
        s.encode();
        ok = s.route(c) && route_machine(s, host_, state, version);
    }
    ok = ok && s.endofrecord(1);
    const std::string what = "update " + std::to_string(code);
    if (!ok) {
        journal_.push_back(what + ": send failed");
        close();
        return 0;
    }
    journal_.push_back(what + ": sent");
    // The daemon plays the version it announced in the reservation order
    // that the announcement may bring.
    if (version > 0) set_version(version);
    if (code != 19 || !answered) return 1;
    // The interval is an answer, not a refusal: 0 keeps the connection.
    s.decode();
    int interval = -1;
    if (!s.route(interval) || !s.skiprecord()) {
        journal_.push_back("ScheddInfo: no answer");
        close();
        return 0;
    }
    journal_.push_back("ScheddInfo: " + std::to_string(interval));
    return 1;
}

int SchedPeer::reservation_sync() {
    if (!stream_ && !connect()) return 0;
    QwStream& s = *stream_;
    s.encode();
    int c = 132;
    IntegerElement end(-1);
    if (!(s.route(c) && end.route(s) && s.endofrecord(1))) {
        journal_.push_back("ReservationSync: send failed");
        close();
        return 0;
    }
    s.decode();
    const int got = read_until_integer(s);
    if (got < 0 || !s.skiprecord()) {
        journal_.push_back("ReservationSync: no reservations");
        close();
        return 0;
    }
    s.encode();
    int ack = 1;
    if (!(s.route(ack) && s.endofrecord(1))) {
        journal_.push_back("ReservationSync: ack failed");
        close();
        return 0;
    }
    journal_.push_back("ReservationSync: " + std::to_string(got) + " received");
    return 1;
}

// ---- the listening side ----

int SchedPeer::listen() {
    if (listen_fd_ >= 0) return 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = 0;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    listen_fd_ = fd;
    stopping_ = false;
    server_ = std::thread([this] { serve_loop(); });
    return ntohs(sin.sin_port);
}

void SchedPeer::stop_listening() {
    if (listen_fd_ < 0) return;
    {
        // A connection under way is ended at once.
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
        if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    if (server_.joinable()) server_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
}

void SchedPeer::set_job_list(std::vector<JobSpec> jobs) {
    std::lock_guard<std::mutex> lk(mutex_);
    job_list_ = std::move(jobs);
}

void SchedPeer::set_version(int version) {
    std::lock_guard<std::mutex> lk(mutex_);
    version_ = version;
}

void SchedPeer::set_ack(int code, int ack) {
    std::lock_guard<std::mutex> lk(mutex_);
    acks_[code] = ack;
}

void SchedPeer::drop_next(int code, int times) {
    std::lock_guard<std::mutex> lk(mutex_);
    drops_[code] = times;
}

std::vector<std::string> SchedPeer::orders() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return orders_;
}

bool SchedPeer::wait_order(const std::string& needle, int count, int timeout_ms) const {
    auto seen = [&] {
        int n = 0;
        for (const std::string& line : orders_)
            if (line.find(needle) != std::string::npos) ++n;
        return n >= count;
    };
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), seen);
}

void SchedPeer::note(const std::string& line) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        orders_.push_back(line);
    }
    changed_.notify_all();
}

namespace {

// Waits until fd is readable or stop is set; true when readable.
bool readable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

void SchedPeer::serve_loop() {
    while (!stopping_) {
        if (!readable(listen_fd_, stopping_)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
    }
}

void SchedPeer::serve(int fd) {
    ClusterKey key;
    string peer, reason;
    if (!key.load(key_path_.c_str()) ||
        !peer_auth_accept(fd, key, [](const char*) { return true; }, 10000, peer, reason)) {
        ::close(fd);
        note(std::string("accept: handshake failed: ") + reason.chars());
        return;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        conn_fd_ = fd;
    }
    {
        QwStream s(new FileDesc(fd));
        s.set_timeout(30);
        serve_orders(s);
        std::lock_guard<std::mutex> lk(mutex_);
        conn_fd_ = -1;
    }
}

void SchedPeer::serve_orders(QwStream& s) {
    for (;;) {
        s.decode();
        int code = -1;
        if (!s.route(code)) {
            note("closed");
            return;
        }
        if (code == 0) {
            s.skiprecord();
            note("eot");
            return;
        }
        std::string line = "order " + std::to_string(code);
        bool ok = true;
        auto read_string = [&](std::string& out) {
            string v;
            ok = ok && s.route(v);
            out = v.chars();
        };
        auto read_int = [&](int& out) { ok = ok && s.route(out); };
        std::string a, b;
        int n = 0;
        switch (code) {
            case 3: {
                read_string(a);
                Element* step = nullptr;
                ok = ok && Element::route_decode(s, step);
                if (step) {
                    const bool is_step = step->type() == QW_CONTEXT && step->sub_type() == QW_STEP;
                    if (is_step) {
                        std::lock_guard<std::mutex> g(mutex_);
                        dispatch_times_[a] = static_cast<Step*>(step)->dispatchTime;
                    }
                    Element::discard(step);
                    ok = ok && is_step;
                }
                line += " " + a;
                break;
            }
            case 65:
            case 95:
                // The messages order; the preempt order (the step and the
                // step it is preempted for).
                read_string(a);
                read_string(b);
                line += " " + a + " " + b;
                break;
            case 96:
                // The resume order.
                read_string(a);
                line += " " + a;
                break;
            case 5:
            case 4:
                // The flags order may carry hold times after the flags word;
                // they are skipped with the rest of the record.
                read_string(a);
                read_int(n);
                line += " " + a + " " + std::to_string(n);
                break;
            case 133:
                read_string(a);
                read_string(b);
                read_int(n);
                line += " " + a + " " + b + " " + std::to_string(n);
                break;
            case 2: {
                Element* id = nullptr;
                Element* names = nullptr;
                ok = ok && Element::route_decode(s, id) && Element::route_decode(s, names);
                if (id) {
                    string t;
                    line += std::string(" ") + id->to_string(t).chars();
                }
                if (names) {
                    Vector<string> v;
                    if (names->to_vector(v)) {
                        line += " [";
                        for (int i = 0; i < v.size(); ++i) line += (i ? "," : "") + std::string(v[i].chars());
                        line += "]";
                    }
                }
                Element::discard(id);
                Element::discard(names);
                break;
            }
            default:
                break;
        }
        ok = ok && s.skiprecord();
        if (!ok) {
            note(line + " unreadable");
            return;
        }
        int ack = 1, version = 0;
        bool drop = false;
        std::vector<JobSpec> jobs;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (acks_.count(code)) ack = acks_[code];
            version = version_;
            jobs = job_list_;
            auto d = drops_.find(code);
            if (d != drops_.end() && d->second > 0) {
                --d->second;
                drop = true;
            }
        }
        if (drop) {
            note(line + " dropped");
            return;
        }
        note(line);
        s.encode();
        if (code == 25) {
            for (const JobSpec& js : jobs) ok = ok && route_job(s, js, host_);
            IntegerElement end(0);
            ok = ok && end.route(s) && s.endofrecord(1);
        } else if (code == 131 && version >= 133) {
            IntegerElement end(-1);
            ok = ok && end.route(s) && s.endofrecord(1);
            s.decode();
            const int got = read_until_integer(s);
            ok = ok && got >= 0 && s.skiprecord();
            if (ok) note("order 131 synced " + std::to_string(got));
        } else {
            ok = ok && s.route(ack) && s.endofrecord(1);
        }
        if (!ok) {
            note(line + " answer failed");
            return;
        }
    }
}

int SchedPeer::dispatch_time(const std::string& step_id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = dispatch_times_.find(step_id);
    return it == dispatch_times_.end() ? -1 : it->second;
}
