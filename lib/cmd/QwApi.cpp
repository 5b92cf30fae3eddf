#include "cmd/QwApi.h"
#include "cmd/Multicluster.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/CmdLine.h"
#include "cmd/RemoteCommand.h"
#include "cmd/SubmitApi.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Security.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "model/PrioParms.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "security/ClusterKey.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"
#include "util/FileText.h"
#include "stream/Vector.h"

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


}  // namespace

int connect_tcp(const char* host, int port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found) return -1;
    const int nonblock = timeout_ms >= 0 ? SOCK_NONBLOCK : 0;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | nonblock, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && nonblock && errno == EINPROGRESS) {
            // An unreachable host would hold the caller for the kernel's
            // connection retries, minutes: the wait is bounded.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            rc = ::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                     ? 0
                     : -1;
        }
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0 && nonblock) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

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
    return qw_user_is_administrator(string(pw->pw_name), nullptr, config_);
}

namespace {

// The process object's configuration; null, with the reason, when none was
// read.
QwCluster* api_config(string& reason) {
    QwCluster* c = ApiProcess::create(1)->config();
    if (!c) reason = "no configuration";
    return c;
}

}  // namespace

int open_central_manager(const char* host, std::unique_ptr<QwStream>& stream, string& reason) {
    ApiProcess* p = ApiProcess::create(1);
    QwCluster* c = api_config(reason);
    if (!c) return QW_API_NO_CONFIG;
    string target = host && *host ? string(host) : p->centralManager();
    if (target.empty()) {
        reason = "no central manager is configured";
        return QW_API_NO_CONFIG;
    }
    return open_daemon_stream(target.chars(), c->negotiator_stream_port, kCmSocket, stream, reason);
}

int open_schedd(const char* host, std::unique_ptr<QwStream>& stream, string& reason) {
    QwCluster* c = api_config(reason);
    if (!c) return QW_API_NO_CONFIG;
    const string target = host && *host ? string(host) : ApiProcess::create(1)->hostName();
    const int port = c->schedd_stream_port > 0 ? c->schedd_stream_port : 9605;
    return open_daemon_stream(target.chars(), port, "schedd_stream", stream, reason);
}

bool host_is_local(const char* host, const string& me) { return names_this_host(host, me); }

int connect_unix_socket(const string& path) { return connect_unix(path); }

int open_daemon_stream(const char* host, int port, const char* unix_name, std::unique_ptr<QwStream>& stream,
                       string& reason) {
    ApiProcess* p = ApiProcess::create(1);
    QwCluster* c = api_config(reason);
    if (!c) return QW_API_NO_CONFIG;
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
        case 0x4000:
            target = &q.basePartitionList;
            break;
        case 0x8000:
            target = &q.partitionList;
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

int QwQuery::send(const char* host, std::unique_ptr<QwStream>& s, QW_Daemon daemon) {
    string reason;
    int rc;
    // The -X loop of a command names another cluster: its central manager
    // is asked through the scheduling daemons.
    const std::string other = daemon == QW_CM ? mc_query_target() : std::string();
    if (!other.empty()) {
        rc = open_cluster_query(other, code_, parms_, s, reason);
        remote_reason_ = reason.chars();
        return rc;
    }
    if (daemon == QW_SCHEDD) {
        rc = open_schedd(host, s, reason);
    } else if (daemon == QW_STARTD) {
        QwCluster* c = api_config(reason);
        if (!c) return QW_API_NO_CONFIG;
        if (!host || !*host) return QW_API_BAD_REQUEST;
        const int port = c->startd_stream_port > 0 ? c->startd_stream_port : 9611;
        rc = open_daemon_stream(host, port, "startd_stream", s, reason);
    } else {
        rc = open_central_manager(host, s, reason);
    }
    if (rc != QW_API_OK) return rc;
    s->encode();
    int32_t code = code_;
    Element* p = parms_;
    if (!(s->route(code) && p->route(*s) && s->endofrecord(1))) return QW_API_CONNECT;
    s->decode();
    return QW_API_OK;
}

Element* QwQuery::fetch(int32_t kind, const char* host, int* count, int* error, QW_Daemon daemon) {
    freeObjs();
    if (count) *count = 0;
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s, daemon);
    if (rc != QW_API_OK) {
        if (error) *error = rc;
        return nullptr;
    }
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

Job* QwQueryJobs::getObjs(QW_Daemon daemon, const char* host, int* count, int* error) {
    return static_cast<Job*>(fetch(QW_JOB, host, count, error, daemon == QW_SCHEDD ? QW_SCHEDD : QW_CM));
}

Job* QwQueryJobs::nextObj() { return static_cast<Job*>(next()); }

namespace {

// Reading a job query's answer into summaries.  Each record is its type
// code, then pairs of a field number and an element, then the end number;
// the fields a summary keeps are read straight into it, any other is read
// as a whole element and dropped, so a record of a newer daemon still
// reads.

int skip_value(QwStream& s, int depth = 0);

// A string element whose type code, length and bytes lie whole in the read
// window: taken, its bytes and length given; false, nothing taken,
// otherwise (or for a text the stream refuses or one holding a NUL, which
// the whole way reads as the stream does).
bool take_text_in_place(QwStream& s, const char*& bytes, uint32_t& n) {
    XDR* xdrs = s.xdrs();
    if (xdrs->x_op != XDR_DECODE || !xdrs->x_io) return false;
    const uint8_t* head = xdrs->x_io->peek_in_place(8);
    if (!head || xdr_detail::load_be32(head) != static_cast<uint32_t>(QW_STRING)) return false;
    n = xdr_detail::load_be32(head + 4);
    if (n > xdrs->x_maxbytes || n > static_cast<uint32_t>(INT_MAX)) return false;
    const std::size_t whole = 8 + std::size_t{n} + (4 - n % 4) % 4;
    const uint8_t* at = xdrs->x_io->peek_in_place(whole);
    if (!at) return false;
    bytes = reinterpret_cast<const char*>(at + 8);
    if (std::memchr(bytes, 0, n) != nullptr) return false;
    xdrs->x_io->skip_in_place(whole);
    return true;
}

int read_text(QwStream& s, std::string& out) {
    const char* bytes = nullptr;
    uint32_t n = 0;
    if (take_text_in_place(s, bytes, n)) {
        out.assign(bytes, n);
        return 1;
    }
    string v;
    if (!plain_wire::decode(s, v)) return 0;
    out.assign(v.chars());
    return 1;
}

// The header of a record of the given kind.
int record_header(QwStream& s, int32_t kind) {
    int32_t code = 0;
    return xdr_int(s.xdrs(), &code) && code == kind;
}

// The fields of a record whose header has been read: field(spec) reads the
// value of a field it keeps and answers -1 for one it does not.
template <class F>
int record_fields(QwStream& s, F field) {
    for (;;) {
        int32_t spec = 0;
        if (!xdr_int(s.xdrs(), &spec)) return 0;
        if (spec == QW_SPEC_END_OF_RECORD) return 1;
        const int r = field(spec);
        if (r == 0 || (r < 0 && !skip_value(s))) return 0;
    }
}

// The body of a list record (its type code read): its elements, each a key
// element and a record that element() reads (header included).
template <class F>
int list_body(QwStream& s, F element) {
    return record_fields(s, [&](int32_t spec) -> int {
        if (spec != QW_ContextListElements) return -1;
        constexpr std::size_t marker_length = std::char_traits<char>::length(context_list_detail::END_MARKER);
        for (;;) {
            // A text key, the common case, is looked at where it lies.
            const char* bytes = nullptr;
            uint32_t n = 0;
            if (take_text_in_place(s, bytes, n)) {
                if (n == marker_length && std::memcmp(bytes, context_list_detail::END_MARKER, n) == 0) return 1;
                if (!element()) return 0;
                continue;
            }
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            string text;
            if (key->type() == QW_STRING) key->to_string(text);
            const bool end = std::strcmp(text.chars(), context_list_detail::END_MARKER) == 0;
            Element::discard(key);
            if (end) return 1;
            if (!element()) return 0;
        }
    });
}

template <class F>
int list_record(QwStream& s, F element) {
    int32_t code = 0;
    return xdr_int(s.xdrs(), &code) && code == QW_CONTEXT && list_body(s, element);
}

// Reads one element of any kind and drops it.  Lists (which have no kind of
// their own on the wire) are walked here, their elements and any other
// record read by the library; nesting is bounded.
int skip_value(QwStream& s, int depth) {
    if (depth > 16) return 0;
    int32_t code = 0;
    if (!xdr_int(s.xdrs(), &code)) return 0;
    if (code == QW_CONTEXT) return list_body(s, [&] { return skip_value(s, depth + 1); });
    // The plain values, most of what a listing skips, are read as their
    // elements read them, without making one.
    switch (code) {
        case QW_INTEGER: {
            int v = 0;
            return xdr_int(s.xdrs(), &v);
        }
        case QW_INT64: {
            int64_t v = 0;
            return qw_linux_xdr_int64_t(s.xdrs(), &v);
        }
        case QW_FLOAT: {
            double v = 0;
            return xdr_double(s.xdrs(), &v);
        }
        case QW_STRING: {
            static thread_local string text;
            return static_cast<NetStream&>(s).route(text);
        }
        default: break;
    }
    Element* e = nullptr;
    switch (code) {
        case QW_INTEGER: e = new IntegerElement; break;
        case QW_INT64: e = new Integer64Element; break;
        case QW_FLOAT: e = new FloatElement; break;
        case QW_STRING: e = new StringElement; break;
        case QW_ARRAY: e = new ArrayElement; break;
        default: e = Context::allocate_context(static_cast<QW_Type>(code)); break;
    }
    const int ok = e && Element::route_decode_value(s, e, code);
    Element::discard(e);
    return ok;
}

int read_vars(QwStream& s, StepSummary& st) {
    if (!record_header(s, QW_STEP_VARS)) return 0;
    st.hasVars = true;
    return record_fields(s, [&](int32_t spec) -> int {
        switch (spec) {
            case QW_StepVarsJobClass: return read_text(s, st.jobClass);
            case QW_StepVarsUserPriority: return plain_wire::decode(s, st.userPriority);
            case QW_StepVarsGroup: return read_text(s, st.group);
            case QW_StepVarsAccount: return read_text(s, st.account);
            case QW_StepVarsImageSize: return plain_wire::decode(s, st.imageSize);
            case QW_StepVarsStartdate: return plain_wire::decode(s, st.startDate);
            case QW_StepVarsFlags: return plain_wire::decode(s, st.varsFlags);
            default: return -1;
        }
    });
}

int read_status(QwStream& s, StepSummary& st) {
    int32_t code = 0;
    if (!xdr_int(s.xdrs(), &code)) return 0;
    return record_fields(s, [&](int32_t spec) -> int {
        if (spec != QW_StatusMachine) return -1;
        std::string name;
        if (!read_text(s, name)) return 0;
        st.machines.push_back(name);
        return 1;
    });
}

int read_step(QwStream& s, StepSummary& st) {
    if (!record_header(s, QW_STEP)) return 0;
    return record_fields(s, [&](int32_t spec) -> int {
        switch (spec) {
            case QW_StepId: return read_text(s, st.id);
            case QW_StepName: return read_text(s, st.name);
            case QW_StepDispatchTime: return plain_wire::decode(s, st.dispatchTime);
            case QW_StepState: return plain_wire::decode(s, st.state);
            case QW_StepFlags: return plain_wire::decode(s, st.flags);
            case QW_StepMode: return plain_wire::decode(s, st.mode);
            case QW_StepPrio: return plain_wire::decode(s, st.prio);
            case QW_StepSysprio: return plain_wire::decode(s, st.sysprio);
            case QW_StepQSysprio: return plain_wire::decode(s, st.q_sysprio);
            case QW_StepPrevQSysprio: return plain_wire::decode(s, st.prev_q_sysprio);
            case QW_StepClassSysprio: return plain_wire::decode(s, st.classSysprio);
            case QW_StepGroupSysprio: return plain_wire::decode(s, st.groupSysprio);
            case QW_StepUserSysprio: return plain_wire::decode(s, st.userSysprio);
            case QW_StepCkptInProgress: return plain_wire::decode(s, st.ckptInProgress);
            case QW_StepUserHoldStart: return plain_wire::decode(s, st.userHoldStart);
            case QW_StepUserHoldTime: return plain_wire::decode(s, st.userHoldTime);
            case QW_StepPreemptingStepId: return read_text(s, st.preemptingStepId);
            case QW_StepReservationId: return read_text(s, st.reservationId);
            case QW_StepVxPartitionName: return read_text(s, st.vxPartition);
            case QW_StepVxPartitionState: return plain_wire::decode(s, st.vxPartitionState);
            case QW_StepVxJobState: return plain_wire::decode(s, st.vxJobState);
            case QW_StepVxSize: return plain_wire::decode(s, st.vxSize);
            case QW_StepCompletionCode: return plain_wire::decode(s, st.completionCode);
            case QW_StepCompletionDate: return plain_wire::decode(s, st.completionDate);
            case QW_StepStepVars: return read_vars(s, st);
            case QW_StepMachineStatus: return list_record(s, [&] { return read_status(s, st); });
            default: return -1;
        }
    });
}

// A list of texts, joined with one blank (at most 2048 characters, as a
// listing shows it).
int read_joined(QwStream& s, std::string& out) {
    Vector<string> v(0, 4);
    if (!plain_wire::decode(s, v)) return 0;
    out.clear();
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += v[i].chars();
    }
    if (out.size() > 2048) out.resize(2048);
    return 1;
}

// The summary as a new one reads, its texts' buffers kept: each text and
// list is emptied where it lies and every other field set as a new
// summary has it (a copy of a whole empty summary costs a call a text).
// A field added to a summary is reset here too; the sizes below are
// those of the fields listed.
void clear_keeping_room(StepSummary& st) {
    static_assert(sizeof(StepSummary) == 8 * sizeof(std::string) + sizeof(std::vector<std::string>) + 104,
                  "every field of a step's summary is reset here");
    static const StepSummary empty;
    for (std::string* text : {&st.id, &st.name, &st.preemptingStepId, &st.jobClass, &st.group, &st.account,
                              &st.reservationId, &st.vxPartition})
        text->clear();
    st.machines.clear();
    st.state = empty.state;
    st.flags = empty.flags;
    st.mode = empty.mode;
    st.prio = empty.prio;
    st.sysprio = empty.sysprio;
    st.q_sysprio = empty.q_sysprio;
    st.prev_q_sysprio = empty.prev_q_sysprio;
    st.classSysprio = empty.classSysprio;
    st.groupSysprio = empty.groupSysprio;
    st.userSysprio = empty.userSysprio;
    st.ckptInProgress = empty.ckptInProgress;
    st.dispatchTime = empty.dispatchTime;
    st.completionCode = empty.completionCode;
    st.completionDate = empty.completionDate;
    st.userHoldStart = empty.userHoldStart;
    st.userHoldTime = empty.userHoldTime;
    st.userPriority = empty.userPriority;
    st.imageSize = empty.imageSize;
    st.startDate = empty.startDate;
    st.varsFlags = empty.varsFlags;
    st.vxPartitionState = empty.vxPartitionState;
    st.vxJobState = empty.vxJobState;
    st.vxSize = empty.vxSize;
    st.hasVars = empty.hasVars;
}

void clear_keeping_room(JobSummary& job) {
    static_assert(sizeof(JobSummary) == 13 * sizeof(std::string) + sizeof(std::vector<StepSummary>) + 8,
                  "every field of a job's summary is reset here");
    static const JobSummary empty;
    for (std::string* text : {&job.name, &job.jobName, &job.unixGroup, &job.scheddHost, &job.submitHost, &job.owner,
                              &job.schedulingCluster, &job.submittingCluster, &job.sendingCluster,
                              &job.requestedCluster, &job.submittingUser, &job.scheddHistory, &job.outboundSchedds})
        text->clear();
    job.queueDate = empty.queueDate;
    job.jobType = empty.jobType;
}

// A job record whose header has been read; its steps end up in the first
// of job.steps, the rest of which read_job drops.
int read_job(QwStream& s, JobSummary& job) {
    std::size_t used_steps = 0;
    const int ok = record_fields(s, [&](int32_t spec) -> int {
        switch (spec) {
            case QW_JobName: return read_text(s, job.name);
            case QW_JobJobName: return read_text(s, job.jobName);
            case QW_JobUnixGroup: return read_text(s, job.unixGroup);
            case QW_JobMcSchedulingCluster: return read_text(s, job.schedulingCluster);
            case QW_JobMcSubmittingCluster: return read_text(s, job.submittingCluster);
            case QW_JobMcSendingCluster: return read_text(s, job.sendingCluster);
            case QW_JobMcRequestedCluster: return read_text(s, job.requestedCluster);
            case QW_JobMcSubmittingUser: return read_text(s, job.submittingUser);
            case QW_JobMcScheddHistory: return read_joined(s, job.scheddHistory);
            case QW_JobMcOutboundSchedds: return read_joined(s, job.outboundSchedds);
            case QW_JobScheddHost: return read_text(s, job.scheddHost);
            case QW_JobSubmitHost: return read_text(s, job.submitHost);
            case QW_JobQueueDate: return plain_wire::decode(s, job.queueDate);
            case QW_JobOwner: return read_text(s, job.owner);
            case QW_JobSteps:
                return list_record(s, [&] {
                    // The summaries of the job before keep their room: a
                    // step read into one finds its texts' buffers there.
                    if (used_steps < job.steps.size())
                        clear_keeping_room(job.steps[used_steps]);
                    else
                        job.steps.emplace_back();
                    return read_step(s, job.steps[used_steps++]);
                });
            default: return -1;
        }
    });
    // The steps' summaries past those of this job go (they keep no room:
    // a shorter job leaves the longer one's for the next).
    job.steps.resize(used_steps);
    return ok;
}

}  // namespace

int read_job_summaries(QwStream& s, const std::function<void(JobSummary&)>& each, int& admin) {
    JobSummary job;
    for (;;) {
        int32_t code = 0;
        int ok = xdr_int(s.xdrs(), &code);
        if (ok && code == QW_INTEGER) {
            int v = 0;
            if (!xdr_int(s.xdrs(), &v)) break;
            admin = v;
            return 1;
        }
        if (ok && code == QW_JOB) {
            // Each job starts as a new one, the room of its texts and of
            // its steps' summaries kept from job to job.
            clear_keeping_room(job);
            ok = read_job(s, job);
            if (ok) each(job);
        } else if (ok) {
            // Any other record of the answer is read and dropped.
            Element* e = Context::allocate_context(static_cast<QW_Type>(code));
            ok = e && Element::route_decode_value(s, e, code);
            Element::discard(e);
        }
        if (!ok) break;
    }
    return 0;
}

int read_job_summaries(QwStream& s, std::vector<JobSummary>& jobs, int& admin) {
    const std::size_t first = jobs.size();
    if (read_job_summaries(s, [&](JobSummary& job) { jobs.push_back(std::move(job)); }, admin)) return 1;
    jobs.resize(first);
    return 0;
}

int QwQueryJobs::getSummaries(const char* host, const std::function<void(JobSummary&)>& each) {
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s);
    if (rc != QW_API_OK) return rc;
    return read_job_summaries(*s, each, admin_) ? QW_API_OK : QW_API_PROTOCOL;
}

int QwQueryJobs::getSummaries(const char* host, std::vector<JobSummary>& jobs) {
    const std::size_t first = jobs.size();
    const int rc = getSummaries(host, [&](JobSummary& job) { jobs.push_back(std::move(job)); });
    if (rc != QW_API_OK) jobs.resize(first);
    return rc;
}

QwQueryRgxStat::QwQueryRgxStat() : QwQuery(97) { ApiProcess::create(1); }

void QwQueryRgxStat::freeObjs() {
    stat_.reset();
    QwQuery::freeObjs();
}

void QwQueryRgxStat::resetRequest() {
    parms_->flags = 0;
    parms_->stepList.clear();
}

RgxStat* QwQueryRgxStat::getObjs(QW_Daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    if (parms_->stepList.size() < 1) {
        if (error) *error = RGX_STAT_NOTHING;
        return nullptr;
    }
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s, QW_STARTD);
    if (rc != QW_API_OK) {
        if (error) *error = rc;
        return nullptr;
    }
    int32_t answer = 0;
    if (!xdr_int(s->xdrs(), &answer)) {
        if (error) *error = QW_API_PROTOCOL;
        return nullptr;
    }
    if (answer == RGX_STAT_OK) {
        std::unique_ptr<RgxStat> st(new RgxStat);
        if (!st->route(*s)) {
            if (error) *error = QW_API_PROTOCOL;
            return nullptr;
        }
        stat_ = std::move(st);
        if (count) *count = 1;
    }
    if (error) *error = answer;
    return stat_.get();
}

QwQueryMachines::QwQueryMachines() : QwQuery(32) { ApiProcess::create(1); }

QwQueryClusters::QwQueryClusters() : QwQuery(18) {
    ApiProcess::create(1);
    setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
}

int QwQueryClusters::getNames(const char* host, std::vector<std::string>& names) {
    std::vector<ClusterSummary> clusters;
    const int rc = getClusters(host, false, clusters);
    if (rc != QW_API_OK) return rc;
    for (ClusterSummary& c : clusters) names.push_back(std::move(c.name));
    return QW_API_OK;
}

namespace {

// The floating resources that follow a cluster's name: the names, the
// totals, the available amounts (lists of one length) and the
// SCHEDULE_BY_RESOURCES names.
int read_floating(QwStream& s, ClusterSummary& c) {
    Vector<string> names(0, 5), scheduled(0, 5);
    Vector<unsigned long long> totals(0, 5), available(0, 5);
    if (!names.route(s) || !totals.route(s) || !available.route(s) || !scheduled.route(s)) return 0;
    if (totals.size() != names.size() || available.size() != names.size()) return 0;
    c.floating.reserve(static_cast<std::size_t>(names.size()));
    for (int i = 0; i < names.size(); ++i)
        c.floating.push_back(FloatingResourceSummary{names[i].chars(), totals[i], available[i]});
    for (int i = 0; i < scheduled.size(); ++i) c.scheduleByResources.emplace_back(scheduled[i].chars());
    return 1;
}

}  // namespace

int QwQueryClusters::getClusters(const char* host, bool floating, std::vector<ClusterSummary>& clusters) {
    Vector<int>& fields = parms().fieldList;
    bool asked = false;
    for (int i = 0; i < fields.size(); ++i) asked = asked || fields[i] == 2800;
    if (floating && !asked) fields.insert(2800);
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s);
    if (rc != QW_API_OK) return rc;
    std::vector<ClusterSummary> got;
    for (;;) {
        int32_t code = 0;
        if (!xdr_int(s->xdrs(), &code)) return QW_API_PROTOCOL;
        if (code == QW_INTEGER) {
            int v = 0;
            if (!xdr_int(s->xdrs(), &v)) return QW_API_PROTOCOL;
            admin_ = v;
            break;
        }
        if (code != QW_STRING) return QW_API_PROTOCOL;
        string name;
        if (!static_cast<NetStream&>(*s).route(name)) return QW_API_PROTOCOL;
        ClusterSummary c;
        c.name = name.chars();
        if (floating && !read_floating(*s, c)) return QW_API_PROTOCOL;
        got.push_back(std::move(c));
    }
    clusters.insert(clusters.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return QW_API_OK;
}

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
    return user_request_result(answer);
}

int user_request_result(int32_t answer) { return answer == 0 ? 1 : answer == -1 ? -1 : answer == -2 ? -2 : 0; }

QwCancelCommand::QwCancelCommand(const string&) { ApiProcess::create(1); }

int QwCancelCommand::sendTransaction(QwCancelParms* parms, int, const char* host) {
    return send_user_request(39, parms, host);
}

namespace {

// A request for the central manager of another cluster: the result as the
// local send gives it; when it was not sent, the reason is printed.
int send_to_cluster(int32_t code, Context* parms, const string& cluster) {
    RemoteAnswer a;
    if (!send_remote_request(code, parms, cluster, a)) {
        dprintfx(3, "%s: %s\n", MyName ? MyName : "qw", a.reason.c_str());
        return 0;
    }
    return remote_result(a);
}

}  // namespace

int QwCancelCommand::sendRemoteCommand(QwCancelParms* parms, const string& cluster) {
    return send_to_cluster(39, parms, cluster);
}

QwHoldCommand::QwHoldCommand(const string&) { ApiProcess::create(1); }

int QwHoldCommand::sendTransaction(QwHoldParms* parms, int, const char* host) {
    return send_user_request(40, parms, host);
}

int QwHoldCommand::sendRemoteCommand(QwHoldParms* parms, const string& cluster) {
    return send_to_cluster(40, parms, cluster);
}

QwPrioCommand::QwPrioCommand(const string&) { ApiProcess::create(1); }

int QwPrioCommand::sendTransaction(QwPrioParms* parms, int, const char* host) {
    return send_user_request(38, parms, host);
}

int QwPrioCommand::sendRemoteCommand(QwPrioParms* parms, const string& cluster) {
    return send_to_cluster(38, parms, cluster);
}

int isThisMyLocalCluster(const string& cluster) {
    if (cluster.empty() || std::strcmp(cluster.chars(), "local") == 0) return 1;
    QwCluster* c = QwConfig::this_cluster;
    QwMCluster* mc = c ? c->getMCluster() : nullptr;
    if (!mc) return 0;
    const bool mine = mc->name == cluster;
    mc->rel_ref();
    return mine ? 1 : 0;
}

// ---- advance reservations ----


int reservation_time_of(const char* text, int32_t& when) {
    if (!text) return 0;
    int mon = -1, day = -1, year = -1, hour = -1, min = -1;
    char tail = 0;
    const char* clock = std::strchr(text, ' ');
    if (clock) {
        const std::string date(text, clock - text);
        ++clock;
        int n = std::sscanf(date.c_str(), "%d/%d/%d%c", &mon, &day, &year, &tail);
        if (n == 2) year = -1;
        else if (n != 3) return 0;
    } else {
        clock = text;
    }
    tail = 0;
    if (std::sscanf(clock, "%d:%d%c", &hour, &min, &tail) != 2) return 0;
    if (hour < 0 || hour > 23 || min < 0 || min > 59) return 0;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    if (mon != -1) {
        if (mon < 1 || mon > 12 || day < 1 || day > 31) return 0;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        if (year >= 0) {
            if (year < 100) year += 2000;
            tm.tm_year = year - 1900;
        }
    }
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) || t < 0 || t > 0x7fffffff) return 0;
    when = static_cast<int32_t>(t);
    return 1;
}

int read_reservation_host_file(const char* name, Vector<string>& hosts) {
    if (!name) return 0;
    // Only a regular file is read; a FIFO or a device is refused without
    // being waited on.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::string text;
    const bool read = qwfile::read_all(fd, std::string::npos - 1, text);
    ::close(fd);
    if (!read) return 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        const size_t e = line.find_last_not_of(" \t\r");
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    return 1;
}

namespace {

int32_t minutes_to_seconds(long long minutes) {
    const long long s = minutes * 60;
    return s > 0x7fffffffLL ? 0x7fffffff : s < -0x7fffffffLL ? -0x7fffffff : static_cast<int32_t>(s);
}

void words_into(Vector<string>& out, const std::vector<std::string>& words) {
    out.clear();
    for (const std::string& w : words) out.insert(string(w.c_str()));
}

}  // namespace

namespace {

// How long a job submitted for a reservation may take to reach the central
// manager through its scheduling daemon, and how often the request is sent
// again meanwhile.
constexpr int kSubmittedStepWaitMs = 90000;
constexpr int kSubmittedStepRetryMs = 250;

void add_messages(QwError** messages, QwError* more) {
    if (!more) return;
    if (!messages) {
        delete more;
        return;
    }
    *messages = *messages ? (*messages)->chain(more) : more;
}

// Submits a job command file whose first step is to decide a reservation's
// machines; step receives that step's identifier.  0 when submitted, else
// -18 with the submission's messages.
int submit_for_reservation(const std::string& file, std::string& step, QwError** messages) {
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    QwError* error = nullptr;
    const int rc = qw_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 340, nullptr, &error, 1);
    add_messages(messages, error);
    const std::string job_id = jm ? jm->job_id : std::string();
    delete jm;
    if (job) job->rel_ref("qw_submit_xtnd");
    if (rc != 0 || job_id.empty()) return -18;
    step = job_id + ".0";
    add_messages(messages, new QwError(0, std::string(MyName ? MyName : "") + ": The job \"" + job_id +
                                              "\" has been submitted."));
    return 0;
}

// Sends a request naming a step just submitted until the central manager
// knows the step (any answer but RESERVATION_STEP_NOT_FOUND) or the wait is
// over.
int until_step_known(const std::function<int()>& send) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSubmittedStepWaitMs);
    for (;;) {
        const int rc = send();
        if (rc != -15 || std::chrono::steady_clock::now() >= until) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSubmittedStepRetryMs));
    }
}

// Sends a reservation request record under code to the central manager and
// reads its reason code (-5 when none came); on 0, the identifier that
// follows into *id when id is not null.
template <class Parms>
int reservation_request(int32_t code, Parms* parms, const char* host, string* id = nullptr) {
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(host, s, reason) != QW_API_OK) return -5;
    s->encode();
    if (!(s->route(code) && parms->route(*s) && s->endofrecord(1))) return -5;
    s->decode();
    int answer = -5;
    if (!s->route(answer)) return -5;
    if (answer == 0 && id && !s->route(*id)) return -5;
    return answer;
}

int send_make_reservation(QwMakeReservationParms* parms, string& id, const char* host) {
    // A request that leaves the number to the central manager is told the
    // identifier it got.
    return reservation_request(123, parms, host, parms->reservation_number == 0 ? &id : nullptr);
}

int send_change_reservation(QwChangeReservationParms* parms, const char* host) {
    return reservation_request(124, parms, host);
}

}  // namespace

void print_message_chain(QwError** messages) {
    if (!messages || !*messages) return;
    for (const QwError* e = *messages; e; e = e->next()) {
        const std::string& t = e->text();
        dprintfx(3, "%s%s", t.c_str(), !t.empty() && t.back() == '\n' ? "" : "\n");
    }
    delete *messages;
    *messages = nullptr;
}

int qw_change_reservation(string& id, const std::vector<ReservationChange>& changes, const char* host,
                          QwError** messages) {
    if (formFullRid(id) < 0) return -18;
    QwChangeReservationParms* parms = new QwChangeReservationParms(0);
    parms->get_ref("qw_change_reservation");
    struct Release {
        QwChangeReservationParms* p;
        ~Release() { p->rel_ref("qw_change_reservation"); }
    } release{parms};
    parms->reservation_id = id;
    bool submitted = false;
    for (const ReservationChange& c : changes) {
        switch (c.code) {
            case RESERVATION_START_TIME: {
                int32_t when = 0;
                std::string text = c.text;
                while (!text.empty() && text.back() == ' ') text.pop_back();
                if (!reservation_time_of(text.c_str(), when)) return -18;
                parms->start_time_kind = c.code;
                parms->start_time = when;
                break;
            }
            case RESERVATION_ADD_START_TIME:
                parms->start_time_kind = c.code;
                parms->start_time = minutes_to_seconds(c.number);
                break;
            case RESERVATION_DURATION:
            case RESERVATION_ADD_DURATION:
                parms->duration_kind = c.code;
                parms->duration = minutes_to_seconds(c.number);
                break;
            case RESERVATION_BY_NODE:
            case RESERVATION_ADD_NUM_NODE:
                parms->machine_kind = c.code;
                parms->number_of_nodes = c.number;
                break;
            case RESERVATION_BY_HOSTLIST:
            case RESERVATION_ADD_HOSTS:
            case RESERVATION_DEL_HOSTS:
                parms->machine_kind = c.code;
                words_into(parms->node_list, c.words);
                break;
            case RESERVATION_BY_HOSTFILE:
                parms->machine_kind = RESERVATION_BY_HOSTLIST;
                parms->node_list.clear();
                if (!read_reservation_host_file(c.text.c_str(), parms->node_list)) return -18;
                break;
            case RESERVATION_BY_JOBSTEP:
                parms->machine_kind = c.code;
                parms->job_step = string(c.text.c_str());
                break;
            case RESERVATION_BY_VX_CNODE:
                parms->machine_kind = c.code;
                parms->number_of_vx_cnodes = c.number;
                break;
            case RESERVATION_USERLIST:
            case RESERVATION_ADD_USERS:
            case RESERVATION_DEL_USERS:
                parms->user_list_kind = c.code;
                words_into(parms->user_list, c.words);
                break;
            case RESERVATION_GROUPLIST:
            case RESERVATION_ADD_GROUPS:
            case RESERVATION_DEL_GROUPS:
                parms->group_list_kind = c.code;
                words_into(parms->group_list, c.words);
                break;
            case RESERVATION_MODE_SHARED: parms->shared_mode = c.number ? 1 : 0; break;
            case RESERVATION_MODE_REMOVE_ON_IDLE: parms->remove_on_idle_mode = c.number ? 1 : 0; break;
            case RESERVATION_OWNER:
                parms->owner_change = 1;
                parms->new_owner = string(c.text.c_str());
                break;
            case RESERVATION_GROUP:
                parms->group_change = 1;
                parms->new_group = string(c.text.c_str());
                break;
            case RESERVATION_BY_JCF: {
                std::string step;
                if (submit_for_reservation(c.text, step, messages) != 0) return -18;
                parms->machine_kind = RESERVATION_BY_JOBSTEP;
                parms->job_step = string(step.c_str());
                submitted = true;
                break;
            }
            default:
                return -18;
        }
    }
    if (!submitted) return send_change_reservation(parms, host);
    return until_step_known([&] { return send_change_reservation(parms, host); });
}

int qw_make_reservation(QwMakeReservationParms* parms, string& id, const char* host, QwError** messages) {
    if (parms->data_type != RESERVATION_BY_JCF) return send_make_reservation(parms, id, host);
    std::string step;
    if (submit_for_reservation(parms->job_step.chars(), step, messages) != 0) return -18;
    parms->data_type = RESERVATION_BY_JOBSTEP;
    parms->job_step = string(step.c_str());
    return until_step_known([&] { return send_make_reservation(parms, id, host); });
}

int qw_remove_reservation(QwRemoveReservationParms* parms, const char* host) {
    Vector<string>& ids = parms->reservationList;
    if (!(ids.size() == 1 && ids[0] == string("all")))
        for (int i = 0; i < ids.size(); ++i)
            if (formFullRid(ids[i]) < 0) return -18;
    return reservation_request(125, parms, host);
}

int qw_query_reservations(QueryParms* parms, std::vector<Reservation*>& out, const char* host) {
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(host, s, reason) != QW_API_OK) return -5;
    s->encode();
    int32_t code = 127;
    if (!(s->route(code) && parms->route(*s) && s->endofrecord(1))) return -5;
    s->decode();
    int count = 0;
    if (!s->route(count) || count < 0 || !s->skiprecord()) return -5;
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e) || !e) return -5;
        Reservation* r = dynamic_cast<Reservation*>(e);
        if (!r) {
            Element::discard(e);
            return -5;
        }
        r->get_ref("qw_query_reservations");
        out.push_back(r);
    }
    return 0;
}

int qw_bind(QwBindParms* parms, const char* host) {
    if (!parms->unbind && formFullRid(parms->reservationId) < 0) return -18;
    return reservation_request(126, parms, host);
}
