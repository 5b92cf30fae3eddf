#include "cmd/QwApi.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd/CmdLine.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "record/Context.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

namespace {

// The Unix socket of the central manager in the communication directory.
const char* const kCmSocket = "Qwrt_negotiator_stream";
// How long a command waits for the central manager's answer.
constexpr int kAnswerTimeoutS = 120;

string local_host_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

bool names_this_host(const char* host, const string& me) {
    if (!host || !*host) return true;
    if (std::strcmp(host, "localhost") == 0 || std::strcmp(host, "127.0.0.1") == 0) return true;
    string h(host), m(me);
    adjustHostName(h);
    adjustHostName(m);
    return std::strcmp(h.chars(), m.chars()) == 0;
}

int connect_unix(const string& path) {
    sockaddr_un sun{};
    if (path.length() + 1 > static_cast<int>(sizeof sun.sun_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.chars(), static_cast<std::size_t>(path.length()) + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(const char* host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found) return -1;
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

// ---- the process ----

ApiProcess::ApiProcess() : host_(local_host_name()) {}

ApiProcess* ApiProcess::create(int) {
    if (theApiProcess) return theApiProcess;
    theApiProcess = new ApiProcess();
    const char* path = std::getenv("QWRT_CONFIG");
    if (!path || !*path) path = "/etc/Qwrt_config";
    if (ConfigFile::read(path)) theApiProcess->config_ = QwConfig::this_cluster;
    return theApiProcess;
}

string ApiProcess::centralManager() const { return config_ ? config_->central_manager() : string(); }

int ApiProcess::userIsAdministrator() const {
    if (!config_) return 0;
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return 0;
    for (int i = 0; i < config_->administrators.size(); ++i)
        if (std::strcmp(config_->administrators[i].chars(), pw->pw_name) == 0) return 1;
    return 0;
}

int open_central_manager(const char* host, std::unique_ptr<QwStream>& stream, string& reason) {
    ApiProcess* p = ApiProcess::create(1);
    QwCluster* c = p->config();
    if (!c) {
        reason = "no configuration";
        return QW_API_NO_CONFIG;
    }
    string target = host && *host ? string(host) : p->centralManager();
    if (target.empty()) {
        reason = "no central manager is configured";
        return QW_API_NO_CONFIG;
    }
    return open_daemon_stream(target.chars(), c->negotiator_stream_port, kCmSocket, stream, reason);
}

bool host_is_local(const char* host, const string& me) { return names_this_host(host, me); }

int connect_unix_socket(const string& path) { return connect_unix(path); }

int open_daemon_stream(const char* host, int port, const char* unix_name, std::unique_ptr<QwStream>& stream,
                       string& reason) {
    ApiProcess* p = ApiProcess::create(1);
    QwCluster* c = p->config();
    if (!c) {
        reason = "no configuration";
        return QW_API_NO_CONFIG;
    }
    const string target(host ? host : "");
    int fd = -1;
    if (unix_name && names_this_host(target.chars(), p->hostName()) && !c->comm_dir.empty()) {
        // The kernel tells the daemon who is on the other end.
        string path = c->comm_dir;
        path += "/";
        path += unix_name;
        fd = connect_unix(path);
    }
    if (fd < 0) {
        const char* where = target.empty() ? "localhost" : target.chars();
        fd = connect_tcp(where, port);
        if (fd < 0) {
            reason = string::format("cannot connect to %s", where);
            return QW_API_CONNECT;
        }
        ClusterKey key;
        if (c->cluster_key_file.empty() || !key.load(c->cluster_key_file.chars()) ||
            !peer_auth_connect(fd, key, p->hostName().chars(), 10000, reason)) {
            ::close(fd);
            if (reason.empty()) reason = "the cluster key cannot be read";
            return QW_API_CONNECT;
        }
    }
    stream.reset(new QwStream(new FileDesc(fd)));
    stream->set_timeout(kAnswerTimeoutS);
    return QW_API_OK;
}

// ---- queries ----

QwQuery::QwQuery(int32_t code) : parms_(new QueryParms(0)), code_(code), objects_(0, 1024) {
    parms_->get_ref("QwQuery");
}

QwQuery::~QwQuery() {
    freeObjs();
    parms_->rel_ref("QwQuery");
}

int QwQuery::setRequest(int32_t flags, char** list, int, int cmd_type) {
    QueryParms& q = *parms_;
    q.cmdType = cmd_type;
    Vector<string>* target = nullptr;
    switch (flags) {
        case QueryParms::QUERY_ALL:
            break;
        case 0x2:
            target = &q.jobList;
            break;
        case QueryParms::QUERY_STEPID:
            target = &q.stepList;
            break;
        case QueryParms::QUERY_USER:
            target = &q.userList;
            break;
        case QueryParms::QUERY_GROUP:
            target = &q.groupList;
            break;
        case QueryParms::QUERY_CLASS:
            target = &q.classList;
            break;
        case QueryParms::QUERY_HOST:
            target = &q.hostList;
            break;
        case QueryParms::QUERY_RESERVATION_ID:
            target = &q.reservationList;
            break;
        case 0x1000:
        case QueryParms::QUERY_TOP_DOG:
            break;
        default:
            return -1;
    }
    q.flags |= flags;
    for (int i = 0; target && list && list[i]; ++i) target->insert(string(list[i]));
    return 0;
}

void QwQuery::freeObjs() {
    for (int i = 0; i < objects_.size(); ++i) {
        Context* c = dynamic_cast<Context*>(objects_[i]);
        if (c) c->rel_ref("QwQuery::freeObjs");
    }
    objects_.clear();
    cursor_ = 0;
}

Element* QwQuery::fetch(int32_t kind, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    std::unique_ptr<QwStream> s;
    string reason;
    int rc = open_central_manager(host, s, reason);
    if (rc != QW_API_OK) {
        if (error) *error = rc;
        return nullptr;
    }
    s->encode();
    int32_t code = code_;
    Element* p = parms_;
    if (!(s->route(code) && p->route(*s) && s->endofrecord(1))) {
        if (error) *error = QW_API_CONNECT;
        return nullptr;
    }
    s->decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e)) {
            freeObjs();
            if (error) *error = QW_API_PROTOCOL;
            return nullptr;
        }
        if (e->type() == QW_INTEGER) {
            int v = 0;
            e->to_int(v);
            admin_ = v;
            Element::discard(e);
            break;
        }
        Context* c = dynamic_cast<Context*>(e);
        if (c && e->sub_type() == kind) {
            c->get_ref("QwQuery::fetch");
            objects_.insert(e);
        } else {
            Element::discard(e);
        }
    }
    if (count) *count = objects_.size();
    if (error) *error = QW_API_OK;
    cursor_ = 0;
    return next();
}

Element* QwQuery::next() { return cursor_ < objects_.size() ? objects_[cursor_++] : nullptr; }

QwQueryJobs::QwQueryJobs() : QwQuery(31) { ApiProcess::create(1); }

Job* QwQueryJobs::getObjs(QW_Daemon, const char* host, int* count, int* error) {
    return static_cast<Job*>(fetch(QW_JOB, host, count, error));
}

Job* QwQueryJobs::nextObj() { return static_cast<Job*>(next()); }

QwQueryMachines::QwQueryMachines() : QwQuery(32) { ApiProcess::create(1); }

QwMachine* QwQueryMachines::getObjs(QW_Daemon, const char* host, int* count, int* error) {
    return dynamic_cast<QwMachine*>(fetch(QwMachine().sub_type(), host, count, error));
}

QwMachine* QwQueryMachines::nextObj() { return dynamic_cast<QwMachine*>(next()); }

// ---- commands ----

int send_user_request(int32_t code, Element* parms, const char* host) {
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(host, s, reason) != QW_API_OK) return 0;
    s->encode();
    if (!(s->route(code) && parms->route(*s) && s->endofrecord(1))) return 0;
    s->decode();
    int answer = 1;
    if (!s->route(answer)) return 0;
    return answer == 0 ? 1 : (answer == -1 ? -1 : 0);
}

QwCancelCommand::QwCancelCommand(const string&) { ApiProcess::create(1); }

int QwCancelCommand::sendTransaction(QwCancelParms* parms, int, const char* host) {
    return send_user_request(39, parms, host);
}

int QwCancelCommand::sendRemoteCommand(QwCancelParms*, const string&) { return 0; }

QwHoldCommand::QwHoldCommand(const string&) { ApiProcess::create(1); }

int QwHoldCommand::sendTransaction(QwHoldParms* parms, int, const char* host) {
    return send_user_request(40, parms, host);
}

int QwHoldCommand::sendRemoteCommand(QwHoldParms*, const string&) { return 0; }

int isThisMyLocalCluster(const string& cluster) {
    return cluster.empty() || std::strcmp(cluster.chars(), "local") == 0 ? 1 : 0;
}
