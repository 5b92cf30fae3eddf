#include "cmd/Spawn.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"

namespace {

std::mutex g_error_lock;
std::string g_error;

constexpr int32_t kSpawnMpichTask = 167;
// The longest command text a request carries.
constexpr int kMaxCommand = 8191;

}  // namespace

int qw_spawn_mpich_task(const char* host, const char* step_id, const char* command, int mode) {
    if (!host || !*host || !step_id || !*step_id || !command) return qwspawn_result::kCommunication;
    if (std::strlen(command) > static_cast<std::size_t>(kMaxCommand)) return qwspawn_result::kCommunication;
    QwCluster* c = ApiProcess::create(1)->config();
    if (!c) return qwspawn_result::kCommunication;
    const int port = c->startd_stream_port > 0 ? c->startd_stream_port : 9611;
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_daemon_stream(host, port, "startd_stream", s, reason) != QW_API_OK) return qwspawn_result::kCommunication;
    s->encode();
    int32_t code = kSpawnMpichTask;
    string id(step_id);
    if (!(s->route(code) && s->route(id) && s->endofrecord(1))) return qwspawn_result::kCommunication;
    // The answer comes from the step's starter, or from the node daemon
    // when the step has none there.
    s->decode();
    int answer = 0;
    if (!s->route(answer) || !s->skiprecord()) return qwspawn_result::kCommunication;
    if (answer != 1) {
        if (answer == qwspawn_result::kAllStarted || answer == qwspawn_result::kNotFound ||
            answer == qwspawn_result::kTerminated)
            return answer;
        return qwspawn_result::kCommunication;
    }
    s->encode();
    string text(command);
    int m = mode ? 1 : 0;
    if (!(s->route(text) && s->route(m) && s->endofrecord(1))) return qwspawn_result::kCommunication;
    // From here on the connection carries the task's bytes unframed: the
    // caller keeps a descriptor of its own and the stream goes.
    const int fd = ::dup(s->get_fd());
    if (fd <= 0) {
        if (fd == 0) ::close(fd);
        return qwspawn_result::kCommunication;
    }
    return fd;
}

void qw_spawn_mpich_error(const char* text) {
    std::lock_guard<std::mutex> lk(g_error_lock);
    g_error = text ? text : "";
}

const char* qw_spawn_mpich_last_error() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lk(g_error_lock);
    copy = g_error;
    return copy.c_str();
}

namespace {

constexpr int kSpawnVersion = 340;

// A connection between its request and its answer: the stream that sends
// and reads the exchange and the command to send once the task is taken.
struct PendingSpawn {
    std::unique_ptr<QwStream> stream;
    std::string command;
};
std::mutex g_pending_lock;
std::map<int, PendingSpawn> g_pending;

int spawn_fail(QwError** error, const std::string& text) {
    if (error) *error = new QwError(1, text);
    return -1;
}

}  // namespace

int qw_init_job(JobManagement** handle) {
    if (!handle) return -1;
    *handle = nullptr;
    const char* step = std::getenv("QWRT_STEP_ID");
    if (!step || !*step) return -1;
    auto* jm = new JobManagement;
    jm->step_id = step;
    const std::string id = step;
    const std::size_t dot = id.rfind('.');
    jm->job_id = dot == std::string::npos ? id : id.substr(0, dot);
    *handle = jm;
    return 0;
}

int qw_spawn_connect(int version, void* handle, Step* step, QwMachine* machine, const char* command,
                     QwError** error) {
    if (error) *error = nullptr;
    if (version != kSpawnVersion || !handle || !step || !machine || !command)
        return spawn_fail(error, "qw_spawn_connect: wrong version or arguments.");
    if (std::strlen(command) > static_cast<std::size_t>(kMaxCommand))
        return spawn_fail(error, "qw_spawn_connect: the command is longer than 8191 bytes.");
    QwCluster* c = ApiProcess::create(1)->config();
    if (!c) return spawn_fail(error, "qw_spawn_connect: the configuration cannot be read.");
    const int port = c->startd_stream_port > 0 ? c->startd_stream_port : 9611;
    const std::string host = machine->name().chars();
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_daemon_stream(host.c_str(), port, "startd_stream", s, reason) != QW_API_OK)
        return spawn_fail(error, "qw_spawn_connect: the node daemon on " + host + " cannot be reached: " +
                                     std::string(reason.chars()));
    s->encode();
    int32_t code = kSpawnMpichTask;
    string id = step->id();
    if (!(s->route(code) && s->route(id) && s->endofrecord(1)))
        return spawn_fail(error, "qw_spawn_connect: the request cannot be sent to " + host + ".");
    // The caller watches a descriptor of its own; the stream's goes with
    // the stream once the exchange is complete.
    const int fd = ::dup(s->get_fd());
    if (fd <= 0) {
        if (fd == 0) ::close(fd);
        return spawn_fail(error, "qw_spawn_connect: " + std::string(std::strerror(errno)));
    }
    std::lock_guard<std::mutex> lk(g_pending_lock);
    PendingSpawn& p = g_pending[fd];
    p.stream = std::move(s);
    p.command = command;
    return fd;
}

int qw_spawn_write(int version, int fd, void* handle, QwError** error) {
    if (error) *error = nullptr;
    std::lock_guard<std::mutex> lk(g_pending_lock);
    if (version != kSpawnVersion || !handle || g_pending.find(fd) == g_pending.end())
        return spawn_fail(error, "qw_spawn_write: no task request is under way on that descriptor.");
    // The request went with the connection; the answer comes next.
    return 0;
}

int qw_spawn_read(int version, int fd, void* handle, QwError** error) {
    if (error) *error = nullptr;
    PendingSpawn p;
    {
        std::lock_guard<std::mutex> lk(g_pending_lock);
        auto it = g_pending.find(fd);
        if (version != kSpawnVersion || !handle || it == g_pending.end())
            return spawn_fail(error, "qw_spawn_read: no task request is under way on that descriptor.");
        p = std::move(it->second);
        g_pending.erase(it);
    }
    QwStream& s = *p.stream;
    s.decode();
    int answer = 0;
    if (!s.route(answer) || !s.skiprecord()) {
        ::close(fd);
        return spawn_fail(error, "qw_spawn_read: the node daemon broke off before it answered.");
    }
    if (answer != 1) {
        ::close(fd);
        const char* why = answer == qwspawn_result::kAllStarted  ? "every task of the machine has started"
                          : answer == qwspawn_result::kNotFound  ? "the step does not run on the machine"
                          : answer == qwspawn_result::kTerminated ? "the step has ended"
                                                                  : "the node daemon refused the task";
        return spawn_fail(error, std::string("qw_spawn_read: ") + why + " (" + std::to_string(answer) + ").");
    }
    s.encode();
    string text(p.command.c_str());
    int mode = 0;
    if (!(s.route(text) && s.route(mode) && s.endofrecord(1))) {
        ::close(fd);
        return spawn_fail(error, "qw_spawn_read: the command cannot be sent.");
    }
    return 1;
}
