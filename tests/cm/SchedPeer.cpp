#include "SchedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "model/Step.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "util/QwString.h"

SchedPeer::SchedPeer(std::string host, int port, std::string key_path)
    : host_(std::move(host)), port_(port), key_path_(std::move(key_path)) {}

SchedPeer::~SchedPeer() { close(); }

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
    for (const JobSpec& js : jobs) {
        Job* job = new Job();
        job->get_ref("SchedPeer::send_jobs");
        job->_name = string(js.id.c_str());
        job->scheddHost = string(js.schedd_host.empty() ? host_.c_str() : js.schedd_host.c_str());
        job->submitHost = job->scheddHost;
        job->owner = string(js.owner.c_str());
        job->queueDate = js.queue_date;
        for (const StepSpec& ss : js.steps) {
            Step* step = new Step();
            step->setId(string(ss.id.c_str()));
            step->name = string(ss.id.c_str());
            step->state = ss.state;
            step->dependency = string(ss.dependency.c_str());
            if (!ss.dependency.empty()) step->_flags |= 0x40000000;
            step->stepVars()->jobClass = string(ss.job_class.c_str());
            step->stepVars()->group = string(ss.group.c_str());
            step->stepVars()->wallClockLimit.hard = ss.wall_clock;
            step->stepVars()->wallClockLimit.soft = ss.wall_clock;
            job->addStep(step);
        }
        ok = ok && job->route(s);
        job->rel_ref("SchedPeer::send_jobs");
    }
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
